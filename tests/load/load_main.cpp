// tessadon-load: drives one simulator child with many concurrent clients and
// reports latency, errors, the simulator's peak memory and whether the state
// it kept is consistent.
#include <grpcpp/grpcpp.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "load_run.h"

int main(int argc, char** argv) {
  tessadon_test::LoadOptions options;
  options.sim_path = TESSADON_SIM_PATH;
  bool json = false;

  CLI::App app(
      "Load test of tessadon-sim: concurrent clients making mixed calls "
      "(reads, writes, small uploads), then a check of the stored state.\n"
      "Exit status: 0 no error and a consistent state, 1 errors or an "
      "inconsistent state, 2 usage error, 3 the simulator did not start.");
  app.set_version_flag("--version", std::string("tessadon-load ") + TESSADON_VERSION);
  app.add_option("--sim", options.sim_path, "The tessadon-sim program")
      ->capture_default_str()
      ->check(CLI::ExistingFile);
  app.add_option("--clients", options.clients, "Concurrent clients, one connection each")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  app.add_option("--calls", options.calls_per_client, "Calls per client")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  app.add_option("--upload-bytes", options.upload_bytes, "Size of each upload (every 10th call)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 20));
  app.add_option("--sim-log-level", options.sim_log_level, "The simulator's --log-level")
      ->capture_default_str();
  app.add_flag("--json", json, "One JSON object on stdout instead of text");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end with 0; every other parse error is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  const tessadon_test::LoadReport report = tessadon_test::RunLoad(options);
  if (json)
    std::cout << report.ToJson() << "\n";
  else
    std::cout << report.ToText();
  if (!report.setup_error.empty()) {
    std::cerr << "tessadon-load: " << report.setup_error << "\n";
    return 3;
  }
  return report.ok() ? 0 : 1;
}
