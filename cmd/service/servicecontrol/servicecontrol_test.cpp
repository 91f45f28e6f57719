#include "cmd/service/servicecontrol/servicecontrol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fake_service_support.h"
#include "pkg/utiltest/temp_root.h"

namespace servicecontrol {
namespace {

using platform::ChangeRequest;
using platform::ControlCode;
using platform::EventEntry;
using platform::FakeServiceSupport;
using platform::ServiceState;
using platform::ServiceStatus;

constexpr std::chrono::milliseconds kNoDelay{1};

ServiceStatus S(ServiceState state, uint32_t accepts = platform::kAcceptNone) {
  ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

ChangeRequest C(ControlCode cmd, uint32_t context = 0, ServiceStatus current = {}) {
  ChangeRequest r;
  r.cmd = cmd;
  r.context = context;
  r.current_status = current;
  return r;
}

EventEntry Info(std::string text) { return {EventEntry::kInfo, 1, std::move(text)}; }
EventEntry Err(std::string text) { return {EventEntry::kError, 1, std::move(text)}; }

const ServiceStatus kStart = S(ServiceState::kStartPending);
const ServiceStatus kRunning = S(ServiceState::kRunning, kAcceptedControls);
const ServiceStatus kPaused = S(ServiceState::kPaused, kAcceptedControls);
const ServiceStatus kStopPending = S(ServiceState::kStopPending);
const ServiceStatus kStopped = S(ServiceState::kStopped);

// Each case queues its control requests before the dispatcher runs, so the
// handler sees them in order and ends at the stop.
TEST(WindowssServiceTest, ControlSequences) {
  const ServiceStatus asked = S(ServiceState::kRunning, 0x7);
  struct Case {
    std::string name;
    std::vector<std::string> start_args;  // empty: the dispatcher's default
    std::vector<ChangeRequest> controls;
    std::vector<ServiceStatus> want_statuses;
    std::vector<EventEntry> want_events;
    int want_stops;
  } cases[] = {
      {"interrogate answered twice, then stop",
       {},
       {C(ControlCode::kInterrogate, 0, asked), C(ControlCode::kStop, 15)},
       {kStart, kRunning, asked, asked, kStopPending, kStopped},
       {Info("Starting QLMTBrightQuay service"), Info("QLMTBrightQuay-15"),
        Info("QLMTBrightQuay service stopped")},
       1},
      {"shutdown is a stop",
       {},
       {C(ControlCode::kShutdown, 3)},
       {kStart, kRunning, kStopPending, kStopped},
       {Info("Starting QLMTBrightQuay service"), Info("QLMTBrightQuay-3"),
        Info("QLMTBrightQuay service stopped")},
       1},
      {"pause and continue change only the state",
       {},
       {C(ControlCode::kPause), C(ControlCode::kContinue), C(ControlCode::kPause), C(ControlCode::kStop, 1)},
       {kStart, kRunning, kPaused, kRunning, kPaused, kStopPending, kStopped},
       {Info("Starting QLMTBrightQuay service"), Info("QLMTBrightQuay-1"),
        Info("QLMTBrightQuay service stopped")},
       1},
      {"unexpected controls give an error entry and the handler goes on",
       {"QLMTBrightQuay", "-debug", "x"},
       {C(ControlCode::kParamChange), C(static_cast<ControlCode>(32)), C(ControlCode::kStop, 0)},
       {kStart, kRunning, kStopPending, kStopped},
       {Info("Starting QLMTBrightQuay service"), Err("unexpected control request #6"),
        Err("unexpected control request #32"), Info("QLMTBrightQuay--debug-x-0"),
        Info("QLMTBrightQuay service stopped")},
       1},
      {"controls after the stop are not taken",
       {},
       {C(ControlCode::kStop, 2), C(ControlCode::kPause), C(ControlCode::kStop, 4)},
       {kStart, kRunning, kStopPending, kStopped},
       {Info("Starting QLMTBrightQuay service"), Info("QLMTBrightQuay-2"),
        Info("QLMTBrightQuay service stopped")},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceSupport fake;
    if (!c.start_args.empty()) fake.SetStartArgs(c.start_args);
    for (const ChangeRequest& r : c.controls) fake.SendControl(r);
    int stops = 0;
    size_t statuses_at_stop = 0;
    RunWindowsService(
        fake, "QLMTBrightQuay",
        [&] {
          ++stops;
          statuses_at_stop = fake.Statuses().size();
        },
        kNoDelay);
    EXPECT_EQ(fake.Statuses(), c.want_statuses);
    EXPECT_EQ(fake.Events(), c.want_events);
    EXPECT_EQ(stops, c.want_stops);
    // The stop is asked for before stop pending is reported.
    EXPECT_EQ(statuses_at_stop + 2, c.want_statuses.size());
    EXPECT_TRUE(fake.EventLogClosed());
    EXPECT_EQ(fake.RunNames(), std::vector<std::string>{"QLMTBrightQuay"});
  }
}

TEST(RunWindowsServiceTest, DispatcherFailureIsAnErrorEntry) {
  FakeServiceSupport fake;
  fake.SetRunError(utilerror::Error("The service process could not connect to the service controller."));
  fake.SendControl(C(ControlCode::kStop, 9));
  RunWindowsService(fake, "BrackenHubBrightQuay", [] {}, kNoDelay);
  EXPECT_EQ(fake.Events(),
            (std::vector<EventEntry>{
                Info("Starting BrackenHubBrightQuay service"), Info("BrackenHubBrightQuay-9"),
                Err("BrackenHubBrightQuay service failed: The service process could not connect to the "
                    "service controller.")}));
  EXPECT_TRUE(fake.EventLogClosed());
}

TEST(RunWindowsServiceTest, NoEventSourceMeansNoDispatcher) {
  FakeServiceSupport fake;
  fake.SetOpenEventLogError(utilerror::Error("access denied"));
  int stops = 0;
  RunWindowsService(fake, "svc", [&] { ++stops; }, kNoDelay);
  EXPECT_TRUE(fake.RunNames().empty());
  EXPECT_TRUE(fake.Events().empty());
  EXPECT_TRUE(fake.Statuses().empty());
  EXPECT_EQ(stops, 0);
}

TEST(StartServiceManagerTest, RunsOnlyUnderTheServiceManager) {
  utiltest::TempRoot dir;
  struct Case {
    std::string name;
    utilerror::Result<bool> is_service;
    bool want_run;
    std::string want_log;  // a text the service log must hold ("" : none)
  } cases[] = {
      {"console", false, false, ""},
      {"service", true, true, ""},
      {"question failed", utilerror::Error("no access"), false,
       "Failed to determine if running as service [no access]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path logdir = dir / c.name;
    utillogger::Log log("service.log", logdir.string(), utillogger::WARNING);
    ASSERT_FALSE(log.Start());
    FakeServiceSupport fake;
    fake.SetIsService(c.is_service);
    fake.SendControl(C(ControlCode::kStop, 1));
    StartServiceManager(fake, log, "QLMTBrightQuay", [] {}, kNoDelay);
    log.Stop();
    EXPECT_EQ(!fake.RunNames().empty(), c.want_run);
    EXPECT_EQ(fake.Events().empty(), !c.want_run);
    std::string text = utiltest::ReadFile(logdir / "service.log");
    if (c.want_log.empty()) {
      EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("[WARNING]\t"), std::string::npos) << text;
      EXPECT_NE(text.find(c.want_log), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace servicecontrol
