/*
 * Keeps a root folder open by descriptor and works on the entries below it relative to that
 * descriptor, opening folders one component at a time without following links. Open must succeed
 * first: it stores the options, opens the root, checks owner and mode and takes the lock if one is
 * named. Walk and WalkToParent then turn a relative path into an open folder for the other
 * methods. Failures travel as a FolderError, whose code lets callers tell a missing entry from
 * other trouble. Replacing writes go through a temporary name and a rename; WriteNewFile creates
 * the final name directly.
 */
#include "common/fs/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/fs/file_io.h"

namespace tessadon::tools {
namespace {

namespace fs = std::filesystem;

// O_NOFOLLOW only guards the last component of a path, which is why Walk opens a single component
// at a time with these flags.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the folder `dir` (a descriptor the caller keeps), without
// "." and ".."; 0, or the errno of the failure.
int ReadNames(int dir, std::vector<std::string>* names) {
  // closedir closes the descriptor it was given, so the stream gets a copy and the caller keeps
  // its own. Both share one read position: `dir` must be freshly opened, or names already read are
  // missed.
  const int copy = ::dup(dir);
  if (copy < 0) return errno;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  // readdir returns null at the end and on failure alike; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* d = ::readdir(stream)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  const int err = errno;
  ::closedir(stream);
  return err;
}

// EINVAL has a meaning of its own here: NotAFileError and TakeLock use it to mark an entry that is
// neither file, folder nor link.
std::string Reason(int code) {
  switch (code) {
    case EISDIR:
      return "it is a folder, not a file";
    case ENOTDIR:
      return "it is not a folder";
    case ENOENT:
      return "it does not exist";
    case ENOSPC:
      return "the disk is full";
    case EDQUOT:
      return "the disk quota is used up";
    case EFBIG:
      return "the file size limit is reached";
    case EINVAL:
      return "it is not a regular file";
    default:
      return std::strerror(code);
  }
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return std::string(a) + "/" + std::string(b);
}

// "a/b/c" into "a/b" and "c".
void Split(std::string_view rel, std::string_view* parent, std::string_view* leaf) {
  std::size_t slash = rel.rfind('/');
  *parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  *leaf = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

// open(O_DIRECTORY | O_NOFOLLOW) of a link fails with ENOTDIR: tell a link
// apart from a file.
int FolderOpenError(int dir, const char* name, int err) {
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return ELOOP;
  return err;
}

bool ReadAll(int fd, std::string* bytes) {
  std::string result;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  *bytes = std::move(result);
  return true;
}

// IsLeftoverName recognises this shape, so keep them in step. The counter starts at a random value
// up to 65535 and is atomic, so threads writing the same leaf at once get different names.
std::string TemporaryName(std::string_view leaf) {
  static std::atomic<std::uint64_t> counter{std::random_device{}() & 0xffffu};
  return "." + std::string(leaf) + ".tmp" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

bool Digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The folder itself, with trailing separators dropped so that opening it
// does not follow a link at its last component.
fs::path WithoutTrailingSlash(const fs::path& dir) {
  std::string text = dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool TakeLock(int root, const fs::path& dir, const char* name, Fd* lock, std::string* error) {
  const std::string lock_path = (dir / name).string();
  Fd fd(::openat(root, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  struct stat st {};
  int err = !fd.ok()                      ? errno
            : ::fstat(fd.get(), &st) != 0 ? errno
            : !S_ISREG(st.st_mode)        ? EINVAL
                                          : 0;
  if (err != 0) {
    *error = dir.string() + ": " + DescribeFailure("open the lock file", name, err);
    return false;
  }
  // The lock belongs to the open file, not to its name: it lasts until the descriptor is closed,
  // so *lock must outlive the use of the folder. LOCK_NB makes a second opener fail at once
  // instead of waiting.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    err = errno;
    if (err != EWOULDBLOCK) {
      *error = "cannot lock " + lock_path + ": " + std::strerror(err);
      return false;
    }
    // The holder's process id is only a help for the message. If the file is empty or holds
    // anything but digits, the text says "another process".
    char text[32] = {};
    ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    std::string pid = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    *error = dir.string() + " is in use by " +
             (Digits(pid) ? "process " + pid : std::string("another process")) + " (lock file " +
             lock_path + ")";
    return false;
  }
  // Written only once the lock is held; truncating earlier would wipe the id of the process that
  // holds it. The truncation also removes the tail of a longer, older id.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0 ||
      !WriteAllAt(fd.get(), pid, 0)) {
    *error = "cannot write " + lock_path + ": " + Reason(errno);
    return false;
  }
  *lock = std::move(fd);
  return true;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// fd_ is cleared before the close, so the destructor cannot close the same number again after it
// has been handed out anew. With nothing open the result is true.
bool Fd::Close() {
  int fd = fd_;
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0;
}

// Closes what it held and takes over the other's descriptor, leaving that one empty. Without the
// self check, a move onto itself would close the descriptor and lose it.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int NotAFileError(EntryKind kind) {
  return kind == EntryKind::kLink ? ELOOP : kind == EntryKind::kFolder ? EISDIR : EINVAL;
}

std::string DescribeFailure(std::string_view action, std::string_view rel, int code) {
  if (code == ELOOP)
    return std::string(rel) + " is a symbolic link; the device does not follow links";
  return "cannot " + std::string(action) + " " + std::string(rel) + ": " + Reason(code);
}

bool IsLeftoverName(std::string_view name) {
  // ".NAME.tmpPID-NUMBER"
  std::size_t tmp = name.rfind(".tmp");
  // tmp < 2 rejects names with nothing between the dot and ".tmp". In ".map.tmp812-40961", ".tmp"
  // is at 4, the tail is "812-40961" and both sides of its dash are digits.
  if (name.size() < 2 || name[0] != '.' || tmp == std::string_view::npos || tmp < 2) return false;
  std::string_view tail = name.substr(tmp + 4);
  std::size_t dash = tail.find('-');
  return dash != std::string_view::npos && Digits(tail.substr(0, dash)) &&
         Digits(tail.substr(dash + 1));
}

// full_paths chooses between the whole path with the system's text and the relative name with the
// texts of Reason; an empty `rel` stands for the root. The code is passed on unchanged in both
// forms, since callers compare it with ENOENT.
FolderError PrivateFolder::Fail(std::string_view action, std::string_view rel, int code) const {
  if (options_.full_paths) {
    const fs::path shown = rel.empty() ? path_ : path_ / std::string(rel);
    return {code,
            "cannot " + std::string(action) + " " + shown.string() + ": " + std::strerror(code)};
  }
  return {code,
          DescribeFailure(action, rel.empty() ? "the " + std::string(options_.noun) : rel, code)};
}

// Opens the folder `rel` below the root one component at a time.
bool PrivateFolder::Walk(std::string_view rel, Fd* out, FolderError* error) const {
  Fd current(::openat(root_.get(), ".", kFolderFlags));
  if (!current.ok()) {
    *error = Fail("open", "", errno);
    return false;
  }
  std::size_t start = 0;
  // An empty `rel` skips the loop and yields a new descriptor of the root. For "a/b" the first
  // round opens "a" and moves start to 2, the second opens "b" and moves it to 4, past the end. An
  // error names the path up to the component that failed.
  while (start < rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    std::string component(rel.substr(start, end - start));
    Fd next(::openat(current.get(), component.c_str(), kFolderFlags));
    if (!next.ok()) {
      *error = Fail("open", rel.substr(0, end),
                    FolderOpenError(current.get(), component.c_str(), errno));
      return false;
    }
    // The assignment closes the folder above, so a walk holds no more than two descriptors however
    // deep the path is.
    current = std::move(next);
    start = end + 1;
  }
  *out = std::move(current);
  return true;
}

// The folder that holds `rel`, and the name of `rel` in it.
bool PrivateFolder::WalkToParent(std::string_view rel, Fd* parent, std::string* leaf,
                                 FolderError* error) const {
  std::string_view parent_rel, leaf_view;
  Split(rel, &parent_rel, &leaf_view);
  *leaf = std::string(leaf_view);
  return Walk(parent_rel, parent, error);
}

// A missing entry is a success with *present false, and *entry is then not filled in. A link is
// described itself, not its target.
bool PrivateFolder::StatAt(int dir, const std::string& leaf, std::string_view rel,
                           FolderEntry* entry, bool* present, FolderError* error) const {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      *present = false;
      return true;
    }
    *error = Fail("look at", rel, errno);
    return false;
  }
  *present = true;
  entry->name = leaf;
  entry->kind = KindOf(st.st_mode);
  entry->size = static_cast<std::uint64_t>(st.st_size);
  entry->inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

// Removes everything inside the open folder `dir` (named `rel`).
bool PrivateFolder::EmptyAt(int dir, std::string_view rel, int depth, FolderError* error) const {
  // Each level keeps its own folder and listing open while it recurses, so the depth bounds both
  // stack and descriptors. The error is built by hand because Fail may word ELOOP as a symbolic
  // link.
  if (depth > 64) {
    *error = {ELOOP, "cannot empty " + std::string(rel) + ": its folders nest too deep"};
    return false;
  }
  // Opened anew rather than reusing `dir`, so that the listing has its own read position and
  // starts at the first name.
  Fd listing(::openat(dir, ".", kFolderFlags));
  std::vector<std::string> names;
  if (int err = listing.ok() ? ReadNames(listing.get(), &names) : errno; err != 0) {
    *error = Fail("list", rel, err);
    return false;
  }
  for (const std::string& name : names) {
    std::string path = Join(rel, name);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      *error = Fail("look at", path, errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      Fd inner(::openat(dir, name.c_str(), kFolderFlags));
      if (!inner.ok()) {
        *error = Fail("open", path, FolderOpenError(dir, name.c_str(), errno));
        return false;
      }
      if (!EmptyAt(inner.get(), path, depth + 1, error)) return false;
      // An entry that is already gone counts as removed, here and below. Entries removed before a
      // failure stay removed.
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        *error = Fail("remove", path, errno);
        return false;
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      *error = Fail("remove", path, errno);
      return false;
    }
  }
  return true;
}

// Parents are made as needed with mode 0700. Without full_paths, anything already at `dir`, even a
// dangling link, is left for Open to judge, which is why lstat is used and not stat.
bool PrivateFolder::Create(const fs::path& dir, std::string* error) const {
  if (options_.full_paths) return MakeDirectories(dir, 0700, error);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) return true;  // Open looks closer
  fs::path parent = dir.parent_path();
  if (parent.empty()) parent = ".";
  if (!MakeDirectories(parent, 0700, error)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return true;
    *error = "cannot create the " + std::string(options_.noun) + " " + dir.string() + ": " +
             std::strerror(errno);
    return false;
  }
  return SyncDirectory(parent, error);
}

// The owner and the mode of the folder just opened, as options_.others says.
bool PrivateFolder::CheckOwner(int fd, const fs::path& given, std::vector<std::string>* warnings,
                               std::string* error) const {
  if (options_.others == Others::kIgnore) return true;
  const std::string noun = options_.noun;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error =
        options_.full_paths
            ? "cannot open the folder " + given.string() + ": " + std::strerror(errno)
            : "cannot look at the " + noun + " " + given.string() + ": " + std::strerror(errno);
    return false;
  }
  // Someone else's folder fails under kRefuse. Otherwise its mode decides: 0700 passes silently,
  // 0750 passes with a warning because others can read it, and 0770 fails because others can write
  // to it.
  if (st.st_uid != ::geteuid()) {
    if (options_.others == Others::kRefuse) {
      *error = "the " + noun + " " + given.string() + " belongs to user " +
               std::to_string(st.st_uid) + ", not to this user (" + std::to_string(::geteuid()) +
               ")";
      return false;
    }
    if ((st.st_mode & 077) == 0) return true;
    const std::string owner =
        "belongs to user " + std::to_string(st.st_uid) + " and has mode " + Mode(st.st_mode);
    if ((st.st_mode & 022) != 0) {
      *error = given.string() + " " + owner +
               ": others could replace what is stored in it; choose a folder "
               "of your own";
      return false;
    }
    warnings->push_back(given.string() + " " + owner + ": others can read the reports in it");
    return true;
  }
  // The user's own folder is narrowed rather than refused: 0755 has bits in 077, becomes 0700 and
  // leaves a warning with the old mode. The change goes through the descriptor, so it hits the
  // folder that was opened.
  if ((st.st_mode & 077) == 0) return true;
  if (::fchmod(fd, 0700) != 0) {
    *error = options_.full_paths ? "cannot close " + given.string() + " (mode " + Mode(st.st_mode) +
                                       ") to others: " + std::strerror(errno)
                                 : "cannot narrow the " + noun + " " + given.string() +
                                       " to mode 0700: " + std::strerror(errno);
    return false;
  }
  char old_mode[8];
  std::snprintf(old_mode, sizeof old_mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
  warnings->push_back(options_.full_paths
                          ? given.string() + " was open to others (mode " + Mode(st.st_mode) +
                                "); narrowed to 0700"
                          : noun + " " + given.string() + " was open to other users (mode " +
                                old_mode + "); narrowed to 0700");
  return true;
}

bool PrivateFolder::Open(const fs::path& given, const Options& options,
                         std::vector<std::string>* warnings, std::string* error) {
  // Set before anything else, since Create, CheckOwner and the error texts depend on the options.
  options_ = options;
  path_ = given;
  const fs::path dir = WithoutTrailingSlash(given);
  if (options_.create && !Create(dir, error)) return false;
  root_ = Fd(::open(dir.c_str(), options_.follow_link ? kFolderFlags & ~O_NOFOLLOW : kFolderFlags));
  struct stat st {};
  if (!root_.ok() || ::fstat(root_.get(), &st) != 0) {
    const int err = FolderOpenError(AT_FDCWD, dir.c_str(), errno);
    const std::string noun = options_.noun;
    if (options_.full_paths)
      *error = "cannot open the folder " + given.string() + ": " + std::strerror(err);
    else if (err == ELOOP)
      *error = given.string() + " is a symbolic link; the device does not follow links";
    else if (err == ENOENT)
      *error = given.string() + " is not a " + noun + ": it does not exist";
    else if (err == ENOTDIR)
      *error = given.string() + " is not a " + noun + ": it is not a folder";
    else
      *error = "cannot open the " + noun + " " + given.string() + ": " + std::strerror(err);
    root_ = Fd();
    return false;
  }
  // The folder's identity, taken from the open descriptor. StillInPlace compares the path with it,
  // and PlaceFileForSyncAll uses the device to spot a file system mounted below.
  device_ = st.st_dev;
  inode_ = st.st_ino;
  // The lock comes last, so a folder refused for its owner or mode gets no lock file. A failure of
  // either check closes the root again.
  if (!CheckOwner(root_.get(), given, warnings, error) ||
      (options_.lock_file != nullptr &&
       !TakeLock(root_.get(), given, options_.lock_file, &lock_, error))) {
    root_ = Fd();
    return false;
  }
  return true;
}

// The open descriptor keeps working after the folder is moved or replaced, so the other methods
// would not notice. This looks the path up again and compares device and inode with those Open
// recorded.
bool PrivateFolder::StillInPlace(std::string* error) const {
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

bool PrivateFolder::OpenFolder(std::string_view rel, Fd* fd, FolderError* error) const {
  return Walk(rel, fd, error);
}

bool PrivateFolder::OpenFile(std::string_view rel, int flags, Fd* fd, FolderError* error) const {
  Fd parent;
  std::string leaf;
  if (!WalkToParent(rel, &parent, &leaf, error)) return false;
  // O_NONBLOCK: a planted FIFO must not hang the open; it is refused below.
  Fd file(::openat(parent.get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  struct stat st {};
  // The type is read from the opened descriptor, so it holds for the very file handed out,
  // whatever happens to the name meanwhile.
  int err = !file.ok()                      ? errno
            : ::fstat(file.get(), &st) != 0 ? errno
            : !S_ISREG(st.st_mode)          ? NotAFileError(KindOf(st.st_mode))
                                            : 0;
  if (err != 0) {
    *error = Fail("open", rel, err);
    return false;
  }
  // O_NONBLOCK was needed for the open only; the caller gets a descriptor in ordinary blocking
  // mode.
  if (::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    *error = Fail("open", rel, errno);
    return false;
  }
  *fd = std::move(file);
  return true;
}

bool PrivateFolder::Stat(std::string_view rel, FolderEntry* entry, bool* present,
                         FolderError* error) const {
  Fd parent;
  std::string leaf;
  if (!WalkToParent(rel, &parent, &leaf, error)) {
    // If a folder on the way is missing, so is the entry: that is an answer, not an error. Any
    // other failure, such as a link in the path, is passed on.
    if (error->code != ENOENT) return false;
    *present = false;
    return true;
  }
  return StatAt(parent.get(), leaf, rel, entry, present, error);
}

bool PrivateFolder::ReadFile(std::string_view rel, std::string* bytes, bool* present,
                             FolderError* error) const {
  bytes->clear();
  FolderEntry entry;
  if (!Stat(rel, &entry, present, error)) return false;
  if (!*present) return true;
  // Checked before the open so that a folder, link or special file gets its own message.
  if (entry.kind != EntryKind::kFile) {
    *error = Fail("read", rel, NotAFileError(entry.kind));
    return false;
  }
  Fd fd;
  if (!OpenFile(rel, O_RDONLY, &fd, error)) {
    if (error->code != ENOENT) return false;
    *present = false;  // removed in between
    return true;
  }
  if (!ReadAll(fd.get(), bytes)) {
    *error = Fail("read", rel, errno);
    bytes->clear();
    return false;
  }
  return true;
}

bool PrivateFolder::ReplaceFile(std::string_view rel, std::string_view data,
                                FolderError* error) const {
  Fd parent;
  // The parent found while placing the file is the one synced, without a second walk. If only this
  // last sync fails, the result is false although the new content is already in place.
  return PlaceFileIn(rel, data, true, &parent, error) && SyncParent(parent, rel, error);
}

bool PrivateFolder::PlaceFile(std::string_view rel, std::string_view data,
                              FolderError* error) const {
  Fd parent;
  // The content is synced but the folder is not, so the new name is sure to last only after a Sync
  // of the parent. Several files placed in one folder can share that Sync.
  return PlaceFileIn(rel, data, true, &parent, error);
}

bool PrivateFolder::PlaceFileForSyncAll(std::string_view rel, std::string_view data,
                                        FolderError* error) const {
  Fd parent;
  // Placed without any sync: the file is sure to last only after a later SyncAll, which lets many
  // files share one flush.
  if (!PlaceFileIn(rel, data, false, &parent, error)) return false;
  struct stat st;
  if (::fstat(parent.get(), &st) != 0) {
    *error = Fail("write", rel, errno);
    return false;
  }
  if (st.st_dev == device_) return true;
  // A file system mounted below: syncfs of this one does not reach it.
  Fd file;
  if (!OpenFile(rel, O_RDONLY, &file, error)) return false;
  if (::fsync(file.get()) != 0) {
    *error = Fail("sync", rel, errno);
    return false;
  }
  return SyncParent(parent, rel, error);
}

bool PrivateFolder::SyncAll(FolderError* error) const {
  // Flushes the whole file system that holds the root, not just this folder's files.
  if (::syncfs(root_.get()) != 0) {
    *error = Fail(options_.full_paths ? "sync the file system of the folder" : "sync", "", errno);
    return false;
  }
  return true;
}

bool PrivateFolder::SyncParent(const Fd& parent, std::string_view rel, FolderError* error) const {
  if (::fsync(parent.get()) != 0) {
    *error = Fail("sync the folder of", rel, errno);
    return false;
  }
  return true;
}

// Puts the data under a temporary name in the target's folder and renames it over `rel`, so
// readers see the old file or the new one. The opened folder goes back in *parent_fd for the
// caller to sync. With `sync` false the data may not be on disk yet when the rename is done.
bool PrivateFolder::PlaceFileIn(std::string_view rel, std::string_view data, bool sync,
                                Fd* parent_fd, FolderError* error) const {
  Fd& parent = *parent_fd;
  std::string leaf;
  if (!WalkToParent(rel, &parent, &leaf, error)) return false;
  FolderEntry existing;
  bool present = false;
  if (!StatAt(parent.get(), leaf, rel, &existing, &present, error)) return false;
  // A rename would silently replace a link or a special file, so anything but a regular file is
  // refused first.
  if (present && existing.kind != EntryKind::kFile) {
    *error = Fail("write", rel, NotAFileError(existing.kind));
    return false;
  }
  const std::string temporary = TemporaryName(leaf);
  const int fd = ::openat(parent.get(), temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int err = errno;
  bool ok = fd >= 0;
  if (ok && ::fchmod(fd, 0600) != 0) {
    err = errno;
    ::close(fd);
    ok = false;
  } else if (ok && sync) {
    ok = WriteSyncClose(fd, data, &err) == nullptr;
  } else if (ok) {
    ok = WriteAll(fd, data);
    err = errno;
    // The error of a failed write is kept; a failed close counts only if the write went well.
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
  }
  if (ok && ::renameat(parent.get(), temporary.c_str(), parent.get(), leaf.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlinkat(parent.get(), temporary.c_str(), 0);
    *error = Fail("write", rel, err);
    return false;
  }
  return true;
}

bool PrivateFolder::WriteNewFile(std::string_view rel, std::string_view data, bool* exists,
                                 FolderError* error) const {
  Fd parent;
  std::string leaf;
  if (!WalkToParent(rel, &parent, &leaf, error)) return false;
  // O_EXCL makes the check and the creation one step, so of two callers only one gets the file.
  // *exists is assigned only when the creation fails; callers should set it to false first. The
  // parent is not synced here.
  const int fd = ::openat(parent.get(), leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *exists = errno == EEXIST;
    *error = Fail("create", rel, errno);
    return false;
  }
  int err = 0;
  if (const char* step = WriteSyncClose(fd, data, &err)) {
    ::unlinkat(parent.get(), leaf.c_str(), 0);
    *error = Fail(step, rel, err);
    return false;
  }
  return true;
}

bool PrivateFolder::Touch(std::string_view rel, FolderError* error) const {
  Fd parent;
  std::string leaf;
  if (!WalkToParent(rel, &parent, &leaf, error)) return false;
  // The null times set both access and modification time to now, and a link is touched itself, not
  // its target.
  if (::utimensat(parent.get(), leaf.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = Fail("touch", rel, errno);
    return false;
  }
  return true;
}

bool PrivateFolder::MakeFolder(std::string_view rel, FolderError* error) const {
  Fd parent;
  std::string leaf;
  if (!WalkToParent(rel, &parent, &leaf, error)) return false;
  if (::mkdirat(parent.get(), leaf.c_str(), 0700) == 0) {
    if (::fsync(parent.get()) != 0) {
      *error = Fail("sync the folder of", rel, errno);
      return false;
    }
    return true;
  }
  // EEXIST does not say what is there: a file or a link of that name is refused below, and only a
  // real folder goes on.
  if (errno != EEXIST) {
    *error = Fail("create the folder", rel, errno);
    return false;
  }
  FolderEntry entry;
  bool present = false;
  if (!StatAt(parent.get(), leaf, rel, &entry, &present, error)) return false;
  if (!present || entry.kind != EntryKind::kFolder) {
    int code = !present ? ENOENT : entry.kind == EntryKind::kLink ? ELOOP : ENOTDIR;
    *error = Fail("use the folder", rel, code);
    return false;
  }
  // A folder that was found may have been made without its name reaching the disk, so its parent
  // is synced once per path and object. The mutex is held across the fsync, so a second thread
  // does not return before the sync is done. The path is recorded only on success, so a failed
  // sync is tried again.
  std::lock_guard<std::mutex> lock(found_mutex_);
  if (found_synced_.count(std::string(rel)) != 0) return true;
  if (::fsync(parent.get()) != 0) {
    *error = Fail("sync the folder of", rel, errno);
    return false;
  }
  found_synced_.emplace(rel);
  return true;
}

bool PrivateFolder::List(std::string_view rel, std::vector<FolderEntry>* entries, bool* present,
                         FolderError* error) const {
  entries->clear();
  Fd dir;
  if (!Walk(rel, &dir, error)) {
    if (error->code != ENOENT) return false;
    *present = false;
    return true;
  }
  *present = true;
  std::vector<std::string> names;
  if (int err = ReadNames(dir.get(), &names); err != 0) {
    *error = Fail("list", rel, err);
    return false;
  }
  std::sort(names.begin(), names.end());
  // Sorted by byte value, so the order does not depend on the file system. Names that vanish
  // between the listing and the look at them are left out.
  for (const std::string& name : names) {
    FolderEntry entry;
    bool exists = false;
    if (!StatAt(dir.get(), name, Join(rel, name), &entry, &exists, error)) return false;
    if (exists) entries->push_back(std::move(entry));
  }
  return true;
}

bool PrivateFolder::Remove(std::string_view rel, FolderError* error) const {
  Fd parent;
  std::string leaf;
  // A missing file or parent folder counts as removed; in the latter case *error is filled in even
  // though the result is true. The folder is not synced.
  if (!WalkToParent(rel, &parent, &leaf, error)) return error->code == ENOENT;
  if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
    *error = Fail("remove", rel, errno);
    return false;
  }
  return true;
}

bool PrivateFolder::Empty(std::string_view rel, FolderError* error) const {
  Fd dir;
  // Removes the contents but keeps the folder itself. Unlike Remove, it fails if the folder is
  // missing.
  return Walk(rel, &dir, error) && EmptyAt(dir.get(), rel, 0, error);
}

bool PrivateFolder::RemoveLeftovers(std::string_view rel, FolderError* error) const {
  std::vector<FolderEntry> entries;
  bool present = false;
  if (!List(rel, &entries, &present, error)) return false;
  bool removed = false;
  for (const FolderEntry& entry : entries) {
    // Only the name and the kind count, not the process id or the age, so this must not run while
    // a file is being placed in the folder: its temporary would be taken away before the rename.
    if (entry.kind == EntryKind::kFolder || !IsLeftoverName(entry.name)) continue;
    if (!Remove(Join(rel, entry.name), error)) return false;
    removed = true;
  }
  // One sync covers all the removals, and none is made if nothing was removed.
  return !removed || Sync(rel, error);
}

bool PrivateFolder::Sync(std::string_view rel, FolderError* error) const {
  Fd dir;
  if (!Walk(rel, &dir, error)) return false;
  if (::fsync(dir.get()) != 0) {
    *error = Fail(rel.empty() && options_.full_paths ? "sync the folder" : "sync", rel, errno);
    return false;
  }
  return true;
}

bool PrivateFolder::Rename(std::string_view from, std::string_view to, FolderError* error) const {
  std::string_view from_parent, from_leaf, to_parent, to_leaf;
  Split(from, &from_parent, &from_leaf);
  Split(to, &to_parent, &to_leaf);
  Fd source, target;
  // Both parents are opened before anything changes, so a missing folder on either side leaves the
  // entry where it was. Nothing is synced here: for the move to last, the caller has to sync both
  // parents.
  if (!Walk(from_parent, &source, error) || !Walk(to_parent, &target, error)) return false;
  if (::renameat(source.get(), std::string(from_leaf).c_str(), target.get(),
                 std::string(to_leaf).c_str()) != 0) {
    *error = Fail("rename into", to, errno);
    return false;
  }
  return true;
}

bool PrivateFolder::WriteNewFile(std::string_view name, std::string_view data, bool* exists,
                                 std::string* error) const {
  FolderError e;
  if (WriteNewFile(name, data, exists, &e)) return true;
  *error = e.message;
  return false;
}

void PrivateFolder::Remove(std::string_view name) const {
  FolderError ignored;
  // For callers that cannot act on a failure: the result and the message are dropped.
  Remove(name, &ignored);
}

bool PrivateFolder::Sync(std::string* error) const {
  FolderError e;
  if (Sync("", &e)) return true;
  *error = e.message;
  return false;
}

bool PrivateFolder::List(std::vector<std::string>* names, std::string* error) const {
  Fd dir;
  FolderError e;
  // Names are appended to *names as the system returns them, unsorted and without clearing it
  // first. From a failed walk only the code is kept, so the message says "list" whichever step
  // failed.
  int err = Walk("", &dir, &e) ? ReadNames(dir.get(), names) : e.code;
  if (err == 0) return true;
  *error = Fail("list", "", err).message;
  return false;
}

}  // namespace tessadon::tools
