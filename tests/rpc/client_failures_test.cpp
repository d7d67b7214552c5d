// How a stub of this library ends calls whose request cannot be sent or whose
// reply is not a complete response, in the forms that can tell.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "call_forms.h"
#include "loopback_server.h"
#include "samples.h"
#include "scripted_generic_service.h"

namespace tessadon_test {
namespace {

using CallThrough =
    std::function<CallOutcome(Form, const std::shared_ptr<grpc::Channel>&)>;

// Binds one request to method M and hides the method's types, so that one parameterised test can
// cover several methods. The closure keeps its own copy of the request and makes a new stub for
// each call. The response is dropped, which leaves the outcome as all a test can see.
template <class M>
CallThrough Call(typename M::Request request) {
  return [request](Form form, const std::shared_ptr<grpc::Channel>& channel) {
    auto stub = M::Service::NewStub(channel);
    typename M::Response response;
    return CallInForm<M>(form, *stub, request, &response);
  };
}

// The password stays unset, which makes the message incomplete; the username only sets its size.
// With 1 character the message takes a few bytes, with 100 it passes 100 bytes, so the two cases
// fall on either side of the 23-byte limit noted below.
hisi::UserMessage LoginWithoutPassword(size_t username_size) {
  hisi::UserMessage login;
  login.set_username(std::string(username_size, 'u'));
  return login;
}

// Clears a field inside a nested message of the first list entry, so the fault lies below the top
// level. The sample must hold at least one plate entry for index 0 to be valid.
hisi::PlateInfoRequest PlateReportWithIncompleteSpeed() {
  hisi::PlateInfoRequest report = Sample<hisi::PlateInfoRequest>();
  report.mutable_plateinfos(0)->mutable_speed()->clear_limitation();
  return report;
}

// PrintTo lets gtest show the case by name in its messages instead of dumping the bytes of the
// struct.
struct IncompleteRequestCase {
  const char* name;
  CallThrough call;
  friend void PrintTo(const IncompleteRequestCase& c, std::ostream* os) {
    *os << c.name;
  }
};

class IncompleteRequestTest
    : public ::testing::TestWithParam<IncompleteRequestCase> {};

// Serialising fails inside the client, so the status is made there and the peer's record must
// still be empty after both forms.
TEST_P(IncompleteRequestTest, BlockingAndCallbackFormsStartNoCall) {
  ScriptedGenericService peer(SampleBytes<hisi::StatusResponse>());
  LoopbackServer server({}, &peer);
  ASSERT_TRUE(server.started());

  for (Form form : {Form::kBlocking, Form::kCallback}) {
    SCOPED_TRACE(FormName(form));
    const grpc::Status status = GetParam().call(form, server.channel()).status;
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "Failed to serialize message");
  }
  EXPECT_TRUE(peer.calls().empty());

  // The same server takes a complete request.
  EXPECT_TRUE(Call<LoginMethod>(Sample<hisi::UserMessage>())(Form::kBlocking,
                                                             server.channel())
                  .status.ok());
  // The one recorded call shows that the record was empty because of the requests, not because the
  // peer records nothing.
  EXPECT_EQ(peer.calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, IncompleteRequestTest,
    ::testing::Values(
        // gRPC serialises up to 23 bytes unchecked, larger requests checked.
        IncompleteRequestCase{"SmallLoginWithoutPassword",
                              Call<LoginMethod>(LoginWithoutPassword(1))},
        IncompleteRequestCase{"LargeLoginWithoutPassword",
                              Call<LoginMethod>(LoginWithoutPassword(100))},
        IncompleteRequestCase{
            "EmptyPlateReport",
            Call<PostPlateInfoMethod>(hisi::PlateInfoRequest())},
        IncompleteRequestCase{
            "PlateReportWithIncompleteSpeed",
            Call<PostPlateInfoMethod>(PlateReportWithIncompleteSpeed())}),
    [](const ::testing::TestParamInfo<IncompleteRequestCase>& info) {
      // gtest builds the test's name from this string, so it must be unique within the suite and
      // hold only letters, digits and underscores.
      return info.param.name;
    });

// Pairs a scripted reply with the call that receives it; the call must be of a method whose
// response type the reply is meant to spoil.
struct IncompleteReplyCase {
  const char* name;
  std::optional<std::string> reply;  // nullopt: OK with no message at all
  CallThrough call;
  friend void PrintTo(const IncompleteReplyCase& c, std::ostream* os) {
    *os << c.name;
  }
};

// Encodes a protobuf field of wire type 2: a tag byte, the length as a varint with its low seven
// bits first, then the bytes. Field 2 holding "x" becomes 12 01 78 in hex, and a length of 2048
// becomes 80 10. The tag fits in one byte only for field numbers 1 to 15.
std::string LengthDelimited(int field, const std::string& bytes) {
  std::string out(1, static_cast<char>(field << 3 | 2));
  // The exit test comes after the push, so a length of 0 still writes its one byte.
  for (size_t size = bytes.size();; size >>= 7) {
    out.push_back(static_cast<char>((size & 0x7f) | (size > 0x7f ? 0x80 : 0)));
    if (size <= 0x7f) break;
  }
  return out + bytes;
}

// A complete StatusResponse followed by a field whose length runs past the
// end of the reply: the parse fails after the status has been read.
std::string StatusThenTruncatedField(size_t padding) {
  // The explicit length keeps the zero byte, at which a plain C string would end.
  std::string reply("\x08\x00", 2);
  if (padding > 0) reply += LengthDelimited(2, std::string(padding, 'x'));
  // 0x1a opens field 3 with wire type 2 and 0x7f announces 127 bytes, but only two follow.
  return reply.append("\x1a\x7f", 2).append("ab");
}

// Leaves the status unset, and the partial serialiser lets the incomplete message through. The
// other values are short, so devicename_size decides how large the reply is.
std::string DeviceInfoWithoutStatus(size_t devicename_size) {
  hisi::DeviceInfoResponse info;
  info.set_devicename(std::string(devicename_size, 'd'));
  info.set_ip("i");
  info.set_firmware("f");
  info.set_version("v");
  info.set_productno("p");
  info.set_minversion(1);
  return info.SerializePartialAsString();
}

class IncompleteReplyTest
    : public ::testing::TestWithParam<IncompleteReplyCase> {};

// A reply that cannot be parsed and a reply that never came end alike in these forms, with the
// same code and text.
TEST_P(IncompleteReplyTest, BlockingAndCallbackFormsReportNoMessage) {
  ScriptedGenericService peer(GetParam().reply);
  LoopbackServer server({}, &peer);
  ASSERT_TRUE(server.started());

  for (Form form :
       {Form::kBlocking, Form::kCallback, Form::kCallbackRawRequest}) {
    SCOPED_TRACE(FormName(form));
    const grpc::Status status = GetParam().call(form, server.channel()).status;
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "No message returned for unary request");
  }
  // One call for each of the three forms: the requests did reach the peer, so the failure arose
  // while the reply was read.
  EXPECT_EQ(peer.calls().size(), 3u);
}

// The asynchronous forms can only show a bad reply through the queue's ok
// flag. gRPC's unary reader accepts a call that ends without any message:
// that one completes ok with an OK status and the response untouched.
TEST_P(IncompleteReplyTest, AsynchronousFormsFlagAReplyThatDoesNotParse) {
  ScriptedGenericService peer(GetParam().reply);
  LoopbackServer server({}, &peer);
  ASSERT_TRUE(server.started());
  const bool reply_sent = GetParam().reply.has_value();

  for (Form form : {Form::kAsync, Form::kPrepareAsync}) {
    SCOPED_TRACE(FormName(form));
    const CallOutcome outcome = GetParam().call(form, server.channel());
    EXPECT_EQ(outcome.completion_ok, !reply_sent);
    // The status is checked only when no message was sent; for a reply that does not parse, the
    // flag alone is tested.
    if (!reply_sent) {
      EXPECT_TRUE(outcome.status.ok());
    }
  }
}

// Both helpers send a complete request, so a failure in these tests comes from the reply.
CallThrough Login() { return Call<LoginMethod>(Sample<hisi::UserMessage>()); }
CallThrough GetDeviceInfo() {
  return Call<GetDeviceInfoMethod>(hisi::EmptyMessage());
}

// Apart from the first two rows, each fault comes in a small and a large reply, with 2048 bytes of
// filler in the large one.
INSTANTIATE_TEST_SUITE_P(
    Replies, IncompleteReplyTest,
    ::testing::Values(
        IncompleteReplyCase{"NoMessage", std::nullopt, Login()},
        IncompleteReplyCase{"EmptyPayload", "", Login()},
        IncompleteReplyCase{"SmallUnknownFieldOnly", LengthDelimited(2, "x"),
                            Login()},
        IncompleteReplyCase{"LargeUnknownFieldOnly",
                            LengthDelimited(2, std::string(2048, 'x')),
                            Login()},
        IncompleteReplyCase{"SmallStatusThenTruncatedField",
                            StatusThenTruncatedField(0), Login()},
        IncompleteReplyCase{"LargeStatusThenTruncatedField",
                            StatusThenTruncatedField(2048), Login()},
        IncompleteReplyCase{"SmallDeviceInfoWithoutStatus",
                            DeviceInfoWithoutStatus(1), GetDeviceInfo()},
        IncompleteReplyCase{"LargeDeviceInfoWithoutStatus",
                            DeviceInfoWithoutStatus(2048), GetDeviceInfo()}),
    [](const ::testing::TestParamInfo<IncompleteReplyCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace tessadon_test
