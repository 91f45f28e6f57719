#include "pkg/utilrecover/recover.h"

#include <exception>
#include <utility>

#if defined(__GLIBC__)
#include <cxxabi.h>
#endif

#include "pkg/utilerror/error.h"
#include "pkg/utilrecover/stacktrace.h"

namespace utilrecover {

namespace internal {

// Runs the body; on an escaping exception fills `description` and `trace`
// and returns false. The trace is taken in the handler: by then the stack has
// unwound to this frame, so it shows the supervised task's callers.
bool RunCaught(const Body& body, std::string& description, std::string& trace) {
  try {
    body();
    return true;
#if defined(__GLIBC__)
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
#endif
  } catch (const std::exception& e) {
    description = e.what();
  } catch (const utilerror::Error& e) {
    description = e.Message();
  } catch (...) {
    description = "unknown exception";
  }
  trace = CurrentStackTrace();
  return false;
}

}  // namespace internal

std::string RetryingReport(std::string_view description, std::string_view trace) {
  std::string report = "retrying function execution, panic [";
  report.append(description).append("] triggered at\n").append(trace);
  return report;
}

std::string StoppedReport(std::string_view description, std::string_view trace) {
  std::string report = "function execution stopped, panic [";
  report.append(description).append("] triggered at\n").append(trace);
  return report;
}

void RecoverOnPanic(const Body& body, PanicQueue* queue) {
  for (;;) {
    std::string description, trace;
    if (internal::RunCaught(body, description, trace)) return;
    if (queue != nullptr) queue->Send(RetryingReport(description, trace));
  }
}

void ExecuteSafe(const Body& body, PanicQueue* queue) {
  std::string description, trace;
  if (internal::RunCaught(body, description, trace)) return;
  if (queue != nullptr) queue->Send(StoppedReport(description, trace));
}

void HandlePanic(const Body& body, PanicQueue* queue) { ExecuteSafe(body, queue); }

}  // namespace utilrecover
