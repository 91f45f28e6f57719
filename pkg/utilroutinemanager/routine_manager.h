// RoutineManager: runs jobs each on a detached thread of its own, at most
// `max_workers` at once.
//
// Execute admits a job when fewer than max_workers jobs are running: the slot
// is taken before Execute returns, the job's DoJob runs on a new thread and
// the slot is given back when DoJob ends, also when it ends with an
// exception, which is swallowed without a report. When every slot is taken
// the job's QuitJob runs on the calling thread (an exception inside it is
// swallowed too) and Execute returns the error
// "all workers under <name> routine manager are busy".
//
// Running jobs may outlive the manager object; they keep the counter alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/utilerror/error.h"
#include "pkg/utilroutinemanager/job.h"

namespace utilroutinemanager {

class RoutineManager {
 public:
  RoutineManager(std::string manager_name, int max_workers);
  RoutineManager(const RoutineManager&) = delete;
  RoutineManager& operator=(const RoutineManager&) = delete;

  utilerror::Error Execute(std::unique_ptr<Job> job);

  int Workers() const;  // jobs running now
  int MaxWorkers() const;
  const std::string& Name() const;

 private:
  struct State {
    std::string manager_name;
    int max_workers;
    std::mutex mutex;
    int workers = 0;  // guarded by mutex
  };

  // Takes a slot; false when all are taken.
  static bool incrementWorker(State& state);
  static void decrementWorker(State& state);

  std::shared_ptr<State> state_;
};

}  // namespace utilroutinemanager
