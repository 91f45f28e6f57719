// LineDecoder: the decoding of one data line, apart from handing its records
// on: base64 straight from the line's bytes as they were received, then the
// JSON payload, into a DecodedLine that waits for its turn.
//
// The log lines of the decoding are not written at once but kept in the
// DecodedLine (LogNote) and written when it is handed on, so that the lines
// of one payload stay together and come in the order the lines arrived.
//
// Memory: with a budget (the APM queue's), decoding stops as soon as the
// record would hold more than the budget has left; the payload is then
// refused with the APM queue's own WARNING ("Cannot insert APM data into
// storage [memory budget full]"). A decoded payload is charged what its
// records hold while it waits; when that no longer fits the budget it is
// refused the same way.
//
//   LineDecoder decoder(log, apm_queue.Budget(), true);
//   DecodedLine decoded;
//   decoder.Decode(line, decoded);
//
// A LineDecoder keeps its decoding buffer from line to line: one per thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "pkg/utildatatype/memory_budget.h"
#include "pkg/utilerror/error.h"
#include "pkg/utilformat/format.h"
#include "pkg/utillogger/logger.h"

namespace datachannel {

// One log line held back until its payload is handed on.
struct LogNote {
  int level;
  std::string message;
};

// What one data line gave, waiting for its turn to be handed on.
struct DecodedLine {
  // The line's bytes stay charged until the line has been handed on.
  utildatatype::Charge line_charge;
  // What the decoded records hold, charged while they wait.
  utildatatype::Charge records_charge;
  // Log lines of the decoding, in order.
  std::vector<LogNote> notes;
  // The decoded payload; absent when the line gave none (the reason is in
  // the notes).
  std::optional<utilerror::Result<transactiondata::DataPayload>> payload;
  std::size_t custom_metrics_bytes = 0;  // what the custom-metrics record holds
  std::size_t apm_bytes = 0;             // what the APM record holds
  std::size_t payload_bytes = 0;         // length of the decoded payload text

  transactiondata::DataPayload* Payload() { return payload && payload->ok() ? &payload->value() : nullptr; }

  // Keeps a log line for later when `log` would write it now.
  template <class... A>
  void Note(const utillogger::Log& log, int level, std::string_view format, const A&... args) {
    if (level > log.Level()) return;
    notes.push_back(LogNote{level, utilformat::Sprintf(format, args...)});
  }
};

class LineDecoder {
 public:
  // `budget`: what records may hold (none: no limit). `custom_metrics`:
  // whether a custom-metrics member is handed on (its bytes are then counted
  // apart from the APM record's).
  LineDecoder(const utillogger::Log& log, utildatatype::MemoryBudget* budget, bool custom_metrics)
      : log_(log), budget_(budget), custom_metrics_(custom_metrics) {}

  // Decodes one line (line feed included) into `out`, which starts empty.
  void Decode(std::string_view line, DecodedLine& out);

 private:
  const utillogger::Log& log_;
  utildatatype::MemoryBudget* const budget_;
  const bool custom_metrics_;
  std::string text_;  // the decoded payload text, reused
};

}  // namespace datachannel
