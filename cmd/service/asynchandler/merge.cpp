/*
 * Folds transaction parts into one held record, moving strings, lists and map entries across
 * instead of copying them. NewAssembledRecord supplies the record to start from, and
 * UpdateAsynchronousTransactionsMap is then called for each part. The order of these calls
 * matters: it fixes the order of spans and parameter values, and decides which identity and
 * response code remain.
 */
#include "cmd/service/asynchandler/merge.h"

#include <cstdint>
#include <iterator>
#include <utility>

namespace asynchandler {

namespace {

using transactiondata::APMData;
using transactiondata::TransactionInfo;

// Signed addition that wraps around instead of overflowing.
int64_t AddWrapping(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, so the sum is formed on unsigned values, which wrap: the
  // maximum plus 1 gives the minimum.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

template <class T>
void AppendList(utiljson::List<T>& held, utiljson::List<T>&& more) {
  // An empty list takes the other one over whole. A null one is skipped, so that a list held as
  // created and empty does not turn null.
  if (held.empty()) {
    if (!more.IsNull()) held = std::move(more);
    return;
  }
  held.insert(held.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Appends each list of `more` to the list under the same key of `held`; a
// key that `held` lacks takes its whole entry over.
template <class List>
void AppendPerKey(utiljson::Map<std::string, List>& held, utiljson::Map<std::string, List>& more) {
  for (auto it = more.begin(); it != more.end();) {
    // The successor is taken first, because extract() below removes the current entry from the map
    // and its iterator can no longer be advanced.
    auto next = std::next(it);
    auto found = held.find(it->first);
    if (found == held.end()) {
      held.insert(more.extract(it));
    } else {
      AppendList(found->second, std::move(it->second));
    }
    it = next;
  }
}

// Overwrites without looking at the values, so an empty field of a later identity part replaces a
// filled one.
void TakeIdentity(TransactionInfo& held, TransactionInfo& part) {
  held.Async = 1;
  held.Transaction_type = part.Transaction_type;
  held.Thread_id = part.Thread_id;
  held.Start_time = part.Start_time;
  held.End_time = part.End_time;
  held.Http_host = std::move(part.Http_host);
  held.Request_url = std::move(part.Request_url);
  held.Request_method = std::move(part.Request_method);
  held.Query_string = std::move(part.Query_string);
  held.Trace_id = std::move(part.Trace_id);
  held.Session_id = std::move(part.Session_id);
  held.Thread_name = std::move(part.Thread_name);
  held.Request_headers = std::move(part.Request_headers);
  held.Http_input_params = std::move(part.Http_input_params);
  held.Bckgrnd_input_params = std::move(part.Bckgrnd_input_params);
}

}  // namespace

APMData NewAssembledRecord() {
  APMData record;
  record.Transaction_info.Custom_params.MakeEmpty();
  record.App_parameters.Sum.MakeEmpty();
  record.App_parameters.Average.MakeEmpty();
  return record;
}

void UpdateAsynchronousTransactionsMap(APMData& assembled, APMData&& part) {
  TransactionInfo& held = assembled.Transaction_info;
  TransactionInfo& p = part.Transaction_info;
  // The identity is taken for exactly 1; parts with any other value just add to the sums and lists
  // below.
  if (p.Async == 1) {
    assembled.Application_info = std::move(part.Application_info);
    TakeIdentity(held, p);
  }
  if (p.Response_code != 0) held.Response_code = p.Response_code;
  held.Bytes_in = AddWrapping(held.Bytes_in, p.Bytes_in);
  held.Bytes_out = AddWrapping(held.Bytes_out, p.Bytes_out);
  held.Cpu_time = AddWrapping(held.Cpu_time, p.Cpu_time);
  held.Memory_usage = AddWrapping(held.Memory_usage, p.Memory_usage);
  held.Distributedtrace_count = AddWrapping(held.Distributedtrace_count, p.Distributedtrace_count);
  AppendList(assembled.Method_info.Span_info, std::move(part.Method_info.Span_info));
  AppendPerKey(held.Custom_params, p.Custom_params);
  AppendPerKey(assembled.App_parameters.Sum, part.App_parameters.Sum);
  AppendPerKey(assembled.App_parameters.Average, part.App_parameters.Average);
}

}  // namespace asynchandler
