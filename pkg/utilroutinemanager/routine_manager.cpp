#include "pkg/utilroutinemanager/routine_manager.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/utilrecover/recover.h"

namespace utilroutinemanager {

RoutineManager::Slot& RoutineManager::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void RoutineManager::Slot::Release() {
  if (!state_) return;
  decrementWorker(*state_);
  state_.reset();
}

RoutineManager::RoutineManager(std::string manager_name, int max_workers)
    : state_(std::make_shared<State>()) {
  state_->manager_name = std::move(manager_name);
  state_->max_workers = max_workers;
}

bool RoutineManager::incrementWorker(State& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.workers >= state.max_workers) return false;
  ++state.workers;
  return true;
}

void RoutineManager::decrementWorker(State& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  --state.workers;
}

utilerror::Error RoutineManager::Refusal() const {
  return utilerror::Error("all workers under " + state_->manager_name + " routine manager are busy");
}

utilerror::Result<RoutineManager::Slot> RoutineManager::TryAcquire() {
  if (!incrementWorker(*state_)) return Refusal();
  return Slot(state_);
}

utilerror::Error RoutineManager::Execute(std::unique_ptr<Job> job) {
  // The slot is taken here, not by the new thread, so a burst of jobs cannot
  // overshoot max_workers before their threads have started.
  utilerror::Result<Slot> slot = TryAcquire();
  if (!slot.ok()) {
    utilrecover::HandlePanic([&job] { job->QuitJob(); });
    return slot.error();
  }
  Job* raw = job.release();
  try {
    std::thread([slot = std::move(*slot), raw]() mutable {
      std::unique_ptr<Job> owned(raw);
      utilrecover::HandlePanic([&owned] { owned->DoJob(); });
      utilrecover::HandlePanic([&owned] { owned.reset(); });  // a throwing destructor too
      slot.Release();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread: the slot went back with the unstarted body; release the job
    // as if refused.
    std::unique_ptr<Job> owned(raw);
    utilrecover::HandlePanic([&owned] { owned->QuitJob(); });
    return utilerror::Error(std::string("unable to start job: ") + e.what());
  }
  return {};
}

int RoutineManager::Workers() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->workers;
}

int RoutineManager::MaxWorkers() const { return state_->max_workers; }

const std::string& RoutineManager::Name() const { return state_->manager_name; }

}  // namespace utilroutinemanager
