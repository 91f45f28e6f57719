/*
 * Drives exchanges from several threads in parallel and reduces the outcome to one report and one
 * JSON summary. The workers write to just two shared things: an atomic counter that hands out
 * exchange numbers, and the report, which each worker locks once at its end to add its private
 * totals. Latencies are sorted after the join, and the percentiles and maximum in the summary
 * depend on that order.
 */
#include "tools/agent-sim/load.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "pkg/utiljson/writer.h"

namespace agentsim {

LoadReport RunLoad(const LoadOptions& options) {
  LoadReport report;
  // An empty payload list has to stop here, since the workers take the exchange number modulo its
  // size.
  if (options.payloads.empty() || (options.count <= 0 && options.duration.count() <= 0)) return report;
  const int workers = std::max(1, options.concurrency);
  std::atomic<int64_t> started{0};
  std::mutex mutex;
  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + options.duration;

  const auto work = [&]() {
    PortClient client;
    LoadReport local;
    for (;;) {
      if (options.duration.count() > 0 && std::chrono::steady_clock::now() >= deadline) break;
      // Each number is claimed once, so a run limited by count alone makes exactly that many
      // exchanges. The counter itself ends higher, as each worker claims one number too many
      // before it stops.
      const int64_t n = started.fetch_add(1);
      if (options.count > 0 && n >= options.count) break;
      const std::string& payload = options.payloads[static_cast<size_t>(n) % options.payloads.size()];
      auto exchange = client.Exchange(options.target, payload, options.timeout, options.wait_for_close);
      ++local.requests;
      if (!exchange.ok()) {
        ++local.errors;
        if (local.first_error.empty()) local.first_error = exchange.error().Message();
        continue;
      }
      ++local.ok;
      if (options.expect_reply && exchange->reply.empty()) ++local.empty_replies;
      local.latency_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(exchange->latency).count());
    }
    std::lock_guard<std::mutex> lock(mutex);
    report.requests += local.requests;
    report.ok += local.ok;
    report.errors += local.errors;
    report.empty_replies += local.empty_replies;
    // Keeps the error of the first worker to finish with one, which need not be the earliest in
    // time.
    if (report.first_error.empty()) report.first_error = local.first_error;
    report.latency_us.insert(report.latency_us.end(), local.latency_us.begin(), local.latency_us.end());
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  report.elapsed = std::chrono::steady_clock::now() - begin;
  std::sort(report.latency_us.begin(), report.latency_us.end());
  return report;
}

int64_t Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // With 10 values, p 90 gives rank 9 and index 8, while p 99 gives 9.9, rounded up to rank 10 and
  // index 9.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const size_t index = rank <= 1 ? 0 : std::min(sorted.size(), static_cast<size_t>(rank)) - 1;
  return sorted[index];
}

std::string FormatLoadSummary(const std::string& kind, const LoadOptions& options, const LoadReport& report) {
  const double elapsed_ms = std::chrono::duration<double, std::milli>(report.elapsed).count();
  // Failed exchanges add time but not rate: 1000 successes in 812.5 ms give 1230.769, shown as
  // 1230.8.
  const double rate = elapsed_ms > 0 ? static_cast<double>(report.ok) * 1000.0 / elapsed_ms : 0.0;
  const auto round1 = [](double v) { return std::round(v * 10.0) / 10.0; };
  std::string summary;
  utiljson::Writer w(summary);
  w.BeginObject();
  w.Key("kind").String(kind);
  w.Key("concurrency").Int(std::max(1, options.concurrency));
  w.Key("requests").Int(report.requests);
  w.Key("ok").Int(report.ok);
  w.Key("errors").Int(report.errors);
  w.Key("empty_replies").Int(report.empty_replies);
  w.Key("elapsed_ms").Double(round1(elapsed_ms));
  w.Key("rate_per_s").Double(round1(rate));
  w.Key("latency_us").BeginObject();
  w.Key("p50").Int(Percentile(report.latency_us, 50));
  w.Key("p90").Int(Percentile(report.latency_us, 90));
  w.Key("p99").Int(Percentile(report.latency_us, 99));
  w.Key("max").Int(report.latency_us.empty() ? 0 : report.latency_us.back());
  w.EndObject();
  w.Key("first_error").String(report.first_error);
  w.EndObject();
  return summary;
}

}  // namespace agentsim
