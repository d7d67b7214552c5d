// The kind of an image by its first bytes, for the names of image files.
#pragma once

#include <string>
#include <string_view>

namespace tessadon::tools {

// ".jpg", ".png" or ".bmp" by the image's signature; ".bin" for others.
std::string ImageExtension(std::string_view image);

}  // namespace tessadon::tools
