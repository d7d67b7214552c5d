/*
 * Checks ParseBmp on bitmaps built in memory, without image files. A helper lays out a minimal
 * header over zeroed pixels, and the tests overwrite header fields at fixed byte offsets before
 * parsing. Accepted bitmaps are checked through the parsed fields or the return value; refused
 * ones each start from a good bitmap, are spoiled in one respect, and must give an error naming
 * that respect.
 */
#include "common/image/bmp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

void Put16(std::string* b, std::size_t at, std::uint32_t v) {
  (*b)[at] = static_cast<char>(v & 0xff);
  (*b)[at + 1] = static_cast<char>(v >> 8 & 0xff);
}
// Low half first, so the value is little-endian as BMP requires: 40 becomes the bytes 28 00 00 00
// in hex.
void Put32(std::string* b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v & 0xffff);
  Put16(b, at + 2, v >> 16);
}

// A 24-bit uncompressed bitmap with a 40-byte DIB header.
std::string Bitmap(std::int32_t width, std::int32_t height) {
  // Rows are padded to a multiple of 4 bytes. Width 5 gives 120 bits, (120 + 31) / 32 = 4 words,
  // so 16 bytes for 15 bytes of pixels.
  const std::uint32_t row = (24 * static_cast<std::uint32_t>(width) + 31) / 32 * 4;
  // 54 is the 14-byte file header plus the 40-byte DIB header. A negative height means top-down
  // rows and must not enter the size: 5 by 3 and 5 by -3 both take 54 + 48 = 102 bytes.
  std::string b(54 + row * static_cast<std::uint32_t>(height < 0 ? -height : height), '\0');
  b[0] = 'B';
  b[1] = 'M';
  Put32(&b, 2, static_cast<std::uint32_t>(b.size()));
  // Pixels start right after the headers. The compression field at 30 is left zero, which means
  // uncompressed.
  Put32(&b, 10, 54);
  Put32(&b, 14, 40);
  Put32(&b, 18, static_cast<std::uint32_t>(width));
  Put32(&b, 22, static_cast<std::uint32_t>(height));
  Put16(&b, 26, 1);
  Put16(&b, 28, 24);
  return b;
}

TEST(ToolsBmp, AcceptsWellFormedBitmapsBottomUpAndTopDown) {
  // Both signs must report height 3; the sign only gives the row order.
  for (std::int32_t height : {3, -3}) {
    tessadon::tools::BmpInfo info;
    std::string error;
    ASSERT_TRUE(tessadon::tools::ParseBmp(Bitmap(5, height), &info, &error)) << error;
    EXPECT_EQ(info.width, 5);
    EXPECT_EQ(info.height, 3);
    EXPECT_EQ(info.bits_per_pixel, 24);
    EXPECT_EQ(info.dib_header_size, 40u);
  }
}

TEST(ToolsBmp, AcceptsRunLengthCompressionAtItsOwnDepth) {
  // RLE8 (1) goes with 8 bits per pixel and RLE4 (2) with 4; the refusal cases below cover wrong
  // pairs.
  for (const auto& [compression, bits] : {std::pair{1, 8}, std::pair{2, 4}}) {
    std::string bytes = Bitmap(5, 3);
    // Only header fields change; the pixel bytes stay zero and no colour table is added.
    Put32(&bytes, 30, compression);
    Put16(&bytes, 28, bits);
    tessadon::tools::BmpInfo info;
    std::string error;
    EXPECT_TRUE(tessadon::tools::ParseBmp(bytes, &info, &error)) << compression << ": " << error;
  }
}

TEST(ToolsBmp, RefusesEachMalformedPartWithItsReason) {
  struct Case {
    const char* name;
    // Changes the bitmap in place. The truncated case also rewrites the size field, so that the
    // file size agrees and only the pixel data is short: 77 bytes leave 23 of the 24 needed.
    void (*spoil)(std::string*);
    const char* reason;
  } cases[] = {
      {"signature", [](std::string* b) { (*b)[1] = 'X'; }, "signature"},
      {"size field", [](std::string* b) { Put32(b, 2, 9999); }, "the header says"},
      {"truncated", [](std::string* b) { b->resize(b->size() - 1); Put32(b, 2, b->size()); },
       "pixel data needs"},
      {"offset", [](std::string* b) { Put32(b, 10, static_cast<std::uint32_t>(b->size())); },
       "outside the file"},
      {"offset inside header", [](std::string* b) { Put32(b, 10, 20); }, "outside the file"},
      {"dib", [](std::string* b) { Put32(b, 14, 41); }, "unknown DIB header"},
      {"depth", [](std::string* b) { Put16(b, 28, 7); }, "bit depth"},
      {"planes", [](std::string* b) { Put16(b, 26, 2); }, "planes"},
      {"width", [](std::string* b) { Put32(b, 18, 0); }, "bad dimensions"},
      {"compression", [](std::string* b) { Put32(b, 30, 9); }, "compression"},
      {"rle8 at 24 bits", [](std::string* b) { Put32(b, 30, 1); },
       "RLE8 compression (1) needs 8 bits per pixel, not 24"},
      {"rle4 at 24 bits", [](std::string* b) { Put32(b, 30, 2); },
       "RLE4 compression (2) needs 4 bits per pixel, not 24"},
      {"rle4 at 8 bits", [](std::string* b) { Put32(b, 30, 2); Put16(b, 28, 8); },
       "RLE4 compression (2) needs 4 bits per pixel, not 8"},
      {"short", [](std::string* b) { b->resize(20); }, "too short"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no damage carries over to the next.
    std::string bytes = Bitmap(4, 2);
    c.spoil(&bytes);
    tessadon::tools::BmpInfo info;
    std::string error;
    EXPECT_FALSE(tessadon::tools::ParseBmp(bytes, &info, &error)) << c.name;
    // Matching the reason catches a bitmap that is refused, but for something other than the
    // damage done.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
