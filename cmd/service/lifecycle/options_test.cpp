/*
 * Checks ParseCommandLine and Usage through tables of arguments with the expected fields, messages
 * or text. Accepted rows compare the whole result, so an option that disturbs a neighbour's
 * default is noticed too. Refused rows compare the exact error message, which makes the wording
 * part of what is tested.
 */
#include "cmd/service/lifecycle/options.h"

#include <gtest/gtest.h>

namespace lifecycle {
namespace {

using std::chrono::milliseconds;

// Covers both spellings of a value, "--name N" and "--name=N", also mixed in one call, and the
// empty argument list, which has to leave every default in place.
TEST(ParseCommandLineTest, Accepted) {
  struct Case {
    std::vector<std::string> args;
    milliseconds delay;
    milliseconds tick;
    bool help;
    // The members from here on have defaults, so a row lists them only when it changes one; to set
    // the read limit it must also spell out the budget and the window before it. The largest
    // budget, 1048576 MiB, is expected as 1 << 40 bytes.
    std::size_t budget = kAgentMemoryBudget;
    milliseconds async_window = asynchandler::kAsyncAssemblyWindow;
    milliseconds read_limit = agentport::kReadTimeLimit;
  } cases[] = {
      {{}, kStartDelay, kSupervisionTick, false},
      {{"--start-delay-ms", "0"}, milliseconds(0), kSupervisionTick, false},
      {{"--start-delay-ms=250", "--tick-ms", "20"}, milliseconds(250), milliseconds(20), false},
      {{"--tick-ms=1"}, kStartDelay, milliseconds(1), false},
      {{"--help"}, kStartDelay, kSupervisionTick, true},
      {{"-h", "--tick-ms", "5"}, kStartDelay, milliseconds(5), true},
      {{"--memory-budget-mib", "32"}, kStartDelay, kSupervisionTick, false, std::size_t{32} << 20},
      {{"--tick-ms=7", "--memory-budget-mib=1048576"}, kStartDelay, milliseconds(7), false, std::size_t{1} << 40},
      {{"--async-window-ms", "300", "--tick-ms=9"}, kStartDelay, milliseconds(9), false, kAgentMemoryBudget,
       milliseconds(300)},
      {{"--async-window-ms=1"}, kStartDelay, kSupervisionTick, false, kAgentMemoryBudget, milliseconds(1)},
      {{"--read-limit-ms", "150", "--tick-ms=9"}, kStartDelay, milliseconds(9), false, kAgentMemoryBudget,
       asynchandler::kAsyncAssemblyWindow, milliseconds(150)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseCommandLine(c.args);
    // Has to be an ASSERT, since the lines below dereference the result. It ends the test at the
    // first refused row, and the trace names that row's arguments.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->timing.start_delay, c.delay);
    EXPECT_EQ(got->timing.tick, c.tick);
    // No option sets the reload threshold, so it must keep its default in every row.
    EXPECT_EQ(got->timing.reload_threshold, kReloadThreshold);
    EXPECT_EQ(got->help, c.help);
    EXPECT_EQ(got->limits.agent_memory_budget, c.budget);
    EXPECT_EQ(got->timing.async_window, c.async_window);
    EXPECT_EQ(got->timing.agent_read_limit, c.read_limit);
    EXPECT_FALSE(got->status);
  }
}

// The word works alone and in first place only. With something behind it the message quotes the
// extra argument; behind an option it is read as an unknown option.
TEST(ParseCommandLineTest, StatusWord) {
  auto got = ParseCommandLine({"status"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->status);
  auto extra = ParseCommandLine({"status", "--tick-ms=5"});
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().Message(), "status takes no arguments, got \"--tick-ms=5\"");
  auto later = ParseCommandLine({"--tick-ms=5", "status"});
  ASSERT_FALSE(later.ok()) << "the word comes first";
  EXPECT_EQ(later.error().Message(), "unknown option \"status\"");
}

// The rows cover unknown names, missing values, text that is not a plain number, and values just
// outside a range: 0 and 1048577 lie on either side of the 1 to 1048576 MiB allowed.
TEST(ParseCommandLineTest, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"&"}, "unknown option \"&\""},
      {{"--verbose"}, "unknown option \"--verbose\""},
      {{"--tick-ms"}, "--tick-ms needs a value"},
      {{"--tick-ms", "0"}, "--tick-ms must be at least 1"},
      {{"--start-delay-ms", "-5"}, "--start-delay-ms needs a number of milliseconds, got \"-5\""},
      {{"--start-delay-ms=3s"}, "--start-delay-ms needs a number of milliseconds, got \"3s\""},
      {{"--tick-ms="}, "--tick-ms needs a number of milliseconds, got \"\""},
      {{"--memory-budget-mib", "0"}, "--memory-budget-mib needs a number of MiB from 1 to 1048576, got \"0\""},
      {{"--memory-budget-mib=1048577"},
       "--memory-budget-mib needs a number of MiB from 1 to 1048576, got \"1048577\""},
      {{"--memory-budget-mib=64M"}, "--memory-budget-mib needs a number of MiB from 1 to 1048576, got \"64M\""},
      {{"--memory-budget-mib"}, "--memory-budget-mib needs a value"},
      {{"--async-window-ms", "0"}, "--async-window-ms must be at least 1"},
      {{"--async-window-ms=2m"}, "--async-window-ms needs a number of milliseconds, got \"2m\""},
      {{"--async-window-ms"}, "--async-window-ms needs a value"},
      {{"--read-limit-ms", "0"}, "--read-limit-ms must be at least 1"},
      {{"--read-limit-ms=5s"}, "--read-limit-ms needs a number of milliseconds, got \"5s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = ParseCommandLine(c.args);
    // Guards the call of error() below, which needs a failed result.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The defaults are written as literal text instead of taken from the constants, so changing a
// default fails here until the expectation is changed too. "every 61 ticks" is the reload
// threshold of 60 plus one.
TEST(UsageTest, NamesTheOptionsAndTheirDefaults) {
  std::string text = Usage("service");
  for (const char* want : {"Usage: service [options]", "       service status\n", "--start-delay-ms N", "(default 3000)", "--tick-ms N",
                           "(default 1000)", "every 61 ticks", "--async-window-ms N", "(default 120000)",
                           "--read-limit-ms N", "(default 5000)",
                           "--memory-budget-mib N", "(default 256)",
                           "CLOUD_METADATA_URL"}) {
    // An EXPECT, so one run lists every missing piece.
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace lifecycle
