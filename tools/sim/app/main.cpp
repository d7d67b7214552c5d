// tessadon-sim: a simulated camera serving DeviceManagment.
#include <CLI/CLI.hpp>
#include <sys/prctl.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/options/command_line_errors.h"
#include "common/options/value_checks.h"
#include "sim/app/commands.h"
#include "common/auth/credentials.h"
#include "sim/app/serve_options.h"
#include "sim/state/state_report.h"

namespace tessadon::sim {

int RunStatus(const std::string& state_dir) {
  nlohmann::json report;
  std::string error;
  if (!ReportState(state_dir, &report, &error)) {
    std::fprintf(stderr, "tessadon-sim: %s\n", error.c_str());
    return kExitFailure;
  }
  std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return std::cout.good() ? kExitOk : kExitFailure;
}

}  // namespace tessadon::sim

int main(int argc, char** argv) {
  using namespace tessadon::sim;
  // The process holds passwords, their hashes and keys: no core dumps of
  // it, and no other user's debugger.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  CLI::App app("A simulated plate-recognition camera serving DeviceManagment over gRPC.\n"
               "Exit codes: 0 success, 1 failure (files, ports, TLS), 2 usage error.",
               "tessadon-sim");
  app.set_version_flag("--version", std::string("tessadon-sim ") + TESSADON_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  app.config_formatter(JsonServeConfig());
  app.allow_config_extras(CLI::config_extras_mode::error);

  InitOptions init;
  CLI::App* init_cmd = app.add_subcommand("init", "Set the user and password of the device");
  init_cmd->add_option("--state", init.state_dir, "State folder")->required();
  init_cmd->add_option("--user", init.user, "User name")->required();
  auto* file = init_cmd->add_option("--password-file", init.password_file,
                                    "Read the password from the first line of FILE")
                   ->check(tessadon::tools::ExistingFile());
  auto* stdin_flag = init_cmd->add_flag("--password-stdin", init.password_stdin,
                                        "Read the password from the first line of standard input");
  file->excludes(stdin_flag);
  init_cmd->add_option("--iterations", init.iterations,
                       "PBKDF2 iterations of the stored hash (default " +
                           std::to_string(tessadon::tools::kDefaultPasswordIterations) + ")")
      ->check(tessadon::tools::WholeNumber(1, 100000000));
  init_cmd->add_flag("--force", init.force, "Replace a user that is already set up");

  ServeOptions serve;
  CLI::App* serve_cmd = app.add_subcommand("serve", "Serve the device on --listen");
  AddServeOptions(serve_cmd, &serve);
  // The file is read by the app; its keys are the serve flags.
  app.set_config("--config", "", "JSON file of serve flags (keys are the flag names)")
      ->check(tessadon::tools::ExistingFile());

  std::string status_dir;
  CLI::App* status_cmd =
      app.add_subcommand("status", "Print the stored state as JSON, without secrets");
  status_cmd->add_option("--state", status_dir, "State folder")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "tessadon-sim: %s\n",
                 tessadon::tools::ExplainParseError(app, e, serve_cmd).c_str());
    return kExitUsage;
  }
  try {
    if (init_cmd->parsed()) return RunInit(init);
    if (serve_cmd->parsed()) return RunServe(serve);
    return RunStatus(status_dir);
  } catch (const std::exception& e) {
    // A file system or encoder failure deep down; reported, never a crash.
    std::fprintf(stderr, "tessadon-sim: %s\n", e.what());
    return kExitFailure;
  }
}
