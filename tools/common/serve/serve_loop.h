// The run of a serving tool (`tessadon-sim serve`, `tessadon listen`) from
// start to stop: the process prepared, the TLS files read, one server bound
// exclusively with the tool's services and reflection, its address
// announced (the ready file, the service manager), then SIGINT or SIGTERM,
// the calls under way drained and the server shut down. What is the tool's
// own comes in through ServeHooks.
//
// Header-only, like grpc_server_setup.h: each tool compiles it against the
// gRPC++ and Protocol Buffers runtime it links.
#pragma once

#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/connections/connection_limit.h"
#include "common/tls/tls_files.h"
#include "common/serve/grpc_server_setup.h"
#include "common/serve/large_messages.h"
#include "common/serve/serve_lifetime.h"
#include "common/serve/server_process.h"

namespace tessadon::tools {

struct ServeLoopOptions {
  std::string address;
  TlsFileNames tls;  // no certificate: plaintext
  std::uint64_t max_request_bytes = 4u << 20;
  std::string ready_file;  // "": none
  bool reflection = true;
  // gRPC's health service, set to not serving as the stop begins.
  bool health_checking = false;
  // How long the calls under way may take once a stop signal arrived.
  std::chrono::seconds grace{5};
  // The tool's word in "cannot serve on ADDRESS".
  std::string verb = "serve";
  // Client connections open at once; 0: what the open-file limit (raised
  // to the hard one) leaves after kReservedDescriptors.
  int max_connections = 0;
  // Once three quarters of them are open, connections that have sent
  // nothing for this long are closed, oldest first.
  std::chrono::milliseconds silent_quiet{1000};
};

// Descriptors kept free of connections: the tool's files, gRPC's own.
inline constexpr int kReservedDescriptors = 64;

// What gRPC may hold for calls being read: the largest request and some
// room, so that many large requests at once cannot make the process grow
// without bound. Beyond it gRPC cancels streams with RESOURCE_EXHAUSTED.
inline std::uint64_t RequestMemoryQuota(std::uint64_t max_request_bytes) {
  return max_request_bytes + (32ull << 20);
}

// The steps of a run that are the tool's own. Error() and Warning() print
// the loop's messages as the tool prints its own.
class ServeHooks {
 public:
  virtual ~ServeHooks() = default;

  virtual void Error(const std::string& message) = 0;
  virtual void Warning(const std::string& message) = 0;

  // Once the process is prepared and the TLS files read, before any server
  // exists: opens what the services work on. False with *error ends the run.
  virtual bool Prepare(std::string* /*error*/) { return true; }
  // Registers the services, and whatever else of the builder is the tool's
  // own (limits, interceptors). They must outlive the run.
  virtual void Register(grpc::ServerBuilder* builder) = 0;
  // Registers server reflection over the tool's services (unless it is
  // off); false with *error when it cannot.
  virtual bool RegisterReflection(grpc::ServerBuilder* builder, std::string* error) = 0;
  // Once the server runs, before its address is announced; false with
  // *error stops it.
  virtual bool Started(grpc::Server* /*server*/, std::string* /*error*/) { return true; }
  // Says where calls are accepted (HOST:PORT, or the unix address).
  virtual void Announce(const std::string& bound) = 0;
  // What the loop has to say of the run (the connection limit).
  virtual void Note(const std::string& /*message*/) {}
  // A stop signal arrived.
  virtual void Stopping(int /*signal*/) {}
  // Waits until the calls under way are answered, or `deadline`: false when
  // some still run (they are cancelled). nullopt: the tool has no drain of
  // its own, and gRPC's shutdown waits out the grace period for the calls
  // (and for idle connections).
  virtual std::optional<bool> Drain(std::chrono::steady_clock::time_point /*deadline*/) {
    return std::nullopt;
  }
  // Once the server is down, after a stop signal.
  virtual void Stopped() {}
};

namespace serve_loop_internal {

// Shuts the server down at once on a way out before the drain did.
class ServerStop {
 public:
  explicit ServerStop(grpc::Server* server) : server_(server) {}
  ~ServerStop() {
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now());
  }
  ServerStop(const ServerStop&) = delete;
  ServerStop& operator=(const ServerStop&) = delete;
  void Release() { server_ = nullptr; }

 private:
  grpc::Server* server_;
};

// The connection warnings go to the tool's hooks for as long as this lives.
class ConnectionWarnings {
 public:
  explicit ConnectionWarnings(ServeHooks* hooks) {
    SetConnectionWarning([hooks](const std::string& warning) { hooks->Warning(warning); });
  }
  ~ConnectionWarnings() {
    DropSilentConnections(0, std::chrono::milliseconds(0));
    SetConnectionWarning(nullptr);
  }
  ConnectionWarnings(const ConnectionWarnings&) = delete;
  ConnectionWarnings& operator=(const ConnectionWarnings&) = delete;
};

// Until the server has made its own descriptors, the limit of the process.
inline bool KeepDescriptors(int* file_limit, std::string* error) {
  *file_limit = RaiseFileLimit();
  if (*file_limit - kReservedDescriptors - LowestFreeDescriptor() < 1) {
    *error = "the open-file limit of " + std::to_string(*file_limit) +
             " leaves no room for connections; raise it (ulimit -n)";
    return false;
  }
  LimitConnections(*file_limit - kReservedDescriptors, *file_limit - kReservedDescriptors);
  return true;
}

// The server holds its descriptors now: what the limit leaves is for
// connections, and the silent ones give way first as they run short.
inline void LimitConnectionsToRoom(const ServeLoopOptions& options, int file_limit,
                                   ServeHooks* hooks) {
  const int lowest = LowestFreeDescriptor();
  const int room = std::max(file_limit - kReservedDescriptors - lowest, 1);
  int max_connections = options.max_connections == 0 ? room : options.max_connections;
  if (max_connections > room) {
    hooks->Warning("--max-connections " + std::to_string(max_connections) +
                   ": the open-file limit of " + std::to_string(file_limit) +
                   " leaves room for " + std::to_string(room));
    max_connections = room;
  }
  LimitConnections(lowest + max_connections, max_connections);
  DropSilentConnections(std::max(max_connections * 3 / 4, 1), options.silent_quiet);
  hooks->Note("at most " + std::to_string(max_connections) + " connections at once (open-file "
              "limit " + std::to_string(file_limit) + ")");
}

// Past RLIMIT_FSIZE a write then fails with EFBIG, which a store answers
// as out of space, instead of the signal ending the process.
inline bool PrepareProcess(const ServeLoopOptions& options, TlsPem* tls, int* file_limit,
                           std::string* error) {
  if (!PrepareServerProcess(error) || !KeepDescriptors(file_limit, error)) return false;
  KeepLargeMessageMemory(options.max_request_bytes);
  if (!options.tls.cert.empty() && !LoadTlsFiles(options.tls, tls, error)) {
    *error = "bad TLS files: " + *error;
    return false;
  }
  return true;
}

inline std::unique_ptr<grpc::Server> StartServer(const ServeLoopOptions& options,
                                                 const TlsPem& tls, ServeHooks* hooks, int* port,
                                                 std::string* error) {
  const std::string cannot = "cannot " + options.verb + " on " + options.address;
  if (UnixSocketServed(options.address)) {
    *error = cannot + ": another server is serving there";
    return nullptr;
  }
  if (options.health_checking) grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.address, MakeServerCredentials(tls), port);
  ServeExclusively(&builder);
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(std::min<std::uint64_t>(options.max_request_bytes, INT32_MAX)));
  // Requests are read whole before any handler sees them: the quota holds
  // what many large ones at once take. The builder keeps its own reference.
  grpc::ResourceQuota quota(options.verb);
  quota.Resize(static_cast<std::size_t>(RequestMemoryQuota(options.max_request_bytes)));
  builder.SetResourceQuota(quota);
  hooks->Register(&builder);
  if (options.reflection && !hooks->RegisterReflection(&builder, error)) {
    *error = "the built-in schema does not read: " + *error;
    return nullptr;
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || *port == 0) {
    const std::string why = BindFailure(options.address);
    *error = cannot + (why.empty() ? "" : ": ") + why;
    return nullptr;
  }
  return server;
}

// The address announced, the ready file written, the service manager told.
inline bool Announce(const ServeLoopOptions& options, int port, ServeHooks* hooks,
                     ReadyFile* ready, ServiceNotice* notice, std::string* error) {
  const std::string bound =
      IsUnixAddress(options.address) ? options.address : BoundAddress(options.address, port);
  hooks->Announce(bound);
  if (!ready->Write(bound, error)) {
    *error = "cannot write the ready file: " + *error;
    return false;
  }
  return notice->Ready(bound, error);
}

// gRPC's own shutdown also waits for idle client connections to go away, so
// a tool that drains its calls itself closes the server at once after.
inline void DrainAndStop(const ServeLoopOptions& options, int signal, grpc::Server* server,
                         ServeHooks* hooks, ServiceNotice* notice) {
  notice->Stopping();
  hooks->Stopping(signal);
  if (auto* health = server->GetHealthCheckService()) health->SetServingStatus(false);
  const std::optional<bool> drained =
      hooks->Drain(std::chrono::steady_clock::now() + options.grace);
  if (drained.has_value() && !*drained) {
    hooks->Warning("calls still running after " + std::to_string(options.grace.count()) +
                   " s are cancelled");
  }
  server->Shutdown(std::chrono::system_clock::now() +
                   (drained.has_value() ? std::chrono::seconds(0) : options.grace));
  server->Wait();
}

}  // namespace serve_loop_internal

// Serves until SIGINT or SIGTERM: true once stopped so, false (the hook's
// Error() told why) when the server did not come up. Call before any
// thread of the process starts.
inline bool RunServeLoop(const ServeLoopOptions& options, ServeHooks* hooks) {
  namespace internal = serve_loop_internal;
  const StopSignals stop_signals;
  const internal::ConnectionWarnings warnings(hooks);
  std::string error;
  TlsPem tls;
  int file_limit = 0;
  if (!internal::PrepareProcess(options, &tls, &file_limit, &error) || !hooks->Prepare(&error)) {
    hooks->Error(error);
    return false;
  }
  int port = 0;
  std::unique_ptr<grpc::Server> server =
      internal::StartServer(options, tls, hooks, &port, &error);
  if (server == nullptr) {
    hooks->Error(error);
    return false;
  }
  // Undone in reverse: STOPPING told, the ready file removed, the server
  // shut down.
  internal::ServerStop stop(server.get());
  internal::LimitConnectionsToRoom(options, file_limit, hooks);
  ReadyFile ready(options.ready_file);
  ServiceNotice notice([hooks](const std::string& warning) { hooks->Warning(warning); });
  if (!hooks->Started(server.get(), &error) ||
      !internal::Announce(options, port, hooks, &ready, &notice, &error)) {
    hooks->Error(error);
    return false;
  }
  internal::DrainAndStop(options, stop_signals.Wait(), server.get(), hooks, &notice);
  stop.Release();
  hooks->Stopped();
  return true;
}

}  // namespace tessadon::tools
