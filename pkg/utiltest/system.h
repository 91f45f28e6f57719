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

// Whether the Windows build runs under Wine, where a few system facilities
// are missing (tests say which case they leave out and why).
bool UnderWine();

}  // namespace utiltest
