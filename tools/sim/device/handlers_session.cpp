// Logging in, the device's identity, rebooting and the clock.
#include <spdlog/spdlog.h>

#include "common/text/utc_time.h"
#include "sim/device/call_note.h"
#include "sim/device/device.h"
#include "sim/device/handler_support.h"
#include "sim/settings/setting_checks.h"

namespace tessadon::sim {

grpc::Status Device::login(const Caller& caller, const pb::UserMessage& request,
                           pb::StatusResponse* response) {
  if (!credentials_) return Refused("no user is set up: run tessadon-sim init");
  const std::string address = PeerAddress(caller.peer);
  // A throttled attempt is answered before the password is looked at, so
  // guessing costs the device nothing.
  bool first_of_wait = false;
  if (auto wait = throttle_.WaitFor(address, tools::LoginThrottle::Clock::now(), &first_of_wait);
      wait.count() > 0) {
    const long long seconds = (wait.count() + 999) / 1000;
    if (first_of_wait)
      spdlog::warn("logins from {} refused unchecked after repeated failures for {} s", address,
                   seconds);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "too many failed logins from " + address + "; try again in " +
                            std::to_string(seconds) + " s");
  }
  if (!tools::CredentialsMatch(*credentials_, request.username(), request.password())) {
    throttle_.Failed(address);
    return Refused("wrong user name or password (user \"" + Printable(request.username()) + "\")");
  }
  throttle_.Succeeded(address);
  if (!sessions_.Begin(caller))
    return Refused("this connection cannot hold a session: the device cannot tell it apart from "
                   "other connections of " + address);
  CallNote() = "user \"" + Printable(request.username()) + "\" logged in";
  return Succeed(response);
}

grpc::Status Device::get_device_info(const Caller&, const pb::EmptyMessage&,
                                     pb::DeviceInfoResponse* response) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  const Identity& id = settings_.identity;
  response->set_status(pb::SUCCESS);
  response->set_devicename(id.devicename);
  response->set_ip(settings_.network.ip);
  response->set_firmware(id.firmware);
  response->set_version(id.version);
  response->set_productno(id.productno);
  response->set_minversion(id.minversion);
  response->set_startup(startup_.load());
  return grpc::Status::OK;
}

grpc::Status Device::reboot_device(const Caller&, const pb::EmptyMessage&,
                                   pb::StatusResponse* response) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    std::string error;
    if (!UpdateSettings([](Settings* s) { s->boots += s->boots < INT64_MAX ? 1 : 0; }, &error))
      return StorageError(error);
  }
  sessions_.EndAll();
  startup_ = SimulatedNow();
  CallNote() = "rebooted; every session ended";
  return Succeed(response);
}

grpc::Status Device::set_rtc_time(const Caller&, const pb::TimeRequest& request,
                                  pb::StatusResponse* response) {
  std::optional<std::int64_t> time = tools::ParseUtcTime(request.timeutc());
  if (!time)
    return Refused("\"" + Printable(request.timeutc()) +
                   "\" is not an RFC 3339 time in UTC such as 2026-12-20T20:18:39Z");
  const std::int64_t offset = *time - HostNow();
  if (std::string problem = CheckClockOffset(offset); !problem.empty()) return Refused(problem);
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings([&](Settings* s) { s->rtc_offset_seconds = offset; }, &error))
    return StorageError(error);
  return Succeed(response);
}

}  // namespace tessadon::sim
