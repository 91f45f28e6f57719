// A base64 encoder outside this package (the system's cryptography library),
// for tests to hold EncodeBase64 and DecodeBase64Encoded against.
#pragma once

#include <string>
#include <string_view>

namespace utilstd {

// Standard alphabet with padding, no line breaks.
std::string ReferenceBase64Encode(std::string_view data);

}  // namespace utilstd
