// Test helper: loopback ports for servers under test.
#pragma once

#include <cstddef>
#include <vector>

namespace utiltest {

// n different loopback ports that were free a moment ago, below the range
// the system hands out to outgoing connections (and to port 0).
std::vector<int> FreePorts(std::size_t n);
// A loopback port that was free a moment ago.
int FreePort();

}  // namespace utiltest
