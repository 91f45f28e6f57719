// Where a program finds its installation: the folder that holds the programs
// and its parent, the installation root ("conf", "logs" and "update" live
// there). Shared by the service, the updater and the installer.
//
// Texts are UTF-8 throughout the system, paths included. A
// std::filesystem::path made from a narrow std::string, and its string(),
// read and write that text in the C library's code page on Windows, not as
// UTF-8, so a folder with letters outside ASCII would become another
// folder. Every conversion between our texts and std::filesystem::path goes
// through ToPath and PathText (on POSIX systems both keep the bytes as they
// are).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/utilerror/error.h"

#ifdef _WIN32
// <windows.h> names its own SetCurrentDirectory as a macro; it is included
// here first, and the macro dropped, so every file sees one name for ours.
#include <windows.h>
#undef SetCurrentDirectory
#endif

namespace utilstd {

std::filesystem::path ToPath(std::string_view utf8);
std::string PathText(const std::filesystem::path& path);

// folder/name[/more...] as a UTF-8 text, with the system's separator.
std::string JoinPath(std::string_view folder, std::string_view name);
template <class... More>
std::string JoinPath(std::string_view folder, std::string_view name, const More&... more) {
  return JoinPath(JoinPath(folder, name), more...);
}

struct Paths {
  std::string CURRENT_DIRECTORY;  // empty when the executable's path is unknown
  std::string INSTALLATION_ROOT;  // the parent of CURRENT_DIRECTORY; ".." when that is unknown
};

// Paths from the running executable's path. The root is the clean parent
// ("/opt/relay", never "/opt/relay/bin/.."), so log lines show clean paths.
Paths SetCurrentDirectory(const utilerror::Result<std::string>& executable_path);

}  // namespace utilstd
