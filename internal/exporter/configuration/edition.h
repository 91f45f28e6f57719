// Product editions and the names that depend on them.
//
// The account key selects the edition: a key that begins with
// kOnPremiseKeyPrefix, compared without regard to letter case, belongs to the
// on-premise edition; every other key (the empty one included) to the cloud
// edition.
#pragma once

#include <string>
#include <string_view>

namespace configuration {

enum class Edition { kCloud, kOnPremise };

inline constexpr std::string_view kOnPremiseKeyPrefix = "onpre";

Edition EditionForLicenseKey(std::string_view license_key);

// The edition's word, service name and updater program name.
struct ProductNames {
  std::string product_info;  // "quillmet" / "brackenhub"
  std::string package_name;  // Windows service name and event source
  std::string updater_name;  // package_name + "Updater" + the platform's executable suffix

  bool operator==(const ProductNames&) const = default;
};

ProductNames ProductNamesFor(Edition edition);

}  // namespace configuration
