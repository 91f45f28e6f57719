// Where a program finds its installation: the folder that holds the programs
// and its parent, the installation root ("conf", "logs" and "update" live
// there). Shared by the service, the updater and the installer.
#pragma once

#include <string>

#include "pkg/utilerror/error.h"

#ifdef _WIN32
// <windows.h> names its own SetCurrentDirectory as a macro; it is included
// here first, and the macro dropped, so every file sees one name for ours.
#include <windows.h>
#undef SetCurrentDirectory
#endif

namespace utilstd {

struct Paths {
  std::string CURRENT_DIRECTORY;  // empty when the executable's path is unknown
  std::string INSTALLATION_ROOT;  // the parent of CURRENT_DIRECTORY; ".." when that is unknown
};

// Paths from the running executable's path. The root is the clean parent
// ("/opt/relay", never "/opt/relay/bin/.."), so log lines show clean paths.
Paths SetCurrentDirectory(const utilerror::Result<std::string>& executable_path);

}  // namespace utilstd
