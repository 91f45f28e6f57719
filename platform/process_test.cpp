#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pkg/utiltest/temp_root.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using utiltest::ReadFile;

TEST(ProcessTest, ExecutablePathNamesThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(fs::path(*path).filename(), "platform_test");
  EXPECT_TRUE(fs::path(*path).is_absolute());
  EXPECT_EQ(ExecutableSuffix(), "");
  EXPECT_EQ(ProcessId(), static_cast<int>(getpid()));
}

TEST(ProcessTest, ResidentMemoryGrowsWithTouchedPages) {
  const std::size_t before = ResidentMemoryBytes();
  ASSERT_GT(before, 0u);
  constexpr std::size_t kTouched = 64 * 1024 * 1024;
  std::vector<char> block(kTouched, 1);  // every page written
  EXPECT_GE(ResidentMemoryBytes(), before + kTouched / 2) << static_cast<int>(block[kTouched - 1]);
}

TEST(ProcessTest, StartDetachedPassesArgumentsVerbatimInANewSessionWithSignalsOpen) {
  utiltest::TempRoot dir;
  fs::path out = dir / "out.txt";
  // The started program reports its arguments, blocked signals and session.
  std::string script =
      "printf '%s\\n' \"$@\" > '" + out.string() + "'; "
      // Read by the shell itself: a child could catch the shell mid-fork,
      // when it blocks signals for a moment.
      "while read -r k v; do [ \"$k\" = SigBlk: ] && printf 'SigBlk:\\t%s\\n' \"$v\"; done < /proc/$$/status >> '" +
      out.string() + "'; "
      "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\" >> '" + out.string() + "'";
  // Block a signal here: the child must not inherit the mask.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto pid = StartDetached("/bin/sh", {"/bin/sh", "-c", script, "sh", "&", "a b; echo injected"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(ReadFile(out), "&\na b; echo injected\nSigBlk:\t0000000000000000\nsid=" + std::to_string(*pid) +
                              " pid=" + std::to_string(*pid) + "\n");
}

TEST(ProcessTest, StartDetachedReportsAProgramThatCannotRun) {
  utiltest::TempRoot dir;
  fs::path not_executable = dir / "plain.txt";
  std::ofstream(not_executable) << "not a program";
  for (const fs::path& program : {dir / "absent", not_executable}) {
    SCOPED_TRACE(program);
    auto pid = StartDetached(program.string(), {program.string(), "&"});
    EXPECT_FALSE(pid.ok());
  }
}

TEST(ProcessTest, StartDetachedLooksUpABareNameInThePath) {
  utiltest::TempRoot dir;
  const fs::path out = dir / "out.txt";
  const fs::path program = dir / "stand-in-installer";
  utiltest::WriteFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
  auto found = StartDetached("stand-in-installer", {"stand-in-installer", "/i", "a b"});
  auto absent = StartDetached("no-such-installer-here", {"no-such-installer-here"});
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  int status = 0;
  ASSERT_EQ(waitpid(*found, &status, 0), *found);
  EXPECT_EQ(ReadFile(out), program.string() + "\n/i\na b\n");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "start no-such-installer-here: No such file or directory");
}

}  // namespace
}  // namespace platform
