// The system's own words for its error codes.
#pragma once

#include <string>

namespace utilstd {

// The system's text for one of its error codes (GetLastError's on Windows,
// an errno value elsewhere), without a trailing period or line break;
// "error N" when the system has no text for it.
std::string SystemErrorText(unsigned long code);

}  // namespace utilstd
