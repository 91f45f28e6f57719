#include "pkg/utilrecover/stacktrace.h"

// With glibc the stack is walked with backtrace()/backtrace_symbols() and the
// names are demangled with abi::__cxa_demangle. On Windows it is walked with
// RtlCaptureStackBackTrace and each frame named by its module and the offset
// in it (the MinGW build carries no debug database for the system's symbol
// reader). Other platforms return an empty trace.
#if defined(__GLIBC__)
#include <cxxabi.h>
#include <execinfo.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace utilrecover {

#if defined(__GLIBC__)

namespace {

// One symbol line of backtrace_symbols, "module(mangled+0x1f) [0x55d0c0]",
// as "function+0x1f\n\tmodule [0x55d0c0]\n".
std::string FormatFrame(std::string_view line) {
  std::string_view module = line, symbol, offset, address;
  const std::size_t open = line.find('(');
  const std::size_t close = line.find(')', open == std::string_view::npos ? 0 : open);
  if (open != std::string_view::npos && close != std::string_view::npos) {
    module = line.substr(0, open);
    std::string_view inside = line.substr(open + 1, close - open - 1);
    const std::size_t plus = inside.rfind('+');
    symbol = inside.substr(0, plus);
    if (plus != std::string_view::npos) offset = inside.substr(plus);
    address = line.substr(close + 1);
    while (!address.empty() && address.front() == ' ') address.remove_prefix(1);
  }

  std::string name;
  if (!symbol.empty()) {
    int status = 0;
    std::string mangled(symbol);
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    name = (status == 0 && demangled != nullptr) ? demangled : mangled;
    std::free(demangled);
  } else {
    name = "??";
  }
  std::string out = name;
  out.append(offset).append("\n\t").append(module);
  if (!address.empty()) out.append(" ").append(address);
  out.append("\n");
  return out;
}

}  // namespace

std::string CurrentStackTrace() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  if (count <= 0) return {};
  char** symbols = backtrace_symbols(frames, count);
  std::string trace;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    if (symbols != nullptr) {
      trace += FormatFrame(symbols[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p\n", frames[i]);
      trace += buf;
    }
  }
  std::free(symbols);
  return trace;
}

#elif defined(_WIN32)

std::string CurrentStackTrace() {
  constexpr ULONG kMaxFrames = 62;  // the most RtlCaptureStackBackTrace takes
  void* frames[kMaxFrames];
  // Frame 0 is this function.
  const USHORT count = ::RtlCaptureStackBackTrace(1, kMaxFrames, frames, nullptr);
  std::string trace;
  for (USHORT i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    HMODULE module = nullptr;
    char path[MAX_PATH] = "";
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCSTR>(frames[i]), &module)) {
      ::GetModuleFileNameA(module, path, MAX_PATH);
    }
    std::string_view name(path);
    if (const std::size_t slash = name.find_last_of("\\/"); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    char line[MAX_PATH + 64];
    if (name.empty()) {
      std::snprintf(line, sizeof line, "??\n\t[0x%llx]\n", static_cast<unsigned long long>(address));
    } else {
      std::snprintf(line, sizeof line, "??\n\t%.*s+0x%llx [0x%llx]\n", static_cast<int>(name.size()), name.data(),
                    static_cast<unsigned long long>(address - reinterpret_cast<std::uintptr_t>(module)),
                    static_cast<unsigned long long>(address));
    }
    trace += line;
  }
  return trace;
}

#else

std::string CurrentStackTrace() { return {}; }

#endif

}  // namespace utilrecover
