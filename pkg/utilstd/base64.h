#pragma once

#include <string>
#include <string_view>

#include "pkg/utilerror/error.h"

namespace utilstd {

// Encodes bytes as standard base64 (RFC 4648 alphabet, the last group
// completed with "="), without line ends: the form of an agent's data line.
std::string EncodeBase64(std::string_view bytes);

// Decodes standard base64 (RFC 4648 alphabet, "=" padding required).
// Carriage returns and line feeds anywhere in the text are skipped; any other
// character outside the alphabet, misplaced padding or a length that is not
// a multiple of 4 is the error "illegal base64 data at input byte N". Bits
// left over after the last byte are ignored.
utilerror::Result<std::string> DecodeBase64Encoded(std::string_view text);

// Same decoding into `out`, whose capacity is reused across calls (callers
// that decode many texts keep one buffer). On error `out` is unspecified.
// `text` must not overlap `out`.
utilerror::Error DecodeBase64Into(std::string_view text, std::string& out);

}  // namespace utilstd
