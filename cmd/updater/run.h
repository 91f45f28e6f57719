// One run of the updater, from its start-up to the started package
// installation.
//
//   1. wait the start delay; find the own folder (the installation root);
//      start "logs/update/update.log" below it (WARNING, never rotated);
//   2. log the account; read "conf/configuration.json" (an unreadable file
//      ends the run) and identify the edition;
//   3. empty and re-create the "update" folder;
//   4. download the package, then its ".sha256" file, into it;
//   5. verify the package against the checksum;
//   6. start the package installer, detached and not waited for.
// A failed checksum download or verification removes the folder; a failed
// package download leaves it; after a started installer both files stay
// (the service removes the folder at its next start). Every outcome is only
// visible in the log: the program's exit status is always 0.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmd/updater/context.h"
#include "pkg/utilerror/error.h"
#include "pkg/utilhttp/http.h"

namespace updater {

inline constexpr std::chrono::milliseconds kStartDelay{1000};
inline constexpr std::string_view kUpdateFolder = "update";
inline constexpr std::string_view kLogFolder = "update";  // below "logs"
inline constexpr std::string_view kLogFile = "update.log";
inline constexpr int64_t kLogSize = 5000000;
inline constexpr std::string_view kInstallerLog = "msi-upgrade.log";

// Starts a program detached (platform::StartDetached's contract).
using ProcessStarter =
    std::function<utilerror::Result<int>(const std::string& program, const std::vector<std::string>& args)>;

struct RunSettings {
  utilerror::Result<std::string> executable_path;  // the updater's own program
  utilhttp::Sender& sender;
  ProcessStarter start_process;
  std::chrono::milliseconds start_delay = kStartDelay;
};

void Run(const RunSettings& settings);

// Deletes the folder with everything in it and logs INFO "Removed [...]
// directory" or "Cannot remove [...] directory [...]".
void RemoveDownloadedFiles(UpdaterContext& ctx, const std::string& folder);

// Starts the package installer on the package: "/i" <package> "/qn"
// "/norestart" "/lv*" "msi-upgrade.log", each one argument, no shell.
utilerror::Error WindowsUpdate(const ProcessStarter& start_process, const std::string& package_path);

// The start delay from the command line: "--start-delay-ms N" or
// "--start-delay-ms=N" (tests); every other argument ("&" from the service)
// and a value that is not a number of milliseconds are ignored.
std::chrono::milliseconds StartDelayFromArguments(const std::vector<std::string>& args);

}  // namespace updater
