// The data port of the real service program: agents' lines go in over
// loopback, and what the service did with them is read back from its log
// (level TRACE, so that decoded payloads are logged too). Each test runs its
// own service in a temporary installation root, pointed at an in-process
// collector stub, and stops it with SIGTERM at the end.
//
// The decoder works through its queue one line at a time, in arrival order.
// A case therefore sends its line and then a "sentinel" payload; once the
// sentinel's decoded line is in the log, every decoder line of the case is
// there too, and nothing of the case can still follow.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio.hpp>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utilstd/base64.h"
#include "tests/support/support.h"
#include "tools/agent-sim/port_client.h"
#include "tools/agent-sim/transaction.h"
#include "tools/collector-stub/stub_server.h"

namespace {

namespace fs = std::filesystem;
using support::Count;
using support::kPatience;
using support::LogLine;

// Longest line the data port takes, line feed included.
constexpr std::size_t kLineLimit = 16 * 1024 * 1024;
// Connections the data port holds open at once.
constexpr int kConnectionLimit = 128;

constexpr char kDecoded[] = "Decoded data payload : ";
constexpr char kReadingFailed[] = "[WARNING]\tReading failed in service data communication [";

std::string Line(std::string_view json) { return utilstd::EncodeBase64(json) + "\n"; }

// A transaction payload as the agents build it; `sequence` makes it unique.
std::string TransactionJson(uint64_t sequence, int async = 0) {
  agentsim::TransactionOptions options;
  options.name = "/datachannel/case-" + std::to_string(sequence);
  options.sequence = sequence;
  options.async = async;
  options.end_time_ms = 1767225600000;
  return agentsim::BuildDataPayloadJson(options);
}

// Lines written by the decoder for one data line.
bool IsDecoderLine(const LogLine& line) {
  for (std::string_view start : {"Decoded data payload : ", "Processing transaction data", "APM data present",
                                 "Skipping because decode failed", "Cannot parse transaction data"}) {
    if (line.message.starts_with(start)) return true;
  }
  return false;
}

// `want` may hold one "*" standing for any text.
bool Matches(const std::string& got, const std::string& want) {
  std::size_t star = want.find('*');
  if (star == std::string::npos) return got == want;
  std::string_view prefix(want.data(), star);
  std::string_view suffix(want.data() + star + 1, want.size() - star - 1);
  return got.size() >= prefix.size() + suffix.size() && got.starts_with(prefix) && got.ends_with(suffix);
}

class DataChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    collectorstub::StubOptions stub_options;
    stub_ = std::make_unique<collectorstub::StubServer>(stub_options);
    utilerror::Result<uint16_t> stub_port = stub_->Start();
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();

    support::ServiceSettings settings;
    settings.log_level = "TRACE";
    settings.collector_port = *stub_port;
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    target_.port = static_cast<uint16_t>(service_->settings().data_port);

    utilerror::Error err = service_->StartServing();
    ASSERT_FALSE(err) << err.Message();
  }

  void TearDown() override {
    if (service_) {
      std::optional<int> code = service_->Stop();
      EXPECT_TRUE(code.has_value()) << "the service did not end after SIGTERM";
      EXPECT_EQ(code.value_or(-1), 0);
      std::string log = service_->Log();
      std::vector<LogLine> lines = support::ParseLog(log);
      // A part of an asynchronous transaction sent by a case is still held.
      std::erase_if(lines, [](const LogLine& line) {
        return line.message.starts_with("Asynchronous transactions not processed at stop [");
      });
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().WithoutTime(), "[INFO]\tSTOPPED") << log.substr(log.size() - std::min<size_t>(log.size(), 2000));
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2].WithoutTime(), "[INFO]\tStopping service");
      service_.reset();
    }
    if (stub_) stub_->Stop();
  }

  // Sends `bytes` as one agent connection and waits until the service closed it.
  void Send(std::string_view bytes) {
    agentsim::PortClient client;
    utilerror::Result<agentsim::ExchangeResult> r = client.Exchange(target_, bytes, kPatience);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->reply, "") << "the data port answered";
  }

  // Sends `bytes` and closes the connection at once.
  void SendAndClose(std::string_view bytes) {
    agentsim::PortClient client;
    utilerror::Result<agentsim::ExchangeResult> r = client.Exchange(target_, bytes, kPatience, false);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  // Sends a quiet payload and returns the decoder lines logged from `mark`
  // up to its decoded line.
  std::vector<std::string> DecoderLinesUntilSentinel(std::size_t mark) {
    const std::string sentinel = "{\"apm\":{\"data\":false},\"nvm\":\"sentinel-" + std::to_string(++sentinels_) + "\"}";
    Send(Line(sentinel));
    const std::string sentinel_line = std::string(kDecoded) + sentinel + "\n";
    EXPECT_TRUE(service_->WaitForLog(sentinel_line, mark)) << service_->Log().substr(mark);
    const std::string log = service_->Log();
    std::vector<std::string> got;
    for (const LogLine& line : support::ParseLog(log, mark)) {
      if (line.message == std::string(kDecoded) + sentinel) break;
      if (IsDecoderLine(line)) got.push_back(line.WithoutTime());
    }
    return got;
  }

  // True once a line reading `want` ("[LEVEL]\tmessage") is in the log after `mark`.
  bool WaitForLine(const std::string& want, std::size_t mark) const {
    return support::Eventually([&] {
      std::vector<LogLine> lines = support::ParseLog(service_->Log(), mark);
      return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) { return l.WithoutTime() == want; });
    });
  }

  std::size_t CountSince(std::size_t mark, const std::string& what) const {
    std::string log = service_->Log();
    return log.size() > mark ? Count(log, what, mark) : 0;
  }

  utiltest::TempRoot root_;
  std::unique_ptr<collectorstub::StubServer> stub_;
  std::unique_ptr<support::ServiceProcess> service_;
  agentsim::Target target_;
  int sentinels_ = 0;
};

TEST_F(DataChannelTest, LinesAreFramedAndDecoded) {
  const std::string valid = TransactionJson(1);
  const std::string with_crlf = TransactionJson(2);
  const std::string with_inner_cr = TransactionJson(3);
  const std::string first_of_two = TransactionJson(4);
  const std::string second_of_two = TransactionJson(5);
  const std::string unterminated = TransactionJson(6);
  const std::string async_part = TransactionJson(7, 2);
  for (const std::string* json : {&valid, &with_crlf, &unterminated, &async_part}) {
    ASSERT_EQ(json->find('\n'), std::string::npos) << "payload JSON of one line expected";
  }
  const std::string not_json = "{\"apm\": nope, \"nvm\": \"case-not-json\"}";
  const std::string wrong_kind = "{\"apm\":{\"data\":\"yes\"},\"nvm\":\"case-wrong-kind\"}";
  const std::string data_false = "{\"apm\":{\"data\":false,\"type\":0},\"nvm\":\"case-data-false\"}";
  const std::string no_apm = "{\"datalake\":{\"data\":false},\"nvm\":\"case-no-apm\"}";
  const std::string other_case_keys = "{\"APM\":{\"Data\":true,\"TYPE\":0},\"NVM\":\"case-keys\"}";
  const std::string inner_cr_b64 = utilstd::EncodeBase64(with_inner_cr);
  const std::size_t half = inner_cr_b64.size() / 2;

  auto decoded = [](const std::string& json) { return "[DEV]\t" + std::string(kDecoded) + json; };
  auto dispatched = [&](const std::string& json) {
    return std::vector<std::string>{decoded(json), "[INFO]\tProcessing transaction data", "[INFO]\tAPM data present"};
  };
  auto dropped_quietly = [&](const std::string& json) {
    return std::vector<std::string>{decoded(json), "[INFO]\tProcessing transaction data"};
  };
  auto unparsable = [&](const std::string& json) {
    return std::vector<std::string>{decoded(json), "[WARNING]\tCannot parse transaction data [*] " + json};
  };

  struct Case {
    std::string name;
    std::string bytes;
    bool close_after_write = false;        // do not wait for the service to close
    std::vector<std::string> decoder;      // decoder lines, in order
    std::vector<std::string> also_logged;  // other lines the case writes
    std::vector<std::string> never;        // texts that must not appear
  };
  const std::vector<Case> cases = {
      {"log message", "message:agent says hello [case-message]\n", false, {},
       {"[INFO]\tmessage:agent says hello [case-message]"}, {}},
      {"bare message prefix", "message:\n", false, {}, {"[INFO]\tmessage:"}, {}},
      // Eight bytes with the line feed: ignored, although the decoder would
      // read "{}" in them.
      {"short line", "e30=\r\r\r\n", false, {}, {}, {}},
      {"short message-like line", "message\n", false, {}, {}, {"\tmessage\n"}},
      {"payload", Line(valid), false, dispatched(valid), {}, {}},
      {"payload ending in CR LF", utilstd::EncodeBase64(with_crlf) + "\r\n", false, dispatched(with_crlf), {}, {}},
      {"payload with a CR inside", inner_cr_b64.substr(0, half) + "\r" + inner_cr_b64.substr(half) + "\n", false,
       dispatched(with_inner_cr), {}, {}},
      {"two lines on one connection", Line(first_of_two) + Line(second_of_two), false, dispatched(first_of_two), {},
       {second_of_two, utilstd::EncodeBase64(second_of_two)}},
      {"no line feed before the close", utilstd::EncodeBase64(unterminated), true, {},
       {std::string(kReadingFailed) + "EOF]"}, {unterminated}},
      {"invalid base64", "QUJD#bad-base64!\n", false,
       {"[WARNING]\tSkipping because decode failed [illegal base64 data at input byte 4]"}, {}, {}},
      {"invalid JSON", Line(not_json), false, unparsable(not_json), {}, {}},
      {"value of the wrong kind", Line(wrong_kind), false, unparsable(wrong_kind), {}, {}},
      {"apm data false", Line(data_false), false, dropped_quietly(data_false), {}, {}},
      {"no apm member", Line(no_apm), false, dropped_quietly(no_apm), {}, {}},
      {"keys in other letter case", Line(other_case_keys), false, dispatched(other_case_keys), {}, {}},
      {"part of an asynchronous transaction", Line(async_part), false, dispatched(async_part), {}, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = service_->LogMark();
    if (c.close_after_write) {
      SendAndClose(c.bytes);
    } else {
      Send(c.bytes);
    }
    for (const std::string& line : c.also_logged) {
      EXPECT_TRUE(WaitForLine(line, mark)) << "missing: " << line << "\n" << service_->Log().substr(mark);
    }
    std::vector<std::string> got = DecoderLinesUntilSentinel(mark);
    ASSERT_EQ(got.size(), c.decoder.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(Matches(got[i], c.decoder[i])) << "got:  " << got[i] << "\nwant: " << c.decoder[i];
    }
    const std::string since = service_->Log().substr(mark);
    for (const std::string& text : c.never) EXPECT_EQ(since.find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(service_->Running());
}

// Text from an agent cannot start a log entry of its own: a payload that
// carries a line feed and a well-formed entry after it shows up escaped
// inside the entries that quote it, and no forged entry appears.
TEST_F(DataChannelTest, ForgedLogLineStaysInsideItsEntry) {
  const std::string forged = "[WARNING]\t[Sat Mar  7 09:05:01 2026]\tFORGED";
  const std::string escaped = "x\\n" + forged + "\\x00";
  const std::size_t mark = service_->LogMark();
  Send(Line("x\n" + forged + std::string(1, '\0')));
  using namespace std::string_view_literals;
  Send("message:nul\0 and cr\r inside\n"sv);
  ASSERT_TRUE(WaitForLine("[INFO]\tmessage:nul\\x00 and cr\\r inside", mark)) << service_->Log().substr(mark);
  std::vector<std::string> got = DecoderLinesUntilSentinel(mark);
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "[DEV]\t" + std::string(kDecoded) + escaped);
  EXPECT_TRUE(Matches(got[1], "[WARNING]\tCannot parse transaction data [*] " + escaped)) << got[1];
  const std::string log = service_->Log();
  EXPECT_EQ(log.find(std::string(1, '\0')), std::string::npos) << "a NUL byte reached the log";
  for (const LogLine& line : support::ParseLog(log, mark)) {
    EXPECT_FALSE(line.level.empty()) << "a line that is not an entry: " << line.message;
    EXPECT_NE(line.message, "FORGED");
  }
}

// A line longer than the limit is refused without taking the service down;
// the next agent is served as usual.
TEST_F(DataChannelTest, OverlongLineIsRefusedAndTheNextIsServed) {
  const std::size_t mark = service_->LogMark();
  const std::string overlong(kLineLimit + 1, 'A');
  {
    agentsim::PortClient client;
    utilerror::Result<agentsim::ExchangeResult> r = client.Exchange(target_, overlong, kPatience);
    // The service may close while the bytes are still going out.
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Message().starts_with("write failed")) << r.error().Message();
    }
  }
  EXPECT_TRUE(WaitForLine(std::string(kReadingFailed) + "line too long (more than " + std::to_string(kLineLimit) +
                              " bytes)]",
                          mark))
      << service_->Log().substr(mark);
  EXPECT_EQ(DecoderLinesUntilSentinel(mark), std::vector<std::string>{}) << "part of the refused line was decoded";

  Send("message:served after the long line\n");
  EXPECT_TRUE(WaitForLine("[INFO]\tmessage:served after the long line", mark)) << service_->Log().substr(mark);
  EXPECT_EQ(CountSince(mark, "Reading failed in service data communication"), 1u);
  EXPECT_TRUE(service_->Running());
}

// With every connection slot held by agents that have not finished their
// line, one more connection is closed at once and the refusal logged; once the
// held connections end, agents are served again.
TEST_F(DataChannelTest, ConnectionBeyondTheLimitIsRefused) {
  const std::string refusal =
      "[WARNING]\tservice data communication failed [all workers under rm_datacommunication routine manager are "
      "busy]";
  const std::size_t mark = service_->LogMark();
  asio::io_context io;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(target_.host), target_.port);
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < kConnectionLimit; ++i) {
    held.emplace_back(io);
    std::error_code ec;
    held.back().connect(endpoint, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }
  // Taken after the held ones (connections are accepted in arrival order)
  // and closed by the service without a line.
  Send("");
  ASSERT_TRUE(WaitForLine(refusal, mark)) << service_->Log().substr(mark);

  for (asio::ip::tcp::socket& s : held) s.close();
  EXPECT_TRUE(support::Eventually([&] {
    return CountSince(mark, "Reading failed in service data communication [") == static_cast<size_t>(kConnectionLimit);
  })) << service_->Log().substr(mark);

  Send("message:served after the busy spell\n");
  EXPECT_TRUE(WaitForLine("[INFO]\tmessage:served after the busy spell", mark)) << service_->Log().substr(mark);
  EXPECT_EQ(CountSince(mark, "\tservice data communication failed ["), 1u);
  EXPECT_EQ(CountSince(mark, "Reading failed in service data communication ["),
            static_cast<size_t>(kConnectionLimit));
  EXPECT_TRUE(service_->Running());
}

}  // namespace
