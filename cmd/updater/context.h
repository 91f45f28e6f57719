// The updater's process-wide values and collaborators, set once during
// start-up and read by every later step. One per run; the program makes it,
// tests make their own.
#pragma once

#include <string>
#include <utility>

#include "internal/exporter/configuration/configuration.h"
#include "pkg/utilhttp/http.h"
#include "pkg/utillogger/logger.h"

namespace updater {

struct UpdaterContext {
  UpdaterContext(std::string current_directory, utillogger::Log& update_log, utilhttp::Sender& http_sender)
      : CURRENT_DIRECTORY(std::move(current_directory)), log(update_log), sender(http_sender) {}

  // The folder of the updater's own program: the installation root, since
  // the service starts a copy placed there. Empty when unknown (paths are
  // then relative to the working folder).
  const std::string CURRENT_DIRECTORY;
  configuration::ExporterConfiguration exporterconfiguration;
  // Empty until an account key was read.
  std::string PRODUCT_INFO;
  std::string PACKAGE_NAME;
  std::string DOWNLOAD_PACKAGE_NAME;  // PACKAGE_NAME + ".msi"

  utillogger::Log& log;
  utilhttp::Sender& sender;
};

}  // namespace updater
