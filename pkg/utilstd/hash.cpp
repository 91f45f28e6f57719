/*
 * Hashes maps of texts by writing each as one JSON text and taking its SHA-256, and turns hash
 * codes into hexadecimal. The reference overloads of MapToHashCode share HashJsonOf; the pointer
 * overloads handle null and then forward to them.
 */
#include "pkg/utilstd/hash.h"

#include "pkg/utiljson/json.h"

namespace utilstd {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The map's JSON text as the one JSON writer produces it (keys sorted by
// unsigned bytes, the system's string escaping), hashed.
template <class Map>
utilerror::Result<HashCode> HashJsonOf(const Map& map) {
  utilerror::Result<std::string> json = utiljson::Marshal(map);
  // An encoding error is handed on and nothing is hashed.
  if (!json.ok()) return json.error();
  return Sha256(*json);
}

}  // namespace

std::string HashCodeToHex(const HashCode& code) {
  std::string hex;
  hex.reserve(code.size() * 2);
  for (unsigned char b : code) {
    // The high half comes first: 0xaf gives "a", then "f". As b is unsigned, both indexes stay
    // within 0 to 15.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

utilerror::Result<HashCode> MapToHashCode(const std::map<std::string, std::string>& map) {
  return HashJsonOf(map);
}

utilerror::Result<HashCode> MapToHashCode(const std::unordered_map<std::string, std::string>& map) {
  return HashJsonOf(map);
}

utilerror::Result<HashCode> MapToHashCode(const std::map<std::string, std::string>* map) {
  // An absent map thus gets a different code from an empty one, whose text is "{}".
  if (map == nullptr) return Sha256("null");
  return MapToHashCode(*map);
}

utilerror::Result<HashCode> MapToHashCode(const std::unordered_map<std::string, std::string>* map) {
  if (map == nullptr) return Sha256("null");
  return MapToHashCode(*map);
}

utilerror::Result<HashCode> MapToHashCode(const utiljson::Map<std::string, std::string>& map) {
  return HashJsonOf(map);
}

}  // namespace utilstd
