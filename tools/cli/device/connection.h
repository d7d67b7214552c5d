// A channel to the device with the global options applied (target check,
// TLS files checked first, message size, deadline), the login that --user
// asks for, and the one call path every command takes: a request message
// encoded once, sent through gRPC's generic stub on the method's wire path,
// and the reply decoded once into the message the caller gives.
#pragma once

#include <CLI/CLI.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/core/command_context.h"
#include "cli/core/output.h"
#include "cli/schema/schema.h"

namespace tessadon::cli {

class DeviceSession {
 public:
  explicit DeviceSession(const CommandRun& run) : run_(run), options_(run.options) {}

  // Checks the target and the TLS files, makes the channel and, with
  // --user, logs in on it. Returns an exit code: kExitOk when the session is
  // ready; otherwise the cause has been printed.
  int Open();

  // One call of `method` with the deadline of --timeout. The request is
  // encoded once into a buffer that is wiped when gRPC lets it go; on OK the
  // reply is decoded into *reply (any message of the method's reply type).
  // A request lacking required fields ends with INVALID_ARGUMENT before
  // anything is sent.
  grpc::Status Call(const google::protobuf::MethodDescriptor& method,
                    const google::protobuf::MessageLite& request,
                    google::protobuf::MessageLite* reply);

  // For calls of other stubs on the channel (server reflection): the
  // deadline of --timeout and the metadata of -H.
  void PrepareContext(grpc::ClientContext* context) const;
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // The same with the request already in its wire form, sent as it is and
  // cleared once gRPC is done with it (the caller chooses how its memory is
  // freed).
  grpc::Status CallEncoded(const google::protobuf::MethodDescriptor& method,
                           grpc::ByteBuffer* request, google::protobuf::MessageLite* reply);

 private:
  int Login();
  // -v: what went and came back on one call.
  void PrintExchange(const google::protobuf::MethodDescriptor& method,
                     const grpc::ClientContext& context, const grpc::Status& status,
                     std::chrono::steady_clock::duration took) const;

  const CommandRun& run_;
  const GlobalOptions& options_;
  // -H, parsed once.
  std::vector<std::pair<std::string, std::string>> metadata_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

// One header of -H, "Name: value", as the metadata it sends: the name in
// lower case, and the value of a name ending in "-bin" decoded from base64.
// False (with *error) for a name gRPC refuses or keeps for itself, or a
// value it cannot send.
bool ParseMetadataHeader(std::string_view text, std::string* name, std::string* value,
                         std::string* error);

// Prints "METHOD failed: CODE: message" (with a hint for the common TLS
// mismatches) and returns 64 + the code.
int ExitForRpcError(std::string_view method, const grpc::Status& status, const CommandRun& run);

// The canonical upper-case name of a gRPC status code.
std::string StatusCodeName(grpc::StatusCode code);

// A hint for a failed call, or "": what the status says about plaintext
// against TLS, a missing client certificate, an untrusted certificate.
std::string ConnectionHint(const grpc::Status& status, const GlobalOptions& options);

// kExitDeviceFailure when the reply's outcome field reads FAILURE (or an
// upgrade code other than OK), after saying so on stderr; else kExitOk.
int ExitForReplyOutcome(const Output& out, std::string_view method,
                        const google::protobuf::Message& reply);

// Rows added to the text form of a reply, such as where a byte block went.
using ReplyRows = std::vector<std::pair<std::string, std::string>>;

// Prints a reply as JSON (--json) or aligned text on stdout, the extra rows
// after the reply's own.
void PrintReply(const CommandRun& run, const google::protobuf::Message& reply,
                const ReplyRows& extra = {});

// Runs a hook on the decoded reply before it is printed; a non-zero result
// stops with that exit code (a file that could not be written, say).
using ReplyHook = std::function<int(google::protobuf::Message* reply, ReplyRows* rows)>;

// The path of every command: opens a session, calls `method` (a bare name
// of the schema) with `request`, prints the reply and returns the exit code.
// The request may be a generated message (the schema's are lite ones) or a
// dynamic one of the schema; the reply is a dynamic message of the schema.
int CallAndPrint(const CommandRun& run, std::string_view method,
                 const google::protobuf::MessageLite& request, const ReplyHook& hook = {});
// The same on a session already open.
int CallAndPrint(DeviceSession* session, const CommandRun& run, std::string_view method,
                 const google::protobuf::MessageLite& request, const ReplyHook& hook = {});

enum class CommandKind { kDevice, kLocal };

// Registers the run function of a command: when `command` is the one
// parsed, the action runs `run(command run, options)`. A local command
// talks to no device and takes no --targets.
template <class Options, class Run>
void OnRun(CLI::App* command, CommandContext* context, std::shared_ptr<Options> options, Run run,
           CommandKind kind = CommandKind::kDevice) {
  command->callback([context, options, run, kind] {
    context->local_command = kind == CommandKind::kLocal;
    context->action = [options, run](const CommandRun& command_run) {
      return run(command_run, *options);
    };
  });
}

}  // namespace tessadon::cli
