// Supervision wrappers: they catch an exception escaping a task body, turn it
// into a report with the failing task's stack trace and hand the report to
// the panic queue (when one is given; without a queue the failure is
// swallowed without a report).
//
//   RecoverOnPanic  runs the body again after every failure, at once and
//                   without limit, until it returns normally.
//   ExecuteSafe     runs the body once; a failure ends it.
//   HandlePanic     the same as ExecuteSafe, for a task started directly:
//                   std::thread t([&] { HandlePanic([&] { Work(); }, &q); });
//
// Report texts ("%v" being the failure's description, then the trace):
//   RecoverOnPanic:           "retrying function execution, panic [%v] triggered at\n%v"
//   ExecuteSafe, HandlePanic: "function execution stopped, panic [%v] triggered at\n%v"
// The description is the exception's what(), or "unknown exception" for an
// exception of another kind. Sending waits until the report is taken (or the
// queue is closed).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/utilrecover/panic_queue.h"

namespace utilrecover {

using Body = std::function<void()>;

void RecoverOnPanic(const Body& body, PanicQueue* queue = nullptr);
void ExecuteSafe(const Body& body, PanicQueue* queue = nullptr);
void HandlePanic(const Body& body, PanicQueue* queue = nullptr);

// The two report texts.
std::string RetryingReport(std::string_view description, std::string_view trace);
std::string StoppedReport(std::string_view description, std::string_view trace);

}  // namespace utilrecover
