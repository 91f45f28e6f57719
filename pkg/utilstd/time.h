#pragma once

#include <cstdint>

namespace utilstd {

// The current time in whole milliseconds since 1970-01-01 UTC.
int64_t GetCurrentTimeInUnixMilli();

}  // namespace utilstd
