// The collector requests of the send cycle for one instance: the metric data
// ("/arh/data"), the kept call trees ("/arh/trace"), the span records
// ("/arh/trace_spans"), the health check of an inactive instance
// ("/arh/health_check") and the agent configuration update with new RUM
// application keys ("/arh/agent_config_update").
//
// Each request reads the configuration in force at the call, posts with
// ExecuteAPMUrl to CreateAPMUrl's URL for its path and the instance id (label
// = the path), logs an answer at DEV as "Server Returned: %v" and hands the
// answers of data, trace and configuration-update requests to the response
// handler.
// A body that cannot be formed is logged at WARNING as "<path without the
// leading slash> request for [<12 chars>***] error at forming json [<error>]"
// and nothing is sent. Nothing is retried; any number of tasks may call at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cmd/service/serviceconfig/config.h"
#include "cmd/service/serviceresponse/handler.h"
#include "internal/apm/communication/request/arhtracespans.h"
#include "internal/apm/outputdata/instancemetrics/instancemetrics.h"
#include "pkg/utilerror/error.h"
#include "pkg/utilhttp/http.h"
#include "pkg/utiljson/writer.h"
#include "pkg/utillogger/logger.h"

namespace apmsend {

using instancemetrics::InstanceMetrics;

// Milliseconds since the Unix epoch.
using Clock = std::function<int64_t()>;

inline constexpr char kNoConfigUpdate[] = "no config update available for this instance";

// {"status":<status>}
utilerror::Result<std::string> FormArhHealthCheckJson(int64_t status);

// Writes the member "rum.app.keys" (the snapshot's Rum_appkey_list, sorted)
// into an open object when the list holds a key; false when it holds none.
bool FormConfigUpdateRUMAppkeys(utiljson::Writer& request, const InstanceMetrics& snapshot);
// {"rum.app.keys":[...]}, or the error kNoConfigUpdate without new keys.
utilerror::Result<std::string> FormArhAgentConfigUpdateJson(const InstanceMetrics& snapshot);

struct CollectorRequestDependencies {
  utillogger::Log& log;
  const serviceconfig::ConfigStore& configuration;
  utilhttp::Sender& sender;
  serviceresponse::ResponseHandler& responses;
  Clock now_ms;
  std::size_t trace_spans_chunk_records = request::kTraceSpansChunkRecords;  // span records per body at most
};

class CollectorRequests {
 public:
  explicit CollectorRequests(CollectorRequestDependencies deps) : deps_(std::move(deps)) {}

  // The snapshot's metrics, formed at the current time, to "/arh/data".
  void CreateArhDataRequest(const std::string& instance_id, const InstanceMetrics& snapshot);
  // The snapshot's kept traces, formed at the current time, to "/arh/trace";
  // without a kept trace only the WARNING line.
  void CreateArhTraceRequest(const std::string& instance_id, const InstanceMetrics& snapshot);
  // The snapshot's span records to "/arh/trace_spans" (query: the account
  // key only), in bodies of at most trace_spans_chunk_records records, each
  // formed just before it is posted. Answers are not read; a failed post
  // does not stop the next; a body that cannot be written is left out
  // silently. Without records only the WARNING line.
  void CreateArhTraceSpansRequest(const std::string& instance_id, const InstanceMetrics& snapshot);
  // {"status":<status>} to "/arh/health_check"; whether the collector took it.
  bool CreateArhHealthCheckRequest(const std::string& instance_id, int64_t status);
  // The snapshot's new RUM keys to "/arh/agent_config_update"; without new
  // keys only the WARNING line.
  void CreateArhAgentConfigUpdateRequest(const std::string& instance_id, const InstanceMetrics& snapshot);

 private:
  // Posts `body` to `path`; the answer when the collector took it.
  std::optional<std::string> Post(const std::string& instance_id, std::string_view path, const std::string& body);
  using AnswerHandler = void (serviceresponse::ResponseHandler::*)(std::string_view answer,
                                                                   const std::string& instance_id);
  // Posts a formed body to `path` and hands the answer to `handle`; a body
  // that could not be formed is only logged.
  void PostFormed(const std::string& instance_id, std::string_view path, const utilerror::Result<std::string>& body,
                  AnswerHandler handle);
  void LogFormingError(std::string_view request, const std::string& instance_id, const utilerror::Error& error);

  CollectorRequestDependencies deps_;
};

}  // namespace apmsend
