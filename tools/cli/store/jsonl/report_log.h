// reports.jsonl: one JSON line per acknowledged report, in the order the
// reports were acknowledged. A line goes out in one write and is synced
// before its report is answered. A line cut short (the process killed in the
// middle of a write, a full disk) was never acknowledged; it is cut off before
// anything else is appended, so no line is ever glued onto a fragment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs/private_folder.h"

namespace tessadon::cli {

class ReportLog {
 public:
  static constexpr const char* kName = "reports.jsonl";

  // The seq and "sha256" of a complete line, oldest first.
  using DigestSink = std::function<void(std::uint64_t sequence, std::string_view sha256_hex)>;

  // Opens the log in `folder` (creating it, mode 0600), which must outlive
  // this. Refuses a symbolic link or anything but a plain file. Cuts an
  // incomplete last line (or one with NUL bytes: torn by a power cut) and
  // reads the highest seq of the lines, handing each whole line's digest,
  // where it has one, to `digests`.
  bool Open(const tools::PrivateFolder* folder, std::vector<std::string>* warnings,
            std::string* error, const DigestSink& digests = {});

  // The highest "seq" of the complete lines found by Open (0: none).
  std::uint64_t highest_sequence() const { return highest_sequence_; }

  // Appends `line` and its line end, synced. On failure the log is cut back
  // to what it was. Not for concurrent use.
  bool Append(std::string_view line, std::vector<std::string>* warnings, std::string* error);

 private:
  int OpenFile(int flags, std::string* error) const;
  bool CutTornLine(int fd, std::uint64_t keep, std::uint64_t size,
                   std::vector<std::string>* warnings, std::string* error) const;
  std::string Path() const;

  const tools::PrivateFolder* folder_ = nullptr;
  std::uint64_t highest_sequence_ = 0;
};

// The seq at the start of a log line ({"seq":N,...), or 0.
std::uint64_t SequenceOfLine(std::string_view line);
// The 64 hexadecimal digits of {"seq":N,"sha256":"...", or "".
std::string_view DigestOfLine(std::string_view line);

}  // namespace tessadon::cli
