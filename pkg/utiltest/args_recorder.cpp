// A stand-in for a program that another one starts: writes its arguments,
// each followed by '|', to "started-with.txt" beside its own executable. The
// file appears whole (written aside, then renamed) so a test may read it as
// soon as it exists.
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/utilstd/paths.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  auto self = platform::ExecutablePath();
  if (!self.ok()) return 2;
  const fs::path out = utilstd::ToPath(*self).parent_path() / "started-with.txt";
  const fs::path aside = fs::path(out).concat(".tmp");
  {
    std::ofstream file(aside, std::ios::binary | std::ios::trunc);
    for (const std::string& arg : platform::ProgramArguments(argc, argv)) file << arg << '|';
    if (!file) return 1;
  }
  std::error_code ec;
  fs::rename(aside, out, ec);
  return ec ? 1 : 0;
}
