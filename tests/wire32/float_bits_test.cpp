// float fields carry their exact 32 bits: signed zero, denormals, infinities
// and NaNs with their sign and payload, signalling ones included.
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "gens/devmgt.pb.h"
#include "wire32_support.h"

namespace wire32 {
namespace {

namespace pb = ::com::quorvel::tessadon::hisi;

const std::uint32_t kPatterns[] = {
    0x80000000u,  // -0.0
    0x00000001u,  // smallest denormal
    0x807FFFFFu,  // largest negative denormal
    0x00800000u,  // smallest normal
    0x7F7FFFFFu,  // largest finite
    0x7F800000u,  // +inf
    0xFF800000u,  // -inf
    0x7FC00000u,  // quiet NaN
    0x7FC12345u,  // quiet NaN with payload
    0xFFC00001u,  // negative quiet NaN with payload
    0x7F800001u,  // signalling NaN
    0xFFBFFFFFu,  // negative signalling NaN, all payload bits
};

std::string LittleEndian(std::uint32_t bits) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}

std::string Bits(std::uint32_t bits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(bits));
  return buf;
}

// Each pattern in each of the four fields (the others hold different
// patterns), so a field mix-up or a conversion through double shows.
TEST(FloatBits, AnchorBoxCarriesExactBits) {
  constexpr std::size_t n = sizeof kPatterns / sizeof kPatterns[0];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t want[4] = {kPatterns[i], kPatterns[(i + 1) % n], kPatterns[(i + 5) % n],
                                   kPatterns[(i + 7) % n]};
    SCOPED_TRACE(Bits(want[0]));
    pb::AnchorBoxMessage box;
    box.set_xmin(BitsFloat(want[0]));
    box.set_ymin(BitsFloat(want[1]));
    box.set_xmax(BitsFloat(want[2]));
    box.set_ymax(BitsFloat(want[3]));
    EXPECT_EQ(Bits(FloatBits(box.xmin())), Bits(want[0]));

    std::string expected;
    for (int f = 0; f < 4; ++f) {
      expected.push_back(static_cast<char>(((f + 1) << 3) | 5));  // fixed32
      expected += LittleEndian(want[f]);
    }
    EXPECT_EQ(box.ByteSizeLong(), 20u);
    std::string wire;
    ASSERT_TRUE(box.SerializeToString(&wire));
    EXPECT_EQ(ToHex(wire), ToHex(expected));

    pb::AnchorBoxMessage back;
    ASSERT_TRUE(back.ParseFromString(expected));
    EXPECT_EQ(Bits(FloatBits(back.xmin())), Bits(want[0]));
    EXPECT_EQ(Bits(FloatBits(back.ymin())), Bits(want[1]));
    EXPECT_EQ(Bits(FloatBits(back.xmax())), Bits(want[2]));
    EXPECT_EQ(Bits(FloatBits(back.ymax())), Bits(want[3]));

    // Copying a message copies the bits, not the value.
    pb::AnchorBoxMessage copy(back);
    EXPECT_EQ(Bits(FloatBits(copy.ymax())), Bits(want[3]));
  }
}

// confidence (field 8) in a plate nested in a report, decoded from bytes.
TEST(FloatBits, PlateConfidenceDecodesExactBits) {
  for (std::uint32_t bits : kPatterns) {
    SCOPED_TRACE(Bits(bits));
    pb::BasicPlateInfo plate;
    plate.set_plateno(""); plate.set_platenobytes(""); plate.set_platecolorname("");
    plate.set_xmin(0); plate.set_ymin(0); plate.set_xmax(0); plate.set_ymax(0);
    plate.set_confidence(BitsFloat(bits));
    pb::PlateInfoRequest report;
    report.set_imagebuffer("");
    *report.add_plateinfos() = plate;

    std::string wire;
    ASSERT_TRUE(report.SerializeToString(&wire));
    // 0A 00 12 <len> ... 45 <bits>: confidence is the plate's last field.
    EXPECT_EQ(ToHex(wire.substr(wire.size() - 5)), ToHex("\x45" + LittleEndian(bits)));

    pb::PlateInfoRequest back;
    ASSERT_TRUE(back.ParseFromString(wire));
    ASSERT_EQ(back.plateinfos_size(), 1);
    EXPECT_EQ(Bits(FloatBits(back.plateinfos(0).confidence())), Bits(bits));
  }
}

}  // namespace
}  // namespace wire32
