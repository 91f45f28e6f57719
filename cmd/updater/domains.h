// Download servers of the cloud edition, chosen by the regional prefix of the
// account key. The table is the one place where their host names live.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace updater {

struct DownloadServer {
  std::string_view prefix;    // compared without regard to letter case
  std::string_view base_url;  // scheme + host + "/"
};

// Checked in order; the first matching prefix wins. Keys matching none use
// kDefaultDownloadServer. The "aa_"/"ab_" server speaks plain http only.
inline constexpr std::array<DownloadServer, 8> kDownloadServers{{
    {"eu_", "https://download-eu.apm-relay.example/"},
    {"cn_", "https://download-cn.apm-relay.example/"},
    {"au_", "https://download-au.apm-relay.example/"},
    {"in_", "https://download-in.apm-relay.example/"},
    {"jp_", "https://download-jp.apm-relay.example/"},
    {"gd_", "https://download-gd.apm-relay.example/"},
    {"aa_", "http://download-aa.apm-relay.example/"},
    {"ab_", "http://download-aa.apm-relay.example/"},  // shares the "aa_" server
}};
inline constexpr std::string_view kDefaultDownloadServer = "https://download-us.apm-relay.example/";

// Base URL of the cloud download server for an account key.
std::string GetStaticServerDefaultDomain(std::string_view license_key);

}  // namespace updater
