/*
 * Converts a sample transaction with a root span and a database span, and checks the records,
 * their JSON and the stack trace text. Input holds the sample, which a test changes before calling
 * Convert; Records goes on to write each record and read it back, so the table of cases can look
 * up single keys. Conversion moves data out of the Input, so each one is converted once. The last
 * tests call makeStacktraceFromData directly, apart from the one that follows an unreadable frame
 * through to the record.
 */
#include "internal/apm/trace/tracespans/tracespans.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"

namespace tracespans {
namespace {

using transactiondata::ApplicationInfo;
using transactiondata::EInfo;
using transactiondata::MethodInfo;
using transactiondata::SpanInfo;
using transactiondata::TransactionInfo;
using utiljson::Any;

constexpr char kAgent[] = "Mozilla/5.0 (X11) test";

// One transaction as normalisation leaves it: a web request with a root
// span and a database call under it.
struct Input {
  ApplicationInfo application{"inst-1", "Shop", "PHP"};
  TransactionInfo transaction;
  MethodInfo method;

  Input() {
    TransactionInfo& t = transaction;
    t.Transaction_type = 1;
    t.Response_code = 200;
    t.Bytes_in = 512;
    t.Bytes_out = 2048;
    t.Thread_id = 4001;
    t.Start_time = 1700000000000;
    t.Cpu_time = 40;
    t.Request_url = "transaction/http/shop/checkout";
    t.Exact_url = "127.0.0.1:8080/shop/checkout";
    t.Request_method = "POST";
    t.Trace_id = "trace-1";
    t.Session_id = "sess-1";
    t.Thread_name = "worker-1";
    t.Transaction_duration = 120;
    t.Request_headers["User-Agent"] = kAgent;
    t.Request_headers["Accept"] = "*/*";
    t.Http_input_params["item"] = "42";
    // Present beside the web parameters so that the tests can tell which of the two maps was used.
    t.Bckgrnd_input_params["batch"] = "17";
    t.Custom_params["coupon"] = utiljson::List<Any>({Any("SPRING")});

    SpanInfo root;
    root.Spanid = "s0";
    root.Function = "index.php";
    root.Component = "PHP";
    root.Starttime = 1700000000000;
    root.Endtime = 1700000000120;
    root.Duration = 120;
    root.Exclusivetime = 20;
    method.Span_info.push_back(root);

    // Sets every condition for an optional key except exceptions: operation and table, host with
    // port, database name, query and a readable frame. A case then removes one to see its key
    // disappear.
    SpanInfo db;
    db.Spanid = "s1";
    db.Parentspanid = "s0";
    db.Function = "mysqli_query";
    db.Component = "MYSQLI";
    db.Starttime = 1700000000010;
    db.Endtime = 1700000000110;
    db.Duration = 100;
    db.Exclusivetime = 100;
    db.Query = "SELECT id FROM orders";
    db.Dbname = "shop";
    db.Dboperation = "SELECT";
    db.Dbtable = "orders";
    db.Componentinfohost = "127.0.0.1";
    db.Hosttype = 2;
    db.Componentinfoport = 3306;
    db.Stacktrace = utiljson::List<Any>({Any(Any::ListType{"Repo", "find", "/src/Repo.php", 41})});
    method.Span_info.push_back(db);
  }

  SpanInfo& Root() { return method.Span_info[0]; }
  SpanInfo& Db() { return method.Span_info[1]; }

  // The data holds pointers to this object's members, so the moves in the conversion empty the
  // Input itself. Calling it a second time would not give the same records.
  TracespanMetrics Convert() {
    TracespanData data{"quillmet", "1.0.2.0", &application, &transaction, &method};
    TracespanMetrics trace;
    ProcessTracespanMetrics(trace, data);
    return trace;
  }
};

// Uses the one-record function, so its result also serves as the reference for the writer that is
// reused across records.
std::string Written(const SpanMetrics& span) {
  std::string out;
  utiljson::Writer w(out);
  WriteSpanMetrics(w, span);
  return out;
}

std::vector<Any> Records(Input& input) {
  std::vector<Any> records;
  // The loop binds to a member of the temporary result, which keeps the whole result alive until
  // the loop ends.
  for (const SpanMetrics& span : input.Convert().Spans) {
    Any record;
    const std::string text = Written(span);
    // Unmarshal returns an error that tests false on success. A fatal assertion is not possible in
    // a function that returns a value, so a failure is reported with the text and the loop goes
    // on.
    EXPECT_FALSE(utiljson::Unmarshal(text, record)) << text;
    records.push_back(std::move(record));
  }
  return records;
}

// Builds the expected form of a written map: a list of objects, each with a "Key" and a "Value",
// in the order given. Callers have to list the names in the order the map is written, "Accept"
// before "User-Agent".
Any Pairs(std::vector<std::pair<std::string, Any>> pairs) {
  Any list = Any::MakeList();
  for (auto& [key, value] : pairs) {
    Any pair = Any::MakeObject();
    pair.Set("Key", key);
    pair.Set("Value", std::move(value));
    list.Append(std::move(pair));
  }
  return list;
}

// The records hold exactly the expected keys and values, written in
// ascending key order: the same content built as an object (whose keys are
// sorted) is written to the same text.
TEST(TracespansTest, RecordsMatchTheSameContentWrittenAsSortedObjects) {
  Input input;
  // Two exceptions show that the classes and the messages become parallel lists.
  input.Db().Einfo = utiljson::List<EInfo>({EInfo{"PDOException", "", 0, "error", 0, "gone away"},
                                            EInfo{"RuntimeException", "", 0, "error", 0, "retry failed"}});
  input.Db().Isfault = 1;
  // A value above 1 shows that the record holds a flag and not the number.
  input.Db().Iserror = 2;
  const TracespanMetrics trace = input.Convert();
  ASSERT_EQ(trace.Spans.size(), 2u);

  Any common = Any::MakeObject();
  common.Set("instrumentation_name", "quillmet");
  common.Set("instrumentation_version", "1.0.2.0");
  common.Set("instance_id", "inst-1");
  common.Set("service_name", "Shop");
  common.Set("service_type", "PHP");
  common.Set("trace_id", "trace-1");
  common.Set("origin_name", "transaction/http/shop/checkout");
  common.Set("collectiontime", int64_t{1700000000000});
  common.Set("url", "127.0.0.1:8080/shop/checkout");

  Any root = common;
  root.Set("root", true);
  root.Set("span_kind", kAgent);
  root.Set("span_id", "s0");
  // The root has no parent id, yet the key is written with an empty text.
  root.Set("parent_id", "");
  root.Set("start_time", int64_t{1700000000000});
  root.Set("end_time", int64_t{1700000000120});
  root.Set("duration", 120);
  root.Set("exclusive_time", 20);
  root.Set("type", "PHP");
  root.Set("fault", false);
  root.Set("error", false);
  root.Set("name", "index.php");
  root.Set("cpu", 40);
  root.Set("bytes_in", 512);
  root.Set("bytes_out", 2048);
  root.Set("http_method", "POST");
  root.Set("thread_id", 4001);
  root.Set("thread_name", "worker-1");
  root.Set("user", "sess-1");
  root.Set("http_status_code", 200);
  root.Set("txn_duration", 120);
  root.Set("http", Pairs({{"Accept", "*/*"}, {"User-Agent", kAgent}}));
  // The background parameter "batch" is absent because web parameters exist.
  root.Set("request_params", Pairs({{"item", "42"}}));
  root.Set("custom_params", Pairs({{"coupon", Any(Any::ListType{"SPRING"})}}));

  // Starts from the shared keys again and not from the root object, so a root key that leaked into
  // the child's record would show up as a difference.
  Any db = common;
  db.Set("root", false);
  db.Set("span_kind", "INTERNAL");
  db.Set("span_id", "s1");
  db.Set("parent_id", "s0");
  db.Set("start_time", int64_t{1700000000010});
  db.Set("end_time", int64_t{1700000000110});
  db.Set("duration", 100);
  db.Set("exclusive_time", 100);
  db.Set("type", "MYSQLI");
  db.Set("fault", true);
  db.Set("error", true);
  db.Set("name", "SELECT orders");
  db.Set("function_name", "mysqli_query");
  db.Set("host_ip", "127.0.0.1");
  db.Set("host_port", 3306);
  db.Set("database_name", "shop");
  db.Set("db_statement", "SELECT id FROM orders");
  // One frame gives one line, and the complete trace text is the single element of the list.
  db.Set("stack_trace", Any(Any::ListType{"(Repo)(find)(/src/Repo.php:41)\n"}));
  db.Set("exception_class", Any(Any::ListType{"PDOException", "RuntimeException"}));
  db.Set("cause", Any(Any::ListType{"gone away", "retry failed"}));

  // Comparing whole texts catches a missing key, an extra key and a wrong order at once, which
  // looking up single keys would not.
  EXPECT_EQ(Written(trace.Spans[0]), *utiljson::Marshal(root));
  EXPECT_EQ(Written(trace.Spans[1]), *utiljson::Marshal(db));
}

TEST(TracespansTest, SpanCases) {
  // A case changes the sample input and then checks the parsed records, where index 0 is the root
  // span and index 1 the database span unless the change alters that.
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    std::function<void(const std::vector<Any>&)> check;
  };
  // Tells an absent key from one that is present with an empty or false value, a difference
  // several cases depend on.
  const auto has = [](const Any& record, const char* key) { return record.Find(key) != nullptr; };
  const Case cases[] = {
      {"a single root span",
       [](Input& in) { in.method.Span_info.resize(1); },
       [&](const std::vector<Any>& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_TRUE(r[0].Find("root")->AsBool());
         EXPECT_EQ(r[0].Find("span_kind")->AsString(), kAgent);
         for (const char* key : {"cpu", "bytes_in", "bytes_out", "http_method", "thread_id", "thread_name", "user",
                                 "http_status_code", "txn_duration", "http", "request_params", "custom_params"}) {
           EXPECT_TRUE(has(r[0], key)) << key;
         }
       }},
      {"spans with a parent carry no root keys",
       [](Input&) {},
       [&](const std::vector<Any>& r) {
         ASSERT_EQ(r.size(), 2u);
         EXPECT_FALSE(r[1].Find("root")->AsBool());
         EXPECT_EQ(r[1].Find("span_kind")->AsString(), "INTERNAL");
         // The same transaction does have these values, so finding them here would mean that root
         // data was written for a child span.
         for (const char* key : {"cpu", "bytes_in", "http", "request_params", "custom_params", "user"}) {
           EXPECT_FALSE(has(r[1], key)) << key;
         }
       }},
      {"database table empty: name is the function",
       [](Input& in) { in.Db().Dbtable = ""; },
       [&](const std::vector<Any>& r) {
         EXPECT_EQ(r[1].Find("name")->AsString(), "mysqli_query");
         // The function has moved into the name, so writing it a second time under its own key
         // would be wrong.
         EXPECT_FALSE(has(r[1], "function_name"));
       }},
      {"operation and table with an empty function",
       [](Input& in) { in.Db().Function = ""; },
       [&](const std::vector<Any>& r) {
         EXPECT_EQ(r[1].Find("name")->AsString(), "SELECT orders");
         // Fatal, because the next line dereferences the lookup result, which is null when the key
         // is missing.
         ASSERT_TRUE(has(r[1], "function_name"));
         EXPECT_EQ(r[1].Find("function_name")->AsString(), "");
       }},
      {"host type 2 with port 0",
       [](Input& in) { in.Db().Componentinfoport = 0; },
       [&](const std::vector<Any>& r) {
         EXPECT_EQ(r[1].Find("host_ip")->AsString(), "127.0.0.1");
         // Port 0 means there is no port to write, while the host is written as before.
         EXPECT_FALSE(has(r[1], "host_port"));
         EXPECT_FALSE(has(r[1], "host_name"));
       }},
      {"host type 1",
       [](Input& in) {
         in.Db().Componentinfohost = "db.local";
         in.Db().Hosttype = 1;
       },
       [&](const std::vector<Any>& r) {
         EXPECT_EQ(r[1].Find("host_name")->AsString(), "db.local");
         EXPECT_EQ(r[1].Find("host_port")->AsInt64(), 3306);
         EXPECT_FALSE(has(r[1], "host_ip"));
       }},
      {"no host: no host keys, whatever the port",
       [](Input& in) { in.Db().Componentinfohost = ""; },
       [&](const std::vector<Any>& r) {
         // The sample still has port 3306 and host type 2 here; neither may produce a key without
         // a host.
         for (const char* key : {"host_ip", "host_name", "host_port"}) EXPECT_FALSE(has(r[1], key)) << key;
       }},
      {"no database name, query, stack trace or exceptions",
       [](Input& in) {
         in.Db().Dbname = "";
         in.Db().Query = "";
         in.Db().Stacktrace = utiljson::List<Any>::Empty();
       },
       [&](const std::vector<Any>& r) {
         for (const char* key : {"database_name", "db_statement", "stack_trace", "exception_class", "cause"}) {
           EXPECT_FALSE(has(r[1], key)) << key;
         }
       }},
      {"User-Agent that is not a text",
       [](Input& in) { in.transaction.Request_headers["User-Agent"] = Any(Any::ListType{"a", "b"}); },
       [&](const std::vector<Any>& r) {
         EXPECT_EQ(r[0].Find("span_kind")->AsString(), "");
         // The header cannot serve as the span kind, but it is still listed among the headers with
         // its list value.
         EXPECT_TRUE(has(r[0], "http"));
       }},
      {"User-Agent matched by its exact name only",
       [](Input& in) {
         in.transaction.Request_headers.erase("User-Agent");
         in.transaction.Request_headers["user-agent"] = kAgent;
       },
       [&](const std::vector<Any>& r) { EXPECT_EQ(r[0].Find("span_kind")->AsString(), ""); }},
      {"no headers (recording off): no http, empty span kind",
       [](Input& in) { in.transaction.Request_headers = transactiondata::AnyMap::Empty(); },
       [&](const std::vector<Any>& r) {
         EXPECT_EQ(r[0].Find("span_kind")->AsString(), "");
         EXPECT_FALSE(has(r[0], "http"));
       }},
      {"background parameters when there are no web ones",
       [](Input& in) { in.transaction.Http_input_params = transactiondata::AnyMap::Empty(); },
       [&](const std::vector<Any>& r) {
         // With the web map empty, the background parameter takes its place under the same key.
         EXPECT_EQ(*utiljson::Marshal(*r[0].Find("request_params")), R"([{"Key":"batch","Value":"17"}])");
       }},
      {"no parameters of either kind, no custom parameters",
       [](Input& in) {
         in.transaction.Http_input_params.clear();
         in.transaction.Bckgrnd_input_params.clear();
         in.transaction.Custom_params.clear();
       },
       [&](const std::vector<Any>& r) {
         EXPECT_FALSE(has(r[0], "request_params"));
         EXPECT_FALSE(has(r[0], "custom_params"));
       }},
      {"two root spans share the transaction's root keys",
       [](Input& in) { in.Db().Parentspanid = ""; },
       [&](const std::vector<Any>& r) {
         ASSERT_EQ(r.size(), 2u);
         for (const Any& record : r) {
           EXPECT_TRUE(record.Find("root")->AsBool());
           // The maps are moved out of the transaction once, so the second root has its parameters
           // only if both records point to the same root object.
           EXPECT_EQ(*utiljson::Marshal(*record.Find("request_params")), R"([{"Key":"item","Value":"42"}])");
         }
       }},
      {"no spans: no record",
       [](Input& in) { in.method.Span_info.clear(); },
       [&](const std::vector<Any>& r) { EXPECT_TRUE(r.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sample for each case, since both the change and the conversion alter it.
    Input input;
    c.change(input);
    c.check(Records(input));
  }
}

TEST(TracespansTest, ConversionAppendsToTheRecordsItIsGiven) {
  Input first;
  Input second;
  // Keeps the root span alone, so the second conversion adds one record to the two of the first.
  second.method.Span_info.resize(1);
  TracespanMetrics trace;
  TracespanData data{"brackenhub", "1.0.2.0", &first.application, &first.transaction, &first.method};
  ProcessTracespanMetrics(trace, data);
  // Points the same data at the second transaction while the records of the first stay in trace.
  data = {"brackenhub", "1.0.2.0", &second.application, &second.transaction, &second.method};
  ProcessTracespanMetrics(trace, data);
  // Two and one make three: the second call appends and does not replace. The ids that follow show
  // that the order of the calls is kept.
  ASSERT_EQ(trace.Spans.size(), 3u);
  EXPECT_EQ(trace.Spans[0].Span_id, "s0");
  EXPECT_EQ(trace.Spans[1].Span_id, "s1");
  EXPECT_EQ(trace.Spans[2].Span_id, "s0");
  // Reads the shared part through the appended record, which must carry the product text given to
  // the conversion.
  EXPECT_EQ(trace.Spans[2].Transaction->Instrumentation_name, "brackenhub");
}

TEST(TracespansTest, OneWriterForManyRecordsWritesEachAsAlone) {
  Input first;
  Input second;
  second.transaction.Trace_id = "trace-2";
  second.application.Instance_id = "inst-<2>";  // escaped as every text
  const TracespanMetrics a = first.Convert();
  const TracespanMetrics b = second.Convert();
  std::string alone;
  std::string together;
  utiljson::Writer w(together);
  SpanRecordWriter writer;
  // The order changes from the first transaction to the second, stays there for one record and
  // changes back. Shared text that was not refreshed would put one transaction's trace id into the
  // other's record.
  for (const SpanMetrics* span : {&a.Spans[0], &b.Spans[0], &b.Spans[1], &a.Spans[1]}) {
    writer.Write(w, *span);
    // Each record is also written by a new writer and joined with commas, which is what the reused
    // writer has to produce between records.
    alone += (alone.empty() ? "" : ",") + Written(*span);
  }
  EXPECT_EQ(together, alone);
  // Both texts come from the same code and would agree even if neither escaped, so the escaped
  // form is looked for explicitly.
  EXPECT_NE(together.find(R"("instance_id":"inst-\u003c2\u003e")"), std::string::npos) << together;
}

// Takes values of any kind, so a case can put a number where a text belongs or a null where the
// line belongs.
Any Frame(Any cls, Any fn, Any file, Any line) { return Any(Any::ListType{cls, fn, file, line}); }

TEST(StacktraceTest, FramesFormatByTheirClassAndLeaveOutWhatCannotBeRead) {
  // The numeric cases sit at the edges of the conversion. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it comes out right only if it never becomes one. As a double, 2^63 is
  // just outside the signed range and -2^63 is its lowest value. Cases that combine a bad frame
  // with a good one show that the rest of the trace survives.
  struct Case {
    const char* name;
    std::vector<Any> frames;
    std::string text;
  };
  const Case cases[] = {
      {"with a class", {Frame("App\\Cart", "total", "/src/Cart.php", 57)}, "(App\\Cart)(total)(/src/Cart.php:57)\n"},
      {"without a class", {Frame("", "main", "/index.php", 12)}, "(main)(/index.php:12)\n"},
      {"fraction truncated", {Frame("", "main", "/index.php", 12.9)}, "(main)(/index.php:12)\n"},
      {"negative fraction toward zero", {Frame("C", "f", "a.py", -3.7)}, "(C)(f)(a.py:-3)\n"},
      {"two frames, no separator",
       {Frame("C", "f", "a.py", 1), Frame("", "g", "b.py", 2)},
       "(C)(f)(a.py:1)\n(g)(b.py:2)\n"},
      {"no frame", {}, ""},
      {"elements after the fourth ignored",
       {Any(Any::ListType{"C", "f", "a.py", 5, "extra", 6})},
       "(C)(f)(a.py:5)\n"},
      {"a short frame is left out", {Any(Any::ListType{"C", "f", "a.py"}), Frame("", "g", "b.py", 2)}, "(g)(b.py:2)\n"},
      {"a line that is a text", {Frame("C", "f", "a.py", "12")}, ""},
      {"a class that is a number", {Frame(1, "f", "a.py", 12)}, ""},
      {"a frame that is a text", {Any("C f a.py 12")}, ""},
      {"a frame that is an object", {Any::MakeObject()}, ""},
      {"null line", {Frame("C", "f", "a.py", nullptr)}, ""},
      {"line beyond the 64-bit range", {Frame("C", "f", "a.py", 1e300), Frame("", "g", "b.py", 2)}, "(g)(b.py:2)\n"},
      {"line just beyond the range", {Frame("C", "f", "a.py", 9223372036854775808.0)}, ""},
      {"lowest line in range",
       {Frame("C", "f", "a.py", -9223372036854775808.0)},
       "(C)(f)(a.py:-9223372036854775808)\n"},
      {"integer line kept exactly", {Frame("C", "f", "a.py", int64_t{9007199254740993})}, "(C)(f)(a.py:9007199254740993)\n"},
      {"unsigned line beyond the range", {Frame("C", "f", "a.py", uint64_t{1} << 63)}, ""},
      {"line kept as literal text", {Frame("C", "f", "a.py", Any::NumberText("9223372036854775807"))},
       "(C)(f)(a.py:9223372036854775807)\n"},
      {"literal fraction", {Frame("C", "f", "a.py", Any::NumberText("7.5e0"))}, "(C)(f)(a.py:7)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makeStacktraceFromData(utiljson::List<Any>(c.frames)), c.text);
  }
}

TEST(StacktraceTest, FramesReadFromAgentJson) {
  utiljson::List<Any> frames;
  // Checks the number types that the parser itself produces, where the table above builds its
  // values directly.
  ASSERT_FALSE(utiljson::Unmarshal(R"([["C","f","a.php",12.9],["","g","b.php",-3.7],["x"],["","h","c.php",1e300]])",
                                   frames));
  // Four frames go in and two come out: 12.9 and -3.7 lose their fractions, the one-element frame
  // is too short, and 1e300 is out of range.
  EXPECT_EQ(makeStacktraceFromData(frames), "(C)(f)(a.php:12)\n(g)(b.php:-3)\n");
}

TEST(StacktraceTest, AnEmptyTextGivesNoKey) {
  Input input;
  // The list is not empty, so the trace is formatted, but its single element is no frame and the
  // text stays empty.
  input.Db().Stacktrace = utiljson::List<Any>({Any("not a frame")});
  const std::vector<Any> records = Records(input);
  ASSERT_EQ(records.size(), 2u);
  // The key has to be missing altogether, not present with a list holding an empty text.
  EXPECT_EQ(records[1].Find("stack_trace"), nullptr);
}

}  // namespace
}  // namespace tracespans
