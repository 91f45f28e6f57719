// Helpers of the lifecycle tests: a fresh installation root, short timing,
// a context over the fake service support, file reading.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/service/lifecycle/service_context.h"
#include "platform/fake_service_support.h"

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

// <tmp>/<name>-<pid>/{bin,conf}, emptied first.
inline fs::path FreshRoot(const std::string& name) {
  fs::path root = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "conf");
  return root;
}

inline Paths PathsOf(const fs::path& root) { return Paths{(root / "bin").string(), root.string()}; }

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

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

// Waits until condition holds; false after max_wait.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds max_wait = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + max_wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace lifecycle::testing
