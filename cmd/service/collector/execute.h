// Execution of one collector request: a POST of a JSON body to a URL made by
// CreateAPMUrl / CreateCMUrl, through the injected HTTP sender, with a
// 30-second limit, the configured proxy and certificate setting.
//
// Only status 200 with a readable body is a success (the body may be empty).
// Every request is logged: INFO "<label> request was successful [n bytes
// sent]" or WARNING "<label> request was unsuccessful [<error>]", then at DEV
// the URL (account key cut to 6 characters + "***") and the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/exporter/configuration/configuration.h"
#include "pkg/utilhttp/http.h"
#include "pkg/utillogger/logger.h"

namespace collector {

inline constexpr int64_t kCollectorRequestTimeoutSeconds = 30;
// Characters of the account key that may appear in a log line.
inline constexpr int kLicenseKeyVisibleChars = 6;

struct APMResponse {
  std::string body;  // empty on failure
  bool ok = false;
};

APMResponse ExecuteAPMUrl(utilhttp::Sender& sender, const configuration::ExporterConfiguration& config,
                          utillogger::Log& log, std::string_view url, std::string_view json,
                          std::string_view label);
// The same, taking the body: the request holds it without a copy (for
// large bodies).
APMResponse ExecuteAPMUrlOwned(utilhttp::Sender& sender, const configuration::ExporterConfiguration& config,
                               utillogger::Log& log, std::string_view url, std::string json, std::string_view label);

// The body on success, nothing on failure.
std::optional<std::string> ExecuteCustomMetricsUrl(utilhttp::Sender& sender,
                                                   const configuration::ExporterConfiguration& config,
                                                   utillogger::Log& log, std::string_view url,
                                                   std::string_view json, std::string_view label);

// The account key as logs show it: its first 6 characters + "***".
std::string MaskLicenseKey(std::string_view license_key);
// The URL with the value of its "license.key" query parameter masked.
std::string MaskLicenseKeyInUrl(std::string_view url);

}  // namespace collector
