// Log writes one plain-text log file. Any thread may call LogMessage; the line is
// filtered by level, formatted, and placed in a bounded in-memory buffer without
// ever waiting for the disk. One writer thread appends the buffered lines to the
// file in order. When the buffer is full, new lines are dropped.
//
//   utillogger::Log log("service.log", root + "/logs/service", utillogger::WARNING,
//                       5000000);
//   log.Start();
//   log.LogMessage(utillogger::INFO, "Starting service [%s]", version);
//   ...
//   log.Rotate();   // asks the writer to shift the file away once it is too big
//   log.Stop();     // drains the buffer and closes the file
//
// Line format: "[LEVEL]\t[Sat Mar  7 09:05:01 2026]\tmessage\n" (local time).
// One message is always one line: inside a message a carriage return is
// written as \r, a line feed as \n and every other control byte but tab as
// \xNN, so text that comes from outside cannot start a line of its own.
// QuickLog writes its message as it is (panic reports span several lines).
// A message of level n is written when 1 <= n <= Level(). "STARTED" and
// "STOPPED" lines (level name INFO) are written at every start and stop, also at
// NOLOG. Rotation shifts directory/name to name.1, name.1 to name.2, ... up to
// name.10; the oldest copy is lost.
//
// QuickLog is the unbuffered way for a Log that is never started (the panic
// log): it opens, appends and closes the file on every call.
//
// Thread-safety: every method may be called from any thread. A Log is owned by
// the program's context and passed by reference; it cannot be copied.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/utilerror/error.h"
#include "pkg/utilformat/format.h"
#include "pkg/utillogger/log_file.h"
#include "pkg/utillogger/timestamp.h"

namespace utillogger {

// Level settings and message levels. A message is written when its level is at
// most the setting; NOLOG writes nothing but the STARTED/STOPPED lines.
constexpr int NOLOG = 0;
constexpr int INFO = 1;
constexpr int WARNING = 2;
constexpr int DEBUG = 3;
constexpr int DEV = 4;

constexpr size_t kDefaultBufferSize = 1024;
// The writer collects lines for at most this long before appending them, so a
// caller rarely has to wake it. Stop, Rotate and a half-full buffer wake it at once.
constexpr std::chrono::milliseconds kDefaultFlushInterval{10};

// Name written in the line for a message level: "INFO", "WARNING", "DEBUG",
// "DEV"; empty for any other number.
std::string_view LevelName(int level);

// Collaborators of a Log; the defaults are the real file system and clock.
struct LogOptions {
  std::shared_ptr<LogFileSystem> files;  // null: the operating system's files
  Clock clock = nullptr;                 // null: std::chrono::system_clock::now
  std::chrono::milliseconds flush_interval = kDefaultFlushInterval;
};

class Log {
 public:
  // Not started yet. A rotation size of 0 rotates any non-empty file.
  Log(std::string filename, std::string directory, int level, int64_t rotation_size = 0,
      size_t buffer_size = kDefaultBufferSize, LogOptions options = {});
  ~Log();  // stops the writer

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens the file (creating the directory), writes "STARTED" and starts the
  // writer. "logger already in running state" when running; the open error when
  // the file cannot be opened (the Log then stays stopped and drops every line).
  utilerror::Error Start();

  // Stops accepting lines, lets the writer write what is buffered, writes
  // "STOPPED" and closes the file. Nothing when not running.
  void Stop();

  // Re-configures: when any value differs from the current one, Stop, take the
  // new values with a new empty buffer, and Start. Nothing happens when all
  // values are unchanged. A missing rotation size keeps the current one.
  utilerror::Error Update(std::string filename, std::string directory, int level,
                          std::optional<int64_t> rotation_size = std::nullopt,
                          size_t buffer_size = kDefaultBufferSize);

  // Formats and buffers one line (control bytes escaped); never waits for the file. Dropped when the
  // level is filtered out, the Log is not running or the buffer is full.
  template <class... A>
  void LogMessage(int level, std::string_view format, const A&... args) {
    if (!Accepts(level) || !receive_.load(std::memory_order_relaxed)) return;
    std::string line;
    line.reserve(64 + format.size() + 24 * sizeof...(A));
    BeginLine(line, level);
    const size_t message_start = line.size();
    utilformat::Append(line, format, args...);
    EscapeControlBytes(line, message_start);
    line += '\n';
    BufferMessage(std::move(line));
  }

  // Writes one line straight to the file: open (creating directory and file),
  // append, close. For a Log that is never started.
  template <class... A>
  void QuickLog(int level, std::string_view format, const A&... args) {
    if (!Accepts(level)) return;
    std::string line;
    BeginLine(line, level);
    utilformat::Append(line, format, args...);
    line += '\n';
    WriteDirect(line);
  }

  // Asks the writer to rotate when the file exists and is larger than the
  // rotation size. The writer closes the file, shifts the numbered copies and
  // opens a new file under the same name.
  void Rotate();

  // Shifts name.9 .. name.1 up by one (name.10 is replaced) and name to name.1.
  // Rename errors are ignored.
  void RenameOldLogFiles();

  int Level() const { return level_.load(std::memory_order_relaxed); }
  std::string Filename() const;
  std::string Location() const;
  int64_t RotationSize() const;
  size_t BufferSize() const;
  // True between a successful Start and Stop: lines are accepted.
  bool Running() const { return receive_.load(std::memory_order_relaxed); }
  // Lines refused because the buffer was full, since construction.
  uint64_t DroppedLines() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  bool Accepts(int level) const { return level >= INFO && level <= DEV && level <= Level(); }
  void BeginLine(std::string& line, int level);
  // Escapes the control bytes of line from byte `from` on (tab excepted).
  static void EscapeControlBytes(std::string& line, size_t from);
  void BufferMessage(std::string line);
  void WriteDirect(const std::string& line);
  std::string MarkerLine(std::string_view message);
  void WriterLoop(std::string directory, std::string filename);
  void StopLocked();
  static void ShiftFiles(LogFileSystem& files, const std::string& base);
  utilerror::Error StartLocked();

  const std::shared_ptr<LogFileSystem> files_;
  const Clock clock_;
  const std::chrono::milliseconds flush_interval_;
  TimestampCache timestamps_;
  std::atomic<int> level_;
  std::atomic<bool> receive_{false};
  std::atomic<uint64_t> dropped_{0};

  // Configuration and the writer's lifetime.
  mutable std::mutex mu_;
  std::string filename_;
  std::string directory_;
  int64_t rotation_size_;
  std::thread writer_;
  bool started_ = false;
  std::unique_ptr<LogFile> file_;  // owned by the writer thread while it runs

  // The buffer and the writer's signals; the writer takes only this lock.
  std::mutex buffer_mu_;
  std::condition_variable wake_;
  std::vector<std::string> pending_;
  size_t capacity_;
  bool rotate_pending_ = false;
  size_t rotate_after_ = 0;  // lines waiting when the rotation was asked for
  bool done_ = false;
  bool writer_idle_ = false;
};

}  // namespace utillogger
