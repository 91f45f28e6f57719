// What the real service program holds for agents is bounded by its memory
// budget. The service runs with a small budget (--memory-budget-mib) and its
// APM data processor held back (APM_PROCESSOR_START_DELAY_MS), so every
// accepted record stays held, as behind a stalled processor. Lines of very many empty spans ("{}", 3 bytes on
// the wire, a few hundred bytes decoded) are sent one after another, and the
// resident memory of the program (VmRSS now, VmHWM at its highest) is read
// from /proc after each.
//
// The bound checked is generous: budget plus a fixed allowance for what is
// not held on agents' behalf (the program itself, the line being read and its
// decoded text, memory the allocator keeps after a refused record). The
// figures are printed for the record; speed is not measured here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/support.h"
#include "tools/agent-sim/port_client.h"
#include "pkg/utilstd/base64.h"

namespace {

namespace fs = std::filesystem;
using support::kPatience;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBudgetMiB = 64;
// Resident memory the program may have beyond its budget and its size at the
// start.
constexpr std::size_t kAllowance = 64 * kMiB;
constexpr int kLines = 10;
// A program built with a sanitizer keeps freed memory in quarantine, pads
// allocations or maps shadow memory for what it touches, so its resident size
// says nothing about the budget; there the refusals are checked, not the memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

// Whole messages as they end a log line.
const std::string kRefusal = "\tCannot insert APM data into storage [memory budget full]\n";
const std::string kPresent = "\tAPM data present\n";

// One data line: a transaction of `spans` empty spans.
std::string EmptySpansLine(std::size_t spans) {
  std::string json = R"({"apm":{"data":true,"type":0,"application_info":{"instance_id":"budget"},)"
                     R"("method_info":{"span_info":[)";
  json.reserve(json.size() + 3 * spans + 8);
  for (std::size_t i = 0; i < spans; ++i) json += i > 0 ? ",{}" : "{}";
  json += "]}}}";
  return utilstd::EncodeBase64(json) + "\n";
}

std::string Mib(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  return text;
}

class MemoryBudgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    support::ServiceSettings settings;
    settings.log_level = "WARNING";  // INFO and WARNING lines; not the decoded payloads
    settings.memory_budget_mib = kBudgetMiB;
    settings.collector_port = support::FreePort();  // nothing answers there; nothing is sent either
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    target_.port = static_cast<uint16_t>(service_->settings().data_port);
    utilerror::Error err = service_->StartServing({.environment = {"APM_PROCESSOR_START_DELAY_MS=600000"}});
    ASSERT_FALSE(err) << err.Message();
  }

  void TearDown() override {
    if (service_) {
      std::optional<int> code = service_->Stop();
      EXPECT_EQ(code.value_or(-1), 0) << "the service did not end cleanly after SIGTERM";
    }
  }

  void Send(std::string_view bytes) {
    agentsim::PortClient client;
    utilerror::Result<agentsim::ExchangeResult> r = client.Exchange(target_, bytes, kPatience);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  // Lines reading `what` in the log.
  std::size_t Count(const std::string& what) const { return support::Count(service_->Log(), what); }

  // Sends kLines lines of `spans` empty spans, each once the previous one
  // has been decoded (accepted or refused), and checks the resident memory
  // after each against the budget. Returns how many were refused.
  std::size_t SendLinesWithinBudget(std::size_t spans) {
    const std::string line = EmptySpansLine(spans);
    const std::size_t start = *service_->ResidentBytes();
    const std::size_t bound = start + kBudgetMiB * kMiB + kAllowance;
    std::printf("%zu empty spans per line (%s on the wire), budget %zu MiB; resident at start %s\n", spans,
                Mib(line.size()).c_str(), kBudgetMiB, Mib(start).c_str());
    for (int i = 1; i <= kLines; ++i) {
      Send(line);
      const bool decoded = support::Eventually(
          [&] { return Count(kRefusal) + Count(kPresent) == std::size_t(i); });
      EXPECT_TRUE(decoded) << "line " << i << " was neither accepted nor refused";
      const std::size_t now = *service_->ResidentBytes();
      std::printf("  after line %2d: resident %s (%+.1f MiB), %zu accepted, %zu refused\n", i, Mib(now).c_str(),
                  (static_cast<double>(now) - static_cast<double>(start)) / kMiB, Count(kPresent),
                  Count(kRefusal));
      if (kResidentSizeMeaningful) {
        EXPECT_LE(now, bound) << "after line " << i;
      }
    }
    const std::size_t peak = *service_->PeakResidentBytes();
    std::printf("  highest resident %s; bound start + budget + %s = %s\n", Mib(peak).c_str(), Mib(kAllowance).c_str(),
                Mib(bound).c_str());
    if (kResidentSizeMeaningful) {
      EXPECT_LE(peak, bound);
    }
    EXPECT_TRUE(service_->Running());
    return Count(kRefusal);
  }

  utiltest::TempRoot root_;
  std::unique_ptr<support::ServiceProcess> service_;
  agentsim::Target target_;
};

// A record of a million empty spans alone passes the budget: each line is
// refused while it is being decoded, before it takes more than the budget.
TEST_F(MemoryBudgetTest, MillionEmptySpansAreRefusedWithinTheBudget) {
  EXPECT_EQ(SendLinesWithinBudget(1000000), static_cast<std::size_t>(kLines));
  EXPECT_EQ(Count(kPresent), 0u);
  EXPECT_EQ(Count("Cannot parse transaction data"), 0u) << "a refused record is not reported as malformed";

  // Agents with ordinary transactions are still served.
  Send(EmptySpansLine(10));
  EXPECT_TRUE(service_->WaitForLog(kPresent)) << service_->Log();
}

// Records that fit are held in the APM queue, each charged what it holds,
// until the budget is full; the rest are refused.
TEST_F(MemoryBudgetTest, HeldRecordsFillTheBudgetAndNoMore) {
  // About 18 MiB each when decoded: three fit in 64 MiB.
  const std::size_t refused = SendLinesWithinBudget(60000);
  EXPECT_EQ(Count(kPresent), kLines - refused);
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, static_cast<std::size_t>(kLines) - 2);
}

}  // namespace
