#include "sim/management_service.h"

#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "sim/call_note.h"

namespace tessadon::sim {
namespace {

std::string Outcome(const pb::StatusResponse& r) { return pb::Status_Name(r.status()); }
std::string Outcome(const pb::DeviceInfoResponse& r) { return pb::Status_Name(r.status()); }
std::string Outcome(const pb::UpgradeResponse& r) {
  return pb::UpgradeResponse_UpgradeCode_Name(r.code());
}
template <typename Response>
std::string Outcome(const Response&) {
  return "OK";
}

// Waits out an injected delay, but not past the call's end: a cancelled
// call or a server shutdown ends the wait.
void Delay(grpc::ServerContext* context, std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!context->IsCancelled()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(10)));
  }
}

}  // namespace

template <typename Request, typename Response>
grpc::Status ManagementService::Run(
    int index, grpc::ServerContext* context, const Request* request, Response* response,
    grpc::Status (Device::*handler)(const std::string&, const Request&, Response*)) {
  const auto start = std::chrono::steady_clock::now();
  const std::string peer = context->peer();
  CallNote().clear();
  grpc::Status status;
  bool injected = false;
  // Counted before the check, so that Drain either sees this call or the
  // call sees the drain.
  ++active_;
  if (draining_) {
    status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the device is shutting down");
    injected = true;
  } else if (const Fault* fault = faults_->For(index)) {
    if (fault->delay.count() > 0) Delay(context, fault->delay);
    if (fault->code && *fault->code != grpc::StatusCode::OK) {
      status = grpc::Status(*fault->code, "injected fault");
      injected = true;
    }
  }
  if (!injected) status = (device_->*handler)(peer, *request, response);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::string outcome = status.ok() ? Outcome(*response)
                                    : StatusCodeName(status.error_code()) + " (" +
                                          status.error_message() + ")";
  const std::string& note = CallNote();
  spdlog::info("{} peer={} outcome={} {:.1f} ms{}{}", MethodName(index), peer, outcome, ms,
               note.empty() ? "" : ": ", note);
  --active_;
  return status;
}

bool ManagementService::Drain(std::chrono::steady_clock::time_point until) {
  draining_ = true;
  while (active_ > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

#define TESSADON_SIM_METHOD(index, name, Request, Response)                                \
  grpc::Status ManagementService::name(grpc::ServerContext* context,                       \
                                       const pb::Request* request, pb::Response* response) { \
    return Run(index, context, request, response, &Device::name);                          \
  }
TESSADON_SIM_METHOD(0, resetPrefs, EmptyMessage, StatusResponse)
TESSADON_SIM_METHOD(1, login, UserMessage, StatusResponse)
TESSADON_SIM_METHOD(2, get_device_info, EmptyMessage, DeviceInfoResponse)
TESSADON_SIM_METHOD(3, set_device_network, NetworkMessage, StatusResponse)
TESSADON_SIM_METHOD(4, get_device_network, EmptyMessage, NetworkMessage)
TESSADON_SIM_METHOD(5, set_anchor_box, AnchorBoxMessage, StatusResponse)
TESSADON_SIM_METHOD(6, get_anchor_box, EmptyMessage, AnchorBoxMessage)
TESSADON_SIM_METHOD(7, set_managment_server, ManagementServerRequest, StatusResponse)
TESSADON_SIM_METHOD(8, reboot_device, EmptyMessage, StatusResponse)
TESSADON_SIM_METHOD(9, dis_connect, ManagementServerRequest, StatusResponse)
TESSADON_SIM_METHOD(10, upgrade, UpgradeRequest, UpgradeResponse)
TESSADON_SIM_METHOD(11, read_iic_user_data, EmptyMessage, RawData)
TESSADON_SIM_METHOD(12, write_iic_user_data, RawData, StatusResponse)
TESSADON_SIM_METHOD(13, put_3des_key, RawData, StatusResponse)
TESSADON_SIM_METHOD(14, get_device_attr, DeviceAttrs, DeviceAttrs)
TESSADON_SIM_METHOD(15, set_device_attr, DeviceAttrs, StatusResponse)
TESSADON_SIM_METHOD(16, set_osd_logo, OSDMessage, StatusResponse)
TESSADON_SIM_METHOD(17, set_app_pref, AppPref, StatusResponse)
TESSADON_SIM_METHOD(18, get_app_pref, AppPref, AppPref)
TESSADON_SIM_METHOD(19, write_serial_port, RawData, RawData)
TESSADON_SIM_METHOD(20, write_gpio, RawData, StatusResponse)
TESSADON_SIM_METHOD(21, alarm_out, AlarmMessage, StatusResponse)
TESSADON_SIM_METHOD(22, take_snapshot, EmptyMessage, StatusResponse)
TESSADON_SIM_METHOD(23, set_rtc_time, TimeRequest, StatusResponse)
TESSADON_SIM_METHOD(24, switch_wdr, WdrSwitchMessage, StatusResponse)
TESSADON_SIM_METHOD(25, rotate_video, RotationMessage, StatusResponse)
#undef TESSADON_SIM_METHOD

}  // namespace tessadon::sim
