#include "cmd/installer/settable_keys.h"

#include <array>

namespace installer {

namespace {

using R = Record;

constexpr std::array<std::string_view, 2> kLicenseKeyVariables = {"QLMT_LICENSE_KEY", "BRACKENHUB_LICENSE_KEY"};
constexpr std::array<std::string_view, 1> kServerHost = {"APM_HOST"};
constexpr std::array<std::string_view, 1> kServerPort = {"APM_PORT"};
constexpr std::array<std::string_view, 1> kServerHttps = {"APM_PROTOCOL_HTTPS"};
constexpr std::array<std::string_view, 1> kProxyUrl = {"PROXY_URL"};
constexpr std::array<std::string_view, 1> kBehindProxy = {"BEHIND_PROXY"};
constexpr std::array<std::string_view, 1> kStatusPort = {"AGENT_STATUS_PORT"};
constexpr std::array<std::string_view, 1> kDataPort = {"AGENT_DATA_PORT"};
constexpr std::array<std::string_view, 1> kBindAddress = {"AGENT_BIND_ADDRESS"};
constexpr std::array<std::string_view, 1> kPollingInterval = {"SERVICE_POLLING_INTERVAL"};
constexpr std::array<std::string_view, 1> kLogDir = {"SERVICE_LOG_DIR"};
constexpr std::array<std::string_view, 1> kLogLevel = {"SERVICE_LOG_LEVEL"};
constexpr std::array<std::string_view, 1> kLogSize = {"SERVICE_LOG_SIZE"};
constexpr std::array<std::string_view, 1> kSkipVerify = {"INSECURE_SKIP_VERIFY"};

// "agent.bind.address" is ours: the default profile clears it, so without a
// row of its own every configure run would put the agent ports back on
// loopback.
const std::array<SettableKey, 14> kKeys = {{
    {"license.key", kLicenseKeyVariables, "-license.key", "-lk", &R::License_key, "License key : %.*s***", "",
     Shown::kFirstSix},
    {"apm.host", kServerHost, "-apm.host", "-ah", &R::Server_host, "Server host : %s", ""},
    {"apm.port", kServerPort, "-apm.port", "-ap", &R::Server_port, "Server port : %d",
     "Server port : Provided value [%s] is not valid [%v]"},
    {"apm.protocol.https", kServerHttps, "-apm.protocol.https", "-aph", &R::Server_protocol_https,
     "Server protocol HTTPS : %v", "Server protocol HTTPS : Provided value [%s] is not valid [%v]"},
    {"proxy.url", kProxyUrl, "-proxy.url", "-pu", &R::Proxy_url, "Proxy url : %s", "", Shown::kPasswordMasked},
    {"behind.proxy", kBehindProxy, "-behind.proxy", "-bp", &R::Behind_proxy, "Proxy enabled : %v",
     "Proxy enabled : Provided value [%s] is not valid [%v]"},
    {"agent.status.port", kStatusPort, "-agent.status.port", "-asp", &R::Agent_status_port,
     "Agent status port : %d", "Agent status port : Provided value [%s] is not valid [%v]"},
    {"agent.data.port", kDataPort, "-agent.data.port", "-adp", &R::Agent_data_port, "Agent data port : %d",
     "Agent data port : Provided value [%s] is not valid [%v]"},
    {"agent.bind.address", kBindAddress, "-agent.bind.address", "-aba", &R::Agent_bind_address,
     "Agent bind address : %s", ""},
    {"service.polling.interval", kPollingInterval, "-service.polling.interval", "-spi",
     &R::Service_polling_interval, "Service polling interval : %d",
     "Service polling interval : Provided value [%s] is not valid [%v]"},
    {"service.log.dir", kLogDir, "-service.log.dir", "-sld", &R::Service_log_dir, "Service log directory : %s", ""},
    {"service.log.level", kLogLevel, "-service.log.level", "-sll", &R::Service_log_level, "Service log level : %s",
     ""},
    {"service.log.size", kLogSize, "-service.log.size", "-sls", &R::Service_log_size, "Service log size : %d",
     "Service log size : Provided value [%s] is not valid [%v]"},
    {"insecure.skip.verify", kSkipVerify, "-insecure.skip.verify", "-isv", &R::Insecure_skip_verify,
     "Insecure skip verify : %v", "Insecure skip verify : Provided value [%s] is not valid [%v]"},
}};

}  // namespace

ValueKind SettableKey::Kind() const {
  switch (field.index()) {
    case 1:
      return ValueKind::kInteger;
    case 2:
      return ValueKind::kBoolean;
    default:
      return ValueKind::kText;
  }
}

std::span<const SettableKey> SettableKeys() { return kKeys; }

const SettableKey* FindByName(std::string_view name) {
  for (const SettableKey& row : kKeys) {
    if (name == row.long_option || name == row.short_option) return &row;
    for (std::string_view variable : row.variables) {
      if (name == variable) return &row;
    }
  }
  return nullptr;
}

const SettableKey* FindByKey(std::string_view key) {
  for (const SettableKey& row : kKeys) {
    if (key == row.key) return &row;
  }
  return nullptr;
}

NameLists GenerateConfigurationKeyList() {
  NameLists lists;
  for (const SettableKey& row : kKeys) {
    lists.variables.insert(lists.variables.end(), row.variables.begin(), row.variables.end());
    lists.options.push_back(row.long_option);
    lists.options.push_back(row.short_option);
  }
  return lists;
}

}  // namespace installer
