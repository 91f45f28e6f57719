#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(CommandLineTest, QuotesOnlyWhatTheRuntimeWouldSplitOrChange) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", {"C:\\relay\\updater.exe", "&"}, "C:\\relay\\updater.exe &"},
      {"blank in a path", {"msiexec", "/i", "C:\\Program Files\\relay\\update\\pkg.msi", "/qn"},
       "msiexec /i \"C:\\Program Files\\relay\\update\\pkg.msi\" /qn"},
      {"empty argument", {"a", "", "b"}, "a \"\" b"},
      {"quote inside", {"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {"backslashes before the closing quote", {"C:\\a dir\\"}, "\"C:\\a dir\\\\\""},
      {"backslashes before an inner quote", {"a\\\"b c"}, "\"a\\\\\\\"b c\""},
      {"backslashes elsewhere stay", {"a\\\\b"}, "a\\\\b"},
      {"tab", {"a\tb"}, "\"a\tb\""},
      {"no arguments", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteCommandLine(c.args), c.want) << c.name;
  }
}

}  // namespace
}  // namespace platform
