// Quick acceptance test of a whole document with the SIMD parser. It only
// ever says "certainly valid": a document it accepts is also accepted by the
// reader's own checker (its nesting limit is not above the reader's), while
// a rejection means nothing until the own checker has looked, because the
// reader accepts things the SIMD parser refuses (invalid UTF-8 inside
// strings, numbers beyond double range, lone surrogate escapes).
#pragma once

#include <string_view>

#include "pkg/utilerror/error.h"

namespace utiljson::internal {

// True when text is certainly one complete, valid JSON document. Uses one
// parser per thread, kept between calls for documents up to a size limit.
bool FastAccepts(std::string_view text);

// The reader's own syntax check, byte by byte, with the error texts of the
// reference implementation. Validate() falls back to it.
utilerror::Error CheckSyntax(std::string_view text);

}  // namespace utiljson::internal
