#include "common/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "child_process.h"

namespace {

using namespace tessadon::tools;

TEST(ToolsFileIo, DurableWriteReplacesWithTheModeAskedAndLeavesNoTemporary) {
  tessadon_test::TempDir dir;
  const auto path = dir.path() / "state.json";
  std::string error, contents;
  ASSERT_TRUE(WriteFileDurably(path, "old", 0644, &error)) << error;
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
  EXPECT_EQ(entries, 1);
}

TEST(ToolsFileIo, FailuresAreReportedAndChangeNothing) {
  tessadon_test::TempDir dir;
  std::string error, contents;
  EXPECT_FALSE(WriteFileDurably(dir.path() / "missing" / "f", "x", 0600, &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  EXPECT_FALSE(AppendDurably(dir.path() / "absent", "x", &error));
  EXPECT_FALSE(ReadFile(dir.path() / "absent", &contents, &error));
  EXPECT_FALSE(ReadFile(dir.path(), &contents, &error));
}

TEST(ToolsFileIo, AppendAddsToTheEndAndFoldersAreMadeWithParents) {
  tessadon_test::TempDir dir;
  std::string error, contents;
  const auto folder = dir.path() / "a" / "b";
  ASSERT_TRUE(MakeDirectories(folder, 0700, &error)) << error;
  ASSERT_TRUE(MakeDirectories(folder, 0700, &error)) << error;  // already there
  const auto path = folder / "upload.bin";
  ASSERT_TRUE(WriteFileDurably(path, "head", 0600, &error)) << error;
  ASSERT_TRUE(AppendDurably(path, "-tail", &error)) << error;
  ASSERT_TRUE(ReadFile(path, &contents, &error));
  EXPECT_EQ(contents, "head-tail");
}

}  // namespace
