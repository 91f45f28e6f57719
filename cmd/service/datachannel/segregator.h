// The data segregator: takes raw lines from Data_storage_queue one at a time,
// in arrival order, decodes each into a DataPayload and hands its records on:
// a custom-metrics member ("datalake") whose "data" is true to the
// custom-metrics queue, then the APM record, when there is one, to the
// asynchronous assembly (async > 0) or to the APM queue. The hand-over is a direct call guarded like a task of its own
// (a failure inside it is reported on the panic queue and the segregator
// goes on).
//
// Memory: a line's bytes stay charged to its budget until the segregator is
// done with it. When the APM queue has a memory budget, decoding stops as
// soon as the record would hold more than the budget has left, and the record
// is refused with the APM queue's own WARNING ("Cannot insert APM data into
// storage [memory budget full]"), as it would be refused at the queue; a
// decoded record is charged what it holds (the decoder's estimate) while it
// waits in the queue.
//
//   DataSegregator segregator(log, storage, apm_queue, shutdown, {});
//   std::thread t([&] { segregator.Start(); });   // until stopped
//   segregator.Stop();
//
// Start() registers the stop flag "sl_datasegregator" and ends within one
// `wait` after the flag is cleared or Stop() is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/service/datachannel/apmdispatch.h"
#include "cmd/service/datachannel/cmdispatch.h"
#include "cmd/service/datachannel/storage.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilrecover/panic_queue.h"
#include "pkg/utilshutdown/shutdown.h"

namespace datachannel {

// Longest blocking take from the storage queue between looks at the flag.
inline constexpr std::chrono::milliseconds kSegregatorWait{1000};
// After the queue runs empty the segregator looks again every kSegregatorPoll,
// kSegregatorPollsBeforeWait times, before it blocks on the queue. Lines that
// arrive meanwhile are taken in a batch and the connection jobs need not wake
// the segregator for each of them.
inline constexpr std::chrono::microseconds kSegregatorPoll{1000};
inline constexpr int kSegregatorPollsBeforeWait = 100;
inline constexpr const char* kDataSegregatorListener = "sl_datasegregator";

struct SegregatorOptions {
  // Parts of asynchronous transactions; when empty they are logged at DEBUG
  // and dropped.
  AsyncAPMHandler async_handler;
  // The custom-metrics queue (CMData_queue); when none, the records are
  // dropped.
  CMDataQueue* cm_queue = nullptr;
  // Where failures of a hand-over are reported; none: swallowed.
  utilrecover::PanicQueue* panic_queue = nullptr;
  std::chrono::milliseconds wait = kSegregatorWait;
  std::chrono::microseconds poll = kSegregatorPoll;
  int polls_before_wait = kSegregatorPollsBeforeWait;
};

class DataSegregator {
 public:
  DataSegregator(utillogger::Log& log, DataStorageQueue& storage, APMDataQueue& apm_queue,
                 utilshutdown::ShutdownHandler& shutdown, SegregatorOptions options);
  DataSegregator(const DataSegregator&) = delete;
  DataSegregator& operator=(const DataSegregator&) = delete;

  // Drains the storage queue until stopped.
  void Start();
  // Ends Start() within one wait; may be called from any thread.
  void Stop() { stop_requested_.store(true); }

  // Decodes one line (line feed included) and dispatches its records.
  // One caller at a time (it reuses its decoding buffer).
  void ProcessDataPayload(std::string_view line);

 private:
  // `bytes`: what the record holds; `payload_bytes`: the decoded payload's length.
  void Dispatch(transactiondata::APMData record, std::size_t bytes, std::size_t payload_bytes);

  utillogger::Log& log_;
  DataStorageQueue& storage_;
  APMDataQueue& apm_queue_;
  utilshutdown::ShutdownHandler& shutdown_;
  const SegregatorOptions options_;
  std::atomic<bool> stop_requested_{false};
  std::string decoded_;  // decoding buffer of ProcessDataPayload
};

}  // namespace datachannel
