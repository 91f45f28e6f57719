#include "internal/exporter/configuration/edition.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace configuration {
namespace {

TEST(EditionForLicenseKey, PrefixSelectsOnPremiseInAnyCase) {
  const struct {
    const char* key;
    Edition edition;
  } cases[] = {
      {"", Edition::kCloud},
      {"onpr", Edition::kCloud},  // shorter than the prefix
      {"onpre", Edition::kOnPremise},
      {"onpre0123456789", Edition::kOnPremise},
      {"ONPRE0123456789", Edition::kOnPremise},
      {"OnPrE-key", Edition::kOnPremise},
      {"xonpre0123", Edition::kCloud},
      {"eu_0123456789", Edition::kCloud},
      {"onpra0123456789", Edition::kCloud},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditionForLicenseKey(c.key), c.edition) << c.key;
  }
}

TEST(ProductNamesFor, NamesFollowTheEdition) {
  ProductNames cloud = ProductNamesFor(Edition::kCloud);
  EXPECT_EQ(cloud.product_info, "quillmet");
  EXPECT_EQ(cloud.package_name, "QLMTBrightQuay");
  EXPECT_EQ(cloud.updater_name, "QLMTBrightQuayUpdater" + std::string(platform::ExecutableSuffix()));

  ProductNames onpremise = ProductNamesFor(Edition::kOnPremise);
  EXPECT_EQ(onpremise.product_info, "brackenhub");
  EXPECT_EQ(onpremise.package_name, "BrackenHubBrightQuay");
  EXPECT_EQ(onpremise.updater_name, "BrackenHubBrightQuayUpdater" + std::string(platform::ExecutableSuffix()));
}

}  // namespace
}  // namespace configuration
