// Test helper: looking into texts a test read back (logs, files).
#pragma once

#include <cstddef>
#include <string>

namespace utiltest {

// How often `what` occurs in `text` from byte `from` on (overlapping
// occurrences count).
inline std::size_t Count(const std::string& text, const std::string& what, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what, from); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace utiltest
