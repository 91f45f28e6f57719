#include "pkg/utilstd/hash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "pkg/utiljson/json.h"
#include "pkg/utilstd/os.h"

namespace utilstd {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The map's JSON text as the one JSON writer produces it (keys sorted by
// unsigned bytes, the system's string escaping), hashed.
template <class Map>
utilerror::Result<HashCode> HashJsonOf(const Map& map) {
  utilerror::Result<std::string> json = utiljson::Marshal(map);
  if (!json.ok()) return json.error();
  return Sha256(*json);
}

}  // namespace

HashCode Sha256(std::string_view data) {
  // The algorithm is looked up once: a lookup per call takes the library's
  // provider locks, which costs more than hashing a short text.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  HashCode code{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), code.data(), &length, sha256 != nullptr ? sha256 : EVP_sha256(), nullptr);
  return code;
}

utilerror::Result<HashCode> Sha256OfFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return utilerror::Error("open " + path + ": " + ErrorText(errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return utilerror::Error("sha256 " + path + ": cannot start the digest");
  }
  std::vector<unsigned char> buffer(kFileHashChunk);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) EVP_DigestUpdate(digest.get(), buffer.data(), n);
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return utilerror::Error("read " + path + ": " + ErrorText(errno));
      break;
    }
  }
  HashCode code{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), code.data(), &length);
  return code;
}

std::string HashCodeToHex(const HashCode& code) {
  std::string hex;
  hex.reserve(code.size() * 2);
  for (unsigned char b : code) {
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
