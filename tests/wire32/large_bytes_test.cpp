// Images and upgrade payloads of several MiB: sizes, length prefixes and round
// trips, where a 32-bit size_t or int in the size arithmetic would show.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gens/devmgt.pb.h"
#include "wire32_support.h"

namespace wire32 {
namespace {

namespace pb = ::com::quorvel::tessadon::hisi;

struct ImageCase {
  std::size_t size;
  const char* length_prefix;  // varint of size
};

// Each size sits on or next to a step of the varint length prefix.
const ImageCase kImageCases[] = {
    {127, "7F"},
    {128, "80 01"},
    {16384, "80 80 01"},
    {2 * kMiB - 1, "FF FF 7F"},
    {2 * kMiB, "80 80 80 01"},
    {6 * kMiB + 3, "83 80 80 03"},
    {16 * kMiB, "80 80 80 08"},
};

TEST(LargeBytes, PlateReportImageSizesPrefixAndRoundTrip) {
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE("image of " + std::to_string(c.size) + " bytes");
    const std::string image = Pattern(c.size, static_cast<std::uint32_t>(c.size));
    pb::PlateInfoRequest report;
    report.set_imagebuffer(image);

    const std::string prefix = "\x0A" + Hex(c.length_prefix);
    EXPECT_EQ(report.ByteSizeLong(), prefix.size() + c.size);
    EXPECT_EQ(static_cast<std::size_t>(report.GetCachedSize()), prefix.size() + c.size);

    std::string wire;
    ASSERT_TRUE(report.SerializeToString(&wire));
    ASSERT_EQ(wire.size(), prefix.size() + c.size);
    EXPECT_EQ(ToHex(wire.substr(0, prefix.size())), ToHex(prefix));
    EXPECT_TRUE(wire.compare(prefix.size(), std::string::npos, image) == 0);

    pb::PlateInfoRequest back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_EQ(back.imagebuffer().size(), c.size);
    EXPECT_TRUE(back.imagebuffer() == image);
  }
}

// An image inside a plate inside a report: two nested length prefixes, both
// taken from the sizes cached by ByteSizeLong.
TEST(LargeBytes, NestedPlateImageSizes) {
  const std::string plate_image = Pattern(3 * kMiB, 11);  // prefix 80 80 C0 01
  const std::string report_image = Pattern(5 * kMiB, 12);
  pb::PlateInfoRequest report;
  report.set_imagebuffer(report_image);
  pb::BasicPlateInfo* plate = report.add_plateinfos();
  plate->set_plateno("AB123");
  plate->set_platenobytes("AB123");
  plate->set_platecolorname("blue");
  plate->set_xmin(1); plate->set_ymin(2); plate->set_xmax(3); plate->set_ymax(4);
  plate->set_confidence(0.5f);
  plate->set_imagebuffer(plate_image);

  // plateno, platenobytes, platecolorname, five floats, field 13 (tag 6A).
  const std::size_t plate_size = 7 + 7 + 6 + 5 * 5 + 1 + 4 + plate_image.size();
  EXPECT_EQ(plate->ByteSizeLong(), plate_size);
  // Field 1 with a four-byte prefix, field 2 with a four-byte prefix.
  const std::size_t report_size = 1 + 4 + report_image.size() + 1 + 4 + plate_size;
  EXPECT_EQ(report.ByteSizeLong(), report_size);

  std::string wire;
  ASSERT_TRUE(report.SerializeToString(&wire));
  ASSERT_EQ(wire.size(), report_size);
  const std::size_t plate_at = 1 + 4 + report_image.size();
  // Tag of field 2, then varint 3145778.
  EXPECT_EQ(ToHex(wire.substr(plate_at, 5)), "12 B2 80 C0 01");
  // Field 13 follows the 45 bytes of fields 1 to 8.
  EXPECT_EQ(ToHex(wire.substr(plate_at + 5 + 45, 5)), "6A 80 80 C0 01");

  pb::PlateInfoRequest back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.plateinfos_size(), 1);
  EXPECT_TRUE(back.imagebuffer() == report_image);
  EXPECT_TRUE(back.plateinfos(0).imagebuffer() == plate_image);
}

// Several multi-MiB requests in one message: the total passes 8 MiB and every
// element's size is cached and reused.
TEST(LargeBytes, UpgradeContentSizesAndRoundTrip) {
  pb::UpgradeFile upgrade;
  std::size_t expected = 0;
  for (int i = 0; i < 4; ++i) {
    pb::UpgradeRequest* r = upgrade.add_upgraderequests();
    r->set_filename("f" + std::to_string(i));
    r->set_binarycontent(Pattern(3 * kMiB + static_cast<std::size_t>(i), 20 + i));
    r->set_sha256(Pattern(32, 30 + i));
    r->set_fileop(pb::UpgradeRequest::APPEND);
    r->set_modelresource(true);
    // filename 4, binarycontent 1 + 4 + n, sha256 34, fileop 2, modelresource 2.
    const std::size_t size = 4 + 1 + 4 + r->binarycontent().size() + 34 + 2 + 2;
    EXPECT_EQ(r->ByteSizeLong(), size);
    expected += 1 + 4 + size;
  }
  EXPECT_EQ(upgrade.ByteSizeLong(), expected);

  std::string wire;
  ASSERT_TRUE(upgrade.SerializeToString(&wire));
  EXPECT_EQ(wire.size(), expected);
  pb::UpgradeFile back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.upgraderequests_size(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(back.upgraderequests(i).binarycontent() ==
                upgrade.upgraderequests(i).binarycontent()) << i;
  }
}

// Serialising into a caller's buffer: a buffer of exactly ByteSizeLong bytes
// is enough, one byte less is refused.
TEST(LargeBytes, SerializeToArrayNeedsExactlyByteSizeLong) {
  pb::UpgradeRequest r;
  r.set_filename("big");
  r.set_binarycontent(Pattern(8 * kMiB, 40));
  r.set_sha256(std::string(32, '\x5A'));
  r.set_fileop(pb::UpgradeRequest::NEW);
  r.set_modelresource(false);
  const std::size_t size = r.ByteSizeLong();
  ASSERT_EQ(size, 5u + 1 + 4 + 8 * kMiB + 34 + 2 + 2);

  std::vector<char> buffer(size + 1, '\x77');
  EXPECT_FALSE(r.SerializeToArray(buffer.data(), static_cast<int>(size - 1)));
  ASSERT_TRUE(r.SerializeToArray(buffer.data(), static_cast<int>(size)));
  EXPECT_EQ(buffer[size], '\x77') << "wrote past ByteSizeLong";
  std::string wire;
  ASSERT_TRUE(r.SerializeToString(&wire));
  EXPECT_TRUE(wire == std::string(buffer.data(), size));
}

}  // namespace
}  // namespace wire32
