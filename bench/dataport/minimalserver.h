// The physical limit of the data port on this machine: a minimal server of
// our own that accepts, reads one line and closes, on one epoll thread, with
// no queue and no read limits; with a line sink it also hands each line, once
// its connection is closed, to the sink on the same thread (the limit of a
// port that parses what it reads).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace dataport {

struct LineCounter {
  std::atomic<uint64_t> lines{0};
  std::atomic<int64_t> last_ns{0};  // CLOCK_MONOTONIC of the last counted line
  std::atomic<uint64_t> parsed{0};  // lines a sink accepted
};

// Takes one complete line (line feed included); true when it was good.
using LineSink = std::function<bool(std::string_view line)>;

// Opens a loopback listener on an ephemeral port; returns the fd, sets port.
int OpenLoopbackListener(uint16_t& port);

// Serves until `stop` is set; counts every complete line (and, with a sink,
// every line the sink accepted; a line is counted once the sink is done).
void RunMinimalServer(int listen_fd, const std::atomic<bool>& stop, LineCounter& counter,
                      const LineSink& sink = {});

int64_t MonotonicNanos();

}  // namespace dataport
