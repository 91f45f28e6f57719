// Process facilities: the running executable, starting other programs, and
// file-mode details that differ between platforms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utilerror/error.h"

namespace platform {

// Full path of the running executable.
utilerror::Result<std::string> ExecutablePath();

// The program's arguments after its name, as UTF-8 texts. On Windows they
// are read from the process's wide-character command line: the narrow argv
// that main() receives holds them in the C library's code page, which cannot
// carry every letter.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Suffix of executable file names: "" on Linux, ".exe" on Windows.
std::string_view ExecutableSuffix();

// Process id of the running process.
int ProcessId();

// Resident memory of the running process in bytes; 0 when it cannot be read.
std::size_t ResidentMemoryBytes();

// Starts program as a new process in a session of its own, with exactly the
// given arguments (argv[0] is the program path), without a shell. On POSIX
// systems a program named without any "/" is looked up in the executable
// search path (PATH); any other name is taken as a path. On Windows the
// program must be given by its path ("/" or "\\" in it); a bare name is an
// error, never a search. The program runs with the
// default signal dispositions and an empty signal mask, and without waiting
// for it. Returns the new process id. A program that cannot be executed is an
// error (nothing is started).
utilerror::Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args);

// The Windows Installer program that installs a downloaded package. On
// Windows the absolute path in the system folder, never a search (a program
// of that name planted earlier in the search path would run with the
// installer's rights); elsewhere the bare name "msiexec", looked up in PATH by
// StartDetached, so a stand-in can be put first.
std::string PackageInstaller();

}  // namespace platform
