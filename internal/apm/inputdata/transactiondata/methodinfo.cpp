// ApplyConfigInfo of the method record: per-transaction log counts, the root
// span, span durations, the links from parents to children with each span's
// exclusive time, the database details of queries and the hosts of called
// components.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/apm/inputdata/transactiondata/componentdetails.h"
#include "internal/apm/inputdata/transactiondata/databasedetails.h"
#include "internal/apm/inputdata/transactiondata/normalise.h"

namespace transactiondata {

namespace {

// A span with an id, filed under its parent's id. The texts view the spans'
// ids, which stay put while the spans are worked through.
struct ChildLink {
  std::string_view parent;
  int64_t duration = 0;
  int64_t index = 0;
};

// Links in span-list order, then grouped by parent id with that order kept
// within each group.
class ChildMap {
 public:
  // Up to this many links are put in order without an allocation.
  static constexpr std::size_t kFewLinks = 32;

  explicit ChildMap(std::size_t spans) { links_.reserve(spans); }
  void Add(std::string_view parent, int64_t duration, int64_t index) { links_.push_back({parent, duration, index}); }
  void Seal() {
    const auto by_parent = [](const ChildLink& a, const ChildLink& b) { return a.parent < b.parent; };
    if (links_.size() > kFewLinks) {
      std::stable_sort(links_.begin(), links_.end(), by_parent);
      return;
    }
    // Insertion sort, stable as well, without stable_sort's buffer.
    for (std::size_t i = 1; i < links_.size(); ++i) {
      ChildLink link = links_[i];
      std::size_t j = i;
      for (; j > 0 && by_parent(link, links_[j - 1]); --j) links_[j] = links_[j - 1];
      links_[j] = link;
    }
  }
  // The children filed under `parent`, in span-list order (after Seal).
  std::pair<const ChildLink*, const ChildLink*> Children(std::string_view parent) const {
    const auto range = std::equal_range(links_.begin(), links_.end(), ChildLink{parent},
                                        [](const ChildLink& a, const ChildLink& b) { return a.parent < b.parent; });
    return {links_.data() + (range.first - links_.begin()), links_.data() + (range.second - links_.begin())};
  }

 private:
  std::vector<ChildLink> links_;
};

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
    const auto [first, last] = children.Children(span.Spanid);
    if (first != last) {
      auto& indexes = span.Childrenindex.Mutable();
      for (const ChildLink* child = first; child != last; ++child) {
        indexes.push_back(child->index);
        if (!span.Isasyncroot) children_time += static_cast<uint64_t>(child->duration);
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
  ChildMap children(method.Span_info.size());
  for (std::size_t i = 0; i < method.Span_info.size(); ++i) {
    SpanInfo& span = method.Span_info[i];
    const auto index = static_cast<int64_t>(i);
    CountLogs(span, method.Log_metrics);
    if (span.Parentspanid.empty()) method.Rootspan_index = index;
    span.Duration = ElapsedMillis(span.Endtime, span.Starttime);
    if (!span.Spanid.empty()) children.Add(span.Parentspanid, span.Duration, index);
    if (!config.Sql_capture_enabled) {
      span.Query = std::string();
    } else if (!span.Query->empty()) {
      // An empty query matches no class and has no literals. The cache
      // serves only queries that would run an expression.
      ProcessDatabaseDetails(span, *config.Expressions,
                             QueryNeedsExpression(*span.Query) ? config.Database_details_cache : nullptr);
      if (config.Transaction_trace_sql_parametrize) ProcessSqlParametrize(span, *config.Expressions);
    }
    if (!span.Componentinfohost->empty()) GetHostInfo(span, host_parser, *config.Expressions);
  }
  children.Seal();
  ProcessExclusiveTimeAndChildinfo(method.Span_info, children);
}

}  // namespace transactiondata
