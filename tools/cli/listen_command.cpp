// listen: serves DeviceCommunication until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/listener_process.h"
#include "cli/plate_receiver.h"
#include "cli/report_store.h"
#include "common/file_io.h"
#include "common/secret_input.h"

namespace tessadon::cli {

namespace {

// How long calls in progress may still run after a stop signal before gRPC cancels them.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The defaults here are also what --help shows, through capture_default_str. An empty path means
// the option was not given.
struct ListenOptions {
  std::string address = "127.0.0.1:50052";
  std::string out_dir = "tessadon-reports";
  std::string ready_file;
  std::string tls_cert;
  std::string tls_key;
  std::string client_ca;
  ReportLimits limits;
};

// Chooses plain text, TLS or mutual TLS from the paths that are set. A file that cannot be read is
// reported here, so the caller only has to return its exit code.
bool MakeServerCredentials(const ListenOptions& options,
                           std::shared_ptr<grpc::ServerCredentials>* credentials) {
  // Testing the certificate alone is enough: the option rules in AddListenCommand refuse a key or
  // a client CA without it.
  if (options.tls_cert.empty()) {
    *credentials = grpc::InsecureServerCredentials();
    return true;
  }
  grpc::SslServerCredentialsOptions ssl;
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  std::string error;
  if (!tools::ReadFile(options.tls_cert, &pair.cert_chain, &error) ||
      !tools::ReadFile(options.tls_key, &pair.private_key, &error)) {
    PrintError("cannot read the TLS certificate or key: " + error);
    return false;
  }
  if (!options.client_ca.empty()) {
    if (!tools::ReadFile(options.client_ca, &ssl.pem_root_certs, &error)) {
      PrintError("cannot read the client CA file: " + error);
      return false;
    }
    // Set only when a CA was given. A client that presents no certificate, or one this CA does not
    // vouch for, then fails the handshake.
    ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  ssl.pem_key_cert_pairs.push_back(pair);
  *credentials = grpc::SslServerCredentials(ssl);
  // push_back copied the pair, so the key sits in two local strings. Both are wiped, and only
  // after the credentials have been built from them.
  tools::WipeSecret(&ssl.pem_key_cert_pairs.front().private_key);
  tools::WipeSecret(&pair.private_key);
  return true;
}

// A count of one or more, refused in the tool's words.
CLI::Validator Count() {
  // A CLI11 validator accepts by returning an empty string; other text becomes the usage error.
  return CLI::Validator(
      [](std::string& text) {
        char* end = nullptr;
        // strtoull reports overflow only through errno, which it never resets, so an old value
        // must be cleared first.
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        // The first character must be a digit because strtoull itself would skip blanks and take a
        // sign, turning "-1" into a huge count. "12x" fails on the end pointer, "0" on the
        // minimum.
        const bool ok = !text.empty() && text[0] >= '0' && text[0] <= '9' && *end == '\0' &&
                        errno == 0 && value >= 1;
        return ok ? std::string() : "'" + text + "' is not a whole number of 1 or more";
      },
      "N");
}

// "HOST:PORT" of the bound listener: the host as given, the port chosen.
std::string BoundAddress(const std::string& requested, int port) {
  // The last colon is the one before the port, even in an IPv6 address: "[::1]:0" with port 41873
  // gives "[::1]:41873".
  const std::size_t colon = requested.rfind(':');
  const std::string host = colon == std::string::npos ? requested : requested.substr(0, colon);
  return host + ":" + std::to_string(port);
}

// Runs the server from setup to shutdown and returns the exit code. Setup errors end it early with
// kExitLocalError; a stop by signal counts as success.
int Listen(const GlobalOptions& global, const ListenOptions& options) {
  // The signals are taken by one thread; block them before gRPC starts any.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask, so neither signal can end the process by its default action.
  // One that arrives during setup stays pending until the stopper thread waits for it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string error;
  // Comes before the TLS key is read and before any report is written, as its settings are meant
  // to cover both.
  if (!PrepareListenerProcess(&error)) {
    PrintError(error);
    return kExitLocalError;
  }

  ReportStore store([](const std::string& warning) {
    std::cerr << "tessadon: warning: " << warning << std::endl;
  });
  if (!store.Open(options.out_dir, &error)) {
    PrintError(error);
    return kExitLocalError;
  }
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (!MakeServerCredentials(options, &credentials)) return kExitLocalError;

  // The receiver and the builder keep plain pointers, so declaration order matters: the server,
  // declared last, is destroyed first, then the receiver, then the store.
  PlateReceiver receiver(&store, options.limits);
  grpc::ServerBuilder builder;
  // BuildAndStart fills this in with the port really bound. It stays 0 when binding fails, which
  // is tested below.
  int port = 0;
  builder.AddListeningPort(options.address, credentials, &port);
  // Else a second listener on the same port starts, and the kernel shares
  // the cameras' connections between the two.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC takes an int, so the 64-bit limit is capped before the cast.
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(std::min<std::uint64_t>(global.max_message_bytes, INT32_MAX)));
  builder.RegisterService(&receiver);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    const std::string reason = BindFailure(options.address);
    PrintError("cannot listen on " + options.address + (reason.empty() ? "" : ": " + reason));
    return kExitLocalError;
  }
  const std::string bound = BoundAddress(options.address, port);
  // Written only once the server accepts connections, so a script that waits for this file can
  // connect at once and learns the port chosen for port 0.
  if (!options.ready_file.empty() &&
      !tools::WriteFileDurably(options.ready_file, bound + "\n", 0644, &error)) {
    PrintError("cannot write the ready file: " + error);
    server->Shutdown();
    return kExitLocalError;
  }
  std::cerr << "listening on " << bound << ", reports go to " << store.dir().string()
            << std::endl;

  // Shutdown is called from a thread of its own because the main thread is blocked in Wait, which
  // returns only after a shutdown.
  std::thread stopper([&server, &stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    std::cerr << "tessadon: stopping (signal " << received << ")" << std::endl;
    server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  });
  server->Wait();
  // The thread uses the local server and signal set by reference, so it must end before they go
  // out of scope.
  stopper.join();
  return kExitOk;
}

}  // namespace

void AddListenCommand(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "listen", "Receives plate reports (serves DeviceCommunication): one JSON line per report "
                "on stdout, images saved under --out");
  // Shared because the parser writes into these fields, and the action reads them, long after this
  // function has returned. The lambdas below hold copies of the pointer.
  auto options = std::make_shared<ListenOptions>();
  command->add_option("--listen", options->address, "address to serve on (port 0: any free port)")
      ->capture_default_str();
  command->add_option("--out", options->out_dir, "folder for the images and reports.jsonl")
      ->capture_default_str();
  command->add_option("--ready-file", options->ready_file,
                      "write the bound HOST:PORT here once serving");
  CLI::Option* cert = command->add_option("--tls-cert", options->tls_cert,
                                          "serve TLS with this certificate chain (PEM)");
  CLI::Option* key = command->add_option("--tls-key", options->tls_key, "its private key (PEM)");
  CLI::Option* client_ca = command->add_option(
      "--client-ca", options->client_ca, "require client certificates signed by this CA (PEM)");
  command
      ->add_option("--max-plates", options->limits.max_plates,
                   "answer FAILURE to a report of more plates")
      ->check(Count())
      ->capture_default_str();
  command
      ->add_option("--max-images", options->limits.max_images,
                   "answer FAILURE to a report of more images (its own and its plates')")
      ->check(Count())
      ->capture_default_str();
  // Certificate and key are required together, and a client CA makes sense only with TLS. Breaking
  // these rules is a usage error, found before anything starts.
  cert->needs(key);
  key->needs(cert);
  client_ca->needs(cert);
  // Parsing only records what to do; main runs the action once the whole command line has been
  // accepted.
  command->callback([=] {
    context->action = [=] { return Listen(context->options, *options); };
  });
}

}  // namespace tessadon::cli
