// Default collector domains, chosen by the regional prefix of the account
// key. The table is the one place where the collectors' host names live.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace collector {

struct RegionalCollector {
  std::string_view prefix;    // compared without regard to letter case
  std::string_view base_url;  // "https://" + host, no port, path or slash
};

// Checked in order; the first matching prefix wins. Keys matching none use
// kDefaultCollector.
inline constexpr std::array<RegionalCollector, 8> kRegionalCollectors{{
    {"eu_", "https://collector-eu.apm-relay.example"},
    {"cn_", "https://collector-cn.apm-relay.example"},
    {"au_", "https://collector-au.apm-relay.example"},
    {"in_", "https://collector-in.apm-relay.example"},
    {"jp_", "https://collector-jp.apm-relay.example"},
    {"gd_", "https://collector-gd.apm-relay.example"},
    {"aa_", "https://collector-aa.apm-relay.example"},
    {"ab_", "https://collector-aa.apm-relay.example"},  // shares the "aa_" collector
}};
inline constexpr std::string_view kDefaultCollector = "https://collector-us.apm-relay.example";

// Base URL of the collector for an account key (APM family).
std::string GetAPMDefaultDomain(std::string_view license_key);
// The same table for the custom-metrics family.
std::string GetCMDefaultDomain(std::string_view license_key);

}  // namespace collector
