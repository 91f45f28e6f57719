// How the programs reach their servers with the settings of the record.
//
// OnPremiseServerBase: the base URL of the on-premise server from "apm.host",
// "apm.port" and "apm.protocol.https". A host that does not begin with "http"
// (letter case counts) gets "https://" or "http://" in front as
// "apm.protocol.https" says; when the URL then names no port and "apm.port" is
// not 0, ":" and the port follow. A host that does not parse as a URL is
// returned as written (scheme added) together with the parser's error: the
// caller logs it in its own words and at its own level.
//
// ApplyConnectionSettings: puts the configured proxy and "insecure.skip.verify"
// on a request. A configured proxy whose URL the HTTP layer cannot take is an
// error, and the request must then not be sent: it never goes out directly
// instead.
#pragma once

#include <string>

#include "internal/exporter/configuration/configuration.h"
#include "pkg/utilerror/error.h"
#include "pkg/utilhttp/http.h"

namespace configuration {

struct ServerBase {
  std::string url;             // scheme, host, optional port; no trailing "/"
  utilerror::Error parse_error;  // set when "apm.host" did not parse
};

ServerBase OnPremiseServerBase(const ExporterConfiguration& config);

utilerror::Error ApplyConnectionSettings(const ExporterConfiguration& config, utilhttp::Request& request);

}  // namespace configuration
