/*
 * Clears what an earlier update left and hands over to the updater for the next one. Both
 * functions take the updater's name from the current configuration and meet at the same path under
 * the installation root: one deletes the copy there, the other writes and starts it. Failures are
 * logged and do not stop the remaining steps.
 */
#include "cmd/service/lifecycle/update.h"

#include <filesystem>

#include "pkg/utilstd/files.h"
#include "platform/process.h"
#include "pkg/utilstd/paths.h"

namespace lifecycle {

namespace fs = std::filesystem;

void RemoveUpdateRelatedFiles(ServiceContext& ctx) {
  // Copied out, because the snapshot behind this temporary pointer may be released once the
  // statement ends.
  const std::string updater_name = ctx.configuration.Current()->UPDATER_NAME;
  const std::string updater = utilstd::JoinPath(ctx.INSTALLATION_ROOT(), updater_name);
  std::error_code ec;
  bool removed = fs::remove(utilstd::ToPath(updater), ec);
  ctx.servicelogger.LogMessage(utillogger::INFO, "Removing %s", updater);
  if (!removed) {
    // remove returns false with a clear ec when the file was not there, so that case gets its
    // reason text here and is logged as a warning too.
    std::string reason = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    ctx.servicelogger.LogMessage(utillogger::WARNING, "Updater not deleted [%v]",
                                 utilerror::Error("remove " + updater + ": " + reason));
  }

  const std::string update_dir = utilstd::JoinPath(ctx.INSTALLATION_ROOT(), kUpdateDirectory);
  // An absent folder is no error, unlike an absent updater. ec was used by the remove above, so
  // the check below relies on this call setting it afresh.
  utilstd::RemoveAll(utilstd::ToPath(update_dir), ec);
  ctx.servicelogger.LogMessage(utillogger::INFO, "Removing %s", update_dir);
  if (ec) {
    ctx.servicelogger.LogMessage(utillogger::WARNING, "Update directory not deleted [%v]",
                                 utilerror::Error("remove " + update_dir + ": " + ec.message()));
  }
}

void UpdateService(ServiceContext& ctx) {
  const std::string updater_name = ctx.configuration.Current()->UPDATER_NAME;
  const std::string source = utilstd::JoinPath(ctx.CURRENT_DIRECTORY(), updater_name);
  const std::string target = utilstd::JoinPath(ctx.INSTALLATION_ROOT(), updater_name);
  // Over an older copy (truncated); the copy gets the source's permission bits.
  if (utilerror::Error err = utilstd::CopyFile(source, target)) {
    ctx.servicelogger.LogMessage(utillogger::WARNING, "Copying updater failed [%v]", err);
  } else {
    ctx.servicelogger.LogMessage(utillogger::WARNING, "Copying updater successful");
  }
  // The target appears twice: as the program to start and as the first entry of its argument list,
  // ahead of the real argument.
  utilerror::Result<int> started = platform::StartDetached(target, {target, kUpdaterArgument});
  if (started.ok()) {
    ctx.servicelogger.LogMessage(utillogger::INFO, "Update Process started successfully");
  } else {
    ctx.servicelogger.LogMessage(utillogger::WARNING, "Cannot start process [%v]", started.error());
  }
}

}  // namespace lifecycle
