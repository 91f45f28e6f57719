/*
 * Asks the running service for its status over HTTP and turns the JSON answer into a short text
 * and an exit status. RunStatusCommand reads the configuration, has StatusUrl derive the address
 * from it, sends one GET and hands the body to Summarize. A step that fails returns early with an
 * explanation as text, leaving the report's initial exit status in place.
 */
#include "cmd/service/health/status_command.h"

#include <chrono>

#include "cmd/service/health/counters.h"
#include "cmd/service/health/endpoint.h"
#include "pkg/utilformat/format.h"
#include "pkg/utiljson/json.h"
#include "pkg/utilstd/paths.h"

namespace health {

namespace {

constexpr std::string_view kLoopback4 = "127.0.0.1";
constexpr int kInstanceIdVisibleChars = 12;

std::string TwoDigits(int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Drops the milliseconds, then splits the time into a day and the time since its midnight: 4250
// gives "1970-1-1"-style parts padded to "1970-01-01 00:00:04 UTC".
std::string UtcTime(int64_t millis) {
  using namespace std::chrono;
  const sys_seconds at{seconds{millis / 1000}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  return std::to_string(static_cast<int>(date.year())) + "-" + TwoDigits(static_cast<unsigned>(date.month())) + "-" +
         TwoDigits(static_cast<unsigned>(date.day())) + " " + TwoDigits(time.hours().count()) + ":" +
         TwoDigits(time.minutes().count()) + ":" + TwoDigits(time.seconds().count()) + " UTC";
}

// Shows the two largest units at most: 59999 gives "59s", 125000 gives "2m05s" and 3725000 gives
// "1h02m". Hours are not folded into days, so 25 hours read "25h00m".
std::string Duration(int64_t millis) {
  const int64_t s = millis / 1000;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + TwoDigits(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + TwoDigits((s % 3600) / 60) + "m";
}

// A missing key reads as 0, so an incomplete answer still yields a summary.
int64_t IntAt(const utiljson::Any& object, std::string_view key) {
  const utiljson::Any* v = object.Find(key);
  return v != nullptr ? v->AsInt64() : 0;
}

}  // namespace

int64_t HealthPort(const configuration::ExporterConfiguration& record) {
  return record.Service_health_port.value_or(kDefaultHealthPort);
}

utilerror::Result<std::string> StatusUrl(const configuration::ExporterConfiguration& record) {
  const int64_t port = HealthPort(record);
  // Zero or a negative number turns the endpoint off; a number above 65535 is no TCP port and gets
  // the same message.
  if (port <= 0 || port > 65535) {
    return utilerror::Error(utilformat::Sprintf("the health endpoint is turned off (service.health.port %d)", port));
  }
  // An empty or wildcard bind address names no host to connect to, so the loopback address of the
  // same family stands in for a wildcard, and the IPv4 one for an empty setting.
  std::string address = record.Agent_bind_address.empty() ? std::string(kLoopback4) : record.Agent_bind_address;
  if (address == "0.0.0.0") address = kLoopback4;
  if (address == "::") address = "::1";
  // A colon marks an IPv6 address, which needs brackets in a URL to keep it apart from the port:
  // "::" has become "::1" and ends as "[::1]". This must follow the wildcard replacement, which
  // compares the bare form.
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  return utilformat::Sprintf("http://%s:%d/status", address, port);
}

StatusReport Summarize(std::string_view status_json) {
  StatusReport report;
  utiljson::Any status;
  // The order of the tests matters: the value is searched only once it is known to be an object,
  // and the lookup of "service" here is what allows the dereference below.
  if (utiljson::Unmarshal(status_json, status) || !status.IsObject() || status.Find("service") == nullptr) {
    report.text = "The service answered with something else than its status.\n";
    return report;
  }
  std::string& out = report.text;
  const utiljson::Any& service = *status.Find("service");
  const int64_t now = IntAt(service, "now_ms");
  const int64_t start = IntAt(service, "start_ms");
  // Uptime comes from the service's own two times, so the clock of this process plays no part.
  out += utilformat::Sprintf("Service: up %s (since %s)\n", Duration(now - start), UtcTime(start));

  const utiljson::Any* registered = status.Find("registered_instances");
  const std::size_t count = registered != nullptr ? registered->AsList().size() : 0;
  out += utilformat::Sprintf("Registered instances: %d\n", static_cast<int64_t>(count));
  if (registered != nullptr) {
    for (const utiljson::Any& instance : registered->AsList()) {
      const utiljson::Any* id = instance.Find("id");
      // Prints at most the first 12 characters of the id, followed by "***".
      out += utilformat::Sprintf("  %.*s*** status %d\n", kInstanceIdVisibleChars,
                                 id != nullptr ? id->AsString() : std::string(), IntAt(instance, "status"));
    }
  }

  const utiljson::Any* last = status.Find("last_send");
  // StatusJson writes null before the first request. That counts as healthy, since nothing has
  // failed.
  if (last == nullptr || !last->IsObject()) {
    out += "Last send: none yet\n";
    report.exit_status = kStatusOk;
  } else {
    const utiljson::Any* ok = last->Find("ok");
    // An answer without "ok" counts as a failed send.
    const bool succeeded = ok != nullptr && ok->AsBool();
    const utiljson::Any* kind = last->Find("kind");
    const utiljson::Any* reason = last->Find("reason");
    out += utilformat::Sprintf("Last send: %s at %s, %s\n", kind != nullptr ? kind->AsString() : std::string(),
                               UtcTime(IntAt(*last, "time_ms")),
                               succeeded ? std::string("succeeded")
                                         : "failed: " + (reason != nullptr ? reason->AsString() : std::string()));
    report.exit_status = succeeded ? kStatusOk : kStatusSendFailing;
  }

  std::string drops;
  if (const utiljson::Any* interval = status.Find("interval"); interval != nullptr) {
    if (const utiljson::Any* dropped = interval->Find("dropped"); dropped != nullptr) {
      for (const auto& [reason, n] : dropped->AsObject()) {
        // The JSON lists reasons with zero counts too; skipping them leaves text such as "failed
        // 1, skipped 1", or "none" if nothing remains.
        if (n.AsInt64() == 0) continue;
        drops += utilformat::Sprintf("%s%s %d", drops.empty() ? "" : ", ", reason, n.AsInt64());
      }
    }
  }
  out += "Dropped in the last interval: " + (drops.empty() ? std::string("none") : drops) + "\n";
  return report;
}

StatusReport RunStatusCommand(const std::string& installation_root, utilhttp::Sender& sender) {
  configuration::ExporterConfiguration record = configuration::InitConfiguration(
      utilstd::JoinPath(installation_root, configuration::kConfigurationDirectory),
      std::string(configuration::kConfigurationFileName));
  StatusReport report;
  if (utilerror::Error err = record.ReadConfigurationFile()) {
    report.text = utilformat::Sprintf("Cannot read %s [%v]\n", utilstd::PathText(record.FilePath()), err);
    return report;
  }
  utilerror::Result<std::string> url = StatusUrl(record);
  if (!url.ok()) {
    report.text = url.error().Message() + "\n";
    return report;
  }
  utilhttp::Request request;
  request.Request_type = "GET";
  request.Api = *url;
  request.Time_out = kStatusRequestTimeoutSeconds;
  utilhttp::Response response = sender.Send(request);
  if (response.Err) {
    report.text = utilformat::Sprintf("The service does not answer at %s [%v]\n", *url, response.Err);
    return report;
  }
  // The body is not examined here; Summarize reports an answer that is not a status.
  return Summarize(response.Body);
}

}  // namespace health
