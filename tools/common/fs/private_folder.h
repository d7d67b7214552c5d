// A folder that is its owner's alone, held open: everything in it is reached
// below its descriptor, one path component at a time (openat, mkdirat,
// renameat, unlinkat, fstatat), never through a symbolic link: a link
// anywhere on the way fails with ELOOP, so nothing outside the folder is
// read, written or removed. The simulator keeps its state in one, the
// client its reports and their pictures.
//
// Paths given here are relative to the folder, plain components with '/'
// between them ("attrs/1-0"); "" is the folder itself. Once open, every
// method may be called from many threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessadon::tools {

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
// that names the file (see PrivateFolder::Options::full_paths).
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

// True for the names ReplaceFile gives its temporaries.
bool IsLeftoverName(std::string_view name);

class PrivateFolder {
 public:
  // What Open does with a folder that is not closed to others.
  enum class Others {
    // Nothing: the folder is only looked at.
    kIgnore,
    // One of another user is refused; one of ours is narrowed to 0700.
    kRefuse,
    // One of another user is refused when others may write to it, and taken
    // with a warning when they may only read it; one of ours is narrowed.
    kRefuseWriters,
  };

  struct Options {
    // Creates the folder (mode 0700, and its missing parents) when missing.
    bool create = false;
    Others others = Others::kIgnore;
    // Takes the exclusive lock on this file in the folder (mode 0600,
    // holding this process id) for the object's lifetime; a folder locked by
    // another owner is refused with an error naming the holder's process id.
    const char* lock_file = nullptr;
    // The folder's own path may be a link (a place the user chose); below
    // it no link is followed either way.
    bool follow_link = false;
    // Messages name files by their full path with the system's words for
    // errors; otherwise relative to the folder, in the device's words, and
    // the folder itself as "the <noun>".
    bool full_paths = false;
    const char* noun = "folder";
  };

  PrivateFolder() = default;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Opens `dir`, which must be a folder, as `options` say. Warnings (a
  // folder narrowed, one others can read) go to *warnings.
  bool Open(const std::filesystem::path& dir, const Options& options,
            std::vector<std::string>* warnings, std::string* error);

  int fd() const { return root_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // False when the folder was removed, or its path now names another one:
  // paths written down elsewhere would not lead to the files.
  bool StillInPlace(std::string* error) const;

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
  // ReplaceFile without the fsync of the folder: the bytes are on disk on
  // return, the name once Sync() of its folder has run. Writers of many files
  // sync each folder once for all of them.
  bool PlaceFile(std::string_view rel, std::string_view data, FolderError* error) const;
  // PlaceFile that leaves both its bytes and its name to SyncAll(), for
  // writers of many files at once. A file in a folder of another file system
  // than this folder's is synced at once, bytes and name.
  bool PlaceFileForSyncAll(std::string_view rel, std::string_view data,
                           FolderError* error) const;
  // syncfs of the folder's file system: everything written in it so far,
  // bytes and names, is on disk.
  bool SyncAll(FolderError* error) const;
  // Creates `rel` with `data` and mode 0600, never replacing anything, and
  // on disk on return (the name needs Sync()). On failure nothing is left;
  // *exists tells that the name was taken.
  bool WriteNewFile(std::string_view rel, std::string_view data, bool* exists,
                    FolderError* error) const;
  // Sets the times of the file `rel` to now, without following a link.
  bool Touch(std::string_view rel, FolderError* error) const;
  // Makes the folder `rel` (mode 0700) unless it exists as a folder. Either
  // way its name is on disk on return: one found is synced into its parent
  // the first time, since an earlier process may have made it and gone
  // before it synced it.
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
  // fsyncs the folder `rel`, so that the names created or removed in it last.
  bool Sync(std::string_view rel, FolderError* error) const;
  // Renames `from` over `to`, both files of this folder.
  bool Rename(std::string_view from, std::string_view to, FolderError* error) const;

  // The same for the folder itself, with the message alone.
  bool WriteNewFile(std::string_view name, std::string_view data, bool* exists,
                    std::string* error) const;
  void Remove(std::string_view name) const;
  bool Sync(std::string* error) const;
  // The names in the folder.
  bool List(std::vector<std::string>* names, std::string* error) const;

 private:
  FolderError Fail(std::string_view action, std::string_view rel, int code) const;
  bool Walk(std::string_view rel, Fd* out, FolderError* error) const;
  // The file in place, *parent its folder.
  bool PlaceFileIn(std::string_view rel, std::string_view data, bool sync, Fd* parent,
                   FolderError* error) const;
  bool SyncParent(const Fd& parent, std::string_view rel, FolderError* error) const;
  bool WalkToParent(std::string_view rel, Fd* parent, std::string* leaf, FolderError* error) const;
  bool StatAt(int dir, const std::string& leaf, std::string_view rel, FolderEntry* entry,
              bool* present, FolderError* error) const;
  bool EmptyAt(int dir, std::string_view rel, int depth, FolderError* error) const;
  bool Create(const std::filesystem::path& dir, std::string* error) const;
  bool CheckOwner(int fd, const std::filesystem::path& given, std::vector<std::string>* warnings,
                  std::string* error) const;

  Options options_;
  std::filesystem::path path_;
  Fd root_;
  Fd lock_;
  // The folders found made whose names this process has synced.
  mutable std::mutex found_mutex_;
  mutable std::set<std::string> found_synced_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace tessadon::tools
