/*
 * Checks the merge rules by comparing whole records. Each table case lists parts in arrival order
 * and a function that turns a fresh NewAssembledRecord() into the expected result; the loop at the
 * end merges the parts and compares both records as JSON text. Comparing everything also catches a
 * field that was merged but should not have been. Part builds the input, and CopyIdentity states
 * which fields an identity part hands over.
 */
#include "cmd/service/asynchandler/merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace asynchandler {
namespace {

using transactiondata::APMData;
using transactiondata::SpanInfo;

// The 64-bit limits, for the sums that wrap around.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The function name is derived from the id, so the comparison shows that a span's content moved
// along with its id.
SpanInfo Span(const std::string& id) {
  SpanInfo span;
  span.Spanid = id;
  span.Function = "fn-" + id;
  return span;
}

// A part as an agent sends it: envelope set, the identity fields named after
// `tag`, counters and lists as given.
APMData Part(int64_t async, const std::string& tag, std::vector<std::string> span_ids = {}, int64_t code = 0,
             int64_t bytes_in = 0) {
  APMData p;
  p.Data = true;
  p.Type = 0;
  // Set, like the data flag above, although it is never merged: the table test can then see that
  // it stays out of the result.
  p.NVM = utiljson::Any("runtime " + tag);
  p.Application_info.Instance_id = "inst-" + tag;
  p.Application_info.Application_name = "app-" + tag;
  p.Application_info.Application_type = "PHP";
  auto& t = p.Transaction_info;
  t.Async = async;
  t.Transaction_type = 1;
  t.Thread_id = 7;
  t.Start_time = 1000;
  t.End_time = 1200;
  t.Http_host = "host-" + tag;
  t.Request_url = "/name-" + tag;
  t.Request_method = "POST";
  t.Query_string = "q=" + tag;
  t.Trace_id = "trace-1";
  t.Session_id = "session-" + tag;
  t.Thread_name = "thread-" + tag;
  t.Request_headers["User-Agent"] = utiljson::Any("agent-" + tag);
  t.Http_input_params["item"] = utiljson::Any(tag);
  t.Bckgrnd_input_params["batch"] = utiljson::Any(tag);
  t.Response_code = code;
  t.Bytes_in = bytes_in;
  // Twice the bytes in, so that mixing up the two sums would show in the result.
  t.Bytes_out = 2 * bytes_in;
  // These three are the same for each part, which makes the expected sums easy to tell: n parts
  // give 3n, 4n and n, unless a case overrides them.
  t.Cpu_time = 3;
  t.Memory_usage = 4;
  t.Distributedtrace_count = 1;
  for (const std::string& id : span_ids) p.Method_info.Span_info.push_back(Span(id));
  return p;
}

// The identity fields of `from` in `to`, as a part with async 1 leaves them.
void CopyIdentity(const APMData& from, APMData& to) {
  // A second list of the identity fields, kept apart from the one in the merge. A field added to
  // the identity there has to be added here too, or the cases with an identity part fail.
  to.Application_info = from.Application_info;
  auto& t = to.Transaction_info;
  const auto& f = from.Transaction_info;
  t.Async = 1;
  t.Transaction_type = f.Transaction_type;
  t.Thread_id = f.Thread_id;
  t.Start_time = f.Start_time;
  t.End_time = f.End_time;
  t.Http_host = f.Http_host;
  t.Request_url = f.Request_url;
  t.Request_method = f.Request_method;
  t.Query_string = f.Query_string;
  t.Trace_id = f.Trace_id;
  t.Session_id = f.Session_id;
  t.Thread_name = f.Thread_name;
  t.Request_headers = f.Request_headers;
  t.Http_input_params = f.Http_input_params;
  t.Bckgrnd_input_params = f.Bckgrnd_input_params;
}

// A record that cannot be marshalled yields the error's message in place of its text, so the
// message appears in the output of a failed comparison.
std::string Json(const APMData& record) {
  utilerror::Result<std::string> text = utiljson::Marshal(record);
  return text.ok() ? *text : text.error().Message();
}

TEST(NewAssembledRecordTest, IsZeroWithThreeCreatedMaps) {
  const APMData record = NewAssembledRecord();
  // Built by hand from a default record, so that NewAssembledRecord() is not compared with itself.
  APMData zero;
  zero.Transaction_info.Custom_params.MakeEmpty();
  zero.App_parameters.Sum.MakeEmpty();
  zero.App_parameters.Average.MakeEmpty();
  EXPECT_EQ(Json(record), Json(zero));
  EXPECT_FALSE(record.Transaction_info.Custom_params.IsNull());
  EXPECT_FALSE(record.App_parameters.Sum.IsNull());
  EXPECT_FALSE(record.App_parameters.Average.IsNull());
  // Unlike the three maps above, the other lists and maps remain null until a part brings them.
  EXPECT_TRUE(record.Transaction_info.Request_headers.IsNull());
  EXPECT_TRUE(record.Method_info.Span_info.IsNull());
  EXPECT_TRUE(record.NVM.IsNull());
  EXPECT_FALSE(record.Data);
  EXPECT_EQ(record.Type, 0);
}

TEST(UpdateAsynchronousTransactionsMapTest, MergesPartsByTheRules) {
  struct Case {
    const char* name;
    // Consumed by the merge, which moves out of them; an expectation that needs a part's values
    // must keep its own copy or refer to another object.
    std::vector<APMData> parts;                       // in arrival order
    std::function<void(APMData&)> expect;             // changes NewAssembledRecord() into the expected record
  };
  // Both are copied into the cases, so they are still intact when an expectation reads them. With
  // the doubling in Part, a2 has 100 bytes in and 200 out, b1 has 50 and 100.
  const APMData a2 = Part(2, "a", {"a1", "a2", "a3"}, 0, 100);
  const APMData b1 = Part(1, "b", {"b1", "b2"}, 200, 50);
  std::vector<Case> cases;

  // The identity part a second after a part with three spans: five spans,
  // the first part's first; counters added; identity and code of the second.
  cases.push_back({"identity part after another part", {a2, b1}, [&](APMData& want) {
                     CopyIdentity(b1, want);
                     auto& t = want.Transaction_info;
                     t.Response_code = 200;
                     // 100 + 50 in, and 200 + 100 out below.
                     t.Bytes_in = 150;
                     t.Bytes_out = 300;
                     t.Cpu_time = 6;
                     t.Memory_usage = 8;
                     t.Distributedtrace_count = 2;
                     for (const char* id : {"a1", "a2", "a3", "b1", "b2"}) want.Method_info.Span_info.push_back(Span(id));
                   }});

  // Only parts with async 2: async stays 0 and no identity field is taken.
  cases.push_back({"no identity part", {a2, Part(3, "c", {"c1"}, 0, 1)}, [](APMData& want) {
                     auto& t = want.Transaction_info;
                     // 100 + 1 in, and 202 out; the identity fields are left at zero because
                     // neither async 2 nor async 3 hands them over.
                     t.Bytes_in = 101;
                     t.Bytes_out = 202;
                     t.Cpu_time = 6;
                     t.Memory_usage = 8;
                     t.Distributedtrace_count = 2;
                     for (const char* id : {"a1", "a2", "a3", "c1"}) want.Method_info.Span_info.push_back(Span(id));
                   }});

  // The last non-zero code wins; 0 changes nothing.
  cases.push_back({"codes", {Part(1, "b", {}, 200), Part(2, "c", {}, 500), Part(3, "d", {}, 0)}, [](APMData& want) {
                     // A part built anew serves as well, since its identity fields depend on the
                     // tag and not on the code.
                     CopyIdentity(Part(1, "b"), want);
                     auto& t = want.Transaction_info;
                     // The codes arrive as 200, 500, 0: the 500 replaces the 200 although it comes
                     // from a part without identity, and the 0 leaves it.
                     t.Response_code = 500;
                     t.Cpu_time = 9;
                     t.Memory_usage = 12;
                     t.Distributedtrace_count = 3;
                   }});

  // A second identity part overwrites the first one's identity, also with
  // empty values; a later other part changes none of it.
  {
    // Sent after b1 with three of its values emptied, to show that they replace filled ones.
    APMData second = Part(1, "e");
    second.Transaction_info.Request_headers.SetNull();
    second.Transaction_info.Session_id.clear();
    second.Application_info.Application_type.clear();
    // The lambda captures by copy because this part is local to the block, while the expectation
    // runs later in the loop.
    cases.push_back({"two identity parts", {b1, second, Part(2, "f")}, [second](APMData& want) {
                       CopyIdentity(second, want);
                       auto& t = want.Transaction_info;
                       t.Response_code = 200;
                       // The bytes are those of b1 alone, as the other two parts report none; the
                       // three sums below count all three parts.
                       t.Bytes_in = 50;
                       t.Bytes_out = 100;
                       t.Cpu_time = 9;
                       t.Memory_usage = 12;
                       t.Distributedtrace_count = 3;
                       for (const char* id : {"b1", "b2"}) want.Method_info.Span_info.push_back(Span(id));
                     }});
  }

  // Sums wrap around at the 64-bit limits instead of overflowing.
  {
    // The bytes in are replaced on the next line. Half the maximum is passed so that the doubling
    // inside Part stays in range: 2 * (max / 2) is max - 1.
    APMData high = Part(2, "g", {}, 0, kMax / 2);
    high.Transaction_info.Bytes_in = kMax;
    high.Transaction_info.Bytes_out = kMax;
    high.Transaction_info.Cpu_time = kMax;
    high.Transaction_info.Memory_usage = kMin;
    high.Transaction_info.Distributedtrace_count = -1;
    APMData more = Part(2, "h", {}, 0, 1);
    more.Transaction_info.Bytes_out = kMax;
    more.Transaction_info.Cpu_time = kMax;
    more.Transaction_info.Memory_usage = -1;
    more.Transaction_info.Distributedtrace_count = kMin;
    cases.push_back({"wrap-around", {high, more}, [](APMData& want) {
                       auto& t = want.Transaction_info;
                       t.Bytes_in = kMin;            // max + 1
                       // Two times 2^63 - 1 is 2^64 - 2, which is -2 once reduced to 64 bits and
                       // read as signed.
                       t.Bytes_out = -2;             // max + max
                       t.Cpu_time = -2;              // max + max
                       t.Memory_usage = kMax;        // min - 1
                       t.Distributedtrace_count = kMax;  // -1 + min
                     }});
  }

  // Parameters: values appended per key in arrival order; a key only one
  // part has is taken as it is (an empty list stays an empty list).
  {
    // The keys cover the possible cases: "coupon" is in both parts, "empty" in the first alone,
    // "user" and "orders" in the second alone.
    APMData first = Part(2, "i");
    first.Transaction_info.Custom_params["coupon"] = utiljson::List<utiljson::Any>{utiljson::Any("SPRING")};
    first.Transaction_info.Custom_params["empty"] = utiljson::List<utiljson::Any>::Empty();
    first.App_parameters.Sum["cart.items"] = {3.0};
    first.App_parameters.Average["cart.value"] = {59.9};
    APMData second = Part(1, "j");
    second.Transaction_info.Custom_params["coupon"] = utiljson::List<utiljson::Any>{utiljson::Any("AUTUMN"), utiljson::Any(2.0)};
    second.Transaction_info.Custom_params["user"] = utiljson::List<utiljson::Any>{utiljson::Any("u1")};
    second.App_parameters.Sum["cart.items"] = {1.0, 2.0};
    second.App_parameters.Sum["orders"] = {4.0};
    second.App_parameters.Average["cart.value"] = {10.5};
    cases.push_back({"parameters per key", {first, second}, [second](APMData& want) {
                       CopyIdentity(second, want);
                       auto& t = want.Transaction_info;
                       t.Cpu_time = 6;
                       t.Memory_usage = 8;
                       t.Distributedtrace_count = 2;
                       // The value of the first part stays in front, although the second part is
                       // the one with the identity.
                       t.Custom_params["coupon"] =
                           utiljson::List<utiljson::Any>{utiljson::Any("SPRING"), utiljson::Any("AUTUMN"), utiljson::Any(2.0)};
                       t.Custom_params["empty"] = utiljson::List<utiljson::Any>::Empty();
                       t.Custom_params["user"] = utiljson::List<utiljson::Any>{utiljson::Any("u1")};
                       want.App_parameters.Sum["cart.items"] = {3.0, 1.0, 2.0};
                       want.App_parameters.Sum["orders"] = {4.0};
                       want.App_parameters.Average["cart.value"] = {59.9, 10.5};
                     }});
  }

  // An empty trace id is an identity value like any other.
  {
    // The trace id is cleared after Part has set it, and the expectation copies the cleared value.
    // The sums are those of a single part.
    APMData blank = Part(1, "k");
    blank.Transaction_info.Trace_id.clear();
    cases.push_back({"empty trace id", {blank}, [blank](APMData& want) {
                       CopyIdentity(blank, want);
                       auto& t = want.Transaction_info;
                       t.Cpu_time = 3;
                       t.Memory_usage = 4;
                       t.Distributedtrace_count = 1;
                     }});
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case, so nothing carries over from the case before.
    APMData assembled = NewAssembledRecord();
    for (APMData& part : c.parts) UpdateAsynchronousTransactionsMap(assembled, std::move(part));
    APMData want = NewAssembledRecord();
    c.expect(want);
    // Never merged: the envelope's type and data flag, nvm.
    EXPECT_FALSE(assembled.Data);
    EXPECT_EQ(assembled.Type, 0);
    EXPECT_TRUE(assembled.NVM.IsNull());
    EXPECT_EQ(Json(assembled), Json(want));
  }
}

// The error flag follows the first span: the first span of the part that
// came first, whatever the identity part brings.
TEST(UpdateAsynchronousTransactionsMapTest, FirstSpanIsTheFirstPartsFirst) {
  APMData failed = Part(2, "a", {"a1"});
  // Only the first part's span carries the flag; the identity part comes second, with code 200 and
  // a span that is not marked.
  failed.Method_info.Span_info[0].Iserror = 1;
  APMData assembled = NewAssembledRecord();
  UpdateAsynchronousTransactionsMap(assembled, std::move(failed));
  UpdateAsynchronousTransactionsMap(assembled, Part(1, "b", {"b1"}, 200));
  ASSERT_EQ(assembled.Method_info.Span_info.size(), 2u);
  // Had the identity part's spans been put in front, "b1" would be here and the flag would have
  // moved to the second place.
  EXPECT_EQ(assembled.Method_info.Span_info[0].Spanid, "a1");
  EXPECT_EQ(assembled.Method_info.Span_info[0].Iserror, 1);
}

}  // namespace
}  // namespace asynchandler
