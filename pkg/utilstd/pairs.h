// KeyValuePair lists formed from maps, for the span records' header,
// parameter and custom-parameter lists. The pairs come in the map's
// iteration order (no fixed order for hash maps).
#pragma once

#include <string>
#include <vector>

namespace utilstd {

template <class V>
struct KeyValuePair {
  std::string Key;
  V Value;

  bool operator==(const KeyValuePair&) const = default;
};

// One pair per entry of a map from text to a value.
template <class Map>
std::vector<KeyValuePair<typename Map::mapped_type>> FormKeyValuePairFromMapOfValueInterface(
    const Map& map) {
  std::vector<KeyValuePair<typename Map::mapped_type>> pairs;
  pairs.reserve(map.size());
  for (const auto& [key, value] : map) pairs.push_back({key, value});
  return pairs;
}

// One pair per entry of a map from text to a list of values; each pair's
// value is the entry's whole list.
template <class Map>
std::vector<KeyValuePair<typename Map::mapped_type>> FormKeyValuePairFromMapOfValueInterfaceSlice(
    const Map& map) {
  static_assert(requires(const typename Map::mapped_type& list) { list.size(); list.begin(); },
                "the map's values must be lists");
  return FormKeyValuePairFromMapOfValueInterface(map);
}

}  // namespace utilstd
