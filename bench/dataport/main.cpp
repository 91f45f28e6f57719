// Data-port intake benchmark: lines accepted and decoded per second by the
// service's data port (event thread, storage queue, segregator, APM queue; counted
// in the health counters as the service counts),
// side by side with a minimal accept-read-close server of our own, at
// several numbers of concurrent agents.
//
//   dataport_bench run [--lines N] [--rounds R] [--agents 1,8,64]
//
// Each server runs in a child process of its own (so its CPU time and peak
// memory are its own); this process drives the agents over loopback.
//
//   dataport_bench server-minimal | server-minimal-parse | server-relay
//
// runs one server alone: it prints "ready PORT", then answers each command
// on its standard input ("stat", or "wait N": until N lines were counted or
// 10 s passed) with "stat LINES LAST_NS CPU_US MAXRSS_KB PARSED" until
// "quit". server-minimal-parse also decodes the base64 of each line and
// parses its JSON with simdjson (the limit of a port that parses what it
// reads; bench/e2e/run.sh drives it). DATAPORT_BENCH_DECODERS sets the
// relay's number of decoders (default: one per core but one, at most four).
#include <signal.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/dataport/loadclient.h"
#include "bench/dataport/minimalserver.h"
#include "cmd/service/datachannel/apmdispatch.h"
#include "cmd/service/datachannel/dataport.h"
#include "cmd/service/datachannel/segregator.h"
#include "cmd/service/datachannel/storage.h"
#include "cmd/service/health/counters.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilstd/base64.h"
#include "pkg/utilshutdown/shutdown.h"
#include "tools/agent-sim/transaction.h"

namespace dataport {
namespace {

struct Stat {
  uint64_t count = 0;
  int64_t last_ns = 0;
  int64_t cpu_us = 0;
  long maxrss_kb = 0;
  uint64_t parsed = 0;
};

Stat CurrentStat(const LineCounter& counter) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Stat s;
  s.count = counter.lines.load();
  s.last_ns = counter.last_ns.load();
  s.cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  s.maxrss_kb = ru.ru_maxrss;
  s.parsed = counter.parsed.load();
  return s;
}

void PrintStat(const Stat& s) {
  std::printf("stat %llu %lld %lld %ld %llu\n", static_cast<unsigned long long>(s.count),
              static_cast<long long>(s.last_ns), static_cast<long long>(s.cpu_us), s.maxrss_kb,
              static_cast<unsigned long long>(s.parsed));
  std::fflush(stdout);
}

// Answers the driver's commands on stdin until "quit".
void ServeCommands(const LineCounter& counter) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") return;
    if (cmd == "wait") {
      uint64_t n = 0;
      in >> n;
      // Coarse polling: the finish time is taken by the server itself.
      const int64_t give_up = MonotonicNanos() + 10'000'000'000LL;
      while (counter.lines.load() < n && MonotonicNanos() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    PrintStat(CurrentStat(counter));
  }
}

// Decodes the base64 of a line and parses the JSON inside with one reused
// simdjson parser.
class ParseSink {
 public:
  bool operator()(std::string_view line) {
    if (utilstd::DecodeBase64Into(line, text_)) return false;
    const std::size_t size = text_.size();
    text_.reserve(size + simdjson::SIMDJSON_PADDING);  // read past the end by the parser
    return !parser_.parse(text_.data(), size, false).error();
  }

 private:
  std::string text_;
  simdjson::dom::parser parser_;
};

int ServeMinimal(bool parse) {
  uint16_t port = 0;
  int fd = OpenLoopbackListener(port);
  if (fd < 0) return 1;
  LineCounter counter;
  std::atomic<bool> stop{false};
  LineSink sink;
  if (parse) sink = [parser = std::make_shared<ParseSink>()](std::string_view line) { return (*parser)(line); };
  std::thread server([&] { RunMinimalServer(fd, stop, counter, sink); });
  std::printf("ready %u\n", port);
  std::fflush(stdout);
  ServeCommands(counter);
  stop = true;
  server.join();
  ::close(fd);
  return 0;
}

int ServeRelay() {
  namespace dc = datachannel;
  std::string dir = std::filesystem::temp_directory_path() / ("dataport-bench-" + std::to_string(getpid()));
  utillogger::Log log("service.log", dir, std::getenv("DATAPORT_BENCH_LOG_LEVEL") ? std::atoi(std::getenv("DATAPORT_BENCH_LOG_LEVEL")) : utillogger::WARNING, 5000000);
  log.Start();
  dc::DataStorageQueue storage(dc::kDataStorageQueueCapacity);
  dc::APMDataQueue apm(dc::kAPMDataQueueCapacity);
  utilshutdown::ShutdownHandler shutdown;
  // Counted as the service counts: the port's connections and lines, and
  // each record in the slot of its instance, found once per record.
  health::Counters counters;
  dc::DataPortOptions options;
  options.port = 0;
  options.counters = &counters.data_port;
  dc::DataCommunication port(log, storage, shutdown, options);
  dc::SegregatorOptions segregator_options;
  if (const char* decoders = std::getenv("DATAPORT_BENCH_DECODERS")) {
    segregator_options.decoders = static_cast<std::size_t>(std::atoi(decoders));
  }
  dc::DataSegregator segregator(log, storage, apm, shutdown, segregator_options);
  LineCounter counter;
  std::atomic<bool> stop{false};
  std::thread listener([&] { port.Start(); });
  std::thread decoder([&] { segregator.Start(); });
  std::thread consumer([&] {
    while (!stop.load()) {
      if (std::optional<transactiondata::APMData> record = apm.DequeueWait(std::chrono::milliseconds(100))) {
        health::Add(counters.Instance(record->Application_info.Instance_id).received);
        counter.lines.fetch_add(1, std::memory_order_relaxed);
        counter.last_ns.store(MonotonicNanos(), std::memory_order_relaxed);
      }
    }
  });
  while (port.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("ready %u\n", port.Port());
  std::fflush(stdout);
  ServeCommands(counter);
  stop = true;
  port.Stop();
  segregator.Stop();
  listener.join();
  decoder.join();
  consumer.join();
  log.Stop();
  std::error_code ignored;
  if (!std::getenv("DATAPORT_BENCH_LOG_LEVEL")) std::filesystem::remove_all(dir, ignored);
  return 0;
}

// A server child process with a command pipe.
class Child {
 public:
  explicit Child(const std::string& mode) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execl("/proc/self/exe", "dataport_bench", mode.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    std::string ready = ReadLine();
    port_ = static_cast<uint16_t>(std::atoi(ready.c_str() + 6));
  }
  ~Child() {
    std::fputs("quit\n", in_);
    std::fclose(in_);
    std::fclose(out_);
    int status;
    waitpid(pid_, &status, 0);
  }
  uint16_t port() const { return port_; }

  Stat Ask(const std::string& command) {
    std::fputs((command + "\n").c_str(), in_);
    std::fflush(in_);
    std::string line = ReadLine();
    Stat s;
    unsigned long long count;
    long long last_ns, cpu_us;
    std::sscanf(line.c_str(), "stat %llu %lld %lld %ld", &count, &last_ns, &cpu_us, &s.maxrss_kb);
    s.count = count;
    s.last_ns = last_ns;
    s.cpu_us = cpu_us;
    return s;
  }

 private:
  std::string ReadLine() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, out_)) return "";
    return buf;
  }
  pid_t pid_;
  FILE* in_;
  FILE* out_;
  uint16_t port_ = 0;
};

struct Measurement {
  double rate = 0;          // decoded lines per second
  double cpu_us_per_line = 0;
  long maxrss_kb = 0;
  uint64_t sent = 0, counted = 0, failed = 0;
};

Measurement MeasureOnce(const std::string& mode, int agents, uint64_t lines, const std::string& payload) {
  Child child(mode);
  const uint64_t warmup = 500;
  RunLoad(child.port(), std::min(agents, 8), warmup, payload);
  Stat before = child.Ask("wait " + std::to_string(warmup));
  const int64_t start = MonotonicNanos();
  LoadResult load = RunLoad(child.port(), agents, lines, payload);
  Stat after = child.Ask("wait " + std::to_string(before.count + load.sent));
  Measurement m;
  m.sent = load.sent;
  m.failed = load.failed;
  m.counted = after.count - before.count;
  m.rate = static_cast<double>(m.counted) / (static_cast<double>(after.last_ns - start) / 1e9);
  m.cpu_us_per_line = m.counted ? static_cast<double>(after.cpu_us - before.cpu_us) / static_cast<double>(m.counted) : 0;
  m.maxrss_kb = after.maxrss_kb;
  return m;
}

Measurement Median(std::vector<Measurement> ms) {
  std::sort(ms.begin(), ms.end(), [](const Measurement& a, const Measurement& b) { return a.rate < b.rate; });
  return ms[ms.size() / 2];
}

// The line an agent sends for a web transaction with ten spans (internal
// calls, database queries, external calls), built as the agent simulator
// builds it.
std::string RealisticPayloadLine() {
  agentsim::TransactionOptions options;
  options.instance_id = "4f1c2d3e5a6b7c8d9e0f";
  options.spans = 10;
  options.end_time_ms = 1700000000120;
  return agentsim::BuildDataLine(options);
}

// CPU cost of the segregator's work for one line, without sockets.
int DecodeCost(uint64_t lines) {
  namespace dc = datachannel;
  std::string dir = std::filesystem::temp_directory_path() / ("dataport-bench-" + std::to_string(getpid()));
  utillogger::Log log("service.log", dir, utillogger::WARNING, 5000000);
  log.Start();
  dc::DataStorageQueue storage(dc::kDataStorageQueueCapacity);
  dc::APMDataQueue apm(dc::kAPMDataQueueCapacity);
  utilshutdown::ShutdownHandler shutdown;
  dc::DataSegregator segregator(log, storage, apm, shutdown, {});
  const std::string line = RealisticPayloadLine();
  LineCounter none;
  Stat before = CurrentStat(none);
  for (uint64_t i = 0; i < lines; ++i) {
    segregator.ProcessDataPayload(line);
    apm.Dequeue();
  }
  Stat after = CurrentStat(none);
  log.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::printf("segregator work: %.1f us CPU per line (%llu lines)\n",
              static_cast<double>(after.cpu_us - before.cpu_us) / static_cast<double>(lines),
              static_cast<unsigned long long>(lines));
  return 0;
}

int Run(int argc, char** argv) {
  uint64_t lines = 20000;
  int rounds = 3;
  std::vector<int> agent_counts = {1, 8, 64};
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--lines") lines = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--agents") {
      agent_counts.clear();
      std::stringstream list(argv[i + 1]);
      std::string item;
      while (std::getline(list, item, ',')) agent_counts.push_back(std::atoi(item.c_str()));
    }
  }
  const std::string payload = RealisticPayloadLine();
  std::printf("payload: %zu bytes per line (10 spans); %llu lines per measurement, median of %d rounds\n\n",
              payload.size(), static_cast<unsigned long long>(lines), rounds);
  std::printf("%-7s | %-12s %-11s %-9s | %-12s %-11s %-9s | %-6s | %s\n", "agents", "relay l/s", "relay us/l",
              "relay MB", "minimal l/s", "minimal us/l", "min MB", "ratio", "relay decoded/sent");
  for (int agents : agent_counts) {
    std::vector<Measurement> relay, minimal;
    for (int r = 0; r < rounds; ++r) {  // interleaved, so drift hits both alike
      minimal.push_back(MeasureOnce("server-minimal", agents, lines, payload));
      relay.push_back(MeasureOnce("server-relay", agents, lines, payload));
    }
    Measurement a = Median(relay), b = Median(minimal);
    std::printf("%-7d | %-12.0f %-11.1f %-9.1f | %-12.0f %-11.1f %-9.1f | %-6.2f | %llu/%llu (failed connects %llu)\n",
                agents, a.rate, a.cpu_us_per_line, a.maxrss_kb / 1024.0, b.rate, b.cpu_us_per_line,
                b.maxrss_kb / 1024.0, a.rate / b.rate, static_cast<unsigned long long>(a.counted),
                static_cast<unsigned long long>(a.sent), static_cast<unsigned long long>(a.failed));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace dataport

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "run";
  if (mode == "server-minimal") return dataport::ServeMinimal(false);
  if (mode == "server-minimal-parse") return dataport::ServeMinimal(true);
  if (mode == "server-relay") return dataport::ServeRelay();
  if (mode == "run") return dataport::Run(argc, argv);
  if (mode == "decode-cost") return dataport::DecodeCost(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000);
  std::fprintf(stderr, "usage: dataport_bench run [--lines N] [--rounds R] [--agents 1,8,64]\n");
  return 2;
}
