#include "cmd/service/lifecycle/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "cmd/service/lifecycle/startup.h"
#include "cmd/service/lifecycle/test_support.h"
#include "pkg/utiltest/ports.h"
#include "pkg/utilstd/os.h"

namespace lifecycle {
namespace {

using namespace lifecycle::testing;

fs::path PanicLog(const fs::path& root) { return root / "logs" / "panic" / "panic.log"; }

void StartLogAtWarning(ServiceContext& ctx) {
  // The context's service log: WARNING (INFO and WARNING lines) under
  // installation root + "logs" + "service".
  ASSERT_FALSE(ctx.servicelogger.Start());
}

std::string StopAndReadLog(ServiceContext& ctx) {
  ctx.servicelogger.Stop();
  return ReadFile(fs::path(ctx.INSTALLATION_ROOT()) / "logs" / "service" / "service.log");
}

TEST(PanicListenerTest, OneFilePerReportNewestFirst) {
  InstallRoot root;
  platform::FakeServiceSupport fake;
  ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
  std::thread listener([&] { StartPanicListener(ctx); });
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(ctx.channel_panic.Send("report " + std::to_string(i)));
  ctx.channel_panic.Close();
  listener.join();

  EXPECT_FALSE(fs::exists(PanicLog(root)));
  std::string newest = ReadFile(PanicLog(root).string() + ".1");
  EXPECT_TRUE(newest.starts_with("[WARNING]\t[")) << newest;
  EXPECT_TRUE(newest.ends_with("]\treport 12\n")) << newest;
  EXPECT_EQ(Count(newest, "\n"), 1u);
  for (int n = 2; n <= 10; ++n) {
    std::string text = ReadFile(PanicLog(root).string() + "." + std::to_string(n));
    EXPECT_TRUE(text.ends_with("]\treport " + std::to_string(13 - n) + "\n")) << n << ": " << text;
  }
  EXPECT_FALSE(fs::exists(PanicLog(root).string() + ".11"));
}

// The flag is looked at after a report: the report that follows the stop is
// still written, then the listener ends.
TEST(PanicListenerTest, EndsAfterTheReportThatFollowsTheStop) {
  InstallRoot root;
  platform::FakeServiceSupport fake;
  ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
  std::thread listener([&] { StartPanicListener(ctx); });
  ASSERT_TRUE(Eventually([&] { return ctx.shutdownhandler.Size() == 1; }));
  StopService(ctx);
  ASSERT_TRUE(ctx.channel_panic.Send(std::string(kShutdownReport)));
  listener.join();
  EXPECT_TRUE(ReadFile(PanicLog(root).string() + ".1").ends_with("]\tgracefully shutting down process\n"));
}

TEST(PanicListenerTest, EndsWhenTheQueueIsClosed) {
  InstallRoot root;
  platform::FakeServiceSupport fake;
  ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
  std::thread listener([&] { StartPanicListener(ctx); });
  ctx.channel_panic.Close();
  listener.join();
  EXPECT_FALSE(fs::exists(PanicLog(root).string() + ".1"));
}

// A task that throws is restarted, its failure written once to the panic
// log; the service still stops in order.
TEST(StartServiceTest, FailingTaskIsRestartedWithOneReport) {
  InstallRoot root;
  platform::FakeServiceSupport fake;
  ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
  StartLogAtWarning(ctx);

  std::atomic<int> runs{0};
  std::atomic<bool> second_run_stopped{false};
  Components components;
  components.data_segregator = [&](ServiceContext& c) {
    if (++runs == 1) throw std::runtime_error("segregator broke");
    // The restarted task is slow to take its flag: the stop comes first and
    // must still reach it.
    EXPECT_TRUE(Eventually([&] { return c.StopRequested(); }));
    auto flag = c.shutdownhandler.GetListener("sl_datasegregator");
    Eventually([&] { return !flag->Running(); }, std::chrono::seconds(5));
    second_run_stopped = !flag->Running();
  };
  std::thread main_task([&] { StartService(ctx, components); });
  ASSERT_TRUE(Eventually([&] { return runs.load() >= 2 && fs::exists(PanicLog(root).string() + ".1"); }));
  StopService(ctx);
  main_task.join();
  ctx.tasks.JoinAll();

  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(second_run_stopped.load());
  // Reports: the failure, then the shutdown report.
  std::string failure = ReadFile(PanicLog(root).string() + ".2");
  EXPECT_NE(failure.find("\tretrying function execution, panic [segregator broke] triggered at\n"),
            std::string::npos)
      << failure;
  EXPECT_NE(ReadFile(PanicLog(root).string() + ".1").find("\tgracefully shutting down process\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(PanicLog(root).string() + ".3"));

  std::string log = StopAndReadLog(ctx);
  EXPECT_NE(log.find("[INFO]\t"), std::string::npos);
  EXPECT_NE(log.find("\tStarting service [1.0.2.0]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tStopping service\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\tSTOPPED\n")) << log;
}

// A duty's end may be the last thing its owner waits for: the owner can
// destroy the counter the moment it sees zero, so End must not touch it after
// that (a sanitizer reports the use after free otherwise).
TEST(TaskCounterTest, OwnerMayGoAsSoonAsItSeesIdle) {
  for (int i = 0; i < 200; ++i) {
    auto counter = std::make_unique<TaskCounter>();
    counter->Begin();
    std::thread duty([c = counter.get()] { c->End(); });
    ASSERT_TRUE(counter->WaitIdle(std::chrono::seconds(20)));
    counter.reset();
    duty.join();
  }
}

TEST(StartServiceTest, StopBeforeTheLoopStartsEndsAtOnce) {
  InstallRoot root;
  platform::FakeServiceSupport fake;
  ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
  StopService(ctx);
  StartService(ctx, Components{});
  ctx.tasks.JoinAll();
  EXPECT_TRUE(ctx.StopRequested());
}

// Under the service manager, a stop request stops the service.
TEST(StartServiceTest, ServiceManagerStopRequestStopsTheService) {
  InstallRoot root;
  platform::FakeServiceSupport fake;
  fake.SetIsService(true);
  ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
  StartLogAtWarning(ctx);
  std::thread main_task([&] { StartService(ctx, Components{}); });
  ASSERT_TRUE(fake.WaitForStatusCount(2));
  platform::ChangeRequest stop;
  stop.cmd = platform::ControlCode::kStop;
  stop.context = 15;
  fake.SendControl(stop);
  main_task.join();
  ctx.MarkRunEnded();  // as Run does after the main task: the stop request then returns
  ctx.tasks.JoinAll();
  EXPECT_EQ(fake.RunNames(), std::vector<std::string>{ctx.configuration.Current()->PACKAGE_NAME});
  std::string log = StopAndReadLog(ctx);
  EXPECT_NE(log.find("\tStopping service\n"), std::string::npos) << log;
  ASSERT_FALSE(fake.Events().empty());
  EXPECT_EQ(fake.Events()[1].text, ctx.configuration.Current()->PACKAGE_NAME + "-15");
}

// The manager may end the process as soon as it hears "stopped": by then the
// service has written its last line.
TEST(StartServiceTest, ServiceManagerHearsStoppedAfterTheLastLogLine) {
  InstallRoot root;
  const std::vector<int> ports = utiltest::FreePorts(2);
  WriteFile(root / "conf" / "configuration.json", ConfigurationJson(ports[0], ports[1]));
  platform::FakeServiceSupport fake;
  fake.SetIsService(true);
  ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
  EnvironmentSource no_probes;
  no_probes.probes.base_url.clear();
  std::thread main_task([&] { lifecycle::Run(ctx, Components{}, no_probes); });
  ASSERT_TRUE(fake.WaitForStatusCount(2));
  platform::ChangeRequest stop;
  stop.cmd = platform::ControlCode::kStop;
  fake.SendControl(stop);
  ASSERT_TRUE(fake.WaitForStatusCount(4));
  EXPECT_EQ(fake.Statuses().back().state, platform::ServiceState::kStopped);
  // Read the moment "stopped" was reported, before the main task is joined.
  const std::string log = ReadFile(root / "logs" / "service" / "service.log");
  EXPECT_TRUE(log.ends_with("\tSTOPPED\n")) << log;
  main_task.join();
  EXPECT_TRUE(ctx.WaitServiceManagerEnded(std::chrono::seconds(10)));
  ctx.tasks.JoinAll();
}

TEST(PollIntervalTaskTest, DutiesRunEveryIntervalPlusOneTick) {
  struct Case {
    int64_t interval;
  } cases[] = {{0}, {-5}, {2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    InstallRoot root;
    platform::FakeServiceSupport fake;
    ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
    serviceconfig::ServiceConfig config = *ctx.configuration.Current();
    config.exporterconfiguration.Service_polling_interval = c.interval;
    ctx.configuration.Publish(config);

    std::mutex mu;
    std::vector<std::string> order;
    std::atomic<int> cm{0}, apm{0};
    Components components;
    components.send_custom_metrics = [&](ServiceContext&) { ++cm; };
    components.send_apm_data = [&](ServiceContext&) {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back("apm");
      throw std::runtime_error("send failed");  // does not keep the next step from running
    };
    components.update_instance_state = [&](ServiceContext&) {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back("state");
      ++apm;
    };
    std::thread panic([&] { StartPanicListener(ctx); });
    std::thread poller([&] { ExecuteEveryPollIntervalTask(ctx, components); });
    ASSERT_TRUE(Eventually([&] { return cm.load() >= 3 && apm.load() >= 3; }));
    StopService(ctx);
    poller.join();
    // As at the end of the service: closing the panic queue releases duties
    // still waiting to hand over a report to a listener that has ended.
    ctx.channel_panic.Close();
    panic.join();
    ASSERT_TRUE(ctx.duties.WaitIdle(std::chrono::seconds(20)));
    std::lock_guard<std::mutex> lock(mu);
    // Cycles may overlap (each starts without waiting for the last), but
    // within a cycle the state step follows its send step.
    int sends = 0, states = 0;
    for (const std::string& step : order) {
      (step == "apm" ? sends : states)++;
      EXPECT_LE(states, sends);
    }
    EXPECT_NE(ReadFile(PanicLog(root).string() + ".1").find("function execution stopped, panic [send failed]"),
              std::string::npos);
  }
}

TEST(PollIntervalTaskTest, IntervalIsReadAtEveryPass) {
  InstallRoot root;
  platform::FakeServiceSupport fake;
  ServiceContext ctx(PathsOf(root), ShortTiming(), fake);
  serviceconfig::ServiceConfig config = *ctx.configuration.Current();
  config.exporterconfiguration.Service_polling_interval = 1000000;  // never within this test
  ctx.configuration.Publish(config);
  std::atomic<int> sends{0};
  Components components;
  components.send_custom_metrics = [&](ServiceContext&) { ++sends; };
  std::thread poller([&] { ExecuteEveryPollIntervalTask(ctx, components); });
  config.exporterconfiguration.Service_polling_interval = 0;
  ctx.configuration.Publish(config);
  ASSERT_TRUE(Eventually([&] { return sends.load() >= 2; }));
  StopService(ctx);
  poller.join();
}

class MinuteTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<ServiceContext>(PathsOf(root_), ShortTiming(), fake_);
    file_ = root_ / "conf" / "configuration.json";
    WriteFile(file_, ConfigurationJson(20021, 20022, 60));
    ASSERT_FALSE(serviceconfig::ReadConfigurationFile(ctx_->configuration, ctx_->servicelogger));
  }

  // Moves the file's time away from the loaded one.
  void Touch(int64_t plus_ms) {
    utilerror::Result<int64_t> now = utilstd::FileModifiedMillis(file_.string());
    ASSERT_TRUE(now.ok()) << now.error().Message();
    ASSERT_FALSE(utilstd::SetFileModifiedMillis(file_.string(), *now + plus_ms));
  }

  InstallRoot root_;
  fs::path file_;
  platform::FakeServiceSupport fake_;
  std::unique_ptr<ServiceContext> ctx_;
};

TEST_F(MinuteTaskTest, ReloadsOnlyWhenTheFileTimeChanged) {
  StartLogAtWarning(*ctx_);
  ExecuteEveryMinuteTask(*ctx_);  // unchanged: nothing read
  WriteFile(file_, ConfigurationJson(20021, 20022, 7));
  Touch(1500);
  ExecuteEveryMinuteTask(*ctx_);
  ExecuteEveryMinuteTask(*ctx_);  // unchanged again
  std::string log = StopAndReadLog(*ctx_);

  auto current = ctx_->configuration.Current();
  EXPECT_EQ(current->exporterconfiguration.Service_polling_interval, 7);
  auto modified = utilstd::FileModifiedMillis(file_.string());
  ASSERT_TRUE(modified.ok());
  EXPECT_EQ(current->exporterconfiguration.Last_modified_time, *modified);
  EXPECT_EQ(Count(log, "\tConfiguration file has been modified at [" + std::to_string(*modified) + "] \n"), 1u)
      << log;
  EXPECT_EQ(Count(log, "\tReading configuration.json\n"), 1u) << log;
}

// A requested reload (SIGHUP) reads the file even when its time is unchanged.
TEST_F(MinuteTaskTest, RequestedReloadReadsAnUnchangedFile) {
  StartLogAtWarning(*ctx_);
  const utilerror::Result<int64_t> loaded_time = utilstd::FileModifiedMillis(file_.string());
  ASSERT_TRUE(loaded_time.ok());
  WriteFile(file_, ConfigurationJson(20021, 20022, 9));
  ASSERT_FALSE(utilstd::SetFileModifiedMillis(file_.string(), *loaded_time));
  ExecuteEveryMinuteTask(*ctx_);
  EXPECT_EQ(ctx_->configuration.Current()->exporterconfiguration.Service_polling_interval, 60);
  ReloadConfiguration(*ctx_, ReloadTrigger::kRequested);
  EXPECT_EQ(ctx_->configuration.Current()->exporterconfiguration.Service_polling_interval, 9);
  std::string log = StopAndReadLog(*ctx_);
  EXPECT_EQ(Count(log, "\tReading configuration.json\n"), 1u) << log;
  EXPECT_EQ(Count(log, "\tConfiguration file has been modified at ["), 0u) << log;
}

TEST_F(MinuteTaskTest, UnreadableFileIsReportedAtEveryDuty) {
  StartLogAtWarning(*ctx_);
  WriteFile(file_, "{\"agent.status.port\": \"not a number\"");
  Touch(1500);
  ExecuteEveryMinuteTask(*ctx_);
  ExecuteEveryMinuteTask(*ctx_);
  fs::remove(file_);
  ExecuteEveryMinuteTask(*ctx_);
  std::string log = StopAndReadLog(*ctx_);
  EXPECT_EQ(Count(log, "[WARNING]\t"), 3u) << log;
  EXPECT_EQ(Count(log, "\tError reading configuration.json ["), 2u) << log;
  EXPECT_EQ(Count(log, "\tconfiguration.json not found [stat " + file_.string() + ": No such file or directory]\n"),
            1u)
      << log;
  // The service goes on with the values it had.
  EXPECT_EQ(ctx_->configuration.Current()->exporterconfiguration.Agent_status_port, 20021);
}

TEST_F(MinuteTaskTest, AsksTheServiceLogToRotate) {
  // A rotation size of 0 rotates any non-empty file at the next check.
  ASSERT_FALSE(ctx_->servicelogger.Update(std::string(kServiceLogName),
                                          (root_ / "logs" / "service").string(), utillogger::WARNING, 0));
  ctx_->servicelogger.LogMessage(utillogger::INFO, "before the rotation");
  ExecuteEveryMinuteTask(*ctx_);
  ASSERT_TRUE(Eventually([&] { return fs::exists(root_ / "logs" / "service" / "service.log.1"); }));
  ctx_->servicelogger.Stop();
  EXPECT_NE(ReadFile(root_ / "logs" / "service" / "service.log.1").find("before the rotation"), std::string::npos);
}

}  // namespace
}  // namespace lifecycle
