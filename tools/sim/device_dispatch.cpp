// Dispatch by method index: the request parsed as gRPC's unary handler
// would, the handler, the response serialised.
#include <climits>

#include "sim/device.h"

namespace tessadon::sim {
namespace {

constexpr const char* kMethodNames[kMethodCount] = {
    "resetPrefs",         "login",           "get_device_info",      "set_device_network",
    "get_device_network", "set_anchor_box",  "get_anchor_box",       "set_managment_server",
    "reboot_device",      "dis_connect",     "upgrade",              "read_iic_user_data",
    "write_iic_user_data", "put_3des_key",   "get_device_attr",      "set_device_attr",
    "set_osd_logo",       "set_app_pref",    "get_app_pref",         "write_serial_port",
    "write_gpio",         "alarm_out",       "take_snapshot",        "set_rtc_time",
    "switch_wdr",         "rotate_video"};

using Entry = grpc::Status (*)(Device*, const std::string&, std::string_view, std::string*);

template <typename Request, typename Response,
          grpc::Status (Device::*Handler)(const std::string&, const Request&, Response*)>
grpc::Status Invoke(Device* device, const std::string& peer, std::string_view bytes,
                    std::string* out) {
  Request request;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !request.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return grpc::Status(grpc::StatusCode::INTERNAL, "Did not read entire message");
  if (!request.IsInitialized())
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "(cannot determine missing fields for lite message)");
  Response response;
  grpc::Status status = (device->*Handler)(peer, request, &response);
  if (status.ok() && !response.SerializeToString(out))
    return grpc::Status(grpc::StatusCode::INTERNAL, "the response is incomplete");
  return status;
}

constexpr Entry kEntries[kMethodCount] = {
    Invoke<pb::EmptyMessage, pb::StatusResponse, &Device::resetPrefs>,
    Invoke<pb::UserMessage, pb::StatusResponse, &Device::login>,
    Invoke<pb::EmptyMessage, pb::DeviceInfoResponse, &Device::get_device_info>,
    Invoke<pb::NetworkMessage, pb::StatusResponse, &Device::set_device_network>,
    Invoke<pb::EmptyMessage, pb::NetworkMessage, &Device::get_device_network>,
    Invoke<pb::AnchorBoxMessage, pb::StatusResponse, &Device::set_anchor_box>,
    Invoke<pb::EmptyMessage, pb::AnchorBoxMessage, &Device::get_anchor_box>,
    Invoke<pb::ManagementServerRequest, pb::StatusResponse, &Device::set_managment_server>,
    Invoke<pb::EmptyMessage, pb::StatusResponse, &Device::reboot_device>,
    Invoke<pb::ManagementServerRequest, pb::StatusResponse, &Device::dis_connect>,
    Invoke<pb::UpgradeRequest, pb::UpgradeResponse, &Device::upgrade>,
    Invoke<pb::EmptyMessage, pb::RawData, &Device::read_iic_user_data>,
    Invoke<pb::RawData, pb::StatusResponse, &Device::write_iic_user_data>,
    Invoke<pb::RawData, pb::StatusResponse, &Device::put_3des_key>,
    Invoke<pb::DeviceAttrs, pb::DeviceAttrs, &Device::get_device_attr>,
    Invoke<pb::DeviceAttrs, pb::StatusResponse, &Device::set_device_attr>,
    Invoke<pb::OSDMessage, pb::StatusResponse, &Device::set_osd_logo>,
    Invoke<pb::AppPref, pb::StatusResponse, &Device::set_app_pref>,
    Invoke<pb::AppPref, pb::AppPref, &Device::get_app_pref>,
    Invoke<pb::RawData, pb::RawData, &Device::write_serial_port>,
    Invoke<pb::RawData, pb::StatusResponse, &Device::write_gpio>,
    Invoke<pb::AlarmMessage, pb::StatusResponse, &Device::alarm_out>,
    Invoke<pb::EmptyMessage, pb::StatusResponse, &Device::take_snapshot>,
    Invoke<pb::TimeRequest, pb::StatusResponse, &Device::set_rtc_time>,
    Invoke<pb::WdrSwitchMessage, pb::StatusResponse, &Device::switch_wdr>,
    Invoke<pb::RotationMessage, pb::StatusResponse, &Device::rotate_video>,
};

}  // namespace

const char* MethodName(int method_index) {
  return method_index >= 0 && method_index < kMethodCount ? kMethodNames[method_index] : nullptr;
}

int MethodIndex(std::string_view name) {
  for (int i = 0; i < kMethodCount; ++i)
    if (name == kMethodNames[i]) return i;
  return -1;
}

grpc::Status Device::Dispatch(int method_index, const std::string& peer,
                              std::string_view request_bytes, std::string* response_bytes) {
  if (method_index < 0 || method_index >= kMethodCount)
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  // What gRPC's handler does with an exception, so both paths answer alike.
  try {
    return kEntries[method_index](this, peer, request_bytes, response_bytes);
  } catch (const std::exception&) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
  }
}

}  // namespace tessadon::sim
