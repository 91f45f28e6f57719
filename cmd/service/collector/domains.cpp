#include "cmd/service/collector/domains.h"

#include "pkg/utilstd/text.h"

namespace collector {

std::string GetAPMDefaultDomain(std::string_view license_key) {
  for (const RegionalCollector& regional : kRegionalCollectors) {
    if (utilstd::HasPrefixCaseInsensitive(license_key, regional.prefix)) return std::string(regional.base_url);
  }
  return std::string(kDefaultCollector);
}

std::string GetCMDefaultDomain(std::string_view license_key) { return GetAPMDefaultDomain(license_key); }

}  // namespace collector
