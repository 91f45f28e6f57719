// Collector addresses: the base URL from the configuration ("apm.host",
// "apm.port", "apm.protocol.https", else the default domain of the account
// key) and the full URL of one endpoint with its query.
//
// The APM family (/arh/... endpoints) and the custom-metrics family
// (/rrh/... endpoint) differ only in the query: the APM URL carries
// "instance_id=" when an instance id is given, the custom-metrics URL always
// carries "app.key=". Values are inserted as they are, without escaping.
// The configuration is read at each call; nothing is kept.
#pragma once

#include <string>
#include <string_view>

#include "internal/exporter/configuration/configuration.h"
#include "pkg/utillogger/logger.h"

namespace collector {

// Base URL (scheme, host, optional port). An "apm.host" that does not parse
// is logged and used as written.
std::string GetAPMHost(const configuration::ExporterConfiguration& config, utillogger::Log& log);
std::string GetCMHost(const configuration::ExporterConfiguration& config, utillogger::Log& log);

// base + path + "?" + ["instance_id=" id "&"] + "license.key=" key
std::string CreateAPMUrl(const configuration::ExporterConfiguration& config, utillogger::Log& log,
                         std::string_view path, std::string_view instance_id);
// base + path + "?app.key=" app_key + "&license.key=" key
std::string CreateCMUrl(const configuration::ExporterConfiguration& config, utillogger::Log& log,
                        std::string_view path, std::string_view app_key);

}  // namespace collector
