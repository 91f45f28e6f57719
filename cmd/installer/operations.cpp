#include "cmd/installer/operations.h"

#include <system_error>

#include "pkg/utilstd/files.h"
#include "pkg/utilstd/paths.h"

namespace installer {

using utillogger::INFO;

namespace {

// Deletes root/name with everything in it; a missing folder is no error.
void RemoveFolder(const utilstd::Paths& paths, std::string_view name, utillogger::Log& log) {
  const std::string path = utilstd::JoinPath(paths.INSTALLATION_ROOT, name);
  if (paths.CURRENT_DIRECTORY.empty()) {
    log.LogMessage(INFO, "Cannot remove %s [%v]", path, "the installer's own folder is unknown");
    return;
  }
  std::error_code ec;
  utilstd::RemoveAll(utilstd::ToPath(path), ec);
  if (ec) {
    log.LogMessage(INFO, "Cannot remove %s [%v]", path, ec.message());
    return;
  }
  log.LogMessage(INFO, "Removed %s successfully", path);
}

}  // namespace

std::string InstallLogFolder(const utilstd::Paths& paths) {
  return utilstd::JoinPath(paths.INSTALLATION_ROOT, "logs", INSTALL_LOG_FOLDER);
}

void RemoveCreatedFolders(const utilstd::Paths& paths, utillogger::Log& log) {
  log.LogMessage(INFO, "Removing created folders");
  RemoveFolder(paths, "conf", log);
  RemoveFolder(paths, "update", log);
}

void RemoveBundledFolders(const utilstd::Paths& paths, utillogger::Log& log) {
  log.LogMessage(INFO, "Removing bundled folders");
  RemoveFolder(paths, "bin", log);
}

void Run(std::span<const std::string> arguments, const utilstd::Paths& paths, const EnvironmentLookup& environment,
         utillogger::Log& log) {
  ConfigurationSources sources(paths.INSTALLATION_ROOT, log);
  if (arguments.empty()) return;
  const std::string& operation = arguments.front();
  if (operation == "install" || operation == "configure") {
    log.LogMessage(INFO, "%s started", operation);
    sources.UpdateServiceConfigurationFromFile();
    sources.UpdateServiceConfigurationFromENV(environment);
    sources.UpdateServiceConfigurationFromCLI(arguments);
    sources.SetDefaultConfigurationProfile();
    sources.CreateServiceConfigurationFile();
  } else if (operation == "uninstall") {
    log.LogMessage(INFO, "%s started", operation);
    RemoveCreatedFolders(paths, log);
  } else if (operation == "remove_bundled") {
    RemoveBundledFolders(paths, log);
  } else {
    log.LogMessage(INFO, "Operation [%s] not supported", operation);
  }
}

}  // namespace installer
