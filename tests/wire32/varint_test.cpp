// Negative int32 and enumeration values (ten-byte varints), int64 fields at
// their limits, and varints of every width read into 32- and 64-bit fields.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gens/devmgt.pb.h"
#include "wire32_support.h"

namespace wire32 {
namespace {

namespace pb = ::com::quorvel::tessadon::hisi;
using google::protobuf::MessageLite;

constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Minus one is sign-extended to 64 one bits: nine bytes carry 7 bits each (63) and the tenth
// carries the last one. A macro, so that it can be joined with neighbouring string literals.
#define MINUS_ONE "FF FF FF FF FF FF FF FF FF 01"

// One row of the encoding table: a label for the failure trace, a factory for the message and the
// hex of its exact encoding. The factory hides the concrete type, so one loop can check every
// message type.
struct EncodeCase {
  const char* name;
  std::function<std::unique_ptr<MessageLite>()> make;
  const char* hex;
};

// Wraps a typed filler as a factory of MessageLite. T has to be named by the caller, since it
// cannot be deduced from a lambda. The filler is captured by copy, so the factory outlives the
// expression that made it, and each call gives a fresh message.
template <class T>
std::function<std::unique_ptr<MessageLite>()> Make(std::function<void(T*)> fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(m.get());
    return std::unique_ptr<MessageLite>(std::move(m));
  };
}

// Fills fields 1 to 7 with zero or empty values and leaves startup unset. Cases call it before
// their own setters, because it would overwrite status and minversion if it ran last.
void EmptyDeviceInfo(pb::DeviceInfoResponse* m) {
  m->set_status(pb::SUCCESS);
  m->set_devicename(""); m->set_ip(""); m->set_firmware(""); m->set_version("");
  m->set_productno(""); m->set_minversion(0);
}
// Fields 2 to 6 with length 0. Each tag is the field number times 8 plus wire type 2, so 12 is
// field 2 and 32 is field 6. Empty strings that were set explicitly are still written.
#define EMPTY_STRINGS "12 00 1A 00 22 00 2A 00 32 00"

// Messages are built only when the test calls make, not while this table is initialized. Zeros
// that were set explicitly appear in the expected bytes, such as 10 00 for field 2.
const EncodeCase kEncodeCases[] = {
    {"Speed.value -1", Make<pb::Speed>([](auto* m) {
       m->set_value(-1); m->set_limitation(0); m->set_status(0); }),
     "08 " MINUS_ONE " 10 00 18 00"},
    {"Speed int32 limits", Make<pb::Speed>([](auto* m) {
       // INT32_MIN extends to FFFFFFFF80000000: four 80 bytes for bits 0 to 27, F8 for bits 28 to
       // 34 (31 to 34 are set), four FF and a final 01. INT32_MAX needs only five bytes, 28 bits
       // and then 07.
       m->set_value(0); m->set_limitation(kInt32Min); m->set_status(kInt32Max); }),
     "08 00 10 80 80 80 80 F8 FF FF FF FF 01 18 FF FF FF FF 07"},
    {"DeviceAttrs.channel -2", Make<pb::DeviceAttrs>([](auto* m) {
       m->set_deviceattrtype(pb::DeviceAttrs::ISP_Exposure_Attr); m->set_channel(-2); }),
     "08 01 10 FE FF FF FF FF FF FF FF FF 01"},
    {"RecogPref.maxsameinterval -300", Make<pb::RecogPref>([](auto* m) {
       // -300 ends in FED4. Its low seven bits are 54, sent as D4 with the continuation bit, and
       // the next seven are 7D, sent as FD. The remaining bits are all ones.
       m->set_mode(pb::RecogPref::FAST); m->set_maxsameinterval(-300); }),
     "08 00 10 D4 FD FF FF FF FF FF FF FF 01"},
    {"AlarmMessage.alarmnum INT32_MIN", Make<pb::AlarmMessage>([](auto* m) {
       m->set_alarmnum(kInt32Min); m->set_alarmval(pb::AlarmMessage::ALARM_OFF); }),
     "08 80 80 80 80 F8 FF FF FF FF 01 10 00"},
    {"StatusResponse FAILURE", Make<pb::StatusResponse>([](auto* m) {
       m->set_status(pb::FAILURE); }),
     "08 " MINUS_ONE},
    {"DeviceInfoResponse FAILURE, minversion -1, startup INT64_MIN",
     Make<pb::DeviceInfoResponse>([](auto* m) {
       EmptyDeviceInfo(m); m->set_status(pb::FAILURE); m->set_minversion(-1);
       m->set_startup(kInt64Min); }),
     "08 " MINUS_ONE " " EMPTY_STRINGS " 38 " MINUS_ONE " 40 80 80 80 80 80 80 80 80 80 01"},
    {"DeviceInfoResponse.startup INT64_MAX", Make<pb::DeviceInfoResponse>([](auto* m) {
       EmptyDeviceInfo(m); m->set_startup(kInt64Max); }),
     "08 00 " EMPTY_STRINGS " 38 00 40 FF FF FF FF FF FF FF FF 7F"},
    {"ManagementServerRequest port -1, timestamp -1",
     Make<pb::ManagementServerRequest>([](auto* m) {
       m->set_ip(""); m->set_port(-1); m->set_timestamp(-1); }),
     "0A 00 10 " MINUS_ONE " 18 " MINUS_ONE},
    {"ManagementServerRequest.timestamp INT64_MIN",
     Make<pb::ManagementServerRequest>([](auto* m) {
       m->set_ip(""); m->set_port(0); m->set_timestamp(kInt64Min); }),
     "0A 00 10 00 18 80 80 80 80 80 80 80 80 80 01"},
    {"ManagementServerRequest.timestamp INT64_MAX",
     Make<pb::ManagementServerRequest>([](auto* m) {
       // INT64_MAX has 63 one bits, which fit nine bytes exactly, so the last one is 7F. INT64_MIN
       // needs a tenth byte for bit 63 alone.
       m->set_ip(""); m->set_port(0); m->set_timestamp(kInt64Max); }),
     "0A 00 10 00 18 FF FF FF FF FF FF FF FF 7F"},
    {"ManagementServerRequest.timestamp UINT32_MAX",
     Make<pb::ManagementServerRequest>([](auto* m) {
       // In an int64 field this number is positive, so it takes five bytes: 28 bits and then 0F
       // for the last four. The same bits in an int32 field would mean -1 and be written in ten.
       m->set_ip(""); m->set_port(0); m->set_timestamp(4294967295LL); }),
     "0A 00 10 00 18 FF FF FF FF 0F"},
};

// Encoding gives the exact bytes and ByteSizeLong their count; the bytes
// decode into a message that encodes the same way again.
TEST(NegativeVarints, EncodeToExactBytesAndBack) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<MessageLite> m = c.make();
    const std::string expected = Hex(c.hex);
    EXPECT_EQ(m->ByteSizeLong(), expected.size());
    std::string wire;
    ASSERT_TRUE(m->SerializeToString(&wire));
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(ToHex(wire), ToHex(expected));

    // New() makes an empty message of the same concrete type through the base class; the caller
    // owns it. Parsing the expected bytes rather than the produced ones keeps this half
    // independent of the encoder.
    std::unique_ptr<MessageLite> back(m->New());
    ASSERT_TRUE(back->ParseFromString(expected));
    std::string again;
    ASSERT_TRUE(back->SerializeToString(&again));
    EXPECT_EQ(ToHex(again), ToHex(expected));
  }
}

// An int32 field keeps the low 32 bits of whatever varint arrives: the
// sign-extended ten-byte form, the five-byte form other encoders write, and
// numbers above 32 bits.
TEST(NegativeVarints, Int32FieldsTakeTheLow32BitsOfAnyVarint) {
  const struct {
    const char* varint;
    std::int32_t value;
  } cases[] = {
      {MINUS_ONE, -1},
      {"FF FF FF FF 0F", -1},
      {"80 80 80 80 F8 FF FF FF FF 01", kInt32Min},
      {"80 80 80 80 08", kInt32Min},
      {"FF FF FF FF 07", kInt32Max},
      {"85 80 80 80 10", 5},  // 2^32 + 5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.varint);
    pb::Speed speed;
    // The varint goes into field 1 here and into field 2, the last one, of DeviceAttrs below, so
    // it is read both with more fields behind it and at the very end of the input.
    ASSERT_TRUE(speed.ParseFromString(Hex((std::string("08 ") + c.varint + " 10 00 18 00").c_str())));
    EXPECT_EQ(speed.value(), c.value);
    pb::DeviceAttrs attrs;
    ASSERT_TRUE(attrs.ParseFromString(Hex((std::string("08 01 10 ") + c.varint).c_str())));
    EXPECT_EQ(attrs.channel(), c.value);
  }
}

// An int64 field keeps all 64 bits; nothing is cut at 32.
TEST(Int64Limits, Int64FieldsKeepAllSixtyFourBits) {
  // Several rows repeat varints of the int32 test with another result: FF FF FF FF 0F is
  // 4294967295 here and -1 there. 2^32 would read as 0 if the upper half were lost.
  const struct {
    const char* varint;
    std::int64_t value;
  } cases[] = {
      {"80 80 80 80 80 80 80 80 80 01", kInt64Min},
      {"FF FF FF FF FF FF FF FF 7F", kInt64Max},
      {MINUS_ONE, -1},
      {"FF FF FF FF 0F", 4294967295LL},
      {"80 80 80 80 10", 4294967296LL},
      {"80 80 80 80 F8 FF FF FF FF 01", kInt32Min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.varint);
    pb::ManagementServerRequest server;
    ASSERT_TRUE(server.ParseFromString(Hex((std::string("0A 00 10 00 18 ") + c.varint).c_str())));
    // Presence is checked apart from the value, so a field that was dropped is reported as
    // missing.
    ASSERT_TRUE(server.has_timestamp());
    EXPECT_EQ(server.timestamp(), c.value);
    pb::DeviceInfoResponse info;
    ASSERT_TRUE(info.ParseFromString(
        Hex((std::string("08 00 " EMPTY_STRINGS " 38 00 40 ") + c.varint).c_str())));
    ASSERT_TRUE(info.has_startup());
    EXPECT_EQ(info.startup(), c.value);
  }
}

// An enumeration field reads its number as an int32 too: FAILURE (-1) comes
// in ten or five bytes; a number that is no value stays unknown, verbatim.
TEST(NegativeVarints, EnumerationNumbersOfEveryWidth) {
  const struct {
    const char* varint;
    bool present;
    pb::Status status;
  } cases[] = {
      {MINUS_ONE, true, pb::FAILURE},
      {"FF FF FF FF 0F", true, pb::FAILURE},
      {"00", true, pb::SUCCESS},
      {"80 80 80 80 10", true, pb::SUCCESS},  // 2^32: low 32 bits are 0
      {"FE FF FF FF FF FF FF FF FF 01", false, pb::FAILURE},  // -2
      {"80 80 80 80 F8 FF FF FF FF 01", false, pb::FAILURE},  // INT32_MIN
      {"01", false, pb::FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.varint);
    const std::string wire = Hex((std::string("08 ") + c.varint).c_str());
    pb::StatusResponse m;
    // Parsing fails for a number outside the enumeration because status then counts as missing,
    // although the bytes themselves are well formed.
    EXPECT_EQ(m.ParseFromString(wire), c.present);  // status is required
    EXPECT_EQ(m.has_status(), c.present);
    // An absent status reads as FAILURE, its default, so the value alone cannot tell the rows
    // apart; has_status does.
    EXPECT_EQ(m.status(), c.status);
    if (!c.present) {
      std::string again;
      // The partial form is needed because the required status is unset. What it writes is the
      // unknown field kept from the input.
      ASSERT_TRUE(m.SerializePartialToString(&again));
      EXPECT_EQ(ToHex(again), ToHex(wire));
    }
  }
}

// Ten bytes is the longest varint: an eleventh byte, or a ten-byte varint cut
// short, is malformed input for 32- and 64-bit fields alike.
TEST(NegativeVarints, OverlongAndCutVarintsAreRejected) {
  // In order: ten bytes with the continuation bit and an eleventh, then nine and four such bytes
  // with nothing after them.
  const char* bad[] = {
      "08 FF FF FF FF FF FF FF FF FF FF 01",
      "08 FF FF FF FF FF FF FF FF FF",
      "08 FF FF FF FF",
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    pb::Speed speed;
    // Partial parsing ignores missing required fields, so a false result can only come from the
    // malformed varint.
    EXPECT_FALSE(speed.ParsePartialFromString(Hex(hex)));
    pb::StatusResponse status;
    EXPECT_FALSE(status.ParsePartialFromString(Hex(hex)));
    pb::ManagementServerRequest server;
    // hex + 2 skips the 08 tag and keeps the space after it, which puts the same varint behind tag
    // 18, the int64 timestamp.
    EXPECT_FALSE(server.ParsePartialFromString(Hex((std::string("0A 00 10 00 18") + (hex + 2)).c_str())));
  }
}

}  // namespace
}  // namespace wire32
