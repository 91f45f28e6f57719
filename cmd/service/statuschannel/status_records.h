// The status port's wire records: the agent's query (one JSON line) and the
// service's reply (one JSON object, no line end).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/service/serviceconnect/connect_request.h"
#include "internal/apm/communication/response/records.h"
#include "pkg/utilerror/error.h"
#include "pkg/utiljson/json.h"

namespace statuschannel {

struct StatusMiscInfo {
  std::string Transaction_name;

  static constexpr auto JsonFields() { return utiljson::Fields(utiljson::Field("txn.name", &StatusMiscInfo::Transaction_name)); }
};

struct StatusPayload {
  serviceconnect::ConnectRequest Connect;
  StatusMiscInfo Misc;

  static constexpr auto JsonFields() {
    return utiljson::Fields(utiljson::Field("connect_info", &StatusPayload::Connect),
                            utiljson::Field("misc_info", &StatusPayload::Misc));
  }
};

struct ServiceResponse {
  std::string Fernhollow_log_level;
  std::string Instance_id;
  int64_t Instance_status = 0;
  std::string License_key;
  bool Webtransaction_naming_use_requesturl = false;
  double Transaction_trace_sql_stacktrace_threshold = 0;
  std::string Webtransaction_rum_key;

  static constexpr auto JsonFields() {
    using T = ServiceResponse;
    using utiljson::Field;
    return utiljson::Fields(Field("fernhollow.log.level", &T::Fernhollow_log_level),
                            Field("instance.id", &T::Instance_id), Field("instance.status", &T::Instance_status),
                            Field("license.key", &T::License_key),
                            Field("webtransaction.naming.use.requesturl", &T::Webtransaction_naming_use_requesturl),
                            Field("transaction.trace.sql.stacktrace.threshold",
                                  &T::Transaction_trace_sql_stacktrace_threshold),
                            Field("webtransaction.rum.key", &T::Webtransaction_rum_key));
  }
};

// The reply for a known instance: its settings, id and code, and the account
// key; "webtransaction.naming.use.requesturl" is always false.
utilerror::Result<std::string> FormStatusResponse(std::string_view instance_id, int64_t code,
                                                  const response::ConfigInfo& settings, std::string_view license_key);
// Everything empty, zero or false but the code and the account key.
utilerror::Result<std::string> GetDefaultStatusResponse(int64_t code, std::string_view license_key);

// "application.name", "application.type" and "hostname" are all non-empty.
bool IsValidStatusRequest(const StatusPayload& payload);

// type-name-hostname-port with every blank removed: PHP-MyShop-web01-80.
std::string FormInstanceIdentifier(const serviceconnect::AgentInfo& agent);
response::InstanceInformation FormInstanceInformation(const serviceconnect::AgentInfo& agent,
                                                      std::string identifier);

}  // namespace statuschannel
