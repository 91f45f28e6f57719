// Normalisation speed: ApplyConfigInfo of the transaction and method records
// of the data-port benchmark's ten-span web transaction, with SQL capture and
// parametrizing off and on; and the text steps alone (number masking, literal
// masking, database class capture), the compiled expressions side by side
// with the scans that stand for them.
//
//   build/release/bench/normalise_bench
//
// The payload is decoded once; records are copied in batches outside the
// timed region, so each timed call works on a fresh record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "internal/apm/inputdata/transactiondata/componentdetails.h"
#include "internal/apm/inputdata/transactiondata/databasedetails.h"
#include "internal/apm/inputdata/transactiondata/normalise.h"
#include "pkg/utillogger/logger.h"
#include "tools/agent-sim/transaction.h"

namespace {

namespace td = transactiondata;

constexpr int kBatch = 512;

// The line the data-port benchmark sends: a web transaction with ten spans
// (internal calls, database queries, external calls).
td::APMData Payload() {
  agentsim::TransactionOptions options;
  options.instance_id = "4f1c2d3e5a6b7c8d9e0f";
  options.spans = 10;
  options.end_time_ms = 1700000000120;
  options.rum_appkey = "rum-key-1";
  utilerror::Result<td::DataPayload> payload = td::DecodeDataPayload(agentsim::BuildDataPayloadJson(options));
  if (!payload.ok()) {
    std::fprintf(stderr, "payload: %s\n", payload.error().Message().c_str());
    std::exit(1);
  }
  return payload->APM_data;
}

std::shared_ptr<const td::RegularExpressions> Expressions() {
  const std::string dir = std::filesystem::temp_directory_path() / ("normalise-bench-" + std::to_string(getpid()));
  utillogger::Log log("service.log", dir, utillogger::WARNING, 0);
  log.Start();
  auto expressions = td::InitialiseRegularExpressions(log);
  log.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return expressions;
}

// Runs fn on fresh copies of `record`, copied kBatch at a time untimed;
// prepare(copy, n) may change the n-th copy before it is timed.
template <class Record, class Fn, class Prepare>
void OverCopies(benchmark::State& state, const Record& record, Fn fn, Prepare prepare) {
  std::vector<Record> batch;
  std::size_t next = kBatch;
  uint64_t made = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      batch.assign(kBatch, record);
      for (Record& copy : batch) prepare(copy, made++);
      next = 0;
      state.ResumeTiming();
    }
    fn(batch[next++]);
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Record, class Fn>
void OverCopies(benchmark::State& state, const Record& record, Fn fn) {
  OverCopies(state, record, fn, [](Record&, uint64_t) {});
}

// Every query of the copy made different from all earlier ones, as when the
// application puts its values into the statement text.
void MakeQueriesUnique(td::MethodInfo& method, uint64_t n) {
  uint64_t k = 0;
  for (td::SpanInfo& span : method.Span_info) {
    if (!span.Query->empty()) span.Query.Mutable() += " AND shard = " + std::to_string(n * 16 + k++);
  }
}

// Header and parameter recording on with short ignore lists; CPU, memory
// and bytes recorded for web transactions.
struct TransactionSettings {
  utildatatype::Set<std::string> headers_ignored{"Cookie", "Authorization"};
  utildatatype::Set<std::string> params_ignored{"password"};
  td::TransactionInfoConfig config;
  TransactionSettings() {
    config.Webtransaction_trace_request_headers_record = true;
    config.Webtransaction_trace_request_headers_ignore_list = &headers_ignored;
    config.Webtransaction_trace_input_params_record = true;
    config.Webtransaction_trace_input_params_ignore_list = &params_ignored;
    config.Webtransaction_record_cputime_enabled = true;
    config.Webtransaction_record_memory_allocation_enabled = true;
    config.Capture_http_network_bytes = true;
  }
};

td::MethodInfoConfig MethodSettings(const td::APMData& data, const td::RegularExpressions& expressions,
                                    bool capture, bool parametrize, td::DatabaseDetailsCache* cache = nullptr) {
  td::MethodInfoConfig config;
  config.Application_type = data.Application_info.Application_type;
  config.Sql_capture_enabled = capture;
  config.Transaction_trace_sql_parametrize = parametrize;
  config.Expressions = &expressions;
  config.Database_details_cache = cache;
  return config;
}

void BM_ApplyTransactionInfo(benchmark::State& state) {
  const td::APMData data = Payload();
  TransactionSettings settings;
  OverCopies(state, data.Transaction_info, [&](td::TransactionInfo& t) { td::ApplyConfigInfo(t, settings.config); });
}
BENCHMARK(BM_ApplyTransactionInfo);

// Arguments: SQL capture, parametrizing, a query cache.
void BM_ApplyMethodInfo(benchmark::State& state) {
  const td::APMData data = Payload();
  const auto expressions = Expressions();
  td::DatabaseDetailsCache cache(expressions);
  const td::MethodInfoConfig config = MethodSettings(data, *expressions, state.range(0) != 0, state.range(1) != 0,
                                                     state.range(2) != 0 ? &cache : nullptr);
  OverCopies(state, data.Method_info, [&](td::MethodInfo& m) { td::ApplyConfigInfo(m, config); });
}
BENCHMARK(BM_ApplyMethodInfo)
    ->ArgNames({"sql", "param", "cache"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1});

// As above with every query unique: the cache cannot help.
void BM_ApplyMethodInfoUniqueQueries(benchmark::State& state) {
  const td::APMData data = Payload();
  const auto expressions = Expressions();
  td::DatabaseDetailsCache cache(expressions);
  const td::MethodInfoConfig config =
      MethodSettings(data, *expressions, true, true, state.range(0) != 0 ? &cache : nullptr);
  OverCopies(
      state, data.Method_info, [&](td::MethodInfo& m) { td::ApplyConfigInfo(m, config); }, MakeQueriesUnique);
}
BENCHMARK(BM_ApplyMethodInfoUniqueQueries)->ArgNames({"cache"})->Arg(0)->Arg(1);

// Both records of one transaction, as the pipeline runs them (no cache).
void BM_ApplyBoth(benchmark::State& state) {
  const td::APMData data = Payload();
  TransactionSettings settings;
  const auto expressions = Expressions();
  const td::MethodInfoConfig config = MethodSettings(data, *expressions, state.range(0) != 0, state.range(1) != 0);
  OverCopies(state, data, [&](td::APMData& d) {
    td::ApplyConfigInfo(d.Transaction_info, settings.config);
    td::ApplyConfigInfo(d.Method_info, config);
  });
}
BENCHMARK(BM_ApplyBoth)->ArgNames({"sql", "param"})->Args({0, 0})->Args({1, 1});

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {"/api/v2/users/42", "/static/app.min.js", "/shop/checkout",
                                                 "/files/report_2021.pdf", "/orders/7f3a9c/items/12?page=3"};
  return names;
}

void BM_ReplaceNumberScan(benchmark::State& state) {
  const auto compiled = Expressions();
  const td::RegularExpressions& expressions = *compiled;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string masked = td::ReplaceNumber(Names()[i++ % Names().size()], expressions);
    benchmark::DoNotOptimize(masked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaceNumberScan);

void BM_ReplaceNumberExpression(benchmark::State& state) {
  const auto compiled = Expressions();
  const td::RegularExpressions& expressions = *compiled;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string masked = Names()[i++ % Names().size()];
    re2::RE2::GlobalReplace(&masked, *expressions.Replace_number_regex, "*");
    benchmark::DoNotOptimize(masked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaceNumberExpression);

const std::vector<std::string>& Queries() {
  static const std::vector<std::string> queries = {
      "SELECT id, total FROM orders WHERE customer_id = 42",
      "SELECT o.id, i.sku FROM orders o JOIN items i ON i.order_id = o.id WHERE o.status = 'open' AND o.id > 1000",
      "INSERT INTO audit_log (user_id, action) VALUES (17, 'login')",
      "UPDATE stock SET quantity = quantity - 1 WHERE sku = 'A-100'",
  };
  return queries;
}

void BM_ParametrizeScan(benchmark::State& state) {
  const auto compiled = Expressions();
  const td::RegularExpressions& expressions = *compiled;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string query = td::ParametrizeQuery(Queries()[i++ % Queries().size()], expressions);
    benchmark::DoNotOptimize(query);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParametrizeScan);

void BM_ParametrizeExpressions(benchmark::State& state) {
  const auto compiled = Expressions();
  const td::RegularExpressions& expressions = *compiled;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string query = Queries()[i++ % Queries().size()];
    for (const auto& expression : expressions.Sql_parametrize_regexes) {
      re2::RE2::GlobalReplace(&query, *expression, "?");
    }
    benchmark::DoNotOptimize(query);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParametrizeExpressions);

// The class picked by the leading keyword, then one capture.
void BM_ClassifyPicked(benchmark::State& state) {
  const auto compiled = Expressions();
  const td::RegularExpressions& expressions = *compiled;
  std::size_t i = 0;
  for (auto _ : state) {
    auto details = td::ClassifyQuery(Queries()[i++ % Queries().size()], expressions);
    benchmark::DoNotOptimize(details);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyPicked);

// Every class's expression tried in order with captures, as without the pick.
void BM_ClassifyEveryClass(benchmark::State& state) {
  const auto compiled = Expressions();
  const td::RegularExpressions& expressions = *compiled;
  const int table_groups[] = {7, 5, 10, 7, 5, 3};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& query = Queries()[i++ % Queries().size()];
    re2::StringPiece groups[11];
    for (std::size_t c = 0; c < expressions.Database_operation_regexes.size(); ++c) {
      if (expressions.Database_operation_regexes[c].second->Match(query, 0, query.size(), re2::RE2::UNANCHORED,
                                                                  groups, table_groups[c] + 1)) {
        break;
      }
    }
    benchmark::DoNotOptimize(groups);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyEveryClass);

// Host information of the payload's kinds: "host:port" of a database and a
// URL of an external call, each followed by the IP-address test.
void BM_HostInfo(benchmark::State& state) {
  const auto expressions = Expressions();
  const td::HostParser parser = td::HostParserFor("PHP");
  td::SpanInfo database;
  database.Component = "MYSQLI";
  database.Componentinfohost = "127.0.0.1:3306";
  td::SpanInfo external;
  external.Component = "http";
  external.Componentinfohost = "http://127.0.0.1:8081/inventory/v1/items?sku=42";
  const td::SpanInfo& span = state.range(0) == 0 ? database : external;
  for (auto _ : state) {
    td::SpanInfo copy = span;
    td::GetHostInfo(copy, parser, *expressions);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostInfo)->ArgNames({"url"})->Arg(0)->Arg(1);

void BM_IsValidIpAddress(benchmark::State& state) {
  const auto expressions = Expressions();
  const std::string host = state.range(0) == 0 ? "127.0.0.1" : "orders-db.internal";
  for (auto _ : state) benchmark::DoNotOptimize(td::IsValidIpAddress(host, *expressions));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsValidIpAddress)->ArgNames({"name"})->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
