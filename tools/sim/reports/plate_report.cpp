#include "sim/reports/plate_report.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "sim/reports/plate_image.h"

namespace tessadon::sim {
namespace {

namespace pb = com::quorvel::tessadon::hisi;

struct PlateStyle {
  const char* name;
  Rgb background;
  Rgb ink;
  int type;
};

constexpr PlateStyle kStyles[] = {
    {"blue", {20, 60, 170}, {245, 245, 245}, 1},
    {"yellow", {240, 200, 30}, {15, 15, 15}, 2},
    {"white", {240, 240, 240}, {15, 15, 15}, 3},
    {"green", {60, 170, 90}, {15, 15, 15}, 4},
};

// The images are kept small; boxes are scaled to the frame.
constexpr int kImageMaxWidth = 960;

std::string PlateNumber(std::mt19937* random) {
  static const char kLetters[] = "ABCDEFGHJKLMNPRSTUVWXYZ";
  std::uniform_int_distribution<int> letter(0, sizeof kLetters - 2);
  std::uniform_int_distribution<int> digit(0, 9);
  std::string text;
  text += kLetters[letter(*random)];
  text += kLetters[letter(*random)];
  for (int i = 0; i < 3; ++i) text += static_cast<char>('0' + digit(*random));
  text += kLetters[letter(*random)];
  text += kLetters[letter(*random)];
  return text;
}

}  // namespace

bool MakePlateReport(const ReportFrame& frame, std::mt19937* random, std::int32_t* next_seq,
                     pb::PlateInfoRequest* report, std::string* error) {
  int divisor = std::max(1, (frame.width + kImageMaxWidth - 1) / kImageMaxWidth);
  int image_width = std::max(16, frame.width / divisor);
  int image_height = std::max(16, frame.height / divisor);
  float scale = static_cast<float>(frame.width) / static_cast<float>(image_width);

  // Plates sit in the anchor box, side by side when there are two.
  int count = std::uniform_int_distribution<int>(1, 4)(*random) == 4 ? 2 : 1;
  int area_x = static_cast<int>(frame.xmin / scale);
  int area_y = static_cast<int>(frame.ymin / scale);
  int area_w = std::max(8, static_cast<int>((frame.xmax - frame.xmin) / scale));
  int area_h = std::max(4, static_cast<int>((frame.ymax - frame.ymin) / scale));
  int slot_w = area_w / count;
  int plate_w = std::max(8, std::min(slot_w * 3 / 5, image_width / 5));
  int plate_h = std::max(4, plate_w * 2 / 9);

  std::vector<PlateDrawing> drawings;
  report->Clear();
  for (int i = 0; i < count; ++i) {
    const PlateStyle& style = kStyles[std::uniform_int_distribution<int>(0, 3)(*random)];
    PlateDrawing d;
    d.text = PlateNumber(random);
    d.background = style.background;
    d.ink = style.ink;
    d.width = plate_w;
    d.height = plate_h;
    int room_x = std::max(0, slot_w - plate_w);
    int room_y = std::max(0, area_h - plate_h);
    d.x = area_x + i * slot_w + std::uniform_int_distribution<int>(0, room_x)(*random);
    d.y = area_y + std::uniform_int_distribution<int>(room_y / 3, room_y)(*random);
    drawings.push_back(d);

    pb::BasicPlateInfo* plate = report->add_plateinfos();
    plate->set_plateno(d.text);
    plate->set_platenobytes(d.text);
    plate->set_platecolorname(style.name);
    plate->set_xmin(static_cast<float>(d.x) * scale);
    plate->set_ymin(static_cast<float>(d.y) * scale);
    plate->set_xmax(static_cast<float>(d.x + d.width) * scale);
    plate->set_ymax(static_cast<float>(d.y + d.height) * scale);
    plate->set_confidence(std::uniform_real_distribution<float>(0.80f, 0.995f)(*random));
    if (std::uniform_int_distribution<int>(0, 2)(*random) == 0) {
      pb::Speed* speed = plate->mutable_speed();
      int limit = std::uniform_int_distribution<int>(0, 1)(*random) ? 60 : 80;
      int value = std::uniform_int_distribution<int>(limit - 30, limit + 25)(*random);
      speed->set_value(value);
      speed->set_limitation(limit);
      speed->set_status(value > limit ? 1 : 0);
    }
    plate->set_direction(std::uniform_int_distribution<int>(0, 1)(*random));
    plate->set_platetype(style.type);
    plate->set_anchorboxno(0);
    plate->set_peernum(count);
    plate->set_seq(*next_seq);
    *next_seq = *next_seq == std::numeric_limits<std::int32_t>::max() ? 0 : *next_seq + 1;
  }
  return RenderPlateScene(image_width, image_height, drawings, report->mutable_imagebuffer(),
                          error);
}

}  // namespace tessadon::sim
