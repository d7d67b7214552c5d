#include "cli/device/connection.h"

#include <google/protobuf/io/coded_stream.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "cli/core/exit_codes.h"
#include "cli/schema/json_codec.h"
#include "cli/core/output.h"
#include "cli/device/reply_text.h"
#include "cli/schema/schema.h"
#include "common/fs/file_io.h"
#include "common/text/host_port.h"
#include "common/crypto/secret_input.h"
#include "common/text/status_names.h"
#include "common/text/terminal_text.h"
#include "common/tls/tls_files.h"
#include "gens/devmgt.pb.h"

namespace tessadon::cli {

namespace gpb = google::protobuf;
namespace hisi = com::quorvel::tessadon::hisi;

namespace {

bool MakeCredentials(const GlobalOptions& options,
                     std::shared_ptr<grpc::ChannelCredentials>* credentials) {
  if (!options.tls) {
    *credentials = grpc::InsecureChannelCredentials();
    return true;
  }
  tools::TlsPem pem;
  std::string error;
  if (!tools::LoadTlsFiles({options.ca_file, options.cert_file, options.key_file}, &pem,
                           &error)) {
    PrintError("bad TLS files: " + error);
    return false;
  }
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pem.ca;
  ssl.pem_cert_chain = pem.cert;
  ssl.pem_private_key = pem.key;
  *credentials = grpc::SslCredentials(ssl);
  tools::WipeSecret(&ssl.pem_private_key);
  return true;
}

// The password of --user: from --password-file, TESSADON_PASSWORD, or a
// prompt on the terminal, in that order.
bool ObtainPassword(const GlobalOptions& options, std::string* password) {
  if (options.password != nullptr) {
    *password = *options.password;
    return true;
  }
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
  if (OutputCaptured()) {
    PrintError("no password for " + options.target +
               ": give it in the --credentials file, --password-file or TESSADON_PASSWORD");
    return false;
  }
  if (!tools::PromptSecret("Password for " + options.user + ": ", password, &error)) {
    PrintError("no password: give --password-file or TESSADON_PASSWORD (" + error + ")");
    return false;
  }
  return true;
}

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

// The request's wire bytes in a buffer of our own that gRPC refers to
// without a copy; it is wiped when gRPC drops its last reference, so no key
// or password stays behind in freed memory.
void WipeAndFree(void* data, std::size_t size) {
  OPENSSL_cleanse(data, size);
  ::operator delete(data);
}

bool EncodeRequest(const gpb::MessageLite& request, grpc::ByteBuffer* buffer) {
  const std::size_t size = request.ByteSizeLong();
  void* data = ::operator new(size == 0 ? 1 : size);
  grpc::Slice slice(data, size, &WipeAndFree);
  if (size > 0 && !request.SerializeToArray(data, static_cast<int>(size))) return false;
  grpc::ByteBuffer encoded(&slice, 1);
  buffer->Swap(&encoded);
  return true;
}

bool DecodeReply(grpc::ByteBuffer* buffer, gpb::MessageLite* reply, std::string* error) {
  grpc::ProtoBufferReader reader(buffer);
  gpb::io::CodedInputStream input(&reader);
  input.SetTotalBytesLimit(INT32_MAX);
  if (!reply->ParsePartialFromCodedStream(&input)) {
    *error = "does not decode as a " + reply->GetTypeName();
    return false;
  }
  if (!reply->IsInitialized()) {
    *error = "lacks the required " + reply->InitializationErrorString();
    return false;
  }
  return true;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

std::string StatusCodeName(grpc::StatusCode code) {
  return tools::StatusCodeName(static_cast<int>(code));
}

std::string ConnectionHint(const grpc::Status& status, const GlobalOptions& options) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return {};
  const std::string& text = status.error_message();
  if (!options.tls) {
    // A TLS server drops a plaintext HTTP/2 preface at once.
    if (Contains(text, "Socket closed") || Contains(text, "Connection reset")) {
      return "the device closed the connection at once: it may serve TLS only; try --tls "
             "(with --ca FILE for its CA)";
    }
    return {};
  }
  if (Contains(text, "wrong version number") || Contains(text, "packet length too long") ||
      Contains(text, "record layer failure")) {
    return "the device does not answer TLS: it may serve plaintext; try without --tls";
  }
  if (Contains(text, "certificate verify failed")) {
    return std::string("the device's certificate is not signed by a CA ") +
           (options.ca_file.empty() ? "of the system's trust store; give its CA with --ca FILE"
                                    : "in " + options.ca_file);
  }
  if (Contains(text, "Peer name") && Contains(text, "not in peer certificate")) {
    return "the device's certificate does not name " + options.target +
           "; give a name it holds with --server-name NAME";
  }
  if (Contains(text, "Socket closed") || Contains(text, "certificate required") ||
      Contains(text, "handshake failure") || Contains(text, "Connection reset")) {
    return options.cert_file.empty()
               ? "the device ended the TLS handshake: it may require a client certificate; "
                 "give --cert FILE --key FILE"
               : "the device ended the TLS handshake: it may not accept the client "
                 "certificate in " + options.cert_file;
  }
  return {};
}

int ExitForRpcError(std::string_view method, const grpc::Status& status,
                    const GlobalOptions& options) {
  const std::string hint = ConnectionHint(status, options);
  const int code = static_cast<int>(status.error_code());
  if (JsonErrors()) {
    return FailWithStatus(code, std::string(method) + " failed: " + status.error_message() +
                                    (hint.empty() ? "" : "; hint: " + hint));
  }
  const int exit_code =
      FailWithStatus(code, std::string(method) + " failed: " + StatusCodeName(status.error_code()) +
                               (status.error_message().empty() ? "" : ": " + status.error_message()));
  if (!hint.empty()) WriteErrorLine("tessadon: hint: " + tools::EscapeForTerminal(hint) + '\n');
  return exit_code;
}

int ExitForReplyOutcome(std::string_view method, const gpb::Message& reply) {
  const gpb::EnumValueDescriptor* outcome = OutcomeOf(reply);
  if (outcome == nullptr || outcome->number() == 0) return kExitOk;
  return Fail(kExitDeviceFailure,
              "the device answered " + outcome->name() + " to " + std::string(method));
}

void PrintReply(const GlobalOptions& options, const gpb::Message& reply, const ReplyRows& extra) {
  if (options.json) {
    Out() << MessageToJson(reply) << '\n';
  } else {
    ReplyRows rows = MessageRows(reply);
    rows.insert(rows.end(), extra.begin(), extra.end());
    Out() << RowsToText(rows);
  }
  Out().flush();
}

int DeviceSession::Open() {
  std::string error;
  if (!tools::CheckHostPort(options_.target, false, &error)) {
    return Fail(kExitUsage, "--target " + error);
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (!MakeCredentials(options_, &credentials)) return kExitLocalError;
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(static_cast<int>(
      std::min<std::uint64_t>(options_.max_message_bytes, INT32_MAX)));
  arguments.SetMaxSendMessageSize(-1);
  if (!options_.server_name.empty()) arguments.SetSslTargetNameOverride(options_.server_name);
  // gRPC stays up from the first channel to the end of the run: it shuts
  // itself down when its last channel goes, and after a large transfer over
  // a real link (not loopback) that shutdown waits 10 s for the connection,
  // at the end of every run and of every target of a fleet.
  static const bool kGrpcHeld = (grpc_init(), true);
  (void)kGrpcHeld;
  channel_ = grpc::CreateCustomChannel(options_.target, credentials, arguments);
  stub_ = std::make_unique<grpc::GenericStub>(channel_);
  return options_.user.empty() ? kExitOk : Login();
}

int DeviceSession::Login() {
  hisi::UserMessage request;
  request.set_username(options_.user);
  if (!ObtainPassword(options_, request.mutable_password())) return kExitLocalError;
  const gpb::MethodDescriptor& login = *Schema::Get().FindMethod("login");
  std::unique_ptr<gpb::Message> reply = Schema::Get().NewMessage(login.output_type());
  const grpc::Status status = Call(login, request, reply.get());
  tools::WipeSecret(request.mutable_password());
  if (!status.ok()) return ExitForRpcError("login", status, options_);
  const gpb::EnumValueDescriptor* outcome = OutcomeOf(*reply);
  if (outcome == nullptr || outcome->number() != hisi::SUCCESS) {
    return Fail(kExitDeviceFailure,
                "login as '" + options_.user + "' refused: the device answered FAILURE");
  }
  return kExitOk;
}

grpc::Status DeviceSession::Call(const gpb::MethodDescriptor& method,
                                 const gpb::MessageLite& request, gpb::MessageLite* reply) {
  if (!request.IsInitialized()) {
    // A lite message cannot name its missing fields; the schema's can.
    std::unique_ptr<gpb::Message> named = Schema::Get().NewMessage(method.input_type());
    named->ParsePartialFromString(request.SerializePartialAsString());
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "the request lacks the required " + named->InitializationErrorString());
  }
  grpc::ByteBuffer request_buffer;
  if (!EncodeRequest(request, &request_buffer)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "the request cannot be encoded");
  }
  return CallEncoded(method, &request_buffer, reply);
}

grpc::Status DeviceSession::CallEncoded(const gpb::MethodDescriptor& method,
                                        grpc::ByteBuffer* request_buffer,
                                        gpb::MessageLite* reply) {
  grpc::ClientContext context;
  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::duration<double>(options_.timeout_seconds));
  if (options_.deadline) deadline = std::min(deadline, *options_.deadline);
  context.set_deadline(deadline);
  grpc::ByteBuffer reply_buffer;
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  grpc::Status status;
  stub_->UnaryCall(&context, MethodPath(method), grpc::StubOptions(), request_buffer,
                   &reply_buffer, [&](grpc::Status result) {
                     std::lock_guard<std::mutex> lock(mutex);
                     status = std::move(result);
                     done = true;
                     done_signal.notify_one();
                   });
  {
    std::unique_lock<std::mutex> lock(mutex);
    done_signal.wait(lock, [&] { return done; });
  }
  request_buffer->Clear();
  if (!status.ok()) return status;
  std::string error;
  if (!DecodeReply(&reply_buffer, reply, &error)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "the reply to " + method.name() + " " + error);
  }
  return status;
}

int CallAndPrint(const GlobalOptions& options, std::string_view method,
                 const gpb::MessageLite& request, const ReplyHook& hook) {
  const gpb::MethodDescriptor* descriptor = Schema::Get().FindMethod(method);
  if (descriptor == nullptr) return Fail(kExitUsage, Schema::Get().UnknownMethodText(method));
  DeviceSession session(options);
  if (const int opened = session.Open(); opened != kExitOk) return opened;
  return CallAndPrint(&session, options, method, request, hook);
}

int CallAndPrint(DeviceSession* session, const GlobalOptions& options, std::string_view method,
                 const gpb::MessageLite& request, const ReplyHook& hook) {
  const gpb::MethodDescriptor* descriptor = Schema::Get().FindMethod(method);
  if (descriptor == nullptr) return Fail(kExitUsage, Schema::Get().UnknownMethodText(method));
  std::unique_ptr<gpb::Message> reply = Schema::Get().NewMessage(descriptor->output_type());
  const grpc::Status status = session->Call(*descriptor, request, reply.get());
  if (!status.ok()) return ExitForRpcError(descriptor->name(), status, options);
  ReplyRows rows;
  if (hook) {
    if (const int hooked = hook(reply.get(), &rows); hooked != kExitOk) return hooked;
  }
  PrintReply(options, *reply, rows);
  return ExitForReplyOutcome(descriptor->name(), *reply);
}

}  // namespace tessadon::cli
