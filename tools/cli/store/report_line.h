// The JSON line of a stored report: its fields in the schema's JSON mapping,
// with the paths of the saved files in place of the images. Written plate by
// plate, so that a report of many plates never becomes one big document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gens/devmgt.pb.h"

namespace tessadon::cli {

// Where the images of a report went; "" for an image that is empty or absent.
struct ReportImages {
  std::string report;
  std::vector<std::string> plates;  // by plate; may be shorter than the plates
};

// What tells one report from another: the SHA-256 of its serialised bytes,
// and for a report stored before, the seq it was first stored under.
struct ReportDigest {
  std::string sha256_hex;
  std::uint64_t repeat_of = 0;
};

// {"seq":..,"sha256":..,["repeat":true,"repeat_of":..,]"received":..,"peer":..,
// "image":..,"image_bytes":..,"plateinfos":[..]} without the line end.
std::string ReportLine(const com::quorvel::tessadon::hisi::PlateInfoRequest& report,
                       std::uint64_t sequence, const ReportDigest& digest,
                       const std::string& received, const std::string& peer,
                       const ReportImages& images);

}  // namespace tessadon::cli
