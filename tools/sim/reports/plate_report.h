// Synthetic plate reports: one or two plates with believable fields and an
// image that shows them.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "gens/devmgt.pb.h"

namespace tessadon::sim {

struct ReportFrame {
  int width = 1920;   // frame size; plate boxes are in its pixels
  int height = 1080;
  // Where plates are looked for; the whole frame when it is the whole frame.
  float xmin = 0, ymin = 0, xmax = 1920, ymax = 1080;
};

// Fills *report; `next_seq` numbers the plates and is advanced by their
// count. False with *error only when the image cannot be made.
bool MakePlateReport(const ReportFrame& frame, std::mt19937* random, std::int32_t* next_seq,
                     com::quorvel::tessadon::hisi::PlateInfoRequest* report, std::string* error);

}  // namespace tessadon::sim
