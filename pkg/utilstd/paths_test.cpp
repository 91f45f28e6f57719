#include "pkg/utilstd/paths.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/utiltest/system.h"

namespace utilstd {
namespace {

TEST(SetCurrentDirectoryTest, ProgramsFolderAndItsCleanParent) {
  struct Case {
    utilerror::Result<std::string> executable;
    std::string want_current;
    std::string want_root;
  };
  const std::vector<Case> cases = utiltest::kWindows
      ? std::vector<Case>{
            {std::string("C:\\relay\\bin\\service.exe"), "C:\\relay\\bin", "C:\\relay"},
            {std::string("C:/relay/bin/../bin/./service.exe"), "C:\\relay\\bin", "C:\\relay"},
            {std::string("C:\\Program Files\\my relay\\bin\\updater.exe"), "C:\\Program Files\\my relay\\bin",
             "C:\\Program Files\\my relay"},
            {std::string("C:\\Programme\\Relais \u00e9t\u00e9 \u4e2d\\bin\\service.exe"),
             "C:\\Programme\\Relais \u00e9t\u00e9 \u4e2d\\bin", "C:\\Programme\\Relais \u00e9t\u00e9 \u4e2d"},
            {utilerror::Error("no module path"), "", ".."},
        }
      : std::vector<Case>{
            {std::string("/opt/relay/bin/service"), "/opt/relay/bin", "/opt/relay"},
            {std::string("/opt/relay/bin/../bin/./service"), "/opt/relay/bin", "/opt/relay"},
            {std::string("/opt/my relay/bin/updater"), "/opt/my relay/bin", "/opt/my relay"},
            {std::string("/opt/relais \u00e9t\u00e9 \u4e2d/bin/service"), "/opt/relais \u00e9t\u00e9 \u4e2d/bin",
             "/opt/relais \u00e9t\u00e9 \u4e2d"},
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
