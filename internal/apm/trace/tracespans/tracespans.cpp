#include "internal/apm/trace/tracespans/tracespans.h"

#include <charconv>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tracespans {

namespace {

using transactiondata::AnyMap;
using transactiondata::SpanInfo;
using transactiondata::TransactionInfo;

// A line number as a signed 64-bit integer, truncated toward zero; empty
// when it is no number or lies outside the range (converting such a value
// would be undefined).
std::optional<int64_t> LineNumber(const utiljson::Any& value) {
  // 2^63: the first double above the range; the lowest, -2^63, is in it.
  constexpr double kLimit = 9223372036854775808.0;
  const auto from_double = [&](double d) -> std::optional<int64_t> {
    if (!(d >= -kLimit && d < kLimit)) return std::nullopt;  // NaN too
    return static_cast<int64_t>(d);
  };
  return std::visit(
      [&](const auto& v) -> std::optional<int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          return from_double(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return v;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
          return static_cast<int64_t>(v);
        } else if constexpr (std::is_same_v<T, utiljson::Any::Literal>) {
          int64_t n = 0;
          const char* end = v.text.data() + v.text.size();
          auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
          if (ec == std::errc() && ptr == end) return n;
          return from_double(value.AsDouble());
        } else {
          return std::nullopt;
        }
      },
      value.storage());
}

void AppendFrame(std::string& out, const utiljson::Any& frame) {
  if (!frame.IsList()) return;
  const utiljson::Any::ListType& parts = frame.AsList();
  if (parts.size() < 4 || !parts[0].IsString() || !parts[1].IsString() || !parts[2].IsString()) return;
  const std::optional<int64_t> line = LineNumber(parts[3]);
  if (!line) return;
  const std::string& class_name = parts[0].AsString();
  if (!class_name.empty()) {
    out.push_back('(');
    out.append(class_name);
    out.push_back(')');
  }
  out.push_back('(');
  out.append(parts[1].AsString());
  out.append(")(");
  out.append(parts[2].AsString());
  out.push_back(':');
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), *line);
  (void)ec;  // 24 characters hold every 64-bit value
  out.append(digits, end);
  out.append(")\n");
}

std::shared_ptr<const SpanTransaction> TransactionOf(const TracespanData& data) {
  const TransactionInfo& transaction = *data.Transaction_info;
  auto common = std::make_shared<SpanTransaction>();
  common->Instrumentation_name = data.Product_info;
  common->Instrumentation_version = data.Service_version;
  common->Instance_id = data.Application_info->Instance_id;
  common->Service_name = data.Application_info->Application_name;
  common->Service_type = data.Application_info->Application_type;
  common->Trace_id = transaction.Trace_id;
  common->Origin_name = transaction.Request_url;
  common->Url = transaction.Exact_url;
  common->Collectiontime = transaction.Start_time;
  return common;
}

// Takes the transaction's maps: called once, for the first root span.
std::shared_ptr<const SpanRoot> RootOf(TransactionInfo& transaction) {
  auto root = std::make_shared<SpanRoot>();
  const auto agent = transaction.Request_headers.find(kUserAgentHeader);
  if (agent != transaction.Request_headers.end() && agent->second.IsString()) root->Span_kind = agent->second.AsString();
  root->Cpu = transaction.Cpu_time;
  root->Bytes_in = transaction.Bytes_in;
  root->Bytes_out = transaction.Bytes_out;
  root->Http_method = transaction.Request_method;
  root->Thread_id = transaction.Thread_id;
  root->Thread_name = transaction.Thread_name;
  root->User = transaction.Session_id;
  root->Http_status_code = transaction.Response_code;
  root->Txn_duration = transaction.Transaction_duration;
  root->Http = std::move(transaction.Request_headers);
  if (!transaction.Http_input_params.empty()) {
    root->Request_params = std::move(transaction.Http_input_params);
  } else {
    root->Request_params = std::move(transaction.Bckgrnd_input_params);
  }
  root->Custom_params = std::move(transaction.Custom_params);
  return root;
}

void FillSpan(SpanMetrics& record, SpanInfo& span) {
  record.Span_id = std::move(span.Spanid);
  record.Parent_id = std::move(span.Parentspanid);
  record.Type = std::move(span.Component);
  if (!span.Dboperation->empty() && !span.Dbtable->empty()) {
    const std::string& operation = *span.Dboperation;
    const std::string& table = *span.Dbtable;
    record.Name.reserve(operation.size() + 1 + table.size());
    record.Name.append(operation).append(1, ' ').append(table);
    record.Has_function_name = true;
    record.Function_name = std::move(span.Function);
  } else {
    record.Name = std::move(span.Function);
  }
  record.Start_time = span.Starttime;
  record.End_time = span.Endtime;
  record.Duration = span.Duration;
  record.Exclusive_time = span.Exclusivetime;
  record.Fault = span.Isfault > 0;
  record.Error = span.Iserror > 0;
  if (!span.Componentinfohost->empty()) {
    record.Host = std::move(span.Componentinfohost);
    record.Host_type = span.Hosttype;
    record.Host_port = span.Componentinfoport;
  }
  record.Database_name = std::move(span.Dbname);
  record.Db_statement = std::move(span.Query);
  if (!span.Stacktrace->empty()) record.Stack_trace = makeStacktraceFromData(*span.Stacktrace);
  if (!span.Einfo->empty()) record.Exceptions = std::move(span.Einfo);
}

// A map as a list of {"Key":name,"Value":value} objects.
template <class Map>
void WritePairs(utiljson::Writer& w, const Map& map) {
  w.BeginList();
  for (const auto& [name, value] : map) {
    w.BeginObject().Key("Key").String(name).Key("Value");
    w.Value(value);
    w.EndObject();
  }
  w.EndList();
}

}  // namespace

std::string makeStacktraceFromData(const utiljson::List<utiljson::Any>& frames) {
  std::string text;
  for (const utiljson::Any& frame : frames) AppendFrame(text, frame);
  return text;
}

void ProcessTracespanMetrics(TracespanMetrics& metrics, TracespanData& data) {
  utiljson::List<SpanInfo>& spans = data.Method_info->Span_info;
  if (spans.empty()) return;
  const std::shared_ptr<const SpanTransaction> common = TransactionOf(data);
  std::shared_ptr<const SpanRoot> root;  // made at the first root span
  metrics.Spans.reserve(metrics.Spans.size() + spans.size());
  for (SpanInfo& span : spans) {
    SpanMetrics& record = metrics.Spans.emplace_back();
    record.Transaction = common;
    if (span.Parentspanid.empty()) {
      if (root == nullptr) root = RootOf(*data.Transaction_info);
      record.Root = root;
    }
    FillSpan(record, span);
  }
}

void WriteSpanMetrics(utiljson::Writer& w, const SpanMetrics& span) {
  const SpanTransaction& common = *span.Transaction;
  const SpanRoot* root = span.Root.get();
  const std::string& host = *span.Host;
  const utiljson::List<transactiondata::EInfo>& exceptions = *span.Exceptions;
  w.BeginObject();
  if (root != nullptr) w.Key("bytes_in").Int(root->Bytes_in).Key("bytes_out").Int(root->Bytes_out);
  if (!exceptions.empty()) {
    w.Key("cause").BeginList();
    for (const transactiondata::EInfo& e : exceptions) w.String(e.Message);
    w.EndList();
  }
  w.Key("collectiontime").Int(common.Collectiontime);
  if (root != nullptr) {
    w.Key("cpu").Int(root->Cpu);
    if (!root->Custom_params.empty()) WritePairs(w.Key("custom_params"), root->Custom_params);
  }
  if (!span.Database_name->empty()) w.Key("database_name").String(*span.Database_name);
  if (!span.Db_statement->empty()) w.Key("db_statement").String(*span.Db_statement);
  w.Key("duration").Int(span.Duration);
  w.Key("end_time").Int(span.End_time);
  w.Key("error").Bool(span.Error);
  if (!exceptions.empty()) {
    w.Key("exception_class").BeginList();
    for (const transactiondata::EInfo& e : exceptions) w.String(e.Exception_class);
    w.EndList();
  }
  w.Key("exclusive_time").Int(span.Exclusive_time);
  w.Key("fault").Bool(span.Fault);
  if (span.Has_function_name) w.Key("function_name").String(span.Function_name);
  if (!host.empty()) {
    w.Key(span.Host_type == 2 ? "host_ip" : "host_name").String(host);
    if (span.Host_port != 0) w.Key("host_port").Int(span.Host_port);
  }
  if (root != nullptr) {
    if (!root->Http.empty()) WritePairs(w.Key("http"), root->Http);
    w.Key("http_method").String(root->Http_method);
    w.Key("http_status_code").Int(root->Http_status_code);
  }
  w.Key("instance_id").String(common.Instance_id);
  w.Key("instrumentation_name").String(common.Instrumentation_name);
  w.Key("instrumentation_version").String(common.Instrumentation_version);
  w.Key("name").String(span.Name);
  w.Key("origin_name").String(common.Origin_name);
  w.Key("parent_id").String(span.Parent_id);
  if (root != nullptr && !root->Request_params.empty()) WritePairs(w.Key("request_params"), root->Request_params);
  w.Key("root").Bool(root != nullptr);
  w.Key("service_name").String(common.Service_name);
  w.Key("service_type").String(common.Service_type);
  w.Key("span_id").String(span.Span_id);
  w.Key("span_kind").String(root != nullptr ? std::string_view(root->Span_kind) : kInternalSpanKind);
  if (!span.Stack_trace->empty()) w.Key("stack_trace").BeginList().String(*span.Stack_trace).EndList();
  w.Key("start_time").Int(span.Start_time);
  if (root != nullptr) w.Key("thread_id").Int(root->Thread_id).Key("thread_name").String(root->Thread_name);
  w.Key("trace_id").String(common.Trace_id);
  if (root != nullptr) w.Key("txn_duration").Int(root->Txn_duration);
  w.Key("type").String(span.Type);
  w.Key("url").String(common.Url);
  if (root != nullptr) w.Key("user").String(root->User);
  w.EndObject();
}

}  // namespace tracespans
