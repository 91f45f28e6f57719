// The local-time stamp of a log line, in the C library's asctime layout without
// its line end: "Sat Mar  7 09:05:01 2026".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace utillogger {

using Clock = std::chrono::system_clock::time_point (*)();

// Appends the stamp of a broken-down time.
void AppendTimestamp(std::string& out, const std::tm& time);
// Converts to local time (the one operating-system call here).
std::tm LocalTime(std::time_t seconds);

// Remembers the stamp of the last second, so most lines skip the local-time
// conversion. Safe to use from many threads at once; readers never block.
class TimestampCache {
 public:
  void Append(std::string& out, std::chrono::system_clock::time_point now);

 private:
  static constexpr size_t kWords = 3;  // the 24 characters of a stamp
  std::atomic<uint64_t> sequence_{0};  // odd while an update is in progress
  std::atomic<int64_t> second_{INT64_MIN};
  std::atomic<uint64_t> words_[kWords] = {};
  std::mutex update_mu_;
};

}  // namespace utillogger
