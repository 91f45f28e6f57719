// Process facilities (Windows). Programs are started by their full path with
// CreateProcessW and never looked up in the search path: a program of the
// same name planted earlier in PATH or in the working folder would otherwise
// run with the caller's rights.
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include "platform/command_line.h"
#include "platform/process.h"
#include "pkg/utilstd/system_error.h"
#include "pkg/utilstd/unicode.h"

namespace platform {
namespace {

using utilstd::SystemError;

bool IsPath(const std::string& program) { return program.find_first_of("/\\") != std::string::npos; }

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(utilstd::FromWide(wide[i]));
  ::LocalFree(wide);
  return args;
}

utilerror::Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return SystemError("GetModuleFileNameW", ::GetLastError());
    if (n < buffer.size()) {
      buffer.resize(n);
      return utilstd::FromWide(buffer);
    }
    if (buffer.size() >= 32768) return utilerror::Error("GetModuleFileNameW: path too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::string_view ExecutableSuffix() { return ".exe"; }

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

std::size_t ResidentMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

utilerror::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  if (!IsPath(program)) {
    return utilerror::Error("start " + program + ": a program is started by its path, never searched for");
  }
  std::wstring application = utilstd::ToWide(program);
  std::wstring command_line = utilstd::ToWide(QuoteCommandLine(args));

  // No console, no inherited handles (the new program holds none of ours),
  // a process group of its own so that our console events do not reach it.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &process)) {
    return SystemError("start " + program, ::GetLastError());
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(process.dwProcessId);
}

std::string PackageInstaller() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  std::string system = (n > 0 && n < MAX_PATH) ? utilstd::FromWide(std::wstring_view(folder, n)) : "C:\\Windows\\System32";
  return system + "\\msiexec.exe";
}

}  // namespace platform
