// Login, sessions per connection, reboot, and the credentials set by init.
#include <gtest/gtest.h>

#include "sample_calls.h"
#include "sim_process.h"

namespace tessadon_test {
namespace {

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitState(state_.path()).exit_code, 0);
    sim_ = std::make_unique<SimProcess>(state_.path());
    ASSERT_TRUE(sim_->started()) << sim_->Log();
  }
  TempDir state_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(SessionsTest, EveryMethodButDeviceInfoNeedsALogin) {
  auto stub = sim_->Client(/*login=*/false);
  for (int i = 0; i < kMethodCount; ++i) {
    if (i == 1) continue;  // login itself
    grpc::Status status = CallSample(stub.get(), i);
    if (i == kGetDeviceInfo) {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << "method " << i;
      EXPECT_EQ(status.error_message(), "login required") << "method " << i;
    }
  }
  ASSERT_TRUE(Login(stub.get()));
  for (int i = 0; i < kMethodCount; ++i) {
    grpc::Status status = CallSample(stub.get(), i);
    EXPECT_TRUE(status.ok()) << "method " << i << ": " << status.error_message();
    if (i == 8) {
      ASSERT_TRUE(Login(stub.get()));  // reboot_device ended the session
    }
  }
}

TEST_F(SessionsTest, WrongCredentialsAnswerFailureAndLeaveNoPasswordInTheLog) {
  auto stub = sim_->Client(false);
  const std::string wrong = "Wr0ngPassw0rd-xyzzy";
  EXPECT_FALSE(Login(stub.get(), kSimUser, wrong));
  EXPECT_FALSE(Login(stub.get(), "intruder", kSimPassword));
  EXPECT_FALSE(Login(stub.get(), kSimUser, ""));
  pb::StatusResponse response;
  Deadline context;
  EXPECT_EQ(stub->read_iic_user_data(&context, pb::EmptyMessage(), nullptr).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  ASSERT_EQ(sim_->Stop(), 0);
  const std::string log = sim_->Log();
  EXPECT_NE(log.find("wrong user name or password"), std::string::npos) << log;
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(log.find(kSimPassword), std::string::npos);
}

TEST_F(SessionsTest, SessionsBelongToTheirConnection) {
  auto first = sim_->Client(true);
  auto second = sim_->Client(false);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(CallSample(first.get(), 4).ok());
  EXPECT_EQ(CallSample(second.get(), 4).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(SessionsTest, RebootEndsEverySessionAndStartsANewBootTime) {
  auto first = sim_->Client(true);
  auto second = sim_->Client(true);
  ASSERT_TRUE(first && second);
  auto startup = [&] {
    Deadline context;
    pb::DeviceInfoResponse info;
    EXPECT_TRUE(first->get_device_info(&context, pb::EmptyMessage(), &info).ok());
    return info.startup();
  };
  const std::int64_t before = startup();
  // Move the clock forward, so the boot time after the reboot must differ.
  pb::TimeRequest time;
  time.set_timeutc("2040-01-01T00:00:00Z");
  pb::StatusResponse response;
  {
    Deadline context;
    ASSERT_TRUE(first->set_rtc_time(&context, time, &response).ok());
    ASSERT_EQ(response.status(), pb::SUCCESS);
  }
  EXPECT_EQ(startup(), before);
  {
    Deadline context;
    ASSERT_TRUE(first->reboot_device(&context, pb::EmptyMessage(), &response).ok());
    EXPECT_EQ(response.status(), pb::SUCCESS);
  }
  EXPECT_GE(startup(), 2208988800);  // 2040-01-01
  EXPECT_EQ(CallSample(first.get(), 4).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(CallSample(second.get(), 4).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(Login(second.get()));
  EXPECT_TRUE(CallSample(second.get(), 4).ok());
}

TEST(InitTest, RefusesToReplaceAUserUnlessForced) {
  TempDir state;
  ASSERT_EQ(InitState(state.path()).exit_code, 0);
  ChildResult again = InitState(state.path());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("--force"), std::string::npos);
  EXPECT_EQ(InitState(state.path(), {"--force"}).exit_code, 0);
  EXPECT_EQ(std::filesystem::status(state.path() / "credentials").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(state.path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(InitTest, WithoutAUserEveryLoginFails) {
  TempDir state;
  SimProcess sim(state.path());
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto stub = sim.Client(false);
  EXPECT_FALSE(Login(stub.get()));
  EXPECT_EQ(CallSample(stub.get(), 4).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST(InitTest, PasswordComesFromAFileAndNeverFromTheCommandLine) {
  TempDir state;
  const auto file = state.path() / "pw";
  {
    std::ofstream(file) << kSimPassword << "\n";
  }
  ChildResult r = RunChild({SimPath(), "init", "--state", (state.path() / "s").string(), "--user",
                            kSimUser, "--password-file", file.string(), "--iterations", "1000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  SimProcess sim(state.path() / "s");
  ASSERT_TRUE(sim.started());
  EXPECT_NE(sim.Client(true), nullptr);
  // There is no flag that takes the password itself.
  EXPECT_EQ(RunChild({SimPath(), "init", "--state", (state.path() / "t").string(), "--user",
                      kSimUser, "--password", kSimPassword})
                .exit_code,
            2);
}

}  // namespace
}  // namespace tessadon_test
