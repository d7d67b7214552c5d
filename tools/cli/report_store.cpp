/*
 * Writes each report's images to new files and its remaining fields as one JSON line to a log, in
 * an order that makes the log line the last step. Open must succeed before Store is used: it sets
 * the folder, the next sequence number and the log. Store holds the mutex, takes a number and lets
 * StoreLocked do the writing, trying again with the next number when a file name is taken.
 * ReportSequenceOf reads back the names FileName builds, so the two must change together.
 */
#include "cli/report_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/json_codec.h"
#include "cli/schema.h"
#include "common/file_io.h"
#include "common/utc_time.h"

namespace tessadon::cli {

namespace fs = std::filesystem;
namespace hisi = com::quorvel::tessadon::hisi;
using nlohmann::ordered_json;

namespace {

constexpr const char* kPrefix = "report-";
// A minimum width: zero padding makes names sort by number up to 99999999, and longer numbers are
// written in full.
constexpr int kSequenceDigits = 8;
// Another writer in the same folder takes names too; give up after this.
constexpr int kMaxNameAttempts = 1000;

// Judges by the leading bytes, not by anything the sender declares. Each size test comes first, so
// a short or empty image falls through to ".bin".
std::string ImageExtension(const std::string& image) {
  if (image.size() >= 3 && image.compare(0, 3, "\xFF\xD8\xFF") == 0) return ".jpg";
  if (image.size() >= 8 && image.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0) return ".png";
  if (image.size() >= 2 && image.compare(0, 2, "BM") == 0) return ".bmp";
  return ".bin";
}

// Sequence 42 with the suffix "-plate1.jpg" gives "report-00000042-plate1.jpg". The buffer has
// room for the 20 digits of the largest 64-bit number.
std::string FileName(std::uint64_t sequence, const std::string& suffix) {
  char number[32];
  std::snprintf(number, sizeof number, "%0*llu", kSequenceDigits,
                static_cast<unsigned long long>(sequence));
  return kPrefix + std::string(number) + suffix;
}

// Creates `path` (never replacing a file) with `data`, on disk on return.
bool WriteNewFile(const fs::path& path, const std::string& data, bool* exists,
                  std::string* error) {
  // O_EXCL makes the check for an existing file and the creation one step, so two writers in the
  // folder cannot both get the same name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *exists = errno == EEXIST;
    *error = "cannot create " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    // A signal interrupted the write before any byte was taken, so the same range is tried again.
    // Short writes are handled by advancing `written`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + path.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    *error = "cannot save " + path.string() + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// The report's fields without its images, as JSON.
ordered_json ReportJson(const hisi::PlateInfoRequest& report) {
  // Image bytes go into files of their own, so they are dropped here before the conversion to
  // JSON. Plates keep their order, which StoreLocked needs to match them by index.
  hisi::PlateInfoRequest stripped;
  stripped.set_imagebuffer("");
  for (const hisi::BasicPlateInfo& plate : report.plateinfos()) {
    hisi::BasicPlateInfo* copy = stripped.add_plateinfos();
    *copy = plate;
    copy->clear_imagebuffer();
  }
  std::string json;
  std::string error;
  const google::protobuf::Descriptor* type = Schema::Get().FindMessage("PlateInfoRequest");
  MessageBytesToJson(*type, stripped.SerializePartialAsString(), &json, &error);
  // Parses without exceptions: unusable text gives a discarded value, which the is_object test in
  // StoreLocked turns down.
  return ordered_json::parse(json, nullptr, false);
}

}  // namespace

// Reads the digits after the prefix and ignores what follows: "report-00000042-plate1.jpg" gives
// 42. Another prefix or fewer than eight digits gives 0.
std::uint64_t ReportSequenceOf(const std::string& name) {
  const std::size_t prefix = std::strlen(kPrefix);
  if (name.size() < prefix + kSequenceDigits || name.compare(0, prefix, kPrefix) != 0) return 0;
  std::uint64_t sequence = 0;
  std::size_t i = prefix;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    // Checked before multiplying, so that sequence * 10 plus any digit still fits in 64 bits.
    if (sequence > (UINT64_MAX - 9) / 10) return 0;
    sequence = sequence * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return i - prefix >= static_cast<std::size_t>(kSequenceDigits) ? sequence : 0;
}

// Takes no lock, so it has to finish before other threads call Store.
bool ReportStore::Open(const fs::path& dir, std::string* error) {
  dir_ = dir;
  if (!tools::MakeDirectories(dir, 0755, error)) return false;
  std::error_code listing_error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, listing_error)) {
    const std::uint64_t sequence = ReportSequenceOf(entry.path().filename().string());
    // The highest number found wins, whatever the listing order: after 7, 41 and 12 the next is
    // 42. Foreign names give 0 and change nothing, as numbering starts at 1.
    if (sequence >= next_sequence_) next_sequence_ = sequence + 1;
  }
  if (listing_error) {
    *error = "cannot list " + dir.string() + ": " + listing_error.message();
    return false;
  }
  const fs::path log = dir / kLogName;
  // Opening the log now reports an unwritable one at startup instead of at the first report. The
  // directory sync below makes a newly created log's entry durable.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + log.string() + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return tools::SyncDirectory(dir, error);
}

bool ReportStore::Store(const hisi::PlateInfoRequest& report, const std::string& peer,
                        std::string* line, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    bool name_taken = false;
    // The number is used up even when the attempt fails, so the sequence may have gaps.
    const std::uint64_t sequence = next_sequence_++;
    if (StoreLocked(report, peer, sequence, line, error, &name_taken)) return true;
    // A taken name is the one failure worth another number; others, such as a full disk, end the
    // call.
    if (!name_taken) return false;
  }
  *error = "no free report name in " + dir_.string();
  return false;
}

bool ReportStore::StoreLocked(const hisi::PlateInfoRequest& report, const std::string& peer,
                              std::uint64_t sequence, std::string* line, std::string* error,
                              bool* name_taken) {
  std::vector<fs::path> created;
  // Removes the files this attempt created, then syncs the folder so that the removal lasts too.
  // Its own sync error is dropped, to keep the one that caused the undo.
  auto undo = [&created, this] {
    for (const fs::path& path : created) ::unlink(path.c_str());
    std::string ignored;
    if (!created.empty()) tools::SyncDirectory(dir_, &ignored);
  };
  // Saves one image and notes its path in `where`. An empty image makes no file and is noted as
  // null.
  auto save = [&](const std::string& image, const std::string& suffix, ordered_json* where) {
    if (image.empty()) {
      (*where)["image"] = nullptr;
      return true;
    }
    const fs::path path = dir_ / FileName(sequence, suffix + ImageExtension(image));
    if (!WriteNewFile(path, image, name_taken, error)) return false;
    created.push_back(path);
    (*where)["image"] = path.string();
    return true;
  };

  ordered_json fields = ReportJson(report);
  ordered_json json = {{"seq", sequence},
                       {"received", tools::FormatUtcTime(std::time(nullptr))},
                       {"peer", peer}};
  if (!save(report.imagebuffer(), "", &json)) {
    undo();
    return false;
  }
  json["image_bytes"] = report.imagebuffer().size();
  ordered_json plates = ordered_json::array();
  if (fields.is_object() && fields.contains("plateinfos")) plates = fields["plateinfos"];
  for (int i = 0; i < report.plateinfos_size(); ++i) {
    const hisi::BasicPlateInfo& plate = report.plateinfos(i);
    if (!plate.has_imagebuffer()) continue;
    // File names count plates from 1, the JSON list from 0: plates[0] belongs to "-plate1". If
    // this name is taken, the images saved so far are removed and the whole report starts over
    // under the next number.
    if (!save(plate.imagebuffer(), "-plate" + std::to_string(i + 1), &plates[i])) {
      undo();
      return false;
    }
  }
  json["plateinfos"] = plates;
  // The folder is synced before the log is written, so that a logged path does not point to a file
  // whose directory entry a crash could still lose.
  if (!tools::SyncDirectory(dir_, error)) {
    undo();
    return false;
  }
  *line = json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  if (!tools::AppendDurably(dir_ / kLogName, *line + "\n", error)) {
    undo();
    return false;
  }
  return true;
}

}  // namespace tessadon::cli
