// The simulated camera: the behaviour of every DeviceManagment method over a
// state store, without any server. Calls enter through Handle<I> (typed) or
// Dispatch (bytes, as gRPC's unary handler would parse them); both apply the
// method's policy row (login, refusals) before and after its handler, so a
// handler holds only what its method does. Safe to call from many threads.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "gens/devmgt.methods.h"
#include "gens/devmgt.pb.h"
#include "sim/sessions/caller.h"
#include "common/auth/credentials.h"
#include "sim/settings/device_options.h"
#include "sim/reports/report_sink.h"
#include "common/auth/login_throttle.h"
#include "sim/sessions/session_table.h"
#include "sim/settings/settings.h"
#include "sim/state/state_store.h"

namespace tessadon::sim {

namespace pb = com::quorvel::tessadon::hisi;
using Methods = pb::DeviceManagmentMethods;

constexpr int kMethodCount = static_cast<int>(Methods::kCount);

// The method's name by its index in DeviceManagment, or nullptr.
const char* MethodName(int method_index);
// The index of a method name, or -1.
int MethodIndex(std::string_view name);

class Device {
 public:
  // Opens (on a first start creates) the state folder, loads it and records
  // a boot.
  static std::unique_ptr<Device> Open(const DeviceOptions& options, std::string* error);
  ~Device();

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Method I with its policy applied. Defined for every method index.
  template <std::size_t I>
  grpc::Status Handle(const Caller& caller, const typename Methods::At<I>::Request& request,
                      typename Methods::At<I>::Response* response);

  // Parses `request_bytes` as method `method_index`'s request (a missing
  // required field or bad bytes end with INTERNAL, as gRPC would), handles
  // it and, on OK, serialises the response into *response_bytes.
  grpc::Status Dispatch(int method_index, const Caller& caller, std::string_view request_bytes,
                        std::string* response_bytes);

  // How the server tells whether a connection is still open, so that the
  // sessions of closed connections make room first.
  void SetConnectionCheck(SessionTable::AliveCheck alive);
  // Whether a connection from `endpoint` may hold a session (see
  // SessionTable::MayHold).
  bool MayHoldSession(const std::string& endpoint) const { return sessions_.MayHold(endpoint); }

  // The sink must outlive the device or be detached with nullptr. Attaching
  // connects it to the stored management server, if any.
  void AttachReportSink(ReportSink* sink);
  // The state folder's queue of reports waiting for the server.
  std::unique_ptr<ReportQueue> OpenReportQueue(std::uint64_t max_bytes, std::string* error) {
    return store_->OpenReportQueue(max_bytes, error);
  }
  // A fresh synthetic report, for periodic posting.
  bool MakeReport(pb::PlateInfoRequest* report, std::string* error);
  bool has_credentials() const { return credentials_.has_value(); }
  std::int64_t startup() const { return startup_.load(); }

 private:
  template <std::size_t I>
  struct HandlerOf;

  explicit Device(const DeviceOptions& options);
  bool Load(std::string* error);

  // The handlers, one per method, named as the methods are; grouped by area
  // in handlers_*.cpp.
#define TESSADON_SIM_HANDLER(index, name, Request, Response) \
  grpc::Status name(const Caller& caller, const Request& request, Response* response);
  DEVMGT_DEVICEMANAGMENT_METHODS(TESSADON_SIM_HANDLER)
#undef TESSADON_SIM_HANDLER

  // Applies `change` to a copy of the settings and makes it durable; the
  // copy replaces the settings only once it is on disk. Called with
  // state_mutex_ held.
  bool UpdateSettings(const std::function<void(Settings*)>& change, std::string* error);
  std::int64_t SimulatedNow() const;
  std::int64_t ClockOffset() const;
  void ConnectSink(const std::optional<ManagementServer>& server);

  DeviceOptions options_;
  std::unique_ptr<StateStore> store_;
  std::optional<tools::Credentials> credentials_;

  mutable std::mutex state_mutex_;  // settings_ and the stored blocks
  Settings settings_;

  SessionTable sessions_;
  tools::LoginThrottle throttle_;
  std::atomic<std::int64_t> startup_{0};

  std::mutex report_mutex_;
  std::mt19937 random_;
  std::int32_t next_seq_ = 0;
  ReportSink* sink_ = nullptr;  // guarded by report_mutex_
};

}  // namespace tessadon::sim
