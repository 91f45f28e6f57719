#include "internal/exporter/configuration/server.h"

#include "pkg/utilhttp/url.h"

namespace configuration {

ServerBase OnPremiseServerBase(const ExporterConfiguration& config) {
  ServerBase base;
  base.url = config.Server_host;
  if (base.url.rfind("http", 0) != 0) {
    base.url.insert(0, config.Server_protocol_https ? "https://" : "http://");
  }
  utilerror::Result<utilhttp::URL> parsed = utilhttp::URL::Parse(base.url);
  if (!parsed.ok()) {
    base.parse_error = parsed.error();
    return base;
  }
  if (parsed->Port().empty() && config.Server_port != 0) {
    base.url += ":" + std::to_string(config.Server_port);
  }
  return base;
}

utilerror::Error ApplyConnectionSettings(const ExporterConfiguration& config, utilhttp::Request& request) {
  request.Insecure_skip_verify = config.Insecure_skip_verify;
  request.Proxy.reset();
  if (!config.Proxy) return {};
  utilerror::Result<utilhttp::URL> proxy = utilhttp::URL::Parse(config.Proxy->url);
  if (!proxy.ok()) return proxy.error();
  request.Proxy = *proxy;
  return {};
}

}  // namespace configuration
