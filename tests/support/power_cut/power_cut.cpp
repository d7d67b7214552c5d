// The layer's definitions of the libc calls come first for every caller in
// the process (the program's own symbols, or a preloaded object's, are
// searched before libc's), and forward to the next definition, libc's or a
// sanitizer's, through dlsym(RTLD_NEXT).
//
// The journal, below Options::journal:
//   root          the root's inode number
//   operations    the count so far, as decimal text
//   f/INO         the durable bytes of the file INO
//   d/INO         the durable entries of the folder INO (Listing)
//   keep/INO      a hard link to a file removed while armed
//   after/...     the tree the process left (Capture), made by Restore
#include "power_cut.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

namespace tessadon::test::power_cut {
namespace {

namespace fs = std::filesystem;

// Finds the definition that the layer's own one hides. A name with no further definition ends the
// process at once, because a wrapper that could not forward would have no honest result to give
// its caller.
void* Next(const char* name) {
  void* fn = ::dlsym(RTLD_NEXT, name);
  if (fn == nullptr) {
    std::fprintf(stderr, "power cut layer: no %s to forward to\n", name);
    std::abort();
  }
  return fn;
}

// The next definition of a libc call, looked up on first use.
#define TESSADON_NEXT(name, type)                                                 \
  [] {                                                                            \
    static type fn = reinterpret_cast<type>(::tessadon::test::power_cut::Next(#name)); \
    return fn;                                                                    \
  }()

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using WritevFn = ssize_t (*)(int, const struct iovec*, int);
using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using OpenCheckedFn = int (*)(const char*, int);
using OpenatCheckedFn = int (*)(int, const char*, int);
using IntFn = int (*)(int);
using VoidFn = void (*)();
using FtruncateFn = int (*)(int, off_t);
using Ftruncate64Fn = int (*)(int, off64_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);
using TruncateFn = int (*)(const char*, off_t);
using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);
using UnlinkFn = int (*)(const char*);
using UnlinkatFn = int (*)(int, const char*, int);
using MkdirFn = int (*)(const char*, mode_t);
using MkdiratFn = int (*)(int, const char*, mode_t);
using LinkFn = int (*)(const char*, const char*);
using LinkatFn = int (*)(int, const char*, int, const char*, int);
using SymlinkatFn = int (*)(const char*, int, const char*);

// The layer's own file work, and Restore's, is never tracked.
thread_local int t_inside = 0;
// Marks the current thread as doing the layer's work for as long as the object lives. It is a
// depth rather than a flag because scopes nest: Restore holds one while the mkdir or link it calls
// comes back into Run, and leaving an inner scope must not switch tracking on again.
struct Inside {
  Inside() { ++t_inside; }
  ~Inside() { --t_inside; }
};

// What Arm sets up and Run works with, guarded by g_mutex. cut_at is compared with operations
// after the increment, so 1 is the first change and 0 cuts nothing. operations_fd stays open while
// armed, so that counting costs one pwrite.
struct State {
  std::string root;  // canonical
  std::string journal;
  std::uint64_t cut_at = 0;
  std::uint64_t operations = 0;
  int operations_fd = -1;
};

// Read without the lock on the quick path in Run, and again with it. The flag is raised last in
// Arm, so a thread that sees it set also sees the finished State.
std::atomic<bool> g_armed{false};
std::mutex g_mutex;  // one tracked operation at a time, so counts are an order

// Allocated and not deleted, so that calls made late in process exit, after static objects are
// destroyed, still find it.
State& S() {
  static State* state = new State;
  return *state;
}

// For failures that would leave the journal wrong: a test that went on would restore an image that
// never existed.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "power cut layer: %s\n", what.c_str());
  std::abort();
}

// --- Plain file work through the next definitions -------------------------

int RawOpen(const std::string& path, int flags, mode_t mode = 0600) {
  return TESSADON_NEXT(open, OpenFn)(path.c_str(), flags | O_CLOEXEC, mode);
}

// Reads from the descriptor's current offset to the end, in pieces of 64 KiB. On failure `out` may
// hold the part read so far, so callers have to look at the result.
bool ReadFd(int fd, std::string* out) {
  out->clear();
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<std::size_t>(n));
  }
}

bool ReadPath(const std::string& path, std::string* out) {
  int fd = RawOpen(path, O_RDONLY);
  if (fd < 0) return false;
  bool ok = ReadFd(fd, out);
  ::close(fd);
  return ok;
}

// Truncates an existing file in place and keeps its inode; Build relies on this to put durable
// bytes into a file it has just hard-linked. `mode` matters for a newly created file alone, and
// the umask narrows it. A short write is continued from `done`, and the result of close counts as
// part of the write.
bool WritePath(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
  int fd = RawOpen(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = TESSADON_NEXT(write, WriteFn)(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

// Written beside and renamed, so that a kill from outside never leaves half.
bool ReplacePath(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".new";
  return WritePath(temporary, bytes) &&
         TESSADON_NEXT(rename, RenameFn)(temporary.c_str(), path.c_str()) == 0;
}

// Keeps names with blanks or newlines in one field of a listing line: "a b" becomes "612062".
// Empty input becomes "-", since an empty field would be skipped by the sscanf in DecodeListing
// and the line would come up one field short.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

// The inverse of Hex, for its lower-case output: "61" gives 6 << 4 | 1, the letter a. An odd digit
// at the end is ignored.
std::string Unhex(std::string_view hex) {
  std::string out;
  if (hex == "-") return out;
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(value(hex[i]) << 4 | value(hex[i + 1])));
  return out;
}

// --- Where a call lands ---------------------------------------------------

std::string FdPath(int fd) {
  // The kernel shows an open descriptor as a link to its present path, so a file renamed since it
  // was opened is found under its new name. For an unlinked file it appends " (deleted)", which is
  // cut off below so that writes through a descriptor that outlived its name still count as below
  // the root.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

// The absolute path a call's (dir, path) pair names, worked out from the text, so that it also
// serves for names that do not exist yet. With the working directory /t/r, "a/../b/" gives /t/r/b.
// A null path gives an empty string, which Below rejects, and the real call is left to report the
// error.
std::string AtPath(int dir, const char* path) {
  if (path == nullptr) return {};
  std::string base;
  if (path[0] != '/') {
    if (dir == AT_FDCWD) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
      base = cwd;
    } else {
      base = FdPath(dir);
    }
    base += "/";
  }
  std::string full = fs::path(base + path).lexically_normal().string();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

// The root itself counts as below. The check of the next character keeps out neighbours with the
// same beginning: with the root /t/r, /t/r/x is below and /t/rx is not.
bool Below(const std::string& path) {
  const std::string& root = S().root;
  return !path.empty() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// The type check comes first, so that pipes, sockets and terminals are turned away before any path
// is looked up.
bool FdBelow(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
         Below(FdPath(fd));
}

// --- The durable image ----------------------------------------------------

struct Entry {
  char kind = 'o';  // f file, d folder, l link, o other
  std::uint64_t inode = 0;
  mode_t mode = 0;
  std::string name;
  std::string target;  // of a link
};

char KindOf(mode_t mode) {
  return S_ISREG(mode) ? 'f' : S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : 'o';
}

std::string Journal(const std::string& rel) { return S().journal + "/" + rel; }

// The entries of the open folder `dir`; false when it cannot be read.
bool ReadEntries(int dir, std::vector<Entry>* entries) {
  // The duplicate is for fdopendir, which takes over its descriptor: closedir then closes the copy
  // and `dir` stays with the caller. Both share one offset, hence the rewind before reading and
  // the moved offset afterwards.
  entries->clear();
  int copy = ::dup(dir);
  if (copy < 0) return false;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return false;
  }
  ::rewinddir(stream);
  while (dirent* d = ::readdir(stream)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    struct stat st {};
    // A name that vanished since readdir is left out. Links are not followed, so a link is
    // recorded as itself and not as what it points to.
    if (::fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry e;
    e.kind = KindOf(st.st_mode);
    e.inode = st.st_ino;
    e.mode = st.st_mode & 07777;
    e.name = d->d_name;
    if (e.kind == 'l') {
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(dir, d->d_name, target, sizeof target);
      if (n > 0) e.target.assign(target, static_cast<std::size_t>(n));
    }
    entries->push_back(std::move(e));
  }
  ::closedir(stream);
  // The order readdir gives is up to the file system; sorting makes the same folder give the same
  // listing, and Build the same order of work.
  std::sort(entries->begin(), entries->end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

// One line for each entry: kind, inode, permission bits in decimal, name and link target in hex. A
// file "a" with inode 12 and mode 0644 becomes "f 12 420 61 -".
std::string EncodeListing(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries)
    out += std::string(1, e.kind) + " " + std::to_string(e.inode) + " " + std::to_string(e.mode) +
           " " + Hex(e.name) + " " + Hex(e.target) + "\n";
  return out;
}

std::vector<Entry> DecodeListing(const std::string& text) {
  std::vector<Entry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    char kind = 0;
    unsigned long long inode = 0;
    unsigned mode = 0;
    // A name of 255 bytes takes 510 hex digits, which fits the 511 that sscanf may store before
    // the terminator. The widths in the format are literals and must stay below these array sizes
    // if either is changed.
    char name[2 * NAME_MAX + 2], target[2 * PATH_MAX + 2];
    const std::string line = text.substr(start, end - start);
    if (std::sscanf(line.c_str(), "%c %llu %u %511s %8191s", &kind, &inode, &mode, name,
                    target) == 5)
      entries.push_back({kind, inode, static_cast<mode_t>(mode), Unhex(name), Unhex(target)});
    start = end + 1;
  }
  return entries;
}

// The file open as `fd` holds durable bytes: what it holds now.
void SnapshotFile(int fd) {
  // The file is read through /proc rather than through `fd`, which may be open for writing alone
  // and whose offset belongs to the caller. This also reaches a file that has no name left. The
  // copy is filed by inode, so a later rename does not part it from its bytes.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  std::string bytes;
  if (!ReadPath(proc, &bytes)) Die("cannot read back a synced file");
  if (!ReplacePath(Journal("f/" + std::to_string(st.st_ino)), bytes))
    Die("cannot write the journal in " + S().journal);
}

// Records which names are durable, not what the files hold: an entry here without a matching f/INO
// is restored as an empty file.
void SnapshotFolder(int fd) {
  struct stat st {};
  std::vector<Entry> entries;
  // A descriptor of our own: reading the caller's would move its offset.
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  int own = RawOpen(proc, O_RDONLY | O_DIRECTORY);
  bool read = own >= 0 && ::fstat(own, &st) == 0 && ReadEntries(own, &entries);
  if (own >= 0) ::close(own);
  if (!read) return;
  if (!ReplacePath(Journal("d/" + std::to_string(st.st_ino)), EncodeListing(entries)))
    Die("cannot write the journal in " + S().journal);
}

// Takes everything below `path` as durable, as it stands now: the starting state in Arm, and the
// effect of sync and syncfs. Depth is capped at 64, and folders or files that cannot be opened are
// passed over.
void SnapshotTree(const std::string& path, int depth) {
  if (depth > 64) return;
  int dir = RawOpen(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (dir < 0) return;
  SnapshotFolder(dir);
  std::vector<Entry> entries;
  ReadEntries(dir, &entries);
  ::close(dir);
  for (const Entry& e : entries) {
    const std::string child = path + "/" + e.name;
    if (e.kind == 'd') {
      SnapshotTree(child, depth + 1);
    } else if (e.kind == 'f') {
      // The entry was a regular file when it was listed; the flags keep the open from following a
      // link or waiting on a FIFO should the name have changed since.
      int fd = RawOpen(child, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (fd >= 0) {
        SnapshotFile(fd);
        ::close(fd);
      }
    }
  }
}

// Called with the lock held before a change below the root: counts it, and
// cuts the power at the chosen one.
void Count() {
  State& s = S();
  ++s.operations;
  // The kill comes before the change and before the count is written. With cut_at 3, two changes
  // have been made and the journal's count reads 2.
  if (s.cut_at != 0 && s.operations == s.cut_at) {
    ::raise(SIGKILL);
    ::_exit(137);  // not reached
  }
  // Zero-padded to 20 digits, the width of the largest 64-bit value, so that each count overwrites
  // the whole of the one before at offset 0 and no stale digits remain.
  char text[24];
  int n = std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(s.operations));
  if (TESSADON_NEXT(pwrite, PwriteFn)(s.operations_fd, text, static_cast<std::size_t>(n), 0) != n)
    Die("cannot count in " + s.journal);
}

// A file about to lose its last name stays alive in keep/, so that its inode
// is not reused and Restore can give a durable name its inode back.
void Keep(const std::string& path) {
  struct stat st {};
  // A file with further names keeps its inode through them, and folders cannot be hard-linked, so
  // neither needs keeping.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  // The link needs the journal on the root's file system, which Arm checks. If the real call then
  // fails, the file merely has a second name here.
  const std::string kept = Journal("keep/" + std::to_string(st.st_ino));
  TESSADON_NEXT(linkat, LinkatFn)(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), 0);
}

// Runs `call` (the real one); when `where` says it changes something below
// the root, as one counted operation, then `after` with the lock held.
template <typename Call, typename Where, typename After>
auto Run(Call call, Where where, After after) -> decltype(call()) {
  // The way out for a disarmed process and for the layer's own calls. `where` has not run at this
  // point, so whatever it would have filled in for `call`, such as the target of a rename, is
  // still empty.
  if (!g_armed.load(std::memory_order_acquire) || t_inside != 0) return call();
  Inside inside;
  // Decided before the lock is taken, so calls that land elsewhere do not wait for a tracked one,
  // such as a slow fsync.
  if (!where()) return call();
  std::lock_guard<std::mutex> lock(g_mutex);
  // Disarm may have run while this thread waited for the lock; the call then goes through
  // uncounted.
  if (!g_armed.load(std::memory_order_acquire)) return call();
  // Counting has to come before the call, since the cut must leave this change undone. The lock is
  // held from here through `after`, so a snapshot cannot mix in another thread's tracked change.
  Count();
  auto result = call();
  // The journal work in `after` makes system calls of its own, and the caller must see the errno
  // of the call it made.
  const int saved = errno;
  after(result);
  errno = saved;
  return result;
}

// For calls that change something but make nothing durable by themselves.
template <typename Call, typename Where>
auto Run(Call call, Where where) -> decltype(call()) {
  return Run(call, where, [](auto) {});
}

// On a descriptor opened with O_SYNC or O_DSYNC a write is durable once it returns, so it is
// recorded as if an fsync had followed. Other writes stay out of f/ until a sync.
void AfterWrite(int fd, ssize_t result) {
  if (result > 0 && (::fcntl(fd, F_GETFL) & (O_SYNC | O_DSYNC)) != 0) SnapshotFile(fd);
}

// Judged by the flags, not the outcome: an open with O_CREAT is counted even when the file already
// exists.
bool OpenChanges(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }

// The mode may be read from the argument list only if the caller had to pass one. O_TMPFILE
// contains the O_DIRECTORY bit, so all its bits are compared; testing for any of them would match
// a plain O_DIRECTORY open.
mode_t ModeArgument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// Shared by the whole open family. The real function comes in as a plain pointer with a common
// signature, and the adapters drop the arguments their call does not take.
int TrackedOpen(int dir, const char* path, int flags, mode_t mode, int (*call)(int, const char*, int, mode_t)) {
  return Run([&] { return call(dir, path, flags, mode); },
             [&] { return OpenChanges(flags) && Below(AtPath(dir, path)); });
}

// A sync is an operation too, so the power can be cut just before it, with nothing of it recorded.
// Syncing a file records its bytes but not its name: a new file survives Restore under
// kUnsyncedTorn, for one, only if its folder was synced as well.
int TrackedSync(int fd, int (*call)(int)) {
  return Run([&] { return call(fd); }, [&] { return FdBelow(fd); },
             [&](int result) {
               struct stat st {};
               if (result != 0 || ::fstat(fd, &st) != 0) return;
               if (S_ISDIR(st.st_mode))
                 SnapshotFolder(fd);
               else
                 SnapshotFile(fd);
             });
}

}  // namespace

// --- Public interface -----------------------------------------------------

void Arm(const Options& options) {
  Inside inside;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Tracking stops first, so that a second Arm does not record into a journal that is being
  // replaced.
  g_armed.store(false);
  State& s = S();
  if (s.operations_fd >= 0) ::close(s.operations_fd);
  std::error_code ec;
  const fs::path root = fs::canonical(options.root, ec);
  if (ec) Die("cannot use the root " + options.root.string() + ": " + ec.message());
  fs::create_directories(options.journal, ec);
  const fs::path journal = fs::canonical(options.journal, ec);
  if (ec) Die("cannot use the journal " + options.journal.string() + ": " + ec.message());
  // Restore empties the root, which would take a journal inside it along. Seen from the root /t/r,
  // the journal /t/j is "../j" and passes, while /t/r/j is "j" and /t/r itself is ".", which are
  // both refused.
  const fs::path rel = journal.lexically_relative(root);
  if (!rel.empty() && *rel.begin() != "..") Die("the journal is inside the root");
  // Removed files are kept, and the final tree captured, by hard links into the journal, and a
  // hard link cannot cross file systems.
  struct stat root_st {}, journal_st {};
  if (::stat(root.c_str(), &root_st) != 0 || ::stat(journal.c_str(), &journal_st) != 0 ||
      root_st.st_dev != journal_st.st_dev)
    Die("the journal " + journal.string() + " is not on the file system of " + root.string());
  // Everything in the journal folder goes, whatever it is, so the folder must be the layer's
  // alone.
  for (const auto& entry : fs::directory_iterator(journal, ec)) fs::remove_all(entry.path(), ec);
  for (const char* sub : {"f", "d", "keep"}) fs::create_directory(journal / sub, ec);
  // Set before the lines below, since Journal and the snapshots build their paths from it.
  s.root = root.string();
  s.journal = journal.string();
  s.cut_at = options.cut_at;
  s.operations = 0;
  s.operations_fd = RawOpen(Journal("operations"), O_RDWR | O_CREAT | O_TRUNC);
  if (s.operations_fd < 0 || !WritePath(Journal("root"), std::to_string(root_st.st_ino)))
    Die("cannot write the journal in " + s.journal);
  // What exists when arming counts as durable, so Restore brings it back even if the process never
  // syncs it. Tracking starts afterwards.
  SnapshotTree(s.root, 0);
  g_armed.store(true, std::memory_order_release);
}

// Waits for a tracked operation in progress. The state stays, so Operations can still be asked for
// the total, and the journal can be restored.
void Disarm() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_armed.store(false);
}

std::uint64_t Operations() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return S().operations;
}

// Reads the count from the journal, which works after the process that wrote it was killed. A
// missing file, or one still empty because nothing was counted, gives 0.
std::uint64_t Operations(const fs::path& journal) {
  Inside inside;
  std::string text;
  if (!ReadPath((journal / "operations").string(), &text)) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

std::vector<std::string> PreloadEnvironment(const Options& options) {
  // The caller's own sanitizer settings are kept, and the new one is joined on with a colon. It is
  // needed because AddressSanitizer otherwise refuses to start when a preloaded library comes
  // before its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  return {
      std::string("LD_PRELOAD=") + TESSADON_POWER_CUT_PRELOAD,
      "TESSADON_POWER_CUT_ROOT=" + options.root.string(),
      "TESSADON_POWER_CUT_JOURNAL=" + options.journal.string(),
      "TESSADON_POWER_CUT_AT=" + std::to_string(options.cut_at),
      "ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0",
  };
}

// --- Restore --------------------------------------------------------------

namespace {

// The state of one Restore. `visited` holds the inodes of the folders already filled: a folder
// moved between two parents of which only the new one was synced is in both durable listings, and
// gets its contents where it is met first.
struct Image {
  std::string journal;
  Loss loss;
  std::set<std::uint64_t> visited;
};

// A missing listing reads as an empty folder, which is what a new folder that was never synced
// comes back as.
std::vector<Entry> Listing(const std::string& path) {
  std::string text;
  return ReadPath(path, &text) ? DecodeListing(text) : std::vector<Entry>{};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Saves the tree the process left: each folder's entries, each file's bytes
// and a link to its inode, and the bytes of the files kept in keep/.
bool CaptureTree(const std::string& journal, const std::string& path, int depth,
                 std::string* error) {
  if (depth > 64) return true;
  int dir = RawOpen(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (dir < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::vector<Entry> entries;
  bool ok = ::fstat(dir, &st) == 0 && ReadEntries(dir, &entries);
  ::close(dir);
  if (!ok || !WritePath(journal + "/after/d/" + std::to_string(st.st_ino), EncodeListing(entries))) {
    *error = "cannot save the listing of " + path;
    return false;
  }
  for (const Entry& e : entries) {
    const std::string child = path + "/" + e.name;
    const std::string inode = std::to_string(e.inode);
    if (e.kind == 'd') {
      // Stops at the first failure, before Restore has removed anything from the root.
      if (!CaptureTree(journal, child, depth + 1, error)) return false;
    } else if (e.kind == 'f' && !Exists(journal + "/after/b/" + inode)) {
      // A file with several names is saved once, at the first. It needs both a copy and a link:
      // the link holds on to the inode, but Build later writes durable bytes through it, so the
      // final bytes have to be stored apart.
      std::string bytes;
      if (!ReadPath(child, &bytes) || !WritePath(journal + "/after/b/" + inode, bytes) ||
          ::link(child.c_str(), (journal + "/after/i/" + inode).c_str()) != 0) {
        *error = "cannot save " + child + ": " + std::strerror(errno);
        return false;
      }
    }
  }
  return true;
}

bool Capture(const std::string& journal, const std::string& root, std::string* error) {
  // One journal can be restored several times, with a different loss each time. The first Restore
  // empties the root, so later ones must use the tree captured then and not look at the root
  // again.
  if (Exists(journal + "/after/done")) return true;
  std::error_code ec;
  // Without the marker an earlier capture broke off. The root had not been emptied yet, so the
  // capture can start afresh.
  fs::remove_all(journal + "/after", ec);
  for (const char* sub : {"after", "after/d", "after/b", "after/i"}) fs::create_directory(journal + "/" + sub, ec);
  if (!CaptureTree(journal, root, 0, error)) return false;
  // Files that lost their last name are not in the tree, but a durable listing may still name
  // them, and Tear then needs their last bytes.
  for (const auto& kept : fs::directory_iterator(journal + "/keep", ec)) {
    const std::string bytes_path = journal + "/after/b/" + kept.path().filename().string();
    std::string bytes;
    if (!Exists(bytes_path) && (!ReadPath(kept.path().string(), &bytes) || !WritePath(bytes_path, bytes))) {
      *error = "cannot save " + kept.path().string();
      return false;
    }
  }
  // Written last, because its presence vouches for everything else below after/.
  return WritePath(journal + "/after/done", "");
}

// What a torn write leaves of `now` over `durable`: the first half of the
// changed range new, the rest as it was; a cut-back half done.
std::string Tear(const std::string& durable, const std::string& now) {
  if (durable == now) return durable;
  // Cut back: from "abcdefgh" to "abcd", 4 + (8 - 4) / 2 = 6 bytes remain, "abcdef".
  if (now.size() < durable.size() && durable.compare(0, now.size(), now) == 0)
    return durable.substr(0, now.size() + (durable.size() - now.size()) / 2);
  std::size_t first = 0;
  while (first < durable.size() && first < now.size() && durable[first] == now[first]) ++first;
  // The end of the changed range. A common tail is trimmed only for equal sizes, where the same
  // offset means the same byte. From "abcdefgh" to "abWXYZgh" the range is 2 to 6, the middle is 4
  // and the result "abWXefgh".
  std::size_t last = std::max(durable.size(), now.size());
  if (durable.size() == now.size())
    while (last > first && durable[last - 1] == now[last - 1]) --last;
  const std::size_t middle = first + (last - first) / 2;
  std::string out;
  // Growth runs past the durable end up to the middle: from "ab" to "abcdef" the range is 2 to 6,
  // so the result is "abcd".
  for (std::size_t i = 0; i < std::max(middle, durable.size()); ++i)
    out.push_back(i < middle && i < now.size() ? now[i] : durable[i]);
  return out;
}

// Fills the folder at `path` from the listing of the inode `folder`. The inode is the one recorded
// in the journal; the folder made on disk may have another, so it cannot be looked up from `path`.
bool Build(Image& image, const std::string& path, std::uint64_t folder, int depth,
           std::string* error) {
  if (depth > 64 || !image.visited.insert(folder).second) return true;
  const std::string& j = image.journal;
  // With kNamesKept the names come from the tree the process left, but the bytes still come from
  // the last sync, so a file that was renamed into place without an fsync appears under its new
  // name with old or no contents.
  const bool names_kept = image.loss == Loss::kNamesKept;
  for (const Entry& e : Listing(j + (names_kept ? "/after/d/" : "/d/") + std::to_string(folder))) {
    const std::string child = path + "/" + e.name;
    const std::string inode = std::to_string(e.inode);
    if (e.kind == 'd') {
      if (::mkdir(child.c_str(), e.mode) != 0 && errno != EEXIST) {
        *error = "cannot make " + child + ": " + std::strerror(errno);
        return false;
      }
      ::chmod(child.c_str(), e.mode);
      if (!Build(image, child, e.inode, depth + 1, error)) return false;
    } else if (e.kind == 'l') {
      ::symlink(e.target.c_str(), child.c_str());
    } else if (e.kind == 'f') {
      std::string bytes, now;
      ReadPath(j + "/f/" + inode, &bytes);  // never synced: empty
      if (image.loss == Loss::kUnsyncedTorn && ReadPath(j + "/after/b/" + inode, &now))
        bytes = Tear(bytes, now);
      // The inode itself wherever it still exists, as the disk would have it.
      for (const char* source : {"/after/i/", "/keep/"})
        if (::link((j + source + inode).c_str(), child.c_str()) == 0) break;
      // Where a link was made, this truncates the inode and refills it, so two durable names of
      // one file end up sharing it again. Otherwise it creates the file. The chmod sets the
      // recorded mode, which an existing inode or the umask would alter.
      if (!WritePath(child, bytes, e.mode) || ::chmod(child.c_str(), e.mode) != 0) {
        *error = "cannot write " + child + ": " + std::strerror(errno);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool Restore(const fs::path& journal_path, const fs::path& root_path, Loss loss,
             std::string* error) {
  Inside inside;
  std::error_code ec;
  const std::string journal = fs::canonical(journal_path, ec).string();
  const std::string root = fs::canonical(root_path, ec).string();
  std::string text;
  if (ec || !ReadPath(journal + "/root", &text)) {
    *error = journal_path.string() + " is not a power cut journal";
    return false;
  }
  // The root's inode as it was when armed, which is the key of its listing in d/ and the start of
  // the walk.
  const std::uint64_t root_inode = std::strtoull(text.c_str(), nullptr, 10);
  // Must come before the root is emptied: the captured tree is the sole source of unsynced bytes
  // and names.
  if (!Capture(journal, root, error)) return false;
  for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
  if (ec) {
    *error = "cannot empty " + root + ": " + ec.message();
    return false;
  }
  Image image{journal, loss, {}};
  return Build(image, root, root_inode, 0, error);
}

}  // namespace tessadon::test::power_cut

// --- The interposed calls -------------------------------------------------

namespace pc = tessadon::test::power_cut;

extern "C" {

// The wrappers from here on share one pattern: the first lambda makes the real call, the second
// tells whether it lands below the root, and a third, where there is one, updates the durable
// image.
ssize_t write(int fd, const void* data, size_t bytes) {
  return pc::Run([&] { return TESSADON_NEXT(write, pc::WriteFn)(fd, data, bytes); },
                 [&] { return pc::FdBelow(fd); }, [&](ssize_t r) { pc::AfterWrite(fd, r); });
}

ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) {
  return pc::Run([&] { return TESSADON_NEXT(pwrite, pc::PwriteFn)(fd, data, bytes, offset); },
                 [&] { return pc::FdBelow(fd); }, [&](ssize_t r) { pc::AfterWrite(fd, r); });
}

ssize_t pwrite64(int fd, const void* data, size_t bytes, off64_t offset) {
  return pc::Run([&] { return TESSADON_NEXT(pwrite64, pc::Pwrite64Fn)(fd, data, bytes, offset); },
                 [&] { return pc::FdBelow(fd); }, [&](ssize_t r) { pc::AfterWrite(fd, r); });
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  return pc::Run([&] { return TESSADON_NEXT(writev, pc::WritevFn)(fd, pieces, count); },
                 [&] { return pc::FdBelow(fd); }, [&](ssize_t r) { pc::AfterWrite(fd, r); });
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = pc::ModeArgument(flags, args);
  va_end(args);
  return pc::TrackedOpen(AT_FDCWD, path, flags, mode, [](int, const char* p, int f, mode_t m) {
    return TESSADON_NEXT(open, pc::OpenFn)(p, f, m);
  });
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = pc::ModeArgument(flags, args);
  va_end(args);
  return pc::TrackedOpen(AT_FDCWD, path, flags, mode, [](int, const char* p, int f, mode_t m) {
    return TESSADON_NEXT(open64, pc::OpenFn)(p, f, m);
  });
}

// The entry point that glibc's fortified headers use for an open without a mode argument. Without
// it, a truncating open from such a build would go uncounted.
int __open_2(const char* path, int flags) {
  return pc::TrackedOpen(AT_FDCWD, path, flags, 0, [](int, const char* p, int f, mode_t) {
    return TESSADON_NEXT(__open_2, pc::OpenCheckedFn)(p, f);
  });
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = pc::ModeArgument(flags, args);
  va_end(args);
  return pc::TrackedOpen(dir, path, flags, mode, [](int d, const char* p, int f, mode_t m) {
    return TESSADON_NEXT(openat, pc::OpenatFn)(d, p, f, m);
  });
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = pc::ModeArgument(flags, args);
  va_end(args);
  return pc::TrackedOpen(dir, path, flags, mode, [](int d, const char* p, int f, mode_t m) {
    return TESSADON_NEXT(openat64, pc::OpenatFn)(d, p, f, m);
  });
}

int __openat_2(int dir, const char* path, int flags) {
  return pc::TrackedOpen(dir, path, flags, 0, [](int d, const char* p, int f, mode_t) {
    return TESSADON_NEXT(__openat_2, pc::OpenatCheckedFn)(d, p, f);
  });
}

// Goes through the open above, which does the counting; a Run here as well would count the call
// twice.
int creat(const char* path, mode_t mode) {
  return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// Counted, but the new length is not durable until the file is synced.
int ftruncate(int fd, off_t length) {
  return pc::Run([&] { return TESSADON_NEXT(ftruncate, pc::FtruncateFn)(fd, length); },
                 [&] { return pc::FdBelow(fd); });
}

int ftruncate64(int fd, off64_t length) {
  return pc::Run([&] { return TESSADON_NEXT(ftruncate64, pc::Ftruncate64Fn)(fd, length); },
                 [&] { return pc::FdBelow(fd); });
}

int truncate(const char* path, off_t length) {
  return pc::Run([&] { return TESSADON_NEXT(truncate, pc::TruncateFn)(path, length); },
                 [&] { return pc::Below(pc::AtPath(AT_FDCWD, path)); });
}

int fsync(int fd) { return pc::TrackedSync(fd, TESSADON_NEXT(fsync, pc::IntFn)); }

int fdatasync(int fd) { return pc::TrackedSync(fd, TESSADON_NEXT(fdatasync, pc::IntFn)); }

// Unlike fsync, this records names and bytes together, for the whole tree.
int syncfs(int fd) {
  return pc::Run([&] { return TESSADON_NEXT(syncfs, pc::IntFn)(fd); }, [] { return true; },
                 [](int) { pc::SnapshotTree(pc::S().root, 0); });
}

void sync() {
  pc::Run(
      [] {
        // sync returns nothing, but Run stores a result, so the lambda supplies one.
        TESSADON_NEXT(sync, pc::VoidFn)();
        return 0;
      },
      [] { return true; }, [](int) { pc::SnapshotTree(pc::S().root, 0); });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  std::string target;
  return pc::Run(
      [&] {
        // A rename over an existing file takes that name from it, so the file is kept first. An
        // exchange leaves both files named and needs no keeping.
        if (!target.empty() && (flags & RENAME_EXCHANGE) == 0) pc::Keep(target);
        return TESSADON_NEXT(renameat2, pc::Renameat2Fn)(from_dir, from, to_dir, to, flags);
      },
      [&] {
        // Run asks this before making the call, which is how `target` is ready for Keep above.
        // Either end below the root is enough, as a move in or out changes the tree too.
        target = pc::AtPath(to_dir, to);
        return pc::Below(pc::AtPath(from_dir, from)) || pc::Below(target);
      });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  std::string target;
  return pc::Run(
      [&] {
        if (!target.empty()) pc::Keep(target);
        return TESSADON_NEXT(renameat, pc::RenameatFn)(from_dir, from, to_dir, to);
      },
      [&] {
        target = pc::AtPath(to_dir, to);
        return pc::Below(pc::AtPath(from_dir, from)) || pc::Below(target);
      });
}

int rename(const char* from, const char* to) {
  std::string target;
  return pc::Run(
      [&] {
        if (!target.empty()) pc::Keep(target);
        return TESSADON_NEXT(rename, pc::RenameFn)(from, to);
      },
      [&] {
        target = pc::AtPath(AT_FDCWD, to);
        return pc::Below(pc::AtPath(AT_FDCWD, from)) || pc::Below(target);
      });
}

int unlinkat(int dir, const char* path, int flags) {
  std::string victim;
  return pc::Run(
      [&] {
        // With AT_REMOVEDIR the victim is a folder; Restore makes folders anew and needs no inode
        // for them.
        if (!victim.empty() && (flags & AT_REMOVEDIR) == 0) pc::Keep(victim);
        return TESSADON_NEXT(unlinkat, pc::UnlinkatFn)(dir, path, flags);
      },
      [&] {
        victim = pc::AtPath(dir, path);
        return pc::Below(victim);
      });
}

int unlink(const char* path) {
  std::string victim;
  return pc::Run(
      [&] {
        if (!victim.empty()) pc::Keep(victim);
        return TESSADON_NEXT(unlink, pc::UnlinkFn)(path);
      },
      [&] {
        victim = pc::AtPath(AT_FDCWD, path);
        return pc::Below(victim);
      });
}

int rmdir(const char* path) {
  return pc::Run([&] { return TESSADON_NEXT(rmdir, pc::UnlinkFn)(path); },
                 [&] { return pc::Below(pc::AtPath(AT_FDCWD, path)); });
}

int mkdirat(int dir, const char* path, mode_t mode) {
  return pc::Run([&] { return TESSADON_NEXT(mkdirat, pc::MkdiratFn)(dir, path, mode); },
                 [&] { return pc::Below(pc::AtPath(dir, path)); });
}

int mkdir(const char* path, mode_t mode) {
  return pc::Run([&] { return TESSADON_NEXT(mkdir, pc::MkdirFn)(path, mode); },
                 [&] { return pc::Below(pc::AtPath(AT_FDCWD, path)); });
}

// Judged by the new name alone: a link adds an entry there and leaves the folder of `from` as it
// was.
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return pc::Run(
      [&] { return TESSADON_NEXT(linkat, pc::LinkatFn)(from_dir, from, to_dir, to, flags); },
      [&] { return pc::Below(pc::AtPath(to_dir, to)); });
}

int link(const char* from, const char* to) {
  return pc::Run([&] { return TESSADON_NEXT(link, pc::LinkFn)(from, to); },
                 [&] { return pc::Below(pc::AtPath(AT_FDCWD, to)); });
}

// `target` is just text stored in the link, so it has no say in where the change lands.
int symlinkat(const char* target, int dir, const char* path) {
  return pc::Run([&] { return TESSADON_NEXT(symlinkat, pc::SymlinkatFn)(target, dir, path); },
                 [&] { return pc::Below(pc::AtPath(dir, path)); });
}

int symlink(const char* target, const char* path) {
  return pc::Run([&] { return TESSADON_NEXT(symlink, pc::LinkFn)(target, path); },
                 [&] { return pc::Below(pc::AtPath(AT_FDCWD, path)); });
}

}  // extern "C"

#ifdef TESSADON_POWER_CUT_PRELOADED
// A preloaded layer arms itself from the environment, and takes the
// variables away so that the process's own children start disarmed.
__attribute__((constructor)) static void ArmFromEnvironment() {
  const char* root = std::getenv("TESSADON_POWER_CUT_ROOT");
  const char* journal = std::getenv("TESSADON_POWER_CUT_JOURNAL");
  const char* at = std::getenv("TESSADON_POWER_CUT_AT");
  // Both are needed. A child that inherits LD_PRELOAD but not these variables loads the layer and
  // stops here, its calls merely forwarded.
  if (root == nullptr || journal == nullptr) return;
  // The values are copied into the options before unsetenv, after which the pointers from getenv
  // should no longer be used. Without a cut point the run just counts, which tells a test how many
  // cuts there are to try.
  pc::Options options{root, journal, at != nullptr ? std::strtoull(at, nullptr, 10) : 0};
  ::unsetenv("TESSADON_POWER_CUT_ROOT");
  ::unsetenv("TESSADON_POWER_CUT_JOURNAL");
  ::unsetenv("TESSADON_POWER_CUT_AT");
  pc::Arm(options);
}
#endif
