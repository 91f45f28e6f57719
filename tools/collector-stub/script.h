// Scripted answers of the collector stub.
//
// A script names, per request path, the answers to give, one per request in
// order; the last answer repeats once the others are used up. Paths without
// a script get the stub's default answer (default_answers.h).
//
// Script text (JSON):
//   {
//     "endpoints": {
//       "/arh/connect": [ {"status": 500, "repeat": 2},
//                         {"status": 200, "body": {"data": {"response-code": 911,
//                           "instance-info": {"instanceid": "{{instance_id}}"}}}} ],
//       "/arh/data":    {"status": 200, "body": "not json", "delay_ms": 250},
//       "/arh/trace":   {"drop": true}
//     },
//     "merge": false
//   }
// An answer's members, all optional:
//   "status"   HTTP status (100..599), default 200
//   "body"     a JSON string is sent as its text; any other JSON value is sent
//              as compact JSON; default empty
//   "headers"  object of extra response headers (text values); a
//              "Content-Type" here replaces the default "application/json"
//   "delay_ms" wait before answering, default 0
//   "drop"     true: close the connection without answering
//   "truncate_body"  N: announce the whole body but send only its first N
//              bytes, then close the connection
//   "repeat"   give this answer that many times (default 1) before the next
// Bodies may hold "{{instance_id}}" (the instance id of the request, or the
// id assigned by a connect) and "{{seq}}" (the request's sequence number).
// "merge": true keeps the scripts of paths the new script does not name.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utilerror/error.h"
#include "tools/collector-stub/http_message.h"

namespace collectorstub {

struct Answer {
  int status = 200;
  std::string body;
  HeaderList headers;
  std::chrono::milliseconds delay{0};
  bool drop = false;
  std::optional<size_t> truncate_body;  // bytes of the body sent before closing
};

struct Script {
  std::map<std::string, std::vector<Answer>> endpoints;
  bool merge = false;
};

// Reads a script; errors name the offending member.
utilerror::Result<Script> ParseScript(std::string_view json);

// Thread-safe answer sequences per path.
class AnswerBook {
 public:
  // Installs a script: replaces all sequences, or only the named ones when the
  // script asks to merge. Sequences start again from their first answer.
  void Install(Script script);
  // Forgets every script.
  void Clear();
  // The next scripted answer for `path` (consumed), or nullopt.
  std::optional<Answer> Next(const std::string& path);

 private:
  struct Sequence {
    std::vector<Answer> answers;
    size_t next = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Sequence> sequences_;
};

}  // namespace collectorstub
