#include "cmd/updater/domains.h"

#include "pkg/utilstd/text.h"

namespace updater {

std::string GetStaticServerDefaultDomain(std::string_view license_key) {
  for (const DownloadServer& server : kDownloadServers) {
    if (utilstd::HasPrefixCaseInsensitive(license_key, server.prefix)) return std::string(server.base_url);
  }
  return std::string(kDefaultDownloadServer);
}

}  // namespace updater
