// A channel to the device with the global options applied (TLS, message
// size, deadline), the login that --user asks for, and the common handling
// of replies: printing, the device's FAILURE and gRPC errors as exit codes.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command_context.h"
#include "cli/method_invoker.h"
#include "gens/devmgt.grpc.pb.h"

namespace tessadon::cli {

class DeviceSession {
 public:
  explicit DeviceSession(const GlobalOptions& options) : options_(options) {}

  // Makes the channel and, with --user, logs in on it. Returns an exit
  // code: kExitOk when the session is ready; otherwise the cause is printed.
  int Open();

  // One call with the deadline of --timeout.
  grpc::Status Call(std::string_view method, std::string_view request, std::string* reply);

  // One upgrade chunk through the typed stub: the request is sent as it
  // is, without the byte round trip of Call, which matters for 1 MiB chunks.
  grpc::Status Upgrade(const com::quorvel::tessadon::hisi::UpgradeRequest& request,
                       com::quorvel::tessadon::hisi::UpgradeResponse* reply);

 private:
  void SetDeadline(grpc::ClientContext* context) const;
  int Login();

  const GlobalOptions& options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<MethodInvoker> invoker_;
  std::unique_ptr<com::quorvel::tessadon::hisi::DeviceManagment::Stub> management_;
};

// Prints "METHOD failed: CODE: message" and returns 64 + the code.
int ExitForRpcError(std::string_view method, const grpc::Status& status);

// The canonical upper-case name of a gRPC status code.
std::string StatusCodeName(grpc::StatusCode code);

// kExitDeviceFailure when the reply's outcome field reads FAILURE (or an
// upgrade code other than OK), after saying so on stderr; else kExitOk.
int ExitForReplyOutcome(std::string_view method, const google::protobuf::Message& reply);

// Prints a reply as JSON (--json) or aligned text on stdout.
void PrintReply(const GlobalOptions& options, const google::protobuf::Message& reply);

// Runs a hook on the decoded reply before it is printed; a non-zero result
// stops with that exit code (a file that could not be written, say).
using ReplyHook = std::function<int(google::protobuf::Message* reply)>;

// Opens a session, calls `method` with the encoded request, prints the
// reply and returns the exit code.
int RunDeviceCall(const GlobalOptions& options, std::string_view method,
                  const std::string& request, const ReplyHook& hook = {});

}  // namespace tessadon::cli
