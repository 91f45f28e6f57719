#include "internal/exporter/environmentdetails/environment_details.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <utility>

#include "internal/exporter/environmentdetails/build_target.h"
#include "platform/process.h"
#include "pkg/utilstd/paths.h"

namespace environmentdetails {
namespace {

struct Probe {
  std::string_view kind;
  std::string_view path;
  std::string_view header_name;  // empty: no extra header
  std::string_view header_value;
};

// In order of preference; the last one only tells that some cloud answered.
constexpr std::array<Probe, 4> kProbes = {{
    {kCloudAWS, "/latest/meta-data/instance-id", "", ""},
    {kCloudGCP, "/computeMetadata/v1/instance/id", "Metadata-Flavor", "Google"},
    {kCloudAzure, "/metadata/instance/compute/vmId?api-version=2017-08-01&format=text", "Metadata", "true"},
    {kCloudOther, "/", "", ""},
}};

struct ProbeResult {
  bool answered = false;
  std::string id;
};

ProbeResult RunProbe(utilhttp::Sender& sender, const ProbeSettings& settings, const Probe& probe) {
  utilhttp::Request request;
  request.Request_type = "GET";
  request.Api = settings.base_url + std::string(probe.path);
  request.Time_out = settings.timeout.count();
  if (!probe.header_name.empty()) request.Headers[std::string(probe.header_name)] = std::string(probe.header_value);
  utilhttp::Response response = sender.Send(request);
  if (response.Err) return {};
  return {true, std::move(response.Body)};
}

}  // namespace

EnvironmentDetails::EnvironmentDetails(std::string install_path, std::string operating_system,
                                       std::string system_architecture, CloudInfo cloud_info)
    : install_path_(std::move(install_path)),
      operating_system_(std::move(operating_system)),
      system_architecture_(std::move(system_architecture)),
      cloud_info_(std::move(cloud_info)) {}

std::string MetadataBaseUrl(const char* variable_value) {
  std::string value = variable_value == nullptr ? std::string() : std::string(variable_value);
  if (value.empty()) return std::string(kDefaultMetadataBaseUrl);
  if (value == kProbingDisabled) return "";
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

ProbeSettings ProbeSettingsFromEnvironment() {
  ProbeSettings settings;
  settings.base_url = MetadataBaseUrl(std::getenv(kMetadataUrlVariable));
  return settings;
}

CloudInfo DetectCloudInfo(utilhttp::Sender& sender, const ProbeSettings& settings) {
  if (settings.base_url.empty()) return {};
  std::array<std::future<ProbeResult>, kProbes.size()> pending;
  for (size_t i = 0; i < kProbes.size(); ++i) {
    pending[i] = std::async(std::launch::async,
                            [&sender, &settings, i] { return RunProbe(sender, settings, kProbes[i]); });
  }
  std::array<ProbeResult, kProbes.size()> results;
  for (size_t i = 0; i < kProbes.size(); ++i) {
    try {
      results[i] = pending[i].get();
    } catch (...) {
      results[i] = {};  // a probe that failed unexpectedly did not answer
    }
  }
  for (size_t i = 0; i < kProbes.size(); ++i) {
    if (!results[i].answered) continue;
    CloudInfo info;
    info.is_cloudinstance = true;
    info.cloudinstance_type = std::string(kProbes[i].kind);
    if (kProbes[i].kind != kCloudOther) info.cloudinstance_id = std::move(results[i].id);
    return info;
  }
  return {};
}

std::string ExecutableDirectory() {
  utilerror::Result<std::string> path = platform::ExecutablePath();
  if (!path.ok()) return "";
  return utilstd::PathText(utilstd::ToPath(*path).parent_path());
}

EnvironmentDetails InitEnvironmentDetails(utilhttp::Sender& sender, const ProbeSettings& settings,
                                          std::string install_path) {
  return EnvironmentDetails(std::move(install_path), std::string(BuildOperatingSystem()),
                            std::string(BuildArchitecture()), DetectCloudInfo(sender, settings));
}

}  // namespace environmentdetails
