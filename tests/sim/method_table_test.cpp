// The simulator's per-method machinery (fault plan, adapter, dispatch) is
// built from the generated method table: a method bound to another's index
// or name answers with the other's fault, which these tests catch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gens/devmgt.methods.h"
#include "sample_calls.h"
#include "sim_process.h"
#include "sim_test_support.h"

namespace tessadon_test {
namespace {

using Methods = pb::DeviceManagmentMethods;

// Method i answers code 1 + i % 16; the methods are split over two
// simulators so that no two methods of one simulator share a code.
TEST(MethodTableTest, EveryMethodAnswersWithItsOwnInjectedFault) {
  static_assert(Methods::kCount == kMethodCount);
  for (std::size_t first : {std::size_t{0}, std::size_t{13}}) {
    TempDir state;
    ASSERT_EQ(InitState(state.path()).exit_code, 0);
    std::vector<std::string> flags;
    for (std::size_t i = first; i < first + 13; ++i) {
      if (i == 1) continue;  // login stays real, so that the client is logged in
      flags.push_back("--fault");
      flags.push_back(std::string(Methods::kNames[i]) + "=" + std::to_string(1 + i % 16));
    }
    SimProcess sim(state.path(), flags);
    ASSERT_TRUE(sim.started()) << sim.Log();
    auto stub = sim.Client(true);
    ASSERT_NE(stub, nullptr);
    for (std::size_t i = first; i < first + 13; ++i) {
      if (i == 1) continue;
      grpc::Status status = CallSample(stub.get(), static_cast<int>(i));
      EXPECT_EQ(static_cast<int>(status.error_code()), static_cast<int>(1 + i % 16))
          << Methods::kNames[i];
      // The log line of the call names the method the stub called.
    }
    const std::string log = sim.Log();
    for (std::size_t i = first; i < first + 13; ++i) {
      if (i == 1) continue;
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
