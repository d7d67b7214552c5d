// The recognition settings: the anchor box, the application preference
// blocks and the device attribute blocks.
#include "sim/state/block_file.h"
#include "sim/device/device.h"
#include "sim/device/handler_support.h"
#include "sim/settings/setting_checks.h"

namespace tessadon::sim {

grpc::Status Device::set_anchor_box(const Caller&, const pb::AnchorBoxMessage& request,
                                    pb::StatusResponse* response) {
  AnchorBox box{request.xmin(), request.ymin(), request.xmax(), request.ymax()};
  if (std::string problem = CheckAnchorBox(box, options_.frame_width, options_.frame_height);
      !problem.empty())
    return Refused(problem);
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings([&](Settings* s) { s->anchor_box = box; }, &error))
    return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::get_anchor_box(const Caller&, const pb::EmptyMessage&,
                                    pb::AnchorBoxMessage* response) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  AnchorBox box{0, 0, static_cast<float>(options_.frame_width),
                static_cast<float>(options_.frame_height)};
  if (settings_.anchor_box) box = *settings_.anchor_box;
  response->set_xmin(box.xmin);
  response->set_ymin(box.ymin);
  response->set_xmax(box.xmax);
  response->set_ymax(box.ymax);
  return grpc::Status::OK;
}

grpc::Status Device::resetPrefs(const Caller&, const pb::EmptyMessage&,
                                pb::StatusResponse* response) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!store_->WritePrefs("", &error)) return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::set_app_pref(const Caller&, const pb::AppPref& request,
                                  pb::StatusResponse* response) {
  if (request.prefbytes().size() > options_.block_max_bytes)
    return Refused("a preference block holds at most " +
                   std::to_string(options_.block_max_bytes) + " bytes");
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string encoded, error;
  PrefBlocks blocks;
  if (!store_->ReadPrefs(&encoded, &error)) return StorageError(error);
  if (!DecodePrefBlocks(encoded, &blocks)) return StorageError("prefs.bin is damaged");
  blocks[request.preftype()] = request.prefbytes();
  if (!store_->WritePrefs(EncodePrefBlocks(blocks), &error)) return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::get_app_pref(const Caller&, const pb::AppPref& request,
                                  pb::AppPref* response) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string encoded, error;
  PrefBlocks blocks;
  if (!store_->ReadPrefs(&encoded, &error)) return StorageError(error);
  if (!DecodePrefBlocks(encoded, &blocks)) return StorageError("prefs.bin is damaged");
  response->set_preftype(request.preftype());
  auto it = blocks.find(request.preftype());
  response->set_prefbytes(it != blocks.end() ? it->second : std::string());
  return grpc::Status::OK;
}

namespace {

std::string CheckChannel(int channel, int channels) {
  if (channel >= 0 && channel < channels) return "";
  return "channel " + std::to_string(channel) + " is outside 0 to " + std::to_string(channels - 1);
}

}  // namespace

grpc::Status Device::get_device_attr(const Caller&, const pb::DeviceAttrs& request,
                                     pb::DeviceAttrs* response) {
  if (std::string problem = CheckChannel(request.channel(), options_.channels); !problem.empty())
    return Refused(problem);
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string bytes, error;
  if (!store_->ReadAttr(request.deviceattrtype(), request.channel(), &bytes, &error))
    return StorageError(error);
  response->set_deviceattrtype(request.deviceattrtype());
  response->set_channel(request.channel());
  response->set_attrbytes(std::move(bytes));
  return grpc::Status::OK;
}

grpc::Status Device::set_device_attr(const Caller&, const pb::DeviceAttrs& request,
                                     pb::StatusResponse* response) {
  if (std::string problem = CheckChannel(request.channel(), options_.channels); !problem.empty())
    return Refused(problem);
  if (request.attrbytes().size() > options_.block_max_bytes)
    return Refused("an attribute block holds at most " +
                   std::to_string(options_.block_max_bytes) + " bytes");
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!store_->WriteAttr(request.deviceattrtype(), request.channel(), request.attrbytes(), &error))
    return StorageError(error);
  return Succeed(response);
}

}  // namespace tessadon::sim
