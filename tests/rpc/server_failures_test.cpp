// How a server of this library ends calls it cannot or must not serve, and
// that it keeps serving afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "generic_call.h"
#include "loopback_server.h"
#include "method_cases.h"
#include "sample_services.h"
#include "samples.h"

namespace tessadon_test {
namespace {

using ::testing::HasSubstr;

// Looks a method up by its wire name. An unknown name marks the test as failed but still returns a
// case, the first in the table, so later assertions of that test may then concern the wrong
// method.
const MethodCase& CaseNamed(const std::string& name) {
  for (const MethodCase& method : AllMethodCases()) {
    if (method.name == name) return method;
  }
  // Not FAIL(), which returns without a value and so cannot be used in a function that returns a
  // reference.
  ADD_FAILURE() << "no method " << name;
  return AllMethodCases().front();
}

// Runs both sample services on one server. The services are declared before server_, so they are
// built first and destroyed last, and the server never outlives the handlers it points to.
// GoogleTest builds a new fixture for each test, so the logs start empty.
class SampleServerTest : public ::testing::Test {
 protected:
  SampleManagementService management_;
  SampleCommunicationService communication_;
  LoopbackServer server_{&management_, &communication_};
};

struct PathCase {
  const char* name;
  const char* path;
  grpc::StatusCode code;
  // GoogleTest finds this function by argument lookup and prints the name of the case instead of
  // the raw bytes of the struct.
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class PathTest : public SampleServerTest,
                 public ::testing::WithParamInterface<PathCase> {};

// Sends the same valid login request to each path, so a difference in the outcome can come from
// the path alone. The call is generic because a stub can send nothing but the paths it was built
// with.
TEST_P(PathTest, OnlyTheSchemaPathsAreServed) {
  ASSERT_TRUE(server_.started());
  std::string reply;
  const grpc::Status status =
      GenericUnaryCall(server_.channel(), GetParam().path,
                       SampleBytes<hisi::UserMessage>(), &reply);
  EXPECT_EQ(status.error_code(), GetParam().code) << status.error_message();
  // The log confirms what the status says: the served path ran one handler, and a refused path ran
  // none of the management service's.
  EXPECT_EQ(management_.log().calls().size(),
            GetParam().code == grpc::StatusCode::OK ? 1u : 0u);
}

// One served path and four near misses. Three differ in the spelling of the service or method: an
// added "e", a lower-case "p", a dropped underscore. The last joins a real service to a real
// method of the other one, which shows that the path is matched as a whole.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathTest,
    ::testing::Values(
        PathCase{"Login", "/com.quorvel.tessadon.hisi.DeviceManagment/login",
                 grpc::StatusCode::OK},
        PathCase{"ServiceNameWithTheMissingLetter",
                 "/com.quorvel.tessadon.hisi.DeviceManagement/login",
                 grpc::StatusCode::UNIMPLEMENTED},
        PathCase{"ResetPrefsAllLowerCase",
                 "/com.quorvel.tessadon.hisi.DeviceManagment/resetprefs",
                 grpc::StatusCode::UNIMPLEMENTED},
        PathCase{"DisConnectWithoutUnderscore",
                 "/com.quorvel.tessadon.hisi.DeviceManagment/disconnect",
                 grpc::StatusCode::UNIMPLEMENTED},
        PathCase{"LoginOnTheOtherService",
                 "/com.quorvel.tessadon.hisi.DeviceCommunication/login",
                 grpc::StatusCode::UNIMPLEMENTED}),
    [](const ::testing::TestParamInfo<PathCase>& info) {
      // Becomes part of the test's name, so it must be unique within the suite and made of
      // letters, digits or underscores.
      return info.param.name;
    });

// The request is already serialised, since some of these bytes could not come from a complete
// message.
struct UnparsableRequestCase {
  const char* name;
  const char* path;
  std::string request;
  friend void PrintTo(const UnparsableRequestCase& c, std::ostream* os) {
    *os << c.name;
  }
};

// Leaves the password unset, which makes the message incomplete although its encoding is well
// formed.
hisi::UserMessage LoginWithoutPassword() {
  hisi::UserMessage login;
  login.set_username("admin");
  return login;
}

hisi::PlateInfoRequest PlateReportWithIncompletePlate() {
  hisi::PlateInfoRequest report = Sample<hisi::PlateInfoRequest>();
  // Index 0 exists because the sample report holds one plate. The report itself stays complete and
  // the gap is one level down, so the case shows that nested messages are checked too.
  report.mutable_plateinfos(0)->clear_plateno();
  return report;
}

class UnparsableRequestTest
    : public SampleServerTest,
      public ::testing::WithParamInterface<UnparsableRequestCase> {};

// Both logs must stay empty: the request is refused while it is being parsed, so a handler never
// sees a half-filled message.
TEST_P(UnparsableRequestTest, EndsWithInternalBeforeTheHandler) {
  ASSERT_TRUE(server_.started());
  std::string reply;
  const grpc::Status status = GenericUnaryCall(
      server_.channel(), GetParam().path, GetParam().request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  // The lite runtime cannot name the missing field, and gRPC reports every
  // failed parse with that same text, a bad encoding included.
  EXPECT_EQ(status.error_message(),
            "(cannot determine missing fields for lite message)");
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(management_.log().calls().empty());
  EXPECT_TRUE(communication_.log().calls().empty());
}

// The two incomplete messages use SerializePartialAsString because the plain call insists on
// required fields being set. In the third case 0x0a opens field 1 as length-delimited and 0x05
// promises 5 bytes, but just the 2 bytes "ad" follow. Its literal is split because "a" and "d" are
// hex digits, and would otherwise be read as part of the \x05 escape.
INSTANTIATE_TEST_SUITE_P(
    Requests, UnparsableRequestTest,
    ::testing::Values(
        UnparsableRequestCase{
            "LoginWithoutPassword",
            "/com.quorvel.tessadon.hisi.DeviceManagment/login",
            LoginWithoutPassword().SerializePartialAsString()},
        UnparsableRequestCase{
            "PlateReportWithIncompletePlate",
            "/com.quorvel.tessadon.hisi.DeviceCommunication/post_plate_info",
            PlateReportWithIncompletePlate().SerializePartialAsString()},
        UnparsableRequestCase{
            "LengthBeyondTheEnd",
            "/com.quorvel.tessadon.hisi.DeviceManagment/login",
            std::string("\x0a\x05"
                        "ad",
                        4)}),
    [](const ::testing::TestParamInfo<UnparsableRequestCase>& info) {
      return info.param.name;
    });

// Replaces login alone; the other handlers are inherited and show whether the server still works
// after a throw.
class ThrowingLoginService : public SampleManagementService {
 public:
  grpc::Status login(grpc::ServerContext*, const hisi::UserMessage*,
                     hisi::StatusResponse*) override {
    throw std::runtime_error("device busy");
  }
};

// The exception text "device busy" does not reach the client: gRPC catches the exception around
// the handler and sends its own fixed message with UNKNOWN.
TEST(ThrowingHandlerTest, EndsWithUnknownAndTheServerKeepsServing) {
  ThrowingLoginService management;
  LoopbackServer server({&management});
  ASSERT_TRUE(server.started());
  Stubs stubs(server.channel());

  // The second round repeats the throw on a server that has already survived one, over the same
  // channel and stubs.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const CallResult thrown = CaseNamed("login").call(stubs);
    EXPECT_EQ(thrown.status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(thrown.status.error_message(),
              "Unexpected error in RPC handling");
    EXPECT_EQ(thrown.response, "");

    const CallResult served = CaseNamed("get_device_info").call(stubs);
    EXPECT_TRUE(served.status.ok()) << served.status.error_message();
    EXPECT_EQ(served.response, CaseNamed("get_device_info").response);
  }
}

// Answers OK without filling what the response type requires.
class IncompleteResponseService : public SampleManagementService {
 public:
  // The length of this name decides how large the device info response becomes, since the other
  // strings set there are one character long.
  explicit IncompleteResponseService(std::string devicename)
      : devicename_(std::move(devicename)) {}

  grpc::Status login(grpc::ServerContext*, const hisi::UserMessage*,
                     hisi::StatusResponse*) override {
    // Reports success with an untouched response, so the failure the client sees arises after the
    // handler, when the reply is serialised.
    return grpc::Status::OK;
  }
  grpc::Status get_device_info(grpc::ServerContext*, const hisi::EmptyMessage*,
                               hisi::DeviceInfoResponse* response) override {
    // Sets these fields but not status, so the response stays incomplete while still having
    // content to serialise.
    response->set_devicename(devicename_);
    response->set_ip("i");
    response->set_firmware("f");
    response->set_version("v");
    response->set_productno("p");
    response->set_minversion(1);
    return grpc::Status::OK;
  }

 private:
  const std::string devicename_;
};

struct IncompleteResponseCase {
  const char* name;
  const char* method;
  std::string devicename;
  // Text the error message must contain, so that the message names the type that was incomplete.
  const char* response_type;
  friend void PrintTo(const IncompleteResponseCase& c, std::ostream* os) {
    *os << c.name;
  }
};

class IncompleteResponseTest
    : public ::testing::TestWithParam<IncompleteResponseCase> {};

// The handler returns OK, yet the client must get INTERNAL and no response bytes. Sending the
// incomplete message instead would leave the client to find out by a failed parse.
TEST_P(IncompleteResponseTest, EndsWithInternalAndTheServerKeepsServing) {
  IncompleteResponseService management(GetParam().devicename);
  LoopbackServer server({&management});
  ASSERT_TRUE(server.started());
  Stubs stubs(server.channel());

  for (int attempt = 0; attempt < 2; ++attempt) {
    const CallResult result = CaseNamed(GetParam().method).call(stubs);
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INTERNAL)
        << result.status.error_message();
    EXPECT_THAT(result.status.error_message(),
                HasSubstr(GetParam().response_type));
    EXPECT_THAT(result.status.error_message(), HasSubstr("incomplete"));
    EXPECT_EQ(result.response, "");

    // take_snapshot is not overridden in this service, so it answers with a complete sample and
    // shows that the failed reply did no lasting harm.
    const CallResult served = CaseNamed("take_snapshot").call(stubs);
    EXPECT_TRUE(served.status.ok()) << served.status.error_message();
  }
}

// The same incomplete message is sent with a name of 1 byte and of 2048 bytes, so that both ways
// of serialising a response are held to the same result. The login case does not read the device
// name.
INSTANTIATE_TEST_SUITE_P(
    Responses, IncompleteResponseTest,
    ::testing::Values(
        // Below gRPC's inline slice size the response is serialised unchecked.
        IncompleteResponseCase{"SmallDeviceInfoWithoutStatus",
                               "get_device_info", "d", "DeviceInfoResponse"},
        IncompleteResponseCase{"LargeDeviceInfoWithoutStatus",
                               "get_device_info", std::string(2048, 'd'),
                               "DeviceInfoResponse"},
        IncompleteResponseCase{"UntouchedStatusResponse", "login", "",
                               "StatusResponse"}),
    [](const ::testing::TestParamInfo<IncompleteResponseCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace tessadon_test
