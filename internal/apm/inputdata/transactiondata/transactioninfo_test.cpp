/*
 * Checks how ApplyConfigInfo rewrites a transaction record under different settings. Each test
 * builds a record, usually from WebTransaction, takes the permissive settings of RecordEverything,
 * changes the one under test and looks at the fields afterwards. Both helpers return fresh values,
 * so no state passes between tests. The cases cover the name prefix, the duration, the two keys
 * read from headers, the filtering of headers and parameters, and the counters that are zeroed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/apm/inputdata/transactiondata/normalise.h"
#include "pkg/utiljson/json.h"

namespace transactiondata {
namespace {

// Everything recorded: the steps under test are switched off one by one.
TransactionInfoConfig RecordEverything() {
  // The two ignore lists stay at their defaults. A test that needs one points the config at a
  // local set, which has to live until ApplyConfigInfo returns.
  TransactionInfoConfig config;
  config.Webtransaction_trace_request_headers_record = true;
  config.Webtransaction_trace_input_params_record = true;
  config.Webtransaction_record_cputime_enabled = true;
  config.Bgtransaction_record_cputime_enabled = true;
  config.Webtransaction_record_memory_allocation_enabled = true;
  config.Bgtransaction_record_memory_allocation_enabled = true;
  config.Capture_http_network_bytes = true;
  return config;
}

TransactionInfo WebTransaction() {
  TransactionInfo t;
  // Type 1 selects the web switches, and the name must not be empty or ApplyConfigInfo throws
  // before it reaches the step under test.
  t.Transaction_type = 1;
  t.Request_url = "/shop/cart";
  return t;
}

// Lists the names in the map's own iteration order. The expected lists are written in byte order,
// capitals before small letters, so the comparisons depend on the map iterating that way.
std::vector<std::string> Keys(const AnyMap& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// The JSON text tells an absent map (null) from a new empty one ({}), which Keys cannot do as both
// give an empty list.
std::string Json(const AnyMap& map) { return *utiljson::Marshal(map); }

TEST(TransactionNameTest, PrefixesByKindWithOneSlash) {
  struct Case {
    int64_t type;
    const char* name;
    const char* prefixed;
  };
  // A name that starts with a slash is joined to the prefix directly, and one without gets a slash
  // added: "shop" becomes "transaction/http/shop". A lone "/" therefore ends up as
  // "transaction/http/". Types 0, 2 and -1 all take the background prefix, since only 1 means web.
  const Case cases[] = {
      {1, "/shop/cart", "transaction/http/shop/cart"},
      {1, "shop", "transaction/http/shop"},
      {1, "/", "transaction/http/"},
      {0, "cleanup", "transaction/bckgrnd/cleanup"},
      {0, "/cleanup", "transaction/bckgrnd/cleanup"},
      {2, "/nightly", "transaction/bckgrnd/nightly"},
      {-1, "job", "transaction/bckgrnd/job"},
  };
  for (const Case& c : cases) {
    TransactionInfo t;
    t.Transaction_type = c.type;
    t.Request_url = c.name;
    ApplyConfigInfo(t, RecordEverything());
    EXPECT_EQ(t.Request_url, c.prefixed) << c.type << " " << c.name;
  }
}

TEST(TransactionNameTest, AnEmptyNameFailsTheRecord) {
  TransactionInfo t;
  t.Transaction_type = 1;
  // The times are 30 ms apart, so a duration of 0 after the throw proves that the name is checked
  // before the duration is computed.
  t.Start_time = 100;
  t.End_time = 130;
  EXPECT_THROW(ApplyConfigInfo(t, RecordEverything()), FailedRecord);
  EXPECT_EQ(t.Request_url, "");
  EXPECT_EQ(t.Transaction_duration, 0);  // nothing after the name ran
}

TEST(TransactionDurationTest, IsEndLessStartAndMayBeNegative) {
  TransactionInfo t = WebTransaction();
  t.Start_time = 1700000000100;
  t.End_time = 1700000000130;
  ApplyConfigInfo(t, RecordEverything());
  EXPECT_EQ(t.Transaction_duration, 30);

  // An end before the start is not clamped to 0: 20 - 50 gives -30.
  TransactionInfo backwards = WebTransaction();
  backwards.Start_time = 50;
  backwards.End_time = 20;
  ApplyConfigInfo(backwards, RecordEverything());
  EXPECT_EQ(backwards.Transaction_duration, -30);
}

TEST(RequestKeysTest, TakesStringHeadersOnly) {
  struct Case {
    utiljson::Any rum;
    utiljson::Any synthetic;
    const char* want_rum;
    const char* want_synthetic;
  };
  // A number, a boolean, a null, a list and an object are all passed over, which leaves the key
  // field at its initial value.
  const Case cases[] = {
      {"rum-1", "synth-1", "rum-1", "synth-1"},
      {12.0, true, "", ""},
      {utiljson::Any(), utiljson::Any::MakeList(), "", ""},
      {"", utiljson::Any::MakeObject(), "", ""},
  };
  // The outcome is the same with recording on or off because the keys are read before the headers
  // are filtered. Filtering first would lose the RUM key in both modes: recording drops that
  // header as internal, and the other mode keeps only the synthetic one.
  for (bool record : {true, false}) {
    for (const Case& c : cases) {
      TransactionInfo t = WebTransaction();
      t.Request_headers["X-QUILLMET-RUM-APPKEY"] = c.rum;
      t.Request_headers["QuillmetSyntheticKey"] = c.synthetic;
      TransactionInfoConfig config = RecordEverything();
      config.Webtransaction_trace_request_headers_record = record;
      ApplyConfigInfo(t, config);
      EXPECT_EQ(t.Rum_appkey, c.want_rum);
      EXPECT_EQ(t.Synthetic_key, c.want_synthetic);
    }
  }
  TransactionInfo none = WebTransaction();  // no header map at all
  ApplyConfigInfo(none, RecordEverything());
  EXPECT_EQ(none.Rum_appkey, "");
  EXPECT_EQ(none.Synthetic_key, "");
}

TEST(RequestHeadersTest, RecordingDropsInternalAndIgnoredHeaders) {
  // The lower-case "authorization" is there to miss the "Authorization" header. Of the eight
  // headers set below, three go as internal and Cookie goes by this list, so four remain.
  utildatatype::Set<std::string> ignored{"Cookie", "authorization"};
  TransactionInfo t = WebTransaction();
  for (const char* name : {"Accept", "Cookie", "Authorization", "QuillmetSyntheticKey", "X-QUILLMET-RUM-APPKEY",
                           "X-QUILLMET-RUM-TRACEID", "X-Quillmet-Id", "X-Quillmet-ID"}) {
    t.Request_headers[name] = "v";
  }
  TransactionInfoConfig config = RecordEverything();
  config.Webtransaction_trace_request_headers_ignore_list = &ignored;
  ApplyConfigInfo(t, config);
  // Names are compared exactly: "Authorization" and "X-Quillmet-ID" stay.
  EXPECT_EQ(Keys(t.Request_headers),
            (std::vector<std::string>{"Accept", "Authorization", "QuillmetSyntheticKey", "X-Quillmet-ID"}));
  // The config shares the caller's set by address, so filtering must read it without using it up.
  EXPECT_EQ(ignored.Size(), 2u);
}

TEST(RequestHeadersTest, RecordingLeavesAnAbsentMapAbsent) {
  TransactionInfo t = WebTransaction();
  // A list is supplied even though there are no headers, to show that removing names from an
  // absent map does not create one.
  utildatatype::Set<std::string> ignored{"Cookie"};
  TransactionInfoConfig config = RecordEverything();
  config.Webtransaction_trace_request_headers_ignore_list = &ignored;
  ApplyConfigInfo(t, config);
  EXPECT_TRUE(t.Request_headers.IsNull());
  EXPECT_EQ(Json(t.Request_headers), "null");
}

TEST(RequestHeadersTest, WithoutRecordingOnlyTheSyntheticKeyStaysInANewMap) {
  TransactionInfoConfig config = RecordEverything();
  config.Webtransaction_trace_request_headers_record = false;

  TransactionInfo with_key = WebTransaction();
  with_key.Request_headers["Accept"] = "text/html";
  with_key.Request_headers["QuillmetSyntheticKey"] = "synth-7";
  // This header is dropped from the stored map, yet its value still reaches Rum_appkey, as the
  // copy is taken before the map is replaced.
  with_key.Request_headers["X-QUILLMET-RUM-APPKEY"] = "rum-7";
  ApplyConfigInfo(with_key, config);
  EXPECT_EQ(Json(with_key.Request_headers), R"({"QuillmetSyntheticKey":"synth-7"})");
  EXPECT_EQ(with_key.Synthetic_key, "synth-7");
  EXPECT_EQ(with_key.Rum_appkey, "rum-7");

  TransactionInfo odd_key = WebTransaction();  // kept whatever its value
  // The filter moves the header over without looking at its type, while the key reader accepts
  // strings only. The number 5 thus stays in the map and Synthetic_key remains empty.
  odd_key.Request_headers["QuillmetSyntheticKey"] = 5.0;
  ApplyConfigInfo(odd_key, config);
  EXPECT_EQ(Json(odd_key.Request_headers), R"({"QuillmetSyntheticKey":5})");
  EXPECT_EQ(odd_key.Synthetic_key, "");

  TransactionInfo without_key = WebTransaction();
  without_key.Request_headers["Accept"] = "text/html";
  ApplyConfigInfo(without_key, config);
  EXPECT_EQ(Json(without_key.Request_headers), "{}");

  // With recording off an absent map turns into {}, whereas with recording on it stays null.
  TransactionInfo absent = WebTransaction();
  ApplyConfigInfo(absent, config);
  EXPECT_EQ(Json(absent.Request_headers), "{}");
}

TEST(InputParamsTest, RecordingDropsIgnoredParametersOnly) {
  utildatatype::Set<std::string> ignored{"password", "card"};
  TransactionInfo t = WebTransaction();
  t.Http_input_params["q"] = "shoes";
  t.Http_input_params["password"] = "secret";
  // Differs from the listed "card" by its capital letter alone, so it stays.
  t.Http_input_params["Card"] = "4111";
  // The same name as a listed one, placed in the background parameters, shows that the list is
  // applied to Http_input_params and not to this map.
  t.Bckgrnd_input_params["password"] = "kept";
  TransactionInfoConfig config = RecordEverything();
  config.Webtransaction_trace_input_params_ignore_list = &ignored;
  ApplyConfigInfo(t, config);
  EXPECT_EQ(Keys(t.Http_input_params), (std::vector<std::string>{"Card", "q"}));
  EXPECT_EQ(Keys(t.Bckgrnd_input_params), (std::vector<std::string>{"password"}));

  // Without an ignore list of its own the config removes nothing, so even "password" is kept.
  TransactionInfo no_list = WebTransaction();
  no_list.Http_input_params["password"] = "secret";
  ApplyConfigInfo(no_list, RecordEverything());
  EXPECT_EQ(Keys(no_list.Http_input_params), (std::vector<std::string>{"password"}));
}

TEST(InputParamsTest, WithoutRecordingParametersBecomeANewEmptyMap) {
  TransactionInfoConfig config = RecordEverything();
  config.Webtransaction_trace_input_params_record = false;
  // Both a filled and an absent map must come out as {}, because the step assigns a new map
  // without looking at the old one.
  for (bool with_params : {true, false}) {
    TransactionInfo t = WebTransaction();
    if (with_params) t.Http_input_params["q"] = "shoes";
    t.Bckgrnd_input_params["job"] = "kept";
    ApplyConfigInfo(t, config);
    EXPECT_EQ(Json(t.Http_input_params), "{}");
    EXPECT_EQ(Keys(t.Bckgrnd_input_params), (std::vector<std::string>{"job"}));
  }
}

TEST(CountersTest, CpuAndMemoryAreKeptOnlyWhenRecordedForTheTransactionsKind) {
  struct Case {
    int64_t type;
    bool web_on;
    bool background_on;
    bool kept;
  };
  // Only the switch of the transaction's own kind counts. In {2, true, false, false} type 2 is
  // background, so the web switch being on does not save the counter, while {0, false, true, true}
  // keeps it with the web switch off.
  const Case cases[] = {
      {1, true, false, true},  {1, false, true, false}, {0, true, false, false},
      {0, false, true, true},  {2, false, true, true},  {2, true, false, false},
      {1, false, false, false}, {0, true, true, true},
  };
  for (const Case& c : cases) {
    TransactionInfo cpu = WebTransaction();
    cpu.Transaction_type = c.type;
    cpu.Cpu_time = 300;
    cpu.Memory_usage = 4096;
    TransactionInfoConfig config = RecordEverything();
    config.Webtransaction_record_cputime_enabled = c.web_on;
    config.Bgtransaction_record_cputime_enabled = c.background_on;
    ApplyConfigInfo(cpu, config);
    EXPECT_EQ(cpu.Cpu_time, c.kept ? 300 : 0) << "cpu, type " << c.type;
    // Only the CPU switches were varied here, so a memory value that changed would mean the two
    // pairs were mixed up.
    EXPECT_EQ(cpu.Memory_usage, 4096) << "memory follows its own settings";

    TransactionInfo memory = WebTransaction();
    memory.Transaction_type = c.type;
    memory.Cpu_time = 300;
    memory.Memory_usage = 4096;
    // Starts again from the permissive settings so that the CPU switches from the first half do
    // not carry over into the memory half.
    config = RecordEverything();
    config.Webtransaction_record_memory_allocation_enabled = c.web_on;
    config.Bgtransaction_record_memory_allocation_enabled = c.background_on;
    ApplyConfigInfo(memory, config);
    EXPECT_EQ(memory.Memory_usage, c.kept ? 4096 : 0) << "memory, type " << c.type;
    EXPECT_EQ(memory.Cpu_time, 300);
  }
}

TEST(CountersTest, NetworkBytesAreKeptOnlyWhenCaptured) {
  // Both kinds are run because the byte counters follow one shared switch, unlike CPU and memory.
  for (int64_t type : {0, 1}) {
    for (bool capture : {true, false}) {
      TransactionInfo t = WebTransaction();
      t.Transaction_type = type;
      t.Bytes_in = 10;
      t.Bytes_out = 20;
      TransactionInfoConfig config = RecordEverything();
      config.Capture_http_network_bytes = capture;
      ApplyConfigInfo(t, config);
      EXPECT_EQ(t.Bytes_in, capture ? 10 : 0);
      EXPECT_EQ(t.Bytes_out, capture ? 20 : 0);
    }
  }
}

}  // namespace
}  // namespace transactiondata
