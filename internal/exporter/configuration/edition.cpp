#include "internal/exporter/configuration/edition.h"

#include "platform/process.h"

namespace configuration {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Edition EditionForLicenseKey(std::string_view license_key) {
  if (license_key.size() < kOnPremiseKeyPrefix.size()) return Edition::kCloud;
  for (size_t i = 0; i < kOnPremiseKeyPrefix.size(); ++i) {
    if (Lower(license_key[i]) != Lower(kOnPremiseKeyPrefix[i])) return Edition::kCloud;
  }
  return Edition::kOnPremise;
}

ProductNames ProductNamesFor(Edition edition) {
  ProductNames names;
  if (edition == Edition::kOnPremise) {
    names.product_info = "brackenhub";
    names.package_name = "BrackenHubBrightQuay";
  } else {
    names.product_info = "quillmet";
    names.package_name = "QLMTBrightQuay";
  }
  names.updater_name = names.package_name + "Updater" + std::string(platform::ExecutableSuffix());
  return names;
}

}  // namespace configuration
