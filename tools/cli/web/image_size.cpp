#include "cli/web/image_size.h"

#include <cstdint>
#include <cstdlib>

namespace tessadon::cli::web {

namespace {

std::uint32_t Big(std::string_view b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::int64_t Little32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return static_cast<std::int32_t>(v);
}

// Sizes past this are no camera's picture (and would not fit an int).
constexpr std::int64_t kMostPixels = 1 << 16;

void SetSize(ImageInfo* info, std::int64_t width, std::int64_t height) {
  if (width > 0 && height > 0 && width <= kMostPixels && height <= kMostPixels) {
    info->width = static_cast<int>(width);
    info->height = static_cast<int>(height);
  }
}

// The first start-of-frame marker's height and width.
void JpegSize(std::string_view b, ImageInfo* info) {
  std::size_t at = 2;
  while (at + 9 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return;
    const unsigned char marker = static_cast<unsigned char>(b[at + 1]);
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    const std::size_t length = Big(b, at + 2, 2);
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC;
    if (frame) {
      SetSize(info, Big(b, at + 7, 2), Big(b, at + 5, 2));
      return;
    }
    if (length < 2) return;
    at += 2 + length;
  }
}

}  // namespace

ImageInfo InspectImage(std::string_view b) {
  ImageInfo info;
  const auto starts = [&](std::string_view signature) {
    return b.substr(0, signature.size()) == signature;
  };
  if (starts("\xFF\xD8\xFF")) {
    info.content_type = "image/jpeg";
    JpegSize(b, &info);
  } else if (starts("\x89PNG\r\n\x1A\n")) {
    info.content_type = "image/png";
    if (b.size() >= 24 && b.substr(12, 4) == "IHDR") SetSize(&info, Big(b, 16, 4), Big(b, 20, 4));
  } else if (starts("BM")) {
    info.content_type = "image/bmp";
    // The 40-byte header and its larger successors; the height is negative
    // for rows stored top down.
    if (b.size() >= 26 && Little32(b, 14) >= 40) {
      SetSize(&info, Little32(b, 18), std::llabs(Little32(b, 22)));
    }
  }
  return info;
}

}  // namespace tessadon::cli::web
