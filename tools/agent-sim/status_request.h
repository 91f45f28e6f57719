// Builds the line a language agent sends on the status port: one JSON object
// with the agent's details ("connect_info": "agent_info" and "environment")
// and the transaction it is about to report ("misc_info": "txn.name"),
// followed by a line feed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace agentsim {

struct StatusOptions {
  std::string application_name = "Shop";
  std::string application_type = "PHP";
  std::string hostname = "web01";
  std::string fqdn = "web01.localdomain";
  int port = 80;
  std::string agent_version = "1.0.0";
  std::string agent_version_info = "1.0.0 agent-sim";
  std::string host_type;
  bool hostlicense_apply = false;
  std::string txn_name = "/shop/checkout";
  std::vector<std::pair<std::string, std::string>> environment = {{"runtime.version", "8.2.12"},
                                                                   {"os.name", "Linux"}};
};

std::string BuildStatusJson(const StatusOptions& options);
std::string BuildStatusLine(const StatusOptions& options);  // JSON + line feed

}  // namespace agentsim
