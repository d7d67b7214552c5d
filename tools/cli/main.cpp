// tessadon: the command-line client of the camera.
#include <csignal>

#include <CLI/CLI.hpp>

#include "cli/command_context.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"

namespace {

// Binds the options shared by the commands to fields of *options, which must therefore outlive the
// parsing.
void AddGlobalOptions(CLI::App* app, tessadon::cli::GlobalOptions* options) {
  // The command line wins over the environment variable, which wins over the default.
  app->add_option("--target", options->target, "the device, HOST:PORT")
      ->envname("TESSADON_TARGET")
      ->capture_default_str();
  CLI::Option* tls = app->add_flag("--tls", options->tls, "connect with TLS");
  app->add_option("--ca", options->ca_file, "CA certificates to trust (PEM; default: system)")
      ->needs(tls);
  CLI::Option* cert =
      app->add_option("--cert", options->cert_file, "client certificate for mutual TLS (PEM)")
          ->needs(tls);
  CLI::Option* key =
      app->add_option("--key", options->key_file, "the client certificate's key (PEM)")
          ->needs(tls);
  // Together with the rule above, mutual TLS takes all three: --tls, --cert and --key.
  cert->needs(key);
  key->needs(cert);
  app->add_option("--server-name", options->server_name,
                  "the name to check the server's certificate against")
      ->needs(tls);
  app->add_option("--timeout", options->timeout_seconds, "deadline of each call, in seconds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  // The transform runs before the check, so the range applies to plain bytes: 64MiB becomes
  // 67108864 and passes, while 2GiB becomes 2147483648, one more than INT32_MAX, and is refused.
  // With false, KB counts 1024 bytes just as KiB does.
  app->add_option("--max-msg-size", options->max_message_bytes,
                  "largest message received (e.g. 64MiB)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{INT32_MAX}))
      ->default_str("64MiB");
  app->add_flag("--json", options->json, "machine-readable output (JSON)");
  app->add_option("--user", options->user,
                  "log in as NAME first (password from --password-file, TESSADON_PASSWORD or a "
                  "prompt)");
  app->add_option("--password-file", options->password_file,
                  "file whose first line is the password");
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = tessadon::cli;
  // A reader that goes away must not kill the listener mid-report.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"tessadon: talk to the Tessadon plate-recognition camera (DeviceManagment) "
               "and receive its plate reports (DeviceCommunication)",
               "tessadon"};
  app.set_version_flag("--version", std::string("tessadon ") + TESSADON_VERSION);
  app.require_subcommand(1);
  // Lets global options also follow the subcommand's name, as in "listen --json". Subcommands
  // inherit this setting when they are created, so it must come before the Add calls below.
  app.fallthrough();
  app.footer(
      "Exit codes: 0 success, 1 local error, 2 usage error or request refused before sending, "
      "3 the device answered FAILURE (or an upgrade code other than OK), 64+N a gRPC error "
      "with status code N.");

  // The options and callbacks registered below point into this object, so it has to live until the
  // action has run.
  cli::CommandContext context;
  AddGlobalOptions(&app, &context.options);
  cli::AddSchemaCommands(&app, &context);
  cli::AddDeviceCommands(&app, &context);
  cli::AddDataCommands(&app, &context);
  cli::AddUpgradeCommand(&app, &context);
  cli::AddListenCommand(&app, &context);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version requests arrive here as exceptions too: exit prints their text and returns
    // 0. CLI11's various error codes are folded into one, to match the codes listed in the footer.
    const int code = app.exit(error);
    return code == 0 ? cli::kExitOk : cli::kExitUsage;
  }
  if (!context.action) return cli::kExitUsage;
  // Runs outside the try block, so parse errors and the command's own results stay apart.
  return context.action();
}
