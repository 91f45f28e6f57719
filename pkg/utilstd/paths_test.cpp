#include "pkg/utilstd/paths.h"

#include <gtest/gtest.h>

namespace utilstd {
namespace {

TEST(SetCurrentDirectoryTest, ProgramsFolderAndItsCleanParent) {
  struct Case {
    utilerror::Result<std::string> executable;
    std::string want_current;
    std::string want_root;
  } cases[] = {
      {std::string("/opt/relay/bin/service"), "/opt/relay/bin", "/opt/relay"},
      {std::string("/opt/relay/bin/../bin/./service"), "/opt/relay/bin", "/opt/relay"},
      {std::string("/opt/my relay/bin/updater"), "/opt/my relay/bin", "/opt/my relay"},
      {std::string("/service"), "/", "/"},
      {utilerror::Error("no /proc"), "", ".."},
  };
  for (const Case& c : cases) {
    Paths got = SetCurrentDirectory(c.executable);
    EXPECT_EQ(got.CURRENT_DIRECTORY, c.want_current);
    EXPECT_EQ(got.INSTALLATION_ROOT, c.want_root);
  }
}

}  // namespace
}  // namespace utilstd
