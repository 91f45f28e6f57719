// Agents for the benchmark: each agent thread opens a connection per line,
// writes the line and waits for the server to close, like an agent that
// hands over one transaction at a time.
#pragma once

#include <cstdint>
#include <string>

namespace dataport {

struct LoadResult {
  uint64_t sent = 0;
  uint64_t failed = 0;
  double seconds = 0;
};

LoadResult RunLoad(uint16_t port, int agents, uint64_t total_lines, const std::string& line);

}  // namespace dataport
