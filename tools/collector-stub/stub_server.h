// The collector stub: a loopback HTTP/1.1 server that answers the collector's
// endpoints with default or scripted answers, records every request, serves
// files for downloads and offers a small control interface:
//
//   POST /_stub/script   install the script in the body (script.h); a query
//                        "merge=1" merges like "merge": true
//   POST /_stub/reset    forget scripts, counters and assigned instance ids
//   GET  /_stub/counts   {"total":N,"paths":{"/arh/data":2,...}}
//
// Control requests are neither recorded nor counted. Requests are handled in
// this order: control paths, a script for the path, files (GET/HEAD), default
// answers. Connections are kept open between requests (HTTP/1.1 keep-alive),
// "Expect: 100-continue" is honoured, bodies may be chunked. Malformed
// requests get a 4xx/5xx answer and the connection is closed.
// With `tls` the stub speaks HTTPS only, with a self-signed certificate for
// 127.0.0.1 made at start: a client that verifies certificates refuses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utilerror/error.h"
#include "tools/collector-stub/default_answers.h"
#include "tools/collector-stub/http_message.h"
#include "tools/collector-stub/recorder.h"
#include "tools/collector-stub/script.h"

namespace collectorstub {

struct StubOptions {
  std::string host = "127.0.0.1";  // loopback addresses only
  uint16_t port = 0;               // 0: any free port
  std::string record_path;         // empty: no recording
  std::filesystem::path files_dir; // empty: no file serving
  int threads = 2;
  bool tls = false;                // HTTPS with a self-signed certificate made at start
  ParseLimits limits;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

class StubServer {
 public:
  explicit StubServer(StubOptions options);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // Binds, opens the record file and starts serving; returns the bound port.
  utilerror::Result<uint16_t> Start();
  // Stops serving and closes every connection. Idempotent.
  void Stop();

  AnswerBook& Answers() { return answers_; }
  // Reads and installs a script file.
  utilerror::Error LoadScriptFile(const std::filesystem::path& path);

  // Requests seen (not counting control requests), in total and per path.
  uint64_t TotalRequests() const;
  std::map<std::string, uint64_t> RequestCounts() const;

 private:
  struct Impl;
  friend struct Impl;

  StubOptions options_;
  AnswerBook answers_;
  InstanceRegistry instances_;
  Recorder recorder_;
  mutable std::mutex counts_mutex_;
  std::map<std::string, uint64_t> counts_;
  uint64_t total_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace collectorstub
