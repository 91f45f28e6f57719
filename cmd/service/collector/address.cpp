/*
 * Builds the request URLs for two collector endpoints, APM and CM. With an empty server host the
 * base comes from a lookup by license key, a different one for each endpoint; otherwise both use
 * the on-premise base. The URL builders append path and query to it.
 */
#include "cmd/service/collector/address.h"

#include "cmd/service/collector/domains.h"
#include "internal/exporter/configuration/server.h"

namespace collector {

namespace {

std::string BaseUrl(const configuration::ExporterConfiguration& config, utillogger::Log& log) {
  if (config.Server_host.empty()) return GetAPMDefaultDomain(config.License_key);
  configuration::ServerBase base = configuration::OnPremiseServerBase(config);
  if (base.parse_error) {
    // A parse error is only logged; the caller still gets the URL that came with it.
    log.LogMessage(utillogger::WARNING, "server.host configuration is not valid [%v]", base.parse_error);
  }
  return base.url;
}

}  // namespace

std::string GetAPMHost(const configuration::ExporterConfiguration& config, utillogger::Log& log) {
  return BaseUrl(config, log);
}

std::string GetCMHost(const configuration::ExporterConfiguration& config, utillogger::Log& log) {
  if (config.Server_host.empty()) return GetCMDefaultDomain(config.License_key);
  return BaseUrl(config, log);
}

std::string CreateAPMUrl(const configuration::ExporterConfiguration& config, utillogger::Log& log,
                         std::string_view path, std::string_view instance_id) {
  std::string url = GetAPMHost(config, log);
  url.append(path);
  url.push_back('?');
  // Without an instance id the query starts at the license key: "?license.key=K" instead of
  // "?instance_id=i1&license.key=K".
  if (!instance_id.empty()) {
    url.append("instance_id=").append(instance_id).push_back('&');
  }
  url.append("license.key=").append(config.License_key);
  return url;
}

std::string CreateCMUrl(const configuration::ExporterConfiguration& config, utillogger::Log& log,
                        std::string_view path, std::string_view app_key) {
  std::string url = GetCMHost(config, log);
  url.append(path);
  url.append("?app.key=").append(app_key).push_back('&');
  url.append("license.key=").append(config.License_key);
  return url;
}

}  // namespace collector
