/*
 * Turns the program's arguments into a CommandLine and writes the help text. ParseCommandLine
 * starts from the default Timing and Limits and overwrites just what an option names; the first
 * bad argument ends it with an error, and the partly filled result is discarded. ParseMillis and
 * ParseMiB check a number's range before it becomes a duration or a byte count. Usage prints its
 * defaults from constants, so the text follows them.
 */
#include "cmd/service/lifecycle/options.h"

#include <charconv>

#include "pkg/utilformat/format.h"

namespace lifecycle {

namespace {

// Accepts 0 up to one day, 86400000. Zero passes here because a start delay may be zero; the
// options that need at least 1 refuse it themselves.
utilerror::Result<long long> ParseMillis(std::string_view name, std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "3s" parses as 3 but stops before the "s". An empty text
  // fails through ec, and "-5" parses and fails the sign check.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 24LL * 3600 * 1000) {
    return utilerror::Error(utilformat::Sprintf("%s needs a number of milliseconds, got %q", name, text));
  }
  return value;
}

// Largest memory budget accepted: 1 TiB.
constexpr long long kMaxBudgetMiB = 1024 * 1024;

// The upper bound keeps the later conversion to bytes in range: 1048576 MiB is 2^40 bytes, which
// fits a 64-bit size.
utilerror::Result<long long> ParseMiB(std::string_view name, std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxBudgetMiB) {
    return utilerror::Error(utilformat::Sprintf("%s needs a number of MiB from 1 to %d, got %q", name, kMaxBudgetMiB, text));
  }
  return value;
}

}  // namespace

// Expects the arguments without the program name. "status" counts as a command only in first
// place. When an option is repeated, the last value wins.
utilerror::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  if (!args.empty() && args[0] == "status") {
    if (args.size() > 1) return utilerror::Error(utilformat::Sprintf("status takes no arguments, got %q", args[1]));
    out.status = true;
    return out;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after the help flag, so a bad argument behind it is still an error.
      out.help = true;
      continue;
    }
    std::string_view name = arg;
    std::string value;
    bool has_value = false;
    // Splits at the first "=": "--tick-ms=5" gives the name "--tick-ms" and the value "5".
    // "--tick-ms=" has an empty value, which is refused as a number and does not take the next
    // argument.
    if (size_t eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
      has_value = true;
    }
    // Names are checked before values, so an unknown option is reported as such even when nothing
    // follows it. A new option has to be added here as well as below.
    if (name != "--start-delay-ms" && name != "--tick-ms" && name != "--async-window-ms" &&
        name != "--read-limit-ms" && name != "--memory-budget-mib") {
      return utilerror::Error(utilformat::Sprintf("unknown option %q", arg));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return utilerror::Error(utilformat::Sprintf("%s needs a value", name));
      // The next argument is taken whatever it looks like: "--tick-ms --help" fails on "--help" as
      // a number.
      value = args[++i];
    }
    if (name == "--memory-budget-mib") {
      utilerror::Result<long long> mib = ParseMiB(name, value);
      if (!mib.ok()) return mib.error();
      // Widened before multiplying; 32 becomes 33554432 bytes.
      out.limits.agent_memory_budget = static_cast<std::size_t>(*mib) * 1024 * 1024;
      continue;
    }
    utilerror::Result<long long> ms = ParseMillis(name, value);
    if (!ms.ok()) return ms.error();
    if (name == "--start-delay-ms") {
      out.timing.start_delay = std::chrono::milliseconds(*ms);
    } else if (name == "--async-window-ms") {
      if (*ms == 0) return utilerror::Error("--async-window-ms must be at least 1");
      out.timing.async_window = std::chrono::milliseconds(*ms);
    } else if (name == "--read-limit-ms") {
      if (*ms == 0) return utilerror::Error("--read-limit-ms must be at least 1");
      out.timing.agent_read_limit = std::chrono::milliseconds(*ms);
    } else {
      // Only --tick-ms can get here, because the name check let no other option through.
      if (*ms == 0) return utilerror::Error("--tick-ms must be at least 1");
      out.timing.tick = std::chrono::milliseconds(*ms);
    }
  }
  return out;
}

std::string Usage(std::string_view program) {
  // The values have to follow the order of the placeholders, starting with the program name twice.
  // The budget is divided back from bytes to MiB.
  return utilformat::Sprintf(
      "Usage: %s [options]\n"
      "       %s status\n"
      "\n"
      "Runs the service. It reads <installation root>/conf/configuration.json, where the\n"
      "installation root is the parent of the folder that holds this program, and writes\n"
      "its logs under <installation root>/logs. Under systemd (NOTIFY_SOCKET set) it\n"
      "reports its states to the service manager; SIGTERM or SIGINT stop it.\n"
      "\n"
      "\"status\" asks the running service of this installation (its health endpoint,\n"
      "service.health.port) and prints a summary; exit status 0 when it answers and\n"
      "its last collector request succeeded, 1 when that request failed, 3 when it\n"
      "does not answer.\n"
      "\n"
      "Options (for tests; the service needs none):\n"
      "  --start-delay-ms N  wait N milliseconds before starting (default %d)\n"
      "  --tick-ms N         length of one supervision tick in milliseconds (default %d);\n"
      "                      the configuration is looked at every %d ticks and the send\n"
      "                      cycle runs every service.polling.interval + 1 ticks\n"
      "  --async-window-ms N how long the parts of an asynchronous transaction are\n"
      "                      collected in milliseconds (default %d)\n"
      "  --read-limit-ms N   how long an agent connection on the data or status port\n"
      "                      may take to send its line in milliseconds (default %d)\n"
      "  --memory-budget-mib N\n"
      "                      memory in MiB that the service holds at most for agents'\n"
      "                      data waiting to be processed (default %d); a line or\n"
      "                      record beyond it is refused\n"
      "  -h, --help          show this text\n"
      "\n"
      "Environment:\n"
      "  CLOUD_METADATA_URL  base address of the cloud metadata probes; \"none\" turns\n"
      "                      probing off\n",
      program, program, kStartDelay.count(), kSupervisionTick.count(), kReloadThreshold + 1,
      asynchandler::kAsyncAssemblyWindow.count(), agentport::kReadTimeLimit.count(),
      static_cast<long long>(kAgentMemoryBudget / (1024 * 1024)));
}

}  // namespace lifecycle
