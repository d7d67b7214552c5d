// A synthetic camera frame: a road scene with a car whose plate shows the
// given text, encoded as JPEG.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessadon::sim {

struct Rgb {
  unsigned char r, g, b;
};

struct PlateDrawing {
  std::string text;  // digits, capital letters, '-' and ' '; others draw as blanks
  Rgb background;
  Rgb ink;
  // Where the plate goes, in pixels of the image.
  int x = 0, y = 0, width = 0, height = 0;
};

// An image of width x height pixels with every plate drawn in its place.
// False with *error when the sizes are unusable or the encoder fails.
bool RenderPlateScene(int width, int height, const std::vector<PlateDrawing>& plates,
                      std::string* jpeg, std::string* error);

}  // namespace tessadon::sim
