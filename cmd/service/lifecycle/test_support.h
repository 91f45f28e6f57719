// Helpers of the lifecycle tests: a fresh installation root, short timing,
// configuration files the way the installer writes them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cmd/service/lifecycle/service_context.h"
#include "platform/fake_service_support.h"
#include "pkg/utiltest/eventually.h"
#include "pkg/utiltest/temp_root.h"
#include "pkg/utiltest/text.h"

namespace lifecycle::testing {

namespace fs = std::filesystem;

inline Timing ShortTiming() {
  Timing t;
  t.start_delay = std::chrono::milliseconds(0);
  t.tick = std::chrono::milliseconds(5);
  t.reload_threshold = 60;
  t.panic_wait = std::chrono::milliseconds(20);
  return t;
}

// A fresh folder of the test holding bin/ and conf/.
class InstallRoot : public utiltest::TempRoot {
 public:
  InstallRoot() {
    fs::create_directories(*this / "bin");
    fs::create_directories(*this / "conf");
  }
};

inline Paths PathsOf(const fs::path& root) { return Paths{(root / "bin").string(), root.string()}; }

using utiltest::Count;
using utiltest::Eventually;
using utiltest::ReadFile;
using utiltest::WriteFile;

// A configuration file the way the installer writes it.
inline std::string ConfigurationJson(int status_port, int data_port, int polling_interval = 60,
                                     const std::string& license_key = "abcdef1234567890",
                                     const std::string& level = "WARNING") {
  return "{\"license.key\":\"" + license_key + "\",\"service.log.dir\":\"\",\"service.log.level\":\"" + level +
         "\",\"proxy.url\":\"\",\"agent.status.port\":" + std::to_string(status_port) +
         ",\"agent.data.port\":" + std::to_string(data_port) +
         ",\"service.polling.interval\":" + std::to_string(polling_interval) +
         ",\"service.log.size\":5000000,\"apm.protocol.https\":true,\"behind.proxy\":false,"
         "\"insecure.skip.verify\":false}";
}

}  // namespace lifecycle::testing
