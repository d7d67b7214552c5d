#include "cli/connection.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "cli/exit_codes.h"
#include "cli/json_codec.h"
#include "cli/reply_text.h"
#include "cli/schema.h"
#include "common/file_io.h"
#include "common/secret_input.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {

namespace gpb = google::protobuf;
namespace hisi = com::quorvel::tessadon::hisi;

namespace {

bool ReadPemFile(const std::string& path, const char* what, std::string* contents) {
  std::string error;
  if (!tools::ReadFile(path, contents, &error)) {
    PrintError(std::string("cannot read the ") + what + ": " + error);
    return false;
  }
  return true;
}

bool MakeCredentials(const GlobalOptions& options,
                     std::shared_ptr<grpc::ChannelCredentials>* credentials) {
  if (!options.tls) {
    *credentials = grpc::InsecureChannelCredentials();
    return true;
  }
  grpc::SslCredentialsOptions ssl;
  if (!options.ca_file.empty() && !ReadPemFile(options.ca_file, "CA file", &ssl.pem_root_certs)) {
    return false;
  }
  if (!options.cert_file.empty() &&
      !ReadPemFile(options.cert_file, "certificate file", &ssl.pem_cert_chain)) {
    return false;
  }
  if (!options.key_file.empty() &&
      !ReadPemFile(options.key_file, "key file", &ssl.pem_private_key)) {
    return false;
  }
  *credentials = grpc::SslCredentials(ssl);
  tools::WipeSecret(&ssl.pem_private_key);
  return true;
}

// The password of --user: from --password-file, TESSADON_PASSWORD, or a
// prompt on the terminal, in that order.
bool ObtainPassword(const GlobalOptions& options, std::string* password) {
  std::string error;
  if (!options.password_file.empty()) {
    if (!tools::ReadSecretFile(options.password_file, password, &error)) {
      PrintError("cannot read the password file: " + error);
      return false;
    }
    return true;
  }
  if (const char* from_env = std::getenv("TESSADON_PASSWORD")) {
    *password = from_env;
    return true;
  }
  if (!tools::PromptSecret("Password for " + options.user + ": ", password, &error)) {
    PrintError("no password: give --password-file or TESSADON_PASSWORD (" + error + ")");
    return false;
  }
  return true;
}

// Finds the enumeration value by which a reply reports success or failure, looking at "status"
// before "code". The field must be a single enumeration: an int32 status, as in Speed, is passed
// over. Returns null when there is no such field; an unset one gives its default value.
const gpb::EnumValueDescriptor* OutcomeOf(const gpb::Message& reply) {
  const gpb::Descriptor* type = reply.GetDescriptor();
  for (const char* name : {"status", "code"}) {
    const gpb::FieldDescriptor* field = type->FindFieldByName(name);
    if (field != nullptr && field->enum_type() != nullptr && !field->is_repeated()) {
      return reply.GetReflection()->GetEnum(reply, field);
    }
  }
  return nullptr;
}

}  // namespace

std::string StatusCodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {
      "OK",           "CANCELLED",          "UNKNOWN",          "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND",     "ALREADY_EXISTS",   "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",   "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",          "UNAVAILABLE",      "DATA_LOSS",
      "UNAUTHENTICATED"};
  const int index = static_cast<int>(code);
  if (index >= 0 && index < static_cast<int>(sizeof kNames / sizeof kNames[0])) {
    return kNames[index];
  }
  return "CODE_" + std::to_string(index);
}

int ExitForRpcError(std::string_view method, const grpc::Status& status) {
  PrintError(std::string(method) + " failed: " + StatusCodeName(status.error_code()) +
             (status.error_message().empty() ? "" : ": " + status.error_message()));
  return kExitRpcBase + static_cast<int>(status.error_code());
}

int ExitForReplyOutcome(std::string_view method, const gpb::Message& reply) {
  const gpb::EnumValueDescriptor* outcome = OutcomeOf(reply);
  if (outcome == nullptr || outcome->number() == 0) return kExitOk;
  PrintError("the device answered " + outcome->name() + " to " + std::string(method));
  return kExitDeviceFailure;
}

void PrintReply(const GlobalOptions& options, const gpb::Message& reply) {
  if (options.json) {
    std::cout << MessageToJson(reply) << '\n';
  } else {
    std::cout << MessageToText(reply);
  }
  std::cout.flush();
}

int DeviceSession::Open() {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (!MakeCredentials(options_, &credentials)) return kExitLocalError;
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(static_cast<int>(
      std::min<std::uint64_t>(options_.max_message_bytes, INT32_MAX)));
  arguments.SetMaxSendMessageSize(-1);
  if (!options_.server_name.empty()) arguments.SetSslTargetNameOverride(options_.server_name);
  channel_ = grpc::CreateCustomChannel(options_.target, credentials, arguments);
  invoker_ = std::make_unique<MethodInvoker>(channel_);
  management_ = hisi::DeviceManagment::NewStub(channel_);
  return options_.user.empty() ? kExitOk : Login();
}

int DeviceSession::Login() {
  hisi::UserMessage request;
  request.set_username(options_.user);
  if (!ObtainPassword(options_, request.mutable_password())) return kExitLocalError;
  std::string request_bytes = request.SerializeAsString();
  tools::WipeSecret(request.mutable_password());
  std::string reply_bytes;
  const grpc::Status status = Call("login", request_bytes, &reply_bytes);
  tools::WipeSecret(&request_bytes);
  if (!status.ok()) return ExitForRpcError("login", status);
  hisi::StatusResponse reply;
  if (!reply.ParseFromString(reply_bytes) || reply.status() != hisi::SUCCESS) {
    PrintError("login as '" + options_.user + "' refused: the device answered FAILURE");
    return kExitDeviceFailure;
  }
  return kExitOk;
}

void DeviceSession::SetDeadline(grpc::ClientContext* context) const {
  context->set_deadline(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(options_.timeout_seconds)));
}

grpc::Status DeviceSession::Call(std::string_view method, std::string_view request,
                                 std::string* reply) {
  grpc::ClientContext context;
  SetDeadline(&context);
  return invoker_->Call(method, &context, request, reply);
}

grpc::Status DeviceSession::Upgrade(const hisi::UpgradeRequest& request,
                                    hisi::UpgradeResponse* reply) {
  grpc::ClientContext context;
  SetDeadline(&context);
  return management_->upgrade(&context, request, reply);
}

int RunDeviceCall(const GlobalOptions& options, std::string_view method,
                  const std::string& request, const ReplyHook& hook) {
  const gpb::MethodDescriptor* descriptor = Schema::Get().FindMethod(method);
  if (descriptor == nullptr) {
    PrintError("unknown method '" + std::string(method) + "'");
    return kExitUsage;
  }
  DeviceSession session(options);
  if (const int opened = session.Open(); opened != kExitOk) return opened;
  std::string reply_bytes;
  const grpc::Status status = session.Call(descriptor->name(), request, &reply_bytes);
  if (!status.ok()) return ExitForRpcError(descriptor->name(), status);
  std::unique_ptr<gpb::Message> reply = Schema::Get().NewMessage(descriptor->output_type());
  if (!reply->ParseFromString(reply_bytes)) {
    PrintError("the reply to " + descriptor->name() + " does not decode");
    return kExitRpcBase + static_cast<int>(grpc::StatusCode::INTERNAL);
  }
  if (hook) {
    if (const int hooked = hook(reply.get()); hooked != kExitOk) return hooked;
  }
  PrintReply(options, *reply);
  return ExitForReplyOutcome(descriptor->name(), *reply);
}

}  // namespace tessadon::cli
