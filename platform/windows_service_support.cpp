#include "platform/windows_service_support.h"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "platform/control_channel.h"
#include "pkg/utilstd/system_error.h"
#include "pkg/utilstd/unicode.h"

namespace platform {
namespace {

using utilstd::SystemError;

// The executable name of a process, from a snapshot of all processes.
std::wstring ParentExecutable() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return L"";
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  std::vector<std::pair<DWORD, std::wstring>> names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    names.emplace_back(entry.th32ProcessID, entry.szExeFile);
  }
  ::CloseHandle(snapshot);
  for (const auto& [pid, name] : names) {
    if (pid == parent && parent != 0) return name;
  }
  return L"";
}

// One run of the dispatcher: what the service's main function and the
// control handler share.
struct ServiceRun {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  ControlChannel requests;
  std::mutex mu;
  ServiceStatus current;
  DWORD check_point = 0;
  utilerror::Error error;
};

// The service's main function gets no context argument from the service
// control manager, so it finds the one run through this slot, which Run sets
// before it connects and clears after.
std::atomic<ServiceRun*>& ActiveRun() {
  static std::atomic<ServiceRun*> run{nullptr};
  return run;
}

void SetStatus(ServiceRun& run, const ServiceStatus& status, DWORD exit_code = NO_ERROR,
               DWORD service_exit_code = 0) {
  SERVICE_STATUS native{};
  native.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  native.dwCurrentState = static_cast<DWORD>(status.state);
  native.dwControlsAccepted = status.accepts;
  native.dwWin32ExitCode = exit_code;
  native.dwServiceSpecificExitCode = service_exit_code;
  native.dwCheckPoint = status.check_point;
  native.dwWaitHint = status.wait_hint;
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.current = status;
  }
  ::SetServiceStatus(run.status_handle, &native);
}

class ScmReporter : public StatusReporter {
 public:
  explicit ScmReporter(ServiceRun& run) : run_(run) {}
  void Report(const ServiceStatus& status) override { SetStatus(run_, status); }

 private:
  ServiceRun& run_;
};

DWORD WINAPI OnControl(DWORD control, DWORD event_type, LPVOID, LPVOID context) {
  auto* run = static_cast<ServiceRun*>(context);
  ChangeRequest request;
  request.cmd = static_cast<ControlCode>(control);
  request.event_type = event_type;
  request.context = event_type;
  {
    std::lock_guard<std::mutex> lock(run->mu);
    request.current_status = run->current;
  }
  run->requests.Send(request);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  ServiceRun* run = ActiveRun().load();
  if (run == nullptr) return;
  run->status_handle = ::RegisterServiceCtrlHandlerExW(run->name.c_str(), &OnControl, run);
  if (run->status_handle == nullptr) {
    run->error = SystemError("RegisterServiceCtrlHandlerExW", ::GetLastError());
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(utilstd::FromWide(argv[i]));
  ScmReporter reporter(*run);
  const HandlerResult result = run->handler->Execute(args, run->requests, reporter);
  run->requests.Close();
  ServiceStatus stopped;
  stopped.state = ServiceState::kStopped;
  if (result.service_specific_exit_code) {
    SetStatus(*run, stopped, ERROR_SERVICE_SPECIFIC_ERROR, result.exit_code);
  } else {
    SetStatus(*run, stopped, result.exit_code);
  }
}

class WindowsEventLog : public EventLog {
 public:
  explicit WindowsEventLog(HANDLE source) : source_(source) {}
  ~WindowsEventLog() override { Close(); }

  utilerror::Error Info(uint32_t event_id, std::string_view text) override {
    return Write(EVENTLOG_INFORMATION_TYPE, event_id, text);
  }
  utilerror::Error Error(uint32_t event_id, std::string_view text) override {
    return Write(EVENTLOG_ERROR_TYPE, event_id, text);
  }
  void Close() override {
    if (source_ != nullptr) ::DeregisterEventSource(source_);
    source_ = nullptr;
  }

 private:
  utilerror::Error Write(WORD type, uint32_t event_id, std::string_view text) {
    if (source_ == nullptr) return utilerror::Error("event log closed");
    const std::wstring wide = utilstd::ToWide(text);
    LPCWSTR strings[] = {wide.c_str()};
    if (!::ReportEventW(source_, type, 0, event_id, nullptr, 1, 0, strings, nullptr)) {
      return SystemError("ReportEventW", ::GetLastError());
    }
    return {};
  }

  HANDLE source_;
};

}  // namespace

utilerror::Result<bool> WindowsServiceSupport::IsService() {
  std::wstring parent = ParentExecutable();
  for (wchar_t& c : parent) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return parent == L"services.exe";
}

utilerror::Error WindowsServiceSupport::Run(std::string_view service_name, ServiceHandler& handler) {
  ServiceRun run;
  run.name = utilstd::ToWide(service_name);
  run.handler = &handler;
  ServiceRun* expected = nullptr;
  if (!ActiveRun().compare_exchange_strong(expected, &run)) return utilerror::Error("service dispatcher already running");
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), &ServiceMain}, {nullptr, nullptr}};
  utilerror::Error error;
  if (!::StartServiceCtrlDispatcherW(table)) {
    error = SystemError("StartServiceCtrlDispatcherW", ::GetLastError());
  } else {
    error = run.error;
  }
  ActiveRun().store(nullptr);
  return error;
}

utilerror::Result<std::unique_ptr<EventLog>> WindowsServiceSupport::OpenEventSource(std::string_view source) {
  HANDLE handle = ::RegisterEventSourceW(nullptr, utilstd::ToWide(source).c_str());
  if (handle == nullptr) return SystemError("RegisterEventSourceW", ::GetLastError());
  return std::unique_ptr<EventLog>(std::make_unique<WindowsEventLog>(handle));
}

}  // namespace platform
