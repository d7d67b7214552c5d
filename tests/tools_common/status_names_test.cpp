// Status code names against gRPC's own enumeration, so that two swapped
// names fail.
#include <gtest/gtest.h>
#include <grpcpp/support/status_code_enum.h>

#include <utility>
#include <vector>

#include "common/text/status_names.h"

namespace tessadon_test {
namespace {

using tessadon::tools::ParseStatusCode;
using tessadon::tools::StatusCodeName;

// The numbers come from gRPC's enumerators, 0 for OK to 16 for UNAUTHENTICATED, and the names are
// written out by hand, so neither side depends on the functions under test.
const std::vector<std::pair<grpc::StatusCode, const char*>> kCodes = {
    {grpc::StatusCode::OK, "OK"},
    {grpc::StatusCode::CANCELLED, "CANCELLED"},
    {grpc::StatusCode::UNKNOWN, "UNKNOWN"},
    {grpc::StatusCode::INVALID_ARGUMENT, "INVALID_ARGUMENT"},
    {grpc::StatusCode::DEADLINE_EXCEEDED, "DEADLINE_EXCEEDED"},
    {grpc::StatusCode::NOT_FOUND, "NOT_FOUND"},
    {grpc::StatusCode::ALREADY_EXISTS, "ALREADY_EXISTS"},
    {grpc::StatusCode::PERMISSION_DENIED, "PERMISSION_DENIED"},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, "RESOURCE_EXHAUSTED"},
    {grpc::StatusCode::FAILED_PRECONDITION, "FAILED_PRECONDITION"},
    {grpc::StatusCode::ABORTED, "ABORTED"},
    {grpc::StatusCode::OUT_OF_RANGE, "OUT_OF_RANGE"},
    {grpc::StatusCode::UNIMPLEMENTED, "UNIMPLEMENTED"},
    {grpc::StatusCode::INTERNAL, "INTERNAL"},
    {grpc::StatusCode::UNAVAILABLE, "UNAVAILABLE"},
    {grpc::StatusCode::DATA_LOSS, "DATA_LOSS"},
    {grpc::StatusCode::UNAUTHENTICATED, "UNAUTHENTICATED"},
};

// Takes each pair through three conversions: number to name, name to number, and the number's
// decimal text to the number. For UNAVAILABLE, both "UNAVAILABLE" and "14" have to parse to 14.
TEST(StatusNamesTest, EveryCodeHasItsOwnNameBothWays) {
  for (const auto& [code, name] : kCodes) {
    const int number = static_cast<int>(code);
    EXPECT_STREQ(StatusCodeName(number), name);
    EXPECT_EQ(ParseStatusCode(name), number) << name;
    EXPECT_EQ(ParseStatusCode(std::to_string(number)), number);
  }
  EXPECT_EQ(ParseStatusCode("unavailable"), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  // 17 is one past the last code and -1 one below the first. Both get a placeholder that differs
  // from UNKNOWN, which is the real name of code 2.
  EXPECT_STREQ(StatusCodeName(17), "UNKNOWN_CODE");
  EXPECT_STREQ(StatusCodeName(-1), "UNKNOWN_CODE");
  // A text parses as a whole or not at all: a trailing space or letter refuses it, and a number
  // outside 0 to 16 is no code.
  for (const char* bad : {"", "17", "-1", "UNAVAILABLE ", "1x", "NOPE"})
    EXPECT_FALSE(ParseStatusCode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tessadon_test
