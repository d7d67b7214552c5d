/*
 * Exercises durable writes, reads, folder creation and the removal of leftover temporaries on a
 * real file system, each test in its own temporary folder. The tests check the state on disk as
 * well as the return values: contents, permission bits and which names remain. The cleanup test
 * needs the process id of a writer known to be dead, which it gets by forking a child and reaping
 * it.
 */
#include "common/fs/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "child_process.h"

namespace {

using namespace tessadon::tools;

TEST(ToolsFileIo, DurableWriteReplacesWithTheModeAskedAndLeavesNoTemporary) {
  tessadon_test::TempDir dir;
  const auto path = dir.path() / "state.json";
  std::string error, contents;
  ASSERT_TRUE(WriteFileDurably(path, "old", 0644, &error)) << error;
  // Replaces a file of mode 0644, so the 0600 found below must come from this call and not from
  // the old file.
  ASSERT_TRUE(WriteFileDurably(path, "new contents", 0600, &error)) << error;
  ASSERT_TRUE(ReadFile(path, &contents, &error)) << error;
  EXPECT_EQ(contents, "new contents");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // Only the target itself; a temporary left behind would make it two.
  EXPECT_EQ(entries, 1);
}

TEST(ToolsFileIo, FailuresAreReportedAndChangeNothing) {
  tessadon_test::TempDir dir;
  std::string error, contents;
  EXPECT_FALSE(WriteFileDurably(dir.path() / "missing" / "f", "x", 0600, &error));
  // The error has to name the path that failed.
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  EXPECT_FALSE(ReadFile(dir.path() / "absent", &contents, &error));
  // On Linux a folder can be opened for reading and fails only at the read, so checking the open
  // alone would not be enough.
  EXPECT_FALSE(ReadFile(dir.path(), &contents, &error));
}

TEST(ToolsFileIo, FoldersAreMadeWithParents) {
  tessadon_test::TempDir dir;
  std::string error, contents;
  // `a` does not exist yet either, so both levels have to be made.
  const auto folder = dir.path() / "a" / "b";
  ASSERT_TRUE(MakeDirectories(folder, 0700, &error)) << error;
  ASSERT_TRUE(MakeDirectories(folder, 0700, &error)) << error;  // already there
  const auto path = folder / "upload.bin";
  ASSERT_TRUE(WriteFileDurably(path, "head", 0600, &error)) << error;
  ASSERT_TRUE(ReadFile(path, &contents, &error));
  EXPECT_EQ(contents, "head");
}

// What a process killed in WriteFileDurably leaves behind goes, and only
// that: not a write of a live process, not a recent one, not another name.
TEST(ToolsFileIo, AbandonedTemporariesOfDeadWritersAreRemoved) {
  tessadon_test::TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an ended child is a zombie whose process id still counts as existing.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  // Only the first name qualifies: a leading dot, a name, ".tmp", a dead process id, "-" and
  // digits, and old enough. The others each fail one condition, such as the missing dot, the "x1"
  // suffix or nothing before ".tmp".
  const std::vector<Case> cases = {
      {".ab12.jpg.tmp" + dead + "-123456", true, true},
      {".ab12.jpg.tmp" + dead + "-7", false, false},  // may still be written
      {".ab12.jpg.tmp" + alive + "-123456", true, false},
      {"ab12.jpg.tmp" + dead + "-1", true, false},
      {".ab12.jpg.tmp" + dead + "-x1", true, false},
      {".ab12.jpg.tmp" + dead, true, false},
      {".tmp" + dead + "-1", true, false},
      {"ab12.jpg", true, false},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.path() / c.name) << "half";
    if (c.old) {
      // Sets both times to 2001, far beyond the ten-minute limit. It has to follow the write,
      // which would set the modification time to now.
      const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / c.name).c_str(), times, 0), 0);
    }
  }
  // The link's name matches and its target is an old file, so code that followed the link would
  // take it for an abandoned temporary.
  const auto link = dir.path() / (".ab12.png.tmp" + dead + "-5");
  std::filesystem::create_symlink(dir.path() / "ab12.jpg", link);

  EXPECT_EQ(RemoveAbandonedTemporaries(dir.path(), std::chrono::minutes(10)), 1u);
  for (const Case& c : cases)
    EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), !c.removed) << c.name;
  // Looks at the link itself; exists() would follow it to the target.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // A folder that does not exist counts as nothing to remove.
  EXPECT_EQ(RemoveAbandonedTemporaries(dir.path() / "absent", std::chrono::minutes(10)), 0u);
}

}  // namespace
