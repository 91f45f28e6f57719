#include "cmd/updater/run.h"

#include <charconv>
#include <filesystem>
#include <thread>

#include "cmd/updater/download.h"
#include "pkg/utilstd/files.h"
#include "platform/process.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilstd/os.h"
#include "pkg/utilstd/paths.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Removes a folder with everything in it; logs `removed_line` or the failure.
void RemoveFolder(UpdaterContext& ctx, const std::string& folder, const char* removed_line) {
  std::error_code ec;
  utilstd::RemoveAll(utilstd::ToPath(folder), ec);
  if (ec) {
    ctx.log.LogMessage(utillogger::INFO, "Cannot remove [%s] directory [%v]", folder,
                       utilerror::Error("remove " + folder + ": " + ec.message()));
  } else {
    ctx.log.LogMessage(utillogger::INFO, removed_line, folder);
  }
}

constexpr std::string_view kStartDelayOption = "--start-delay-ms";

// Steps after the log started; returning ends the run.
void Update(UpdaterContext& ctx, const ProcessStarter& start_process) {
  utilerror::Result<std::string> user = utilstd::CurrentUsername();
  if (user.ok()) {
    ctx.log.LogMessage(utillogger::INFO, "Updater running as [%s]", *user);
  } else {
    ctx.log.LogMessage(utillogger::WARNING, "Unable to fetch user details [%v]", user.error());
  }

  ctx.exporterconfiguration = configuration::InitConfiguration(
      utilstd::JoinPath(ctx.CURRENT_DIRECTORY, configuration::kConfigurationDirectory),
      std::string(configuration::kConfigurationFileName));
  ctx.log.LogMessage(utillogger::INFO, "Reading %s", configuration::kConfigurationFileName);
  if (utilerror::Error err = ctx.exporterconfiguration.ReadConfigurationFile()) {
    ctx.log.LogMessage(utillogger::WARNING, "Error reading %s [%v]", configuration::kConfigurationFileName, err);
    return;
  }
  SetProductInfo(ctx);

  ctx.log.LogMessage(utillogger::INFO, "%s to be downloaded", ctx.DOWNLOAD_PACKAGE_NAME);
  const std::string folder = utilstd::JoinPath(ctx.CURRENT_DIRECTORY, kUpdateFolder);
  RemoveFolder(ctx, folder, "Remove [%s] directory");
  std::error_code ec;
  // The platform's usual permissions for a new folder (0777 less the umask).
  fs::create_directory(utilstd::ToPath(folder), ec);
  if (ec) {
    ctx.log.LogMessage(utillogger::INFO, "Cannot create [%s] directory [%v]", folder,
                       utilerror::Error("mkdir " + folder + ": " + ec.message()));
    return;
  }
  ctx.log.LogMessage(utillogger::INFO, "[%s] directory created", folder);

  const std::string package = utilstd::JoinPath(folder, ctx.DOWNLOAD_PACKAGE_NAME);
  if (!StartDownload(ctx, ctx.DOWNLOAD_PACKAGE_NAME, package, kExporterPackage)) {
    ctx.log.LogMessage(utillogger::INFO, "Exporter download failed");
    return;
  }
  ctx.log.LogMessage(utillogger::INFO, "Exporter download successful");

  const std::string checksum_name = ctx.DOWNLOAD_PACKAGE_NAME + std::string(kChecksumSuffix);
  if (!StartDownload(ctx, checksum_name, utilstd::JoinPath(folder, checksum_name), kChecksumPackage)) {
    ctx.log.LogMessage(utillogger::INFO, "Checksum download failed");
    RemoveDownloadedFiles(ctx, folder);
    return;
  }
  ctx.log.LogMessage(utillogger::INFO, "Checksum download successful");

  if (utilerror::Error err = VerifyChecksum(package, utilstd::JoinPath(folder, checksum_name))) {
    ctx.log.LogMessage(utillogger::INFO, "Checksum verification failed [%v]", err);
    RemoveDownloadedFiles(ctx, folder);
    return;
  }
  ctx.log.LogMessage(utillogger::INFO, "Checksum verification successful");

  if (utilerror::Error err = WindowsUpdate(start_process, package)) {
    ctx.log.LogMessage(utillogger::INFO, "Cannot start process [%v]", err);
  } else {
    ctx.log.LogMessage(utillogger::INFO, "Service started successfully");
  }
}

}  // namespace

void Run(const RunSettings& settings) {
  std::this_thread::sleep_for(settings.start_delay);
  const utilstd::Paths paths = utilstd::SetCurrentDirectory(settings.executable_path);
  // The log is never asked to rotate: one run writes a few lines.
  utillogger::Log log(std::string(kLogFile),
                      utilstd::JoinPath(paths.CURRENT_DIRECTORY, "logs", kLogFolder),
                      utillogger::WARNING, kLogSize);
  (void)log.Start();  // without a log the run goes on unseen
  UpdaterContext ctx(paths.CURRENT_DIRECTORY, log, settings.sender);
  Update(ctx, settings.start_process);
  log.Stop();
}

void RemoveDownloadedFiles(UpdaterContext& ctx, const std::string& folder) {
  RemoveFolder(ctx, folder, "Removed [%s] directory");
}

utilerror::Error WindowsUpdate(const ProcessStarter& start_process, const std::string& package_path) {
  const std::string program = platform::PackageInstaller();
  utilerror::Result<int> started = start_process(
      program, {program, "/i", package_path, "/qn", "/norestart", "/lv*", std::string(kInstallerLog)});
  if (!started.ok()) return started.error();
  return {};
}

std::chrono::milliseconds StartDelayFromArguments(const std::vector<std::string>& args) {
  std::chrono::milliseconds delay = kStartDelay;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view value;
    if (args[i] == kStartDelayOption && i + 1 < args.size()) {
      value = args[++i];
    } else if (args[i].starts_with(std::string(kStartDelayOption) + "=")) {
      value = std::string_view(args[i]).substr(kStartDelayOption.size() + 1);
    } else {
      continue;
    }
    int64_t ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc() && end == value.data() + value.size() && ms >= 0) delay = std::chrono::milliseconds(ms);
  }
  return delay;
}

}  // namespace updater
