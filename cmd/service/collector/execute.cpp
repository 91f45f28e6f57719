#include "cmd/service/collector/execute.h"

#include "internal/exporter/configuration/server.h"
#include "pkg/utilformat/format.h"

namespace collector {

namespace {

constexpr std::string_view kLicenseKeyParameter = "license.key=";

// One POST; logs the outcome and returns the response.
APMResponse Post(utilhttp::Sender& sender, const configuration::ExporterConfiguration& config,
                 utillogger::Log& log, std::string_view url, std::string body, std::string_view label) {
  utilhttp::Request request;
  request.Request_type = "POST";
  request.Content_type = "application/json";
  request.Body = std::move(body);
  const std::string_view json = request.Body;
  request.Time_out = kCollectorRequestTimeoutSeconds;
  request.Api = std::string(url);

  // A configured proxy that cannot be used stops the request: never direct.
  utilerror::Error err = configuration::ApplyConnectionSettings(config, request);
  utilhttp::Response response;
  if (!err) {
    response = sender.Send(request);
    err = response.Err;
  }

  APMResponse result;
  if (err) {
    log.LogMessage(utillogger::WARNING, "%s request was unsuccessful [%v]", label, err);
  } else {
    log.LogMessage(utillogger::INFO, "%s request was successful [%d bytes sent]", label,
                   static_cast<int64_t>(json.size()));
    result.body = std::move(response.Body);
    result.ok = true;
  }
  log.LogMessage(utillogger::DEV, "Post request to [%s] with data: %s", MaskLicenseKeyInUrl(url), json);
  return result;
}

}  // namespace

std::string MaskLicenseKey(std::string_view license_key) {
  return utilformat::Sprintf("%.*s***", kLicenseKeyVisibleChars, license_key);
}

std::string MaskLicenseKeyInUrl(std::string_view url) {
  std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::size_t at = query + 1;
  while (at <= url.size()) {
    std::size_t end = url.find('&', at);
    if (end == std::string_view::npos) end = url.size();
    std::string_view parameter = url.substr(at, end - at);
    if (parameter.substr(0, kLicenseKeyParameter.size()) == kLicenseKeyParameter) {
      // The key is the rest of the URL: it is written last and not escaped,
      // so an "&" inside it must not leak what follows.
      std::string masked(url.substr(0, at + kLicenseKeyParameter.size()));
      masked += MaskLicenseKey(url.substr(at + kLicenseKeyParameter.size()));
      return masked;
    }
    at = end + 1;
  }
  return std::string(url);
}

APMResponse ExecuteAPMUrl(utilhttp::Sender& sender, const configuration::ExporterConfiguration& config,
                          utillogger::Log& log, std::string_view url, std::string_view json,
                          std::string_view label) {
  return Post(sender, config, log, url, std::string(json), label);
}

APMResponse ExecuteAPMUrlOwned(utilhttp::Sender& sender, const configuration::ExporterConfiguration& config,
                               utillogger::Log& log, std::string_view url, std::string json, std::string_view label) {
  return Post(sender, config, log, url, std::move(json), label);
}

std::optional<std::string> ExecuteCustomMetricsUrl(utilhttp::Sender& sender,
                                                   const configuration::ExporterConfiguration& config,
                                                   utillogger::Log& log, std::string_view url,
                                                   std::string_view json, std::string_view label) {
  APMResponse response = Post(sender, config, log, url, std::string(json), label);
  if (!response.ok) return std::nullopt;
  return std::move(response.body);
}

}  // namespace collector
