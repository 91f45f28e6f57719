/*
 * Writes a Snapshot out in two forms, as one JSON object and as Prometheus text. StatusJson makes
 * its writer calls in ascending key order, sorting the named readings and the drop reasons first,
 * because the snapshot keeps them in its own order. PrometheusText walks the same readings in
 * snapshot order and sends each line through Families, which remembers the family that was opened
 * last. A family therefore has to be opened before its samples are written. Both functions only
 * read the snapshot and build their result in a local string.
 */
#include "cmd/service/health/exposition.h"

#include <algorithm>
#include <functional>
#include <numeric>

#include "pkg/utiljson/writer.h"
#include "pkg/utilstd/unicode.h"

namespace health {

namespace {

// Writes one drop count per reason as an object. The indices are sorted rather than the names, so
// that dropped[r] still belongs to the name written beside it. Reasons with a zero count are
// written too, unlike in PrometheusText, so a reader finds the same keys in each such object. The
// caller must have written the key already.
void WriteDrops(utiljson::Writer& w, const std::array<uint64_t, kDropReasons>& dropped) {
  // Reason names sorted: empty_id, failed, inactive, skipped, unknown_instance.
  std::array<std::size_t, kDropReasons> order{};
  // Fills order with 0, 1, 2 and so on, the enum values that the sort then rearranges by name.
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
    return DropReasonName(static_cast<DropReason>(a)) < DropReasonName(static_cast<DropReason>(b));
  });
  w.BeginObject();
  for (std::size_t r : order) w.Key(DropReasonName(static_cast<DropReason>(r))).Uint(dropped[r]);
  w.EndObject();
}

// Returns pointers to the items, ordered by the string member that `name` selects. The pointers
// lead into `items`, so that vector must outlive the result and must not grow meanwhile;
// StatusJson passes members of its snapshot, which satisfies both. Items with equal names are all
// kept, but their order among themselves is not fixed, as std::sort is not stable.
template <class T>
std::vector<const T*> SortedByName(const std::vector<T>& items, std::string T::*name) {
  std::vector<const T*> sorted;
  for (const T& item : items) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(), [name](const T* a, const T* b) { return a->*name < b->*name; });
  return sorted;
}

}  // namespace

// The key order is kept by hand: a new member has to be inserted at its alphabetical place, both
// at the top level and inside each nested object. Each BeginObject or BeginList needs its matching
// end before the next sibling key.
std::string StatusJson(const Snapshot& s) {
  std::string out;
  utiljson::Writer w(out);
  w.BeginObject();
  w.Key("custom_metrics").BeginObject();
  w.Key("refused").Uint(s.custom_metrics_refused).Key("taken").Uint(s.custom_metrics_taken);
  w.EndObject();

  w.Key("instances").BeginObject();
  // The id is the object key here and is not repeated among the members.
  for (const InstanceReading* i : SortedByName(s.instances, &InstanceReading::id)) {
    w.Key(i->id).BeginObject();
    w.Key("async_expired").Uint(i->async_expired).Key("async_parts_held").Uint(i->async_parts_held);
    w.Key("dropped");
    WriteDrops(w, i->dropped);
    w.Key("received").Uint(i->received);
    w.EndObject();
  }
  w.EndObject();

  w.Key("interval").BeginObject().Key("dropped");
  WriteDrops(w, s.interval.dropped);
  w.Key("end_ms").Int(s.interval.end_ms).Key("start_ms").Int(s.interval.start_ms);
  w.EndObject();

  w.Key("last_send");
  // A time of 0 means that nothing has been sent yet. The member is then null rather than an
  // object of empty values, and Summarize relies on this to tell "none yet" from a failed send.
  if (s.last_send.time_ms == 0) {
    w.Null();
  } else {
    w.BeginObject();
    w.Key("kind").String(s.last_send.kind).Key("ok").Bool(s.last_send.ok);
    w.Key("reason").String(s.last_send.reason).Key("time_ms").Int(s.last_send.time_ms);
    w.EndObject();
  }

  w.Key("ports").BeginObject();
  for (const PortReading* p : SortedByName(s.ports, &PortReading::name)) {
    w.Key(p->name).BeginObject();
    w.Key("accepted").Uint(p->accepted).Key("lines").Uint(p->lines).Key("read_failures").Uint(p->read_failures);
    w.Key("refused").Uint(p->refused).Key("too_long").Uint(p->too_long);
    w.EndObject();
  }
  w.EndObject();

  w.Key("queues").BeginObject();
  for (const QueueReading* q : SortedByName(s.queues, &QueueReading::name)) {
    w.Key(q->name).BeginObject();
    w.Key("capacity").Uint(q->capacity).Key("depth").Uint(q->depth).Key("high_water").Uint(q->high_water);
    w.Key("refused").Uint(q->refused);
    w.EndObject();
  }
  w.EndObject();

  // A list of objects, not an object keyed by id as for instances, so the id is written as a
  // member. It is still sorted by id.
  w.Key("registered_instances").BeginList();
  for (const RegisteredInstance* r : SortedByName(s.registered, &RegisteredInstance::id)) {
    w.BeginObject().Key("id").String(r->id).Key("status").Int(r->status).EndObject();
  }
  w.EndList();

  w.Key("requests").BeginObject();
  // The snapshot holds the kinds in slot order, so the sort is what brings them into name order
  // here.
  for (const RequestReading* r : SortedByName(s.requests, &RequestReading::kind)) {
    w.Key(r->kind).BeginObject();
    w.Key("bytes").Uint(r->bytes).Key("failed").Uint(r->failed).Key("last_failure_ms").Int(r->last_failure_ms);
    w.Key("last_failure_reason").String(r->last_failure_reason).Key("last_success_ms").Int(r->last_success_ms);
    w.Key("sent").Uint(r->sent);
    w.EndObject();
  }
  w.EndObject();

  w.Key("service").BeginObject();
  w.Key("configuration_reloads").Uint(s.configuration_reloads).Key("now_ms").Int(s.now_ms);
  w.Key("panic_reports").Uint(s.panic_reports).Key("resident_bytes").Uint(s.resident_bytes);
  w.Key("start_ms").Int(s.start_ms).Key("task_restarts").Uint(s.task_restarts);
  w.EndObject();
  w.EndObject();
  return out;
}

// Walks the value from the front, taking a whole character at each turn. Bytes from 0x80 up go
// through the UTF-8 decoder and the rest through the switch below. A value of a"b followed by a
// line feed comes out as a\"b\n, with the line feed turned into two visible characters so that it
// cannot end the sample line.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  // The input size is just a starting capacity; escapes and replacement characters make the result
  // longer.
  out.reserve(value.size());
  // Label values must be UTF-8: a byte that starts no valid sequence (an
  // instance id is whatever an agent sent) becomes U+FFFD, as in the JSON.
  while (!value.empty()) {
    const char c = value.front();
    if (static_cast<unsigned char>(c) >= 0x80) {
      const utilstd::DecodedRune r = utilstd::DecodeRune(value);
      // The width tells a bad byte from a real U+FFFD in the input: the real one takes three bytes
      // in UTF-8 and is copied like any other character. For the bytes C3 2D, C3 alone is
      // replaced, and the hyphen is handled in the next turn.
      if (r.rune == utilstd::kReplacementChar && r.width == 1) {
        utilstd::AppendRune(out, utilstd::kReplacementChar);
      } else {
        out.append(value.substr(0, r.width));
      }
      value.remove_prefix(r.width);
      continue;
    }
    // Backslash, quote and line feed are the characters the text format escapes in label values.
    // Other ASCII characters, a tab for instance, pass through unchanged.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
    value.remove_prefix(1);
  }
  return out;
}

namespace {

// Writes families: a HELP and TYPE line once, then samples.
class Families {
 public:
  // Keeps a reference to `out` and a view of `prefix`, so both must outlive this object.
  Families(std::string& out, std::string_view prefix) : out_(out), prefix_(prefix) {}

  // Opens a family and makes it the current one for the samples that follow. With prefix
  // "service", the name "queue_depth" becomes "service_queue_depth". The help text is written as
  // it stands, so it must contain no line feed or backslash.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = std::string(prefix_) + "_" + std::string(name);
    out_ += "# HELP " + name_ + " " + std::string(help) + "\n";
    out_ += "# TYPE " + name_ + " " + std::string(type) + "\n";
  }
  // labels: name, value pairs.
  void Sample(std::initializer_list<std::pair<std::string_view, std::string_view>> labels, uint64_t value) {
    Begin(labels);
    utiljson::AppendUint(out_, value);
    out_ += '\n';
  }
  // Takes milliseconds and writes seconds. The division is done in double to keep the fraction:
  // 4250 gives 4.25, where integer division would give 4.
  void Seconds(std::initializer_list<std::pair<std::string_view, std::string_view>> labels, int64_t millis) {
    Begin(labels);
    utiljson::AppendDouble(out_, static_cast<double>(millis) / 1000.0);
    out_ += '\n';
  }

 private:
  // Writes a sample up to the space before its value; the caller adds the value and the line feed.
  // Without labels the braces are left out, as in "service_task_restarts_total 1".
  void Begin(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
    out_ += name_;
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [label, value] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += std::string(label) + "=\"" + EscapeLabelValue(value) + "\"";
      }
      out_ += '}';
    }
    out_ += ' ';
  }

  std::string& out_;
  std::string_view prefix_;
  // Full name of the current family, prefix included; empty until Family is called.
  std::string name_;
};

}  // namespace

// HELP and TYPE lines are written for each family even when it has no samples, for example the
// queue families when the snapshot holds no queues.
std::string PrometheusText(const Snapshot& s, std::string_view prefix) {
  std::string out;
  Families f(out, prefix);

  f.Family("start_time_seconds", "gauge", "When the service started, in seconds since 1970.");
  f.Seconds({}, s.start_ms);
  f.Family("configuration_reloads_total", "counter", "Successful re-reads of the configuration file.");
  f.Sample({}, s.configuration_reloads);
  f.Family("task_restarts_total", "counter", "Long-running tasks started again after a failure.");
  f.Sample({}, s.task_restarts);
  f.Family("panic_reports_total", "counter", "Failure reports written to the panic log.");
  f.Sample({}, s.panic_reports);
  f.Family("resident_memory_bytes", "gauge", "Resident memory of the service.");
  f.Sample({}, s.resident_bytes);

  // The table pairs each family with the counter it reads. port_help below runs parallel to it by
  // index, so a new port family needs an entry at the same position in both.
  const std::pair<const char*, uint64_t PortReading::*> port_families[] = {
      {"port_connections_accepted_total", &PortReading::accepted},
      {"port_connections_refused_total", &PortReading::refused},
      {"port_lines_read_total", &PortReading::lines},
      {"port_read_failures_total", &PortReading::read_failures},
      {"port_lines_too_long_total", &PortReading::too_long}};
  const char* port_help[] = {"Agent connections taken under the connection cap.",
                             "Agent connections refused at the connection cap.", "Complete lines read from agents.",
                             "Agent connections that ended without their line (end of stream, timeout, error).",
                             "Agent lines over the length cap."};
  // Families on the outside, ports on the inside: the text format wants the samples of one family
  // together under its HELP and TYPE lines.
  for (std::size_t i = 0; i < std::size(port_families); ++i) {
    f.Family(port_families[i].first, "counter", port_help[i]);
    for (const PortReading& p : s.ports) f.Sample({{"port", p.name}}, p.*port_families[i].second);
  }

  const std::tuple<const char*, const char*, uint64_t QueueReading::*, const char*> queue_families[] = {
      {"queue_depth", "gauge", &QueueReading::depth, "Items waiting in the queue."},
      {"queue_capacity", "gauge", &QueueReading::capacity, "Items the queue holds at most."},
      {"queue_high_water", "gauge", &QueueReading::high_water, "Most items the queue held at once."},
      {"queue_refused_total", "counter", &QueueReading::refused,
       "Items the queue refused (full, or the memory budget used up)."}};
  for (const auto& [name, type, member, help] : queue_families) {
    f.Family(name, type, help);
    for (const QueueReading& q : s.queues) f.Sample({{"queue", q.name}}, q.*member);
  }

  f.Family("registered_instances", "gauge", "Application instances the service holds a configuration for.");
  f.Sample({}, s.registered.size());
  f.Family("instance_status", "gauge", "Status code of each registered application instance.");
  for (const RegisteredInstance& r : s.registered) f.Sample({{"instance", r.id}}, static_cast<uint64_t>(r.status));

  f.Family("transactions_received_total", "counter", "Transactions taken off the APM queue, per instance.");
  for (const InstanceReading& i : s.instances) f.Sample({{"instance", i.id}}, i.received);
  f.Family("transactions_dropped_total", "counter", "Transactions that did not reach the metrics, per instance and reason.");
  for (const InstanceReading& i : s.instances) {
    for (std::size_t r = 0; r < kDropReasons; ++r) {
      // Reasons that never occurred are skipped, so an instance without drops has no sample in
      // this family, whereas the JSON lists its zeros.
      if (i.dropped[r] == 0) continue;
      f.Sample({{"instance", i.id}, {"reason", DropReasonName(static_cast<DropReason>(r))}}, i.dropped[r]);
    }
  }
  f.Family("async_parts_held_total", "counter", "Parts of asynchronous transactions taken into an assembly.");
  for (const InstanceReading& i : s.instances) f.Sample({{"instance", i.id}}, i.async_parts_held);
  f.Family("async_expired_total", "counter", "Asynchronous transactions dropped because their first part never came.");
  for (const InstanceReading& i : s.instances) f.Sample({{"instance", i.id}}, i.async_expired);

  f.Family("collector_requests_total", "counter", "Collector requests made, per kind.");
  for (const RequestReading& r : s.requests) f.Sample({{"kind", r.kind}}, r.sent);
  f.Family("collector_requests_failed_total", "counter", "Collector requests that did not succeed, per kind.");
  for (const RequestReading& r : s.requests) f.Sample({{"kind", r.kind}}, r.failed);
  f.Family("collector_request_bytes_total", "counter", "Body bytes sent to the collector, per kind.");
  for (const RequestReading& r : s.requests) f.Sample({{"kind", r.kind}}, r.bytes);
  f.Family("collector_last_success_time_seconds", "gauge", "When a request of the kind last succeeded (0: never).");
  for (const RequestReading& r : s.requests) f.Seconds({{"kind", r.kind}}, r.last_success_ms);
  f.Family("collector_last_failure_time_seconds", "gauge", "When a request of the kind last failed (0: never).");
  for (const RequestReading& r : s.requests) f.Seconds({{"kind", r.kind}}, r.last_failure_ms);
  f.Family("collector_last_failure_info", "gauge", "Why the last failing request of the kind failed (always 1).");
  for (const RequestReading& r : s.requests) {
    // The reason is text and a sample value is a number, so the reason travels as a label on a
    // constant 1. A kind that has not failed has no reason to show and gets no line.
    if (r.last_failure_ms != 0) f.Sample({{"kind", r.kind}, {"reason", r.last_failure_reason}}, 1);
  }

  f.Family("custom_metric_samples_total", "counter", "Custom metrics folded into the store.");
  f.Sample({}, s.custom_metrics_taken);
  f.Family("custom_metric_samples_refused_total", "counter", "Custom metrics refused (no name, type or unit type).");
  f.Sample({}, s.custom_metrics_refused);
  return out;
}

}  // namespace health
