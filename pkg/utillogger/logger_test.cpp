/*
 * Exercises Log against real files under a temporary root and compares what ends up on disk. Most
 * tests start a Log, send messages, call Stop and then read the file; Stop joins the writer, so
 * the contents are final without sleeps or polling. Messages strips the level and time prefix so
 * that expectations can list plain texts, STARTED and STOPPED included. Where the writer must be
 * slow or a reopen must fail, GatedFileSystem stands between the Log and the real files.
 */
#include "pkg/utillogger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "pkg/utiltest/system.h"
#include "pkg/utiltest/temp_root.h"

namespace utillogger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using utiltest::ReadFile;

// The messages of a log file: each line's text after the second tab.
std::vector<std::string> Messages(const fs::path& path) {
  std::vector<std::string> messages;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // Without any tab the inner find gives npos, npos + 1 wraps to 0, and the outer search fails
    // as well, so the whole line is kept. The continuation lines of a QuickLog report are read
    // this way.
    const size_t tab = line.find('\t', line.find('\t') + 1);
    messages.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return messages;
}

// Shape letters: A upper-case, a lower-case, 9 digit, _ blank or digit; others literal.
bool MatchesShape(std::string_view text, std::string_view shape) {
  // Equal lengths let one index walk both strings. "Sat Mar  7 09:05:01 2026" and its shape are
  // both 24 long; the blank before 7 matches '_' and the 7 matches '9'.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    switch (shape[i]) {
      case 'A': if (c < 'A' || c > 'Z') return false; break;
      case 'a': if (c < 'a' || c > 'z') return false; break;
      case '9': if (!digit) return false; break;
      case '_': if (!digit && c != ' ') return false; break;
      default: if (c != shape[i]) return false;
    }
  }
  return true;
}

class LogTest : public ::testing::Test {
 protected:
  // Only builds the path. Creating the directory is left to the Log, which several tests check.
  std::string Dir(const std::string& name = "logs") const { return (root_ / name).string(); }

  utiltest::TempRoot root_;
};

// Sends one message on each side of the valid range as well. Level 0 is not above any setting, so
// only the lower bound in Accepts keeps it out, even at NOLOG.
TEST_F(LogTest, LevelSettingFiltersMessages) {
  struct Case {
    int setting;
    std::vector<std::string> want;  // between STARTED and STOPPED
  };
  const std::vector<Case> cases = {
      {NOLOG, {}},
      {INFO, {"info 1"}},
      {WARNING, {"info 1", "warning 2"}},
      {DEBUG, {"info 1", "warning 2", "debug 3"}},
      {DEV, {"info 1", "warning 2", "debug 3", "dev 4"}},
  };
  for (const Case& c : cases) {
    const std::string name = "level" + std::to_string(c.setting) + ".log";
    Log log(name, Dir(), c.setting);
    // An Error converts to true when it holds an error, so ASSERT_FALSE means the start succeeded.
    ASSERT_FALSE(log.Start());
    log.LogMessage(0, "never %d", 0);
    log.LogMessage(INFO, "info %d", 1);
    log.LogMessage(WARNING, "warning %d", 2);
    log.LogMessage(DEBUG, "debug %d", 3);
    log.LogMessage(DEV, "dev %d", 4);
    log.LogMessage(5, "never %d", 5);
    log.Stop();
    std::vector<std::string> want = {"STARTED"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    want.push_back("STOPPED");
    EXPECT_EQ(Messages(root_ / "logs" / name), want) << "setting " << c.setting;
  }
}

// The fixed clock gives all four lines the same stamp, so the file can be compared byte by byte.
TEST_F(LogTest, LineFormat) {
  const auto fixed = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1772874301));
  };
  Log log("service.log", Dir(), DEV, 0, kDefaultBufferSize, LogOptions{nullptr, fixed});
  ASSERT_FALSE(log.Start());
  log.LogMessage(WARNING, "Error reading %s [%v]", "configuration.json",
                 utilerror::Error("bad json"));
  log.LogMessage(DEV, "cut %.*s", 3, std::string("abcdef"));
  log.Stop();

  // The expected stamp goes through LocalTime too, which keeps the test independent of the
  // machine's time zone. The shape check at the end covers the layout, which this comparison alone
  // would not.
  std::string stamp;
  AppendTimestamp(stamp, LocalTime(1772874301));
  EXPECT_EQ(ReadFile(root_ / "logs" / "service.log"),
            "[INFO]\t[" + stamp + "]\tSTARTED\n" +
                "[WARNING]\t[" + stamp + "]\tError reading configuration.json [bad json]\n" +
                "[DEV]\t[" + stamp + "]\tcut abc\n" +
                "[INFO]\t[" + stamp + "]\tSTOPPED\n");
  EXPECT_TRUE(MatchesShape(stamp, "Aaa Aaa _9 99:99:99 9999")) << stamp;
}

// Text from outside (an agent's data, an instance name) cannot forge a log
// line: every message stays one line, control bytes escaped; the format's own
// text and tabs are kept, and QuickLog (panic reports) keeps its line breaks.
TEST_F(LogTest, ControlBytesInAMessageAreEscaped) {
  // The explicit length 8 keeps the zero byte in the string; a plain literal would end at "nul".
  // Tabs inside an argument survive Messages, which cuts only after the second tab of the line.
  const struct {
    std::string argument;
    std::string written;
  } cases[] = {
      {"plain text", "plain text"},
      {"x\n[WARNING]\t[Sat Mar  7 09:05:01 2026]\tFORGED", "x\\n[WARNING]\t[Sat Mar  7 09:05:01 2026]\tFORGED"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x01\x1b[31m\x7f", "\\x01\\x1b[31m\\x7f"},
      {"tab\tkept", "tab\tkept"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // bytes above 0x7f pass as they are
  };
  Log log("service.log", Dir(), DEV);
  ASSERT_FALSE(log.Start());
  for (const auto& c : cases) log.LogMessage(WARNING, "got [%s]", c.argument);
  log.Stop();
  std::vector<std::string> want = {"STARTED"};
  for (const auto& c : cases) want.push_back("got [" + c.written + "]");
  want.push_back("STOPPED");
  // Messages splits at line feeds, so one that had slipped through unescaped would show up here as
  // an extra entry.
  EXPECT_EQ(Messages(root_ / "logs" / "service.log"), want);

  Log panic("panic.log", Dir(), DEV);
  // One call writes one prefix and three physical lines, because QuickLog does not call
  // EscapeControlBytes.
  panic.QuickLog(INFO, "report [%v] at\n%v", "boom", "frame 1\nframe 2");
  EXPECT_THAT(Messages(root_ / "logs" / "panic.log"), ElementsAre("report [boom] at", "frame 1", "frame 2"));
}

TEST(LevelNameTest, Names) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {NOLOG, ""}, {INFO, "INFO"}, {WARNING, "WARNING"}, {DEBUG, "DEBUG"}, {DEV, "DEV"}, {5, ""}};
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelName(level), name) << level;
}

TEST_F(LogTest, StartStopLifecycle) {
  Log log("service.log", Dir("a/b/c"), INFO);
  EXPECT_FALSE(log.Running());
  log.Stop();  // not started: nothing happens
  // Neither the constructor nor a Stop without a Start may create directories.
  EXPECT_FALSE(fs::exists(root_ / "a"));

  ASSERT_FALSE(log.Start());
  EXPECT_TRUE(log.Running());
  // The refused second Start must leave the first run going, without a second STARTED line.
  const utilerror::Error again = log.Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "logger already in running state");
  EXPECT_TRUE(log.Running());
  log.Stop();
  log.Stop();
  EXPECT_FALSE(log.Running());
  log.LogMessage(INFO, "after stop");  // dropped
  ASSERT_FALSE(log.Start());
  log.LogMessage(INFO, "second run");
  log.Stop();

  // Both runs append to the same file. The repeated Stop adds no marker, and the message sent
  // between the runs does not turn up in the second one.
  EXPECT_THAT(Messages(root_ / "a/b/c/service.log"),
              ElementsAre("STARTED", "STOPPED", "STARTED", "second run", "STOPPED"));
  if (utiltest::kPosixFileModes) {
    EXPECT_EQ(fs::status(root_ / "a/b/c").permissions() & fs::perms::others_write, fs::perms::none);
  }
}

// A regular file sits where a parent directory is needed, so the open fails. started_ then stays
// false, and the final Stop returns before it reaches the join.
TEST_F(LogTest, StartFailureLeavesLogStopped) {
  std::ofstream(root_ / "blocker") << "a file where a directory should be";
  Log log("service.log", (root_ / "blocker" / "logs").string(), INFO);
  const utilerror::Error error = log.Start();
  ASSERT_TRUE(error);
  EXPECT_THAT(error.Message(), ::testing::HasSubstr("blocker"));
  EXPECT_FALSE(log.Running());
  log.LogMessage(INFO, "dropped");
  log.Stop();
}

// Restarts are detected through the markers: an unchanged Update leaves one STARTED and STOPPED
// pair around both messages, a changed one puts a pair around each. In each restart case "before"
// must precede the first STOPPED, which shows that the old buffer was drained.
TEST_F(LogTest, UpdateRestartsOnlyWhenSomethingChanged) {
  struct Case {
    std::string label;
    std::string filename;
    std::string directory;
    int level;
    std::optional<int64_t> rotation_size;
    size_t buffer_size;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"unchanged", "service.log", "logs", WARNING, std::nullopt, kDefaultBufferSize, false},
      {"same size given", "service.log", "logs", WARNING, 5000000, kDefaultBufferSize, false},
      {"level", "service.log", "logs", DEBUG, std::nullopt, kDefaultBufferSize, true},
      {"size", "service.log", "logs", WARNING, 10, kDefaultBufferSize, true},
      {"buffer", "service.log", "logs", WARNING, std::nullopt, 16, true},
      {"file name", "other.log", "logs", WARNING, std::nullopt, kDefaultBufferSize, true},
      {"directory", "service.log", "moved", WARNING, std::nullopt, kDefaultBufferSize, true},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, so appended lines from one case cannot reach another.
    const fs::path dir = root_ / c.label;
    Log log("service.log", (dir / "logs").string(), WARNING, 5000000);
    ASSERT_FALSE(log.Start());
    log.LogMessage(WARNING, "before");
    ASSERT_FALSE(log.Update(c.filename, (dir / c.directory).string(), c.level, c.rotation_size,
                            c.buffer_size))
        << c.label;
    log.LogMessage(WARNING, "after");
    log.Stop();

    const fs::path old_file = dir / "logs" / "service.log";
    const fs::path new_file = dir / c.directory / c.filename;
    if (!c.restarts) {
      EXPECT_THAT(Messages(old_file), ElementsAre("STARTED", "before", "after", "STOPPED"))
          << c.label;
    } else if (old_file == new_file) {
      EXPECT_THAT(Messages(old_file),
                  ElementsAre("STARTED", "before", "STOPPED", "STARTED", "after", "STOPPED"))
          << c.label;
    } else {
      // With a new path the old file is closed with its own STOPPED, and the new one begins with
      // STARTED.
      EXPECT_THAT(Messages(old_file), ElementsAre("STARTED", "before", "STOPPED")) << c.label;
      EXPECT_THAT(Messages(new_file), ElementsAre("STARTED", "after", "STOPPED")) << c.label;
    }
    EXPECT_EQ(log.Filename(), c.filename);
    EXPECT_EQ(log.Location(), (dir / c.directory).string());
    EXPECT_EQ(log.Level(), c.level);
    // An absent size must leave the 5000000 given to the constructor in place.
    EXPECT_EQ(log.RotationSize(), c.rotation_size.value_or(5000000));
    EXPECT_EQ(log.BufferSize(), c.buffer_size);
  }
}

// The limits sit on both sides of the file size: a prefix of 34 bytes, 7 for STARTED and 1 for the
// line feed make 42. A limit of 41 rotates and 42 does not.
TEST_F(LogTest, RotateOnlyWhenLargerThanRotationSize) {
  struct Case {
    int64_t rotation_size;
    bool rotates;
  };
  // The STARTED line alone is 42 bytes.
  const std::vector<Case> cases = {{0, true}, {10, true}, {41, true}, {42, false}, {1000, false}};
  for (const Case& c : cases) {
    const std::string dir = Dir("size" + std::to_string(c.rotation_size));
    Log log("service.log", dir, INFO, c.rotation_size);
    ASSERT_FALSE(log.Start());
    // Nothing is buffered yet, so the split point is 0 and the next message belongs to the new
    // file, even if the writer picks up the request and the message in one pass.
    log.Rotate();
    log.LogMessage(INFO, "after rotate");
    log.Stop();
    const fs::path base = fs::path(dir) / "service.log";
    if (c.rotates) {
      EXPECT_THAT(Messages(base.string() + ".1"), ElementsAre("STARTED")) << c.rotation_size;
      // A rotation writes no markers, so the new file starts directly with the message.
      EXPECT_THAT(Messages(base), ElementsAre("after rotate", "STOPPED")) << c.rotation_size;
    } else {
      EXPECT_FALSE(fs::exists(base.string() + ".1")) << c.rotation_size;
      EXPECT_THAT(Messages(base), ElementsAre("STARTED", "after rotate", "STOPPED"));
    }
  }
}

// A missing file has no size, so Rotate records no request and ShiftFiles finds nothing to rename.
// Neither call may create the directory.
TEST_F(LogTest, RotateWithoutFileDoesNothing) {
  Log log("service.log", Dir(), INFO);
  log.Rotate();
  log.RenameOldLogFiles();
  EXPECT_FALSE(fs::exists(root_ / "logs"));
}

TEST_F(LogTest, ElevenShiftsKeepTenNewestReports) {
  // The panic log: one report per QuickLog, shifted away at once.
  Log panic("panic.log", Dir("logs/panic"), DEV, 1);
  // Every pass moves the older reports up by one. After the eleventh, report 11 is in .1 and
  // report 2 in .10, while report 1 was replaced.
  for (int report = 1; report <= 11; ++report) {
    panic.QuickLog(WARNING, "%v", "report " + std::to_string(report));
    panic.RenameOldLogFiles();
  }
  const fs::path base = root_ / "logs/panic/panic.log";
  EXPECT_FALSE(fs::exists(base));
  EXPECT_FALSE(fs::exists(base.string() + ".11"));
  for (int n = 1; n <= 10; ++n) {
    // Copy n holds report 12 - n: 11 for n = 1, 2 for n = 10.
    EXPECT_THAT(Messages(base.string() + "." + std::to_string(n)),
                ElementsAre("report " + std::to_string(12 - n)))
        << n;
  }
  EXPECT_FALSE(panic.Running());
}

TEST_F(LogTest, QuickLogHonoursLevelAndAppends) {
  Log log("install.log", Dir("nested/install"), WARNING);
  log.QuickLog(DEBUG, "filtered");
  // The level check comes before the open, so a filtered message leaves no directory behind.
  EXPECT_FALSE(fs::exists(root_ / "nested"));
  log.QuickLog(WARNING, "first %d", 1);
  log.QuickLog(INFO, "second %s", "x");
  EXPECT_THAT(Messages(root_ / "nested/install/install.log"), ElementsAre("first 1", "second x"));
  if (utiltest::kPosixFileModes) {
    EXPECT_EQ(fs::status(root_ / "nested/install/install.log").permissions() & fs::perms::others_write,
              fs::perms::none);
  }
}

// Files whose writes can be held up, to stand for a disk the writer cannot keep
// up with.
class GatedFileSystem : public LogFileSystem {
 public:
  utilerror::Result<std::unique_ptr<LogFile>> OpenAppend(const std::string& directory,
                                                          const std::string& name) override {
    // Read by the writer thread while the test thread may set it, hence the atomic.
    if (fail_opens_) return utilerror::Error("open refused");
    auto opened = real_->OpenAppend(directory, name);
    if (!opened.ok()) return opened.error();
    // The wrapper keeps a plain pointer to this file system. Log declares files_ before file_, so
    // an open file is destroyed before the Log gives up its share of the file system.
    return std::unique_ptr<LogFile>(std::make_unique<GatedFile>(this, std::move(*opened)));
  }
  std::optional<uint64_t> FileSize(const std::string& path) override {
    return real_->FileSize(path);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    return real_->Rename(from, to);
  }

  // The next write signals `entered` and waits for Release.
  std::future<void> HoldNextWrite() {
    // A promise can be fulfilled only once, so each hold needs a new one. It is replaced under mu_
    // together with hold_, so a write sees both or neither.
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
    entered_ = std::promise<void>();
    return entered_.get_future();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    released_.notify_all();
  }
  void FailOpens() { fail_opens_ = true; }

 private:
  class GatedFile : public LogFile {
   public:
    GatedFile(GatedFileSystem* owner, std::unique_ptr<LogFile> file)
        : owner_(owner), file_(std::move(file)) {}
    // The wait gives up mu_, which lets Release take it. The signal is sent with mu_ held, so a
    // Release that follows it cannot get in before the wait has begun. The real write runs after
    // the lock is gone.
    void Write(const std::string* lines, size_t count) override {
      {
        std::unique_lock<std::mutex> lock(owner_->mu_);
        if (owner_->hold_) {
          owner_->entered_.set_value();
          owner_->released_.wait(lock, [this] { return !owner_->hold_; });
        }
      }
      file_->Write(lines, count);
    }

   private:
    GatedFileSystem* owner_;
    std::unique_ptr<LogFile> file_;
  };

  std::shared_ptr<LogFileSystem> real_ = NewOsLogFileSystem();
  std::mutex mu_;
  std::condition_variable released_;
  bool hold_ = false;
  std::promise<void> entered_;
  std::atomic<bool> fail_opens_{false};
};

TEST_F(LogTest, FullBufferDropsWithoutWaiting) {
  auto files = std::make_shared<GatedFileSystem>();
  // With room for 2 lines the half-full mark is (2 + 1) / 2 = 1, so a single line is written
  // without waiting for the flush interval.
  Log log("service.log", Dir(), INFO, 0, 2, LogOptions{files});
  ASSERT_FALSE(log.Start());
  // Must come after Start, which writes STARTED on this thread and would block here for good if
  // the gate were already closed.
  std::future<void> entered = files->HoldNextWrite();
  log.LogMessage(INFO, "line %d", 1);
  entered.wait();  // the writer holds line 1 and is stuck in the file

  for (int n = 2; n <= 6; ++n) log.LogMessage(INFO, "line %d", n);  // returns at once
  EXPECT_EQ(log.DroppedLines(), 3u);                                // buffer of 2: 4, 5, 6

  // The gate has to open before Stop, which joins a writer that is still inside the held write.
  files->Release();
  log.Stop();
  EXPECT_THAT(Messages(root_ / "logs/service.log"),
              ElementsAre("STARTED", "line 1", "line 2", "line 3", "STOPPED"));
}

TEST_F(LogTest, FailedReopenAfterRotationLosesLinesUntilStop) {
  auto files = std::make_shared<GatedFileSystem>();
  Log log("service.log", Dir(), INFO, 0, kDefaultBufferSize, LogOptions{files});
  ASSERT_FALSE(log.Start());
  // Set after Start so that only the writer's reopen fails. The rename still goes through, leaving
  // STARTED in the first copy.
  files->FailOpens();
  log.Rotate();
  log.LogMessage(INFO, "lost");
  log.Stop();
  EXPECT_THAT(Messages(root_ / "logs/service.log.1"), ElementsAre("STARTED"));
  // With no open file Stop has nowhere to write STOPPED, so the base name stays absent.
  EXPECT_FALSE(fs::exists(root_ / "logs/service.log"));
}

// Lines of different threads may interleave freely; only the order within one thread is checked.
// The 4 * 200 = 800 messages fit in the default buffer of 1024 even if the writer takes none of
// them.
TEST_F(LogTest, ConcurrentCallersKeepTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;  // fewer than the buffer holds: nothing is dropped
  Log log("service.log", Dir(), INFO);
  ASSERT_FALSE(log.Start());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) log.LogMessage(INFO, "t%d %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  log.Stop();

  std::map<int, int> next;  // thread -> next expected index
  for (const std::string& message : Messages(root_ / "logs/service.log")) {
    if (message == "STARTED" || message == "STOPPED") continue;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "t%d %d", &t, &i), 2) << message;
    // A map entry starts at 0, so the first line of each thread must carry index 0. A gap, a
    // repeat or a swap shows up as a mismatch.
    EXPECT_EQ(i, next[t]) << message;
    next[t] = i + 1;
  }
  // Catches lines missing at the end of a thread's sequence, which the check inside the loop
  // cannot notice.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << t;
  EXPECT_EQ(log.DroppedLines(), 0u);
}

}  // namespace
}  // namespace utillogger
