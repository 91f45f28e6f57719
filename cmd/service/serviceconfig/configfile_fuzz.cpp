// Fuzz target: the text of "configuration.json" through the steps of the
// service's reader after the file was read: the record is decoded over the
// installer's default profile, its proxy derived, the loaded values printed,
// edition, log level and verification worked out, and the collector
// addresses and connection settings formed from it. Then the record is
// written as the installer writes it and read back: what was read must come
// back unchanged.
//
// Nothing touches the file system: the file's bytes are the input, and the
// log is never started.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/service/collector/address.h"
#include "cmd/service/serviceconfig/config.h"
#include "internal/exporter/configuration/server.h"
#include "pkg/utiljson/json.h"

namespace {

utillogger::Log& TheLog() {
  static utillogger::Log log("fuzz.log", "/nonexistent", utillogger::DEV);
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  utillogger::Log& log = TheLog();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  serviceconfig::ServiceConfig config;
  configuration::ExporterConfiguration& record = config.exporterconfiguration;
  record = configuration::InitConfiguration("/opt/relay/conf", "configuration.json");
  record.SetDefaultConfiguration(configuration::Edition::kCloud);
  // A value of the wrong kind stops nothing: the keys decoded are used all the same.
  (void)utiljson::Unmarshal(text, record);
  utilerror::Result<std::optional<configuration::ProxyURL>> proxy =
      configuration::DeriveProxy(record.Behind_proxy, record.Proxy_url);
  if (proxy.ok()) record.Proxy = std::move(*proxy);
  serviceconfig::PrintLoadedConfiguration(record, log);
  serviceconfig::SetProductInfo(config);
  (void)serviceconfig::LogLevelNumber(record.Service_log_level);
  (void)serviceconfig::VerifyConfiguration(config, log);
  (void)serviceconfig::VerifyLicenseKey(config, log);
  (void)configuration::MaskURLPassword(record.Proxy_url);
  (void)configuration::OnPremiseServerBase(record);
  (void)collector::CreateAPMUrl(record, log, "/arh/connect", "inst-1");
  (void)collector::CreateCMUrl(record, log, "/rrh/metrics", "app-1");
  utilhttp::Request request;
  (void)configuration::ApplyConnectionSettings(record, request);

  utilerror::Result<std::string> written = utiljson::Marshal(record);
  if (!written.ok()) {
    std::fprintf(stderr, "configfile_fuzz: a read record does not write: %s\n", written.error().Message().c_str());
    std::abort();
  }
  configuration::ExporterConfiguration reread = configuration::InitConfiguration(record.Location, record.Filename);
  if (utilerror::Error err = utiljson::Unmarshal(*written, reread)) {
    std::fprintf(stderr, "configfile_fuzz: a written record does not read: %s\n%s\n", err.Message().c_str(),
                 written->c_str());
    std::abort();
  }
  reread.Proxy = record.Proxy;
  if (!(reread == record)) {
    std::fprintf(stderr, "configfile_fuzz: the record changed on the way out and back:\n%s\n", written->c_str());
    std::abort();
  }
  return 0;
}
