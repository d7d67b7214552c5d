/*
 * Opens a directory once and keeps its descriptor, so that creating, removing, listing and syncing
 * go to that same directory even if its path is later renamed. Open has to succeed before the
 * other calls, which rely on the descriptor, device and inode it records. A new file becomes
 * durable in two steps: WriteNewFile syncs the content, and Sync afterwards makes the name last.
 */
#include "cli/store/jsonl/store_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fs/file_io.h"

namespace tessadon::cli {

namespace {

// Keeps only the permission bits: a directory whose st_mode is 040755 is shown as 0755.
std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

StoreFolder::~StoreFolder() {
  if (fd_ >= 0) ::close(fd_);
}

bool StoreFolder::Open(const std::filesystem::path& path, std::vector<std::string>* warnings,
                       std::string* error) {
  path_ = path;
  if (!tools::MakeDirectories(path, 0700, error)) return false;
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    *error = "cannot open the folder " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  // Device and inode identify the directory itself; StillInPlace compares them with whatever the
  // path names later.
  device_ = st.st_dev;
  inode_ = st.st_ino;
  if ((st.st_mode & 077) == 0) return true;
  if (st.st_uid == ::geteuid()) {
    if (::fchmod(fd_, 0700) != 0) {
      *error = "cannot close " + path.string() + " (mode " + Mode(st.st_mode) +
               ") to others: " + std::strerror(errno);
      return false;
    }
    warnings->push_back(path.string() + " was open to others (mode " + Mode(st.st_mode) +
                        "); narrowed to 0700");
    return true;
  }
  const std::string owner = "belongs to user " + std::to_string(st.st_uid) + " and has mode " +
                            Mode(st.st_mode);
  // 022 is write permission for group or others: another user's folder of mode 0775 is refused,
  // while 0755 passes with a warning.
  if ((st.st_mode & 022) != 0) {
    *error = path.string() + " " + owner +
             ": others could replace what is stored in it; choose a folder of your own";
    return false;
  }
  warnings->push_back(path.string() + " " + owner + ": others can read the reports in it");
  return true;
}

bool StoreFolder::StillInPlace(std::string* error) const {
  // stat follows links, as the open did, so a path that leads through a link still compares equal.
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) {
    *error = "the folder " + path_.string() + " is gone: " + std::strerror(errno);
    return false;
  }
  if (named.st_dev != device_ || named.st_ino != inode_) {
    *error = path_.string() + " is no longer the folder the listener opened (moved or replaced)";
    return false;
  }
  return true;
}

bool StoreFolder::WriteNewFile(const std::string& name, std::string_view data, bool* exists,
                               std::string* error) const {
  const std::string shown = (path_ / name).string();
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
  // *exists is written only when the create fails; a later write or sync failure leaves the
  // caller's value as it was.
  if (fd < 0) {
    *exists = errno == EEXIST;
    *error = "cannot create " + shown + ": " + std::strerror(errno);
    return false;
  }
  const char* step = "cannot write";
  bool ok = tools::WriteAll(fd, data);
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    step = "cannot sync";
  }
  // Saved now because close and unlinkat may overwrite errno; a close error is taken only if
  // nothing failed earlier, so the first cause is reported.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
    step = "cannot close";
  }
  if (!ok) {
    ::unlinkat(fd_, name.c_str(), 0);
    *error = std::string(step) + " " + shown + ": " + std::strerror(err);
  }
  return ok;
}

void StoreFolder::Remove(const std::string& name) const { ::unlinkat(fd_, name.c_str(), 0); }

bool StoreFolder::Sync(std::string* error) const {
  if (::fsync(fd_) == 0) return true;
  *error = "cannot sync the folder " + path_.string() + ": " + std::strerror(errno);
  return false;
}

// Appends to *names without clearing it, and "." and ".." are among the entries.
bool StoreFolder::List(std::vector<std::string>* names, std::string* error) const {
  // A descriptor of its own: readdir moves the offset.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    *error = "cannot list " + path_.string() + ": " + std::strerror(errno);
    // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only on
    // failure is it still ours to close.
    if (fd >= 0) ::close(fd);
    return false;
  }
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) names->emplace_back(entry->d_name);
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    *error = "cannot list " + path_.string() + ": " + std::strerror(err);
    return false;
  }
  return true;
}

}  // namespace tessadon::cli
