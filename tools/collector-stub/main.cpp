// collector-stub: a loopback stand-in for the monitoring collector, for tests
// and demonstrations. See --help.
#include <asio.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tools/collector-stub/stub_server.h"

namespace {

constexpr char kUsage[] = R"(collector-stub: loopback HTTP/1.1 stand-in for the monitoring collector

Usage: collector-stub [options]

Options:
  --host ADDR        address to listen on (default 127.0.0.1); loopback only
                     (127.0.0.0/8, ::1 or localhost)
  --port N           port to listen on; 0 (default) picks a free port
  --port-file FILE   write the bound port (decimal, with a line feed) to FILE
                     once listening; written under a temporary name and renamed
  --script FILE      install the answer script in FILE at start; SIGHUP reads
                     it again
  --record FILE      write every request as one JSON line to FILE (truncated at
                     start, flushed per line)
  --files DIR        answer GET/HEAD requests with files below DIR
  --threads N        serving threads (default 2)
  --tls              serve HTTPS with a self-signed certificate for 127.0.0.1
                     made at start (clients that verify certificates refuse it)
  --help             this text

The first line on standard output is "listening HOST:PORT". SIGINT or SIGTERM
stops the stub.

Endpoints and default answers (POST; other methods get 405):
  /arh/connect               200 {"data":{"response-code":911,"instance-info":
                             {"instanceid":ID},"config_info":{default settings}}};
                             one ID per application instance (type, name, host
                             name, port of "agent_info"), stable across connects
  /arh/data, /arh/trace, /arh/agent_config_update, /arh/health_check
                             200 {"data":{"response-code":911}}
  /arh/trace_spans, /rrh/datalake/v1/metrics
                             200 {}
  any other path             404, unless --files serves it (GET/HEAD)

Files (--files DIR): for GET /a/b/name the stub serves, first found, DIR/a/b/name,
then (for /download/...) the rest below DIR, then DIR/name. Paths that would
leave DIR are refused.

Script (--script FILE or POST /_stub/script), JSON:
  {"endpoints": {PATH: ANSWER or [ANSWER, ...], ...}, "merge": false}
  ANSWER = {"status": 200, "body": TEXT or JSON value, "headers": {NAME: TEXT},
            "delay_ms": 0, "drop": false, "truncate_body": N, "repeat": 1}
  Answers of a path are given one per request in order, the last one repeating;
  "repeat": N gives an answer N times. "drop": true closes the connection
  without an answer; "truncate_body": N announces the whole body, sends its
  first N bytes and closes the connection. A JSON string body is sent as its text, other values as
  compact JSON. "{{instance_id}}" in a body becomes the request's instance id
  (for /arh/connect the id the stub assigns), "{{seq}}" the request's number.
  A new script replaces the old one unless "merge" is true; a path given an
  empty list returns to its default answers.

Control (not recorded):
  POST /_stub/script[?merge=1]   install the script in the body
  POST /_stub/reset              forget scripts, counters and instance ids
  GET  /_stub/counts             {"total":N,"paths":{PATH:N,...}}

Record lines (--record FILE):
  {"seq":1,"time_ms":MS,"remote":"127.0.0.1:PORT","method":"POST",
   "target":"/arh/data?instance_id=I&license.key=K","path":"/arh/data",
   "query":"instance_id=I&license.key=K","params":{"instance_id":"I",
   "license.key":"K"},"headers":{LOWER-CASE NAME: VALUE},"body":TEXT,
   "status":200}
  A body that is not UTF-8 is given as "body_base64"; "status" is 0 for a
  dropped connection.
)";

bool WritePortFile(const std::string& path, uint16_t port) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << port << "\n";
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool ParseInt(const std::string& text, long min, long max, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  collectorstub::StubOptions options;
  std::string port_file;
  std::string script_file;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (name == "--tls" && !has_value) {
      options.tls = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "collector-stub: %s needs a value (see --help)\n", name.c_str());
        return 2;
      }
      value = args[++i];
    }
    long number = 0;
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      if (!ParseInt(value, 0, 65535, number)) {
        std::fprintf(stderr, "collector-stub: bad --port %s\n", value.c_str());
        return 2;
      }
      options.port = static_cast<uint16_t>(number);
    } else if (name == "--port-file") {
      port_file = value;
    } else if (name == "--script") {
      script_file = value;
    } else if (name == "--record") {
      options.record_path = value;
    } else if (name == "--files") {
      options.files_dir = value;
    } else if (name == "--threads") {
      if (!ParseInt(value, 1, 64, number)) {
        std::fprintf(stderr, "collector-stub: bad --threads %s\n", value.c_str());
        return 2;
      }
      options.threads = static_cast<int>(number);
    } else {
      std::fprintf(stderr, "collector-stub: unknown option %s (see --help)\n", name.c_str());
      return 2;
    }
  }

  collectorstub::StubServer server(options);
  if (!script_file.empty()) {
    if (utilerror::Error err = server.LoadScriptFile(script_file)) {
      std::fprintf(stderr, "collector-stub: %s\n", err.Message().c_str());
      return 1;
    }
  }
  auto port = server.Start();
  if (!port.ok()) {
    std::fprintf(stderr, "collector-stub: %s\n", port.error().Message().c_str());
    return 1;
  }
  const bool v6 = options.host.find(':') != std::string::npos;
  std::printf("listening %s%s%s:%u\n", v6 ? "[" : "", options.host.c_str(), v6 ? "]" : "", *port);
  std::fflush(stdout);
  if (!port_file.empty() && !WritePortFile(port_file, *port)) {
    std::fprintf(stderr, "collector-stub: cannot write port file %s\n", port_file.c_str());
    return 1;
  }

  // Signals: stop on SIGINT/SIGTERM, reload the script on SIGHUP.
  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
#ifdef SIGHUP
  signals.add(SIGHUP);
#endif
  std::function<void(const std::error_code&, int)> on_signal = [&](const std::error_code& ec, int signal) {
    if (ec) return;
#ifdef SIGHUP
    if (signal == SIGHUP) {
      if (script_file.empty()) {
        std::fprintf(stderr, "collector-stub: no --script to reload\n");
      } else if (utilerror::Error err = server.LoadScriptFile(script_file)) {
        std::fprintf(stderr, "collector-stub: reload failed, keeping the old script: %s\n", err.Message().c_str());
      } else {
        std::fprintf(stderr, "collector-stub: script reloaded\n");
      }
      signals.async_wait(on_signal);
      return;
    }
#endif
    (void)signal;
    signals_io.stop();
  };
  signals.async_wait(on_signal);
  signals_io.run();
  server.Stop();
  return 0;
}
