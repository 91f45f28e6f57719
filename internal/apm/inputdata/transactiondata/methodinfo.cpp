// ApplyConfigInfo of the method record: per-transaction log counts, the root
// span, span durations, the links from parents to children with each span's
// exclusive time, the database details of queries and the hosts of called
// components.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/apm/inputdata/transactiondata/componentdetails.h"
#include "internal/apm/inputdata/transactiondata/databasedetails.h"
#include "internal/apm/inputdata/transactiondata/normalise.h"

namespace transactiondata {

namespace {

// Parent span id to its children in span-list order. Keys view the spans'
// parent ids, which stay put while the spans are worked through.
using ChildMap = std::unordered_map<std::string_view, std::vector<Childspandetails>>;

// An error span counts its exception records as warnings, else a fault span
// as fatal (the entry exists even at 0); every record counts for its class.
void CountLogs(const SpanInfo& span, utiljson::Map<std::string, int64_t>& counts) {
  const auto& records = *span.Einfo;
  const auto n = static_cast<int64_t>(records.size());
  if (span.Iserror == 1) {
    counts["warning"] += n;
  } else if (span.Isfault == 1) {
    counts["fatal"] += n;
  }
  for (const EInfo& record : records) ++counts[record.Exception_class];
}

// Each span's children by index, and its duration less theirs (children of
// a span that starts asynchronous work do not take from its time). Only
// direct children count; the result is not clamped at 0. A span without an
// id gets the roots that have ids, which are filed under the empty parent id.
void ProcessExclusiveTimeAndChildinfo(utiljson::List<SpanInfo>& spans, const ChildMap& children) {
  for (SpanInfo& span : spans) {
    uint64_t children_time = 0;  // wraps like ElapsedMillis
    if (const auto it = children.find(span.Spanid); it != children.end()) {
      auto& indexes = span.Childrenindex.Mutable();
      for (const Childspandetails& child : it->second) {
        indexes.push_back(child.Index);
        if (!span.Isasyncroot) children_time += static_cast<uint64_t>(child.Duration);
      }
    }
    span.Exclusivetime = ElapsedMillis(span.Duration, static_cast<int64_t>(children_time));
  }
}

}  // namespace

void ApplyConfigInfo(MethodInfo& method, const MethodInfoConfig& config) {
  method.Log_metrics = utiljson::Map<std::string, int64_t>::Empty();
  method.Method_count = static_cast<int64_t>(method.Span_info.size());
  const HostParser host_parser = HostParserFor(config.Application_type);
  ChildMap children;
  for (std::size_t i = 0; i < method.Span_info.size(); ++i) {
    SpanInfo& span = method.Span_info[i];
    const auto index = static_cast<int64_t>(i);
    CountLogs(span, method.Log_metrics);
    if (span.Parentspanid.empty()) method.Rootspan_index = index;
    span.Duration = ElapsedMillis(span.Endtime, span.Starttime);
    if (!span.Spanid.empty()) children[span.Parentspanid].push_back({span.Spanid, span.Duration, index});
    if (!config.Sql_capture_enabled) {
      span.Query = std::string();
    } else if (!span.Query->empty()) {
      // An empty query matches no class and has no literals.
      ProcessDatabaseDetails(span, *config.Expressions);
      if (config.Transaction_trace_sql_parametrize) ProcessSqlParametrize(span, *config.Expressions);
    }
    if (!span.Componentinfohost->empty()) GetHostInfo(span, host_parser, *config.Expressions);
  }
  ProcessExclusiveTimeAndChildinfo(method.Span_info, children);
}

}  // namespace transactiondata
