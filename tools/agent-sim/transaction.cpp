#include "tools/agent-sim/transaction.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "pkg/utiljson/writer.h"
#include "pkg/utilstd/base64.h"

namespace agentsim {
namespace {

using utiljson::Writer;

// Deterministic 64-bit mixing (splitmix64) for ids.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

std::string Hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

bool IsPython(const TransactionOptions& o) {
  std::string type = o.application_type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "python";
}

enum class SpanKind { kRoot, kInternal, kDatabase, kExternal };

struct Span {
  SpanKind kind;
  std::string id;
  std::string parent;
  int64_t start;
  int64_t end;
};

// Root first; then internal, database, external in turn. Database and
// external calls hang under the latest internal call; each child gets a slot
// of the root's time, an internal call spans the slots of its children.
std::vector<Span> LayOutSpans(const TransactionOptions& o, int64_t start, int64_t end, uint64_t seed) {
  const int count = std::max(0, o.spans);
  std::vector<Span> spans;
  if (count == 0) return spans;
  spans.push_back({SpanKind::kRoot, Hex64(Mix(seed)), "", start, end});
  const int64_t children = count - 1;
  if (children == 0) return spans;
  const int64_t inner = std::max<int64_t>(0, end - start - 2);
  const int64_t slot = std::max<int64_t>(1, inner / children);
  int last_internal = -1;
  for (int i = 1; i < count; ++i) {
    static constexpr SpanKind kCycle[] = {SpanKind::kInternal, SpanKind::kDatabase, SpanKind::kExternal};
    const SpanKind kind = kCycle[(i - 1) % 3];
    const int64_t s = start + 1 + (i - 1) * slot;
    Span span{kind, Hex64(Mix(seed + static_cast<uint64_t>(i))), spans[0].id, s, s + slot};
    if (kind == SpanKind::kInternal) {
      last_internal = i;
    } else if (last_internal > 0) {
      span.parent = spans[static_cast<size_t>(last_internal)].id;
      spans[static_cast<size_t>(last_internal)].end = span.end;  // the call covers its children
    }
    spans.push_back(span);
  }
  return spans;
}

void WriteFrame(Writer& w, std::string_view cls, std::string_view fn, std::string_view file, int line) {
  w.BeginList().String(cls).String(fn).String(file).Int(line).EndList();
}

// One exception record ("ei" element) of a span.
void WriteException(Writer& w, std::string_view cls, std::string_view file, int line, std::string_view level,
                    int64_t time_ms, std::string_view message) {
  w.BeginObject();
  w.Key("err_clz").String(cls);
  w.Key("filename").String(file);
  w.Key("linenumber").Int(line);
  w.Key("level").String(level);
  w.Key("time").Int(time_ms);
  w.Key("str").String(message);
  w.EndObject();
}

// The span that carries the exception of o.exception_class: the first
// internal call, else the root; -1 without a class or spans.
int ExceptionSpan(const TransactionOptions& o, const std::vector<Span>& spans) {
  if (o.exception_class.empty() || spans.empty()) return -1;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].kind == SpanKind::kInternal) return static_cast<int>(i);
  }
  return 0;
}

void WriteSpan(Writer& w, const TransactionOptions& o, const Span& span, const std::string& trace_id,
               int64_t end_ms, bool raises) {
  const bool python = IsPython(o);
  const bool failed_root = span.kind == SpanKind::kRoot && o.error;
  w.BeginObject();
  w.Key("ar").Bool(false);
  w.Key("ex").Int(span.kind == SpanKind::kExternal ? 1 : 0);
  w.Key("if").Int(0);
  w.Key("ie").Int(failed_root ? 1 : 0);
  w.Key("pn").Int(span.kind == SpanKind::kDatabase && python ? 3306 : 0);
  w.Key("md").Int(span.end - span.start);
  w.Key("st").Int(span.start);
  w.Key("et").Int(span.end);
  switch (span.kind) {
    case SpanKind::kRoot:
      w.Key("fn").String(python ? "django.core.handlers.wsgi.WSGIHandler.__call__"
                                : (o.kind == TransactionKind::kWeb ? "index.php" : "bin/console"));
      w.Key("cn").String(python ? "PYTHON" : "PHP");
      break;
    case SpanKind::kInternal:
      w.Key("fn").String(python ? "shop.cart.Cart.total" : "App\\Service\\Cart::total");
      w.Key("cn").String(python ? "PYTHON" : "PHP");
      break;
    case SpanKind::kDatabase:
      w.Key("fn").String(python ? "MySQLdb.cursors.Cursor.execute" : "mysqli_query");
      w.Key("cn").String(python ? "MYSQL" : "MYSQLI");
      break;
    case SpanKind::kExternal:
      w.Key("fn").String(python ? "requests.get" : "curl_exec");
      w.Key("cn").String("http");
      break;
  }
  w.Key("si").String(span.id);
  w.Key("psi").String(span.parent);
  w.Key("qs").String(span.kind == SpanKind::kDatabase ? "SELECT id, total FROM orders WHERE customer_id = 42" : "");
  if (span.kind == SpanKind::kDatabase) {
    w.Key("hn").String(python ? "127.0.0.1" : "127.0.0.1:3306");
    w.Key("dn").String("shop");
  } else if (span.kind == SpanKind::kExternal) {
    w.Key("hn").String("http://127.0.0.1:8081/inventory/v1/items?sku=42");
    w.Key("dn").String("");
  } else {
    w.Key("hn").String("");
    w.Key("dn").String("");
  }
  w.Key("dt").BeginObject();
  if (span.kind == SpanKind::kExternal) {
    w.Key("traceparent").String("00-" + trace_id + "-" + span.id + "-01");
  }
  w.EndObject();
  w.Key("mst").BeginList();
  if (failed_root) {
    if (python) {
      WriteFrame(w, "shop.views", "checkout", "/srv/shop/shop/views.py", 88);
      WriteFrame(w, "django.core.handlers.base", "_get_response", "/usr/lib/python3/django/core/handlers/base.py",
                 197);
    } else {
      WriteFrame(w, "App\\Controller\\CheckoutController", "pay", "/var/www/shop/src/Controller/CheckoutController.php",
                 88);
      WriteFrame(w, "", "main", "/var/www/shop/public/index.php", 12);
    }
  } else if (raises) {
    WriteFrame(w, python ? "shop.cart" : "App\\Service\\Cart", "total",
               python ? "/srv/shop/shop/cart.py" : "/var/www/shop/src/Service/Cart.php", 57);
  } else if (span.kind == SpanKind::kDatabase) {
    if (python) {
      WriteFrame(w, "shop.repository", "orders_for", "/srv/shop/shop/repository.py", 41);
    } else {
      WriteFrame(w, "App\\Repository\\OrderRepository", "forCustomer", "/var/www/shop/src/Repository/OrderRepository.php",
                 41);
    }
  }
  w.EndList();
  w.Key("ei").BeginList();
  if (failed_root) {
    WriteException(w, python ? "ConnectionError" : "RuntimeException",
                   python ? "/srv/shop/shop/views.py" : "/var/www/shop/src/Controller/CheckoutController.php", 88,
                   "error", end_ms - 1, "Payment service unavailable");
  }
  if (raises) {
    WriteException(w, o.exception_class, python ? "/srv/shop/shop/cart.py" : "/var/www/shop/src/Service/Cart.php", 57,
                   "warning", end_ms - 1, "Price list out of date");
  }
  w.EndList();
  w.EndObject();
}

void WriteCustomMetrics(Writer& w, int64_t end_ms) {
  w.BeginObject().Key("data").Bool(true).Key("values").BeginList();
  w.BeginObject().Key("appkey").String("agent-sim-app").Key("metrics").BeginList();
  w.BeginObject()
      .Key("metricname").String("orders.placed")
      .Key("metrictype").String("count")
      .Key("unit").String("")
      .Key("unittype").String("count")
      .Key("timestamp").Int(end_ms)
      .Key("raw").BeginList().Double(1).EndList()
      .Key("tags").BeginObject().Key("region").String("test").EndObject()
      .EndObject();
  w.BeginObject()
      .Key("metricname").String("checkout.time")
      .Key("metrictype").String("histogram")
      .Key("unit").String("sec")
      .Key("unittype").String("time")
      .Key("timestamp").Int(end_ms)
      .Key("raw").BeginList().Double(0.12).Double(0.3).EndList()
      .Key("tags").BeginObject().Key("region").String("test").EndObject()
      .EndObject();
  w.EndList().EndObject();
  w.EndList().EndObject();
}

// The "datalake" member, when the options ask for one: the given JSON text,
// else the built-in metrics.
void WriteDatalake(Writer& w, const TransactionOptions& o, int64_t end_ms) {
  if (!o.datalake_json.empty()) {
    w.Key("datalake").Raw(o.datalake_json);
  } else if (o.custom_metrics) {
    w.Key("datalake");
    WriteCustomMetrics(w, end_ms);
  }
}

}  // namespace

std::string LetterTag(uint64_t index) {
  std::string tag;
  do {
    tag.insert(tag.begin(), static_cast<char>('a' + index % 26));
    index /= 26;
  } while (index > 0);
  if (tag.size() < 3) tag.insert(0, 3 - tag.size(), 'a');
  return tag;
}

bool ParseTransactionKind(std::string_view text, TransactionKind& kind) {
  if (text == "web") {
    kind = TransactionKind::kWeb;
    return true;
  }
  if (text == "background" || text == "bg") {
    kind = TransactionKind::kBackground;
    return true;
  }
  return false;
}

std::string BuildDataPayloadJson(const TransactionOptions& o) {
  const bool web = o.kind == TransactionKind::kWeb;
  const bool python = IsPython(o);
  const int64_t end_ms = o.end_time_ms != 0 ? o.end_time_ms
                                            : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count();
  if (!o.apm) {
    std::string json;
    Writer w(json);
    w.BeginObject();
    WriteDatalake(w, o, end_ms);
    w.EndObject();
    return json;
  }
  const int64_t start_ms = end_ms - std::max<int64_t>(0, o.duration_ms);
  const uint64_t seed = Mix(o.sequence);
  const std::string trace_id = o.trace_id.empty() ? Hex64(Mix(seed ^ 1)) + Hex64(Mix(seed ^ 2)) : o.trace_id;
  const std::vector<Span> spans = LayOutSpans(o, start_ms, end_ms, seed);
  const int64_t external_calls = std::count_if(spans.begin(), spans.end(), [](const Span& s) {
    return s.kind == SpanKind::kExternal;
  });
  const std::string name = !o.name.empty() ? o.name : (web ? "/shop/checkout" : "ImportOrders");

  std::string json;
  Writer w(json);
  w.BeginObject();
  w.Key("apm").BeginObject();
  w.Key("data").Bool(true);
  w.Key("type").Int(0);

  w.Key("application_info").BeginObject();
  w.Key("instance_id").String(o.instance_id);
  w.Key("application_name").String(o.application_name);
  w.Key("application_type").String(o.application_type);
  w.EndObject();

  w.Key("transaction_info").BeginObject();
  w.Key("async").Int(o.async);
  w.Key("transaction_type").Int(o.transaction_type >= 0 ? o.transaction_type : (web ? 1 : 0));
  w.Key("dt_count").Int(external_calls);
  w.Key("httpcode").Int(web ? (o.error ? 500 : 200) : 0);
  w.Key("bytes_in").Int(web ? 512 : 0);
  w.Key("bytes_out").Int(web ? 2048 : 0);
  w.Key("e_time").Int(end_ms);
  w.Key("thread_id").Int(static_cast<int64_t>(4000 + o.sequence % 1000));
  w.Key("s_time").Int(start_ms);
  w.Key("cputime").Int(std::max<int64_t>(1, o.duration_ms / 3));
  w.Key("memalloc").Int(2 * 1024 * 1024);
  w.Key("http_host").String(web ? "127.0.0.1:8080" : "");
  w.Key("t_name").String(name);
  w.Key("http_method_name").String(web ? "POST" : "");
  w.Key("http_query_str").String(web ? "step=payment" : "");
  w.Key("trace_id").String(trace_id);
  w.Key("session_id").String(web ? "sess-" + Hex64(Mix(seed ^ 3)).substr(0, 12) : "");
  w.Key("thread_name").String(web ? (python ? "uwsgi-worker-1" : "php-fpm-worker-1") : "scheduler-1");
  w.Key("custom_params").BeginObject();
  w.Key(web ? "coupon" : "source").BeginList().String(web ? "SPRING" : "nightly").EndList();
  w.EndObject();
  w.Key("http_headers").BeginObject();
  if (web) {
    w.Key("Host").String("127.0.0.1:8080");
    w.Key("User-Agent").String("Mozilla/5.0 (X11; Linux x86_64) agent-sim");
    w.Key("Accept").String("text/html,application/json");
    if (!o.rum_appkey.empty()) w.Key("X-QUILLMET-RUM-APPKEY").String(o.rum_appkey);
  }
  w.EndObject();
  w.Key("http_input_params").BeginObject();
  if (web) w.Key("item").String("42").Key("qty").String("3");
  w.EndObject();
  w.Key("bckgrnd_input_params").BeginObject();
  if (!web) w.Key("batch").String("17");
  w.EndObject();
  w.EndObject();  // transaction_info

  w.Key("method_info").BeginObject().Key("span_info").BeginList();
  const int raising = ExceptionSpan(o, spans);
  for (size_t i = 0; i < spans.size(); ++i) {
    WriteSpan(w, o, spans[i], trace_id, end_ms, static_cast<int>(i) == raising);
  }
  w.EndList().EndObject();

  w.Key("app_parameters").BeginObject();
  w.Key("sum").BeginObject().Key(web ? "cart.items" : "orders.imported").BeginList().Double(web ? 3 : 17).EndList().EndObject();
  w.Key("average").BeginObject().Key(web ? "cart.value" : "batch.seconds").BeginList().Double(web ? 59.9 : 0.8).EndList().EndObject();
  w.EndObject();

  w.Key("nvm").BeginObject().Key("runtime").String(python ? "python 3.11" : "php 8.2").EndObject();
  w.EndObject();  // apm

  WriteDatalake(w, o, end_ms);
  w.EndObject();
  return json;
}

std::string BuildDataLine(const TransactionOptions& options) {
  std::string line = utilstd::EncodeBase64(BuildDataPayloadJson(options));
  line.push_back('\n');
  return line;
}

std::string BuildMessageLine(std::string_view text) {
  std::string line = "message:";
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  return line;
}

}  // namespace agentsim
