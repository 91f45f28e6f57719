// ExceptionMetrics: the exception samples of one transaction name.
// Declared empty here so the instance record can hold its map; its members
// and the code that fills them come with that accumulator.
#pragma once

namespace exceptions {

struct ExceptionMetrics {};

}  // namespace exceptions
