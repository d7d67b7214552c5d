// The simulator's per-method machinery (fault plan, adapter, dispatch) is
// built from the generated method table: a method bound to another's index
// or name answers with the other's fault, which these tests catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gens/devmgt.methods.h"
#include "sample_calls.h"
#include "sim_process.h"
#include "sim_test_support.h"

namespace tessadon_test {
namespace {

// Method i answers code 1 + i % 16; the methods are split over as few
// simulators as keep every code of one simulator its method's own.
TEST(MethodTableTest, EveryMethodAnswersWithItsOwnInjectedFault) {
  constexpr std::size_t kCodes = 16;
  constexpr std::size_t kSimulators = (Methods::kCount + kCodes - 1) / kCodes;
  constexpr std::size_t kPerSimulator = (Methods::kCount + kSimulators - 1) / kSimulators;
  constexpr std::size_t login = kLogin;
  for (std::size_t first = 0; first < Methods::kCount; first += kPerSimulator) {
    const std::size_t end = std::min(first + kPerSimulator, Methods::kCount);
    TempDir state;
    ASSERT_EQ(InitState(state.path()).exit_code, 0);
    std::vector<std::string> flags;
    for (std::size_t i = first; i < end; ++i) {
      if (i == login) continue;  // login stays real, so that the client is logged in
      flags.push_back("--fault");
      flags.push_back(std::string(Methods::kNames[i]) + "=" + std::to_string(1 + i % kCodes));
    }
    SimProcess sim(state.path(), flags);
    ASSERT_TRUE(sim.started()) << sim.Log();
    auto stub = sim.Client(true);
    ASSERT_NE(stub, nullptr);
    for (std::size_t i = first; i < end; ++i) {
      if (i == login) continue;
      grpc::Status status = CallSample(stub.get(), static_cast<int>(i));
      EXPECT_EQ(static_cast<int>(status.error_code()), static_cast<int>(1 + i % kCodes))
          << Methods::kNames[i];
    }
    // The log line of each call names the method the stub called.
    const std::string log = sim.Log();
    for (std::size_t i = first; i < end; ++i) {
      if (i == login) continue;
      EXPECT_NE(log.find(std::string(" ") + Methods::kNames[i] + " peer="), std::string::npos)
          << Methods::kNames[i];
    }
    EXPECT_EQ(sim.Stop(), 0);
  }
}

// A delayed call whose client gave up must not run: here an upload that
// would otherwise write its file after the client's deadline.
TEST(MethodTableTest, ADelayedCallPastItsDeadlineDoesNotRun) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  {
    SimProcess sim(state.path(), {"--fault", "upgrade=OK,delay=400"});
    ASSERT_TRUE(sim.started()) << sim.Log();
    auto stub = sim.Client(true);
    ASSERT_NE(stub, nullptr);
    Deadline short_deadline(std::chrono::milliseconds(100));
    pb::UpgradeResponse reply;
    EXPECT_EQ(stub->upgrade(&short_deadline, UpgradeChunk("late.bin", "late", false), &reply)
                  .error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    // A graceful stop waits for the delayed call to end.
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(sim.Log().find("outcome=OK"), std::string::npos) << sim.Log();
  }
  nlohmann::json report = StateOf(state.path());
  ASSERT_FALSE(report.is_null());
  EXPECT_TRUE(report["uploads"]["files"].empty()) << report.dump();
}

}  // namespace
}  // namespace tessadon_test
