// A realistic data-port line: base64 of one transaction payload with ten
// spans (database calls, an external call, a stack trace, headers).
#pragma once

#include <string>

namespace dataportbench {

// The JSON text of the payload.
std::string RealisticPayloadJson();
// The line an agent sends: base64 of the JSON, then a line feed.
std::string RealisticPayloadLine();
std::string Base64Encode(const std::string& bytes);

}  // namespace dataportbench
