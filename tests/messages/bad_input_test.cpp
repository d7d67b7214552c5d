// Bad input for every message type: truncated prefixes of a complete
// encoding, corrupted encodings and random buffers. The parse must return
// true or false and never crash or read outside the buffer (each input is
// parsed from a heap block of exactly its size, so AddressSanitizer sees
// any over-read).
#include <cstring>
#include <random>

#include "test_support.h"

namespace msgtest {
namespace {

// Parses `bytes` from an exactly-sized heap copy with the checked and the
// partial entry points; returns the checked result.
template <class T>
bool ParseExact(const std::string& bytes, T* out, bool* partial_ok) {
  std::unique_ptr<char[]> block(new char[bytes.size() ? bytes.size() : 1]);
  std::memcpy(block.get(), bytes.data(), bytes.size());
  const int size = static_cast<int>(bytes.size());
  T partial;
  *partial_ok = partial.ParsePartialFromArray(block.get(), size);
  const bool checked = out->ParseFromArray(block.get(), size);
  if (checked) {
    EXPECT_TRUE(*partial_ok);
    EXPECT_TRUE(out->IsInitialized());
  }
  if (*partial_ok) {
    // Whatever was accepted must serialise and parse back to the same bytes.
    const std::string again = PartialBytes(partial);
    T back;
    EXPECT_TRUE(back.ParsePartialFromString(again));
    EXPECT_EQ(PartialBytes(back), again);
  }
  // The messages stay usable after a failed parse.
  (void)PartialBytes(*out);
  out->Clear();
  return checked;
}

template <class T>
class MsgBadInput : public ::testing::Test {
 protected:
  LogCapture quiet_;  // incomplete parses log an error each
};
TYPED_TEST_SUITE(MsgBadInput, AllMessageTypes, MessageTypeName);

TYPED_TEST(MsgBadInput, TruncatedPrefixesOfACompleteEncoding) {
  const std::string full = PartialBytes(Complete<TypeParam>());
  TypeParam m;
  bool partial_ok = false;
  ASSERT_TRUE(ParseExact(full, &m, &partial_ok));
  int refused = 0;
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    if (!ParseExact(full.substr(0, n), &m, &partial_ok)) ++refused;
  }
  // Every type but EmptyMessage has a required field or a nested message
  // in its sample, so at least one prefix must be refused.
  if (!full.empty()) {
    EXPECT_GT(refused, 0);
  }
}

TYPED_TEST(MsgBadInput, CorruptedEncodings) {
  const std::string full = PartialBytes(Complete<TypeParam>());
  std::mt19937 rng(20240517u);
  TypeParam m;
  bool partial_ok = false;
  for (size_t i = 0; i < full.size(); ++i) {
    for (unsigned char v : {0x00, 0x07, 0x0F, 0x7F, 0x80, 0xFF}) {
      std::string bad = full;
      bad[i] = static_cast<char>(v);
      ParseExact(bad, &m, &partial_ok);
    }
  }
  for (int round = 0; round < 200; ++round) {
    std::string bad = full;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips && !bad.empty(); ++f) {
      bad[rng() % bad.size()] ^= static_cast<char>(1u << (rng() % 8));
    }
    if (rng() % 3 == 0) bad.append(1, static_cast<char>(rng()));
    ParseExact(bad, &m, &partial_ok);
  }
}

TYPED_TEST(MsgBadInput, RandomBuffers) {
  std::mt19937 rng(0x7E55ADu);
  TypeParam m;
  bool partial_ok = false;
  for (int round = 0; round < 300; ++round) {
    std::string buf(rng() % 48, '\0');
    for (char& c : buf) c = static_cast<char>(rng());
    ParseExact(buf, &m, &partial_ok);
  }
}

TYPED_TEST(MsgBadInput, HandPickedMalformedInputsAreRefused) {
  const std::vector<std::string> malformed = {
      "08",                                   // varint value missing
      "08 80",                                // varint cut
      "08 FF FF FF FF FF FF FF FF FF FF 01",  // varint longer than ten bytes
      "0A 05 01 02",                          // length past the end
      "0A FF FF FF FF 0F",                    // huge length
      "0D 00 00",                             // fixed32 cut
      "11 00 00 00 00",                       // fixed64 cut
      "0C",                                   // end-group without start
      "00",                                   // tag 0
      "0B 08 01",                             // group never closed
      "F8 FF FF FF FF FF FF FF FF FF 01 00",  // over-long tag
  };
  TypeParam m;
  for (const std::string& hex : malformed) {
    SCOPED_TRACE(hex);
    bool partial_ok = true;
    EXPECT_FALSE(ParseExact(Hex(hex), &m, &partial_ok));
    EXPECT_FALSE(partial_ok);
  }
}

TYPED_TEST(MsgBadInput, DeepNestingIsRefusedWithoutCrash) {
  // 200 nested start-groups of unknown field 1 exceed the recursion limit.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += Hex("0B");
  for (int i = 0; i < 200; ++i) deep += Hex("0C");
  TypeParam m;
  bool partial_ok = true;
  EXPECT_FALSE(ParseExact(deep, &m, &partial_ok));
  EXPECT_FALSE(partial_ok);
}

}  // namespace
}  // namespace msgtest
