// listen: serves DeviceCommunication until SIGINT or SIGTERM, each report
// put where --store says.
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/app/commands.h"
#include "cli/core/exit_codes.h"
#include "cli/app/option_helpers.h"
#include "cli/core/output.h"
#include "cli/receiver/plate_receiver.h"
#include "cli/receiver/receiver_metrics.h"
#include "cli/store/report_sink.h"
#include "common/metrics/grpc_connections.h"
#include "common/metrics/metrics_endpoint.h"
#include "common/metrics/registry.h"
#include "common/serve/serve_loop.h"
#include "common/text/terminal_text.h"
#include "cli/app/value_words.h"
#include "reflection/reflection_service.h"

namespace tessadon::cli {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

struct ListenOptions {
  std::string address = "127.0.0.1:50052";
  std::string out_dir = "tessadon-reports";
  std::string ready_file;
  std::string tls_cert;
  std::string tls_key;
  std::string client_ca;
  ReportLimits limits;
  bool no_reflection = false;
  // "" : sqlite: and <out_dir>/reports.db. "jsonl": reports.jsonl and
  // image files named by sequence in out_dir.
  std::string store;
  bool images_in_store = false;
  std::int64_t retain_days = 0;
  int max_connections = 0;  // 0: what the open-file limit leaves
  std::string metrics_address;  // "": no metrics endpoint
};

ReportSinkOptions SinkOptions(const Output& out, const ListenOptions& options) {
  ReportSinkOptions sink;
  sink.store = options.store;
  sink.out_dir = options.out_dir;
  sink.images_in_store = options.images_in_store;
  sink.retain_days = options.retain_days;
  sink.warn = [&out](const std::string& warning) { out.PrintWarning(warning); };
  sink.note = [&out](const std::string& note) { out.WriteErrorLine("tessadon: " + note + '\n'); };
  return sink;
}

tools::ServeLoopOptions LoopOptions(const GlobalOptions& global, const ListenOptions& options) {
  tools::ServeLoopOptions loop;
  loop.address = options.address;
  loop.tls = {options.client_ca, options.tls_cert, options.tls_key};
  loop.max_request_bytes = global.max_message_bytes;
  loop.ready_file = options.ready_file;
  loop.reflection = !options.no_reflection;
  loop.grace = kShutdownGrace;
  loop.verb = "listen";
  loop.max_connections = options.max_connections;
  return loop;
}

// The receiver's steps of the serve loop: the store opened, the receiver
// registered.
class ReportServer final : public tools::ServeHooks {
 public:
  ReportServer(const Output& out, const ListenOptions& options) : out_(out), options_(options) {}

  void Error(const std::string& message) override { out_.PrintError(message); }
  void Warning(const std::string& message) override { out_.PrintWarning(message); }

  bool Prepare(std::string* error) override {
    ReportSinkOptions sink = SinkOptions(out_, options_);
    if (!options_.metrics_address.empty()) {
      metrics_.emplace(&registry_);
      sink.batch_written = [this](std::size_t reports) { metrics_->ObserveBatch(reports); };
    }
    sink_ = OpenReportSink(sink, error);
    if (sink_ == nullptr) return false;
    receiver_.emplace(*sink_, options_.limits, metrics_ ? &*metrics_ : nullptr);
    return true;
  }

  void Register(grpc::ServerBuilder* builder) override { builder->RegisterService(&*receiver_); }

  bool RegisterReflection(grpc::ServerBuilder* builder, std::string* error) override {
    reflection_ = reflection::MakeToolReflection(
        {com::quorvel::tessadon::hisi::DeviceCommunication::service_full_name()}, error);
    if (reflection_ == nullptr) return false;
    reflection_->RegisterWith(builder);
    return true;
  }

  // The connections are the server's, so metrics are served once it runs.
  bool Started(grpc::Server* /*server*/, std::string* error) override {
    if (options_.metrics_address.empty()) return true;
    connections_.emplace();
    registry_.AddCallbackGauge("tessadon_listen_open_connections",
                               "Client connections open to the receiver now",
                               [this] { return static_cast<double>(connections_->Open()); });
    endpoint_ = tools::metrics::MetricsEndpoint::Start(options_.metrics_address, &registry_, error);
    if (endpoint_ == nullptr) return false;
    out_.WriteErrorLine("metrics on " + tools::EscapeForTerminal(endpoint_->bound()) + '\n');
    return true;
  }

  void Announce(const std::string& bound) override {
    out_.WriteErrorLine("listening on " + tools::EscapeForTerminal(bound) + ", reports go to " +
                        tools::EscapeForTerminal(sink_->Destination()) + '\n');
  }

  void Stopping(int signal) override {
    out_.WriteErrorLine("tessadon: stopping (signal " + std::to_string(signal) + ")\n");
  }

 private:
  const Output& out_;
  const ListenOptions& options_;
  tools::metrics::Registry registry_;
  std::optional<ReceiverMetrics> metrics_;
  std::optional<tools::metrics::ServerConnections> connections_;
  std::unique_ptr<ReportSink> sink_;
  std::optional<PlateReceiver> receiver_;
  std::unique_ptr<reflection::ReflectionServices> reflection_;
  // Scrapes read everything above: it stops first.
  std::unique_ptr<tools::metrics::MetricsEndpoint> endpoint_;
};

int Listen(const CommandRun& run, const ListenOptions& options) {
  const std::string problem = ReportSinkOptionsProblem(SinkOptions(run.out, options));
  if (!problem.empty()) return run.out.Fail(kExitUsage, problem);
  ReportServer server(run.out, options);
  return tools::RunServeLoop(LoopOptions(run.options, options), &server) ? kExitOk
                                                                          : kExitLocalError;
}

}  // namespace

void AddListenCommand(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "listen", "Receives plate reports (serves DeviceCommunication): each stored (--store) "
                "before it is answered, one JSON line per report on stdout");
  context->reach["listen"] = Reach::kNothing;
  auto options = std::make_shared<ListenOptions>();
  command->add_option("--listen", options->address, "address to serve on (port 0: any free port)")
      ->capture_default_str();
  command->add_option("--out", options->out_dir,
                      "folder for the images and the default report database (reports.db)")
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
      ->check(WholeNumber(1, INT32_MAX))
      ->capture_default_str();
  command
      ->add_option("--max-images", options->limits.max_images,
                   "answer FAILURE to a report of more images (its own and its plates')")
      ->check(WholeNumber(1, INT32_MAX))
      ->capture_default_str();
  command
      ->add_option("--max-connections", options->max_connections,
                   "client connections open at once, more are closed at once (default: what "
                   "the open-file limit leaves)")
      ->check(WholeNumber(1, INT32_MAX));
  command->add_flag("--no-reflection", options->no_reflection,
                    "do not serve server reflection (grpc.reflection.v1 and v1alpha)");
  OfferWords(command->add_option("--store", options->store,
                                 "where reports are stored: sqlite:PATH (default: "
                                 "sqlite:OUT/reports.db), postgresql://[USER@]HOST[:PORT]/DATABASE "
                                 "(a password from PGPASSFILE or ~/.pgpass), or jsonl "
                                 "(reports.jsonl and image files in --out)"),
             {"jsonl", "sqlite:", "postgresql://"});
  command->add_flag("--images-in-store", options->images_in_store,
                    "keep the images in the database rather than as files under --out/images");
  command
      ->add_option("--retain-days", options->retain_days,
                   "delete reports (and their image files) older than this many days, at start "
                   "and hourly")
      ->check(WholeNumber(1, 1000000));
  command->add_option("--metrics", options->metrics_address,
                      "serve Prometheus metrics at http://ADDRESS/metrics (HOST:PORT, port 0: any "
                      "free port; off by default)");
  cert->needs(key);
  key->needs(cert);
  client_ca->needs(cert);
  command->callback([=] {
    context->local_command = true;
    context->action = [=](const CommandRun& run) { return Listen(run, *options); };
  });
}

}  // namespace tessadon::cli
