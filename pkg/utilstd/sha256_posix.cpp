// SHA-256 through OpenSSL.
#include "pkg/utilstd/hash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "pkg/utilstd/os.h"

namespace utilstd {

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

}  // namespace utilstd
