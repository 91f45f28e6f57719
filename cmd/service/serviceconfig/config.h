// The service's configuration: loading "configuration.json", the values the
// service derives from it, and their publication to the other tasks.
//
// Every read produces a complete new ServiceConfig that is published in the
// ConfigStore as an immutable snapshot; a task takes Current() and reads its
// fields without a lock, and never sees a half-written value. Values that
// belong together (host and port, key and edition) come from one snapshot.
//
//   serviceconfig::ConfigStore store(serviceconfig::InitialiseConfigurationReader(root, root / "conf"));
//   if (utilerror::Error err = serviceconfig::ReadConfigurationFile(store, servicelog)) ...
//   std::shared_ptr<const serviceconfig::ServiceConfig> config = store.Current();
//   int64_t port = config->exporterconfiguration.Agent_status_port;
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/exporter/configuration/configuration.h"
#include "pkg/utilerror/error.h"
#include "pkg/utillogger/logger.h"

namespace serviceconfig {

// The service's own version: logged at start and sent in every connect
// request and trace record.
inline constexpr std::string_view kServiceVersion = "1.0.2.0";

// The service log as it runs before the configuration is read.
inline constexpr int kStartLogLevel = utillogger::WARNING;
inline constexpr int64_t kStartLogSize = 5000000;
inline constexpr std::string_view kServiceLogFile = "service.log";

struct ServiceConfig {
  std::string EXPORTER_CONFIGURATION_PATH;  // the installation root
  configuration::ExporterConfiguration exporterconfiguration;

  // Edition names, set from the account key.
  configuration::Edition edition = configuration::Edition::kCloud;
  std::string PRODUCT_INFO;
  std::string PACKAGE_NAME;
  std::string UPDATER_NAME;

  // Service log settings.
  std::string LOG_PATH;  // root of the service log directory
  int LOG_LEVEL = kStartLogLevel;
  int64_t LOG_SIZE = kStartLogSize;

  bool IsOnPremise() const { return edition == configuration::Edition::kOnPremise; }
  // LOG_PATH + "logs" + "service".
  std::filesystem::path ServiceLogDirectory() const;
};

// Holds the current snapshot. Current() and Publish() are safe from any
// task; reloads are serialised by ReadConfigurationFile.
class ConfigStore {
 public:
  explicit ConfigStore(ServiceConfig initial);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  std::shared_ptr<const ServiceConfig> Current() const;
  void Publish(ServiceConfig next);

 private:
  friend utilerror::Error ReadConfigurationFile(ConfigStore& store, utillogger::Log& log);

  mutable std::mutex mu_;  // guards current_
  std::shared_ptr<const ServiceConfig> current_;
  std::mutex reload_mu_;  // one reload at a time
};

// The configuration before the first read: record for conf_dir +
// "configuration.json", cloud edition names, log settings of the start.
ServiceConfig InitialiseConfigurationReader(const std::filesystem::path& installation_root,
                                            const std::filesystem::path& conf_dir);

// Reads the file over a copy of the current record, prints it, derives the
// edition names and log settings (restarting the service log when they
// changed), publishes the result and verifies it. A read error is returned
// unchanged; the values already decoded are published all the same.
utilerror::Error ReadConfigurationFile(ConfigStore& store, utillogger::Log& log);

// The loaded values at INFO, the account key cut to 6 characters and the
// proxy password shown as "***".
void PrintLoadedConfiguration(const configuration::ExporterConfiguration& record, utillogger::Log& log);

// Edition from the account key, then SetExecutableNames.
void SetProductInfo(ServiceConfig& config);
// PACKAGE_NAME and UPDATER_NAME of config.edition.
void SetExecutableNames(ServiceConfig& config);

// Level number of a "service.log.level" word (letter case counts):
// "NOLOG" 0, "INFO" 1, "WARNING" 2, "DEBUG" 3, "TRACE" 4.
std::optional<int> LogLevelNumber(std::string_view word);

// Derives LOG_PATH, LOG_LEVEL and LOG_SIZE (normalising an empty log
// directory and an unknown level word in the record) and updates the
// running service log; returns what the log's Update returns.
utilerror::Error SetLogInfo(ServiceConfig& config, utillogger::Log& log);

// The on-premise edition needs "apm.host": a WARNING line and the error
// "apm.host not set" when it is empty.
utilerror::Error VerifyConfiguration(const ServiceConfig& config, utillogger::Log& log);

// The service needs an account key: a WARNING line and the error
// "license.key not set" when it is empty.
utilerror::Error VerifyLicenseKey(const ServiceConfig& config, utillogger::Log& log);

}  // namespace serviceconfig
