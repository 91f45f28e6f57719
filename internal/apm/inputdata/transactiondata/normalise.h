// Normalisation of one transaction before it is aggregated: the settings
// records built from the settings in force, the built-in expressions, and
// ApplyConfigInfo of the transaction and method records.
//
//   auto expressions = InitialiseRegularExpressions(log);        // once, at start
//   ApplyConfigInfo(txn, transaction_config);                     // names, headers, counters
//   ApplyConfigInfo(method, MethodInfoConfig{app_type, ..., expressions.get()});
//
// Normalisation never rejects a transaction, with one exception: a name that
// is empty when it is to be prefixed throws FailedRecord (the record is
// abandoned; what earlier steps did stays).
//
// The steps: transactioninfo.cpp (the transaction record), methodinfo.cpp
// (spans), databasedetails.h (query class, literal masking, the optional
// query cache), componentdetails.h (hosts and ports); processinfo.h builds
// the settings records from the settings in force and logs the two steps.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/apm/inputdata/transactiondata/methodinfo.h"
#include "internal/apm/inputdata/transactiondata/transactioninfo.h"
#include "pkg/utildatatype/set.h"
#include "pkg/utillogger/logger.h"

namespace transactiondata {

// A record that processing cannot go on with (an empty name, say). Thrown by
// a processing step, caught by the processor's supervision, which reports it
// to the panic log; the record is consumed, never retried.
class FailedRecord : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The built-in expressions, compiled once at start-up and only read after.
// An expression that failed to compile is left out (null or missing).
// Number and literal masking scan the text instead of running the masking
// expressions, with the same result; they are made only by
// InitialiseRegularExpressions, so the scans hold for them.
struct RegularExpressions {
  std::unique_ptr<const re2::RE2> Replace_number_regex;
  // Class name ("select-insert-delete", "update", ...) to expression, in
  // compile order; at most one class matches a query.
  std::vector<std::pair<std::string, std::unique_ptr<const re2::RE2>>> Database_operation_regexes;
  std::vector<std::unique_ptr<const re2::RE2>> Sql_parametrize_regexes;    // digits, then quoted text
  std::vector<std::unique_ptr<const re2::RE2>> Internet_protocol_regexes;  // IPv4, then IPv6
};

// Compiles the four sets (RE2's own error printing off); a failure is logged
// at WARNING with its fixed line and leaves that expression out.
std::shared_ptr<const RegularExpressions> InitialiseRegularExpressions(utillogger::Log& log);

// Every maximal run of [a-zA-Z0-9_$!-] holding a digit becomes one "*".
std::string ReplaceNumber(std::string_view name, const RegularExpressions& expressions);

// end - start, wrapping instead of overflowing: agents' time stamps are not
// checked.
inline int64_t ElapsedMillis(int64_t end, int64_t start) {
  return static_cast<int64_t>(static_cast<uint64_t>(end) - static_cast<uint64_t>(start));
}

// Settings for the transaction record, copied from the settings in force.
// The ignore lists point into that settings record, which outlives the call.
struct TransactionInfoConfig {
  bool Webtransaction_trace_request_headers_record = false;
  const utildatatype::Set<std::string>* Webtransaction_trace_request_headers_ignore_list = nullptr;
  bool Webtransaction_trace_input_params_record = false;
  const utildatatype::Set<std::string>* Webtransaction_trace_input_params_ignore_list = nullptr;
  bool Webtransaction_record_cputime_enabled = false;
  bool Bgtransaction_record_cputime_enabled = false;
  bool Webtransaction_record_memory_allocation_enabled = false;
  bool Bgtransaction_record_memory_allocation_enabled = false;
  bool Capture_http_network_bytes = false;
};

class DatabaseDetailsCache;  // databasedetails.h

// Settings for the method record.
struct MethodInfoConfig {
  std::string Application_type;
  bool Sql_capture_enabled = false;
  bool Transaction_trace_sql_parametrize = false;
  const RegularExpressions* Expressions = nullptr;  // never null when applied
  // Remembers the operation and table of queries seen before; optional, owned
  // by the caller (one per processor, say).
  DatabaseDetailsCache* Database_details_cache = nullptr;
};

// Prefixes the name ("transaction/http" or "transaction/bckgrnd"), then the
// duration, RUM and synthetic keys, headers, parameters, CPU, memory, bytes.
void ApplyConfigInfo(TransactionInfo& transaction, const TransactionInfoConfig& config);

// Log counts, root span, durations, child links and exclusive times,
// database details and parametrising, component hosts and ports.
void ApplyConfigInfo(MethodInfo& method, const MethodInfoConfig& config);

}  // namespace transactiondata
