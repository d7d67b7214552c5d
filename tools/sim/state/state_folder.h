// The state folder at the level of files. The folder is opened once and
// everything in it is reached below that descriptor, one path component at
// a time (openat, mkdirat, renameat, unlinkat, fstatat), never through a
// symbolic link: a link anywhere on the way fails with ELOOP, so nothing
// outside the folder is read, written or removed.
//
// Paths given here are relative to the folder, plain components with '/'
// between them ("attrs/1-0"); "" is the folder itself. Every method may be
// called from many threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessadon::sim {

// A descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now; false with errno set when close fails.
  bool Close();

 private:
  int fd_ = -1;
};

// A failed file operation: the errno value, and a message in plain words
// that names the file relative to the folder.
struct FolderError {
  int code = 0;
  std::string message;
};

enum class EntryKind { kFile, kFolder, kLink, kOther };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
};

// The errno that an entry of this kind stands for where a regular file
// belongs: ELOOP for a link, EISDIR for a folder, EINVAL for anything else.
int NotAFileError(EntryKind kind);

// "cannot ACTION REL: reason", or "REL is a symbolic link; the device does
// not follow links" for ELOOP.
std::string DescribeFailure(std::string_view action, std::string_view rel, int code);


class StateFolder {
 public:
  // Opens `dir`, which must be a folder and not itself a link. `own`: creates
  // it (mode 0700, and its missing parents) when missing, refuses one of
  // another user, narrows group and other bits to 0700 with a warning, and
  // takes the exclusive lock on its "lock" file (mode 0600, holding this
  // process id) for the object's lifetime; a folder locked by another owner
  // is refused with an error naming the holder's process id. Without `own`
  // nothing is created, changed or locked.
  static std::unique_ptr<StateFolder> Open(const std::filesystem::path& dir, bool own,
                                           std::string* error);

  const std::filesystem::path& path() const { return path_; }

  // The folder `rel`; ENOENT when it (or a folder on the way) is missing.
  bool OpenFolder(std::string_view rel, Fd* fd, FolderError* error) const;
  // The file `rel` with `flags` (O_NOFOLLOW and O_CLOEXEC are added; O_CREAT
  // creates it with mode 0600). An existing entry must be a regular file.
  bool OpenFile(std::string_view rel, int flags, Fd* fd, FolderError* error) const;

  // What `rel` is, without following it; *present false when missing.
  bool Stat(std::string_view rel, FolderEntry* entry, bool* present, FolderError* error) const;
  // The whole regular file; *present false (and *bytes empty) when missing.
  bool ReadFile(std::string_view rel, std::string* bytes, bool* present, FolderError* error) const;
  // Replaces `rel` durably with `data`, mode 0600: a temporary file
  // ".NAME.tmpPID-N" in the same folder, fsync, rename, fsync of the folder.
  // An existing link or folder in its place is refused.
  bool ReplaceFile(std::string_view rel, std::string_view data, FolderError* error) const;
  // Makes the folder `rel` (mode 0700) unless it exists as a folder.
  bool MakeFolder(std::string_view rel, FolderError* error) const;
  // The entries of the folder `rel`, sorted by name; *present false when
  // the folder is missing.
  bool List(std::string_view rel, std::vector<FolderEntry>* entries, bool* present,
            FolderError* error) const;
  // Removes the file or link `rel` (a link is removed, never followed);
  // missing is no failure.
  bool Remove(std::string_view rel, FolderError* error) const;
  // Removes everything inside the folder `rel`.
  bool Empty(std::string_view rel, FolderError* error) const;
  // Removes the temporaries that ReplaceFile left behind when cut short.
  bool RemoveLeftovers(std::string_view rel, FolderError* error) const;
  bool Sync(std::string_view rel, FolderError* error) const;
  // Renames `from` over `to`, both files of this folder.
  bool Rename(std::string_view from, std::string_view to, FolderError* error) const;

 private:
  StateFolder(std::filesystem::path path, Fd root, Fd lock);

  std::filesystem::path path_;
  Fd root_;
  Fd lock_;
};

// True for the names ReplaceFile gives its temporaries.
bool IsLeftoverName(std::string_view name);

}  // namespace tessadon::sim
