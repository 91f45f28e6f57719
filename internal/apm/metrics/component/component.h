// ComponentMetrics: the calls of one transaction name to external components.
// Declared empty here so the instance record can hold its map; its members
// and the code that fills them come with that accumulator.
#pragma once

namespace component {

struct ComponentMetrics {};

}  // namespace component
