#include "pkg/utilstd/system_error.h"

#include <string_view>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include "pkg/utilstd/unicode.h"
#endif

namespace utilstd {

std::string SystemErrorText(unsigned long code) {
  std::string text;
#if defined(_WIN32)
  // The C++ library's system category knows only the C library's numbers
  // here, not the system's.
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n > 0 && buffer != nullptr) text = FromWide(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
#else
  text = std::generic_category().message(static_cast<int>(code));
#endif
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace utilstd
