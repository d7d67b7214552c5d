// listen: serves DeviceCommunication until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "cli/app/commands.h"
#include "cli/core/exit_codes.h"
#include "cli/app/option_helpers.h"
#include "cli/receiver/plate_receiver.h"
#include "cli/store/sql/sql_store.h"
#include "cli/store/sql/report_retention.h"
#include "cli/store/jsonl/jsonl_store.h"
#include "common/fs/file_io.h"
#include "common/serve/grpc_server_setup.h"
#include "common/serve/large_messages.h"
#include "common/serve/server_process.h"
#include "common/crypto/tls_files.h"
#include "reflection/reflection_service.h"

namespace tessadon::cli {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
// A write under way is never this old.
constexpr auto kUnfinishedImageAge = std::chrono::minutes(10);

// Image files that a receiver killed mid-write left under temporary names.
// No acknowledged report needs them: its images were in place before.
void RemoveUnfinishedImages(const Output& out, const std::filesystem::path& images) {
  std::error_code error;
  std::size_t removed = 0;
  for (std::filesystem::directory_iterator it(images, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error))
      removed += tools::RemoveAbandonedTemporaries(it->path(), kUnfinishedImageAge);
  }
  if (removed > 0) {
    out.err() << "tessadon: removed " << removed
              << " unfinished image file(s) that an earlier run left in " << images.string()
              << std::endl;
  }
}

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
};

int Listen(const CommandRun& run, const ListenOptions& options) {
  const Output& out = run.out;
  // The signals are taken by one thread; blocked before gRPC starts any.
  const sigset_t stop_signals = tools::BlockStopSignals();
  std::string error;
  if (!tools::PrepareServerProcess(&error)) {
    out.PrintError(error);
    return kExitLocalError;
  }
  tools::KeepLargeMessageMemory(run.options.max_message_bytes);
  tools::TlsPem tls;
  if (!options.tls_cert.empty() &&
      !tools::LoadTlsFiles({options.client_ca, options.tls_cert, options.tls_key}, &tls, &error)) {
    out.PrintError("bad TLS files: " + error);
    return kExitLocalError;
  }

  ReportStore store([&out](const std::string& warning) { out.PrintWarning(warning); });
  std::unique_ptr<ReportDb> db;
  std::unique_ptr<PlateReceiver> receiver_holder;
  std::string destination;
  if (options.store == "jsonl") {
    if (options.images_in_store || options.retain_days > 0) {
      return out.Fail(kExitUsage, "--images-in-store and --retain-days need a database --store");
    }
    if (!store.Open(options.out_dir, &error)) {
      out.PrintError(error);
      return kExitLocalError;
    }
    receiver_holder = std::make_unique<PlateReceiver>(&store, options.limits);
    destination = store.dir().string();
  } else {
    const std::string store_name =
        options.store.empty() ? "sqlite:" + options.out_dir + "/reports.db" : options.store;
    db = ReportDb::Open(store_name, {options.out_dir, options.images_in_store, true}, &error);
    if (db == nullptr) {
      out.PrintError(error);
      return kExitLocalError;
    }
    if (!options.images_in_store)
      RemoveUnfinishedImages(out, std::filesystem::path(options.out_dir) / "images");
    receiver_holder = std::make_unique<PlateReceiver>(
        [&db](const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
              const std::string& peer, std::string* line, std::string* error) {
          bool repeat = false;
          return db->Store(report, peer, line, &repeat, error);
        },
        options.limits);
    destination = RedactStore(store_name);
  }
  std::unique_ptr<RetentionPruner> pruner;
  if (db != nullptr && options.retain_days > 0) {
    pruner = std::make_unique<RetentionPruner>(
        db.get(), options.retain_days,
        [&out](const std::string& warning) { out.PrintWarning(warning); });
  }
  PlateReceiver& receiver = *receiver_holder;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(options.address, tools::MakeServerCredentials(tls), &port);
  tools::ServeExclusively(&builder);
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(std::min<std::uint64_t>(run.options.max_message_bytes, INT32_MAX)));
  builder.RegisterService(&receiver);
  std::unique_ptr<reflection::ReflectionServices> reflection_services;
  if (!options.no_reflection) {
    reflection_services = reflection::MakeToolReflection(
        {com::quorvel::tessadon::hisi::DeviceCommunication::service_full_name()}, &error);
    if (reflection_services == nullptr) {
      out.PrintError("the built-in schema does not read: " + error);
      return kExitLocalError;
    }
    reflection_services->RegisterWith(&builder);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    const std::string reason = tools::BindFailure(options.address);
    out.PrintError("cannot listen on " + options.address + (reason.empty() ? "" : ": " + reason));
    return kExitLocalError;
  }
  const std::string bound = tools::BoundAddress(options.address, port);
  if (!options.ready_file.empty() && !tools::WriteReadyFile(options.ready_file, bound, &error)) {
    out.PrintError("cannot write the ready file: " + error);
    server->Shutdown();
    return kExitLocalError;
  }
  if (!tools::NotifyReady(bound, &error)) {
    out.PrintError(error);
    server->Shutdown();
    return kExitLocalError;
  }
  out.err() << "listening on " << bound << ", reports go to " << destination << std::endl;

  std::thread stopper([&out, &server, &stop_signals] {
    const int received = tools::WaitForStopSignal(stop_signals);
    std::string error;
    if (!tools::NotifyStopping(&error)) out.PrintWarning(error);
    out.err() << "tessadon: stopping (signal " << received << ")" << std::endl;
    server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  });
  server->Wait();
  stopper.join();
  return kExitOk;
}

}  // namespace

void AddListenCommand(CLI::App* app, CommandContext* context) {
  CLI::App* command = app->add_subcommand(
      "listen", "Receives plate reports (serves DeviceCommunication): each stored (--store) "
                "before it is answered, one JSON line per report on stdout");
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
  command->add_flag("--no-reflection", options->no_reflection,
                    "do not serve server reflection (grpc.reflection.v1 and v1alpha)");
  command->add_option("--store", options->store,
                      "where reports are stored: sqlite:PATH (default: sqlite:OUT/reports.db), "
                      "postgresql://[USER@]HOST[:PORT]/DATABASE (a password from PGPASSFILE or "
                      "~/.pgpass), or jsonl (reports.jsonl and image files in --out)");
  command->add_flag("--images-in-store", options->images_in_store,
                    "keep the images in the database rather than as files under --out/images");
  command
      ->add_option("--retain-days", options->retain_days,
                   "delete reports (and their image files) older than this many days, at start "
                   "and hourly")
      ->check(WholeNumber(1, 1000000));
  cert->needs(key);
  key->needs(cert);
  client_ca->needs(cert);
  command->callback([=] {
    context->local_command = true;
    context->action = [=](const CommandRun& run) { return Listen(run, *options); };
  });
}

}  // namespace tessadon::cli
