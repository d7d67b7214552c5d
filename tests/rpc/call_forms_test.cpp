// Each of the seven call forms carries the same call: the same path and the
// same request bytes on the wire, and the reply parsed into the response.
#include "call_forms.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "loopback_server.h"
#include "samples.h"
#include "scripted_generic_service.h"

namespace tessadon_test {
namespace {

template <class M>
class CallFormsTest : public ::testing::Test {};

// A small request, an empty request with a large reply, and a large request
// on the other service.
using RepresentativeMethods =
    ::testing::Types<LoginMethod, GetDeviceInfoMethod, PostPlateInfoMethod>;
TYPED_TEST_SUITE(CallFormsTest, RepresentativeMethods);

TYPED_TEST(CallFormsTest, EveryFormSendsTheRequestAndReceivesTheReply) {
  using M = TypeParam;
  ScriptedGenericService peer(SampleBytes<typename M::Response>());
  LoopbackServer server({}, &peer);
  ASSERT_TRUE(server.started());
  auto stub = M::Service::NewStub(server.channel());

  for (Form form : kAllForms) {
    SCOPED_TRACE(FormName(form));
    typename M::Response response;
    const CallOutcome outcome =
        CallInForm<M>(form, *stub, Sample<typename M::Request>(), &response);
    EXPECT_TRUE(outcome.status.ok())
        << outcome.status.error_code() << " " << outcome.status.error_message();
    EXPECT_TRUE(outcome.completion_ok);
    EXPECT_EQ(response.SerializePartialAsString(),
              SampleBytes<typename M::Response>());
  }

  const std::vector<ReceivedCall> calls = peer.calls();
  ASSERT_EQ(calls.size(), std::size(kAllForms));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(FormName(kAllForms[i]));
    EXPECT_EQ(calls[i].path, M::kPath);
    EXPECT_EQ(calls[i].request, SampleBytes<typename M::Request>());
  }
}

}  // namespace
}  // namespace tessadon_test
