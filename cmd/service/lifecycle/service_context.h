// ServiceContext: the process-wide state of the service, created once by main
// and handed to every component by reference. Nothing here is a global.
//
// Members are declared in the order the start-up creates them, so the
// constructor builds them in that order (it does no I/O: files are written and
// logs started by the start-up steps, see startup.h):
//   panic queue, paths, logs, stop flags, configuration store, environment,
//   shared queues/maps/sets, the update flag, the health counters.
//
// The components that run on the service's tasks (agent ports, processors,
// send duties) are supplied as Components: start-up slots that take the
// context. An empty slot is simply not started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/service/agentport/listener.h"
#include "cmd/service/asynchandler/handler.h"
#include "cmd/service/serviceconfig/config.h"
#include "cmd/service/datachannel/apmdispatch.h"
#include "cmd/service/datachannel/cmdispatch.h"
#include "cmd/service/datachannel/storage.h"
#include "cmd/service/health/counters.h"
#include "internal/apm/inputdata/transactiondata/apmdata.h"
#include "internal/cm/outputdata/datalakemetrics/datalakemetrics.h"
#include "internal/exporter/environmentdetails/environment_details.h"
#include "pkg/utildatatype/memory_budget.h"
#include "pkg/utildatatype/queue.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilstd/paths.h"
#include "pkg/utilrecover/panic_queue.h"
#include "pkg/utilshutdown/shutdown.h"
#include "platform/service_support.h"

namespace lifecycle {

inline constexpr std::string_view kPIDFileName = "service.pid";
// Slept before anything else happens.
inline constexpr std::chrono::milliseconds kStartDelay{3000};
// Pause between two passes of every polling loop of the lifecycle.
inline constexpr std::chrono::milliseconds kSupervisionTick{1000};
// The minute duty runs when the tick counter exceeds this.
inline constexpr int kReloadThreshold = 60;
// How long the panic listener waits for a report before it looks at its flag.
inline constexpr std::chrono::milliseconds kPanicWait{1000};
// Longest wait at stop for the panic listener to take the shutdown report.
inline constexpr std::chrono::milliseconds kShutdownReportGrace{2000};
// Longest wait of a service-manager stop request for the service's end (the
// manager's own patience with a stopping service is about 20 seconds).
inline constexpr std::chrono::milliseconds kRunEndWait{20000};
// Longest wait of the process, at its end, for the service manager to take the
// "stopped" report.
inline constexpr std::chrono::milliseconds kServiceManagerEndWait{5000};

inline constexpr std::string_view kServiceLogName = "service.log";
inline constexpr std::string_view kPanicLogName = "panic.log";
inline constexpr int64_t kPanicLogSize = 1;
inline constexpr std::string_view kShutdownReport = "gracefully shutting down process";

// Stop-flag names of the lifecycle's own loops.
inline constexpr const char* kServiceListener = "sl_service";
inline constexpr const char* kPollIntervalListener = "sl_pollintervaltask";
inline constexpr const char* kPanicListener = "sl_panic";

// Bytes the service holds on behalf of agents at most: lines waiting to be
// decoded and decoded records waiting to be processed. An item that would
// pass it is refused like one that finds its queue full.
inline constexpr std::size_t kAgentMemoryBudget = std::size_t{256} * 1024 * 1024;

// Sizes of the lifecycle (tests make them small).
struct Limits {
  std::size_t agent_memory_budget = kAgentMemoryBudget;
};

// Durations of the lifecycle (tests shorten them).
struct Timing {
  std::chrono::milliseconds start_delay = kStartDelay;
  std::chrono::milliseconds tick = kSupervisionTick;
  int reload_threshold = kReloadThreshold;
  std::chrono::milliseconds panic_wait = kPanicWait;
  // How long parts of an asynchronous transaction are collected.
  std::chrono::milliseconds async_window = asynchandler::kAsyncAssemblyWindow;
  // How long an agent connection on either port may take to send its line.
  std::chrono::milliseconds agent_read_limit = agentport::kReadTimeLimit;
};

// The executable's directory and the installation root (its parent).
using utilstd::Paths;

class ServiceContext;
using Slot = std::function<void(ServiceContext&)>;

// What other components contribute. Task slots run on their own thread under
// RecoverOnPanic and return when their stop flag is cleared; duty slots run
// once per polling cycle under ExecuteSafe; state slots run on the main task.
struct Components {
  // Start-up step "shared state", after the environment details (queues,
  // maps and sets of the components, compiled expressions, ...).
  Slot initialise_shared_state;
  // Long-running tasks, started in this order after the service-control task.
  Slot status_communication;
  Slot data_communication;
  Slot data_segregator;
  Slot apm_dataprocessor;
  Slot async_handler;
  Slot cm_dataprocessor;
  // The loopback health endpoint, started last.
  Slot health_endpoint;
  // Duties of the polling task: the custom-metrics send on one task, the APM
  // send followed by the instance-state update on another.
  Slot send_custom_metrics;
  Slot send_apm_data;
  Slot update_instance_state;
};

// Counts tasks started without waiting (send duties), so a caller can wait
// until none is running.
class TaskCounter {
 public:
  void Begin();
  void End();
  bool WaitIdle(std::chrono::milliseconds max_wait);
  int Running();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// The long-running task threads. The program never joins them (it ends with
// its main task); JoinAll serves tests and the context's destructor.
class TaskList {
 public:
  void Start(std::function<void()> body);
  void JoinAll();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

class ServiceContext {
 public:
  ServiceContext(Paths paths, Timing timing, platform::ServiceSupport& service_support, Limits limits = {});
  // Clears every stop flag, closes the panic queue and waits for the tasks
  // and duties: only for contexts whose tasks do end (tests). The program
  // exits without destroying its context.
  ~ServiceContext();
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  // The panic queue (capacity 0): reports of failing tasks.
  utilrecover::PanicQueue channel_panic;

  const Paths paths;
  const Timing timing;
  const std::string& CURRENT_DIRECTORY() const { return paths.CURRENT_DIRECTORY; }
  const std::string& INSTALLATION_ROOT() const { return paths.INSTALLATION_ROOT; }

  // The service log (WARNING, 5000000 bytes until the configuration is read)
  // and the panic log (written with QuickLog only).
  utillogger::Log servicelogger;
  utillogger::Log paniclogger;

  utilshutdown::ShutdownHandler shutdownhandler;

  // "configuration.json" in installation root + "conf"; snapshots.
  serviceconfig::ConfigStore configuration;

  // The host's details, found at start-up step 9; read-only afterwards.
  environmentdetails::EnvironmentDetails environment;

  // Shared state of the components.
  // What the queues below (and later holders of agents' data) hold, in bytes.
  utildatatype::MemoryBudget Agent_memory_budget;
  // APM records waiting for the APM data processor.
  datachannel::APMDataQueue APMData_queue{datachannel::kAPMDataQueueCapacity, Agent_memory_budget};
  // Custom-metrics records waiting for the custom-metrics processor, and the
  // store of the current interval, guarded by CM_process_mutex.
  datachannel::CMDataQueue CMData_queue{datachannel::kCMDataQueueCapacity, Agent_memory_budget};
  std::mutex CM_process_mutex;
  datalakemetrics::DatalakeMetricsMap Datalake_metrics_map;
  // Raw data-port lines waiting for the segregator.
  datachannel::DataStorageQueue Data_storage_queue{datachannel::kDataStorageQueueCapacity, Agent_memory_budget};

  // Set when the panic listener has ended (it takes no more reports).
  std::atomic<bool> panic_listener_ended{false};

  // Set once by the collector answer that announces an update.
  std::atomic<bool> UPDATE_AVAILABLE{false};

  platform::ServiceSupport& service_support;

  // What the service knows about the data it carries (start time set at
  // construction); the components count into it, the health endpoint reads it.
  health::Counters health;

  // Task threads and send duties still running.
  TaskList tasks;
  TaskCounter duties;

  // StopService was called (also before the loops registered their flags).
  bool StopRequested() const { return stop_requested_.load(); }

  // Asks the supervision loop to re-read the configuration file at its next
  // pass (SIGHUP). Callable from any thread, also a signal watcher.
  void RequestReload() { reload_requested_.store(true); }
  // True once per request.
  bool TakeReloadRequest() { return reload_requested_.exchange(false); }
  // Sleeps up to duration; false at once when a stop was requested.
  bool SleepUnlessStopped(std::chrono::milliseconds duration);

  // The end as the service manager sees it: Run marks the service's end once
  // its log is closed, and a stop request of the manager waits for that mark
  // before "stopped" is reported (the manager may end the process at once
  // then). The process in turn waits for the manager's task to end before it
  // exits. Waits give up after max_wait (false).
  void MarkRunEnded();
  bool WaitRunEnded(std::chrono::milliseconds max_wait);
  void SetServiceManagerRunning(bool running);
  bool WaitServiceManagerEnded(std::chrono::milliseconds max_wait);

 private:
  friend void StopService(ServiceContext& ctx);
  void RequestStop();

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> reload_requested_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool run_ended_ = false;                // guarded by stop_mu_
  bool service_manager_running_ = false;  // guarded by stop_mu_
};

// Logs INFO "Stopping service" and clears every registered stop flag. Callable
// from any task; does not wait.
void StopService(ServiceContext& ctx);

}  // namespace lifecycle
