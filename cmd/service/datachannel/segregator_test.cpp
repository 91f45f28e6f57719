#include "cmd/service/datachannel/segregator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/utiltest/capture_log.h"
#include "pkg/utiltest/eventually.h"
#include "pkg/utilstd/base64.h"

namespace datachannel {
namespace {

using std::chrono::milliseconds;
using transactiondata::APMData;

std::string Line(const std::string& json) { return utilstd::EncodeBase64(json) + "\n"; }

std::string Transaction(int async, const std::string& name) {
  return R"({"apm":{"data":true,"type":0,"application_info":{"instance_id":"inst-1"},)"
         R"("transaction_info":{"async":)" +
         std::to_string(async) + R"(,"t_name":")" + name + R"(","trace_id":"trace-)" + name + R"("}}})";
}

struct Fixture {
  utiltest::CaptureLog capture;
  DataStorageQueue storage{kDataStorageQueueCapacity};
  APMDataQueue apm{kAPMDataQueueCapacity};
  CMDataQueue cm{kCMDataQueueCapacity};
  utilshutdown::ShutdownHandler shutdown;
  std::vector<APMData> async_parts;

  SegregatorOptions Options(bool with_async = true) {
    SegregatorOptions options;
    if (with_async) options.async_handler = [this](APMData part, std::size_t) { async_parts.push_back(std::move(part)); };
    options.cm_queue = &cm;
    options.wait = milliseconds(5);
    return options;
  }
};

// A "datalake" member with one metric under application key `app`.
std::string Datalake(bool data, const std::string& app = "app-1") {
  return std::string(R"("datalake":{"data":)") + (data ? "true" : "false") + R"(,"values":[{"appkey":")" + app +
         R"(","metrics":[{"metricname":"m","metrictype":"count","unittype":"count","raw":[1,2],"tags":{"a":"b"}}]}]})";
}

TEST(ProcessDataPayloadTest, RefusedLinesAreLoggedAndDropped) {
  struct Case {
    const char* name;
    std::string line;
    std::string warning_prefix;
  };
  const std::vector<Case> cases = {
      {"not base64", "not*base64!\n", "Skipping because decode failed ["},
      {"wrong length", "YWJj\nZA\n", "Skipping because decode failed ["},
      {"not json", Line("{broken"), "Cannot parse transaction data ["},
      {"data of wrong kind", Line(R"({"apm":{"data":"true"}})"), "Cannot parse transaction data ["},
      {"async of wrong kind", Line(R"({"apm":{"data":true,"transaction_info":{"async":"1"}}})"),
       "Cannot parse transaction data ["},
      {"integer with fraction", Line(R"({"apm":{"data":true,"transaction_info":{"httpcode":200.5}}})"),
       "Cannot parse transaction data ["},
      {"object for a list", Line(R"({"apm":{"data":true,"method_info":{"span_info":{}}}})"),
       "Cannot parse transaction data ["},
      {"top level list", Line("[1,2]"), "Cannot parse transaction data ["},
  };
  for (const Case& c : cases) {
    Fixture f;
    DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, f.Options());
    segregator.ProcessDataPayload(c.line);
    EXPECT_EQ(f.capture.Count("WARNING", c.warning_prefix), 1) << c.name;
    EXPECT_EQ(f.capture.Count("INFO", "Processing transaction data"), 0) << c.name;
    EXPECT_EQ(f.apm.Size(), 0u) << c.name;
    EXPECT_TRUE(f.async_parts.empty()) << c.name;
  }
}

TEST(ProcessDataPayloadTest, ParseFailureShowsTheDecodedText) {
  Fixture f;
  DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, f.Options());
  segregator.ProcessDataPayload(Line("{broken"));
  f.capture.Flush();
  std::vector<utiltest::LogLine> lines = f.capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "DEV");
  EXPECT_EQ(lines[0].message, "Decoded data payload : {broken");
  EXPECT_EQ(lines[1].level, "WARNING");
  EXPECT_TRUE(lines[1].message.starts_with("Cannot parse transaction data [")) << lines[1].message;
  EXPECT_TRUE(lines[1].message.ends_with("] {broken")) << lines[1].message;
}

TEST(ProcessDataPayloadTest, DispatchesByAsyncValue) {
  struct Case {
    const char* name;
    std::string json;
    bool queued;
    bool async;
    bool apm_present;  // "APM data present" logged
  };
  const std::vector<Case> cases = {
      {"complete transaction", Transaction(0, "a"), true, false, true},
      {"negative async", Transaction(-1, "b"), true, false, true},
      {"async part", Transaction(2, "c"), false, true, true},
      {"identity part", Transaction(1, "d"), false, true, true},
      {"data false", R"({"apm":{"data":false,"transaction_info":{"t_name":"x"}}})", false, false, false},
      {"no apm member", R"({"datalake":{"data":true,"values":[{"appkey":"k","metrics":[]}]}})", false, false,
       false},
      {"upper-case keys", R"({"APM":{"DATA":true,"Transaction_Info":{"T_NAME":"upper"}}})", true, false, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, f.Options());
    segregator.ProcessDataPayload(Line(c.json));
    EXPECT_EQ(f.capture.Count("INFO", "Processing transaction data"), 1) << c.name;
    EXPECT_EQ(f.capture.Count("INFO", "APM data present"), c.apm_present ? 1 : 0) << c.name;
    EXPECT_EQ(f.capture.Count("WARNING", ""), 0) << c.name;
    EXPECT_EQ(f.apm.Size(), c.queued ? 1u : 0u) << c.name;
    EXPECT_EQ(f.async_parts.size(), c.async ? 1u : 0u) << c.name;
  }
}

TEST(ProcessDataPayloadTest, RecordArrivesWhole) {
  Fixture f;
  DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, f.Options());
  // A line ending in carriage return and line feed decodes like one without.
  segregator.ProcessDataPayload(utilstd::EncodeBase64(Transaction(0, "/cart")) + "\r\n");
  std::optional<APMData> record = f.apm.Dequeue();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->Data);
  EXPECT_EQ(record->Application_info.Instance_id, "inst-1");
  EXPECT_EQ(record->Transaction_info.Request_url, "/cart");
  EXPECT_EQ(record->Transaction_info.Trace_id, "trace-/cart");
}

TEST(ProcessDataPayloadTest, EachLineIsDecodedOnItsOwn) {
  // One segregator decodes line after line; a short line after a long one
  // must show none of the long one's bytes.
  Fixture f;
  DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, f.Options());
  const std::string long_name(3000, 'n');
  segregator.ProcessDataPayload(Line(Transaction(0, long_name)));
  segregator.ProcessDataPayload(Line("{broken"));
  segregator.ProcessDataPayload(Line(Transaction(0, "/s")));
  f.capture.Flush();
  int parse_failures = 0;
  for (const utiltest::LogLine& line : f.capture.Lines()) {
    if (line.level != "WARNING") continue;
    ++parse_failures;
    EXPECT_TRUE(line.message.starts_with("Cannot parse transaction data [")) << line.message;
    EXPECT_TRUE(line.message.ends_with("] {broken")) << line.message.substr(0, 200);
  }
  EXPECT_EQ(parse_failures, 1);
  std::optional<APMData> first = f.apm.Dequeue();
  std::optional<APMData> second = f.apm.Dequeue();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->Transaction_info.Request_url, long_name);
  EXPECT_EQ(second->Transaction_info.Request_url, "/s");
  EXPECT_EQ(second->Transaction_info.Trace_id, "trace-/s");
}

TEST(ProcessDataPayloadTest, AsyncPartWithoutAssemblyIsDroppedAtDebug) {
  Fixture f;
  DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, f.Options(false));
  segregator.ProcessDataPayload(Line(Transaction(2, "part")));
  EXPECT_EQ(f.capture.Count("DEBUG", "Asynchronous transaction part [trace-part]"), 1);
  EXPECT_EQ(f.apm.Size(), 0u);
}

TEST(ProcessDataPayloadTest, FullAPMQueueRefusesTheRecord) {
  Fixture f;
  DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, f.Options());
  for (std::size_t i = 0; i < kAPMDataQueueCapacity; ++i) ASSERT_FALSE(f.apm.Enqueue(APMData{}));
  segregator.ProcessDataPayload(Line(Transaction(0, "late")));
  EXPECT_EQ(f.capture.Count("WARNING", "Cannot insert APM data into storage [queue size full]"), 1);
  EXPECT_EQ(f.apm.Size(), kAPMDataQueueCapacity);
}

TEST(ProcessDataPayloadTest, CustomMetricsGoToTheirQueue) {
  struct Case {
    const char* name;
    std::string json;
    std::size_t custom_metrics, apm;
  };
  const std::string apm = R"("apm":{"data":true,"transaction_info":{"t_name":"t"}})";
  const std::vector<Case> cases = {
      {"custom metrics only", "{" + Datalake(true) + "}", 1, 0},
      {"custom metrics beside an APM record", "{" + apm + "," + Datalake(true) + "}", 1, 1},
      {"APM record without data beside them", R"({"apm":{"data":false},)" + Datalake(true) + "}", 1, 0},
      {"data false whatever the values", "{" + apm + "," + Datalake(false) + "}", 0, 1},
      {"no datalake member", "{" + apm + "}", 0, 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, f.Options());
    segregator.ProcessDataPayload(Line(c.json));
    EXPECT_EQ(f.cm.Size(), c.custom_metrics) << c.name;
    EXPECT_EQ(f.apm.Size(), c.apm) << c.name;
    EXPECT_EQ(f.capture.Count("INFO", "Processing transaction data"), 1) << c.name;
    EXPECT_EQ(f.capture.Count("WARNING", ""), 0) << c.name;
    if (c.custom_metrics > 0) {
      std::optional<transactiondata::CustomMetricsData> record = f.cm.Dequeue();
      ASSERT_TRUE(record.has_value());
      EXPECT_TRUE(record->Data);
      ASSERT_EQ(record->Values.size(), 1u);
      EXPECT_EQ(record->Values[0].Appkey, "app-1");
      ASSERT_EQ(record->Values[0].Metrics.size(), 1u);
      EXPECT_EQ(record->Values[0].Metrics[0].Raw, (std::vector<double>{1, 2}));
    }
  }
}

TEST(ProcessDataPayloadTest, FullCustomMetricsQueueRefusesTheRecord) {
  Fixture f;
  CMDataQueue small(1);
  SegregatorOptions options = f.Options();
  options.cm_queue = &small;
  DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, options);
  segregator.ProcessDataPayload(Line("{" + Datalake(true, "first") + "}"));
  segregator.ProcessDataPayload(Line(R"({"apm":{"data":true},)" + Datalake(true, "second") + "}"));
  EXPECT_EQ(f.capture.Count("WARNING", "Cannot insert custom metrics data into storage [queue size full]"), 1);
  ASSERT_EQ(small.Size(), 1u);
  EXPECT_EQ(small.Dequeue()->Values[0].Appkey, "first");
  EXPECT_EQ(f.apm.Size(), 1u) << "the APM record of the payload still goes on";
}

// Each record is charged its own part of the payload's estimate; together
// they are charged what the payload held.
TEST(ProcessDataPayloadTest, BothRecordsAreChargedTheirShare) {
  const std::string json = R"({"apm":{"data":true,"method_info":{"span_info":[{},{},{}]}},)" + Datalake(true) + "}";
  std::size_t held = 0;
  utiljson::DecodeOptions estimate;
  estimate.memory_used = &held;
  ASSERT_TRUE(transactiondata::DecodeDataPayload(json, estimate).ok());

  utiltest::CaptureLog capture;
  utildatatype::MemoryBudget budget(1 << 20);
  DataStorageQueue storage(kDataStorageQueueCapacity, budget);
  APMDataQueue apm(kAPMDataQueueCapacity, budget);
  CMDataQueue cm(kCMDataQueueCapacity, budget);
  utilshutdown::ShutdownHandler shutdown;
  SegregatorOptions options;
  options.cm_queue = &cm;
  DataSegregator segregator(capture.log(), storage, apm, shutdown, options);
  segregator.ProcessDataPayload(Line(json));
  EXPECT_EQ(budget.Used(), sizeof(APMData) + sizeof(transactiondata::CustomMetricsData) + held);
  std::optional<transactiondata::CustomMetricsData> record = cm.Dequeue();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(budget.Used(), sizeof(APMData) + held - transactiondata::HeldBytes(*record));
  ASSERT_TRUE(apm.Dequeue().has_value());
  EXPECT_EQ(budget.Used(), 0u);
}

// A payload of `spans` empty spans, after an unknown member of `padding`
// bytes (read past without being kept).
std::string EmptySpans(int spans, std::size_t padding = 0) {
  std::string json = R"({"padding":")" + std::string(padding, 'x') + R"(","apm":{"data":true,"method_info":{"span_info":[)";
  for (int i = 0; i < spans; ++i) json += i > 0 ? ",{}" : "{}";
  return json + "]}}}";
}

// Records are charged what they hold while they wait; one that would pass
// what the budget has left is refused like one that finds the queue full,
// before it was built.
TEST(ProcessDataPayloadTest, RecordsAreHeldWithinTheMemoryBudget) {
  constexpr std::size_t kBudget = 800 * 1024;
  const std::size_t per_record = sizeof(APMData) + 1024 * sizeof(transactiondata::SpanInfo);  // 1000 spans
  ASSERT_LT(2 * per_record, kBudget);
  ASSERT_GT(3 * per_record, kBudget);
  utiltest::CaptureLog capture;
  utildatatype::MemoryBudget budget(kBudget);
  DataStorageQueue storage(kDataStorageQueueCapacity, budget);
  APMDataQueue apm(kAPMDataQueueCapacity, budget);
  utilshutdown::ShutdownHandler shutdown;
  DataSegregator segregator(capture.log(), storage, apm, shutdown, {});

  const std::string fits = Line(EmptySpans(1000));
  segregator.ProcessDataPayload(fits);
  EXPECT_EQ(budget.Used(), per_record);
  segregator.ProcessDataPayload(fits);
  EXPECT_EQ(budget.Used(), 2 * per_record);
  segregator.ProcessDataPayload(fits);
  segregator.ProcessDataPayload(Line(EmptySpans(100000)));  // alone far beyond the budget
  EXPECT_EQ(apm.Size(), 2u);
  EXPECT_EQ(budget.Used(), 2 * per_record);
  EXPECT_EQ(capture.Count("WARNING", "Cannot insert APM data into storage [memory budget full]"), 2);
  EXPECT_EQ(capture.Count("WARNING", "Cannot parse transaction data"), 0);
  EXPECT_EQ(capture.Count("INFO", "APM data present"), 2) << "a refused record is not reported as present";

  std::optional<APMData> record = apm.Dequeue();  // its bytes return as it leaves
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Method_info.Span_info.size(), 1000u);
  EXPECT_EQ(budget.Used(), per_record);
  segregator.ProcessDataPayload(fits);
  EXPECT_EQ(apm.Size(), 2u);
  EXPECT_EQ(capture.Count("WARNING", "Cannot insert APM data into storage ["), 2);
}

// The line stays charged while it is decoded, and is given back afterwards:
// a record that would fit only without its line is refused.
TEST(DataSegregatorTest, LineIsChargedUntilProcessed) {
  // 2000 spans: while the list grows from 1024 to 2048 spans both are held.
  const std::size_t decoding = sizeof(APMData) + 3072 * sizeof(transactiondata::SpanInfo);
  for (bool line_held : {true, false}) {
    SCOPED_TRACE(line_held ? "line held" : "line given back");
    utiltest::CaptureLog capture;
    const std::string line = Line(EmptySpans(2000, 300000));
    utildatatype::MemoryBudget budget(decoding + line.size() / 2);
    DataStorageQueue storage(kDataStorageQueueCapacity, budget);
    APMDataQueue apm(kAPMDataQueueCapacity, budget);
    utilshutdown::ShutdownHandler shutdown;
    SegregatorOptions options;
    options.wait = milliseconds(5);
    DataSegregator segregator(capture.log(), storage, apm, shutdown, options);
    ASSERT_FALSE(storage.Enqueue(line, line_held ? line.size() : 0));
    std::thread task([&] { segregator.Start(); });
    if (line_held) {
      EXPECT_TRUE(capture.WaitFor("WARNING", "Cannot insert APM data into storage [memory budget full]"));
    } else {
      EXPECT_TRUE(apm.DequeueWait(std::chrono::seconds(10)).has_value());
      EXPECT_EQ(capture.Count("WARNING", ""), 0);
    }
    segregator.Stop();
    task.join();
    EXPECT_EQ(budget.Used(), 0u);
    EXPECT_EQ(apm.Size(), 0u);
  }
}

TEST(ProcessDataPayloadTest, FailingHandOverDoesNotStopTheSegregator) {
  Fixture f;
  SegregatorOptions options = f.Options();
  options.async_handler = [](APMData, std::size_t) { throw std::runtime_error("assembly broke"); };
  DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, options);
  segregator.ProcessDataPayload(Line(Transaction(2, "a")));
  segregator.ProcessDataPayload(Line(Transaction(0, "b")));
  EXPECT_EQ(f.apm.Size(), 1u);
}

TEST(DataSegregatorTest, DrainsInOrderUntilStopped) {
  // One decoder and a pool; lines that arrive while the decoders wait on the
  // queue wake them.
  for (std::size_t decoders : {1, 4}) {
    for (bool by_flag : {false, true}) {
      Fixture f;
      SegregatorOptions options = f.Options();
      options.decoders = decoders;
      DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, options);
      std::thread task([&] { segregator.Start(); });
      for (const char* name : {"first", "second", "third"}) {
        ASSERT_FALSE(f.storage.Enqueue(Line(Transaction(0, name))));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      for (const char* name : {"first", "second", "third"}) {
        std::optional<APMData> record = f.apm.DequeueWait(std::chrono::seconds(10));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->Transaction_info.Request_url, name);
      }
      if (by_flag) {
        f.shutdown.NotifyAllListeners();
      } else {
        segregator.Stop();
      }
      task.join();
    }
  }
}

// While running, a transaction that finds the APM queue full waits for room
// there instead of being refused; the lines behind it wait their turn, and a
// stop ends the wait: the record is offered once more (and refused).
TEST(DataSegregatorTest, FullAPMQueueHoldsTheRecordBackUntilRoomFrees) {
  enum class End { kRoomFrees, kStop, kFlag };
  for (End end : {End::kRoomFrees, End::kStop, End::kFlag}) {
    SCOPED_TRACE(static_cast<int>(end));
    Fixture f;
    DataSegregator segregator(f.capture.log(), f.storage, f.apm, f.shutdown, f.Options());
    for (std::size_t i = 0; i < kAPMDataQueueCapacity; ++i) ASSERT_FALSE(f.apm.Enqueue(APMData{}));
    ASSERT_FALSE(f.storage.Enqueue(Line(Transaction(0, "held"))));
    ASSERT_FALSE(f.storage.Enqueue(Line(Transaction(0, "behind"))));
    std::thread task([&] { segregator.Start(); });
    ASSERT_TRUE(f.capture.WaitFor("INFO", "APM data present"));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(f.apm.Size(), kAPMDataQueueCapacity);
    EXPECT_EQ(f.capture.Count("WARNING", ""), 0);

    switch (end) {
      case End::kRoomFrees:
        for (std::size_t i = 0; i < kAPMDataQueueCapacity; ++i) ASSERT_TRUE(f.apm.DequeueWait(milliseconds(0)));
        for (const char* name : {"held", "behind"}) {
          std::optional<APMData> record = f.apm.DequeueWait(std::chrono::seconds(10));
          ASSERT_TRUE(record.has_value()) << name;
          EXPECT_EQ(record->Transaction_info.Request_url, name);
        }
        segregator.Stop();
        break;
      case End::kStop:
        segregator.Stop();
        break;
      case End::kFlag:
        f.shutdown.NotifyAllListeners();
        break;
    }
    task.join();
    const int refused = f.capture.Count("WARNING", "Cannot insert APM data into storage [queue size full]");
    EXPECT_EQ(refused, end == End::kRoomFrees ? 0 : 1);
    EXPECT_EQ(f.apm.Size(), end == End::kRoomFrees ? 0u : kAPMDataQueueCapacity);
  }
}

TEST(DecodersForTest, LeavesOneCoreToThePortAndStaysWithinBounds) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {5, 4}, {64, 4}};
  for (const auto& [cores, decoders] : cases) EXPECT_EQ(DecodersFor(cores), decoders) << cores << " cores";
}

// A transaction named `name` with `spans` empty spans; a large one takes
// longer to decode than the small ones behind it.
std::string NamedTransaction(int async, const std::string& name, int spans = 0) {
  std::string json = R"({"apm":{"data":true,"type":0,"application_info":{"instance_id":"inst-1"},)"
                     R"("transaction_info":{"async":)" +
                     std::to_string(async) + R"(,"t_name":")" + name + R"(","trace_id":"trace-)" + name +
                     R"("},"method_info":{"span_info":[)";
  for (int i = 0; i < spans; ++i) json += i > 0 ? ",{}" : "{}";
  return json + "]}}}";
}

// What a pool handed on, gathered from the release thread.
struct Gathered {
  std::mutex mu;
  std::vector<std::string> async_parts;

  AsyncAPMHandler Handler() {
    return [this](APMData part, std::size_t) {
      std::lock_guard<std::mutex> lock(mu);
      async_parts.push_back(part.Transaction_info.Request_url);
    };
  }
  std::vector<std::string> AsyncParts() {
    std::lock_guard<std::mutex> lock(mu);
    return async_parts;
  }
};

// Lines of every kind behind a large first payload: whatever order their
// decoding ends in, the pool hands everything on in the order the lines
// arrived. Complete transactions, asynchronous parts and custom metrics keep
// that order each, a line that fails takes its turn with its WARNING, and the
// log lines of each payload stay together.
TEST(DataSegregatorTest, PoolHandsOnInArrivalOrder) {
  constexpr int kLines = 60;
  utiltest::CaptureLog capture;
  DataStorageQueue storage(kDataStorageQueueCapacity);
  APMDataQueue apm(kAPMDataQueueCapacity);
  CMDataQueue cm(kCMDataQueueCapacity);
  utilshutdown::ShutdownHandler shutdown;
  Gathered gathered;
  SegregatorOptions options;
  options.async_handler = gathered.Handler();
  options.cm_queue = &cm;
  options.wait = milliseconds(5);
  options.decoders = kMaxDecoders;

  std::vector<std::string> complete, async, custom_metrics;
  std::vector<std::string> expected_log;  // level and start of each message
  for (int i = 0; i < kLines; ++i) {
    const std::string name = "tx-" + std::to_string(i);
    std::string line;
    switch (i % 5) {
      case 0:
        line = Line(NamedTransaction(0, name, i == 0 ? 20000 : 0));
        complete.push_back(name);
        expected_log.insert(expected_log.end(), {"DEV Decoded data payload : ", "INFO Processing transaction data",
                                                 "INFO APM data present"});
        break;
      case 1:
        line = Line(NamedTransaction(2, name));
        async.push_back(name);
        expected_log.insert(expected_log.end(), {"DEV Decoded data payload : ", "INFO Processing transaction data",
                                                 "INFO APM data present"});
        break;
      case 2:
        line = "not*base64!" + name + "\n";
        expected_log.push_back("WARNING Skipping because decode failed [");
        break;
      case 3:
        line = Line("{broken " + name);
        expected_log.insert(expected_log.end(), {"DEV Decoded data payload : {broken " + name,
                                                 "WARNING Cannot parse transaction data ["});
        break;
      case 4:
        line = Line("{" + Datalake(true, name) + "," + NamedTransaction(0, name).substr(1));
        custom_metrics.push_back(name);
        complete.push_back(name);
        expected_log.insert(expected_log.end(), {"DEV Decoded data payload : ", "INFO Processing transaction data",
                                                 "INFO APM data present"});
        break;
    }
    ASSERT_FALSE(storage.Enqueue(std::move(line)));
  }

  DataSegregator segregator(capture.log(), storage, apm, shutdown, options);
  std::thread task([&] { segregator.Start(); });
  for (const std::string& name : complete) {
    std::optional<APMData> record = apm.DequeueWait(std::chrono::seconds(20));
    ASSERT_TRUE(record.has_value()) << name;
    EXPECT_EQ(record->Transaction_info.Request_url, name);
  }
  ASSERT_TRUE(utiltest::Eventually([&] { return gathered.AsyncParts().size() == async.size(); }));
  segregator.Stop();
  task.join();

  EXPECT_EQ(gathered.AsyncParts(), async);
  for (const std::string& name : custom_metrics) {
    std::optional<transactiondata::CustomMetricsData> record = cm.Dequeue();
    ASSERT_TRUE(record.has_value()) << name;
    EXPECT_EQ(record->Values[0].Appkey, name);
  }
  capture.Flush();
  std::vector<utiltest::LogLine> lines = capture.Lines();
  ASSERT_EQ(lines.size(), expected_log.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string got = lines[i].level + " " + lines[i].message;
    EXPECT_TRUE(got.starts_with(expected_log[i])) << "log line " << i << ": " << got.substr(0, 120);
  }
}

// Stopping while decoded lines wait for a slow one before them: what was
// handed on is a prefix of the lines in order, and every byte charged for the
// lines and their records comes back.
TEST(DataSegregatorTest, StopWhileLinesWaitGivesTheirMemoryBack) {
  for (bool by_flag : {false, true}) {
    SCOPED_TRACE(by_flag ? "by flag" : "by Stop()");
    utiltest::CaptureLog capture;
    utildatatype::MemoryBudget budget(64 << 20);
    DataStorageQueue storage(kDataStorageQueueCapacity, budget);
    APMDataQueue apm(kAPMDataQueueCapacity, budget);
    utilshutdown::ShutdownHandler shutdown;
    SegregatorOptions options;
    options.wait = milliseconds(5);
    options.decoders = kMaxDecoders;
    constexpr int kLines = 40;
    for (int i = 0; i < kLines; ++i) {
      const std::string line = Line(NamedTransaction(0, std::to_string(i), i == 0 ? 100000 : 10));
      ASSERT_FALSE(storage.Enqueue(line, line.size()));
    }
    DataSegregator segregator(capture.log(), storage, apm, shutdown, options);
    std::thread task([&] { segregator.Start(); });
    ASSERT_TRUE(utiltest::Eventually([&] { return storage.Size() == 0; }));
    if (by_flag) {
      shutdown.NotifyAllListeners();
    } else {
      segregator.Stop();
    }
    task.join();
    for (int i = 0; std::optional<APMData> record = apm.Dequeue(); ++i) {
      EXPECT_EQ(record->Transaction_info.Request_url, std::to_string(i));
    }
    EXPECT_EQ(budget.Used(), 0u);
  }
}

}  // namespace
}  // namespace datachannel
