// Where a typed decode allocates: decodes the benchmark's payload once to
// warm up, then once more printing every heap allocation of that decode with
// its size and call stack (pipe through c++filt). The count at the end is
// json_bench's "allocs" for BM_DecodeTypedPayload.
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "tools/agent-sim/transaction.h"

namespace {
bool tracing = false;
int count = 0;
}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (tracing) {
    tracing = false;  // backtrace may allocate
    ++count;
    void* frames[12];
    const int n = backtrace(frames, 12);
    std::fprintf(stderr, "allocation of %zu bytes\n", size);
    backtrace_symbols_fd(frames + 1, n - 1, 2);
    tracing = true;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main() {
  agentsim::TransactionOptions options;
  options.instance_id = "8c1f2e7a90b34c51a6d0f3e2b1c4d5e6";
  options.spans = 10;
  options.error = true;
  options.end_time_ms = 1700000000250;
  const std::string text = agentsim::BuildDataPayloadJson(options);
  { auto warm = transactiondata::DecodeDataPayload(text); }
  tracing = true;
  {
    auto payload = transactiondata::DecodeDataPayload(text);
    tracing = false;
    if (!payload.ok()) return 1;
  }
  std::fprintf(stderr, "%d allocations\n", count);
  return 0;
}
