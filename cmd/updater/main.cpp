// The updater program: started by the service (with the single argument "&")
// from a copy in the installation root when the collector announced a new
// version. Downloads, verifies and hands the package to the package
// installer; see run.h. Always exits with status 0.
#include <string>
#include <vector>

#include "cmd/updater/run.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "pkg/utilhttp/http.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  platform::IgnoreBrokenPipe();
  utilhttp::SystemSender sender;
  updater::Run({.executable_path = platform::ExecutablePath(),
                .sender = sender,
                .start_process = platform::StartDetached,
                .start_delay = updater::StartDelayFromArguments(args)});
  return 0;
}
