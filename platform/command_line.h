// Windows command lines: a program receives one text that its C runtime
// splits into arguments. QuoteCommandLine joins arguments so that the
// runtime's splitting gives exactly them back (blanks, quotes and
// backslashes included). Pure text work, the same on every system.
#pragma once

#include <string>
#include <vector>

namespace platform {

std::string QuoteCommandLine(const std::vector<std::string>& args);

}  // namespace platform
