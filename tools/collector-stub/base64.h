// Standard base64 (RFC 4648 alphabet, groups completed with "="), as the
// agents use it for data lines and the collector stub for binary bodies.
#pragma once

#include <string>
#include <string_view>

namespace tooljson {

std::string EncodeBase64(std::string_view bytes);

}  // namespace tooljson
