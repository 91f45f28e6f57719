#include "cmd/service/collector/domains.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace collector {
namespace {

TEST(DefaultDomainTest, RegionalPrefixInAnyLetterCase) {
  struct Case {
    std::string key;
    std::string_view base;
  };
  const std::vector<Case> cases = {
      {"eu_1234", kRegionalCollectors[0].base_url},
      {"EU_1234", kRegionalCollectors[0].base_url},
      {"Eu_1234", kRegionalCollectors[0].base_url},
      {"cn_x", kRegionalCollectors[1].base_url},
      {"AU_x", kRegionalCollectors[2].base_url},
      {"in_x", kRegionalCollectors[3].base_url},
      {"jP_x", kRegionalCollectors[4].base_url},
      {"gd_x", kRegionalCollectors[5].base_url},
      {"aa_x", kRegionalCollectors[6].base_url},
      {"AB_x", kRegionalCollectors[6].base_url},  // "ab_" shares the "aa_" collector
      {"us_x", kDefaultCollector},
      {"eu", kDefaultCollector},      // shorter than the prefix
      {"xeu_1", kDefaultCollector},   // prefix, not substring
      {"", kDefaultCollector},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetAPMDefaultDomain(c.key), c.base) << c.key;
    EXPECT_EQ(GetCMDefaultDomain(c.key), c.base) << c.key;
  }
}

TEST(DefaultDomainTest, TableHoldsSevenPlaceholderCollectorsPlusDefault) {
  std::set<std::string_view> bases{kDefaultCollector};
  for (const RegionalCollector& regional : kRegionalCollectors) {
    bases.insert(regional.base_url);
    EXPECT_EQ(regional.prefix.size(), 3u);
  }
  EXPECT_EQ(bases.size(), 8u);
  for (std::string_view base : bases) {
    EXPECT_EQ(base.substr(0, 8), "https://") << base;
    // Reserved name: never resolves, so nothing can leave the machine.
    EXPECT_EQ(base.substr(base.size() - 8), ".example") << base;
  }
}

}  // namespace
}  // namespace collector
