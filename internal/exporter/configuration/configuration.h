// ExporterConfiguration: the record of "configuration.json", shared by the
// service, the updater and the installer.
//
// The file is one JSON object. Reading matches keys without regard to letter
// case, ignores unknown keys and leaves fields whose keys are absent as they
// were. A value of the wrong kind for one key is an error, but the other keys
// are still taken; the record then stays partly updated and
// Last_modified_time is left alone, so a caller comparing it with the file's
// time tries again.
//
// Writing puts the keys in field order without blanks, leaves out "apm.host"
// and "agent.bind.address" when empty, "apm.port" when 0 and
// "service.health.port" when not set, and replaces the
// file in one step (a reader never sees half a file). The file holds the
// account key, so it is created readable by its owner only.
//
// The record is a plain value: not safe for a concurrent read and write.
// The service publishes copies (cmd/service/serviceconfig).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/exporter/configuration/edition.h"
#include "internal/exporter/configuration/proxy.h"
#include "pkg/utilerror/error.h"
#include "pkg/utiljson/record.h"

namespace configuration {

inline constexpr std::string_view kConfigurationDirectory = "conf";
inline constexpr std::string_view kConfigurationFileName = "configuration.json";

// The installer's default profile.
inline constexpr std::string_view kDefaultLogLevel = "WARNING";
inline constexpr int64_t kDefaultAgentStatusPort = 20021;
inline constexpr int64_t kDefaultAgentDataPort = 20022;
inline constexpr int64_t kDefaultPollingInterval = 60;  // seconds
inline constexpr int64_t kDefaultLogSize = 5000000;     // bytes

struct ExporterConfiguration {
  // Not in the file.
  int64_t Last_modified_time = 0;  // file time of the last successful read, ms since 1970
  std::string Location;            // directory of the file
  std::string Filename;            // "configuration.json"
  std::optional<ProxyURL> Proxy;   // derived at each read from the two proxy keys

  // The file's keys, in written order.
  std::string License_key;
  std::string Server_host;
  std::string Service_log_dir;
  std::string Service_log_level;
  std::string Proxy_url;
  int64_t Agent_status_port = 0;
  int64_t Agent_data_port = 0;
  // Address both agent ports listen on; empty means loopback (127.0.0.1).
  std::string Agent_bind_address;
  int64_t Server_port = 0;
  int64_t Service_polling_interval = 0;
  int64_t Service_log_size = 0;
  bool Server_protocol_https = false;
  bool Behind_proxy = false;
  bool Insecure_skip_verify = false;
  // Port of the service's loopback health endpoint on the agent ports'
  // address; absent: the service's default, 0: no endpoint.
  std::optional<int64_t> Service_health_port;

  static constexpr auto JsonFields() {
    using T = ExporterConfiguration;
    return utiljson::Fields(
        utiljson::Field("license.key", &T::License_key),
        utiljson::Field("apm.host", &T::Server_host, utiljson::kOmitEmpty),
        utiljson::Field("service.log.dir", &T::Service_log_dir),
        utiljson::Field("service.log.level", &T::Service_log_level),
        utiljson::Field("proxy.url", &T::Proxy_url),
        utiljson::Field("agent.status.port", &T::Agent_status_port),
        utiljson::Field("agent.data.port", &T::Agent_data_port),
        utiljson::Field("agent.bind.address", &T::Agent_bind_address, utiljson::kOmitEmpty),
        utiljson::Field("apm.port", &T::Server_port, utiljson::kOmitEmpty),
        utiljson::Field("service.polling.interval", &T::Service_polling_interval),
        utiljson::Field("service.log.size", &T::Service_log_size),
        utiljson::Field("apm.protocol.https", &T::Server_protocol_https),
        utiljson::Field("behind.proxy", &T::Behind_proxy),
        utiljson::Field("insecure.skip.verify", &T::Insecure_skip_verify),
        utiljson::Field("service.health.port", &T::Service_health_port, utiljson::kOmitEmpty));
  }

  // Location joined with Filename.
  std::filesystem::path FilePath() const;

  // Reads the file over this record, then sets Last_modified_time and
  // derives Proxy. Returns the first error met.
  utilerror::Error ReadConfigurationFile();

  // Applies the installer's default profile of the edition; leaves
  // License_key, Server_port and the fields not in the file untouched
  // (Proxy is cleared).
  void SetDefaultConfiguration(Edition edition);

  // Creates Location (one level) and writes the record as the file.
  utilerror::Error WriteConfigurationFile() const;

  bool operator==(const ExporterConfiguration&) const = default;
};

// A new record for directory/file_name with every other field zero.
ExporterConfiguration InitConfiguration(std::string directory, std::string file_name);

// The Proxy a record with these settings uses: none unless behind_proxy is
// set and proxy_url is not empty; a parse error otherwise.
utilerror::Result<std::optional<ProxyURL>> DeriveProxy(bool behind_proxy, std::string_view proxy_url);

}  // namespace configuration
