// Records the requests the collector stub receives as JSON lines, one object
// per request, each line flushed as soon as it is written:
//
//   {"seq":1,"time_ms":1700000000123,"remote":"127.0.0.1:50123",
//    "method":"POST","target":"/arh/data?instance_id=i&license.key=k",
//    "path":"/arh/data","query":"instance_id=i&license.key=k",
//    "params":{"instance_id":"i","license.key":"k"},
//    "headers":{"content-type":"application/json", ...},
//    "body":"{...}","status":200}
//
// "params" holds the query's pairs with %XX escapes decoded (a repeated name
// keeps its first value); "headers" holds every header by its lower-case name
// (repeated headers joined with ", "); "body" is the body text when it is
// valid UTF-8, otherwise the body is given as "body_base64" instead;
// "status" is the status answered, 0 when the connection was dropped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "pkg/utilerror/error.h"
#include "tools/collector-stub/http_message.h"

namespace collectorstub {

struct RecordedRequest {
  uint64_t seq = 0;
  int64_t time_ms = 0;
  std::string remote;
  const HttpRequest* request = nullptr;
  int status = 0;
};

// One JSON line (with its line feed) for a request.
std::string FormatRecordLine(const RecordedRequest& record);

class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Creates or truncates the file. Without Open the recorder writes nothing.
  utilerror::Error Open(const std::string& path);
  void Write(const RecordedRequest& record);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace collectorstub
