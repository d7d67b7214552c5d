// Runs the tools under test as child processes.
#ifndef TESSADON_BENCH_UPGRADE_CHILD_H_
#define TESSADON_BENCH_UPGRADE_CHILD_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessadon_bench {

// Starts argv[0] with stdout and stderr appended to `log`; -1 on failure.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log);

// Waits for `pid`; its exit code, or -1 when it died of a signal.
int WaitExit(pid_t pid);

}  // namespace tessadon_bench

#endif  // TESSADON_BENCH_UPGRADE_CHILD_H_
