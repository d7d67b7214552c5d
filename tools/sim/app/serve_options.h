// The flags of `tessadon-sim serve` and its JSON config file, whose keys are
// the flag names without the dashes ({"listen": "127.0.0.1:0",
// "devicename": "gate-3", "fault": ["login=UNAVAILABLE"]}). A flag given on
// the command line wins over the file.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/settings/device_options.h"

namespace tessadon::sim {

struct ServeOptions {
  DeviceOptions device;
  std::string listen = "127.0.0.1:50051";
  std::string ready_file;
  std::string tls_cert, tls_key, client_ca;
  std::uint64_t max_request_bytes = 64ull << 20;
  // 0: as many as the open-file limit leaves room for.
  int max_connections = 0;
  int report_every_seconds = 0;
  // Reports waiting for the management server, on disk: the oldest go first
  // when more would not fit.
  std::uint64_t report_queue_bytes = 64ull << 20;
  int report_concurrency = 4;
  int report_deadline_ms = 5000;
  int report_max_refusals = 5;
  std::vector<std::string> faults;
  std::string log_level = "info";
  int grace_seconds = 5;
  bool no_reflection = false;
  std::string metrics;  // HOST:PORT of the metrics endpoint; "": none
};

void AddServeOptions(CLI::App* serve, ServeOptions* options);

// The config reader for an app whose `serve` subcommand takes the file.
std::shared_ptr<CLI::Config> JsonServeConfig();

}  // namespace tessadon::sim
