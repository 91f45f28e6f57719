// The calling task's stack as text, one frame per line, innermost first.
#pragma once

#include <string>

namespace utilrecover {

// Frames are named by their (demangled) function where the program exports
// the name; otherwise by module and address. Frames inside this function are
// left out. Empty when the platform cannot walk the stack.
std::string CurrentStackTrace();

}  // namespace utilrecover
