// EnvironmentDetails: facts about the host, found once at start and read-only
// afterwards: install path, operating system, architecture and, when the host
// is a virtual machine of a public cloud, the cloud's kind and instance id.
//
// Cloud detection asks four metadata services at once, each limited to
// ProbeSettings::timeout, and waits for all four. Probes (GET, no proxy,
// certificates checked):
//   AWS    <base>/latest/meta-data/instance-id
//   GCP    <base>/computeMetadata/v1/instance/id        "Metadata-Flavor: Google"
//   AZURE  <base>/metadata/instance/compute/vmId?api-version=2017-08-01&format=text
//                                                       "Metadata: true"
//   CLOUD  <base>/
// A probe answers when the request succeeds (status 200); its whole body,
// unchanged, is the instance id. The first answer in the order AWS, GCP,
// AZURE wins; when only the last probe answers the kind is "CLOUD" without
// an id. No answer at all: not a cloud instance.
//
// The base address is "http://169.254.169.254" unless the environment
// variable CLOUD_METADATA_URL names another one; its value "none" turns
// detection off (not a cloud instance, nothing is sent).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/utilhttp/http.h"

namespace environmentdetails {

// Time limit of each metadata probe.
inline constexpr std::chrono::seconds kProbeTimeout{5};
inline constexpr std::string_view kDefaultMetadataBaseUrl = "http://169.254.169.254";
inline constexpr const char* kMetadataUrlVariable = "CLOUD_METADATA_URL";
inline constexpr std::string_view kProbingDisabled = "none";

inline constexpr std::string_view kCloudAWS = "AWS";
inline constexpr std::string_view kCloudGCP = "GCP";
inline constexpr std::string_view kCloudAzure = "AZURE";
inline constexpr std::string_view kCloudOther = "CLOUD";

struct CloudInfo {
  bool is_cloudinstance = false;
  std::string cloudinstance_type;  // "AWS", "GCP", "AZURE", "CLOUD"; empty when not a cloud instance
  std::string cloudinstance_id;    // empty for "CLOUD" and for an empty answer

  bool operator==(const CloudInfo&) const = default;
};

struct ProbeSettings {
  std::string base_url = std::string(kDefaultMetadataBaseUrl);  // empty: no probing
  std::chrono::seconds timeout = kProbeTimeout;
};

class EnvironmentDetails {
 public:
  EnvironmentDetails() = default;
  EnvironmentDetails(std::string install_path, std::string operating_system, std::string system_architecture,
                     CloudInfo cloud_info);

  const std::string& GetInstallPath() const { return install_path_; }
  const std::string& GetOperatingSystem() const { return operating_system_; }
  const std::string& GetSystemArchitecture() const { return system_architecture_; }
  bool GetIsCloudInstance() const { return cloud_info_.is_cloudinstance; }
  const std::string& GetCloudInstanceType() const { return cloud_info_.cloudinstance_type; }
  const std::string& GetCloudInstanceId() const { return cloud_info_.cloudinstance_id; }
  const CloudInfo& GetCloudInfo() const { return cloud_info_; }

 private:
  std::string install_path_;
  std::string operating_system_;
  std::string system_architecture_;
  CloudInfo cloud_info_;
};

// The probes' base address for a value of CLOUD_METADATA_URL (null when the
// variable is unset): the default for null or empty, "" (probing off) for
// "none", otherwise the value without trailing "/".
std::string MetadataBaseUrl(const char* variable_value);
// Probe settings from the process environment, with the default time limit.
ProbeSettings ProbeSettingsFromEnvironment();

// Runs the four probes in parallel through sender and picks the answer.
CloudInfo DetectCloudInfo(utilhttp::Sender& sender, const ProbeSettings& settings);

// Directory of the running executable; empty when it cannot be determined.
std::string ExecutableDirectory();

// The host's details: the given install path, the build's operating system
// and architecture, and the detected cloud.
EnvironmentDetails InitEnvironmentDetails(utilhttp::Sender& sender, const ProbeSettings& settings,
                                          std::string install_path);

}  // namespace environmentdetails
