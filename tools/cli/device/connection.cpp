#include "cli/device/connection.h"

#include <google/protobuf/io/coded_stream.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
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

// TLS that checks neither the device's certificate nor its name: gRPC's
// own credentials offer no such choice, its TLS options (experimental in
// 1.51) do.
std::shared_ptr<grpc::ChannelCredentials> UncheckedTlsCredentials(const tools::TlsPem& pem) {
  namespace gx = grpc::experimental;
  gx::TlsChannelCredentialsOptions tls;
  tls.set_verify_server_certs(false);
  tls.set_check_call_host(false);
  tls.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
  if (!pem.cert.empty()) {
    tls.set_certificate_provider(std::make_shared<gx::StaticDataCertificateProvider>(
        std::vector<gx::IdentityKeyCertPair>{{pem.key, pem.cert}}));
    tls.watch_identity_key_cert_pairs();
  }
  return gx::TlsCredentials(tls);
}

bool MakeCredentials(const CommandRun& run,
                     std::shared_ptr<grpc::ChannelCredentials>* credentials) {
  const GlobalOptions& options = run.options;
  if (!options.tls && !options.insecure) {
    *credentials = grpc::InsecureChannelCredentials();
    return true;
  }
  tools::TlsPem pem;
  std::string error;
  if (!tools::LoadTlsFiles({options.ca_file, options.cert_file, options.key_file}, &pem,
                           &error)) {
    run.out.PrintError("bad TLS files: " + error);
    return false;
  }
  if (options.insecure) {
    *credentials = UncheckedTlsCredentials(pem);
    tools::WipeSecret(&pem.key);
    return true;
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
bool ObtainPassword(const CommandRun& run, std::string* password) {
  const GlobalOptions& options = run.options;
  if (options.password != nullptr) {
    *password = *options.password;
    return true;
  }
  std::string error;
  if (!options.password_file.empty()) {
    if (!tools::ReadSecretFile(options.password_file, password, &error)) {
      run.out.PrintError("cannot read the password file: " + error);
      return false;
    }
    return true;
  }
  if (const char* from_env = std::getenv("TESSADON_PASSWORD")) {
    *password = from_env;
    return true;
  }
  if (run.out.captured()) {
    run.out.PrintError("no password for " + options.target +
                       ": give it in the --credentials file, --password-file or TESSADON_PASSWORD");
    return false;
  }
  if (!tools::PromptSecret("Password for " + options.user + ": ", password, &error)) {
    run.out.PrintError("no password: give --password-file or TESSADON_PASSWORD (" + error + ")");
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

// The host part of a target ("[::1]:50051" -> "::1", "dns:///cam:1" ->
// "cam"): the name gRPC checks the certificate against.
std::string TargetHost(std::string_view target) {
  if (const std::size_t slash = target.rfind('/'); slash != std::string_view::npos) {
    target.remove_prefix(slash + 1);
  }
  if (const std::size_t colon = target.rfind(':'); colon != std::string_view::npos) {
    target = target.substr(0, colon);
  }
  if (target.size() >= 2 && target.front() == '[' && target.back() == ']') {
    target = target.substr(1, target.size() - 2);
  }
  return std::string(target);
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

bool DecodeBase64(std::string_view text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool padding = c == '=' && i + 2 >= text.size() &&
                         (i + 1 == text.size() || text.back() == '=');
    if (!std::isalnum(c) && c != '+' && c != '/' && !padding) return false;
  }
  bytes->assign(text.size() / 4 * 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes->data()),
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  if (size < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t length = static_cast<std::size_t>(size);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;
  bytes->resize(length);
  return true;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
}

bool ParseMetadataHeader(std::string_view text, std::string* name, std::string* value,
                         std::string* error) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    *error = "expected 'NAME: VALUE', got '" + std::string(text) + "'";
    return false;
  }
  name->clear();
  for (const char c : text.substr(0, colon)) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isdigit(static_cast<unsigned char>(lower)) && !(lower >= 'a' && lower <= 'z') &&
        lower != '-' && lower != '_' && lower != '.') {
      *error = "a header name has letters, digits, '-', '_' and '.' only, got '" +
               std::string(text.substr(0, colon)) + "'";
      return false;
    }
    name->push_back(lower);
  }
  // gRPC sets these itself and drops or refuses a caller's.
  if (name->rfind("grpc-", 0) == 0 || *name == "content-type" || *name == "te" ||
      *name == "user-agent" || *name == "host") {
    *error = "the header '" + *name + "' is gRPC's own and cannot be given";
    return false;
  }
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  const bool binary = name->size() > 4 && name->compare(name->size() - 4, 4, "-bin") == 0;
  if (binary) {
    if (!DecodeBase64(rest, value)) {
      *error = "the value of '" + *name + "' (a -bin header) is not base64 text";
      return false;
    }
    return true;
  }
  for (const char c : rest) {
    if (c < 0x20 || c > 0x7e) {
      *error = "the value of '" + *name +
               "' has a character that is not printable ASCII; send bytes as a -bin header "
               "in base64";
      return false;
    }
  }
  value->assign(rest);
  return true;
}

std::string StatusCodeName(grpc::StatusCode code) {
  return tools::StatusCodeName(static_cast<int>(code));
}

std::string ConnectionHint(const grpc::Status& status, const GlobalOptions& options) {
  const std::string& text = status.error_message();
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && Contains(text, "login")) {
    // A login made by an earlier run went with that run's connection.
    return options.user.empty()
               ? "the device keeps a login for the connection it was made on, and each run "
                 "of tessadon opens its own: give --user NAME to this command"
               : "the login as '" + options.user + "' does not hold on this connection";
  }
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return {};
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
    return "the device does not answer TLS: it may serve plaintext; try without --tls and "
           "the options that imply it (--ca, --insecure, --cert, --server-name)";
  }
  if (Contains(text, "certificate verify failed")) {
    return std::string("the device's certificate is not signed by a CA ") +
           (options.ca_file.empty() ? "of the system's trust store; give its CA with --ca FILE"
                                    : "in " + options.ca_file);
  }
  if (Contains(text, "Peer name") && Contains(text, "not in peer certificate")) {
    // The name checked: --server-name's, else the target's host.
    if (!options.server_name.empty()) {
      return "the device's certificate does not name " + options.server_name +
             " (--server-name); give a name it holds";
    }
    return "the device's certificate does not name " + TargetHost(options.target) +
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

int ExitForRpcError(std::string_view method, const grpc::Status& status, const CommandRun& run) {
  const std::string hint = ConnectionHint(status, run.options);
  const int code = static_cast<int>(status.error_code());
  if (run.out.json()) {
    return run.out.FailWithStatus(code, std::string(method) + " failed: " + status.error_message() +
                                            (hint.empty() ? "" : "; hint: " + hint));
  }
  const int exit_code = run.out.FailWithStatus(
      code, std::string(method) + " failed: " + StatusCodeName(status.error_code()) +
                (status.error_message().empty() ? "" : ": " + status.error_message()));
  if (!hint.empty())
    run.out.WriteErrorLine("tessadon: hint: " + tools::EscapeForTerminal(hint) + '\n');
  return exit_code;
}

int ExitForReplyOutcome(const Output& out, std::string_view method, const gpb::Message& reply) {
  const gpb::EnumValueDescriptor* outcome = OutcomeOf(reply);
  if (outcome == nullptr || outcome->number() == 0) return kExitOk;
  return out.Fail(kExitDeviceFailure,
                  "the device answered " + outcome->name() + " to " + std::string(method));
}

void PrintReply(const CommandRun& run, const gpb::Message& reply, const ReplyRows& extra) {
  std::ostream& out = run.out.out();
  if (run.options.json) {
    out << MessageToJson(reply, run.options.emit_defaults) << '\n';
  } else {
    ReplyRows rows = MessageRows(reply);
    rows.insert(rows.end(), extra.begin(), extra.end());
    out << RowsToText(rows);
  }
  out.flush();
}

int DeviceSession::Open() {
  std::string error;
  if (!tools::CheckHostPort(options_.target, false, &error)) {
    return run_.out.Fail(kExitUsage, "--target " + error);
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (!MakeCredentials(run_, &credentials)) return kExitLocalError;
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
  metadata_.clear();
  for (const std::string& header : options_.headers) {
    std::string name, value;
    if (!ParseMetadataHeader(header, &name, &value, &error)) {
      return run_.out.Fail(kExitUsage, "-H: " + error);
    }
    metadata_.emplace_back(std::move(name), std::move(value));
  }
  channel_ = grpc::CreateCustomChannel(options_.target, credentials, arguments);
  stub_ = std::make_unique<grpc::GenericStub>(channel_);
  return options_.user.empty() ? kExitOk : Login();
}

int DeviceSession::Login() {
  hisi::UserMessage request;
  request.set_username(options_.user);
  if (!ObtainPassword(run_, request.mutable_password())) return kExitLocalError;
  const gpb::MethodDescriptor& login = *run_.schema.FindMethod("login");
  std::unique_ptr<gpb::Message> reply = run_.schema.NewMessage(login.output_type());
  const grpc::Status status = Call(login, request, reply.get());
  tools::WipeSecret(request.mutable_password());
  if (!status.ok()) return ExitForRpcError("login", status, run_);
  const gpb::EnumValueDescriptor* outcome = OutcomeOf(*reply);
  if (outcome == nullptr || outcome->number() != hisi::SUCCESS) {
    return run_.out.Fail(kExitDeviceFailure,
                         "login as '" + options_.user + "' refused: the device answered FAILURE");
  }
  return kExitOk;
}

void DeviceSession::PrepareContext(grpc::ClientContext* context) const {
  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::duration<double>(options_.timeout_seconds));
  if (options_.deadline) deadline = std::min(deadline, *options_.deadline);
  context->set_deadline(deadline);
  for (const auto& [name, value] : metadata_) context->AddMetadata(name, value);
}

grpc::Status DeviceSession::Call(const gpb::MethodDescriptor& method,
                                 const gpb::MessageLite& request, gpb::MessageLite* reply) {
  if (!request.IsInitialized()) {
    // A lite message cannot name its missing fields; the schema's can.
    std::unique_ptr<gpb::Message> named = run_.schema.NewMessage(method.input_type());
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
  PrepareContext(&context);
  const auto started = std::chrono::steady_clock::now();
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
  if (options_.verbose) {
    PrintExchange(method, context, status, std::chrono::steady_clock::now() - started);
  }
  if (!status.ok()) return status;
  std::string error;
  if (!DecodeReply(&reply_buffer, reply, &error)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "the reply to " + method.name() + " " + error);
  }
  return status;
}

void DeviceSession::PrintExchange(const gpb::MethodDescriptor& method,
                                  const grpc::ClientContext& context, const grpc::Status& status,
                                  std::chrono::steady_clock::duration took) const {
  // Binary values in base64, as they were given; text escaped, since the
  // device chooses what it sends back.
  const auto line = [](std::string_view name, std::string_view value) {
    const bool binary = name.size() > 4 && name.substr(name.size() - 4) == "-bin";
    return "  " + tools::EscapeForTerminal(name) + ": " +
           (binary ? EncodeBase64(value) : tools::EscapeForTerminal(value)) + "\n";
  };
  const auto block = [&line](const char* heading, const auto& entries) {
    std::string text = std::string(heading) + (entries.empty() ? " (none)\n" : "\n");
    for (const auto& [name, value] : entries) {
      text += line(std::string_view(name.data(), name.size()),
                   std::string_view(value.data(), value.size()));
    }
    return text;
  };
  char time[32];
  std::snprintf(time, sizeof time, "%.1f ms",
                std::chrono::duration<double, std::milli>(took).count());
  std::string text = "tessadon: call " + MethodPath(method) + "\n";
  text += block("request headers:", metadata_);
  text += block("response headers:", context.GetServerInitialMetadata());
  text += block("response trailers:", context.GetServerTrailingMetadata());
  text += "status: " + StatusCodeName(status.error_code()) +
          (status.error_message().empty()
               ? ""
               : " (" + tools::EscapeForTerminal(status.error_message()) + ")") +
          " after " + time + "\n";
  run_.out.WriteErrorLine(text);
}

int CallAndPrint(const CommandRun& run, std::string_view method, const gpb::MessageLite& request,
                 const ReplyHook& hook) {
  const gpb::MethodDescriptor* descriptor = run.schema.FindMethod(method);
  if (descriptor == nullptr) return run.out.Fail(kExitUsage, run.schema.UnknownMethodText(method));
  DeviceSession session(run);
  if (const int opened = session.Open(); opened != kExitOk) return opened;
  return CallAndPrint(&session, run, method, request, hook);
}

int CallAndPrint(DeviceSession* session, const CommandRun& run, std::string_view method,
                 const gpb::MessageLite& request, const ReplyHook& hook) {
  const gpb::MethodDescriptor* descriptor = run.schema.FindMethod(method);
  if (descriptor == nullptr) return run.out.Fail(kExitUsage, run.schema.UnknownMethodText(method));
  std::unique_ptr<gpb::Message> reply = run.schema.NewMessage(descriptor->output_type());
  const grpc::Status status = session->Call(*descriptor, request, reply.get());
  if (!status.ok()) return ExitForRpcError(descriptor->name(), status, run);
  ReplyRows rows;
  if (hook) {
    if (const int hooked = hook(reply.get(), &rows); hooked != kExitOk) return hooked;
  }
  PrintReply(run, *reply, rows);
  return ExitForReplyOutcome(run.out, descriptor->name(), *reply);
}

}  // namespace tessadon::cli
