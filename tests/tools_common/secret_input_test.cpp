/*
 * Checks that a secret is the first line of its input, at most 4096 bytes long without its line
 * end, and that a refusal gives a reason without repeating the secret.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "common/crypto/secret_input.h"

namespace {

using namespace tessadon::tools;

TEST(SecretInput, TheFirstLineWithinItsBoundOrAClearRefusal) {
  struct Case {
    std::string input;
    bool ok;
    std::string secret_or_error;
  };
  const Case cases[] = {
      {"s3cret\nignored\n", true, "s3cret"},
      {"crlf\r\n", true, "crlf"},
      {std::string(4096, 'k'), true, std::string(4096, 'k')},
      {"", false, "no secret given"},
      {"\n", false, "the secret is empty"},
      {std::string(4097, 'k') + "\n", false, "longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::string secret, error;
    EXPECT_EQ(ReadSecretLine(in, &secret, &error), c.ok) << c.secret_or_error;
    if (c.ok) {
      EXPECT_EQ(secret, c.secret_or_error);
    } else {
      EXPECT_NE(error.find(c.secret_or_error), std::string::npos) << error;
      // The input of 4097 bytes is all k, so four of them in a row in the message would mean that
      // it repeats the secret.
      EXPECT_EQ(error.find("kkkk"), std::string::npos) << "the secret is quoted";
    }
  }
}

TEST(SecretInput, AFileWithNoEndOfLineIsNotReadToItsEnd) {
  const auto start = std::chrono::steady_clock::now();
  std::string secret, error;
  // /dev/zero never ends and never yields a newline, so this call returns in time only if reading
  // stops at a bound.
  EXPECT_FALSE(ReadSecretFile("/dev/zero", &secret, &error));
  EXPECT_NE(error.find("/dev/zero"), std::string::npos) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
