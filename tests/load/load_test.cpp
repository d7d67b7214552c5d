// A small load run in the suite: no call may fail and the state must be
// what the acknowledged calls left. tessadon-load runs the big one.
#include <gtest/gtest.h>

#include "load_run.h"

namespace tessadon_test {
namespace {

TEST(LoadTest, ConcurrentClientsMixedCallsLeaveConsistentState) {
  LoadOptions options;
  options.sim_path = TESSADON_SIM_PATH;
  options.clients = 8;
  options.calls_per_client = 100;
  const LoadReport report = RunLoad(options);
  ASSERT_EQ(report.setup_error, "");
  EXPECT_EQ(report.calls, 8 * (100 + 1));  // and one login each
  EXPECT_EQ(report.errors, 0) << report.ToText();
  EXPECT_TRUE(report.sim_stopped_cleanly) << report.ToText();
  EXPECT_TRUE(report.state_problems.empty()) << report.ToText();
  EXPECT_GT(report.sim_peak_kib, 0);
}

}  // namespace
}  // namespace tessadon_test
