// The power-cut layer itself: what a cut keeps and loses, where it cuts, and
// the preloaded form in another program.
#include "power_cut.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "child_process.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;
namespace pc = tessadon::test::power_cut;
using pc::Loss;

// Replaces the whole contents and never syncs; the temporary stream closes, and so flushes, at the
// end of the statement.
void Put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing name must read differently from an empty file, since a cut can leave either: a name
// that was lost, or a name whose bytes were.
std::string Get(const fs::path& path) {
  if (!fs::exists(path)) return "<absent>";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses bare libc calls so that the count is predictable: on a new file one create and one write,
// plus one more with `sync`. With `flags` 0 an existing file is overwritten from its start and
// keeps any longer tail. A failed ASSERT leaves only this helper, not the calling body.
void Write(const fs::path& path, const std::string& bytes, int flags, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (sync) {
    ASSERT_EQ(::fsync(fd), 0);
  }
  ::close(fd);
}

// `sync` can be swapped for fdatasync, to show that either call makes a folder's names durable.
void SyncFolder(const fs::path& dir, int (*sync)(int) = ::fsync) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sync(fd), 0);
  ::close(fd);
}

// Root and journal are siblings in one sandbox, which puts them on one file system with the
// journal outside the root, as Arm requires. The test process itself stays disarmed; tracking
// happens in forked children.
class PowerCutTest : public ::testing::Test {
 protected:
  PowerCutTest() : root_(sandbox_.path() / "root"), journal_(sandbox_.path() / "journal") {
    fs::create_directories(root_ / "sub");
    // Written before any Arm, so "old" counts as durable in the tests.
    Put(root_ / "a", "old");
  }

  // Runs `body` armed in a child cut at `cut_at` (0: not cut); the count
  // of operations it took, or -1 when the cut ended it.
  long Armed(const std::function<void()>& body, std::uint64_t cut_at = 0) {
    // The fork confines the armed state and the SIGKILL to the child, so the checks and Restore in
    // the parent are neither counted nor cut.
    pid_t pid = ::fork();
    if (pid == 0) {
      pc::Arm({root_, journal_, cut_at});
      // The child's recorded failures die with it, so its exit code carries them to the parent.
      body();
      ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // SIGKILL is how the layer cuts; another signal or a nonzero exit fails the expectation below
    // instead of passing for a cut.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's own counter ended with it, so the count is read from the journal.
    return static_cast<long>(pc::Operations(journal_));
  }

  void RestoreAs(Loss loss) {
    std::string error;
    ASSERT_TRUE(pc::Restore(journal_, root_, loss, &error)) << error;
  }

  // Must stay declared before the two paths: members are initialized in declaration order, and
  // both paths are built from the sandbox's.
  TempDir sandbox_;
  const fs::path root_, journal_;
};

TEST_F(PowerCutTest, BytesNotSyncedAreLostOrTornAndSyncedOnesStay) {
  Armed([&] {
    Write(root_ / "a", "+unsynced", O_APPEND, false);
    Write(root_ / "sub" / "b", "B", 0, true);  // synced; its name is not
  });
  RestoreAs(Loss::kUnsyncedDropped);
  EXPECT_EQ(Get(root_ / "a"), "old");
  EXPECT_EQ(Get(root_ / "sub" / "b"), "<absent>");
  RestoreAs(Loss::kUnsyncedTorn);
  // Nine bytes were added after the durable "old"; the first half, 9 / 2 = 4, is "+uns".
  EXPECT_EQ(Get(root_ / "a"), "old+uns");
  RestoreAs(Loss::kNamesKept);
  EXPECT_EQ(Get(root_ / "a"), "old");
  // The same file was absent under kUnsyncedDropped: its bytes were synced, its folder was not, so
  // the outcome depends on whether the name survives.
  EXPECT_EQ(Get(root_ / "sub" / "b"), "B");
}

// Neither sync of a file makes its name last: only its folder's does.
class NameSyncTest : public PowerCutTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NameSyncTest, ASyncedFileIsLostUntilItsFolderIsSynced) {
  int (*sync)(int) = GetParam() ? ::fdatasync : ::fsync;
  for (bool folder_synced : {false, true}) {
    SCOPED_TRACE(folder_synced);
    Armed([&] {
      // O_EXCL makes the open fail if the name is left from the round before, so each round tests
      // a real create.
      int fd = ::open((root_ / "sub" / "new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_EQ(::write(fd, "N", 1), 1);
      ASSERT_EQ(sync(fd), 0);
      ::close(fd);
      if (folder_synced) SyncFolder(root_ / "sub", sync);
    });
    RestoreAs(Loss::kUnsyncedDropped);
    EXPECT_EQ(Get(root_ / "sub" / "new"), folder_synced ? "N" : "<absent>");
    // Clears the way for the next round; removing a name that is already absent is no error.
    fs::remove(root_ / "sub" / "new");
  }
}

INSTANTIATE_TEST_SUITE_P(Syncs, NameSyncTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fdatasync" : "fsync"; });

TEST_F(PowerCutTest, ARenameRevertsUntilItsFolderIsSyncedAndTheOldInodeComesBack) {
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "a").c_str(), &before), 0);
  auto replace = [&](bool folder_synced) {
    // `folder_synced` is captured by value because the inner lambda runs after the outer call has
    // returned and its parameter is gone.
    return [&, folder_synced] {
      Write(root_ / "a.tmp", "new", 0, true);
      ASSERT_EQ(::rename((root_ / "a.tmp").c_str(), (root_ / "a").c_str()), 0);
      if (folder_synced) SyncFolder(root_);
    };
  };
  Armed(replace(false));
  RestoreAs(Loss::kUnsyncedDropped);
  EXPECT_EQ(Get(root_ / "a"), "old");
  EXPECT_EQ(Get(root_ / "a.tmp"), "<absent>");
  struct stat after {};
  ASSERT_EQ(::stat((root_ / "a").c_str(), &after), 0);
  // Equal bytes alone could be a copy; the same inode number shows that the replaced file itself
  // is back.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Starts from the restored tree, "old" in `a` and no `a.tmp`, so the only difference from the
  // first run is the folder sync.
  Armed(replace(true));
  RestoreAs(Loss::kUnsyncedDropped);
  EXPECT_EQ(Get(root_ / "a"), "new");
}

TEST_F(PowerCutTest, ARenameBeforeTheDataIsSyncedKeepsTheNameWithoutTheBytes) {
  Armed([&] {
    Write(root_ / "a.tmp", "new", 0, false);
    ASSERT_EQ(::rename((root_ / "a.tmp").c_str(), (root_ / "a").c_str()), 0);
    SyncFolder(root_);
  });
  RestoreAs(Loss::kNamesKept);
  // The name now leads to the new inode, which was never synced and so has no durable bytes:
  // neither "new" nor "old" is left.
  EXPECT_EQ(Get(root_ / "a"), "");
  RestoreAs(Loss::kUnsyncedDropped);  // the folder's sync made the name last
  EXPECT_EQ(Get(root_ / "a"), "");
}

TEST_F(PowerCutTest, ACutAtNStopsBeforeTheNthOperation) {
  auto three_files = [&] {
    // Lies beside the root; if it were tracked, the count of 6 below would be higher.
    Put(sandbox_.path() / "outside", "not counted");
    for (const char* name : {"x", "y", "z"}) Write(root_ / name, name, 0, false);
  };
  // Each file: its create, its write.
  ASSERT_EQ(Armed(three_files), 6);
  // The second run must create the files again, or its operations would not line up with those of
  // the first.
  for (fs::path name : {"x", "y", "z"}) fs::remove(root_ / name);
  // Operations 1 and 2 create and write `x`, 3 creates `y`, and 4, the write of `y`, is cut. No
  // Restore follows, so the checks see what the killed process left.
  ASSERT_EQ(Armed(three_files, 4), -1);
  EXPECT_EQ(Get(root_ / "y"), "");  // created, not written
  EXPECT_EQ(Get(root_ / "z"), "<absent>");
  // The operation that was cut is not counted.
  EXPECT_EQ(pc::Operations(journal_), 3u);
}

TEST_F(PowerCutTest, SyncAndOSyncWritesAreDurableAtOnce) {
  Armed([&] {
    Write(root_ / "a", "O_SYNC", O_TRUNC | O_SYNC, false);
    // Nothing syncs this file or its folder by itself; the sync() after it must cover both bytes
    // and name.
    Write(root_ / "sub" / "s", "S", 0, false);
    ::sync();
    Write(root_ / "sub" / "after-sync", "lost", 0, false);
  });
  RestoreAs(Loss::kUnsyncedDropped);
  EXPECT_EQ(Get(root_ / "a"), "O_SYNC");
  EXPECT_EQ(Get(root_ / "sub" / "s"), "S");
  EXPECT_EQ(Get(root_ / "sub" / "after-sync"), "<absent>");
}

TEST_F(PowerCutTest, ThePreloadedLayerCutsAnotherProgram) {
  const std::vector<std::string> sh = {
      "/bin/sh", "-c", "printf one > " + (root_ / "one").string() + "; printf two > " +
                           (root_ / "two").string()};
  ChildResult counted = RunChild(sh, pc::PreloadEnvironment({root_, journal_, 0}));
  ASSERT_EQ(Get(root_ / "two"), "two") << counted.err;
  const std::uint64_t operations = pc::Operations(journal_);
  // Each redirection creates its file and each printf writes once: 2 x 2.
  EXPECT_EQ(operations, 4u);
  fs::remove(root_ / "one");
  fs::remove(root_ / "two");
  // The third operation is the create of `two`, so `one` is complete and `two` never appears. The
  // result is ignored because the shell is meant to be killed.
  RunChild(sh, pc::PreloadEnvironment({root_, journal_, 3}));
  EXPECT_EQ(Get(root_ / "one"), "one");
  EXPECT_EQ(Get(root_ / "two"), "<absent>");
  RestoreAs(Loss::kUnsyncedDropped);
  // `one` was still visible after the kill, but neither it nor its folder was synced, so the power
  // cut takes it.
  EXPECT_EQ(Get(root_ / "one"), "<absent>");
}

}  // namespace
}  // namespace tessadon_test
