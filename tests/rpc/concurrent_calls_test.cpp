// Many threads share one stub, each call with its own context.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "call_forms.h"
#include "loopback_server.h"
#include "sample_services.h"
#include "samples.h"

namespace tessadon_test {
namespace {

// Makes 32 * 4 = 128 calls. One counts as answered only if its status is OK and its response has
// the sample's exact bytes, so a damaged reply shows up as a shortfall.
TEST(ConcurrentCallsTest, ThirtyTwoThreadsCallGetDeviceInfoThroughOneStub) {
  constexpr int kThreads = 32;
  constexpr int kCallsPerThread = 4;
  SampleManagementService management;
  LoopbackServer server({&management});
  ASSERT_TRUE(server.started());
  auto stub = hisi::DeviceManagment::NewStub(server.channel());

  std::promise<void> go;
  // A shared_future can be copied, so each thread waits on its own copy.
  std::shared_future<void> started = go.get_future().share();
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The other locals are captured by reference, which holds because the threads are joined
    // before those locals are destroyed.
    threads.emplace_back([&, started] {
      started.wait();
      for (int i = 0; i < kCallsPerThread; ++i) {
        hisi::DeviceInfoResponse response;
        const grpc::Status status =
            CallInForm<GetDeviceInfoMethod>(Form::kBlocking, *stub,
                                            hisi::EmptyMessage(), &response)
                .status;
        if (status.ok() && response.SerializeAsString() ==
                               SampleBytes<hisi::DeviceInfoResponse>()) {
          ++answered;
        }
      }
    });
  }
  // Releases the waiting threads together, so that their calls overlap.
  go.set_value();
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(answered.load(), kThreads * kCallsPerThread);
  // Counted by the server's handlers, so a call handled twice would show here.
  EXPECT_EQ(management.log().calls().size(),
            static_cast<size_t>(kThreads * kCallsPerThread));
}

}  // namespace
}  // namespace tessadon_test
