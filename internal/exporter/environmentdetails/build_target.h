// The operating system and processor architecture this program was built
// for, named as the collector expects them: "windows", "linux", "darwin";
// "amd64", "arm64", "386", "arm". Decided at compile time.
#pragma once

#include <string_view>

namespace environmentdetails {

std::string_view BuildOperatingSystem();
std::string_view BuildArchitecture();

}  // namespace environmentdetails
