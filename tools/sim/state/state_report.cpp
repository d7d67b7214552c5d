/*
 * Builds one JSON object from a state folder, with an entry for each kind of stored state.
 * ReportState opens the store for inspection and passes it to Report, which runs a table of part
 * functions over it; each part reads through the store and fills its own entry. State that was
 * never written shows as null or another empty value, while a failed read ends the run with its
 * message. Nothing is kept between calls.
 */
#include "sim/state/state_report.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/image/bmp.h"
#include "common/crypto/sha256.h"
#include "gens/devmgt.pb.h"
#include "sim/state/block_file.h"
#include "sim/state/state_store.h"

namespace tessadon::sim {
namespace {

namespace fs = std::filesystem;
namespace pb = com::quorvel::tessadon::hisi;
using nlohmann::json;

// Stored blocks are arbitrary bytes, and nlohmann's dump throws by default on a string that is not
// UTF-8, so they go out as hex.
json Block(const std::string& bytes) {
  return {{"bytes", bytes.size()}, {"hex", tools::ToHex(bytes)}};
}

// Each part of the report: false (with *error) when the store cannot be
// read.
using Part = bool (*)(const StateStore& store, json* part, std::string* error);

bool SettingsPart(const StateStore& store, json* part, std::string* error) {
  Settings settings;
  bool present = false;
  if (!store.LoadSettings(&settings, &present, error)) return false;
  if (!present) {
    *part = nullptr;
    return true;
  }
  json s = SettingsToJson(settings);
  // Erasing an absent key does nothing, so this needs no check. The two entries set below carry
  // enum names in place of numbers.
  s.erase("format");
  s["wdr_mode"] = pb::WdrSwitchMessage_WdrMode_Name(
      static_cast<pb::WdrSwitchMessage_WdrMode>(settings.wdr_mode));
  s["rotation"] = pb::RotationMessage_RotationE_Name(
      static_cast<pb::RotationMessage_RotationE>(settings.rotation));
  *part = std::move(s);
  return true;
}

bool CredentialsPart(const StateStore& store, json* part, std::string* error) {
  std::optional<tools::Credentials> credentials;
  if (!store.LoadCredentials(&credentials, error)) return false;
  *part = credentials ? json{{"user", credentials->user}, {"iterations", credentials->iterations}}
                      : json(nullptr);
  return true;
}

// Only the key's size: its bytes are never read.
bool KeyPart(const StateStore& store, json* part, std::string* error) {
  std::optional<std::size_t> key_size;
  if (!store.KeySize(&key_size, error)) return false;
  *part = key_size ? json{{"installed", true}, {"bytes", *key_size}} : json{{"installed", false}};
  return true;
}

bool IicPart(const StateStore& store, json* part, std::string* error) {
  std::string bytes;
  bool present = false;
  if (!store.ReadIic(&bytes, &present, error)) return false;
  *part = present ? Block(bytes) : json(nullptr);
  return true;
}

bool PrefsPart(const StateStore& store, json* part, std::string* error) {
  std::string bytes;
  if (!store.ReadPrefs(&bytes, error)) return false;
  PrefBlocks prefs;
  if (!DecodePrefBlocks(bytes, &prefs)) {
    *error = "prefs.bin is damaged";
    return false;
  }
  *part = json::object();
  for (const auto& [type, block] : prefs) {
    // Protobuf gives an empty name for a number the enum does not declare. The decimal fallback
    // keeps such blocks apart: undeclared types 900 and 901 get the keys "900" and "901" instead
    // of sharing one empty key.
    std::string name = pb::AppPref_AppPrefType_Name(static_cast<pb::AppPref_AppPrefType>(type));
    (*part)[name.empty() ? std::to_string(type) : name] = Block(block);
  }
  return true;
}

bool AttrsPart(const StateStore& store, json* part, std::string* error) {
  std::vector<StoredAttr> stored_attrs;
  if (!store.ListAttrs(&stored_attrs, error)) return false;
  *part = json::array();
  for (const StoredAttr& attr : stored_attrs) {
    json a = Block(attr.bytes);
    a["type"] =
        pb::DeviceAttrs_DeviceAttrType_Name(static_cast<pb::DeviceAttrs_DeviceAttrType>(attr.type));
    a["channel"] = attr.channel;
    part->push_back(a);
  }
  return true;
}

bool LogoPart(const StateStore& store, json* part, std::string* error) {
  std::string bytes;
  bool present = false;
  if (!store.ReadLogo(&bytes, &present, error)) return false;
  // An empty file has no position byte. It must be caught here, since substr(1) below would throw
  // on an empty string.
  if (!present || bytes.empty()) {
    *part = nullptr;
    return true;
  }
  json logo;
  // Going through unsigned char keeps a high byte positive: 0xFF becomes 255, not -1, where char
  // is signed.
  logo["position"] = pb::OSDMessage_OSDPosition_Name(
      static_cast<pb::OSDMessage_OSDPosition>(static_cast<unsigned char>(bytes[0])));
  std::string_view bmp = std::string_view(bytes).substr(1);
  logo["bytes"] = bmp.size();
  tools::BmpInfo info;
  std::string bmp_error;
  // An image that does not parse is not a failure of the report: the position and byte count stay,
  // and only the dimensions are left out.
  if (tools::ParseBmp(bmp, &info, &bmp_error)) {
    logo["width"] = info.width;
    logo["height"] = info.height;
    logo["bits_per_pixel"] = info.bits_per_pixel;
  }
  *part = std::move(logo);
  return true;
}

bool UploadsPart(const StateStore& store, json* part, std::string* error) {
  std::vector<UploadedFile> uploads;
  if (!store.ListUploads(&uploads, error)) return false;
  // Sorting both areas together by name is enough, because the loop below splits them without
  // changing their order.
  std::sort(uploads.begin(), uploads.end(),
            [](const UploadedFile& a, const UploadedFile& b) { return a.name < b.name; });
  json files = json::array(), models = json::array();
  // Plain file sizes, not the whole blocks the quota counts: files of 10 and 5000 bytes add up to
  // 5010 here, but are charged 4096 + 8192 = 12288.
  std::uint64_t used = 0;
  for (const UploadedFile& f : uploads) {
    (f.model ? models : files).push_back({{"name", f.name}, {"bytes", f.bytes}});
    used += f.bytes;
  }
  *part = {{"files", files}, {"models", models}, {"used_bytes", used}};
  return true;
}

bool ReportsPart(const StateStore& store, json* part, std::string* error) {
  ReportCounts counts;
  if (!store.InspectReports(&counts, error)) return false;
  *part = {{"queued", counts.queued},       {"queued_bytes", counts.queued_bytes},
           {"delivered", counts.delivered}, {"retried", counts.retried},
           {"dropped", counts.dropped},     {"refused", counts.refused}};
  return true;
}

bool Report(const StateStore& store, json* report, std::string* error) {
  // The order decides which failure is reported first, not how the output is laid out:
  // nlohmann::json keeps object keys sorted.
  static const std::pair<const char*, Part> kParts[] = {
      {"settings", SettingsPart}, {"credentials", CredentialsPart}, {"3des_key", KeyPart},
      {"iic_user_data", IicPart}, {"app_prefs", PrefsPart},         {"device_attrs", AttrsPart},
      {"osd_logo", LogoPart},     {"uploads", UploadsPart},         {"plate_reports", ReportsPart}};
  json r;
  r["state_dir"] = store.path().string();
  for (const auto& [name, part] : kParts) {
    // Indexing creates the entry as null and the part fills it in place. The object under
    // construction is local, so a failing part leaves *report untouched.
    if (!part(store, &r[name], error)) return false;
  }
  *report = std::move(r);
  return true;
}

}  // namespace

bool ReportState(const fs::path& dir, json* report, std::string* error) {
  std::unique_ptr<StateStore> store =
      StateStore::Open(dir, StateStore::Access::kInspect, StoreLimits{}, error);
  if (!store) return false;
  // Messages from the parts name at most a file within the folder, so the folder is put in front
  // here. Open's own message is passed on unchanged.
  if (Report(*store, report, error)) return true;
  *error = dir.string() + ": " + *error;
  return false;
}

}  // namespace tessadon::sim
