#include "internal/exporter/environmentdetails/print_environment_details.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/utiltest/temp_root.h"

namespace environmentdetails {
namespace {

// The message part of each line written by a Log: "[LEVEL]\t[time]\tmessage".
std::vector<std::string> LoggedMessages(const std::string& path) {
  std::vector<std::string> messages;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("[INFO]\t", 0) != 0) {
      ADD_FAILURE() << "not an INFO line: " << line;
      continue;
    }
    std::string message = line.substr(line.find('\t', line.find('\t') + 1) + 1);
    if (message == "STARTED" || message == "STOPPED") continue;
    messages.push_back(message);
  }
  return messages;
}

TEST(PrintEnvironmentDetailsTest, WritesTheBlock) {
  utiltest::TempRoot root;
  const std::string dir = root.string();
  struct Case {
    std::string name;
    CloudInfo cloud;
    std::vector<std::string> platform_line;
  };
  const Case cases[] = {
      {"not a cloud", {}, {}},
      {"aws", {true, "AWS", "i-1"}, {"platform=AWS"}},
      {"other cloud", {true, "CLOUD", ""}, {"platform=CLOUD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.name + ".log";
    {
      utillogger::Log log(file, dir, utillogger::INFO);
      ASSERT_FALSE(log.Start());
      PrintEnvironmentDetails(EnvironmentDetails("C:\\Program Files\\relay\\bin", "windows", "amd64", c.cloud), log);
      log.Stop();
    }
    std::vector<std::string> want = {"************** Environment details **************",
                                      "installpath=C:\\Program Files\\relay\\bin", "operatingsystem=windows",
                                      "systemarchitecture=amd64"};
    want.insert(want.end(), c.platform_line.begin(), c.platform_line.end());
    want.push_back("*************************************************");
    EXPECT_EQ(LoggedMessages(dir + "/" + file), want);
  }
}

}  // namespace
}  // namespace environmentdetails
