/*
 * Runs the file operations on real files in a temporary folder and reads the results back. An
 * Error is true when something failed, so ASSERT_FALSE around a call demands success. Permission
 * bits and symbolic links are checked only where kPosixFileModes holds, and the test of a file
 * held open is built only on Windows. The last test touches no files: it reads the user name and
 * the clock.
 */
#include "pkg/utilstd/files.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utilstd/os.h"
#include "pkg/utilstd/paths.h"
#include "pkg/utilstd/time.h"
#include "pkg/utiltest/system.h"
#include "pkg/utiltest/temp_root.h"

namespace utilstd {
namespace {

namespace fs = std::filesystem;

// googletest builds a new fixture object for each test, so each has a TempRoot of its own and
// names cannot clash between tests. Path gives the full path of a name inside it.
class FilesTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static void Write(const std::string& path, const std::string& bytes) { utiltest::WriteFile(path, bytes); }
  static std::string Read(const std::string& path) { return utiltest::ReadFile(path); }

  utiltest::TempRoot dir_;
};

TEST_F(FilesTest, WriteCurrentPIDReplacesTheFile) {
  const std::string pid_file = Path("service.pid");
  // Longer than any process id, so a file that is overwritten but not truncated would show its old
  // tail.
  Write(pid_file, "a much longer earlier content\n");
  ASSERT_FALSE(WriteCurrentPID(pid_file));
  EXPECT_EQ(Read(pid_file), std::to_string(::getpid()));  // no line end
  if (utiltest::kPosixFileModes) {
    EXPECT_EQ(*FileModeBits(pid_file), kFileMode);
  }

  // The parent folder does not exist and opening a file creates none, so this must fail with the
  // path in its message.
  utilerror::Error err = WriteCurrentPID(Path("missing/service.pid"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("missing/service.pid"), std::string::npos) << err.Message();
}

TEST_F(FilesTest, CopyFileLeavesExactlyTheSourceBytes) {
  const std::string source = Path("updater"), target = Path("updater.copy");
  // The length of 20 takes in the zero byte in the middle and the literal's own terminating zero
  // after its 19 characters. A copy that treated the content as text would lose bytes.
  const std::string bytes("#!/bin/sh\n\0\xff binary", 20);
  Write(source, bytes);
  Write(target, std::string(100000, 'x'));  // existing and longer
  fs::permissions(source, static_cast<fs::perms>(0755));
  // The two files start with different bits, so a target that kept its own 0600 would fail the
  // check below.
  fs::permissions(target, static_cast<fs::perms>(0600));

  ASSERT_FALSE(CopyFile(source, target));
  EXPECT_EQ(Read(target), bytes);
  if (utiltest::kPosixFileModes) {
    EXPECT_EQ(*FileModeBits(target), 0755u);  // stays executable
  }
}

TEST_F(FilesTest, CopyFileErrors) {
  const std::string target = Path("target");
  Write(target, "keep");
  utilerror::Error err = CopyFile(Path("absent"), target);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("absent"), std::string::npos) << err.Message();
  EXPECT_EQ(Read(target), "keep");  // untouched when the source cannot be opened

  Write(Path("source"), "x");
  // Here the source opens and the target cannot, as its folder is missing.
  EXPECT_TRUE(CopyFile(Path("source"), Path("no/such/dir/target")));
}

TEST_F(FilesTest, RemoveAllRemovesTheTreeButNotWhatLinksPointTo) {
  fs::create_directories(dir_ / "tree" / "a" / "b");
  Write(Path("tree/a/b/deep.txt"), "x");
  Write(Path("tree/top.txt"), "y");
  fs::create_directories(dir_ / "outside");
  Write(Path("outside/kept.txt"), "z");
  if (utiltest::kPosixFileModes) fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "link");

  std::error_code ec;
  const std::uintmax_t removed = RemoveAll(dir_ / "tree", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  // Five entries are the folders tree, a and b and the files deep.txt and top.txt; the link is the
  // sixth where one was made. Following the link would also count kept.txt and delete it.
  EXPECT_EQ(removed, utiltest::kPosixFileModes ? 6u : 5u);
  EXPECT_EQ(Read(Path("outside/kept.txt")), "z");

  // Nothing there is no error; a single file goes too.
  EXPECT_EQ(RemoveAll(dir_ / "tree", ec), 0u);
  EXPECT_FALSE(ec) << ec.message();
  // The path may name a plain file, which counts as one entry.
  EXPECT_EQ(RemoveAll(dir_ / "outside" / "kept.txt", ec), 1u);
  EXPECT_FALSE(ec) << ec.message();
}

#if defined(_WIN32)
// A file another program holds open (sharing its deletion, as our log files
// do) stays listed after its deletion: the removal ends with an error instead
// of listing the folder again and again.
TEST_F(FilesTest, RemoveAllEndsAtAFileHeldOpen) {
  fs::create_directories(dir_ / "logs");
  // FILE_SHARE_DELETE lets the deletion go through while this handle is open; without it the
  // attempt would be refused at once and the lingering name would not be tested.
  const HANDLE held = ::CreateFileW((dir_ / "logs" / "service.log").wstring().c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::error_code ec;
  // The count is not checked, since the outcome depends on the system; returning at all is the
  // main point.
  RemoveAll(dir_ / "logs", ec);
  ::CloseHandle(held);
  // Systems that drop a deleted name at once remove everything instead.
  if (ec) {
    EXPECT_TRUE(fs::exists(dir_ / "logs"));
  }
}
#endif

// Our paths are UTF-8 texts: a folder named outside ASCII is created,
// written, copied, read and removed under exactly that name (on Windows a
// narrow path would be read in the C library's code page instead).
TEST_F(FilesTest, FolderNamedOutsideAsciiKeepsItsName) {
  // Written as escapes, so the name does not depend on how the source file's own encoding is read.
  const std::string name = "r\u00e9pertoire \u4e2d\u6587";
  const std::string folder = JoinPath(PathText(dir_.path()), name);
  // std::filesystem gets its paths through ToPath and gives names back through PathText, while the
  // functions under test take the UTF-8 text directly.
  fs::create_directories(ToPath(folder));
  const std::string pid_file = JoinPath(folder, "service.pid");
  const std::string copy = JoinPath(folder, "copie \u00e0.pid");
  ASSERT_FALSE(WriteCurrentPID(pid_file));
  ASSERT_FALSE(CopyFile(pid_file, copy));
  // Only success matters in these two checks: each call has to find the file under its non-ASCII
  // name.
  EXPECT_TRUE(FileModeBits(copy).ok());
  EXPECT_TRUE(FileModifiedMillis(copy).ok());
  std::FILE* f = OpenFile(copy, "rb");
  ASSERT_NE(f, nullptr);
  char bytes[32] = {};
  const std::size_t n = std::fread(bytes, 1, sizeof bytes, f);
  std::fclose(f);
  EXPECT_EQ(std::string(bytes, n), std::to_string(CurrentProcessId()));

  std::vector<std::string> listed;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
    listed.push_back(PathText(entry.path().filename()));
  }
  // The folder must be the only entry. A name converted wrongly by one of the calls would be
  // listed differently or appear as a second entry.
  EXPECT_EQ(listed, std::vector<std::string>{name});
  std::vector<std::string> inside;
  for (const fs::directory_entry& entry : fs::directory_iterator(ToPath(folder))) {
    inside.push_back(PathText(entry.path().filename()));
  }
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{"copie \u00e0.pid", "service.pid"}));

  std::error_code ec;
  // The two files and the folder itself.
  EXPECT_EQ(RemoveAll(ToPath(folder), ec), 3u);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::exists(ToPath(folder)));
}

TEST(OsTest, CurrentUsernameAndTime) {
  auto name = CurrentUsername();
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_FALSE(name->empty());

  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Read between two readings of the system clock cut to whole milliseconds in the same way. All
  // three can fall in one millisecond, so the comparisons below allow equality.
  const int64_t now = GetCurrentTimeInUnixMilli();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace utilstd
