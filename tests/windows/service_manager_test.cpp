// The service under the Windows service control manager: registered, started
// by the manager, serving both agent ports, stopped by the manager, and its
// log ends with the stop. Runs under Wine too (a service lives only while an
// ordinary process of the same Wine session does: this test is that process).
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiltest/eventually.h"
#include "pkg/utiltest/ports.h"
#include "pkg/utiltest/temp_root.h"
#include "tools/agent-sim/port_client.h"
#include "tools/agent-sim/status_request.h"

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPatience{60000};

// Closes a service-manager handle when it goes.
struct Handle {
  SC_HANDLE h = nullptr;
  ~Handle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

DWORD State(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return ::QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

std::string ServiceLog(const fs::path& root) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "logs" / "service", ec)) {
    if (entry.path().extension() == ".log") text += utiltest::ReadFile(entry.path());
  }
  return text;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<int> ports = utiltest::FreePorts(3);
    status_port_ = ports[0];
    data_port_ = ports[1];
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "conf");
    fs::copy_file(fs::absolute(fs::path(APM_BINARY_DIR) / "bin" / "service.exe"), root_ / "bin" / "service.exe");
    // The collector's port is closed: registration fails and is retried,
    // which leaves both agent ports serving.
    utiltest::WriteFile(root_ / "conf" / "configuration.json",
                        "{\"license.key\":\"onpre-test-account-key\",\"apm.host\":\"127.0.0.1\",\"apm.port\":" +
                            std::to_string(utiltest::FreePort()) +
                            ",\"service.log.level\":\"INFO\",\"agent.status.port\":" + std::to_string(status_port_) +
                            ",\"agent.data.port\":" + std::to_string(data_port_) +
                            ",\"service.health.port\":" + std::to_string(ports[2]) +
                            ",\"service.polling.interval\":60,\"apm.protocol.https\":false}");
    manager_.h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_.h, nullptr) << ::GetLastError();
    name_ = L"apm-manager-test-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring command = L"\"" + (root_ / "bin" / "service.exe").wstring() + L"\" --start-delay-ms 0";
    service_.h = ::CreateServiceW(manager_.h, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_.h, nullptr) << ::GetLastError();
  }

  void TearDown() override {
    if (service_.h == nullptr) return;
    if (State(service_.h) != SERVICE_STOPPED) {
      SERVICE_STATUS status{};
      ::ControlService(service_.h, SERVICE_CONTROL_STOP, &status);
      utiltest::Eventually([&] { return State(service_.h) == SERVICE_STOPPED; }, kPatience);
    }
    ::DeleteService(service_.h);
  }

  bool LogHas(std::string_view text) {
    return utiltest::Eventually([&] { return ServiceLog(root_).find(text) != std::string::npos; }, kPatience);
  }

  utiltest::TempRoot root_;
  Handle manager_;
  Handle service_;
  std::wstring name_;
  int status_port_ = 0;
  int data_port_ = 0;
};

TEST_F(ServiceManagerTest, StartedServesBothPortsAndStopsThroughTheManager) {
  ASSERT_TRUE(::StartServiceW(service_.h, 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(utiltest::Eventually([&] { return State(service_.h) == SERVICE_RUNNING; }, kPatience));
  ASSERT_TRUE(LogHas("\tService data communication started listening\n")) << ServiceLog(root_);
  ASSERT_TRUE(LogHas("\tService status communication started listening\n")) << ServiceLog(root_);

  agentsim::PortClient client;
  utilerror::Result<agentsim::ExchangeResult> status = client.Exchange(
      {"127.0.0.1", static_cast<uint16_t>(status_port_)}, agentsim::BuildStatusLine({}), kPatience);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_FALSE(status->reply.empty()) << "the status port gave no reply";

  utilerror::Result<agentsim::ExchangeResult> data =
      client.Exchange({"127.0.0.1", static_cast<uint16_t>(data_port_)}, "message:through the manager\n", kPatience);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_TRUE(LogHas("\tmessage:through the manager\n")) << ServiceLog(root_);

  SERVICE_STATUS stop{};
  ASSERT_TRUE(::ControlService(service_.h, SERVICE_CONTROL_STOP, &stop)) << ::GetLastError();
  ASSERT_TRUE(utiltest::Eventually([&] { return State(service_.h) == SERVICE_STOPPED; }, kPatience));
  const std::string log = ServiceLog(root_);
  EXPECT_TRUE(log.ends_with("\tSTOPPED\n")) << log;
}

}  // namespace
