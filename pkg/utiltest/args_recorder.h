// Test helper: the built args-recorder program, a stand-in for a program the
// code under test starts. It writes its arguments, each followed by '|', to
// "started-with.txt" in the folder it was started from.
#pragma once

#include <filesystem>

namespace utiltest {

// Absolute path of the recorder; for tests (APM_BINARY_DIR is theirs).
inline std::filesystem::path ArgsRecorder() {
#if defined(_WIN32)
  const char* name = "args-recorder.exe";
#else
  const char* name = "args-recorder";
#endif
  return std::filesystem::absolute(std::filesystem::path(APM_BINARY_DIR) / "pkg" / "utiltest" / name);
}

}  // namespace utiltest
