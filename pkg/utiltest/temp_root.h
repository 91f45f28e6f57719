// Test helper: a fresh folder for one test.
//
//   utiltest::TempRoot root_;                 // a fixture member
//   WriteFile(root_ / "conf" / "a.json", "{}");
//
// The folder is <gtest temp dir>/<Suite>.<Test>-<pid>[-<tag>], emptied when it
// is made and removed when the test passed; a failed test leaves it behind to
// be looked at.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing {
class TestInfo;
}

namespace utiltest {

class TempRoot {
 public:
  // `tag` tells apart several roots of one test.
  explicit TempRoot(std::string_view tag = {});
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // Empties the folder, for cases that each want a fresh one.
  void Clear();

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  operator const std::filesystem::path&() const { return path_; }

 private:
  const ::testing::TestInfo* test_;
  std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content with `text`.
void WriteFile(const std::filesystem::path& path, std::string_view text);

}  // namespace utiltest
