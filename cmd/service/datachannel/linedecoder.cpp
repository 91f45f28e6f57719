/*
 * Turns one line into a DecodedLine in three steps: base64 into the reused text buffer, JSON into
 * a payload built in place, then a byte count for each record and one charge for their sum. A step
 * that fails leaves its note and returns without a payload, so Payload() is all that later code
 * has to test.
 */
#include "cmd/service/datachannel/linedecoder.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "cmd/service/datachannel/apmdispatch.h"
#include "pkg/utilstd/base64.h"

namespace datachannel {

namespace {

// Lets optional::emplace build its value from what `make` returns, in place.
template <class F>
struct Made {
  F make;
  operator std::invoke_result_t<F&>() { return make(); }  // NOLINT: converts on purpose
};
template <class F>
Made(F) -> Made<F>;

}  // namespace

void LineDecoder::Decode(std::string_view line, DecodedLine& out) {
  if (utilerror::Error err = utilstd::DecodeBase64Into(line, text_)) {
    out.Note(log_, utillogger::WARNING, "Skipping because decode failed [%v]", err);
    return;
  }
  out.Note(log_, utillogger::DEV, "Decoded data payload : %s", text_);

  // The record may hold what the budget has left, its own object included.
  utiljson::DecodeOptions limit;
  std::size_t held = 0;
  limit.memory_used = &held;
  if (budget_ != nullptr) {
    const std::size_t available = budget_->Available();
    // With 1000 bytes left and, say, a 300-byte APMData, the limit is 700. The comparison keeps
    // the unsigned subtraction from wrapping to a huge limit.
    limit.memory_limit = available > sizeof(transactiondata::APMData) ? available - sizeof(transactiondata::APMData) : 0;
  }
  out.payload.emplace(Made{[&] { return transactiondata::DecodeDataPayload(text_, limit); }});
  if (!out.payload->ok()) {
    const utilerror::Error& err = out.payload->error();
    if (err.Message() == utiljson::kMemoryLimitError) {
      out.Note(log_, utillogger::WARNING, kRefusedAPMData, utilerror::Error(utildatatype::kMemoryBudgetFull));
    } else {
      out.Note(log_, utillogger::WARNING, "Cannot parse transaction data [%v] %s", err, text_);
    }
    // err can refer into the payload, so the reset has to come after the notes.
    out.payload.reset();
    return;
  }
  transactiondata::DataPayload& payload = out.payload->value();
  out.payload_bytes = text_.size();
  if (payload.Custom_metrics_data.Data && custom_metrics_) {
    const std::size_t custom_metrics_held = transactiondata::HeldBytes(payload.Custom_metrics_data);
    // held covers the whole payload, so the custom metrics' share comes out here: 900 held with
    // 200 for them leaves 700. The min stops at 0 should their estimate be the larger.
    held -= std::min(held, custom_metrics_held);
    out.custom_metrics_bytes = sizeof(transactiondata::CustomMetricsData) + custom_metrics_held;
  }
  if (payload.APM_data.Data) out.apm_bytes = sizeof(transactiondata::APMData) + held;
  const std::size_t waiting = out.custom_metrics_bytes + out.apm_bytes;
  if (budget_ != nullptr && waiting > 0) {
    // Available() was only a snapshot, and other decoders may have charged the budget since, so
    // the sum can still be refused here.
    utilerror::Result<utildatatype::Charge> charge = budget_->Reserve(waiting);
    if (!charge.ok()) {
      out.Note(log_, utillogger::WARNING, kRefusedAPMData, charge.error());
      out.payload.reset();
      return;
    }
    out.records_charge = std::move(*charge);
  }
}

}  // namespace datachannel
