#include "sim/reports/plate_image.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace tessadon::sim {
namespace {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kMaxSide = 8192;

// 5x7 glyphs, one byte per row, the top bit of the five on the left.
struct Glyph {
  char c;
  unsigned char rows[kGlyphHeight];
};

constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
};

const unsigned char* GlyphRows(char c) {
  for (const Glyph& g : kFont)
    if (g.c == c) return g.rows;
  return nullptr;
}

class Canvas {
 public:
  Canvas(int width, int height)
      : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height * 3) {}

  void Fill(int x, int y, int w, int h, Rgb color) {
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
    for (int row = y0; row < y1; ++row)
      for (int col = x0; col < x1; ++col) Set(col, row, color);
  }

  // A vertical gradient from `top` to `bottom` over rows y..y+h.
  void Gradient(int y, int h, Rgb top, Rgb bottom) {
    for (int row = std::max(y, 0); row < std::min(y + h, height_); ++row) {
      int t = h > 1 ? (row - y) * 255 / (h - 1) : 0;
      Rgb c{Mix(top.r, bottom.r, t), Mix(top.g, bottom.g, t), Mix(top.b, bottom.b, t)};
      Fill(0, row, width_, 1, c);
    }
  }

  void Text(const std::string& text, int x, int y, int scale, Rgb ink) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char* rows = GlyphRows(text[i]);
      int left = x + static_cast<int>(i) * (kGlyphWidth + 1) * scale;
      if (rows == nullptr) continue;
      for (int r = 0; r < kGlyphHeight; ++r)
        for (int c = 0; c < kGlyphWidth; ++c)
          if (rows[r] & (0x10 >> c)) Fill(left + c * scale, y + r * scale, scale, scale, ink);
    }
  }

  const unsigned char* Row(int y) const { return &pixels_[static_cast<std::size_t>(y) * width_ * 3]; }

 private:
  static unsigned char Mix(unsigned char a, unsigned char b, int t) {
    return static_cast<unsigned char>((a * (255 - t) + b * t) / 255);
  }
  void Set(int x, int y, Rgb c) {
    unsigned char* p = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  int width_, height_;
  std::vector<unsigned char> pixels_;
};

void DrawPlate(Canvas* canvas, const PlateDrawing& plate) {
  // The car body around the plate, then the plate with a dark rim.
  canvas->Fill(plate.x - plate.width, plate.y - plate.height * 3, plate.width * 3,
               plate.height * 5, Rgb{70, 78, 92});
  canvas->Fill(plate.x - plate.width / 2, plate.y - plate.height * 3, plate.width * 2,
               plate.height * 2, Rgb{40, 50, 64});
  canvas->Fill(plate.x - 2, plate.y - 2, plate.width + 4, plate.height + 4, Rgb{20, 20, 20});
  canvas->Fill(plate.x, plate.y, plate.width, plate.height, plate.background);
  int chars = std::max<int>(1, static_cast<int>(plate.text.size()));
  int scale = std::max(1, std::min(plate.width / (chars * (kGlyphWidth + 1) + 1),
                                   plate.height * 3 / (kGlyphHeight * 4)));
  int text_width = chars * (kGlyphWidth + 1) * scale - scale;
  int text_height = kGlyphHeight * scale;
  canvas->Text(plate.text, plate.x + (plate.width - text_width) / 2,
               plate.y + (plate.height - text_height) / 2, scale, plate.ink);
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Kept apart from the objects with destructors: longjmp must not skip any.
bool Encode(const Canvas& canvas, int width, int height, unsigned char** out,
            unsigned long* out_size, std::string* error) {
  jpeg_compress_struct info;
  JpegError jerr;
  info.err = jpeg_std_error(&jerr.manager);
  jerr.manager.error_exit = OnJpegError;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&info);
    *error = std::string("JPEG encoder: ") + jerr.message;
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(canvas.Row(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

bool RenderPlateScene(int width, int height, const std::vector<PlateDrawing>& plates,
                      std::string* jpeg, std::string* error) {
  if (width < 16 || height < 16 || width > kMaxSide || height > kMaxSide) {
    *error = "image size " + std::to_string(width) + "x" + std::to_string(height) +
             " is outside 16 to " + std::to_string(kMaxSide);
    return false;
  }
  Canvas canvas(width, height);
  // Sky, then the road with its lane marks.
  canvas.Gradient(0, height / 3, Rgb{150, 185, 220}, Rgb{205, 215, 225});
  canvas.Gradient(height / 3, height - height / 3, Rgb{95, 95, 100}, Rgb{60, 60, 64});
  for (int x = width / 16; x < width; x += width / 4)
    canvas.Fill(x, height * 5 / 6, width / 10, std::max(2, height / 90), Rgb{230, 230, 230});
  for (const PlateDrawing& plate : plates) DrawPlate(&canvas, plate);

  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool ok = Encode(canvas, width, height, &buffer, &size, error);
  if (ok) jpeg->assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return ok;
}

}  // namespace tessadon::sim
