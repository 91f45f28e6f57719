// The system's own words for its error codes.
#pragma once

#include <string>

#include "pkg/utilerror/error.h"

namespace utilstd {

// The system's text for one of its error codes (GetLastError's on Windows,
// an errno value elsewhere), without a trailing period or line break;
// "error N" when the system has no text for it.
std::string SystemErrorText(unsigned long code);

// "what: " followed by the system's text for code.
inline utilerror::Error SystemError(const std::string& what, unsigned long code) {
  return utilerror::Error(what + ": " + SystemErrorText(code));
}

}  // namespace utilstd
