// Job: one unit of work handed to a RoutineManager.
//
// DoJob does the work on a task of its own. QuitJob releases the job's
// resources without doing the work; it runs on the caller's task when the
// manager refuses the job. Exactly one of the two is called.
#pragma once

namespace utilroutinemanager {

class Job {
 public:
  virtual ~Job() = default;
  virtual void DoJob() = 0;
  virtual void QuitJob() = 0;
};

}  // namespace utilroutinemanager
