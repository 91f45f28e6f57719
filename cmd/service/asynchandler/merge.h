// The merge of asynchronous transaction parts: an agent reports one
// transaction in several APMData records with the same trace id and async
// greater than 0; the part with async 1 carries the transaction's identity
// (application, name, times, request data), the others add spans and
// counters.
//
//   transactiondata::APMData assembled = NewAssembledRecord();
//   UpdateAsynchronousTransactionsMap(assembled, std::move(part));   // per part, in arrival order
//
// Rules, for each part p:
//   - async becomes 1 when p's async is 1; the application record and the
//     identity fields (transaction_type, thread_id, s_time, e_time,
//     http_host, t_name, http_method_name, http_query_str, trace_id,
//     session_id, thread_name, http_headers, http_input_params,
//     bckgrnd_input_params) are taken from a part with async 1 (a later one
//     overwrites an earlier one);
//   - httpcode: the last non-zero code;
//   - bytes_in, bytes_out, cputime, memalloc, dt_count: added, wrapping
//     around at the 64-bit limits;
//   - spans: p's are appended after those held, in their order;
//   - custom parameters and the sum and average application parameters:
//     p's values are appended to the list held under the same key;
//   - nothing else (nvm, the envelope type and data flag, the derived
//     fields) is merged.
#pragma once

#include "internal/apm/inputdata/transactiondata/apmdata.h"

namespace asynchandler {

// A record to merge parts into: every field zero, except the custom, sum
// and average parameter maps, which are created and empty.
transactiondata::APMData NewAssembledRecord();

// Merges `part` into `assembled` by the rules above, moving what it takes
// out of `part`; what is left of `part` (the fields not merged) is freed by
// the caller, which may do so after releasing a lock. Touches nothing but
// its two arguments.
void UpdateAsynchronousTransactionsMap(transactiondata::APMData& assembled, transactiondata::APMData&& part);

}  // namespace asynchandler
