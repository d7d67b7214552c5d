// The picture: wide dynamic range, rotation and the OSD logo.
#include "common/image/bmp.h"
#include "sim/device/device.h"
#include "sim/device/handler_support.h"

namespace tessadon::sim {

grpc::Status Device::switch_wdr(const Caller&, const pb::WdrSwitchMessage& request,
                                pb::StatusResponse* response) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings([&](Settings* s) { s->wdr_mode = request.wdrmode(); }, &error))
    return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::rotate_video(const Caller&, const pb::RotationMessage& request,
                                  pb::StatusResponse* response) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings([&](Settings* s) { s->rotation = request.rotatione(); }, &error))
    return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::set_osd_logo(const Caller&, const pb::OSDMessage& request,
                                  pb::StatusResponse* response) {
  tools::BmpInfo info;
  std::string problem;
  if (!tools::ParseBmp(request.bmpfilebytes(), &info, &problem))
    return Refused("not a usable BMP file: " + problem);
  if (info.width > options_.frame_width || info.height > options_.frame_height)
    return Refused("the logo of " + std::to_string(info.width) + "x" +
                   std::to_string(info.height) + " is larger than the frame");
  // The position and the picture in one file, so they change together.
  std::string stored(1, static_cast<char>(request.position()));
  stored += request.bmpfilebytes();
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!store_->WriteLogo(stored, &error)) return StorageError(error);
  return Succeed(response);
}

}  // namespace tessadon::sim
