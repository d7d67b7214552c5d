// The pixel size of a stored picture, read from its header, so that a page
// can lay the plates' boxes over it in the picture's own coordinates.
#pragma once

#include <string>
#include <string_view>

namespace tessadon::cli::web {

struct ImageInfo {
  std::string content_type;  // "image/jpeg", "image/png", "image/bmp"; "" for none known
  int width = 0;             // 0 when the header does not say
  int height = 0;
};

// The type by the magic bytes and, where the header holds it, the size.
ImageInfo InspectImage(std::string_view bytes);

}  // namespace tessadon::cli::web
