// tessadon: the command-line client of the camera.
#include <sys/prctl.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "cli/core/command_context.h"
#include "cli/app/commands.h"
#include "cli/core/exit_codes.h"
#include "cli/core/output.h"
#include "cli/fleet/fleet_runner.h"
#include "cli/app/option_helpers.h"
#include "cli/schema/schema.h"
#include "common/options/command_line_errors.h"
#include "common/serve/library_logs.h"

namespace {

// A deadline that std::chrono still represents: a year.
constexpr double kMaxTimeoutSeconds = 365.0 * 24 * 3600;

void AddFleetOptions(CLI::App* app, tessadon::cli::FleetOptions* fleet) {
  namespace cli = tessadon::cli;
  const char* group = cli::kFleetGroup;
  CLI::Option* targets =
      app->add_option("--targets", fleet->targets_file,
                      "run the command on every target listed in FILE ('-': standard input): "
                      "ADDRESS [NAME] [tls=yes|no] [ca=|cert=|key=|server-name=PATH] "
                      "[credentials=REF] per line")
          ->group(group);
  app->add_option("--parallel", fleet->parallel, "targets at a time")
      ->check(cli::WholeNumber(1, 1024))
      ->capture_default_str()
      ->needs(targets)
      ->group(group);
  app->add_option("--credentials", fleet->credentials_file,
                  "file of 'REF USER PASSWORD' lines (mode 0600) for the targets' logins; "
                  "'default' serves targets that name none")
      ->needs(targets)
      ->group(group);
  CLI::Option* keep_going =
      app->add_flag("--keep-going", fleet->keep_going,
                    "run on every target whatever fails (default: stop starting targets after "
                    "the first failure)")
          ->needs(targets)
          ->group(group);
  app->add_option("--max-failures", fleet->max_failures,
                  "stop starting targets once this many failed (a rolling upgrade's brake)")
      ->check(cli::WholeNumber(1, std::int64_t{1} << 32))
      ->needs(targets)
      ->excludes(keep_going)
      ->group(group);
  app->add_option("--target-timeout", fleet->target_timeout_seconds,
                  "seconds each target may take in all (its calls end at that deadline)")
      ->check(cli::PositiveSeconds(kMaxTimeoutSeconds))
      ->needs(targets)
      ->group(group);
}

void AddGlobalOptions(CLI::App* app, tessadon::cli::GlobalOptions* options) {
  namespace cli = tessadon::cli;
  const char* group = cli::kCallGroup;
  app->add_option("--target", options->target, "the device, HOST:PORT")
      ->envname("TESSADON_TARGET")
      ->capture_default_str()
      ->group(group);
  app->add_flag("--tls", options->tls,
                "connect with TLS (which --ca, --insecure, --cert and --server-name imply)")
      ->group(group);
  CLI::Option* ca = app->add_option("--ca", options->ca_file,
                                    "CA certificates to trust (PEM; default: system)")
                        ->group(group);
  CLI::Option* insecure =
      app->add_flag("--insecure", options->insecure,
                    "TLS without checking the device's certificate (UNSAFE: anyone on the path "
                    "can read and change the traffic)")
          ->excludes(ca)
          ->group(group);
  CLI::Option* cert =
      app->add_option("--cert", options->cert_file, "client certificate for mutual TLS (PEM)")
          ->group(group);
  CLI::Option* key =
      app->add_option("--key", options->key_file, "the client certificate's key (PEM)")
          ->group(group);
  cert->needs(key);
  key->needs(cert);
  app->add_option("--server-name", options->server_name,
                  "the name to check the server's certificate against")
      ->excludes(insecure)
      ->group(group);
  app->add_option("--timeout", options->timeout_seconds, "deadline of each call, in seconds")
      ->check(cli::PositiveSeconds(kMaxTimeoutSeconds))
      ->capture_default_str()
      ->group(group);
  app->add_option("--max-msg-size", options->max_message_bytes,
                  "largest message received (e.g. 64MiB)")
      ->transform(cli::ByteSize(1, INT32_MAX))
      ->default_str("64MiB")
      ->group(group);
  app->add_option("-H,--header", options->headers,
                  "request metadata 'NAME: VALUE' sent with every call, the login's too "
                  "(repeatable; a NAME ending in -bin takes its VALUE in base64)")
      ->check(cli::MetadataHeader())
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group(group);
  app->add_flag("-v,--verbose", options->verbose,
                "each call's request headers, response headers and trailers, status and time "
                "on stderr")
      ->group(group);
  app->add_option("--user", options->user,
                  "log in as NAME first (password from --password-file, TESSADON_PASSWORD or a "
                  "prompt)")
      ->group(group);
  app->add_option("--password-file", options->password_file,
                  "file whose first line is the password")
      ->group(group);
  app->add_flag("--json", options->json,
                "machine-readable output (JSON), errors as one JSON line on stderr");
  app->add_flag("--emit-defaults", options->emit_defaults,
                "JSON output of a reply prints the fields that hold their default values too")
      ->group(group);
  cli::AcceptOneOf(app->add_option("--log-level", options->log_level,
                                   "gRPC's and Protocol Buffers' own log lines on stderr"),
                  {"off", "error", "warn", "info", "debug"})
      ->capture_default_str();
}

// Errors of the command line itself come before --json is parsed.
bool AsksForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// gRPC's and Protocol Buffers' log lines go through the tool's logger, as
// "tessadon: grpc: FILE:LINE: ...", at the level of --log-level.
void RouteLibraryLogs(const std::string& level) {
  auto logger = std::make_shared<spdlog::logger>(
      "tessadon", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%n: %v");
  logger->set_level(spdlog::level::from_str(level));
  tessadon::tools::RouteGrpcLog(logger);
  tessadon::tools::RouteProtobufLog();
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = tessadon::cli;
  // A reader that goes away must not kill the listener mid-report.
  std::signal(SIGPIPE, SIG_IGN);
  // The process holds passwords and keys (and TESSADON_PASSWORD in its
  // environment): no core file of it, and no other user's debugger.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Nothing of the libraries' own logs reaches stderr unformatted, even
  // while the command line is parsed.
  RouteLibraryLogs("off");
  cli::Output output(&std::cout, &std::cerr, AsksForJson(argc, argv));

  CLI::App app{"tessadon: talk to the Tessadon plate-recognition camera (DeviceManagment) "
               "and receive its plate reports (DeviceCommunication)",
               "tessadon"};
  app.set_version_flag("--version", std::string("tessadon ") + TESSADON_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(
      "Exit codes: 0 success, 1 local error, 2 usage error or request refused before sending, "
      "3 the device answered FAILURE (or an upgrade code other than OK), 64+N a gRPC error "
      "with status code N.");

  cli::CommandContext context;
  AddGlobalOptions(&app, &context.options);
  AddFleetOptions(&app, &context.fleet);
  // After the options above: CLI11 lists an option's "Needs:" in the order
  // of the options' addresses, which the schema's allocations would move.
  const std::unique_ptr<const cli::Schema> schema = cli::Schema::BuiltIn();
  context.schema = schema.get();
  cli::AddSchemaCommands(&app, &context);
  cli::AddDeviceCommands(&app, &context);
  cli::AddDataCommands(&app, &context);
  cli::AddUpgradeCommand(&app, &context);
  cli::AddListenCommand(&app, &context);
  cli::AddCompletionCommand(&app, &context);
  cli::AddReportsCommand(&app, &context);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    // --help and --version.
    return app.exit(done) == 0 ? cli::kExitOk : cli::kExitUsage;
  } catch (const CLI::ParseError& error) {
    return output.Fail(cli::kExitUsage, tessadon::tools::ExplainParseError(app, error));
  }
  output.set_json(context.options.json);
  // Each of these only means something over TLS.
  cli::GlobalOptions& given = context.options;
  if (!given.ca_file.empty() || given.insecure || !given.cert_file.empty() ||
      !given.server_name.empty()) {
    given.tls = true;
  }
  if (context.options.insecure) {
    output.PrintWarning(
        "--insecure: the device's certificate is NOT checked; anyone between this machine and "
        "the device can read and change the traffic, the password included");
  }
  if (context.options.log_level != "off") RouteLibraryLogs(context.options.log_level);
  if (!context.action) {
    return output.Fail(cli::kExitUsage, "a command is needed; see 'tessadon --help'");
  }
  const cli::CommandRun run{context.options, *schema, output};
  if (context.fleet.targets_file.empty()) return context.action(run);
  if (context.local_command) {
    return output.Fail(cli::kExitUsage, "'" + app.get_subcommands().front()->get_name() +
                                            "' talks to no device: it does not take --targets");
  }
  return cli::RunFleet(run, context.fleet, context.action);
}
