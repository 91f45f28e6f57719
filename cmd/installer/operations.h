// The installer's run: one operation named by the first argument.
//
//   "install", "configure"  write conf/configuration.json from its sources
//   "uninstall"             remove <root>/conf and <root>/update ("logs" stays)
//   "remove_bundled"        remove <root>/bin, the programs' folder
//
// Operation names are compared exactly ("Install" is not supported). Without
// an argument nothing is done. Everything the run does is written to the
// install log; the program's exit status does not tell any of it.
//
// A folder is removed only when the installer knows its own folder: with an
// unknown executable path the root would be ".." of whatever the working
// folder is, so nothing is removed and the removal is reported as failed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/installer/configuration_sources.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilstd/paths.h"

namespace installer {

inline constexpr std::string_view INSTALL_LOG_FOLDER = "install";
inline constexpr std::string_view INSTALL_LOG_FILE = "install.log";
inline constexpr int64_t LOG_SIZE = 5000000;  // bytes; the install log is never rotated

// The install log's folder: installation root + "logs" + "install". The log
// is opened at level WARNING (INFO and WARNING lines) with LOG_SIZE.
std::string InstallLogFolder(const utilstd::Paths& paths);

// Runs the operation of `arguments` (the program's arguments after its name).
void Run(std::span<const std::string> arguments, const utilstd::Paths& paths, const EnvironmentLookup& environment,
         utillogger::Log& log);

void RemoveCreatedFolders(const utilstd::Paths& paths, utillogger::Log& log);
void RemoveBundledFolders(const utilstd::Paths& paths, utillogger::Log& log);

}  // namespace installer
