// DeviceManagment over gRPC: every call goes to the device with the caller's
// peer, after any injected fault, and ends with one log line.
#pragma once

#include <atomic>
#include <chrono>

#include "gens/devmgt.grpc.pb.h"
#include "sim/device.h"
#include "sim/fault_plan.h"

namespace tessadon::sim {

class ManagementService final : public pb::DeviceManagment::Service {
 public:
  // Both must outlive the service.
  ManagementService(Device* device, const FaultPlan* faults) : device_(device), faults_(faults) {}

#define TESSADON_SIM_METHOD(name, Request, Response)                                    \
  grpc::Status name(grpc::ServerContext* context, const pb::Request* request,          \
                    pb::Response* response) override;
  TESSADON_SIM_METHOD(resetPrefs, EmptyMessage, StatusResponse)
  TESSADON_SIM_METHOD(login, UserMessage, StatusResponse)
  TESSADON_SIM_METHOD(get_device_info, EmptyMessage, DeviceInfoResponse)
  TESSADON_SIM_METHOD(set_device_network, NetworkMessage, StatusResponse)
  TESSADON_SIM_METHOD(get_device_network, EmptyMessage, NetworkMessage)
  TESSADON_SIM_METHOD(set_anchor_box, AnchorBoxMessage, StatusResponse)
  TESSADON_SIM_METHOD(get_anchor_box, EmptyMessage, AnchorBoxMessage)
  TESSADON_SIM_METHOD(set_managment_server, ManagementServerRequest, StatusResponse)
  TESSADON_SIM_METHOD(reboot_device, EmptyMessage, StatusResponse)
  TESSADON_SIM_METHOD(dis_connect, ManagementServerRequest, StatusResponse)
  TESSADON_SIM_METHOD(upgrade, UpgradeRequest, UpgradeResponse)
  TESSADON_SIM_METHOD(read_iic_user_data, EmptyMessage, RawData)
  TESSADON_SIM_METHOD(write_iic_user_data, RawData, StatusResponse)
  TESSADON_SIM_METHOD(put_3des_key, RawData, StatusResponse)
  TESSADON_SIM_METHOD(get_device_attr, DeviceAttrs, DeviceAttrs)
  TESSADON_SIM_METHOD(set_device_attr, DeviceAttrs, StatusResponse)
  TESSADON_SIM_METHOD(set_osd_logo, OSDMessage, StatusResponse)
  TESSADON_SIM_METHOD(set_app_pref, AppPref, StatusResponse)
  TESSADON_SIM_METHOD(get_app_pref, AppPref, AppPref)
  TESSADON_SIM_METHOD(write_serial_port, RawData, RawData)
  TESSADON_SIM_METHOD(write_gpio, RawData, StatusResponse)
  TESSADON_SIM_METHOD(alarm_out, AlarmMessage, StatusResponse)
  TESSADON_SIM_METHOD(take_snapshot, EmptyMessage, StatusResponse)
  TESSADON_SIM_METHOD(set_rtc_time, TimeRequest, StatusResponse)
  TESSADON_SIM_METHOD(switch_wdr, WdrSwitchMessage, StatusResponse)
  TESSADON_SIM_METHOD(rotate_video, RotationMessage, StatusResponse)
#undef TESSADON_SIM_METHOD

  // From now on new calls answer UNAVAILABLE; waits until the calls in
  // flight have ended or `until` has passed. False when some are left.
  bool Drain(std::chrono::steady_clock::time_point until);

 private:
  template <typename Request, typename Response>
  grpc::Status Run(int index, grpc::ServerContext* context, const Request* request,
                   Response* response,
                   grpc::Status (Device::*handler)(const std::string&, const Request&, Response*));

  Device* device_;
  const FaultPlan* faults_;
  std::atomic<int> active_{0};
  std::atomic<bool> draining_{false};
};

}  // namespace tessadon::sim
