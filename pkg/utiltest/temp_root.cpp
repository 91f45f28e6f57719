#include "pkg/utiltest/temp_root.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/utilstd/files.h"

namespace utiltest {

namespace fs = std::filesystem;

namespace {

std::string FolderName(const ::testing::TestInfo* test, std::string_view tag) {
  std::string name = test == nullptr ? std::string("test")
                                     : std::string(test->test_suite_name()) + "." + test->name();
  // Parameterized tests are named "Prefix/Suite.Test/3".
  std::replace(name.begin(), name.end(), '/', '_');
  name += "-" + std::to_string(::getpid());
  if (!tag.empty()) name += "-" + std::string(tag);
  return name;
}

}  // namespace

TempRoot::TempRoot(std::string_view tag)
    : test_(::testing::UnitTest::GetInstance()->current_test_info()),
      path_(fs::path(::testing::TempDir()) / FolderName(test_, tag)) {
  Clear();
}

void TempRoot::Clear() {
  std::error_code ec;
  utilstd::RemoveAll(path_, ec);
  fs::create_directories(path_);
}

TempRoot::~TempRoot() {
  if (test_ != nullptr && test_->result() != nullptr && test_->result()->Failed()) return;
  std::error_code ec;
  utilstd::RemoveAll(path_, ec);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace utiltest
