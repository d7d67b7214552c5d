/*
 * Validates a BMP held in memory from its headers and fills a BmpInfo from them. The checks build
 * on each other: length tests come before the reads they cover, and the offset test before the
 * subtraction that measures the room for pixels. The first failed check puts its message in *error
 * and returns false; *info is written only after the last check has passed.
 */
#include "common/image/bmp.h"

#include <cstdlib>

namespace tessadon::tools {
namespace {

constexpr std::size_t kFileHeaderSize = 14;

// The casts keep bytes above 0x7F from sign-extending. Both bytes must exist, which the caller
// checks; 2C 01 gives 0x012C, 300.
std::uint32_t U16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::uint32_t U32(std::string_view b, std::size_t at) {
  return U16(b, at) | U16(b, at + 2) << 16;
}

bool Fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

}  // namespace

bool ParseBmp(std::string_view bytes, BmpInfo* info, std::string* error) {
  // These 26 bytes cover the reads up to the DIB size at offset 14, and a whole 12-byte DIB
  // header.
  if (bytes.size() < kFileHeaderSize + 12) return Fail(error, "too short for a BMP file");
  if (bytes[0] != 'B' || bytes[1] != 'M') return Fail(error, "no \"BM\" signature");
  const std::uint32_t file_size = U32(bytes, 2);
  if (file_size != bytes.size())
    return Fail(error, "the header says " + std::to_string(file_size) + " bytes, the file has " +
                           std::to_string(bytes.size()));
  const std::uint32_t pixel_offset = U32(bytes, 10);
  const std::uint32_t dib_size = U32(bytes, kFileHeaderSize);
  switch (dib_size) {
    case 12: case 40: case 52: case 56: case 108: case 124: break;
    default: return Fail(error, "unknown DIB header of " + std::to_string(dib_size) + " bytes");
  }
  if (kFileHeaderSize + dib_size > bytes.size()) return Fail(error, "the DIB header is cut short");
  // Signed 64 bits hold both the unsigned 16-bit sizes of the 12-byte header and the signed 32-bit
  // ones of the longer headers.
  std::int64_t width, height;
  std::uint32_t planes, bpp, compression = 0;
  const std::size_t d = kFileHeaderSize;
  if (dib_size == 12) {
    width = U16(bytes, d + 4);
    height = U16(bytes, d + 6);
    planes = U16(bytes, d + 8);
    bpp = U16(bytes, d + 10);
  } else {
    width = static_cast<std::int32_t>(U32(bytes, d + 4));
    height = static_cast<std::int32_t>(U32(bytes, d + 8));
    planes = U16(bytes, d + 12);
    bpp = U16(bytes, d + 14);
    compression = U32(bytes, d + 16);
  }
  if (planes != 1) return Fail(error, "colour planes must be 1, not " + std::to_string(planes));
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return Fail(error, "unsupported bit depth " + std::to_string(bpp));
  if (width <= 0 || height == 0)
    return Fail(error, "bad dimensions " + std::to_string(width) + "x" + std::to_string(height));
  height = std::llabs(height);
  // With a 40-byte DIB header the offset must be at least 54. The upper bound also keeps the
  // subtraction below from wrapping.
  if (pixel_offset < kFileHeaderSize + dib_size || pixel_offset >= bytes.size())
    return Fail(error, "pixel data offset " + std::to_string(pixel_offset) + " is outside the file");
  // Uncompressed pixels must fit between the offset and the end of the file.
  const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
  if (!uncompressed && compression != 1 && compression != 2)
    return Fail(error, "unsupported compression " + std::to_string(compression));
  // Each run-length scheme packs indices of one size.
  if (compression == 1 && bpp != 8)
    return Fail(error, "RLE8 compression (1) needs 8 bits per pixel, not " + std::to_string(bpp));
  if (compression == 2 && bpp != 4)
    return Fail(error, "RLE4 compression (2) needs 4 bits per pixel, not " + std::to_string(bpp));
  if (uncompressed) {
    // Rows are padded to 4-byte units: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 is 3 units,
    // so 12 bytes a row.
    const std::uint64_t row = (static_cast<std::uint64_t>(bpp) * width + 31) / 32 * 4;
    const std::uint64_t needed = row * static_cast<std::uint64_t>(height);
    if (needed > bytes.size() - pixel_offset)
      return Fail(error, "pixel data needs " + std::to_string(needed) + " bytes, the file has " +
                             std::to_string(bytes.size() - pixel_offset));
  }
  info->width = static_cast<std::int32_t>(width);
  info->height = static_cast<std::int32_t>(height);
  info->bits_per_pixel = static_cast<std::uint16_t>(bpp);
  info->dib_header_size = dib_size;
  return true;
}

}  // namespace tessadon::tools
