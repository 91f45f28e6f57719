// Fuzz target: the parts of one asynchronous transaction as agents send
// them, each a data payload, decoded as the data port decodes it and merged
// in arrival order into one assembled record (merge.h). The merge's rules
// that can be checked from outside are checked: counters add up wrapping
// around, spans are appended, async becomes 1 with an identity part, the
// last non-zero httpcode wins.
//
// Input: up to kMaxParts payloads, one per line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmd/service/asynchandler/merge.h"

namespace {

constexpr std::size_t kMaxParts = 8;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "asyncmerge_fuzz: %s\n", what);
  std::abort();
}

// Adds wrapping around at the 64-bit limits.
int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  transactiondata::APMData assembled = asynchandler::NewAssembledRecord();
  int64_t bytes_in = 0, bytes_out = 0, cpu = 0, memory = 0, dt = 0, code = 0;
  std::size_t spans = 0;
  bool identity = false;
  for (std::size_t n = 0; n < kMaxParts && !input.empty(); ++n) {
    const std::size_t end = input.find('\n');
    const std::string_view text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    utilerror::Result<transactiondata::DataPayload> payload = transactiondata::DecodeDataPayload(text);
    if (!payload.ok()) continue;
    transactiondata::APMData& part = payload->APM_data;
    if (!part.Data || part.Transaction_info.Async <= 0) continue;  // the data port's rule
    const transactiondata::TransactionInfo& t = part.Transaction_info;
    bytes_in = Add(bytes_in, t.Bytes_in);
    bytes_out = Add(bytes_out, t.Bytes_out);
    cpu = Add(cpu, t.Cpu_time);
    memory = Add(memory, t.Memory_usage);
    dt = Add(dt, t.Distributedtrace_count);
    if (t.Response_code != 0) code = t.Response_code;
    spans += part.Method_info.Span_info.size();
    identity = identity || t.Async == 1;
    asynchandler::UpdateAsynchronousTransactionsMap(assembled, std::move(part));
  }
  const transactiondata::TransactionInfo& t = assembled.Transaction_info;
  Check(t.Bytes_in == bytes_in && t.Bytes_out == bytes_out, "bytes do not add up");
  Check(t.Cpu_time == cpu && t.Memory_usage == memory && t.Distributedtrace_count == dt, "counters do not add up");
  Check(t.Response_code == code, "not the last non-zero httpcode");
  Check(assembled.Method_info.Span_info.size() == spans, "spans lost or added");
  Check((t.Async == 1) == identity, "async not 1 exactly when an identity part came");
  return 0;
}
