#include "platform/syslog_event_log.h"

#include <syslog.h>

namespace platform {

SyslogEventLog::SyslogEventLog(std::string source) : source_(std::move(source)) {
  openlog(source_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  open_ = true;
}

SyslogEventLog::~SyslogEventLog() { Close(); }

utilerror::Error SyslogEventLog::Info(uint32_t event_id, std::string_view text) {
  return Write(LOG_INFO, event_id, text);
}

utilerror::Error SyslogEventLog::Error(uint32_t event_id, std::string_view text) {
  return Write(LOG_ERR, event_id, text);
}

void SyslogEventLog::Close() {
  if (!open_) return;
  open_ = false;
  closelog();
}

utilerror::Error SyslogEventLog::Write(int priority, uint32_t event_id, std::string_view text) {
  if (!open_) return utilerror::Error("event log closed");
  syslog(priority, "[%u] %.*s", static_cast<unsigned>(event_id), static_cast<int>(text.size()), text.data());
  return {};
}

}  // namespace platform
