// A load run: many clients, each on its own connection, making a mix of
// reads, writes and small uploads against one simulator child, then a check
// that the stored state is what the acknowledged calls left.
#ifndef TESSADON_TESTS_LOAD_LOAD_RUN_H_
#define TESSADON_TESTS_LOAD_LOAD_RUN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tessadon_test {

struct LoadOptions {
  std::string sim_path;
  int clients = 64;
  int calls_per_client = 2000;
  // Every upload_every-th call of a client is an upload of upload_bytes.
  int upload_every = 10;
  int upload_bytes = 1024;
  std::string sim_log_level = "warn";
};

struct LoadReport {
  std::int64_t calls = 0;
  std::int64_t errors = 0;
  std::vector<std::string> first_errors;  // a few, for the diagnosis
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double seconds = 0;
  long sim_peak_kib = -1;  // VmHWM of the simulator
  bool sim_stopped_cleanly = false;
  // What the final state check found wrong; empty when consistent.
  std::vector<std::string> state_problems;
  std::string setup_error;   // the run did not happen
  std::string sim_log_tail;  // the simulator's last log lines, on failure

  bool ok() const {
    return setup_error.empty() && errors == 0 && sim_stopped_cleanly && state_problems.empty();
  }
  std::string ToJson() const;
  std::string ToText() const;
};

LoadReport RunLoad(const LoadOptions& options);

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_LOAD_LOAD_RUN_H_
