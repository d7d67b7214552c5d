// A power cut for tests: what a disk keeps when the machine loses power, as
// opposed to a killed process, whose writes the page cache still holds.
//
// Linked into a test program (target tessadon_power_cut), or preloaded into
// a tool the test starts (tessadon_power_cut_preload, see
// PreloadEnvironment), the layer defines the libc calls that change files
// (write, pwrite, writev, open with O_CREAT or O_TRUNC, ftruncate, rename,
// unlink, mkdir, link, symlink, fsync, fdatasync, sync, syncfs) and forwards
// them to libc. Disarmed it does nothing else.
//
// Armed on a folder (the root), it takes the tree as it stands as durable
// and keeps, in a journal folder, what a disk would hold after a power cut:
// - fsync or fdatasync of a file makes its bytes durable, not its name;
// - fsync of a folder makes its entries (name -> inode) durable;
// - a write through an O_SYNC or O_DSYNC descriptor is durable at once;
//   sync and syncfs make the whole tree durable.
// Anything else may be lost: bytes not synced, and creates, renames and
// removals whose folder was not synced.
//
// Every tracked change below the root (a write, create, truncate, rename,
// removal, folder, link or sync) is one operation. With cut_at = N the N-th
// kills the process (SIGKILL) before it is done; with cut_at = 0 the layer
// only counts, so that a test learns how many points an action has.
//
// The journal must be on the file system of the root (files removed while
// armed are kept alive there by a hard link, so that their inodes are not
// reused and Restore can give the durable names their inodes back), and
// outside the root. mmap, fallocate, copy_file_range and sendfile are not
// tracked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessadon::test::power_cut {

struct Options {
  std::filesystem::path root;     // an existing folder
  std::filesystem::path journal;  // emptied (created when missing) by Arm
  std::uint64_t cut_at = 0;       // 0: count only
};

// Starts tracking; aborts the program when the root or the journal cannot
// be used (a test that thinks it cuts power but does not would prove
// nothing). Arming again starts afresh.
void Arm(const Options& options);
void Disarm();
// The operations tracked since Arm in this process.
std::uint64_t Operations();
// The same, as a process armed on `journal` left it (a preloaded child).
std::uint64_t Operations(const std::filesystem::path& journal);

enum class Loss {
  // The durable tree: every unsynced change dropped.
  kUnsyncedDropped,
  // The durable names; each file its durable bytes, then the first half of
  // what the page cache held beyond them (or, for bytes changed in place,
  // the first half of the changed range new and the rest old).
  kUnsyncedTorn,
  // The names as the process left them, each file holding only its durable
  // bytes (empty when never synced): a rename that reached the disk before
  // the data it names.
  kNamesKept,
};

// After the armed process died: rebuilds `root` as the power cut may have
// left it. Files keep their inodes wherever the inode still exists, as on a
// real disk. May be called again on the same journal with another loss: the
// tree the process left is saved in the journal the first time.
bool Restore(const std::filesystem::path& journal, const std::filesystem::path& root, Loss loss,
             std::string* error);

// "NAME=value" entries that arm the preloaded layer in a child process:
// LD_PRELOAD, the arming variables, and ASAN_OPTIONS (the current ones plus
// verify_asan_link_order=0, as the layer is loaded before the ASan runtime).
std::vector<std::string> PreloadEnvironment(const Options& options);

}  // namespace tessadon::test::power_cut
