// The device logic in process, as a fuzz target drives it: Dispatch parses
// like gRPC would and never lets bad bytes through to a handler.
#include <gtest/gtest.h>

#include "child_process.h"
#include "gens/devmgt.pb.h"
#include "sample_calls.h"
#include "common/auth/credentials.h"
#include "sim/device/device.h"
#include "sim/settings/input_checks.h"
#include "sim/state/state_store.h"

namespace tessadon_test {
namespace {

namespace pb = com::quorvel::tessadon::hisi;
using tessadon::sim::Caller;
using tessadon::sim::Device;

// Two connections of one address: a session is the connection's own.
const Caller kCaller{"ipv4:127.0.0.1:40000", 1};
const Caller kOtherCaller{"ipv4:127.0.0.1:40000", 2};

// The state folder `dir` with the user "u" and password "p".
void SaveUser(const std::filesystem::path& dir) {
  tessadon::tools::Credentials credentials;
  std::string error;
  // A failed ASSERT returns from this helper alone and not from the test, which is why the callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(tessadon::tools::MakeCredentials("u", "p", 10, &credentials, &error));
  auto store =
      tessadon::sim::StateStore::Open(dir, tessadon::sim::StateStore::Access::kOwn, {}, &error);
  ASSERT_NE(store, nullptr) << error;
  ASSERT_TRUE(store->SaveCredentials(credentials, &error)) << error;
}

std::unique_ptr<Device> OpenDevice(const std::filesystem::path& dir) {
  tessadon::sim::DeviceOptions options;
  options.state_dir = dir;
  std::string error;
  auto device = Device::Open(options, &error);
  // ASSERT needs a function that returns void, so a failure is only noted here and the null
  // pointer goes back to the caller, who has to check it.
  EXPECT_NE(device, nullptr) << error;
  return device;
}

TEST(DeviceDispatchTest, ParsesLikeGrpcAndAnswersByMethodIndex) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(SaveUser(dir.path()));
  auto device = OpenDevice(dir.path());
  ASSERT_NE(device, nullptr);

  std::string out;
  // The two indexes just outside the table, one below the first method and one past the last.
  EXPECT_EQ(device->Dispatch(-1, kCaller, "", &out).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(device->Dispatch(kMethodCount, kCaller, "", &out).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // The password is a required field left unset. SerializePartialAsString writes the message
  // without checking for that, so the parse in Dispatch is what meets the gap.
  pb::UserMessage half;
  half.set_username("u");
  grpc::Status missing = device->Dispatch(kLogin, kCaller, half.SerializePartialAsString(), &out);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.error_message(), "(cannot determine missing fields for lite message)");
  // Bytes that are no message fail with the same code as a missing field but with another text, so
  // the text tells the two apart.
  grpc::Status garbage = device->Dispatch(kLogin, kCaller, "\xff\xff\xff", &out);
  EXPECT_EQ(garbage.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(garbage.error_message(), "Did not read entire message");

  // Empty bytes are a valid encoding of a message with no fields set, and this method answers
  // before any login.
  ASSERT_TRUE(device->Dispatch(kGetDeviceInfo, kCaller, "", &out).ok());
  pb::DeviceInfoResponse info;
  ASSERT_TRUE(info.ParseFromString(out));
  EXPECT_EQ(info.status(), pb::SUCCESS);

  // The same query is made three times: refused before the login, answered after it, and refused
  // again for a caller whose connection has not logged in.
  EXPECT_EQ(device->Dispatch(kGetDeviceNetwork, kCaller, "", &out).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  pb::UserMessage login;
  login.set_username("u");
  login.set_password("p");
  ASSERT_TRUE(device->Dispatch(kLogin, kCaller, login.SerializeAsString(), &out).ok());
  pb::StatusResponse status;
  ASSERT_TRUE(status.ParseFromString(out));
  EXPECT_EQ(status.status(), pb::SUCCESS);
  EXPECT_TRUE(device->Dispatch(kGetDeviceNetwork, kCaller, "", &out).ok());
  EXPECT_EQ(device->Dispatch(kGetDeviceNetwork, kOtherCaller, "", &out).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
}

// What a RawData request's bytes are once method I has handled it.
template <std::size_t I>
std::string RawDataAfterCall(Device* device, const std::string& data) {
  typename tessadon::sim::Methods::At<I>::Request request;
  request.set_data(data);
  typename tessadon::sim::Methods::At<I>::Response response;
  // The status is dropped on purpose: the caller looks at the request alone, and the wipe has to
  // happen for a refused call as well.
  device->Handle<I>(kCaller, request, &response);
  return request.data();
}

// A key or password is wiped from the request once its call is done,
// refused or not; other requests keep their bytes (a wipe there would hide
// that the key's own row lost its flag).
TEST(DeviceDispatchTest, SecretsAreWipedFromTheRequestAndNothingElseIs) {
  using tessadon::sim::Methods;
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(SaveUser(dir.path()));
  auto device = OpenDevice(dir.path());
  ASSERT_NE(device, nullptr);
  // The right password comes last, which leaves kCaller logged in for the raw data calls further
  // down.
  for (const char* password : {"wrong", "p"}) {
    pb::UserMessage login;
    login.set_username("u");
    login.set_password(password);
    pb::StatusResponse response;
    constexpr std::size_t kLogin = Methods::IndexOf("login");
    // A wrong password still ends the call with OK; the refusal travels in the response message,
    // not in the gRPC status.
    ASSERT_TRUE(device->Handle<kLogin>(kCaller, login, &response).ok());
    EXPECT_EQ(login.password(), "") << password;
    // The wipe takes the password field and leaves the rest of the message alone.
    EXPECT_EQ(login.username(), "u");
  }

  using Call = std::string (*)(Device*, const std::string&);
  // Each row is another instantiation of RawDataAfterCall. They share one function pointer type,
  // so one loop can run them all.
  const struct {
    const char* method;
    Call call;
    bool secret;
  } cases[] = {
      {"write_iic_user_data", &RawDataAfterCall<Methods::IndexOf("write_iic_user_data")>, false},
      {"put_3des_key", &RawDataAfterCall<Methods::IndexOf("put_3des_key")>, true},
      {"write_serial_port", &RawDataAfterCall<Methods::IndexOf("write_serial_port")>, false},
      {"write_gpio", &RawDataAfterCall<Methods::IndexOf("write_gpio")>, false},
  };
  // A key the device takes and one it refuses for its length.
  for (const std::string data : {"0123456789abcdef", "short"}) {
    for (const auto& c : cases) {
      // With "short", put_3des_key has to give back an empty string and write_gpio has to give
      // back "short".
      EXPECT_EQ(c.call(device.get(), data), c.secret ? "" : data) << c.method << " " << data;
    }
  }
}

TEST(DeviceDispatchTest, ADamagedStateFolderIsReportedNotLoaded) {
  // The device below lives in a scope of its own, so it is closed before its files are
  // overwritten.
  TempDir dir;
  { auto device = OpenDevice(dir.path()); }
  // Broken JSON, a wrong top-level type, a wrong value type, numbers out of range and an unknown
  // format. The offset is the largest signed 64-bit number: it parses, but adding any positive
  // time to it would overflow.
  for (const char* damage : {"{", "[]", R"({"format": 1, "gpio": "x"})",
                             R"({"format": 1, "anchor_box": {"xmin": 1e300}})",
                             R"({"format": 1, "wdr_mode": 7})",
                             R"({"format": 1, "rtc_offset_seconds": 9223372036854775807})",
                             R"({"format": 2})"}) {
    { std::ofstream(dir.path() / "settings.json") << damage; }
    tessadon::sim::DeviceOptions options;
    options.state_dir = dir.path();
    std::string error;
    // Open has to fail outright; starting with default settings would hide the damage.
    EXPECT_EQ(Device::Open(options, &error), nullptr) << damage;
    EXPECT_NE(error.find("settings.json"), std::string::npos) << error;
  }
  { std::ofstream(dir.path() / "settings.json") << R"({"format": 1})"; }
  { std::ofstream(dir.path() / "credentials") << R"({"user": "u"})"; }
  // settings.json is good again by now, so the credentials file is the only damage left and the
  // error has to name that one.
  tessadon::sim::DeviceOptions options;
  options.state_dir = dir.path();
  std::string error;
  EXPECT_EQ(Device::Open(options, &error), nullptr);
  EXPECT_NE(error.find("credentials"), std::string::npos) << error;
}

// The Check functions return an empty string for accepted input and a complaint otherwise, while
// ParseIpv4 returns a bool.
TEST(InputChecksTest, FileNamesAddressesAndHostNames) {
  using namespace tessadon::sim;
  for (const std::string& ok : {std::string("a"), std::string("fw-1.2.bin"), std::string(".hidden"),
                                std::string(255, 'x'), std::string("sp ace")})
    EXPECT_EQ(CheckPlainFileName(ok), "") << ok;
  // The explicit length 4 keeps the NUL inside the string; without it the name would end at "n"
  // and be accepted. 255 characters pass above and 256 fail here.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                 std::string("a/b"), std::string("/abs"), std::string("../up"),
                                 std::string("x..y"), std::string("n\0ul", 4),
                                 std::string(256, 'x')})
    EXPECT_NE(CheckPlainFileName(bad), "") << bad;

  // The null output pointer asks for the check alone, without the parsed address.
  for (const char* ok : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "192.168.100.200"})
    EXPECT_TRUE(ParseIpv4(ok, nullptr)) << ok;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1..3.4", "1.2.3.4.",
                          " 1.2.3.4", "1.2.3.-4", "0x1.2.3.4", "1234.1.1.1"})
    EXPECT_FALSE(ParseIpv4(bad, nullptr)) << bad;

  for (const char* ok : {"255.255.255.255", "255.255.255.0", "255.128.0.0", "128.0.0.0"})
    EXPECT_EQ(CheckNetmask(ok), "") << ok;
  for (const char* bad : {"0.0.0.0", "255.0.255.0", "255.255.255.1", "127.0.0.0"})
    EXPECT_NE(CheckNetmask(bad), "") << bad;

  // 63 characters is the longest label accepted; the same label with one more "a" is refused
  // below.
  const std::string label63(63, 'a');
  for (const std::string& ok : {std::string("a"), std::string("cam-1.example.org"), label63,
                                std::string("9lives")})
    EXPECT_EQ(CheckHostName(ok), "") << ok;
  for (const std::string& bad : {std::string(), label63 + "a", std::string("-a"),
                                 std::string("a-"), std::string("a..b"), std::string("a_b"),
                                 std::string(254, 'a')})
    EXPECT_NE(CheckHostName(bad), "") << bad;
}

}  // namespace
}  // namespace tessadon_test
