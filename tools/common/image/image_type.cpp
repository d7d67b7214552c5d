/*
 * Matches an image's first bytes against known signatures in turn; substr clamps, so an image
 * shorter than a signature just fails to match it.
 */
#include "common/image/image_type.h"

namespace tessadon::tools {

std::string ImageExtension(std::string_view image) {
  auto starts = [&](std::string_view signature) {
    return image.substr(0, signature.size()) == signature;
  };
  if (starts("\xFF\xD8\xFF")) return ".jpg";
  if (starts("\x89PNG\r\n\x1A\n")) return ".png";
  if (starts("BM")) return ".bmp";
  return ".bin";
}

}  // namespace tessadon::tools
