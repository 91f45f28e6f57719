#include "cmd/installer/operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/temp_root.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Messages(utiltest::CaptureLog& capture) {
  capture.Flush();
  std::vector<std::string> messages;
  for (const utiltest::LogLine& line : capture.Lines()) messages.push_back(line.message);
  return messages;
}

// Without its own folder the installer does not know its root: ".." of the
// working folder could be anything, so nothing is removed.
TEST(OperationsTest, AnUnknownFolderRemovesNothing) {
  utiltest::TempRoot root;
  fs::create_directories(root / "work");
  fs::create_directories(root / "conf");
  fs::create_directories(root / "bin");
  const utilstd::Paths unknown{"", (root / "work" / "..").string()};
  const auto no_environment = [](const std::string&) { return std::optional<std::string>(); };
  const std::string conf = (root / "work" / ".." / "conf").string();
  const std::string bin = (root / "work" / ".." / "bin").string();
  const std::string reason = " [the installer's own folder is unknown]";
  struct Case {
    std::string operation;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"uninstall",
       {"uninstall started", "Removing created folders", "Cannot remove " + conf + reason,
        "Cannot remove " + (root / "work" / ".." / "update").string() + reason}},
      {"remove_bundled", {"Removing bundled folders", "Cannot remove " + bin + reason}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    utiltest::CaptureLog capture(utillogger::WARNING);
    const std::vector<std::string> arguments = {c.operation};
    installer::Run(arguments, unknown, no_environment, capture.log());
    EXPECT_EQ(Messages(capture), c.lines);
  }
  EXPECT_TRUE(fs::exists(root / "conf"));
  EXPECT_TRUE(fs::exists(root / "bin"));
}

TEST(OperationsTest, TheLogLivesUnderTheRoot) {
  // Compared as paths: Windows joins with its own separator.
  EXPECT_EQ(fs::path(InstallLogFolder({"/opt/relay/bin", "/opt/relay"})), fs::path("/opt/relay/logs/install"));
}

}  // namespace
}  // namespace installer
