// ErrorMetrics: the error samples of one transaction name.
// Declared empty here so the instance record can hold its map; its members
// and the code that fills them come with that accumulator.
#pragma once

namespace errors {

struct ErrorMetrics {};

}  // namespace errors
