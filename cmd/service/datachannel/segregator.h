// The data segregator: decodes the raw lines of Data_storage_queue on a small
// pool of decoders and hands their records on in the order the lines
// arrived: a custom-metrics member ("datalake") whose "data" is true to the
// custom-metrics queue, then the APM record, when there is one, to the
// asynchronous assembly (async > 0) or to the APM queue.
//
// Order: the storage queue is first in, first out, and the decoders take
// their lines under one lock, numbering them as they take them; so the
// numbers are the lines' order of arrival. The decoded lines then pass a
// ReleaseRing of the storage queue's capacity, which hands them on strictly
// in that order: the log lines of each payload (held back while it was
// decoded, see LineDecoder) together, then its hand-overs. A line that gave
// nothing still takes its turn, so the next one is not held up. The hand-over
// is a direct call guarded like a task of its own (a failure inside it, or
// inside the decoding of one line, is reported on the panic queue and the
// segregator goes on).
//
// Flow control: while Start() runs, a complete transaction that finds the
// APM queue full waits for a free place there (the queue's Dequeue wakes it)
// instead of being refused; the lines behind it wait in the ring and the
// storage queue, and the data port holds back new agents. A stop ends the
// wait: that record is offered once more (a full queue refuses it with its
// WARNING) and what waits behind it is dropped. ProcessDataPayload never
// waits.
//
// Memory: a line's bytes stay charged to its budget until it has been handed
// on; for the decoded records see LineDecoder. A decoded record is charged
// what it holds (the decoder's estimate) while it waits in the queue.
//
//   DataSegregator segregator(log, storage, apm_queue, shutdown, {});
//   std::thread t([&] { segregator.Start(); });   // until stopped
//   segregator.Stop();
//
// Start() registers the stop flag "sl_datasegregator", runs the decoders
// (itself one of them) and ends within one `wait` after the flag is cleared
// or Stop() is called; lines decoded meanwhile are dropped. An idle decoder
// waits on the storage queue, which wakes it when a line arrives.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "cmd/service/datachannel/apmdispatch.h"
#include "cmd/service/datachannel/cmdispatch.h"
#include "cmd/service/datachannel/linedecoder.h"
#include "cmd/service/datachannel/releasering.h"
#include "cmd/service/datachannel/storage.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilrecover/panic_queue.h"
#include "pkg/utilshutdown/shutdown.h"

namespace datachannel {

// Longest blocking take from the storage queue between looks at the flag.
inline constexpr std::chrono::milliseconds kSegregatorWait{1000};
inline constexpr const char* kDataSegregatorListener = "sl_datasegregator";
inline constexpr std::size_t kMaxDecoders = 4;

// Decoders for a machine of `cores` cores: one core is left to the port's
// event thread; at least one decoder and at most kMaxDecoders.
inline std::size_t DecodersFor(std::size_t cores) {
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, kMaxDecoders);
}
inline std::size_t DefaultDecoders() { return DecodersFor(std::thread::hardware_concurrency()); }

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
  // Decoding threads, Start()'s own included; 0 counts as 1.
  std::size_t decoders = DefaultDecoders();
};

class DataSegregator {
 public:
  DataSegregator(utillogger::Log& log, DataStorageQueue& storage, APMDataQueue& apm_queue,
                 utilshutdown::ShutdownHandler& shutdown, SegregatorOptions options);
  DataSegregator(const DataSegregator&) = delete;
  DataSegregator& operator=(const DataSegregator&) = delete;

  // Decodes the storage queue's lines until stopped.
  void Start();
  // Ends Start() within one wait; may be called from any thread.
  void Stop();

  // Decodes one line (line feed included) and hands its records on at once,
  // on the calling thread. One caller at a time, and not beside Start().
  void ProcessDataPayload(std::string_view line);

 private:
  // One decoder's loop.
  void DecodeLines(const utilshutdown::ShutdownListener& flag);
  bool Stopping(const utilshutdown::ShutdownListener& flag) const;
  // Writes the line's log lines and hands its records on; `wait_for_room`:
  // a full APM queue is waited for (decoders under Start() only).
  void Release(DecodedLine& line, bool wait_for_room);
  void HandOn(DecodedLine& line, bool wait_for_room);
  // `bytes`: what the record holds; `payload_bytes`: the decoded payload's length.
  void Dispatch(transactiondata::APMData&& record, std::size_t bytes, std::size_t payload_bytes,
                bool wait_for_room);
  // Waits until the APM queue has a free place; false when the segregator
  // stops first (noticed within one wait).
  bool WaitForAPMRoom();

  // Where the APM queue's wake-up lands; the queue may keep the wake-up
  // after the segregator is gone, so it holds this, not the segregator.
  struct RoomSignal {
    std::mutex mutex;
    std::condition_variable freed;
    bool woken = false;  // guarded by mutex
  };

  utillogger::Log& log_;
  DataStorageQueue& storage_;
  APMDataQueue& apm_queue_;
  utilshutdown::ShutdownHandler& shutdown_;
  const SegregatorOptions options_;
  std::atomic<bool> stop_requested_{false};
  // Start()'s stop flag, for the decoders' wait for APM room.
  std::shared_ptr<const utilshutdown::ShutdownListener> flag_;
  const std::shared_ptr<RoomSignal> apm_room_ = std::make_shared<RoomSignal>();

  std::mutex take_mutex_;          // one decoder takes a line at a time
  std::uint64_t next_number_ = 0;  // number of the next line taken; guarded by take_mutex_
  ReleaseRing<DecodedLine> ring_;

  LineDecoder direct_decoder_;  // ProcessDataPayload's
};

}  // namespace datachannel
