// Agents that misbehave, against the real service program: connections held
// open without a line end on both agent ports, lines at and just over the
// length limit, invalid UTF-8, deep nesting and numbers out of range. In
// every case the service keeps running, its status port keeps answering, and
// a valid transaction sent afterwards is processed and reaches the collector
// in "/arh/data".
//
// The agents' read limit is shortened with --read-limit-ms so that held
// connections are freed in well under a second; the supervision tick is
// 20 ms, so a send cycle runs about every second.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "pkg/utilstd/base64.h"
#include "tests/support/support.h"
#include "tools/agent-sim/port_client.h"
#include "tools/agent-sim/status_request.h"
#include "tools/agent-sim/transaction.h"

namespace {

namespace fs = std::filesystem;
using support::Count;
using support::RecordedRequest;

constexpr int kPollingTicks = 49;
constexpr int kReadLimitMs = 1000;
// Connections each agent port serves at once.
constexpr int kJobCap = 128;
// Longest line of each port, line feed included.
constexpr std::size_t kDataLineCap = 16 * 1024 * 1024;
constexpr std::size_t kStatusLineCap = 1024 * 1024;

enum class Port { kData, kStatus };

// A plain loopback connection that can be left half-written and read to its
// end under a deadline.
class RawConnection {
 public:
  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    timeval patience{static_cast<time_t>(support::kPatience.count() / 1000), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  // False when the service closed the connection before every byte went out.
  bool Write(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // What the service wrote until it closed the connection (a reset counts as
  // a close); empty when it did not close within the patience.
  std::optional<std::string> ReadToEnd() {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + support::kPatience;
    char buffer[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return got;  // end of stream or reset
    }
  }

 private:
  int fd_ = -1;
};

class HostileAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  // Starts the stub and the service and registers the instance of host
  // 127.0.0.1 with application port 0 (always active).
  void StartAll() {
    utilerror::Result<int> stub_port = stub_.Start();
    ASSERT_TRUE(stub_port.ok()) << stub_port.error().Message();
    support::ServiceSettings settings;
    settings.collector_port = *stub_port;
    settings.polling_interval = kPollingTicks;
    settings.log_level = "WARNING";  // INFO and WARNING lines
    service_ = std::make_unique<support::ServiceProcess>(root_, settings);
    const support::StartExtras extras = {.arguments = {"--read-limit-ms", std::to_string(kReadLimitMs)},
                                         .environment = {"APM_CONNECT_RETRY_PAUSE_MS=20"}};
    utilerror::Error err = service_->StartServing(extras);
    ASSERT_FALSE(err) << err.Message();
    utilerror::Result<std::string> id = support::RegisterInstance(*service_, 0, root_);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    id_ = *id;
  }

  int PortNumber(Port port) const {
    return port == Port::kData ? service_->settings().data_port : service_->settings().status_port;
  }
  std::string Log() const { return service_->Log(); }

  // One exchange with a port: writes `bytes`, returns what came back before
  // the service closed (empty: no close within the patience).
  std::optional<std::string> Exchange(Port port, const std::string& bytes) {
    RawConnection connection;
    if (!connection.Connect(PortNumber(port))) return std::nullopt;
    (void)connection.Write(bytes);  // the service may close before all of an overlong line is out
    return connection.ReadToEnd();
  }

  // The instance id of the status port's answer to the registered agent;
  // empty when there is none.
  std::string Status() {
    const std::optional<std::string> reply = Exchange(Port::kStatus, agentsim::BuildStatusLine(RegisteredAgent()));
    utiljson::Any json;
    if (!reply || utiljson::Unmarshal(*reply, json)) return "";
    const utiljson::Any* id = json.Find("instance.id");
    return id != nullptr && id->IsString() ? id->AsString() : "";
  }
  static agentsim::StatusOptions RegisteredAgent() {
    agentsim::StatusOptions options;
    options.hostname = "127.0.0.1";
    options.port = 0;
    return options;
  }

  // A transaction of the registered instance named "/hostile/<name>".
  agentsim::TransactionOptions Transaction(const std::string& name) const {
    agentsim::TransactionOptions options;
    options.instance_id = id_;
    options.name = "/hostile/" + name;
    options.spans = 1;
    return options;
  }
  static std::string Reported(const std::string& name) { return "transaction/http/hostile/" + name; }

  // The "/arh/data" requests for the instance answered with 200 that carry
  // the transaction `name`.
  std::vector<RecordedRequest> DataRequestsWith(const std::string& name) {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : stub_.Requests("/arh/data", id_)) {
      if (request.status == 200 && request.body.find(Reported(name)) != std::string::npos) found.push_back(request);
    }
    return found;
  }

  // The service runs, answers on the status port with the instance's id,
  // and a transaction sent now is processed and reported to the collector;
  // every "/arh/data" body so far is JSON. `name` is made of letters and
  // dashes (digits would be masked).
  void ExpectServing(const std::string& name) {
    ASSERT_TRUE(service_->Running()) << Log();
    EXPECT_EQ(Status(), id_) << Log();
    const std::optional<std::string> reply = Exchange(Port::kData, agentsim::BuildDataLine(Transaction(name)));
    ASSERT_TRUE(reply.has_value()) << "the data port did not close the connection";
    EXPECT_EQ(*reply, "");
    EXPECT_TRUE(support::Eventually([&] { return !DataRequestsWith(name).empty(); })) << Log();
    for (const RecordedRequest& request : stub_.Requests("/arh/data")) {
      EXPECT_FALSE(request.json.IsNull()) << "not JSON: " << request.body.substr(0, 2000);
    }
    EXPECT_TRUE(service_->Running());
    const fs::path panic = root_ / "logs" / "panic" / "panic.log";
    EXPECT_FALSE(fs::exists(panic)) << support::ReadFile(panic);
  }

  utiltest::TempRoot root_;
  utiltest::TempRoot stub_folder_{"stub"};
  support::CollectorStub stub_{stub_folder_};
  std::unique_ptr<support::ServiceProcess> service_;
  std::string id_;
};

// ---------------------------------------------------------------------------
// Connections held open without a line end.

struct HeldPort {
  std::string name;
  Port port;
  std::string partial;       // what each held connection sends: a line without its end
  std::string refused;       // log line of a refused connection
  std::string reading_failed;  // log line of a held connection at the read limit
  std::string refused_reply;   // part of what a refused connection gets; empty: nothing
};

void PrintTo(const HeldPort& c, std::ostream* out) { *out << c.name; }

class HeldConnectionTest : public HostileAgentTest, public ::testing::WithParamInterface<HeldPort> {};

TEST_P(HeldConnectionTest, CapHoldsTheReadLimitFreesThemAndLaterAgentsAreServed) {
  const HeldPort& held_port = GetParam();
  constexpr int kBeyondCap = 32;
  StartAll();
  if (HasFatalFailure()) return;
  const std::size_t mark = service_->LogMark();

  std::vector<RawConnection> connections(kJobCap + kBeyondCap);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    ASSERT_TRUE(connections[i].Connect(PortNumber(held_port.port))) << "connection " << i;
    ASSERT_TRUE(connections[i].Write(held_port.partial)) << "connection " << i;
  }
  // Connections are taken in arrival order: those beyond the cap are refused
  // at once, the held ones end at the read limit without a line.
  ASSERT_TRUE(support::Eventually([&] {
    return Count(Log(), held_port.reading_failed, mark) >= static_cast<std::size_t>(kJobCap);
  })) << Log().substr(mark);
  const std::string log = Log();
  EXPECT_EQ(Count(log, held_port.refused, mark), static_cast<std::size_t>(kBeyondCap)) << log.substr(mark);
  EXPECT_EQ(Count(log, held_port.reading_failed, mark), static_cast<std::size_t>(kJobCap));

  for (std::size_t i = 0; i < connections.size(); ++i) {
    const std::optional<std::string> got = connections[i].ReadToEnd();
    ASSERT_TRUE(got.has_value()) << "connection " << i << " was not closed";
    if (i < kJobCap || held_port.refused_reply.empty()) {
      EXPECT_EQ(*got, "") << "connection " << i;
    } else {
      EXPECT_NE(got->find(held_port.refused_reply), std::string::npos) << "connection " << i << ": " << *got;
    }
  }
  ExpectServing("after-held-" + held_port.name);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, HeldConnectionTest,
    ::testing::Values(
        HeldPort{"DataPort", Port::kData, "eyJhcG0iOnsiZGF0YSI6dHJ1",
                 "\tservice data communication failed [all workers under rm_datacommunication routine "
                 "manager are busy]\n",
                 "\tReading failed in service data communication [i/o timeout]\n", ""},
        HeldPort{"StatusPort", Port::kStatus, R"({"connect_info":{"agent_info":{"application.name":"Sh)",
                 "\tservice status communication failed [all workers under rm_statuscommunication routine "
                 "manager are busy]\n",
                 "\tReading failed in service status communication [i/o timeout]\n",
                 R"("instance.status":910)"}),
    [](const ::testing::TestParamInfo<HeldPort>& c) { return c.param.name; });

// ---------------------------------------------------------------------------
// Lines that are too long, badly encoded, deeply nested or out of range.

// `text` with the first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The JSON of a transaction named "/hostile/<name>" whose text `edit` changes.
using JsonEdit = std::function<std::string(std::string json)>;

struct HostileLine {
  std::string name;
  Port port;
  // The bytes sent; gets the registered instance's transaction.
  std::function<std::string(const agentsim::TransactionOptions& transaction)> bytes;
  std::string log_line;  // a log line (part of one) the line leaves; empty: none asked for
  // On the status port: the reply carries the registered instance's id; on
  // the data port: the transaction itself is reported.
  bool served = false;
};

// The transaction's data line with its JSON edited.
std::function<std::string(const agentsim::TransactionOptions&)> DataLine(JsonEdit edit) {
  return [edit](const agentsim::TransactionOptions& transaction) {
    return utilstd::EncodeBase64(edit(agentsim::BuildDataPayloadJson(transaction))) + "\n";
  };
}
// The transaction's JSON with `member` replaced by `by` (the first occurrence).
JsonEdit Member(const std::string& member, const std::string& by) {
  return [member, by](std::string json) { return Replaced(std::move(json), member, by); };
}
// The transaction's name with `text` appended inside the JSON string.
JsonEdit NameEnd(const std::string& text) {
  return [text](std::string json) {
    const std::size_t at = json.find("\"t_name\":\"");
    const std::size_t end = json.find('"', at + 10);
    json.insert(end, text);
    return json;
  };
}
// The registered agent's status line with its JSON edited.
std::function<std::string(const agentsim::TransactionOptions&)> StatusLine(JsonEdit edit) {
  return [edit](const agentsim::TransactionOptions&) {
    agentsim::StatusOptions options;
    options.hostname = "127.0.0.1";
    options.port = 0;
    return edit(agentsim::BuildStatusJson(options)) + "\n";
  };
}

// A data line of exactly kDataLineCap bytes carrying the transaction: the
// payload padded with an unknown member, carriage returns (skipped by the
// decoder) making up what base64 groups of four cannot.
std::string DataLineAtCap(const agentsim::TransactionOptions& transaction) {
  const std::size_t base64_length = (kDataLineCap - 1) / 4 * 4;
  const std::size_t json_length = base64_length / 4 * 3;
  std::string json = agentsim::BuildDataPayloadJson(transaction);
  const std::string pad_start = ",\"pad\":\"";
  json.pop_back();  // the closing brace
  json += pad_start + std::string(json_length - json.size() - pad_start.size() - 2, 'x') + "\"}";
  std::string line = utilstd::EncodeBase64(json);
  line.append(kDataLineCap - 1 - line.size(), '\r');
  line.push_back('\n');
  return line;
}

// A status line of exactly kStatusLineCap bytes: the query padded with blanks.
std::string StatusLineAtCap() {
  agentsim::StatusOptions options;
  options.hostname = "127.0.0.1";
  options.port = 0;
  std::string json = agentsim::BuildStatusJson(options);
  json.append(kStatusLineCap - 1 - json.size(), ' ');
  return json + "\n";
}

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void PrintTo(const HostileLine& c, std::ostream* out) { *out << c.name; }

class HostileLineTest : public HostileAgentTest, public ::testing::WithParamInterface<HostileLine> {};

TEST_P(HostileLineTest, ServiceKeepsServingAndProcessesLaterLines) {
  const HostileLine& c = GetParam();
  StartAll();
  if (HasFatalFailure()) return;
  const std::size_t mark = service_->LogMark();
  const agentsim::TransactionOptions transaction = Transaction(c.name);
  const std::optional<std::string> reply = Exchange(c.port, c.bytes(transaction));
  ASSERT_TRUE(reply.has_value()) << "the connection was not closed";
  if (c.port == Port::kStatus && c.served) {
    utiljson::Any json;
    ASSERT_FALSE(utiljson::Unmarshal(*reply, json)) << *reply;
    const utiljson::Any* id = json.Find("instance.id");
    ASSERT_NE(id, nullptr) << *reply;
    EXPECT_EQ(id->AsString(), id_);
  }
  if (c.port == Port::kData) {
    EXPECT_EQ(*reply, "");
  }
  if (!c.log_line.empty()) {
    EXPECT_TRUE(service_->WaitForLog(c.log_line, mark)) << Log().substr(mark, 20000);
  }
  ExpectServing("after");
  if (c.port == Port::kData && c.served) {
    EXPECT_TRUE(support::Eventually([&] { return !DataRequestsWith(c.name).empty(); })) << Log().substr(mark, 20000);
  }
}

const std::string kDataReadingFailed = "\tReading failed in service data communication [";
const std::string kStatusReadingFailed = "\tReading failed in service status communication [";
const std::string kCannotParse = "\tCannot parse transaction data [";
const std::string kStatusParsingFailed = "\tParsing failed in service status communication [";

std::string LineTooLong(std::size_t cap) { return "line too long (more than " + std::to_string(cap) + " bytes)]\n"; }

INSTANTIATE_TEST_SUITE_P(
    Lines, HostileLineTest,
    ::testing::Values(
        // Length.
        HostileLine{"DataLineAtTheCap", Port::kData,
                    [](const agentsim::TransactionOptions& transaction) { return DataLineAtCap(transaction); },
                    "", /*served=*/true},
        HostileLine{"DataLineJustOverTheCap", Port::kData,
                    [](const agentsim::TransactionOptions&) {
                      return std::string(kDataLineCap, 'A') + "\n";
                    },
                    kDataReadingFailed + LineTooLong(kDataLineCap)},
        HostileLine{"StatusLineAtTheCap", Port::kStatus,
                    [](const agentsim::TransactionOptions&) { return StatusLineAtCap(); },
                    "", /*served=*/true},
        HostileLine{"StatusLineJustOverTheCap", Port::kStatus,
                    [](const agentsim::TransactionOptions&) {
                      return std::string(kStatusLineCap, ' ') + "\n";
                    },
                    kStatusReadingFailed + LineTooLong(kStatusLineCap)},
        // Invalid UTF-8 and odd escapes in names: taken (bad bytes become U+FFFD), and
        // the collector gets JSON.
        HostileLine{"NameWithInvalidBytes", Port::kData,
                    DataLine(NameEnd("-\xff\xfe-\xc3-\xc0\xaf-\xed\xa0\x80-\xf4\x90\x80\x80")), "", /*served=*/true},
        HostileLine{"NameCutInsideACharacter", Port::kData, DataLine(NameEnd("-\xe2\x82")), "", /*served=*/true},
        HostileLine{"NameWithLoneSurrogateEscape", Port::kData, DataLine(NameEnd("-\\ud800-\\udfff-")), "",
                    /*served=*/true},
        HostileLine{"NameWithControlEscapes", Port::kData, DataLine(NameEnd("-\\u0000-\\u001b\\n")), "",
                    /*served=*/true},
        HostileLine{"StatusQueryWithInvalidUtf8Names", Port::kStatus,
                    StatusLine(Member("\"application.name\":\"Shop\"", "\"application.name\":\"Sh\xff\xfeop\xc3\"")),
                    ""},
        // Nesting.
        HostileLine{"DeeplyNestedUnusedMember", Port::kData,
                    DataLine(Member(R"("nvm":{)", "\"nvm\":" + Nested(100000) + ",\"nvm2\":{")),
                    kCannotParse + "exceeded max depth]"},
        HostileLine{"DeeplyNestedCustomParameter", Port::kData,
                    DataLine(Member(R"("custom_params":{)", "\"custom_params\":{\"deep\":" + Nested(100000) + ",")),
                    kCannotParse + "exceeded max depth]"},
        HostileLine{"UnclosedNesting", Port::kData,
                    DataLine([](std::string json) { return json.substr(0, 20) + std::string(1000000, '{'); }),
                    kCannotParse},
        HostileLine{"DeeplyNestedStatusQuery", Port::kStatus,
                    StatusLine(Member(R"("environment":{)", "\"environment\":{\"deep\":" + Nested(100000) + ",")),
                    kStatusParsingFailed + "exceeded max depth]"},
        HostileLine{"UnclosedNestingInStatusQuery", Port::kStatus,
                    StatusLine([](std::string) { return std::string(1000000, '['); }), kStatusParsingFailed},
        // Numbers out of range.
        HostileLine{"IntegersBeyondSixtyFourBits", Port::kData,
                    DataLine(Member(R"("e_time":)", R"("e_time":99999999999999999999999999,"e_time2":)")),
                    kCannotParse + "json: cannot unmarshal number 99999999999999999999999999 into field "},
        HostileLine{"FloatOverflowInIntegerField", Port::kData,
                    DataLine(Member(R"("async":0)", R"("async":1e400)")),
                    kCannotParse + "json: cannot unmarshal number 1e400 into field "},
        HostileLine{"ExtremeTimes", Port::kData,
                    DataLine([](std::string json) {
                      json = Replaced(std::move(json), R"("s_time":)", R"("s_time":-9223372036854775808,"x":)");
                      json = Replaced(std::move(json), R"("e_time":)", R"("e_time":9223372036854775807,"y":)");
                      json = Replaced(std::move(json), R"("md":)", R"("md":9223372036854775807,"z":)");
                      return Replaced(std::move(json), R"("cputime":)", R"("cputime":-9223372036854775808,"w":)");
                    }),
                    "", /*served=*/true},
        HostileLine{"HttpCodeAndSizesOutOfRange", Port::kData,
                    DataLine([](std::string json) {
                      json = Replaced(std::move(json), R"("httpcode":200)", R"("httpcode":4294967296)");
                      json = Replaced(std::move(json), R"("bytes_in":512)", R"("bytes_in":-1)");
                      return Replaced(std::move(json), R"("bytes_out":2048)", R"("bytes_out":18446744073709551615)");
                    }),
                    kCannotParse + "json: cannot unmarshal number "},
        HostileLine{"StatusQueryWithPortOutOfRange", Port::kStatus,
                    StatusLine(Member(R"("port":0)", R"("port":1e400)")),
                    kStatusParsingFailed + "json: cannot unmarshal number 1e400 into field "}),
    [](const ::testing::TestParamInfo<HostileLine>& c) { return c.param.name; });

}  // namespace
