/*
 * Holds the service's configuration as read-only snapshots that are replaced whole. A reload
 * copies the current snapshot, reads the file into the copy, derives the product names and log
 * settings from it, and publishes the result, so readers see either the old state or the new one.
 * The order inside a reload matters: the values are printed as read before defaults are filled in,
 * and checked before the copy is moved into the store.
 */
#include "cmd/service/serviceconfig/config.h"

#include <utility>

#include "pkg/utilstd/paths.h"

namespace serviceconfig {
namespace {

// Printed as a precision, so the key "abcdef1234567890" shows as "abcdef***" in the log.
constexpr int kShownKeyCharacters = 6;

}  // namespace

// LOG_PATH is the parent folder, not the log folder: the service log lies two levels below it.
std::filesystem::path ServiceConfig::ServiceLogDirectory() const {
  return utilstd::ToPath(LOG_PATH) / "logs" / "service";
}

// The store holds a snapshot from the start, so Current has one to return before the first
// Publish.
ConfigStore::ConfigStore(ServiceConfig initial)
    : current_(std::make_shared<const ServiceConfig>(std::move(initial))) {}

// The lock covers just the copy of the pointer. A caller may keep the snapshot as long as it
// likes, but must call again to see a later reload.
std::shared_ptr<const ServiceConfig> ConfigStore::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

void ConfigStore::Publish(ServiceConfig next) {
  // Built before the lock is taken to keep the locked part short, and declared before it so that
  // the lock, destroyed first, is already released when the old snapshot goes.
  auto snapshot = std::make_shared<const ServiceConfig>(std::move(next));
  std::lock_guard<std::mutex> lock(mu_);
  current_.swap(snapshot);
  // The old snapshot is released outside the lock when `snapshot` goes.
}

ServiceConfig InitialiseConfigurationReader(const std::filesystem::path& installation_root,
                                            const std::filesystem::path& conf_dir) {
  ServiceConfig config;
  config.EXPORTER_CONFIGURATION_PATH = utilstd::PathText(installation_root);
  config.exporterconfiguration = configuration::InitConfiguration(
      utilstd::PathText(conf_dir), std::string(configuration::kConfigurationFileName));
  config.LOG_PATH = utilstd::PathText(installation_root);
  // Derives the names before a file has been read, so UPDATER_NAME is usable from the beginning.
  SetProductInfo(config);
  return config;
}

utilerror::Error ReadConfigurationFile(ConfigStore& store, utillogger::Log& log) {
  // Held for the whole copy, read and publish. Without it two reloads could start from the same
  // snapshot and the later publish would drop the other's values. Current does not take this
  // mutex, so readers do not wait for the file.
  std::lock_guard<std::mutex> reload(store.reload_mu_);
  ServiceConfig next = *store.Current();
  configuration::ExporterConfiguration& record = next.exporterconfiguration;

  log.LogMessage(utillogger::INFO, "Reading %s", record.Filename);
  if (utilerror::Error err = record.ReadConfigurationFile()) {
    store.Publish(std::move(next));  // keys decoded before the error stay
    return err;
  }
  // Comes before SetLogInfo, which overwrites an empty log folder and an unknown level; the log
  // thus shows what the file really gave.
  PrintLoadedConfiguration(record, log);
  SetProductInfo(next);
  (void)SetLogInfo(next, log);
  // Checked before the move below empties `next`. The new values are published even when the check
  // fails, so an error here does not mean that the old configuration is still in force.
  utilerror::Error verified = VerifyConfiguration(next, log);
  store.Publish(std::move(next));
  return verified;
}

void PrintLoadedConfiguration(const configuration::ExporterConfiguration& record, utillogger::Log& log) {
  using utillogger::INFO;
  log.LogMessage(INFO, "************** Loaded configuration from %s **************", record.Filename);
  log.LogMessage(INFO, "license.key=%.*s***", kShownKeyCharacters, record.License_key);
  log.LogMessage(INFO, "server.host=%s", record.Server_host);
  log.LogMessage(INFO, "service.log.dir=%s", record.Service_log_dir);
  log.LogMessage(INFO, "service.log.level=%s", record.Service_log_level);
  log.LogMessage(INFO, "agent.status.port=%d", record.Agent_status_port);
  log.LogMessage(INFO, "agent.data.port=%d", record.Agent_data_port);
  log.LogMessage(INFO, "server.port=%d", record.Server_port);
  log.LogMessage(INFO, "service.polling.interval=%d", record.Service_polling_interval);
  log.LogMessage(INFO, "server.protocol.https=%v", record.Server_protocol_https);
  log.LogMessage(INFO, "behind.proxy=%v", record.Behind_proxy);
  log.LogMessage(INFO, "proxy.url=%v", configuration::MaskURLPassword(record.Proxy_url));
  log.LogMessage(INFO, "service.log.size=%d", record.Service_log_size);
  log.LogMessage(INFO, "insecure.skip.verify=%v", record.Insecure_skip_verify);
  log.LogMessage(INFO, "************** Modified at %d **************", record.Last_modified_time);
  // Our own optional key stays out of the block above, whose lines are fixed.
  if (!record.Agent_bind_address.empty()) {
    log.LogMessage(INFO, "Agent ports listen on [%s]", record.Agent_bind_address);
  }
}

void SetProductInfo(ServiceConfig& config) {
  // The edition must be set first, because the names below and in SetExecutableNames are looked up
  // by it.
  config.edition = configuration::EditionForLicenseKey(config.exporterconfiguration.License_key);
  config.PRODUCT_INFO = configuration::ProductNamesFor(config.edition).product_info;
  SetExecutableNames(config);
}

void SetExecutableNames(ServiceConfig& config) {
  configuration::ProductNames names = configuration::ProductNamesFor(config.edition);
  config.PACKAGE_NAME = std::move(names.package_name);
  config.UPDATER_NAME = std::move(names.updater_name);
}

// The match is exact and case-sensitive: "warning" yields no number, and SetLogInfo then falls
// back to WARNING.
std::optional<int> LogLevelNumber(std::string_view word) {
  if (word == "NOLOG") return utillogger::NOLOG;
  if (word == "INFO") return utillogger::INFO;
  if (word == "WARNING") return utillogger::WARNING;
  if (word == "DEBUG") return utillogger::DEBUG;
  if (word == "TRACE") return utillogger::DEV;
  return std::nullopt;
}

utilerror::Error SetLogInfo(ServiceConfig& config, utillogger::Log& log) {
  configuration::ExporterConfiguration& record = config.exporterconfiguration;
  // Written back into the record, so the published snapshot names the folder in use. An empty
  // setting puts the log under the installation root in logs/service.
  if (record.Service_log_dir.empty()) record.Service_log_dir = config.EXPORTER_CONFIGURATION_PATH;
  config.LOG_PATH = record.Service_log_dir;

  std::optional<int> level = LogLevelNumber(record.Service_log_level);
  if (!level) {
    log.LogMessage(utillogger::INFO, "Not a valid log level, use:INFO(or)WARNING(or)DEBUG");
    record.Service_log_level = "WARNING";
    level = utillogger::WARNING;
  }
  config.LOG_LEVEL = *level;
  config.LOG_SIZE = record.Service_log_size;
  // ServiceLogDirectory reads LOG_PATH, so this call has to follow the assignments above.
  return log.Update(std::string(kServiceLogFile), utilstd::PathText(config.ServiceLogDirectory()), config.LOG_LEVEL,
                    config.LOG_SIZE);
}

utilerror::Error VerifyConfiguration(const ServiceConfig& config, utillogger::Log& log) {
  // A missing host is an error for an on-premise configuration only; otherwise an empty one is
  // accepted.
  if (config.IsOnPremise() && config.exporterconfiguration.Server_host.empty()) {
    log.LogMessage(utillogger::WARNING, "%s not set in %s", "apm.host", config.exporterconfiguration.Filename);
    return utilerror::Error("apm.host not set");
  }
  return {};
}

// Not part of ReadConfigurationFile: a reload without a key is still published and reports no
// error for it, while StartUp calls this separately and ends the start.
utilerror::Error VerifyLicenseKey(const ServiceConfig& config, utillogger::Log& log) {
  if (config.exporterconfiguration.License_key.empty()) {
    log.LogMessage(utillogger::WARNING, "%s not set in %s", "license.key", config.exporterconfiguration.Filename);
    return utilerror::Error("license.key not set");
  }
  return {};
}

}  // namespace serviceconfig
