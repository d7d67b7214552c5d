/*
 * Turns a state folder on disk into one JSON report. ReportState goes through the folder's parts
 * in turn, from settings to uploads, reading several of them through ReadIfPresent into one shared
 * buffer and showing raw contents as a size and hex through Block. An absent part shows as null,
 * empty or not installed, while a settings, key or preference file that is there but cannot be
 * read ends the report with false.
 */
#include "sim/state_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/bmp.h"
#include "common/file_io.h"
#include "common/secret_input.h"
#include "common/sha256.h"
#include "gens/devmgt.pb.h"
#include "sim/block_file.h"
#include "sim/credentials.h"
#include "sim/settings.h"
#include "sim/upload_store.h"

namespace tessadon::sim {
namespace {

namespace fs = std::filesystem;
namespace pb = com::quorvel::tessadon::hisi;
using nlohmann::json;

// A missing file is a success with *present false and *bytes untouched, so a caller that reuses a
// buffer has to clear it first.
bool ReadIfPresent(const fs::path& path, std::string* bytes, bool* present, std::string* error) {
  std::error_code ec;
  *present = fs::exists(path, ec);
  return !*present || tools::ReadFile(path, bytes, error);
}

json Block(const std::string& bytes) {
  return {{"bytes", bytes.size()}, {"hex", tools::ToHex(bytes)}};
}

}  // namespace

// The report is built in a local value and moved into *report only at the end, so on false *report
// is still as the caller left it.
bool ReportState(const fs::path& dir, json* report, std::string* error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir.string() + " is not a state folder";
    return false;
  }
  json r;
  r["state_dir"] = dir.string();

  Settings settings;
  std::error_code ec;
  if (fs::exists(dir / "settings.json", ec)) {
    if (!LoadSettings(dir / "settings.json", &settings, error)) return false;
    json s = SettingsToJson(settings);
    s.erase("format");
    // The stored numbers give way to their enum names; a number the enum does not define comes out
    // as an empty string.
    s["wdr_mode"] = pb::WdrSwitchMessage_WdrMode_Name(
        static_cast<pb::WdrSwitchMessage_WdrMode>(settings.wdr_mode));
    s["rotation"] = pb::RotationMessage_RotationE_Name(
        static_cast<pb::RotationMessage_RotationE>(settings.rotation));
    r["settings"] = s;
  } else {
    r["settings"] = nullptr;
  }

  if (fs::exists(dir / "credentials", ec)) {
    Credentials c;
    if (!LoadCredentials(dir / "credentials", &c, error)) return false;
    r["credentials"] = {{"user", c.user}, {"iterations", c.iterations}};
  } else {
    r["credentials"] = nullptr;
  }

  std::string bytes;
  bool present = false;
  if (!ReadIfPresent(dir / "3des.key", &bytes, &present, error)) return false;
  r["3des_key"] = present ? json{{"installed", true}, {"bytes", bytes.size()}}
                          : json{{"installed", false}};
  // Only the key's size is reported. The buffer is used again below, and clear() alone would leave
  // the key's characters in its memory.
  tools::WipeSecret(&bytes);

  bytes.clear();
  if (!ReadIfPresent(dir / "iic.bin", &bytes, &present, error)) return false;
  r["iic_user_data"] = present ? Block(bytes) : json(nullptr);

  bytes.clear();
  if (!ReadIfPresent(dir / "prefs.bin", &bytes, &present, error)) return false;
  PrefBlocks prefs;
  if (!DecodePrefBlocks(bytes, &prefs)) {
    *error = (dir / "prefs.bin").string() + " is damaged";
    return false;
  }
  json pref_report = json::object();
  for (const auto& [type, block] : prefs) {
    std::string name = pb::AppPref_AppPrefType_Name(static_cast<pb::AppPref_AppPrefType>(type));
    // A type the enum has no name for is keyed by its number, so its block still shows.
    pref_report[name.empty() ? std::to_string(type) : name] = Block(block);
  }
  r["app_prefs"] = pref_report;

  json attrs = json::array();
  std::vector<fs::path> attr_files;
  for (const auto& entry : fs::directory_iterator(dir / "attrs", ec)) attr_files.push_back(entry.path());
  // Directory order is unspecified, so the paths are sorted to keep the report stable. The order
  // is that of text: "10-0" comes before "2-0".
  std::sort(attr_files.begin(), attr_files.end());
  for (const fs::path& path : attr_files) {
    int type = 0, channel = 0;
    // The name carries the type and channel: "3-1" is type 3, channel 1. Names that do not start
    // that way are skipped.
    if (std::sscanf(path.filename().c_str(), "%d-%d", &type, &channel) != 2) continue;
    bytes.clear();
    if (!tools::ReadFile(path, &bytes, error)) return false;
    json a = Block(bytes);
    a["type"] = pb::DeviceAttrs_DeviceAttrType_Name(static_cast<pb::DeviceAttrs_DeviceAttrType>(type));
    a["channel"] = channel;
    attrs.push_back(a);
  }
  r["device_attrs"] = attrs;

  bytes.clear();
  if (!ReadIfPresent(dir / "osd_logo", &bytes, &present, error)) return false;
  if (present && !bytes.empty()) {
    json logo;
    // The first byte is the position and the rest is the bitmap. Going through unsigned char keeps
    // a byte such as 0xC8 at 200 where a signed char would give -56.
    logo["position"] = pb::OSDMessage_OSDPosition_Name(
        static_cast<pb::OSDMessage_OSDPosition>(static_cast<unsigned char>(bytes[0])));
    std::string_view bmp = std::string_view(bytes).substr(1);
    logo["bytes"] = bmp.size();
    tools::BmpInfo info;
    std::string bmp_error;
    // A bitmap that does not parse is no error: the logo is still reported, without its
    // dimensions.
    if (tools::ParseBmp(bmp, &info, &bmp_error)) {
      logo["width"] = info.width;
      logo["height"] = info.height;
      logo["bits_per_pixel"] = info.bits_per_pixel;
    }
    r["osd_logo"] = logo;
  } else {
    r["osd_logo"] = nullptr;
  }

  json files = json::array(), models = json::array();
  std::uint64_t used = 0;
  auto uploads = ListUploads(dir);
  std::sort(uploads.begin(), uploads.end(),
            [](const UploadedFile& a, const UploadedFile& b) { return a.name < b.name; });
  for (const UploadedFile& f : uploads) {
    (f.model ? models : files).push_back({{"name", f.name}, {"bytes", f.bytes}});
    used += f.bytes;
  }
  r["uploads"] = {{"files", files}, {"models", models}, {"used_bytes", used}};
  *report = std::move(r);
  return true;
}

}  // namespace tessadon::sim
