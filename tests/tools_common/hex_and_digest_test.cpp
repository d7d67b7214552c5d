/*
 * Checks SHA-256 against published digests, whole and fed in pieces, and hex conversion in both
 * directions.
 */
#include <gtest/gtest.h>

#include "common/crypto/sha256.h"

namespace {

using namespace tessadon::tools;

TEST(ToolsSha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(ToHex(DigestBytes(Sha256(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(DigestBytes(Sha256("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream stream;
  stream.Update("a");
  stream.Update("bc");
  EXPECT_EQ(stream.Finish(), Sha256("abc"));
  EXPECT_EQ(stream.Finish(), Sha256(""));  // starts over after Finish
}

TEST(ToolsHex, RoundTripsAndRefusesBadText) {
  std::string bytes;
  ASSERT_TRUE(FromHex("00ffA5", &bytes));
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(bytes, std::string("\x00\xff\xa5", 3));
  EXPECT_EQ(ToHex(bytes), "00ffa5");
  // "0" and "abc" have an odd number of digits; "0g" and "zz" contain non-hex characters.
  for (const char* bad : {"0", "0g", "zz", "abc"}) EXPECT_FALSE(FromHex(bad, &bytes)) << bad;
}

}  // namespace
