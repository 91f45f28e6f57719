// agent-sim: speaks the relay's two agent ports the way the language agents
// do, for tests, demonstrations and benchmarks. See --help.
#include <simdjson.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/utiljson/json.h"
#include "tools/agent-sim/load.h"
#include "tools/agent-sim/port_client.h"
#include "tools/agent-sim/status_request.h"
#include "tools/agent-sim/transaction.h"

namespace {

// Printed unchanged by main. The defaults quoted here are repeated by hand from the code below and
// from the option structs, so a changed default or a new option has to be edited in both places.
constexpr char kUsage[] = R"(agent-sim: a language agent stand-in for the relay's agent ports

Usage: agent-sim COMMAND [options]

Commands:
  status    send one status query (JSON line) to the status port and print the
            reply (read to the end of the stream)
  data      send one data line (base64 of a JSON payload with one transaction)
            to the data port
  message   send one "message:" log line to the data port; the remaining
            arguments are the text
  raw       send bytes exactly as given to any port and print what comes back
  payload   print the data payload JSON (or, with --base64, the data line)
            without sending anything
  load      many connections in parallel, each looping connect-send-close;
            prints one JSON summary line (rate, latency percentiles)

Connection options (all commands that send):
  --host ADDR          loopback address of the service (default 127.0.0.1)
  --port N             port (defaults: status 20021, data and message 20022;
                       raw and load need it)
  --timeout-ms N       limit per exchange (default 5000)

Status query options (status, load --kind status):
  --app NAME           application.name (default Shop)
  --type TYPE          application.type (default PHP)
  --hostname NAME      hostname (default web01)
  --fqdn NAME          fqdn (default web01.localdomain)
  --app-port N         port of the application (default 80)
  --agent-version V    agent.version (default 1.0.0)
  --version-info V     agent.version.info (default "1.0.0 agent-sim")
  --host-type T        host.type (default empty)
  --hostlicense        hostlicense.apply true
  --txn NAME           misc_info txn.name (default /shop/checkout)
  --env KEY=VALUE      environment entry (repeatable; replaces the defaults)

Transaction options (data, payload, load --kind data):
  --kind web|background  transaction kind (default web)
  --txn-type N         "transaction_type" value (default: web 1, background 0;
                       the service counts any value but 1 as background and
                       drops 0 unless background tracking is on)
  --spans N            spans in the record, root included (default 4; 0: none)
  --error              failed transaction (500, exception and stack trace)
  --exception CLASS    an exception record of CLASS on the first internal call
                       (the root without one); nothing fails
  --async N            "async" value (default 0)
  --instance-id ID     application_info.instance_id (default empty)
  --status-port N      (data) ask the status port first and use the reply's
                       "instance.id" when --instance-id is not given
  --app NAME, --type TYPE   application name and type (as above)
  --name NAME          transaction name t_name
  --trace-id ID        trace id (default derived from --seq)
  --seq N              sequence number that varies ids (default 1)
  --duration-ms N      transaction duration (default 120)
  --end-ms N           end time stamp in ms (default now)
  --rum-appkey KEY     X-QUILLMET-RUM-APPKEY request header
  --custom-metrics     add a "datalake" member with two metrics
  --datalake FILE      add a "datalake" member holding the JSON of FILE
                       (in place of --custom-metrics' metrics)
  --no-apm             leave the "apm" member out
  --print              (data) also print the payload JSON
  --base64             (payload) print the base64 data line instead of JSON

Raw options:
  --text TEXT          bytes to send; escapes \n \r \t \\ and \xHH are read
  --file FILE          bytes of FILE (default: standard input)
  --no-wait            close right after writing instead of waiting for the
                       service to close

Load options:
  --kind data|status   what to send (required); the transaction options apply
                       to data, with --txn-kind web|background in place of --kind
  --no-wait            (data) each connection closes right after writing
  --concurrency N      parallel connections (default 1)
  --count M            exchanges in total, and/or
  --duration S         seconds to run (fractions allowed)
  --instances N        (status) N application instances in turn, with the
                       application ports --app-port .. --app-port+N-1
                       (default 1)
  --names N            (data) N transaction names in turn: the name (or the
                       kind's default) + "/" + a tag of letters ("aaa", "aab",
                       ...), so the service keeps them apart (default 1: the
                       name alone)

Exit status: 0 success, 1 failure (nothing sent, refused, timed out; for load:
any error), 2 bad usage.

Examples:
  agent-sim status --port 20021 --app "My Shop"
  agent-sim data --port 20022 --status-port 20021 --spans 8 --error
  agent-sim load --port 20022 --kind data --concurrency 16 --count 10000
)";

// Holds the parsed command line. Option names keep their leading dashes as map keys, and every
// occurrence of an option is kept in order, which is what makes a repeatable option such as --env
// possible. Values stay plain text until a Read function or IntOption checks them.
struct Args {
  std::string command;
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> positional;
  std::string error;

  bool Has(const std::string& name) const { return values.count(name) > 0; }
  // The last occurrence wins when an option is repeated. Calling back() is valid because a name
  // enters the map only together with at least one value.
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second.back();
  }
};

// Options that take no value.
bool IsFlag(const std::string& name) {
  // ParseArgs gives any option not listed here the following argument as its value. A new option
  // without a value must be added, or "--error --spans 3" would store "--spans" as the value of
  // --error and leave 3 as a positional argument.
  return name == "--error" || name == "--print" || name == "--base64" || name == "--no-wait" ||
         name == "--hostlicense" || name == "--custom-metrics" || name == "--no-apm" || name == "--help";
}

// Splits the command line without knowing which options a command accepts. For example, "data
// --spans=8 --error x" gives the command data, --spans with "8", --error with "true" and the
// positional argument x. A first argument that starts with dashes leaves the command empty.
Args ParseArgs(int argc, char** argv) {
  Args args;
  std::vector<std::string> list(argv + 1, argv + argc);
  size_t i = 0;
  if (!list.empty() && list[0].rfind("--", 0) != 0) args.command = list[i++];
  for (; i < list.size(); ++i) {
    std::string name = list[i];
    if (name.rfind("--", 0) != 0) {
      args.positional.push_back(name);
      continue;
    }
    // A bare "--" ends option parsing, so the text of a message can contain words that start with
    // dashes. The test has to come before the ones below, which would take it for an option that
    // needs a value.
    if (name == "--") {
      args.positional.insert(args.positional.end(), list.begin() + static_cast<long>(i) + 1, list.end());
      break;
    }
    // Only the first equals sign splits, so "--env=A=B" yields the name --env and the value "A=B".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      args.values[name.substr(0, eq)].push_back(name.substr(eq + 1));
      continue;
    }
    if (IsFlag(name)) {
      args.values[name].push_back("true");
      continue;
    }
    if (i + 1 >= list.size()) {
      args.error = name + " needs a value";
      return args;
    }
    // The next argument is taken whatever it looks like, even when it starts with dashes itself.
    args.values[name].push_back(list[++i]);
  }
  return args;
}

// Leaves out untouched on failure. The strtoll call stops at the first character it can't use, so
// "80x" is refused because end points at the x. A number too large for long long is clamped to the
// type's limit, and the range check then refuses it because the callers' bounds lie well inside
// that limit.
bool ToInt(const std::string& text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// Returns the exit status for bad usage, so a command can print its message and leave in one
// statement.
int Usage(const std::string& message) {
  std::fprintf(stderr, "agent-sim: %s (see --help)\n", message.c_str());
  return 2;
}

// Reads "--name" as an integer into out; false (after printing) on bad input.
bool IntOption(const Args& args, const std::string& name, long long min, long long max, long long& out) {
  // An absent option counts as success and leaves out alone. Callers therefore load out with the
  // default first, and that default isn't held to the min and max given here.
  if (!args.Has(name)) return true;
  if (!ToInt(args.Get(name), min, max, out)) {
    std::fprintf(stderr, "agent-sim: bad %s %s\n", name.c_str(), args.Get(name).c_str());
    return false;
  }
  return true;
}

// A default_port of 0 marks a command that has no usual port. On false the reason has already been
// printed, so callers only return the exit status.
bool ReadTarget(const Args& args, long long default_port, agentsim::Target& target, std::chrono::milliseconds& timeout) {
  target.host = args.Get("--host", "127.0.0.1");
  long long port = default_port;
  long long timeout_ms = 5000;
  if (!IntOption(args, "--port", 1, 65535, port) || !IntOption(args, "--timeout-ms", 1, 3600000, timeout_ms)) {
    return false;
  }
  // IntOption accepts nothing below 1, so port can be 0 here only when the option is absent and
  // the command has no default.
  if (port <= 0) {
    std::fprintf(stderr, "agent-sim: --port is required\n");
    return false;
  }
  target.port = static_cast<uint16_t>(port);
  timeout = std::chrono::milliseconds(timeout_ms);
  return true;
}

// Passes each field's current value as the fallback, so the defaults live in StatusOptions alone.
// RunStatus, QueryInstanceId and the status branch of RunLoadCommand all build their queries
// through this function.
bool ReadStatusOptions(const Args& args, agentsim::StatusOptions& o) {
  o.application_name = args.Get("--app", o.application_name);
  o.application_type = args.Get("--type", o.application_type);
  o.hostname = args.Get("--hostname", o.hostname);
  o.fqdn = args.Get("--fqdn", o.fqdn);
  o.agent_version = args.Get("--agent-version", o.agent_version);
  o.agent_version_info = args.Get("--version-info", o.agent_version_info);
  o.host_type = args.Get("--host-type", o.host_type);
  o.txn_name = args.Get("--txn", o.txn_name);
  o.hostlicense_apply = args.Has("--hostlicense");
  long long app_port = o.port;
  if (!IntOption(args, "--app-port", 0, 65535, app_port)) return false;
  o.port = static_cast<int>(app_port);
  // The first --env drops the whole default environment, and the given entries then follow in
  // command line order. Each is split at its first equals sign, so "OPTS=a=b" becomes the key OPTS
  // with the value "a=b".
  if (args.Has("--env")) {
    o.environment.clear();
    for (const std::string& entry : args.values.at("--env")) {
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "agent-sim: --env wants KEY=VALUE, got %s\n", entry.c_str());
        return false;
      }
      o.environment.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  return true;
}

// Shared by the data, payload and load commands. It always reads the transaction kind from --kind,
// which is why RunLoadCommand has to rearrange its arguments before calling it.
bool ReadTransactionOptions(const Args& args, agentsim::TransactionOptions& o) {
  if (args.Has("--kind") && !agentsim::ParseTransactionKind(args.Get("--kind"), o.kind)) {
    std::fprintf(stderr, "agent-sim: --kind must be web or background\n");
    return false;
  }
  long long txn_type = o.transaction_type;
  if (!IntOption(args, "--txn-type", 0, 1000, txn_type)) return false;
  o.transaction_type = static_cast<int>(txn_type);
  // IntOption writes to long long, so the fields are copied out, checked and narrowed back
  // afterwards. The bounds on spans and async fit an int, and those on seq rule out negative
  // values before the cast to unsigned.
  long long spans = o.spans, async = o.async, seq = static_cast<long long>(o.sequence), duration = o.duration_ms,
            end = o.end_time_ms;
  if (!IntOption(args, "--spans", 0, 100000, spans) || !IntOption(args, "--async", -1000, 1000, async) ||
      !IntOption(args, "--seq", 0, (1LL << 62), seq) || !IntOption(args, "--duration-ms", 0, 86400000, duration) ||
      !IntOption(args, "--end-ms", 0, (1LL << 62), end)) {
    return false;
  }
  o.spans = static_cast<int>(spans);
  o.async = static_cast<int>(async);
  o.sequence = static_cast<uint64_t>(seq);
  o.duration_ms = duration;
  o.end_time_ms = end;
  o.error = args.Has("--error");
  // Options read without a fallback become empty strings when they are absent.
  o.exception_class = args.Get("--exception");
  o.instance_id = args.Get("--instance-id");
  o.application_name = args.Get("--app", o.application_name);
  o.application_type = args.Get("--type", o.application_type);
  o.name = args.Get("--name");
  o.trace_id = args.Get("--trace-id");
  o.rum_appkey = args.Get("--rum-appkey");
  o.custom_metrics = args.Has("--custom-metrics");
  o.apm = !args.Has("--no-apm");
  if (args.Has("--datalake")) {
    std::ifstream file(args.Get("--datalake"), std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "agent-sim: cannot read %s\n", args.Get("--datalake").c_str());
      return false;
    }
    o.datalake_json.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // Drops trailing white space such as the newline an editor leaves at the end of the file;
    // everything before it is kept byte for byte. The cast is needed because isspace is undefined
    // for negative char values.
    while (!o.datalake_json.empty() && std::isspace(static_cast<unsigned char>(o.datalake_json.back()))) {
      o.datalake_json.pop_back();
    }
    // A result that tests true means the text was refused, so the check reads the opposite way
    // from the bool helpers in this file.
    if (utiljson::Validate(o.datalake_json)) {
      std::fprintf(stderr, "agent-sim: %s does not hold one JSON value\n", args.Get("--datalake").c_str());
      return false;
    }
  }
  return true;
}

// Reads C-style escapes: \n \r \t \\ \xHH.
bool Unescape(const std::string& text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x': {
        // At this point i is the index of the x, so i + 2 must still be a valid index for both
        // digits to exist. For \x41 alone that is 3 in a text of 4 characters, while \x4 has only
        // 3 characters and is refused.
        if (i + 2 >= text.size()) return false;
        const std::string hex = text.substr(i + 1, 2);
        char* end = nullptr;
        const long v = std::strtol(hex.c_str(), &end, 16);
        if (hex.size() != 2 || *end != '\0') return false;
        out.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      // Unknown escapes are refused instead of being copied, so a typing mistake doesn't send
      // unintended bytes.
      default: return false;
    }
  }
  return true;
}

int RunStatus(const Args& args) {
  agentsim::Target target;
  std::chrono::milliseconds timeout;
  agentsim::StatusOptions options;
  if (!ReadTarget(args, 20021, target, timeout) || !ReadStatusOptions(args, options)) return 2;
  agentsim::PortClient client;
  auto result = client.Exchange(target, agentsim::BuildStatusLine(options), timeout);
  if (!result.ok()) {
    std::fprintf(stderr, "agent-sim: %s\n", result.error().Message().c_str());
    return 1;
  }
  // Runs before the test for an empty reply, so in that case standard output gets a blank line and
  // the explanation goes to standard error.
  std::printf("%s\n", result->reply.c_str());
  if (result->reply.empty()) {
    std::fprintf(stderr, "agent-sim: the service closed without a reply\n");
    return 1;
  }
  return 0;
}

// Asks the status port for the instance id.
bool QueryInstanceId(const Args& args, const agentsim::Target& data_target, std::chrono::milliseconds timeout,
                     std::string& instance_id) {
  // RunData calls this only when --status-port is present, so the 0 is always replaced by a
  // checked port or the function returns.
  long long status_port = 0;
  if (!IntOption(args, "--status-port", 1, 65535, status_port)) return false;
  agentsim::StatusOptions status;
  // Reads the same command line as the transaction options, so --app and --type name the same
  // application in the query and in the data that follows.
  if (!ReadStatusOptions(args, status)) return false;
  agentsim::PortClient client;
  auto reply = client.Exchange({data_target.host, static_cast<uint16_t>(status_port)},
                               agentsim::BuildStatusLine(status), timeout);
  if (!reply.ok()) {
    std::fprintf(stderr, "agent-sim: status query failed: %s\n", reply.error().Message().c_str());
    return false;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view id;
  // Fails both when the reply isn't JSON and when the member is missing or not a string. The dot
  // belongs to the key: this is one member of the root, not a nested object.
  if (parser.parse(simdjson::padded_string(reply->reply)).get(root) != simdjson::SUCCESS ||
      root["instance.id"].get(id) != simdjson::SUCCESS) {
    std::fprintf(stderr, "agent-sim: status reply without \"instance.id\": %s\n", reply->reply.c_str());
    return false;
  }
  // The view points into memory owned by the parser, so the text must be copied before the parser
  // goes out of scope.
  instance_id = std::string(id);
  std::fprintf(stderr, "agent-sim: status reply %s\n", reply->reply.c_str());
  return true;
}

int RunData(const Args& args) {
  agentsim::Target target;
  std::chrono::milliseconds timeout;
  agentsim::TransactionOptions options;
  if (!ReadTarget(args, 20022, target, timeout) || !ReadTransactionOptions(args, options)) return 2;
  // An explicit --instance-id takes precedence, and no status query is made then. Otherwise the id
  // is written straight into options, so it has to be fetched before the payload is printed or the
  // data line is built.
  if (args.Has("--status-port") && options.instance_id.empty()) {
    if (!QueryInstanceId(args, target, timeout, options.instance_id)) return 1;
  }
  // Printed before sending, so the payload can be seen even when the exchange fails.
  if (args.Has("--print")) std::printf("%s\n", agentsim::BuildDataPayloadJson(options).c_str());
  agentsim::PortClient client;
  auto result = client.Exchange(target, agentsim::BuildDataLine(options), timeout);
  if (!result.ok()) {
    std::fprintf(stderr, "agent-sim: %s\n", result.error().Message().c_str());
    return 1;
  }
  // Reported on standard error only; a reply on the data port doesn't change the exit status.
  if (!result->reply.empty()) std::fprintf(stderr, "agent-sim: unexpected reply: %s\n", result->reply.c_str());
  return 0;
}

int RunMessage(const Args& args) {
  agentsim::Target target;
  std::chrono::milliseconds timeout;
  if (!ReadTarget(args, 20022, target, timeout)) return 2;
  std::string text;
  // Joins the words with single spaces, so the arguments cache and warm become "cache warm".
  // Spacing inside one quoted argument is kept.
  for (const std::string& word : args.positional) text += (text.empty() ? "" : " ") + word;
  agentsim::PortClient client;
  auto result = client.Exchange(target, agentsim::BuildMessageLine(text), timeout);
  if (!result.ok()) {
    std::fprintf(stderr, "agent-sim: %s\n", result.error().Message().c_str());
    return 1;
  }
  return 0;
}

int RunRaw(const Args& args) {
  agentsim::Target target;
  std::chrono::milliseconds timeout;
  if (!ReadTarget(args, 0, target, timeout)) return 2;
  std::string bytes;
  if (args.Has("--text")) {
    if (!Unescape(args.Get("--text"), bytes)) return Usage("bad escape in --text");
  } else {
    // Declared outside the inner block because in may point to it until the bytes have been read.
    std::ifstream file;
    std::istream* in = &std::cin;
    if (args.Has("--file")) {
      file.open(args.Get("--file"), std::ios::binary);
      if (!file) return Usage("cannot read " + args.Get("--file"));
      in = &file;
    }
    bytes.assign(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
  }
  agentsim::PortClient client;
  auto result = client.Exchange(target, bytes, timeout, !args.Has("--no-wait"));
  if (!result.ok()) {
    std::fprintf(stderr, "agent-sim: %s\n", result.error().Message().c_str());
    return 1;
  }
  // Writes by length and adds no newline, so zero bytes and line ends in the reply come out as
  // received.
  std::fwrite(result->reply.data(), 1, result->reply.size(), stdout);
  return 0;
}

// Never calls ReadTarget, so no port is needed and nothing is sent.
int RunPayload(const Args& args) {
  agentsim::TransactionOptions options;
  if (!ReadTransactionOptions(args, options)) return 2;
  if (args.Has("--base64")) {
    std::fputs(agentsim::BuildDataLine(options).c_str(), stdout);
  } else {
    std::printf("%s\n", agentsim::BuildDataPayloadJson(options).c_str());
  }
  return 0;
}

// Turns the options into a list of ready-made payloads and hands it to RunLoad. Building every
// line beforehand keeps that work out of the measured time.
int RunLoadCommand(const Args& args) {
  agentsim::LoadOptions load;
  if (!ReadTarget(args, 0, load.target, load.timeout)) return 2;
  const std::string kind = args.Get("--kind");
  long long concurrency = 1, count = 0;
  // The lower bound of 1 for --count means that a count of 0 can only stand for an absent option,
  // which the check for a missing limit relies on.
  if (!IntOption(args, "--concurrency", 1, 4096, concurrency) || !IntOption(args, "--count", 1, 1LL << 40, count)) {
    return 2;
  }
  load.concurrency = static_cast<int>(concurrency);
  load.count = count;
  load.wait_for_close = !args.Has("--no-wait");
  if (args.Has("--duration")) {
    char* end = nullptr;
    const double seconds = std::strtod(args.Get("--duration").c_str(), &end);
    if (*end != '\0' || !(seconds > 0) || seconds > 86400) return Usage("bad --duration");
    // Truncates to whole milliseconds, so anything shorter than one becomes 0, the value for no
    // time limit.
    load.duration = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }
  if (load.count == 0 && load.duration.count() == 0) return Usage("load needs --count or --duration");
  if (kind == "status") {
    agentsim::StatusOptions status;
    if (!ReadStatusOptions(args, status)) return 2;
    long long instances = 1;
    if (!IntOption(args, "--instances", 1, 65536, instances)) return 2;
    // Tests the last port in use. With --app-port 80, 65456 instances end exactly at 65535, and
    // one more is refused.
    if (status.port + instances - 1 > 65535) return Usage("--app-port + --instances goes past port 65535");
    const int first_port = status.port;
    for (long long i = 0; i < instances; ++i) {
      status.port = first_port + static_cast<int>(i);
      load.payloads.push_back(agentsim::BuildStatusLine(status));
    }
    load.expect_reply = true;
  } else if (kind == "data") {
    agentsim::TransactionOptions txn;
    // --kind names the port here; the transaction kind comes from --txn-kind.
    Args txn_args = args;
    // Without this, ReadTransactionOptions would try to read "data" as a transaction kind. The
    // change is made on a copy because args is const.
    txn_args.values.erase("--kind");
    if (args.Has("--txn-kind")) txn_args.values["--kind"] = args.values.at("--txn-kind");
    if (!ReadTransactionOptions(txn_args, txn)) return 2;
    long long names = 1;
    if (!IntOption(args, "--names", 1, 100000, names)) return 2;
    // Used only when several names are wanted; for a single one txn.name stays as given, even if
    // empty.
    const std::string base =
        !txn.name.empty() ? txn.name : (txn.kind == agentsim::TransactionKind::kWeb ? "/shop/checkout" : "ImportOrders");
    // A few distinct transactions (different trace and span ids) in turn,
    // every name equally often.
    const uint64_t name_count = static_cast<uint64_t>(names);
    // Rounds 64 up to a multiple of the name count, so one pass through the list uses each name
    // equally often. One name gives 64 payloads, 3 names give 66 with 22 each, and 100 names give
    // 100.
    const uint64_t payloads = ((64 + name_count - 1) / name_count) * name_count;
    for (uint64_t i = 0; i < payloads; ++i) {
      // Replaces any --seq value, because the payloads would otherwise share the ids derived from
      // it.
      txn.sequence = i + 1;
      if (name_count > 1) txn.name = base + "/" + agentsim::LetterTag(i % name_count);
      load.payloads.push_back(agentsim::BuildDataLine(txn));
    }
  } else {
    return Usage("load needs --kind data or --kind status");
  }
  const agentsim::LoadReport report = agentsim::RunLoad(load);
  std::printf("%s\n", agentsim::FormatLoadSummary(kind, load, report).c_str());
  // A timed run can end before any exchange has started, so having no errors isn't enough for
  // success.
  return report.errors == 0 && report.ok > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(argc, argv);
  // Help is handled before args.error, so --help still works when a later option lacks its value.
  // Running without a command prints the same text but exits with 2, so scripts can tell it from a
  // request for help.
  if (args.command.empty() || args.command == "help" || args.Has("--help")) {
    std::fputs(kUsage, stdout);
    return args.command.empty() && !args.Has("--help") ? 2 : 0;
  }
  if (!args.error.empty()) return Usage(args.error);
  if (args.command == "status") return RunStatus(args);
  if (args.command == "data") return RunData(args);
  if (args.command == "message") return RunMessage(args);
  if (args.command == "raw") return RunRaw(args);
  if (args.command == "payload") return RunPayload(args);
  if (args.command == "load") return RunLoadCommand(args);
  return Usage("unknown command " + args.command);
}
