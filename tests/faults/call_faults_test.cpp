// Calls that end badly: cancelled by the client, out of time while the
// handler is slow, cut by a server that stops, refused for their size. The
// device must keep serving, or stop cleanly, whatever happened to the call.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "device_client.h"

namespace tessadon_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSlowHandler(5000);
// What the simulator logs when a delayed call has arrived.
constexpr char kArrived[] = "arrived; injected delay";

// A simulator over a fresh state folder with a user; null when it did not
// start.
std::unique_ptr<SimulatorProcess> StartSim(const TempDir& dir, std::vector<std::string> flags) {
  const ChildResult init = InitSimulatorState(TESSADON_SIM_PATH, dir.path() / "state");
  EXPECT_EQ(init.exit_code, 0) << init.err;
  if (init.exit_code != 0) return nullptr;
  // A log line per call would only slow a busy simulator down.
  flags.insert(flags.end(), {"--log-level", "warn"});
  auto sim = std::make_unique<SimulatorProcess>(TESSADON_SIM_PATH, dir.path() / "state", flags);
  EXPECT_TRUE(sim->started()) << sim->Log();
  if (!sim->started()) return nullptr;
  return sim;
}

// One simulator whose get_anchor_box takes kSlowHandler.
class SlowHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    sim_ =
        StartSim(*dir_, {"--fault", "get_anchor_box=delay=" + std::to_string(kSlowHandler.count())})
            .release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    stub_ = LoggedInStub(sim_->address());
    ASSERT_NE(stub_, nullptr);
  }

  static TempDir* dir_;
  static SimulatorProcess* sim_;
  std::unique_ptr<hisi::DeviceManagment::Stub> stub_;
};
TempDir* SlowHandlerTest::dir_ = nullptr;
SimulatorProcess* SlowHandlerTest::sim_ = nullptr;

TEST_F(SlowHandlerTest, ClientCancelsMidCall) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 2 * kSlowHandler);
  hisi::AnchorBoxMessage box;
  grpc::Status status;
  const std::size_t arrived = sim_->CountInLog(kArrived);
  const Clock::time_point start = Clock::now();
  std::thread call([&] { status = stub_->get_anchor_box(&context, hisi::EmptyMessage(), &box); });
  EXPECT_TRUE(sim_->WaitForLog(kArrived, arrived + 1)) << sim_->Log();
  context.TryCancel();
  call.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
  EXPECT_LT(Clock::now() - start, kSlowHandler) << "the cancel waited for the handler";
  EXPECT_TRUE(StillServes(*stub_));
}

TEST_F(SlowHandlerTest, DeadlineExpiresWhileHandlerIsSlow) {
  hisi::AnchorBoxMessage box;
  const Clock::time_point start = Clock::now();
  const grpc::Status status = stub_->get_anchor_box(
      ContextWithin(std::chrono::milliseconds(300)).get(), hisi::EmptyMessage(), &box);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  EXPECT_LT(Clock::now() - start, kSlowHandler);
  EXPECT_TRUE(StillServes(*stub_));
  // Several expired calls pile no work up that blocks others.
  for (int i = 0; i < 4; ++i) {
    stub_->get_anchor_box(ContextWithin(std::chrono::milliseconds(100)).get(), hisi::EmptyMessage(),
                          &box);
  }
  EXPECT_TRUE(StillServes(*stub_));
}

TEST(RequestSizeTest, A65MiBRequestIsRefusedAndTheServerKeepsServing) {
  TempDir dir;
  auto sim = StartSim(dir, {});
  ASSERT_NE(sim, nullptr);
  auto stub = LoggedInStub(sim->address());
  ASSERT_NE(stub, nullptr);

  hisi::UpgradeRequest upload;
  upload.set_filename("huge.bin");
  upload.set_binarycontent(std::string(65u << 20, 'x'));
  upload.set_sha256(std::string(32, '\0'));
  upload.set_fileop(hisi::UpgradeRequest::NEW);
  upload.set_modelresource(false);
  hisi::UpgradeResponse response;
  const grpc::Status status =
      stub->upgrade(ContextWithin(std::chrono::seconds(60)).get(), upload, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  EXPECT_TRUE(StillServes(*stub));
  ChildResult ended;
  EXPECT_EQ(sim->Stop(&ended), 0) << ended.err;
  EXPECT_EQ(SimulatorStatus(TESSADON_SIM_PATH, dir.path() / "state").find("huge.bin"),
            std::string::npos);
}

// SIGTERM while calls are in the handler: within the grace time they finish
// normally; without any, they end at once with an error. Either way every
// call ends and the simulator exits 0.
struct StopCase {
  const char* name;
  int grace_seconds;
  bool calls_succeed;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class StopWithCallsInFlightTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopWithCallsInFlightTest, EveryCallEndsAndTheSimulatorExitsCleanly) {
  constexpr int kCalls = 4;
  constexpr std::chrono::milliseconds kDelay(1500);
  TempDir dir;
  auto sim = StartSim(dir, {"--fault", "get_anchor_box=delay=" + std::to_string(kDelay.count()),
                            "--grace-seconds", std::to_string(GetParam().grace_seconds)});
  ASSERT_NE(sim, nullptr);
  auto stub = LoggedInStub(sim->address());
  ASSERT_NE(stub, nullptr);

  std::vector<grpc::StatusCode> codes(kCalls, grpc::StatusCode::UNKNOWN);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      hisi::AnchorBoxMessage box;
      codes[i] = stub->get_anchor_box(ContextWithin(std::chrono::seconds(30)).get(),
                                      hisi::EmptyMessage(), &box)
                     .error_code();
    });
  }
  ASSERT_TRUE(sim->WaitForLog(kArrived, kCalls)) << sim->Log();
  ChildResult ended;
  const int exit_code = sim->Stop(&ended);
  for (std::thread& t : calls) t.join();

  EXPECT_EQ(exit_code, 0) << ended.err;
  for (grpc::StatusCode code : codes) {
    if (GetParam().calls_succeed) {
      EXPECT_EQ(code, grpc::StatusCode::OK);
    } else {
      EXPECT_NE(code, grpc::StatusCode::OK);
      EXPECT_NE(code, grpc::StatusCode::DEADLINE_EXCEEDED) << "the call hung until its deadline";
    }
  }
  EXPECT_NE(SimulatorStatus(TESSADON_SIM_PATH, dir.path() / "state"), "");
}

// A call whose handler has returned is not over until its answer is sent:
// here the client reads a 1 MiB answer only after SIGTERM, so the simulator
// holds it past the handler's end, and the stop must wait for it.
TEST(StopWithAnswerUnsentTest, TheAnswerIsDeliveredBeforeTheSimulatorExits) {
  TempDir dir;
  const ChildResult init = InitSimulatorState(TESSADON_SIM_PATH, dir.path() / "state");
  ASSERT_EQ(init.exit_code, 0) << init.err;
  SimulatorProcess sim(TESSADON_SIM_PATH, dir.path() / "state",
                       {"--iic-bytes", std::to_string(1u << 20), "--grace-seconds", "20"});
  ASSERT_TRUE(sim.started()) << sim.Log();

  // A window far smaller than the answer, that grows only as the client reads.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 << 10);
  auto stub = hisi::DeviceManagment::NewStub(
      grpc::CreateCustomChannel(sim.address(), grpc::InsecureChannelCredentials(), args));
  hisi::UserMessage user;
  user.set_username(kSimUser);
  user.set_password(kSimPassword);
  hisi::StatusResponse login;
  ASSERT_TRUE(stub->login(ContextWithin(std::chrono::seconds(30)).get(), user, &login).ok());
  ASSERT_EQ(login.status(), hisi::SUCCESS);

  grpc::CompletionQueue queue;
  auto context = ContextWithin(std::chrono::seconds(30));
  auto reader = stub->PrepareAsyncread_iic_user_data(context.get(), hisi::EmptyMessage(), &queue);
  reader->StartCall();
  // The request goes out with the first read; the answer is read later.
  void* tag = nullptr;
  bool ok = false;
  reader->ReadInitialMetadata(&queue);
  ASSERT_TRUE(queue.Next(&tag, &ok) && ok);
  ASSERT_TRUE(sim.WaitForLog("read_iic_user_data peer=", 1)) << sim.Log();

  std::thread stopper([&sim] {
    ChildResult ended;
    EXPECT_EQ(sim.Stop(&ended), 0) << ended.err;
  });
  // Read only once the simulator drains: it then refuses new calls while
  // it holds ours.
  auto probe = hisi::DeviceManagment::NewStub(
      grpc::CreateCustomChannel(sim.address(), grpc::InsecureChannelCredentials(), args));
  grpc::Status refused;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    hisi::DeviceInfoResponse info;
    refused = probe->get_device_info(ContextWithin(std::chrono::seconds(5)).get(),
                                     hisi::EmptyMessage(), &info);
    if (refused.error_code() == grpc::StatusCode::UNAVAILABLE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(refused.error_message(), "the device is shutting down") << sim.Log();

  hisi::RawData data;
  grpc::Status status;
  reader->Finish(&data, &status, &data);
  ASSERT_TRUE(queue.Next(&tag, &ok));
  stopper.join();
  EXPECT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
  EXPECT_EQ(data.data().size(), 1u << 20);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
}

INSTANTIATE_TEST_SUITE_P(Grace, StopWithCallsInFlightTest,
                         ::testing::Values(StopCase{"Enough", 20, true},
                                           StopCase{"None", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessadon_test
