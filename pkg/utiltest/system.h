// What tests may expect of the operating system they run on.
#pragma once

namespace utiltest {

#if defined(_WIN32)
// Windows: paths use '\' once normalised; files carry no POSIX permission
// bits (the C++ library reports 0666 or 0444 from the read-only flag).
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif
inline constexpr bool kPosixFileModes = !kWindows;

}  // namespace utiltest
