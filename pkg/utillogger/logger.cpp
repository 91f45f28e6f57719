/*
 * Moves log lines from calling threads to a file through a bounded buffer and one writer thread.
 * BufferMessage adds lines to pending_; WriterLoop swaps that vector for an empty one and does its
 * file work with buffer_mu_ released, so callers do not wait for the disk. Start, Stop, Update and
 * Rotate serialize on mu_, and where both locks are needed mu_ is taken first. StopLocked joins
 * the writer while holding mu_, so the writer must never take mu_.
 */
#include "pkg/utillogger/logger.h"

#include <algorithm>
#include <utility>

namespace utillogger {
namespace {

constexpr int kShiftedCopies = 10;  // name.1 .. name.10

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

}  // namespace

std::string_view LevelName(int level) {
  switch (level) {
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case DEBUG: return "DEBUG";
    case DEV: return "DEV";
    default: return "";
  }
}

Log::Log(std::string filename, std::string directory, int level, int64_t rotation_size,
         size_t buffer_size, LogOptions options)
    : files_(options.files ? std::move(options.files) : NewOsLogFileSystem()),
      clock_(options.clock ? options.clock : &SystemNow),
      flush_interval_(options.flush_interval),
      level_(level),
      filename_(std::move(filename)),
      directory_(std::move(directory)),
      rotation_size_(rotation_size),
      capacity_(buffer_size) {}

// A std::thread destroyed while still joinable terminates the process, so the writer has to be
// joined here.
Log::~Log() { Stop(); }

void Log::BeginLine(std::string& line, int level) {
  line += '[';
  line += LevelName(level);
  line += "]\t[";
  timestamps_.Append(line, clock_());
  line += "]\t";
}

namespace {
// The parameter must be unsigned: where char is signed, byte 0xc3 would be -61, fall below 0x20
// and be escaped, breaking UTF-8 text.
bool IsEscapedControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
}  // namespace

// Runs before the closing line feed is added, since that one would be escaped too. A line feed or
// carriage return grows by one byte, other escapes by three: 0x1b gives kHex[1] and kHex[11],
// written as \x1b.
void Log::EscapeControlBytes(std::string& line, size_t from) {
  size_t i = from;
  while (i < line.size() && !IsEscapedControl(static_cast<unsigned char>(line[i]))) ++i;
  if (i == line.size()) return;  // the usual case: nothing to escape, no copy
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped(line, 0, i);
  escaped.reserve(line.size() + 16);
  for (; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (!IsEscapedControl(c)) {
      escaped += static_cast<char>(c);
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += "\\x";
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xf];
    }
  }
  line.swap(escaped);
}

// Skips the level check and the buffer. The caller writes the result to file_ itself, at a time
// when no writer thread is running.
std::string Log::MarkerLine(std::string_view message) {
  std::string line;
  BeginLine(line, INFO);
  line += message;
  line += '\n';
  return line;
}

void Log::BufferMessage(std::string line) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(buffer_mu_);
    // LogMessage tested this flag without the lock, so Stop may have run since. Testing again
    // under the lock means no line enters the buffer after Stop has cleared the flag, which the
    // writer's exit relies on.
    if (!receive_.load(std::memory_order_relaxed)) return;
    if (pending_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pending_.push_back(std::move(line));
    // The writer gathers lines for a flush interval; wake it early only when it
    // sleeps with nothing to do, or when the buffer is half full.
    wake = (writer_idle_ && pending_.size() == 1) || pending_.size() == (capacity_ + 1) / 2;
  }
  if (wake) wake_.notify_one();
}

utilerror::Error Log::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  return StartLocked();
}

utilerror::Error Log::StartLocked() {
  if (started_) return utilerror::Error("logger already in running state");
  auto opened = files_->OpenAppend(directory_, filename_);
  if (!opened.ok()) return opened.error();
  file_ = std::move(*opened);
  // Written before the thread exists, so it precedes every buffered line of this run and file_ is
  // not yet shared.
  const std::string started = MarkerLine("STARTED");
  file_->Write(&started, 1);
  {
    std::lock_guard<std::mutex> buffer_lock(buffer_mu_);
    pending_.clear();
    pending_.reserve(capacity_);
    done_ = false;
    writer_idle_ = false;
    receive_.store(true, std::memory_order_relaxed);
  }
  started_ = true;
  // The writer gets its own copies of the path because reading the members would need mu_.
  writer_ = std::thread(&Log::WriterLoop, this, directory_, filename_);
  return {};
}

void Log::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  StopLocked();
}

// Clears receive_ and sets done_ in one locked step, so the set of lines left to drain is final
// before the writer sees done_. The join must come before file_ is touched.
void Log::StopLocked() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> buffer_lock(buffer_mu_);
    receive_.store(false, std::memory_order_relaxed);
    done_ = true;
  }
  wake_.notify_one();
  writer_.join();
  // Null when the reopen after a rotation failed; then there is no file to take the marker.
  if (file_) {
    const std::string stopped = MarkerLine("STOPPED");
    file_->Write(&stopped, 1);
    file_.reset();
  }
  started_ = false;
}

utilerror::Error Log::Update(std::string filename, std::string directory, int level,
                             std::optional<int64_t> rotation_size, size_t buffer_size) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t new_rotation_size = rotation_size.value_or(rotation_size_);
  if (filename == filename_ && directory == directory_ && level == Level() &&
      new_rotation_size == rotation_size_ && buffer_size == capacity_) {
    return {};
  }
  // The old run drains and gets its marker under the old path before any setting changes. If the
  // following start fails, the new values stay in place and the Log is stopped.
  StopLocked();
  filename_ = std::move(filename);
  directory_ = std::move(directory);
  level_.store(level, std::memory_order_relaxed);
  rotation_size_ = new_rotation_size;
  {
    std::lock_guard<std::mutex> buffer_lock(buffer_mu_);
    capacity_ = buffer_size;
    // Swapping with a temporary releases the old storage, which clear() would keep; StartLocked
    // reserves for the new capacity.
    std::vector<std::string>().swap(pending_);
  }
  return StartLocked();
}

void Log::WriteDirect(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  auto opened = files_->OpenAppend(directory_, filename_);
  if (!opened.ok()) return;
  (*opened)->Write(&line, 1);
}

void Log::Rotate() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto size = files_->FileSize(JoinPath(directory_, filename_));
  // A size equal to the limit does not rotate. Only bytes already in the file count, not buffered
  // lines.
  if (!size || static_cast<int64_t>(*size) <= rotation_size_) return;
  {
    std::lock_guard<std::mutex> buffer_lock(buffer_mu_);
    // A second request before the writer has acted must not move the split point recorded by the
    // first.
    if (rotate_pending_) return;
    rotate_pending_ = true;
    rotate_after_ = pending_.size();  // lines buffered so far belong to the old file
  }
  wake_.notify_one();
}

void Log::RenameOldLogFiles() {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(mu_);
    base = JoinPath(directory_, filename_);
  }
  ShiftFiles(*files_, base);
}

// Works from the highest number down so that each target has already been moved: 9 to 10, 8 to 9,
// ... 1 to 2, then the base to 1. Counting up would overwrite copies not yet shifted. FileSize
// serves as the existence test.
void Log::ShiftFiles(LogFileSystem& files, const std::string& base) {
  for (int n = kShiftedCopies - 1; n >= 1; --n) {
    const std::string from = base + "." + std::to_string(n);
    if (files.FileSize(from)) files.Rename(from, base + "." + std::to_string(n + 1));
  }
  if (files.FileSize(base)) files.Rename(base, base + ".1");
}

void Log::WriterLoop(std::string directory, std::string filename) {
  std::vector<std::string> batch;
  // Reserved like pending_, since the two vectors trade places on each pass. Reading capacity_
  // without the lock works because Update changes it only after joining the writer.
  batch.reserve(capacity_);
  std::unique_lock<std::mutex> lock(buffer_mu_);
  while (true) {
    if (pending_.empty() && !rotate_pending_ && !done_) {
      writer_idle_ = true;
      wake_.wait(lock, [this] { return !pending_.empty() || rotate_pending_ || done_; });
      writer_idle_ = false;
    }
    if (!rotate_pending_ && !done_ && pending_.size() < (capacity_ + 1) / 2) {
      // Gather more lines before writing.
      wake_.wait_for(lock, flush_interval_, [this] {
        return rotate_pending_ || done_ || pending_.size() >= (capacity_ + 1) / 2;
      });
    }
    // Lines, rotation request and done flag are taken under one lock hold, so the split point
    // matches this batch.
    batch.swap(pending_);
    const bool rotate = rotate_pending_;
    const bool done = done_;
    // With 3 lines waiting at the request and 2 added since, the first 3 go to the old file and
    // the last 2 to the new one.
    const size_t before_rotation = rotate ? std::min(rotate_after_, batch.size()) : batch.size();
    rotate_pending_ = false;
    lock.unlock();

    if (file_ && before_rotation > 0) file_->Write(batch.data(), before_rotation);
    if (rotate) {
      file_.reset();
      ShiftFiles(*files_, JoinPath(directory, filename));
      auto opened = files_->OpenAppend(directory, filename);
      if (opened.ok()) file_ = std::move(*opened);  // otherwise lines are lost until Stop
      if (file_ && batch.size() > before_rotation) {
        file_->Write(batch.data() + before_rotation, batch.size() - before_rotation);
      }
    }
    batch.clear();
    lock.lock();
    // Uses the copy taken before the write. If done_ was set during the write, another pass runs
    // without waiting and takes the remaining lines.
    if (done && pending_.empty()) return;
  }
}

std::string Log::Filename() const {
  std::lock_guard<std::mutex> lock(mu_);
  return filename_;
}

std::string Log::Location() const {
  std::lock_guard<std::mutex> lock(mu_);
  return directory_;
}

int64_t Log::RotationSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rotation_size_;
}

// Update changes capacity_ while holding both mutexes, so holding either one is enough to read it.
size_t Log::BufferSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return capacity_;
}

}  // namespace utillogger
