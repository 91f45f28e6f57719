// The installer program: installer <operation> [option value]...
// Writes what it does to <root>/logs/install/install.log and always ends
// with status 0.
#include <string>
#include <vector>

#include "cmd/installer/operations.h"
#include "pkg/utillogger/logger.h"
#include "pkg/utilstd/os.h"
#include "pkg/utilstd/paths.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const utilstd::Paths paths = utilstd::SetCurrentDirectory(platform::ExecutablePath());
  utillogger::Log log(std::string(installer::INSTALL_LOG_FILE), installer::InstallLogFolder(paths),
                      utillogger::WARNING, installer::LOG_SIZE);
  (void)log.Start();  // a log that cannot be opened drops its lines; the run goes on
  const std::vector<std::string> arguments = platform::ProgramArguments(argc, argv);
  installer::Run(arguments, paths, utilstd::LookupEnv, log);
  log.Stop();
  return 0;
}
