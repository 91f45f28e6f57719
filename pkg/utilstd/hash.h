// SHA-256 hash codes of maps, over their JSON text.
//
// The JSON text is the one JSON writer's (pkg/utiljson): keys in ascending
// byte order, no blanks, the system's string escaping. Equal maps therefore
// give equal hash codes whatever their insertion order. An absent
// map (nullptr) hashes the text "null", an empty one "{}".
//
// Other values: encode them with the JSON writer and hash the text with
// Sha256.
//
// Sha256OfFile digests a file of any size as a stream, through one fixed
// buffer; a file that cannot be opened or read is an error naming the path.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/utilerror/error.h"
#include "pkg/utiljson/containers.h"

namespace utilstd {

using HashCode = std::array<unsigned char, 32>;

HashCode Sha256(std::string_view data);

// Bytes read at a time by Sha256OfFile.
inline constexpr std::size_t kFileHashChunk = 256 * 1024;

utilerror::Result<HashCode> Sha256OfFile(const std::string& path);

// Lower-case hexadecimal text of a hash code (64 characters).
std::string HashCodeToHex(const HashCode& code);

// The errors are part of the shape shared with other values; a map of texts
// always encodes.
utilerror::Result<HashCode> MapToHashCode(const std::map<std::string, std::string>& map);
utilerror::Result<HashCode> MapToHashCode(const std::unordered_map<std::string, std::string>& map);
utilerror::Result<HashCode> MapToHashCode(const std::map<std::string, std::string>* map);
utilerror::Result<HashCode> MapToHashCode(const std::unordered_map<std::string, std::string>* map);
// A map as decoded records hold it: one never created (absent) hashes "null".
utilerror::Result<HashCode> MapToHashCode(const utiljson::Map<std::string, std::string>& map);

}  // namespace utilstd
