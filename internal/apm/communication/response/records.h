// The collector's answer to every APM request, and the agent settings it
// carries.
//
// A ServerResponse is read by merging: members present in an answer replace
// the stored ones, absent members keep them (utiljson::UnmarshalMerge). The
// derived members of ConfigInfo (ignore sets, compiled expressions, grouping
// maps) are never read from or written to JSON; UpdateConfiguration of
// InstanceConfiguration (instance_configuration.h) builds them.
//
// Compiled expressions are shared and immutable, so copies of a ConfigInfo
// stay valid while a newer configuration replaces them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "pkg/utildatatype/set.h"
#include "pkg/utiljson/json.h"

namespace response {

// Instance status codes.
inline constexpr int64_t kInstanceActive = 911;
inline constexpr int64_t kInstanceSettingsChanged = 920;
inline constexpr int64_t kInstanceDeleted = 900;
inline constexpr int64_t kInstanceUnreadable = 901;
inline constexpr int64_t kInstanceUnknown = 910;

// True for the codes under which an instance's transactions are processed.
inline bool IsActiveCode(int64_t code) { return code == kInstanceActive || code == kInstanceSettingsChanged; }

using CompiledExpression = std::shared_ptr<const re2::RE2>;

// One "transaction.grouping" rule: the compiled expression (its source text
// is expression->pattern()) and the group that replaces a matching name.
struct GroupingRule {
  CompiledExpression expression;
  std::string group_name;
};

// One "transaction.prefix.grouping" rule: a name beginning with `prefix` has
// that beginning replaced by `group_name`, which may be empty.
struct PrefixGroupingRule {
  std::string prefix;
  std::string group_name;

  bool operator==(const PrefixGroupingRule&) const = default;
};

struct ConfigInfo {
  double Apdex_threshold = 0;
  std::string Fernhollow_log_level;
  bool Bgtransaction_record_cputime_enabled = false;
  bool Bgtransaction_record_memory_allocation_enabled = false;
  bool Bgtransaction_trace_enabled = false;
  double Bgtransaction_trace_threshold = 0;
  bool Bgtransaction_tracking_enabled = false;
  int64_t Bgtransaction_tracking_request_interval = 0;
  bool Capture_http_network_bytes = false;
  std::string Http_errors_ignore;
  bool Sql_capture_enabled = false;
  bool Transaction_trace_enabled = false;
  double Transaction_trace_threshold = 0;
  int64_t Transaction_tracking_request_interval = 0;
  bool Webtransaction_record_cputime_enabled = false;
  bool Webtransaction_record_memory_allocation_enabled = false;
  std::string Webtransaction_trace_input_params_ignore;
  bool Webtransaction_trace_input_params_record = false;
  std::string Webtransaction_trace_request_headers_ignore;
  bool Webtransaction_trace_request_headers_record = false;
  bool Transaction_trace_sql_parametrize = false;
  int64_t Metricstore_metric_bucket_size = 0;
  int64_t Metricstore_dbmetric_bucket_size = 0;
  int64_t Transaction_tracestore_size = 0;
  int64_t Metricstore_bgmetric_bucket_size = 0;
  std::string Transaction_skip_listening;
  double Transaction_trace_sql_stacktrace_threshold = 0;
  std::string Webtransaction_rum_key;
  std::string Transaction_skip_patterns;
  std::string Transaction_grouping;
  std::string Transaction_prefix_grouping;
  bool Webtransaction_naming_use_requesturl = false;
  bool Capture_all_traces = false;

  // Derived from the strings above; never in JSON.
  utildatatype::Set<int64_t> Http_errors_ignore_list;
  utildatatype::Set<std::string> Webtransaction_trace_input_params_ignore_list;
  utildatatype::Set<std::string> Webtransaction_trace_request_headers_ignore_list;
  std::vector<CompiledExpression> Transaction_skip_patterns_regex_list;
  std::vector<PrefixGroupingRule> Transaction_prefix_grouping_map;  // longest prefix first
  std::vector<GroupingRule> Transaction_grouping_regex_map;          // in the order of their lines
  CompiledExpression Transaction_skip_listening_regex;                      // null: none

  static constexpr auto JsonFields() {
    using T = ConfigInfo;
    using utiljson::Field;
    return utiljson::Fields(
        Field("apdex.threshold", &T::Apdex_threshold),
        Field("fernhollow.log.level", &T::Fernhollow_log_level),
        Field("bgtransaction.record.cputime.enabled", &T::Bgtransaction_record_cputime_enabled),
        Field("bgtransaction.record.memory.allocation.enabled", &T::Bgtransaction_record_memory_allocation_enabled),
        Field("bgtransaction.trace.enabled", &T::Bgtransaction_trace_enabled),
        Field("bgtransaction.trace.threshold", &T::Bgtransaction_trace_threshold),
        Field("bgtransaction.tracking.enabled", &T::Bgtransaction_tracking_enabled),
        Field("bgtransaction.tracking.request.interval", &T::Bgtransaction_tracking_request_interval),
        Field("capture.http.network.bytes", &T::Capture_http_network_bytes),
        Field("http.errors.ignore", &T::Http_errors_ignore),
        Field("sql.capture.enabled", &T::Sql_capture_enabled),
        Field("transaction.trace.enabled", &T::Transaction_trace_enabled),
        Field("transaction.trace.threshold", &T::Transaction_trace_threshold),
        Field("transaction.tracking.request.interval", &T::Transaction_tracking_request_interval),
        Field("webtransaction.record.cputime.enabled", &T::Webtransaction_record_cputime_enabled),
        Field("webtransaction.record.memory.allocation.enabled", &T::Webtransaction_record_memory_allocation_enabled),
        Field("webtransaction.trace.input.params.ignore", &T::Webtransaction_trace_input_params_ignore),
        Field("webtransaction.trace.input.params.record", &T::Webtransaction_trace_input_params_record),
        Field("webtransaction.trace.request.headers.ignore", &T::Webtransaction_trace_request_headers_ignore),
        Field("webtransaction.trace.request.headers.record", &T::Webtransaction_trace_request_headers_record),
        Field("transaction.trace.sql.parametrize", &T::Transaction_trace_sql_parametrize),
        Field("metricstore.metric.bucket.size", &T::Metricstore_metric_bucket_size),
        Field("metricstore.dbmetric.bucket.size", &T::Metricstore_dbmetric_bucket_size),
        Field("transaction.tracestore.size", &T::Transaction_tracestore_size),
        Field("metricstore.bgmetric.bucket.size", &T::Metricstore_bgmetric_bucket_size),
        Field("transaction.skip.listening", &T::Transaction_skip_listening),
        Field("transaction.trace.sql.stacktrace.threshold", &T::Transaction_trace_sql_stacktrace_threshold),
        Field("webtransaction.rum.key", &T::Webtransaction_rum_key),
        Field("transaction.skip.patterns", &T::Transaction_skip_patterns),
        Field("transaction.grouping", &T::Transaction_grouping),
        Field("transaction.prefix.grouping", &T::Transaction_prefix_grouping),
        Field("webtransaction.naming.use.requesturl", &T::Webtransaction_naming_use_requesturl),
        Field("capture.all.traces", &T::Capture_all_traces));
  }
};

// The settings a newly registered instance's first answer is merged into.
const ConfigInfo& Default_server_config_info();

struct InstanceInfo {
  std::string Instance_id;

  static constexpr auto JsonFields() { return utiljson::Fields(utiljson::Field("instanceid", &InstanceInfo::Instance_id)); }
};

struct TransactionSpecificConfig {
  utiljson::List<std::string> Transactions;
  ConfigInfo Config_info;

  static constexpr auto JsonFields() {
    using T = TransactionSpecificConfig;
    return utiljson::Fields(utiljson::Field("transactions", &T::Transactions),
                            utiljson::Field("config_info", &T::Config_info));
  }
};

struct InstanceData {
  int64_t Response_code = 0;
  double Agent_update_available = 0;
  std::string Service_update_available;
  std::string Agent_type;
  InstanceInfo Instance_info;
  utiljson::List<TransactionSpecificConfig> Transaction_specific_config;
  ConfigInfo Config_info;

  static constexpr auto JsonFields() {
    using T = InstanceData;
    using utiljson::Field;
    return utiljson::Fields(Field("response-code", &T::Response_code),
                            Field("agent_update_available", &T::Agent_update_available),
                            Field("service_update_available", &T::Service_update_available),
                            Field("agent_type", &T::Agent_type), Field("instance-info", &T::Instance_info),
                            Field("transaction_specific_config", &T::Transaction_specific_config),
                            Field("config_info", &T::Config_info));
  }
};

struct ServerResponse {
  InstanceData Instance_data;

  static constexpr auto JsonFields() { return utiljson::Fields(utiljson::Field("data", &ServerResponse::Instance_data)); }
};

// The agent details sent with the connect that registered an instance.
struct InstanceInformation {
  std::string Instance_identifier;
  std::string Agent_version_info;
  std::string Application_name;
  std::string Application_type;
  std::string Fqdn;
  std::string Hostname;
  int64_t Port = 0;

  bool operator==(const InstanceInformation&) const = default;
};

}  // namespace response
