/*
 * Moves lines from the storage queue through parallel decoders to the queues behind it. A decoder
 * takes a line and its number under take_mutex_, decodes outside that lock and puts the result
 * into the ring, whose callback runs Release, HandOn and Dispatch on whichever thread finds the
 * turn come. ProcessDataPayload goes round the ring and the stop checks, with a decoder of its
 * own.
 */
#include "cmd/service/datachannel/segregator.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/utilrecover/recover.h"

namespace datachannel {

DataSegregator::DataSegregator(utillogger::Log& log, DataStorageQueue& storage, APMDataQueue& apm_queue,
                               utilshutdown::ShutdownHandler& shutdown, SegregatorOptions options)
    : log_(log),
      storage_(storage),
      apm_queue_(apm_queue),
      shutdown_(shutdown),
      options_(std::move(options)),
      ring_(storage.Capacity(), [this](DecodedLine& line) { Release(line, true); }),
      direct_decoder_(log, apm_queue.Budget(), options_.cm_queue != nullptr) {}

void DataSegregator::Start() {
  std::shared_ptr<utilshutdown::ShutdownListener> flag = shutdown_.GetListener(kDataSegregatorListener);
  // Set before any decoder runs, because WaitForAPMRoom dereferences flag_ from inside the ring's
  // callback.
  flag_ = flag;
  std::vector<std::thread> helpers;
  // Whatever ends this thread's loop, the helpers are stopped and joined
  // before Start() returns.
  struct Joiner {
    DataSegregator& self;
    std::vector<std::thread>& threads;
    // joiner is declared after helpers and so destroyed first; destroying a thread that is still
    // joinable would end the program. Stop() precedes the joins, or they would wait on decoders
    // that are still looping.
    ~Joiner() {
      self.Stop();
      for (std::thread& t : threads) t.join();
    }
  } joiner{*this, helpers};
  const std::size_t decoders = std::max<std::size_t>(options_.decoders, 1);
  // Counts from 1 because this thread decodes too: 4 decoders mean 3 helpers, 1 means none.
  for (std::size_t i = 1; i < decoders; ++i) {
    helpers.emplace_back([this, flag] {
      utilrecover::HandlePanic([this, &flag] { DecodeLines(*flag); }, options_.panic_queue);
    });
  }
  DecodeLines(*flag);
}

void DataSegregator::Stop() {
  stop_requested_.store(true);
  {
    std::lock_guard<std::mutex> lock(apm_room_->mutex);  // a waiter sees the stop or gets the signal
  }
  apm_room_->freed.notify_all();
  ring_.Stop();
}

bool DataSegregator::Stopping(const utilshutdown::ShutdownListener& flag) const {
  return stop_requested_.load() || !flag.Running();
}

void DataSegregator::DecodeLines(const utilshutdown::ShutdownListener& flag) {
  LineDecoder decoder(log_, apm_queue_.Budget(), options_.cm_queue != nullptr);
  while (!Stopping(flag)) {
    std::optional<utildatatype::Charged<std::string>> line;
    std::uint64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(take_mutex_);
      // Looked at again because the wait for the mutex can last as long as another decoder's
      // blocking take.
      if (Stopping(flag)) break;
      line = storage_.DequeueWaitCharged(options_.wait);
      if (!line) continue;
      // Only a line really taken uses up a number. The ring never skips one, so a gap would hold
      // up every later line.
      number = next_number_++;
    }
    DecodedLine decoded;
    decoded.line_charge = std::move(line->charge);
    // A line whose decoding fails unexpectedly gives nothing but still takes
    // its turn.
    struct Work {
      LineDecoder& decoder;
      const std::string& line;
      DecodedLine& out;
    } work{decoder, line->value, decoded};
    utilrecover::ExecuteSafe([&work] { work.decoder.Decode(work.line, work.out); }, options_.panic_queue);
    line.reset();  // its bytes are no longer needed; the charge travels on
    ring_.Put(number, std::move(decoded));
  }
  ring_.Stop();  // wakes the decoders that wait for room
}

void DataSegregator::ProcessDataPayload(std::string_view line) {
  DecodedLine decoded;
  direct_decoder_.Decode(line, decoded);
  Release(decoded, false);
}

void DataSegregator::Release(DecodedLine& line, bool wait_for_room) {
  // The guard also protects the ring: an exception out of its callback would leave releasing_ set,
  // and later results would park without ever leaving.
  utilrecover::ExecuteSafe([this, &line, wait_for_room] { HandOn(line, wait_for_room); }, options_.panic_queue);
}

void DataSegregator::HandOn(DecodedLine& line, bool wait_for_room) {
  // The message is already formatted and may contain payload text, so it goes in as an argument,
  // where a percent sign has no effect.
  for (const LogNote& note : line.notes) log_.LogMessage(note.level, "%s", note.message);
  transactiondata::DataPayload* payload = line.Payload();
  if (payload == nullptr) return;
  // Kept any longer, this charge would count the APM record twice: 600 bytes waiting plus 600 on
  // insertion would not fit a budget of 1000.
  line.records_charge.Reset();  // the queues charge the records from here on
  log_.LogMessage(utillogger::INFO, "Processing transaction data");
  // A payload may carry custom metrics only.
  if (payload->Custom_metrics_data.Data && options_.cm_queue != nullptr) {
    InsertIntoCMDataQueue(std::move(payload->Custom_metrics_data), line.custom_metrics_bytes, *options_.cm_queue,
                          log_);
  }
  if (!payload->APM_data.Data) return;
  log_.LogMessage(utillogger::INFO, "APM data present");
  Dispatch(std::move(payload->APM_data), line.apm_bytes, line.payload_bytes, wait_for_room);
}

void DataSegregator::Dispatch(transactiondata::APMData&& record, std::size_t bytes, std::size_t payload_bytes,
                              bool wait_for_room) {
  if (record.Transaction_info.Async > 0) {
    if (options_.async_handler) {
      options_.async_handler(std::move(record), payload_bytes);
    } else {
      log_.LogMessage(utillogger::DEBUG, "Asynchronous transaction part [%s] dropped: no asynchronous assembly",
                      record.Transaction_info.Trace_id);
    }
    return;
  }
  // Stopping: this record is offered once more, what waits behind it is dropped.
  if (wait_for_room && !WaitForAPMRoom()) Stop();
  InsertIntoAPMDataQueue(std::move(record), bytes, apm_queue_, log_);
}

bool DataSegregator::WaitForAPMRoom() {
  const std::shared_ptr<RoomSignal> signal = apm_room_;
  std::unique_lock<std::mutex> lock(signal->mutex);
  for (;;) {
    if (Stopping(*flag_)) return false;
    // Cleared before the wake-up is registered, with the mutex held until wait_for releases it, so
    // a wake-up from another thread cannot fall between the two and be lost.
    signal->woken = false;
    const bool room = apm_queue_.WhenRoom(1, [signal] {
      {
        std::lock_guard<std::mutex> woken_lock(signal->mutex);
        signal->woken = true;
      }
      signal->freed.notify_all();
    });
    if (room) return true;
    // A cleared shutdown flag sends no signal here; it is noticed when the wait times out and the
    // loop tests Stopping again. A wake-up reserves no place either, so the queue is asked anew.
    signal->freed.wait_for(lock, options_.wait, [&] { return signal->woken || stop_requested_.load(); });
  }
}

}  // namespace datachannel
