// A report store filled for the web tests: pictures whose size is known,
// boxes at known places, hostile plate numbers, colours and camera names,
// and reads spread over the last hours in known counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tessadon_test {

inline constexpr const char* kHostilePlate = "<img src=x onerror=alert(1)>";
inline constexpr const char* kHostileColour = "\"><script>alert(2)</script>";
// A camera named by a peer that is no IP address: the peer itself.
inline constexpr const char* kHostileCamera = "unix:<svg onload=alert(3)>";
inline constexpr const char* kCamera = "192.0.2.10";
inline constexpr int kPictureWidth = 640;
inline constexpr int kPictureHeight = 360;

struct FilledPlate {
  std::string plate;
  double xmin, ymin, xmax, ymax;
};

struct FilledReport {
  std::int64_t id = 0;
  std::int64_t received_at = 0;
  std::string camera;
  std::string image_sha256;
  std::vector<FilledPlate> plates;
};

struct FilledStore {
  std::string store;  // "sqlite:PATH"
  std::vector<FilledReport> reports;
  // Plates of kCamera by the hour they were read in.
  std::map<std::int64_t, std::int64_t> camera_hours;
};

// A 24-bit BMP of one colour.
std::string MakeBmp(int width, int height, unsigned char red, unsigned char green,
                    unsigned char blue);

// Fills a new SQLite store in `dir` (images as files there). False with
// *error when the store cannot be written.
bool FillWebStore(const std::filesystem::path& dir, FilledStore* filled, std::string* error);

// The store as JSON, for the browser test.
std::string FilledStoreJson(const FilledStore& filled);

}  // namespace tessadon_test
