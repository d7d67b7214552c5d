// The network settings, the management server and the reports sent to it.
#include "sim/device/call_note.h"
#include "sim/device/device.h"
#include "sim/device/handler_support.h"
#include "sim/settings/setting_checks.h"

namespace tessadon::sim {

grpc::Status Device::set_device_network(const Caller&, const pb::NetworkMessage& request,
                                        pb::StatusResponse* response) {
  Network n;
  n.netdev = request.netdev();
  n.ip = request.ip();
  n.netmask = request.netmask();
  n.gateway.reset();
  n.hostname.reset();
  n.dns.reset();
  if (request.has_gateway()) n.gateway = request.gateway();
  if (request.has_hostname()) n.hostname = request.hostname();
  if (request.has_dns()) n.dns = request.dns();
  if (request.has_bootp()) n.bootp = request.bootp();
  if (std::string problem = CheckNetwork(n); !problem.empty()) return Refused(problem);
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::string error;
  if (!UpdateSettings([&](Settings* s) { s->network = n; }, &error)) return StorageError(error);
  return Succeed(response);
}

grpc::Status Device::get_device_network(const Caller&, const pb::EmptyMessage&,
                                        pb::NetworkMessage* response) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  const Network& n = settings_.network;
  response->set_netdev(n.netdev);
  response->set_ip(n.ip);
  response->set_netmask(n.netmask);
  if (n.gateway) response->set_gateway(*n.gateway);
  if (n.hostname) response->set_hostname(*n.hostname);
  if (n.dns) response->set_dns(*n.dns);
  if (n.bootp) response->set_bootp(*n.bootp);
  return grpc::Status::OK;
}

grpc::Status Device::set_managment_server(const Caller&,
                                          const pb::ManagementServerRequest& request,
                                          pb::StatusResponse* response) {
  ManagementServer server{request.ip(), request.port(), std::nullopt};
  if (request.has_timestamp()) server.timestamp = request.timestamp();
  if (std::string problem = CheckManagementServer(server); !problem.empty())
    return Refused(problem);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    std::string error;
    if (!UpdateSettings([&](Settings* s) { s->management_server = server; }, &error))
      return StorageError(error);
  }
  ConnectSink(server);
  return Succeed(response);
}

grpc::Status Device::dis_connect(const Caller&, const pb::ManagementServerRequest& request,
                                 pb::StatusResponse* response) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    const auto& server = settings_.management_server;
    if (!server) return Refused("no management server is set");
    if (server->ip != request.ip() || server->port != request.port())
      return Refused("the management server in use is another one");
    std::string error;
    if (!UpdateSettings([](Settings* s) { s->management_server.reset(); }, &error))
      return StorageError(error);
  }
  ConnectSink(std::nullopt);
  return Succeed(response);
}

grpc::Status Device::take_snapshot(const Caller&, const pb::EmptyMessage&,
                                   pb::StatusResponse* response) {
  bool connected;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    connected = settings_.management_server.has_value();
  }
  if (!connected) {
    CallNote() = "no management server is set: the snapshot goes nowhere";
    return Succeed(response);
  }
  pb::PlateInfoRequest report;
  std::string error;
  if (!MakeReport(&report, &error)) return Refused(error);
  std::lock_guard<std::mutex> lock(report_mutex_);
  if (sink_ != nullptr) {
    CallNote() = "report with " + std::to_string(report.plateinfos_size()) + " plate(s) queued";
    sink_->Post(std::move(report));
  }
  return Succeed(response);
}

}  // namespace tessadon::sim
