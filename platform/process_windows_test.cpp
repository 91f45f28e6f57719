#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(WindowsServiceSupportTest, AConsoleRunIsNoService) {
  WindowsServiceSupport support;
  auto is_service = support.IsService();
  ASSERT_TRUE(is_service.ok());
  EXPECT_FALSE(*is_service);
}

}  // namespace
}  // namespace platform
