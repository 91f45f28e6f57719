#include "pkg/utillogger/timestamp.h"

#include <cstring>

namespace utillogger {
namespace {

constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr size_t kStampLength = 24;

void AppendTwoDigits(std::string& out, int value, char lead) {
  out += value < 10 ? lead : static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

void AppendTimestamp(std::string& out, const std::tm& time) {
  out.append(kDays[(time.tm_wday % 7 + 7) % 7], 3);
  out += ' ';
  out.append(kMonths[(time.tm_mon % 12 + 12) % 12], 3);
  out += ' ';
  AppendTwoDigits(out, time.tm_mday, ' ');
  out += ' ';
  AppendTwoDigits(out, time.tm_hour, '0');
  out += ':';
  AppendTwoDigits(out, time.tm_min, '0');
  out += ':';
  AppendTwoDigits(out, time.tm_sec, '0');
  out += ' ';
  const int year = time.tm_year + 1900;
  if (year >= 0 && year < 1000) out.append(year < 10 ? 3 : year < 100 ? 2 : 1, '0');
  out += std::to_string(year);
}

void TimestampCache::Append(std::string& out, std::chrono::system_clock::time_point now) {
  const int64_t second =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();

  // Reader side of a sequence lock: take the stamp only when no update ran
  // while the words were read.
  const uint64_t before = sequence_.load(std::memory_order_acquire);
  if ((before & 1) == 0 && second_.load(std::memory_order_acquire) == second) {
    uint64_t words[kWords];
    // Acquire loads keep the second sequence load after them.
    for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) {
      char text[kStampLength];
      std::memcpy(text, words, kStampLength);
      out.append(text, kStampLength);
      return;
    }
  }

  const size_t start = out.size();
  AppendTimestamp(out, LocalTime(static_cast<std::time_t>(second)));
  if (out.size() - start != kStampLength) return;  // unusual year: not cached
  std::unique_lock<std::mutex> lock(update_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is storing a stamp
  uint64_t words[kWords];
  std::memcpy(words, out.data() + start, kStampLength);
  const uint64_t sequence = sequence_.load(std::memory_order_relaxed);
  // Release stores: a reader that sees any new word also sees the odd sequence.
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  second_.store(second, std::memory_order_release);
  for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_release);
  sequence_.store(sequence + 2, std::memory_order_release);
}

}  // namespace utillogger
