// ApplyConfigInfo of the transaction record: name prefix, duration, the RUM
// and synthetic-monitor keys, header and parameter filtering, and the
// counters the settings do not want recorded.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/apm/inputdata/transactiondata/normalise.h"

namespace transactiondata {

namespace {

// Kept when header recording is off: the synthetic monitor's key.
constexpr std::string_view kSyntheticKeyHeader = "QuillmetSyntheticKey";
constexpr std::string_view kRumAppkeyHeader = "X-QUILLMET-RUM-APPKEY";
// Added by the agents for their own use; never recorded.
constexpr std::string_view kInternalHeaders[] = {"X-QUILLMET-RUM-APPKEY", "X-QUILLMET-RUM-TRACEID", "X-Quillmet-Id"};

constexpr int64_t kWebTransaction = 1;

// "transaction/http" or "transaction/bckgrnd", joined to the name by one "/".
void ProcessTransactionName(TransactionInfo& transaction) {
  if (transaction.Request_url.empty()) throw FailedRecord("transaction name is empty");
  std::string prefix = transaction.Transaction_type == kWebTransaction ? "transaction/http" : "transaction/bckgrnd";
  if (transaction.Request_url.front() != '/') prefix += '/';
  transaction.Request_url.insert(0, prefix);
}

// The header's value when it is present and a string.
void ReadStringHeader(const AnyMap& headers, std::string_view name, std::string& out) {
  const auto it = headers.find(name);
  if (it != headers.end() && it->second.IsString()) out = it->second.AsString();
}

void RemoveListed(AnyMap& map, const utildatatype::Set<std::string>* ignore_list) {
  if (ignore_list == nullptr || map.empty()) return;
  ignore_list->ForEach([&map](const std::string& name) { map.erase(name); });
}

void ProcessRequestHeaders(TransactionInfo& transaction, const TransactionInfoConfig& config) {
  AnyMap& headers = transaction.Request_headers;
  if (config.Webtransaction_trace_request_headers_record) {
    for (std::string_view name : kInternalHeaders) {
      if (const auto it = headers.find(name); it != headers.end()) headers.erase(it);
    }
    RemoveListed(headers, config.Webtransaction_trace_request_headers_ignore_list);
    return;
  }
  // A new map, written as {} even when nothing is kept.
  AnyMap kept = AnyMap::Empty();
  if (auto it = headers.find(kSyntheticKeyHeader); it != headers.end()) {
    kept.emplace(std::string(kSyntheticKeyHeader), std::move(it->second));
  }
  headers = std::move(kept);
}

void ProcessInputParams(TransactionInfo& transaction, const TransactionInfoConfig& config) {
  if (!config.Webtransaction_trace_input_params_record) {
    transaction.Http_input_params = AnyMap::Empty();
    return;
  }
  RemoveListed(transaction.Http_input_params, config.Webtransaction_trace_input_params_ignore_list);
}

// Zeroes the counter unless recording is on for the transaction's kind.
void KeepIfEnabled(int64_t& counter, bool web, bool web_enabled, bool background_enabled) {
  if (!(web ? web_enabled : background_enabled)) counter = 0;
}

}  // namespace

void ApplyConfigInfo(TransactionInfo& transaction, const TransactionInfoConfig& config) {
  ProcessTransactionName(transaction);
  transaction.Transaction_duration = ElapsedMillis(transaction.End_time, transaction.Start_time);
  ReadStringHeader(transaction.Request_headers, kRumAppkeyHeader, transaction.Rum_appkey);
  ReadStringHeader(transaction.Request_headers, kSyntheticKeyHeader, transaction.Synthetic_key);
  ProcessRequestHeaders(transaction, config);
  ProcessInputParams(transaction, config);
  const bool web = transaction.Transaction_type == kWebTransaction;
  KeepIfEnabled(transaction.Cpu_time, web, config.Webtransaction_record_cputime_enabled,
                config.Bgtransaction_record_cputime_enabled);
  KeepIfEnabled(transaction.Memory_usage, web, config.Webtransaction_record_memory_allocation_enabled,
                config.Bgtransaction_record_memory_allocation_enabled);
  if (!config.Capture_http_network_bytes) {
    transaction.Bytes_in = 0;
    transaction.Bytes_out = 0;
  }
}

}  // namespace transactiondata
