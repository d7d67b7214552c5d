// The simulated camera: its state under one folder and the behaviour of
// every DeviceManagment method, without any server. Handlers take the
// caller's peer (which a login authorises), the request and the response to
// fill, and return the call's status. Safe to call from many threads.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "gens/devmgt.pb.h"
#include "sim/credentials.h"
#include "sim/device_options.h"
#include "sim/report_sink.h"
#include "sim/settings.h"
#include "sim/upload_store.h"

namespace tessadon::sim {

namespace pb = com::quorvel::tessadon::hisi;

constexpr int kMethodCount = 26;

// The method's name by its index in DeviceManagment, or nullptr.
const char* MethodName(int method_index);
// The index of a method name, or -1.
int MethodIndex(std::string_view name);

class Device {
 public:
  // Creates the state folder on a first start, loads it and records a boot.
  static std::unique_ptr<Device> Open(const DeviceOptions& options, std::string* error);
  ~Device();

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Parses `request_bytes` as method `method_index`'s request (a missing
  // required field or bad bytes end with INTERNAL, as gRPC would), runs the
  // handler and, on OK, serialises the response into *response_bytes.
  grpc::Status Dispatch(int method_index, const std::string& peer, std::string_view request_bytes,
                        std::string* response_bytes);

  // The sink must outlive the device or be detached with nullptr. Attaching
  // connects it to the stored management server, if any.
  void AttachReportSink(ReportSink* sink);
  // A fresh synthetic report, for periodic posting.
  bool MakeReport(pb::PlateInfoRequest* report, std::string* error);
  bool has_credentials() const { return credentials_.has_value(); }
  std::int64_t startup() const { return startup_.load(); }

  grpc::Status resetPrefs(const std::string& peer, const pb::EmptyMessage& request,
                          pb::StatusResponse* response);
  grpc::Status login(const std::string& peer, const pb::UserMessage& request,
                     pb::StatusResponse* response);
  grpc::Status get_device_info(const std::string& peer, const pb::EmptyMessage& request,
                               pb::DeviceInfoResponse* response);
  grpc::Status set_device_network(const std::string& peer, const pb::NetworkMessage& request,
                                  pb::StatusResponse* response);
  grpc::Status get_device_network(const std::string& peer, const pb::EmptyMessage& request,
                                  pb::NetworkMessage* response);
  grpc::Status set_anchor_box(const std::string& peer, const pb::AnchorBoxMessage& request,
                              pb::StatusResponse* response);
  grpc::Status get_anchor_box(const std::string& peer, const pb::EmptyMessage& request,
                              pb::AnchorBoxMessage* response);
  grpc::Status set_managment_server(const std::string& peer,
                                    const pb::ManagementServerRequest& request,
                                    pb::StatusResponse* response);
  grpc::Status reboot_device(const std::string& peer, const pb::EmptyMessage& request,
                             pb::StatusResponse* response);
  grpc::Status dis_connect(const std::string& peer, const pb::ManagementServerRequest& request,
                           pb::StatusResponse* response);
  grpc::Status upgrade(const std::string& peer, const pb::UpgradeRequest& request,
                       pb::UpgradeResponse* response);
  grpc::Status read_iic_user_data(const std::string& peer, const pb::EmptyMessage& request,
                                  pb::RawData* response);
  grpc::Status write_iic_user_data(const std::string& peer, const pb::RawData& request,
                                   pb::StatusResponse* response);
  grpc::Status put_3des_key(const std::string& peer, const pb::RawData& request,
                            pb::StatusResponse* response);
  grpc::Status get_device_attr(const std::string& peer, const pb::DeviceAttrs& request,
                               pb::DeviceAttrs* response);
  grpc::Status set_device_attr(const std::string& peer, const pb::DeviceAttrs& request,
                               pb::StatusResponse* response);
  grpc::Status set_osd_logo(const std::string& peer, const pb::OSDMessage& request,
                            pb::StatusResponse* response);
  grpc::Status set_app_pref(const std::string& peer, const pb::AppPref& request,
                            pb::StatusResponse* response);
  grpc::Status get_app_pref(const std::string& peer, const pb::AppPref& request,
                            pb::AppPref* response);
  grpc::Status write_serial_port(const std::string& peer, const pb::RawData& request,
                                 pb::RawData* response);
  grpc::Status write_gpio(const std::string& peer, const pb::RawData& request,
                          pb::StatusResponse* response);
  grpc::Status alarm_out(const std::string& peer, const pb::AlarmMessage& request,
                         pb::StatusResponse* response);
  grpc::Status take_snapshot(const std::string& peer, const pb::EmptyMessage& request,
                             pb::StatusResponse* response);
  grpc::Status set_rtc_time(const std::string& peer, const pb::TimeRequest& request,
                            pb::StatusResponse* response);
  grpc::Status switch_wdr(const std::string& peer, const pb::WdrSwitchMessage& request,
                          pb::StatusResponse* response);
  grpc::Status rotate_video(const std::string& peer, const pb::RotationMessage& request,
                            pb::StatusResponse* response);

 private:
  explicit Device(const DeviceOptions& options);
  bool Load(std::string* error);

  grpc::Status RequireLogin(const std::string& peer) const;
  // Applies `change` to a copy of the settings and makes it durable; the
  // copy replaces the settings only once it is on disk.
  template <typename Change>
  bool UpdateSettings(Change change, std::string* error);
  bool WriteBlock(const std::filesystem::path& path, std::string_view bytes, std::string* error);
  std::string ReadBlock(const std::filesystem::path& path) const;
  std::filesystem::path AttrPath(int type, int channel) const;
  std::int64_t SimulatedNow() const;
  void EndAllSessions();
  void PostSnapshot();

  DeviceOptions options_;
  std::filesystem::path dir_;
  std::optional<Credentials> credentials_;

  mutable std::mutex state_mutex_;  // settings_ and the block files
  Settings settings_;

  mutable std::mutex session_mutex_;
  std::set<std::string> sessions_;
  std::deque<std::string> session_order_;

  std::atomic<std::int64_t> startup_{0};
  UploadStore uploads_;

  std::mutex report_mutex_;
  std::mt19937 random_;
  std::int32_t next_seq_ = 0;
  ReportSink* sink_ = nullptr;  // guarded by report_mutex_
};

}  // namespace tessadon::sim
