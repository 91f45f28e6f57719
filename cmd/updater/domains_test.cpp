#include "cmd/updater/domains.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace updater {
namespace {

TEST(DownloadServerTest, RegionalPrefixInAnyLetterCase) {
  struct Case {
    std::string key;
    std::string_view base;
  };
  const std::vector<Case> cases = {
      {"eu_1234", kDownloadServers[0].base_url}, {"EU_1234", kDownloadServers[0].base_url},
      {"Cn_x", kDownloadServers[1].base_url},    {"AU_x", kDownloadServers[2].base_url},
      {"in_x", kDownloadServers[3].base_url},    {"jP_x", kDownloadServers[4].base_url},
      {"GD_x", kDownloadServers[5].base_url},    {"aa_x", kDownloadServers[6].base_url},
      {"AB_x", kDownloadServers[6].base_url},  // "ab_" shares the "aa_" server
      {"us_x", kDefaultDownloadServer},          {"eu", kDefaultDownloadServer},  // shorter than the prefix
      {"xeu_1", kDefaultDownloadServer},         {"", kDefaultDownloadServer},
      {"onpre-key", kDefaultDownloadServer},
  };
  for (const Case& c : cases) EXPECT_EQ(GetStaticServerDefaultDomain(c.key), c.base) << c.key;
}

TEST(DownloadServerTest, SevenPlaceholderServersPlusDefaultEachEndingInASlash) {
  std::set<std::string_view> bases{kDefaultDownloadServer};
  for (const DownloadServer& server : kDownloadServers) {
    bases.insert(server.base_url);
    EXPECT_EQ(server.prefix.size(), 3u);
    // Only the "aa_"/"ab_" server is reached over plain http: it speaks nothing else.
    const bool plain = server.prefix == "aa_" || server.prefix == "ab_";
    EXPECT_EQ(server.base_url.starts_with("http://"), plain) << server.base_url;
  }
  EXPECT_EQ(bases.size(), 8u);
  for (std::string_view base : bases) {
    EXPECT_TRUE(base.starts_with("http://") || base.starts_with("https://")) << base;
    // Reserved name: never resolves, so nothing can leave the machine.
    EXPECT_TRUE(base.ends_with(".example/")) << base;
  }
}

}  // namespace
}  // namespace updater
