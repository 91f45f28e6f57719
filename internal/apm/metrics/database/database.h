// DatabaseMetrics: the database calls of one transaction name, per operation and table.
// Declared empty here so the instance record can hold its map; its members
// and the code that fills them come with that accumulator.
#pragma once

namespace database {

struct DatabaseMetrics {};

}  // namespace database
