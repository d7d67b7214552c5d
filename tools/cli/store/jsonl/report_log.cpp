#include "cli/store/jsonl/report_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tessadon::cli {

namespace {

constexpr std::string_view kLineStart = "{\"seq\":";
constexpr std::string_view kDigestKey = "\"sha256\":\"";
constexpr std::size_t kDigestDigits = 64;
// Enough of a line's start for its seq (20 digits at most) and digest.
constexpr std::size_t kHeadBytes = 128;
constexpr std::size_t kChunkBytes = 1 << 20;

std::string Errno() { return std::strerror(errno); }

// Reads the seq of every complete line and where the last one ends, looking
// only at the start of each line, and for NUL bytes in all of it.
class LineScanner {
 public:
  explicit LineScanner(const ReportLog::DigestSink& digests) : digests_(digests) {}

  void Feed(const char* data, std::size_t size) {
    const char* const end = data + size;
    while (data < end) {
      if (skipping_) {
        const void* found = std::memchr(data, '\n', static_cast<std::size_t>(end - data));
        const char* stop = found == nullptr ? end : static_cast<const char*>(found);
        zeros_ = zeros_ || std::memchr(data, '\0', static_cast<std::size_t>(stop - data)) != nullptr;
        if (found == nullptr) {
          offset_ += static_cast<std::uint64_t>(end - data);
          return;
        }
        const char* next = static_cast<const char*>(found) + 1;
        offset_ += static_cast<std::uint64_t>(next - data);
        data = next;
        EndLine();
        continue;
      }
      const char c = *data++;
      ++offset_;
      if (c == '\n') {
        EndLine();
        continue;
      }
      zeros_ = zeros_ || c == '\0';
      head_.push_back(c);
      skipping_ = head_.size() == kHeadBytes;
    }
  }

  std::uint64_t highest() const { return highest_; }
  // Where the lines to keep end: the complete ones, less a last one with
  // NUL bytes in it.
  std::uint64_t kept_bytes() const { return last_zeros_ ? last_start_ : complete_bytes_; }

 private:
  void EndLine() {
    const std::uint64_t sequence = SequenceOfLine(head_);
    highest_ = std::max(highest_, sequence);
    // A line never holds a NUL byte (JSON escapes it): one that does was not
    // written whole, the parts that did not reach the disk read as zeros
    // after a power cut. Its report was never acknowledged.
    if (digests_ && sequence != 0 && !zeros_) {
      const std::string_view digest = DigestOfLine(head_);
      if (!digest.empty()) digests_(sequence, digest);
    }
    last_start_ = complete_bytes_;
    last_zeros_ = zeros_;
    complete_bytes_ = offset_;
    head_.clear();
    skipping_ = false;
    zeros_ = false;
  }

  const ReportLog::DigestSink& digests_;
  std::string head_;
  bool skipping_ = false;
  bool zeros_ = false;       // in the line being read
  bool last_zeros_ = false;  // in the last complete line
  std::uint64_t last_start_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t complete_bytes_ = 0;
  std::uint64_t highest_ = 0;
};

bool ReadAt(int fd, char* buffer, std::size_t size, std::uint64_t offset, std::size_t* got) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    *got = static_cast<std::size_t>(n);
    return true;
  }
}

// Where the last complete line of the first `size` bytes ends.
bool LastLineEnd(int fd, std::uint64_t size, std::uint64_t* end) {
  constexpr std::size_t kStep = 64 << 10;
  std::unique_ptr<char[]> buffer(new char[kStep]);
  std::uint64_t upto = size;
  while (upto > 0) {
    const std::uint64_t from = upto > kStep ? upto - kStep : 0;
    std::size_t got = 0;
    if (!ReadAt(fd, buffer.get(), static_cast<std::size_t>(upto - from), from, &got) ||
        got != upto - from) {
      return false;
    }
    for (std::size_t i = got; i > 0; --i) {
      if (buffer[i - 1] == '\n') {
        *end = from + i;
        return true;
      }
    }
    upto = from;
  }
  *end = 0;
  return true;
}

}  // namespace

std::uint64_t SequenceOfLine(std::string_view line) {
  if (line.substr(0, kLineStart.size()) != kLineStart) return 0;
  std::uint64_t sequence = 0;
  std::size_t i = kLineStart.size();
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    if (sequence > (UINT64_MAX - 9) / 10) return 0;
    sequence = sequence * 10 + static_cast<std::uint64_t>(line[i] - '0');
  }
  const bool ended = i < line.size() && (line[i] == ',' || line[i] == '}');
  return ended ? sequence : 0;
}

std::string_view DigestOfLine(std::string_view line) {
  if (SequenceOfLine(line) == 0) return {};
  const std::size_t comma = line.find(',', kLineStart.size());
  if (comma == std::string_view::npos) return {};
  std::string_view rest = line.substr(comma + 1);
  if (rest.substr(0, kDigestKey.size()) != kDigestKey) return {};
  rest = rest.substr(kDigestKey.size());
  if (rest.size() <= kDigestDigits || rest[kDigestDigits] != '"') return {};
  const std::string_view digest = rest.substr(0, kDigestDigits);
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return digest;
}

std::string ReportLog::Path() const { return (folder_->path() / kName).string(); }

int ReportLog::OpenFile(int flags, std::string* error) const {
  // Non-blocking: a FIFO planted under the name must not hang the open.
  const int fd =
      ::openat(folder_->fd(), kName, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno == ELOOP ? Path() + " is a symbolic link; no link in the report folder is "
                                       "followed: remove it"
                            : "cannot open " + Path() + ": " + Errno();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = Path() + " is not a plain file";
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReportLog::CutTornLine(int fd, std::uint64_t keep, std::uint64_t size,
                            std::vector<std::string>* warnings, std::string* error) const {
  char head[kHeadBytes];
  std::size_t got = 0;
  const std::uint64_t sequence =
      ReadAt(fd, head, sizeof head, keep, &got) ? SequenceOfLine(std::string_view(head, got)) : 0;
  if (::ftruncate(fd, static_cast<off_t>(keep)) != 0 || ::fdatasync(fd) != 0) {
    *error = "cannot cut the incomplete last line of " + Path() + ": " + Errno();
    return false;
  }
  warnings->push_back("cut an incomplete last line of " + std::to_string(size - keep) +
                      " bytes from " + Path() +
                      (sequence != 0 ? " (report " + std::to_string(sequence) + ")" : "") +
                      ": a write cut short, never acknowledged");
  return true;
}

bool ReportLog::Open(const tools::PrivateFolder* folder, std::vector<std::string>* warnings,
                     std::string* error, const DigestSink& digests) {
  folder_ = folder;
  const int fd = OpenFile(O_RDWR | O_CREAT | O_APPEND, error);
  if (fd < 0) return false;
  auto fail = [&](const std::string& message) {
    *error = message;
    ::close(fd);
    return false;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("cannot stat " + Path() + ": " + Errno());
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) != 0) return fail("cannot close " + Path() + " to others: " + Errno());
    warnings->push_back(Path() + " was open to others; narrowed to 0600");
  }
  LineScanner scanner(digests);
  std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
  std::uint64_t size = 0;
  for (;;) {
    std::size_t got = 0;
    if (!ReadAt(fd, buffer.get(), kChunkBytes, size, &got)) {
      return fail("cannot read " + Path() + ": " + Errno());
    }
    if (got == 0) break;
    scanner.Feed(buffer.get(), got);
    size += got;
  }
  highest_sequence_ = scanner.highest();
  // Only the last line can be torn: each line was synced before the next.
  if (scanner.kept_bytes() < size &&
      !CutTornLine(fd, scanner.kept_bytes(), size, warnings, error)) {
    ::close(fd);
    return false;
  }
  ::close(fd);
  return folder_->Sync(error);
}

bool ReportLog::Append(std::string_view line, std::vector<std::string>* warnings,
                       std::string* error) {
  const int fd = OpenFile(O_RDWR | O_APPEND, error);
  if (fd < 0) return false;
  auto fail = [&](const std::string& message) {
    *error = message;
    ::close(fd);
    return false;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("cannot stat " + Path() + ": " + Errno());
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  char last = '\n';
  std::size_t got = 0;
  if (size > 0 && (!ReadAt(fd, &last, 1, size - 1, &got) || got != 1)) {
    return fail("cannot read " + Path() + ": " + Errno());
  }
  if (last != '\n') {
    // Left by an append that failed and could not be undone.
    std::uint64_t keep = 0;
    if (!LastLineEnd(fd, size, &keep)) return fail("cannot read " + Path() + ": " + Errno());
    if (!CutTornLine(fd, keep, size, warnings, error)) {
      ::close(fd);
      return false;
    }
    size = keep;
  }

  char line_end = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&line_end, 1}};
  std::size_t left = line.size() + 1;
  int part = 0;
  bool ok = true;
  const char* step = "cannot append to ";
  while (left > 0) {
    const ssize_t n = ::writev(fd, parts + part, 2 - part);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      ok = false;
      break;
    }
    // Only a full disk or a signal splits the write; go on with the rest.
    left -= static_cast<std::size_t>(n);
    for (std::size_t done = static_cast<std::size_t>(n); done > 0 && part < 2;) {
      const std::size_t taken = std::min(done, parts[part].iov_len);
      parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + taken;
      parts[part].iov_len -= taken;
      done -= taken;
      if (parts[part].iov_len == 0) ++part;
    }
  }
  if (ok && ::fdatasync(fd) != 0) {
    ok = false;
    step = "cannot sync ";
  }
  if (!ok) {
    const std::string message = step + Path() + ": " + Errno();
    // If this fails too, the next append finds the fragment and cuts it.
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) ::fdatasync(fd);
    return fail(message);
  }
  // Synced already: what close says changes nothing on disk.
  ::close(fd);
  return true;
}

}  // namespace tessadon::cli
