// Every method of both services, from a stub of this library to a service
// base of this library over a real loopback server.
#include <gtest/gtest.h>

#include <vector>

#include "loopback_server.h"
#include "method_cases.h"
#include "sample_services.h"

namespace tessadon_test {
namespace {

class EveryMethodTest : public ::testing::TestWithParam<MethodCase> {};

// Checks both ends of a call: the response bytes that the stub returned and the request bytes that
// the handler saw.
TEST_P(EveryMethodTest, DerivedServiceAnswersWithItsResponse) {
  SampleManagementService management;
  SampleCommunicationService communication;
  LoopbackServer server({&management, &communication});
  ASSERT_TRUE(server.started());
  Stubs stubs(server.channel());

  const CallResult result = GetParam().call(stubs);

  ASSERT_TRUE(result.status.ok())
      << result.status.error_code() << " " << result.status.error_message();
  EXPECT_EQ(result.response, GetParam().response);
  // The called method may belong to either service, so both logs are joined. Comparing the whole
  // list with a single entry also catches a wrong handler or a second run.
  std::vector<HandledCall> handled = management.log().calls();
  for (const HandledCall& call : communication.log().calls())
    handled.push_back(call);
  const std::vector<HandledCall> expected = {
      {GetParam().name, GetParam().request}};
  EXPECT_EQ(handled, expected);
}

// Nothing is overridden here, so each row must get the answer of the base class.
TEST_P(EveryMethodTest, BaseServicesAnswerUnimplementedWithEmptyMessage) {
  hisi::DeviceManagment::Service management;
  hisi::DeviceCommunication::Service communication;
  LoopbackServer server({&management, &communication});
  ASSERT_TRUE(server.started());
  Stubs stubs(server.channel());

  const CallResult result = GetParam().call(stubs);

  EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(result.status.error_message(), "");
  // No message arrives on failure, so the response keeps its unset fields and serialises to no
  // bytes.
  EXPECT_EQ(result.response, "");
}

// Overrides login alone and inherits the base answer for the other methods. The log is public so
// that the test can read it.
class LoginOnlyService : public hisi::DeviceManagment::Service {
 public:
  grpc::Status login(grpc::ServerContext*, const hisi::UserMessage* request,
                     hisi::StatusResponse* response) override {
    return log.AnswerWithSample("login", *request, response);
  }
  HandlerLog log;
};

// Overriding one method must not change how the others answer. The row named "login" takes the
// first branch below and each other row takes the second, where the log must stay empty.
TEST_P(EveryMethodTest, ServiceOverridingOnlyLoginServesOnlyLogin) {
  LoginOnlyService management;
  hisi::DeviceCommunication::Service communication;
  LoopbackServer server({&management, &communication});
  ASSERT_TRUE(server.started());
  Stubs stubs(server.channel());

  const CallResult result = GetParam().call(stubs);

  if (GetParam().name == "login") {
    EXPECT_TRUE(result.status.ok()) << result.status.error_message();
    EXPECT_EQ(result.response, GetParam().response);
    EXPECT_EQ(management.log.calls().size(), 1u);
  } else {
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(result.status.error_message(), "");
    EXPECT_EQ(result.response, "");
    EXPECT_TRUE(management.log.calls().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(BothServices, EveryMethodTest,
                         ::testing::ValuesIn(AllMethodCases()),
                         [](const ::testing::TestParamInfo<MethodCase>& info) {
                           // Method names double as test names, so each must be unique and free of
                           // characters other than letters, digits and underscores.
                           return info.param.name;
                         });

}  // namespace
}  // namespace tessadon_test
