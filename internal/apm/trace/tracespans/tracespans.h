// TracespanMetrics: the span records of one trace, waiting to be sent.
// Declared empty here so the instance record can hold its map; its members
// and the code that fills them come with that accumulator.
#pragma once

namespace tracespans {

struct TracespanMetrics {};

}  // namespace tracespans
