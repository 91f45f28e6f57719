// Test helper: a Log whose lines stay in memory, so tests can look for the
// exact messages a component writes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utillogger/logger.h"

namespace utiltest {

struct LogLine {
  std::string level;    // "INFO", "WARNING", "DEBUG", "DEV"
  std::string message;  // without the line feed
};

class CaptureLog {
 public:
  explicit CaptureLog(int level = utillogger::DEV)
      : shared_(std::make_shared<Shared>()),
        log_("service.log", "/capture", level, 0, 1 << 16,
             utillogger::LogOptions{std::make_shared<Files>(shared_), nullptr, std::chrono::milliseconds(1)}) {
    log_.Start();
  }

  utillogger::Log& log() { return log_; }

  // Lines written so far (the Log's own STARTED/STOPPED lines left out).
  std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->lines;
  }

  // Waits until a line with this level whose message starts with `prefix`
  // has been written; false when none came within max_wait.
  bool WaitFor(std::string_view level, std::string_view prefix,
               std::chrono::milliseconds max_wait = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(shared_->mu);
    return shared_->cv.wait_for(lock, max_wait, [&] { return CountLocked(level, prefix) > 0; });
  }

  // Lines with this level whose message starts with `prefix`, after every
  // buffered line was written.
  int Count(std::string_view level, std::string_view prefix) {
    Flush();
    std::lock_guard<std::mutex> lock(shared_->mu);
    return CountLocked(level, prefix);
  }

  // Writes out everything buffered (the Log is restarted).
  void Flush() {
    log_.Stop();
    log_.Start();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LogLine> lines;
  };

  class File : public utillogger::LogFile {
   public:
    explicit File(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void Write(const std::string* lines, size_t count) override {
      std::lock_guard<std::mutex> lock(shared_->mu);
      for (size_t i = 0; i < count; ++i) {
        // "[LEVEL]\t[timestamp]\tmessage\n"
        const std::string& text = lines[i];
        std::size_t close = text.find(']');
        std::size_t second_tab = text.find('\t', text.find('\t') + 1);
        if (close == std::string::npos || second_tab == std::string::npos) continue;
        LogLine line{text.substr(1, close - 1), text.substr(second_tab + 1)};
        if (!line.message.empty() && line.message.back() == '\n') line.message.pop_back();
        if (line.message == "STARTED" || line.message == "STOPPED") continue;
        shared_->lines.push_back(std::move(line));
      }
      shared_->cv.notify_all();
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Files : public utillogger::LogFileSystem {
   public:
    explicit Files(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    utilerror::Result<std::unique_ptr<utillogger::LogFile>> OpenAppend(const std::string&,
                                                                        const std::string&) override {
      return std::unique_ptr<utillogger::LogFile>(std::make_unique<File>(shared_));
    }
    std::optional<uint64_t> FileSize(const std::string&) override { return std::nullopt; }
    bool Rename(const std::string&, const std::string&) override { return true; }

   private:
    std::shared_ptr<Shared> shared_;
  };

  int CountLocked(std::string_view level, std::string_view prefix) {
    return static_cast<int>(std::count_if(shared_->lines.begin(), shared_->lines.end(), [&](const LogLine& l) {
      return l.level == level && l.message.compare(0, prefix.size(), prefix) == 0;
    }));
  }

  std::shared_ptr<Shared> shared_;
  utillogger::Log log_;
};

}  // namespace utiltest
