// What the benchmarks that report memory figures read: the resident memory of
// their own process.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace bench {

// Resident bytes of this process now (the second field of /proc/self/statm,
// in pages); 0 when it cannot be read.
inline std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace bench
