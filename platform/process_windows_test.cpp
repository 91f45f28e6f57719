#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/utilstd/paths.h"
#include "pkg/utiltest/args_recorder.h"
#include "pkg/utiltest/eventually.h"
#include "pkg/utiltest/temp_root.h"
#include "platform/windows_service_support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string SystemFolder() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  return fs::path(std::wstring(folder, n)).string();
}

TEST(ProcessWindowsTest, ExecutableAndProcessIdentity) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(fs::path(*path).filename(), "platform_test.exe");
  EXPECT_TRUE(fs::path(*path).is_absolute()) << *path;
  EXPECT_EQ(ExecutableSuffix(), ".exe");
  EXPECT_EQ(ProcessId(), static_cast<int>(::GetCurrentProcessId()));
}

TEST(ProcessWindowsTest, PackageInstallerIsTheSystemFoldersProgram) {
  const std::string installer = PackageInstaller();
  EXPECT_EQ(installer, SystemFolder() + "\\msiexec.exe");
  EXPECT_TRUE(fs::path(installer).is_absolute());
}

TEST(ProcessWindowsTest, StartDetachedTakesPathsOnlyAndPassesArguments) {
  // A bare name is never looked up, whatever the search path holds.
  auto bare = StartDetached("cmd.exe", {"cmd.exe", "/c", "exit"});
  ASSERT_FALSE(bare.ok());
  EXPECT_NE(bare.error().Message().find("never searched"), std::string::npos) << bare.error().Message();

  auto missing = StartDetached("C:\\no\\such\\program.exe", {"program.exe"});
  EXPECT_FALSE(missing.ok());

  // The command interpreter gets its command as one argument holding blanks
  // and writes a file.
  utiltest::TempRoot dir;
  const fs::path out = dir / "out.txt";
  const std::string cmd = SystemFolder() + "\\cmd.exe";
  auto started = StartDetached(cmd, {cmd, "/c", "echo started> " + out.string()});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_GT(*started, 0);
  EXPECT_TRUE(utiltest::Eventually([&] { return fs::exists(out) && fs::file_size(out) > 0; }));
}

// A program in a folder named outside ASCII, started with such arguments,
// finds itself and reads its arguments as the UTF-8 texts they were.
TEST(ProcessWindowsTest, ArgumentsAndPathsOutsideAsciiArriveWhole) {
  utiltest::TempRoot dir;
  const fs::path folder = dir / utilstd::ToPath("programme \u00e9t\u00e9 \u4e2d");
  fs::create_directories(folder);
  const std::string program = utilstd::PathText(folder / "recorder.exe");
  fs::copy_file(utiltest::ArgsRecorder(), utilstd::ToPath(program));
  const std::vector<std::string> args = {program, "-ld", "C:\\Users\\Jos\u00e9\\logs", "\u4e2d\u6587 \"x\""};
  auto started = StartDetached(program, args);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  // The file may show before it can be opened (its renaming handle still
  // open), so the wait is for its text.
  const fs::path out = folder / "started-with.txt";
  std::string recorded;
  EXPECT_TRUE(utiltest::Eventually([&] {
    std::ifstream in(out, std::ios::binary);
    recorded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !recorded.empty();
  }));
  EXPECT_EQ(recorded, "-ld|C:\\Users\\Jos\u00e9\\logs|\u4e2d\u6587 \"x\"|");
}

TEST(WindowsServiceSupportTest, AConsoleRunIsNoService) {
  WindowsServiceSupport support;
  auto is_service = support.IsService();
  ASSERT_TRUE(is_service.ok());
  EXPECT_FALSE(*is_service);
}

}  // namespace
}  // namespace platform
