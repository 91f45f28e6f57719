#include "pkg/utilstd/time.h"

#include <chrono>

namespace utilstd {

int64_t GetCurrentTimeInUnixMilli() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace utilstd
