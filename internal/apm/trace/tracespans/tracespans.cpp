/*
 * Turns a transaction's spans into flat records and writes those records as JSON.
 * ProcessTracespanMetrics builds one shared SpanTransaction, builds a shared SpanRoot at the first
 * span without a parent, and lets FillSpan move the span's own data into its record.
 * SpanRecordWriter then appends the keys by hand in ascending byte order, reusing prepared text
 * for the keys that a transaction's records have in common. Because conversion moves data out of
 * its input, a transaction can be converted once; writing leaves the records as they are.
 */
#include "internal/apm/trace/tracespans/tracespans.h"

#include <charconv>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tracespans {

namespace {

using transactiondata::SpanInfo;
using transactiondata::TransactionInfo;

// A line number as a signed 64-bit integer, truncated toward zero; empty
// when it is no number or lies outside the range (converting such a value
// would be undefined).
std::optional<int64_t> LineNumber(const utiljson::Any& value) {
  // 2^63: the first double above the range; the lowest, -2^63, is in it.
  constexpr double kLimit = 9223372036854775808.0;
  const auto from_double = [&](double d) -> std::optional<int64_t> {
    // Stated as the negation of the accepted range because every comparison with NaN is false. For
    // a value in range the cast drops the fraction: 12.9 gives 12 and -3.7 gives -3.
    if (!(d >= -kLimit && d < kLimit)) return std::nullopt;  // NaN too
    return static_cast<int64_t>(d);
  };
  return std::visit(
      [&](const auto& v) -> std::optional<int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          return from_double(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // Returned without a detour through double, which would round large values:
          // 9007199254740993 would become 9007199254740992.
          return v;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // Compared as unsigned, so that 2^63 is refused here instead of turning negative in the
          // cast.
          if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
          return static_cast<int64_t>(v);
        } else if constexpr (std::is_same_v<T, utiljson::Any::Literal>) {
          int64_t n = 0;
          const char* end = v.text.data() + v.text.size();
          auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
          // A whole number is taken exactly, so "9223372036854775807" keeps its last digit.
          // "7.5e0" stops at the point with ptr short of end, and an integer too large sets ec;
          // both go on to the double path, where 7.5 becomes 7 and the range test applies.
          if (ec == std::errc() && ptr == end) return n;
          return from_double(value.AsDouble());
        } else {
          // Any other kind of value is refused, even a text that reads as a number, such as "12".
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
  // All checks come before the first append, so a frame that is left out leaves no partial text
  // behind.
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
  // to_chars writes no terminating null, so the digits are appended up to the end pointer it
  // returned.
  out.append(digits, end);
  out.append(")\n");
}

// Copies the texts and leaves the transaction unchanged. Application_info and Transaction_info are
// dereferenced without a check, so the caller must have set both.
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
  // Looked up by exact name and read before the header map is moved away below. The text is
  // copied, so the header also stays in the "http" list.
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
  // Web parameters win as a whole, and the two maps are never merged: with item=42 in one and
  // batch=17 in the other, only item is kept.
  if (!transaction.Http_input_params.empty()) {
    root->Request_params = std::move(transaction.Http_input_params);
  } else {
    root->Request_params = std::move(transaction.Bckgrnd_input_params);
  }
  root->Custom_params = std::move(transaction.Custom_params);
  return root;
}

// Moves the texts out of the span, so the caller must have read whatever it needs from the span
// before this call.
void FillSpan(SpanMetrics& record, SpanInfo& span) {
  record.Span_id.assign(span.Spanid.view());
  record.Parent_id.assign(span.Parentspanid.view());
  span.Spanid.clear();  // taken, as the other members below
  span.Parentspanid.clear();
  record.Type = std::move(span.Component);
  // Both parts are needed: SELECT and orders give the name "SELECT orders" and the function goes
  // to its own key. If either is empty, the function itself becomes the name and no function key
  // is written.
  if (!span.Dboperation->empty() && !span.Dbtable->empty()) {
    const std::string& operation = *span.Dboperation;
    const std::string& table = *span.Dbtable;
    record.Name.reserve(operation.size() + 1 + table.size());
    record.Name.append(operation).append(1, ' ').append(table);
    // Set even when the function is empty, so the key is then written with an empty text.
    record.Has_function_name = true;
    record.Function_name = std::move(span.Function);
  } else {
    record.Name = std::move(span.Function);
  }
  record.Start_time = span.Starttime;
  record.End_time = span.Endtime;
  record.Duration = span.Duration;
  record.Exclusive_time = span.Exclusivetime;
  // Any value above zero counts, so 1 and 2 both give true.
  record.Fault = span.Isfault > 0;
  record.Error = span.Iserror > 0;
  // Without a host the type and port keep their zero defaults, so a port with no host is dropped.
  if (!span.Componentinfohost->empty()) {
    record.Host = std::move(span.Componentinfohost);
    record.Host_type = span.Hosttype;
    record.Host_port = span.Componentinfoport;
  }
  record.Database_name = std::move(span.Dbname);
  record.Db_statement = std::move(span.Query);
  // A non-empty list can still give an empty text when none of its frames can be read; the writer
  // then leaves the key out.
  if (!span.Stacktrace->empty()) record.Stack_trace = makeStacktraceFromData(*span.Stacktrace);
  if (!span.Einfo->empty()) record.Exceptions = std::move(span.Einfo);
}

// Appends a member's name: `member` is the literal ,"name": (its leading
// comma left out for the object's first member).
template <std::size_t N>
void Name(std::string& out, const char (&member)[N], bool first = false) {
  if (first) {
    // N counts the terminating null. For ,"cpu": N is 8: seven characters are appended normally,
    // and six from the second one on when the comma is left out.
    out.append(member + 1, N - 2);
  } else {
    out.append(member, N - 1);
  }
}

void Text(std::string& out, std::string_view value) { utiljson::AppendString(out, value); }

// A list of texts, each taken from an exception record.
template <class Field>
void Texts(std::string& out, const utiljson::List<transactiondata::EInfo>& exceptions, Field field) {
  out.push_back('[');
  for (std::size_t i = 0; i < exceptions.size(); ++i) {
    if (i > 0) out.push_back(',');
    // "cause" and "exception_class" are both written from the same list in the same order, so
    // entry i of one belongs to entry i of the other.
    Text(out, exceptions[i].*field);
  }
  out.push_back(']');
}

// A map as a list of {"Key":name,"Value":value} objects; a value the writer
// cannot write (a NaN, say) is the writer's error.
template <class Map>
void Pairs(utiljson::Writer& w, std::string& out, const Map& map) {
  // A separate writer on the same text handles the nested list. Its error would stay unknown to w,
  // and so to the caller, if it were not passed on at the end.
  utiljson::Writer pairs(out);
  pairs.BeginList();
  for (const auto& [name, value] : map) {
    pairs.BeginObject().Key("Key").String(name).Key("Value");
    pairs.Value(value);
    pairs.EndObject();
  }
  pairs.EndList();
  if (pairs.error()) w.SetError(pairs.error());
}

}  // namespace

std::string makeStacktraceFromData(const utiljson::List<utiljson::Any>& frames) {
  std::string text;
  for (const utiljson::Any& frame : frames) AppendFrame(text, frame);
  return text;
}

void ProcessTracespanMetrics(TracespanMetrics& metrics, TracespanData& data) {
  utiljson::List<SpanInfo>& spans = data.Method_info->Span_info;
  // Returns before anything is built or moved, so a transaction without spans keeps its maps.
  if (spans.empty()) return;
  const std::shared_ptr<const SpanTransaction> common = TransactionOf(data);
  std::shared_ptr<const SpanRoot> root;  // made at the first root span
  // Reserved only for the first batch. Reserving the exact size on each later append could force a
  // reallocation every time instead of letting the vector grow by larger steps.
  if (metrics.Spans.empty()) metrics.Spans.reserve(spans.size());
  for (SpanInfo& span : spans) {
    SpanMetrics& record = metrics.Spans.emplace_back();
    record.Transaction = common;
    // Tested before FillSpan, which clears Parentspanid; after that call every span would look
    // like a root.
    if (span.Parentspanid.empty()) {
      // Later root spans share the first one's object, because the transaction's maps have already
      // been moved into it.
      if (root == nullptr) root = RootOf(*data.Transaction_info);
      record.Root = root;
    }
    FillSpan(record, span);
  }
}

void SpanRecordWriter::Write(utiljson::Writer& w, const SpanMetrics& span) {
  const SpanTransaction& common = *span.Transaction;
  // Compares addresses, not contents. Records grouped by transaction prepare the shared text once
  // per group, while interleaved ones still come out right but prepare it again at each change.
  if (cached_ != &common) Prepare(common);
  const SpanRoot* root = span.Root.get();
  const std::string& host = *span.Host;
  const utiljson::List<transactiondata::EInfo>& exceptions = *span.Exceptions;
  // The object is appended directly to the output text, so Sep and Done must enclose it to keep
  // the writer's own state, and the comma between records, correct.
  w.Sep();
  std::string& out = w.out();
  out.push_back('{');
  // The first member: "bytes_in" of a root span, else "cause" or
  // "collectiontime".
  if (root != nullptr) {
    Name(out, ",\"bytes_in\":", true);
    utiljson::AppendInt(out, root->Bytes_in);
    Name(out, ",\"bytes_out\":");
    utiljson::AppendInt(out, root->Bytes_out);
  }
  if (!exceptions.empty()) {
    // A root span has already written its byte counts, so "cause" is the first member only without
    // a root.
    Name(out, ",\"cause\":", root == nullptr);
    Texts(out, exceptions, &transactiondata::EInfo::Message);
  }
  // The prepared text starts with a comma. Starting at position 1 skips it when neither the byte
  // counts nor "cause" came before; from here on a member always precedes, so the later names keep
  // their comma.
  out.append(collectiontime_, root == nullptr && exceptions.empty() ? 1 : 0);
  if (root != nullptr) {
    Name(out, ",\"cpu\":");
    utiljson::AppendInt(out, root->Cpu);
    if (!root->Custom_params.empty()) {
      Name(out, ",\"custom_params\":");
      Pairs(w, out, root->Custom_params);
    }
  }
  if (!span.Database_name->empty()) {
    Name(out, ",\"database_name\":");
    Text(out, *span.Database_name);
  }
  if (!span.Db_statement->empty()) {
    Name(out, ",\"db_statement\":");
    Text(out, *span.Db_statement);
  }
  Name(out, ",\"duration\":");
  utiljson::AppendInt(out, span.Duration);
  Name(out, ",\"end_time\":");
  utiljson::AppendInt(out, span.End_time);
  out.append(span.Error ? ",\"error\":true" : ",\"error\":false");
  if (!exceptions.empty()) {
    Name(out, ",\"exception_class\":");
    Texts(out, exceptions, &transactiondata::EInfo::Exception_class);
  }
  Name(out, ",\"exclusive_time\":");
  utiljson::AppendInt(out, span.Exclusive_time);
  out.append(span.Fault ? ",\"fault\":true" : ",\"fault\":false");
  // Decided by the flag and not by the text, since an empty function name is still written.
  if (span.Has_function_name) {
    Name(out, ",\"function_name\":");
    Text(out, span.Function_name);
  }
  if (!host.empty()) {
    // Only type 2 is written as an address; any other value, the default 0 included, is written as
    // a name.
    if (span.Host_type == 2) {
      Name(out, ",\"host_ip\":");
    } else {
      Name(out, ",\"host_name\":");
    }
    Text(out, host);
    if (span.Host_port != 0) {
      Name(out, ",\"host_port\":");
      utiljson::AppendInt(out, span.Host_port);
    }
  }
  if (root != nullptr) {
    if (!root->Http.empty()) {
      Name(out, ",\"http\":");
      Pairs(w, out, root->Http);
    }
    Name(out, ",\"http_method\":");
    Text(out, root->Http_method);
    Name(out, ",\"http_status_code\":");
    utiljson::AppendInt(out, root->Http_status_code);
  }
  // The prepared groups rely on their keys being neighbours in sorted order. A new key that sorts
  // between two of them would need the group to be split.
  out.append(instance_);  // "instance_id", "instrumentation_name", "instrumentation_version"
  Name(out, ",\"name\":");
  Text(out, span.Name);
  out.append(origin_);
  Name(out, ",\"parent_id\":");
  Text(out, span.Parent_id);
  if (root != nullptr && !root->Request_params.empty()) {
    Name(out, ",\"request_params\":");
    Pairs(w, out, root->Request_params);
  }
  out.append(root != nullptr ? ",\"root\":true" : ",\"root\":false");
  out.append(service_);  // "service_name", "service_type"
  Name(out, ",\"span_id\":");
  Text(out, span.Span_id);
  Name(out, ",\"span_kind\":");
  // A root span without a usable header writes an empty text here, not the word for inner spans.
  Text(out, root != nullptr ? std::string_view(root->Span_kind) : kInternalSpanKind);
  if (!span.Stack_trace->empty()) {
    Name(out, ",\"stack_trace\":[");
    Text(out, *span.Stack_trace);
    out.push_back(']');
  }
  Name(out, ",\"start_time\":");
  utiljson::AppendInt(out, span.Start_time);
  if (root != nullptr) {
    Name(out, ",\"thread_id\":");
    utiljson::AppendInt(out, root->Thread_id);
    Name(out, ",\"thread_name\":");
    Text(out, root->Thread_name);
  }
  out.append(trace_);
  if (root != nullptr) {
    Name(out, ",\"txn_duration\":");
    utiljson::AppendInt(out, root->Txn_duration);
  }
  Name(out, ",\"type\":");
  Text(out, span.Type);
  out.append(url_);
  if (root != nullptr) {
    Name(out, ",\"user\":");
    Text(out, root->User);
  }
  out.push_back('}');
  w.Done();
}

void SpanRecordWriter::Prepare(const SpanTransaction& common) {
  // The address marks whose texts are held, so it has to change together with all the fragments
  // below.
  cached_ = &common;
  collectiontime_.assign(",\"collectiontime\":");
  utiljson::AppendInt(collectiontime_, common.Collectiontime);
  // assign drops the previous transaction's text and the appends after it extend the group; an
  // append in its place would keep the old keys as well.
  instance_.assign(",\"instance_id\":");
  Text(instance_, common.Instance_id);
  instance_.append(",\"instrumentation_name\":");
  Text(instance_, common.Instrumentation_name);
  instance_.append(",\"instrumentation_version\":");
  Text(instance_, common.Instrumentation_version);
  origin_.assign(",\"origin_name\":");
  Text(origin_, common.Origin_name);
  service_.assign(",\"service_name\":");
  Text(service_, common.Service_name);
  service_.append(",\"service_type\":");
  Text(service_, common.Service_type);
  trace_.assign(",\"trace_id\":");
  Text(trace_, common.Trace_id);
  url_.assign(",\"url\":");
  Text(url_, common.Url);
}

// Prepares the shared text anew for each call, so a series of records is better written with one
// SpanRecordWriter.
void WriteSpanMetrics(utiljson::Writer& w, const SpanMetrics& span) {
  SpanRecordWriter writer;
  writer.Write(w, span);
}

}  // namespace tracespans
