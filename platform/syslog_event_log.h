// SyslogEventLog: the event log of the Linux build. Entries go to syslog under
// the source name (facility daemon); information entries at LOG_INFO, error
// entries at LOG_ERR, each prefixed with its event id.
#pragma once

#include <string>

#include "platform/service_support.h"

namespace platform {

class SyslogEventLog : public EventLog {
 public:
  explicit SyslogEventLog(std::string source);
  ~SyslogEventLog() override;

  utilerror::Error Info(uint32_t event_id, std::string_view text) override;
  utilerror::Error Error(uint32_t event_id, std::string_view text) override;
  void Close() override;

 private:
  utilerror::Error Write(int priority, uint32_t event_id, std::string_view text);

  std::string source_;  // syslog keeps a pointer to the identity: it lives here
  bool open_ = false;
};

}  // namespace platform
