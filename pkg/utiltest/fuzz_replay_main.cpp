// The main of a fuzz target outside a libFuzzer build: feeds every file named
// on the command line, and every file inside a folder named there (sorted,
// not recursive), to LLVMFuzzerTestOneInput once. Each input gets a heap
// buffer of exactly its size, so a sanitizer build sees reads past its end.
// Exits 1 when a path cannot be read or nothing was fed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), input.get());
  LLVMFuzzerTestOneInput(input.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t fed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path path(argv[i]);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      std::vector<fs::path> files;
      for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "cannot list %s\n", path.string().c_str());
        ok = false;
      }
      std::sort(files.begin(), files.end());
      for (const fs::path& file : files) {
        ok = Replay(file) && ok;
        ++fed;
      }
    } else {
      ok = Replay(path) && ok;
      ++fed;
    }
  }
  std::printf("%zu inputs replayed\n", fed);
  return ok && fed > 0 ? 0 : 1;
}
