// BckgrndMetrics: the figures of one background transaction name over one polling interval.
// Declared empty here so the instance record can hold its map; its members
// and the code that fills them come with that accumulator.
#pragma once

namespace bckgrnd {

struct BckgrndMetrics {};

}  // namespace bckgrnd
