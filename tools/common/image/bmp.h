// Structural check of a Windows bitmap (BMP) file, as the OSD logo must be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessadon::tools {

struct BmpInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;  // absolute value; negative in the file means top-down
  std::uint16_t bits_per_pixel = 0;
  std::uint32_t dib_header_size = 0;
};

// True when `bytes` is a well-formed BMP: the "BM" signature, a file size
// field equal to the byte count, a pixel-data offset inside the file with
// room for the pixels, a known DIB header (12, 40, 52, 56, 108 or 124 bytes),
// positive dimensions, a bit depth of 1, 4, 8, 16, 24 or 32, and run-length
// compression only at its own depth (RLE8 at 8 bits, RLE4 at 4).
// Otherwise false and *error says which of these failed.
bool ParseBmp(std::string_view bytes, BmpInfo* info, std::string* error);

}  // namespace tessadon::tools
