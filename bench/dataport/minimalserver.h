// The physical limit of the data port on this machine: a minimal server of
// our own that accepts, reads one line and closes, on one epoll thread, with
// no queue, no decoding and no read limits.
#pragma once

#include <atomic>
#include <cstdint>

namespace dataport {

struct LineCounter {
  std::atomic<uint64_t> lines{0};
  std::atomic<int64_t> last_ns{0};  // CLOCK_MONOTONIC of the last counted line
};

// Opens a loopback listener on an ephemeral port; returns the fd, sets port.
int OpenLoopbackListener(uint16_t& port);

// Serves until `stop` is set; counts every complete line.
void RunMinimalServer(int listen_fd, const std::atomic<bool>& stop, LineCounter& counter);

int64_t MonotonicNanos();

}  // namespace dataport
