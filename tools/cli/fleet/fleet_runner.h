// Runs one command on every target of a fleet, --parallel at a time, and
// prints a summary: a table, or one JSON object per target with --json.
// Each target writes to an output of its own (a BufferedOutput), which goes
// into its row of the summary.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/core/command_context.h"
#include "cli/core/output.h"
#include "cli/fleet/fleet_targets.h"

namespace tessadon::cli {

enum class FleetOutcome { kOk, kFailed, kNotRun };

struct FleetResult {
  FleetOutcome outcome = FleetOutcome::kNotRun;
  int exit_code = 0;
  double seconds = 0;
  std::string output;  // what the command wrote to its output's out()
  std::string errors;  // ... and to its err()
};

// The options the command runs with for `target`: the base options with the
// target's address, name, TLS settings and credentials.
GlobalOptions TargetOptions(const GlobalOptions& base, const FleetTarget& target,
                            const FleetCredentials& credentials);

// Runs `action` for each target; results in the targets' order. Once
// `failure_limit` targets failed no more are started (those in flight
// finish); 0 means no limit. A password is wiped as soon as no target
// still to start and none running uses it.
// Each target's output has the JSON errors of base.out.
std::vector<FleetResult> RunOnTargets(const CommandRun& base,
                                      const std::vector<FleetTarget>& targets,
                                      FleetCredentials credentials,
                                      const FleetOptions& fleet, const CommandAction& action);

// The summary on out.out(); returns the exit code of the run: 0 when every
// target succeeded, else that of the first target that failed.
int PrintFleetSummary(const CommandRun& base, const std::vector<FleetTarget>& targets,
                      const std::vector<FleetResult>& results);

// The whole run: reads the targets and credentials, checks the options,
// runs, prints the summary. Returns the exit code.
int RunFleet(const CommandRun& base, const FleetOptions& fleet, const CommandAction& action);

}  // namespace tessadon::cli
