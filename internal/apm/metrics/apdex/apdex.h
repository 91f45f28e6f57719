// ApdexMetrics: the apdex and response-time figures of one web transaction name over one polling interval.
// Declared empty here so the instance record can hold its map; its members
// and the code that fills them come with that accumulator.
#pragma once

namespace apdex {

struct ApdexMetrics {};

}  // namespace apdex
