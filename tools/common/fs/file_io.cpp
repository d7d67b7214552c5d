/*
 * Reads whole files, replaces files durably, makes folders and clears away what interrupted writes
 * left. A replacement is written to a temporary name, synced, renamed over the target and made
 * lasting by a sync of the folder; the order matters, since a rename ahead of the data could leave
 * an incomplete file under the final name. The temporary name holds the writer's process id, which
 * RemoveAbandonedTemporaries reads back to spare the files of live processes. The write helpers
 * report through errno, so their callers save it before a close or unlink can change it.
 */
#include "common/fs/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <system_error>

namespace tessadon::tools {
namespace {

std::string Describe(const char* what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// A bare name such as "a.conf" has an empty parent path, which cannot be opened; its folder is
// ".".
std::filesystem::path ParentOf(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// TemporaryOwner parses this shape, so the two must change together. The generator is per thread
// and needs no lock; the low 32 bits of its output keep names of one process apart.
std::string TemporaryName(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + path.filename().string() + ".tmp" + std::to_string(::getpid()) + "-" +
         std::to_string(random() & 0xffffffffu);
}

bool AllDigits(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The process id in a name made by TemporaryName (".NAME.tmpPID-RANDOM");
// 0 for any other name.
pid_t TemporaryOwner(const std::string& name) {
  // The last ".tmp" counts, as NAME may contain one too. For ".key.tmp812-77" it is at 4, the rest
  // is "812-77", the dash is at 3 and the result is 812.
  const std::size_t tmp = name.rfind(".tmp");
  if (name.size() < 2 || name[0] != '.' || tmp == 0 || tmp == std::string::npos) return 0;
  const std::string_view rest = std::string_view(name).substr(tmp + 4);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !AllDigits(rest.substr(0, dash)) ||
      !AllDigits(rest.substr(dash + 1)))
    return 0;
  // Nineteen digits can exceed long long; strtoll then returns its maximum, which the range test
  // rejects. Process id 0 must not get through, because kill(0, 0) asks about the caller's own
  // process group.
  const long long pid = std::strtoll(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
  return pid > 0 && pid <= 0x7fffffff ? static_cast<pid_t>(pid) : 0;
}

// Signal 0 sends nothing and only checks for the process. EPERM means that it exists but belongs
// to someone else.
bool Running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::size_t RemoveAbandonedTemporaries(const std::filesystem::path& dir,
                                       std::chrono::seconds idle) {
  std::error_code error;
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0;
  // Increments that cannot throw: a folder that changes or fails under
  // the walk ends it, it does not end the process.
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    const pid_t owner = TemporaryOwner(name);
    if (owner == 0) continue;
    struct stat st {};
    // Never through a link; a write under way is recent or has a live owner.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        now - st.st_mtime < idle.count() || Running(owner))
      continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  if (removed > 0) {
    std::string ignored;
    SyncDirectory(dir, &ignored);
  }
  return removed;
}

bool ReadFile(const std::filesystem::path& path, std::string* contents, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Describe("cannot open", path, errno);
    return false;
  }
  struct stat st {};
  // Opening a folder read-only succeeds, so it has to be told apart here, before the first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *error = Describe("cannot read", path, EISDIR);
    return false;
  }
  std::string result;
  // The size is only a hint for the allocation: the loop reads to the end of the file even if it
  // grows or reports size 0.
  if (st.st_size > 0) result.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      *error = Describe("cannot read", path, err);
      return false;
    }
    if (n == 0) break;
    result.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  *contents = std::move(result);
  return true;
}

bool SyncDirectory(const std::filesystem::path& dir, std::string* error) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = Describe("cannot open folder", dir, errno);
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) *error = Describe("cannot sync folder", dir, err);
  return ok;
}

bool WriteFileDurably(const std::filesystem::path& path, std::string_view data, mode_t mode,
                      std::string* error) {
  const std::filesystem::path dir = ParentOf(path);
  // In the same folder, so that the rename stays within one file system, where it replaces the
  // target in one step.
  const std::filesystem::path temporary = dir / TemporaryName(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = Describe("cannot create", temporary, errno);
    return false;
  }
  // The mode asked for, whatever the umask made of it.
  std::string step = "cannot set the mode of";
  int err = 0;
  bool ok = ::fchmod(fd, mode) == 0;
  if (!ok) {
    err = errno;
    ::close(fd);
  } else if (const char* failed = WriteSyncClose(fd, data, &err)) {
    ok = false;
    step = std::string("cannot ") + failed;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
    step = "cannot rename";
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    *error = Describe(step.c_str(), path, err);
    return false;
  }
  return SyncDirectory(dir, error);
}

bool MakeDirectories(const std::filesystem::path& dir, mode_t mode, std::string* error) {
  std::error_code ec;
  // An existing folder ends the recursion. For "a/b" with nothing there, "." is found first, then
  // "a" and "b" are made in that order, each followed by a sync of its parent.
  if (std::filesystem::is_directory(dir, ec)) return true;
  const std::filesystem::path parent = ParentOf(dir);
  if (parent != dir && !MakeDirectories(parent, mode, error)) return false;
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process may have made the folder since the check above; that is as good as making it
    // here.
    if (errno == EEXIST && std::filesystem::is_directory(dir, ec)) return true;
    *error = Describe("cannot create folder", dir, errno);
    return false;
  }
  return SyncDirectory(parent, error);
}

bool WriteAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing without an error is a full disk.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    // pwrite leaves the descriptor's own offset alone, so the position is kept here: if 4 of 10
    // bytes at offset 100 are taken, the next call writes 6 at 104.
    offset += n;
  }
  return true;
}

// The errno of the write or sync is saved before close can overwrite it, and a failed close is
// reported only if nothing failed earlier. When nullptr is returned, *err may hold a stale value.
const char* WriteSyncClose(int fd, std::string_view data, int* err) {
  const char* step = nullptr;
  if (!WriteAll(fd, data)) {
    step = "write";
  } else if (::fsync(fd) != 0) {
    step = "sync";
  }
  *err = errno;
  if (::close(fd) != 0 && step == nullptr) {
    step = "close";
    *err = errno;
  }
  return step;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tessadon::tools
