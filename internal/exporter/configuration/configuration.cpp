#include "internal/exporter/configuration/configuration.h"

#include <system_error>
#include <utility>

#include "internal/exporter/configuration/file_io.h"
#include "pkg/utiljson/json.h"
#include "pkg/utilstd/paths.h"

namespace configuration {

ExporterConfiguration InitConfiguration(std::string directory, std::string file_name) {
  ExporterConfiguration record;
  record.Location = std::move(directory);
  record.Filename = std::move(file_name);
  return record;
}

utilerror::Result<std::optional<ProxyURL>> DeriveProxy(bool behind_proxy, std::string_view proxy_url) {
  if (!behind_proxy || proxy_url.empty()) return std::optional<ProxyURL>();
  utilerror::Result<ProxyURL> parsed = ParseProxyURL(proxy_url);
  if (!parsed.ok()) return parsed.error();
  return std::optional<ProxyURL>(std::move(*parsed));
}

std::filesystem::path ExporterConfiguration::FilePath() const {
  return utilstd::ToPath(Location) / utilstd::ToPath(Filename);
}

utilerror::Error ExporterConfiguration::ReadConfigurationFile() {
  const std::filesystem::path path = FilePath();
  utilerror::Result<int64_t> modified = FileModificationMillis(path);
  if (!modified.ok()) return modified.error();
  utilerror::Result<std::string> content = ReadWholeFile(path);
  if (!content.ok()) return content.error();
  if (utilerror::Error err = utiljson::Unmarshal(*content, *this)) return err;
  Last_modified_time = *modified;
  utilerror::Result<std::optional<ProxyURL>> proxy = DeriveProxy(Behind_proxy, Proxy_url);
  if (!proxy.ok()) {
    Proxy.reset();
    return proxy.error();
  }
  Proxy = std::move(*proxy);
  return {};
}

void ExporterConfiguration::SetDefaultConfiguration(Edition edition) {
  Proxy.reset();
  Server_host.clear();
  Service_log_dir.clear();
  Service_log_level = std::string(kDefaultLogLevel);
  Proxy_url.clear();
  Agent_status_port = kDefaultAgentStatusPort;
  Agent_data_port = kDefaultAgentDataPort;
  Agent_bind_address.clear();
  Service_polling_interval = kDefaultPollingInterval;
  Service_log_size = kDefaultLogSize;
  Server_protocol_https = true;
  Behind_proxy = false;
  Insecure_skip_verify = edition == Edition::kOnPremise;
}

utilerror::Error ExporterConfiguration::WriteConfigurationFile() const {
  std::error_code ignored;  // an existing directory is fine; a real problem shows at the write
  std::filesystem::create_directory(utilstd::ToPath(Location), ignored);
  utilerror::Result<std::string> text = utiljson::Marshal(*this);
  if (!text.ok()) return text.error();
  return ReplaceFileOwnerOnly(FilePath(), *text);
}

}  // namespace configuration
