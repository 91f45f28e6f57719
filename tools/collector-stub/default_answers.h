// What the collector stub answers when no script names the request's path.
//
//   POST /arh/connect              200, response code 911, an instance id and
//                                  the default agent settings
//   POST /arh/data, /arh/trace,
//        /arh/agent_config_update,
//        /arh/health_check         200, {"data":{"response-code":911}}
//   POST /arh/trace_spans,
//        /rrh/datalake/v1/metrics  200, {}
//   other methods on those paths   405
//   anything else                  404 (GET/HEAD may be served from files
//                                  first; see file_server.h)
//
// Connect answers give each application instance (application type, name,
// host name and port of the request's "agent_info") its own id, the same one
// on every later connect of that instance. A request body that names no
// instance gets a new id each time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/collector-stub/http_message.h"
#include "tools/collector-stub/script.h"

namespace collectorstub {

// True for the paths of the collector's endpoints.
bool IsCollectorEndpoint(std::string_view path);

class InstanceRegistry {
 public:
  // The instance id for the connect request body `body`.
  std::string IdForConnect(std::string_view body);
  void Clear();

 private:
  std::string NewId();  // caller holds mutex_

  std::mutex mutex_;
  std::map<std::string, std::string> ids_;  // instance identity -> id
  uint64_t issued_ = 0;
};

// The connect answer for `instance_id`: 911, the id and default settings.
std::string DefaultConnectBody(std::string_view instance_id);

// The default answer of the stub for a collector endpoint or an unknown path
// (file serving is handled before this).
Answer DefaultAnswer(const HttpRequest& request, std::string_view instance_id);

}  // namespace collectorstub
