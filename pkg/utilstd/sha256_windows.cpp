// SHA-256 through the system's cryptography API (BCrypt).
#include "pkg/utilstd/hash.h"

#include <windows.h>
#include <bcrypt.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "pkg/utilstd/os.h"
#include "pkg/utilstd/unicode.h"

namespace utilstd {
namespace {

// The algorithm provider is opened once for the process: opening it per call
// costs more than hashing a short text. Handles from it may be used by any
// number of threads at once.
BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return handle;
  }();
  return provider;
}

// One digest in progress.
class Digest {
 public:
  Digest() {
    if (Sha256Provider() != nullptr &&
        !BCRYPT_SUCCESS(::BCryptCreateHash(Sha256Provider(), &hash_, nullptr, 0, nullptr, 0, 0))) {
      hash_ = nullptr;
    }
  }
  ~Digest() {
    if (hash_ != nullptr) ::BCryptDestroyHash(hash_);
  }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  bool ok() const { return hash_ != nullptr; }

  bool Update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
      if (!BCRYPT_SUCCESS(::BCryptHashData(hash_, const_cast<PUCHAR>(bytes), chunk, 0))) return false;
      bytes += chunk;
      size -= chunk;
    }
    return true;
  }

  bool Finish(HashCode& code) {
    return BCRYPT_SUCCESS(::BCryptFinishHash(hash_, code.data(), static_cast<ULONG>(code.size()), 0));
  }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

HashCode Sha256(std::string_view data) {
  // A provider that cannot be opened leaves the code zeroed, as a failed
  // digest does with OpenSSL; the system always has SHA-256.
  HashCode code{};
  Digest digest;
  if (digest.ok() && digest.Update(data.data(), data.size())) digest.Finish(code);
  return code;
}

utilerror::Result<HashCode> Sha256OfFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::_wfopen(ToWide(path).c_str(), L"rb"), &std::fclose);
  if (!file) return utilerror::Error("open " + path + ": " + ErrorText(errno));
  Digest digest;
  if (!digest.ok()) return utilerror::Error("sha256 " + path + ": cannot start the digest");
  std::vector<unsigned char> buffer(kFileHashChunk);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0 && !digest.Update(buffer.data(), n)) return utilerror::Error("sha256 " + path + ": digest failed");
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return utilerror::Error("read " + path + ": " + ErrorText(errno));
      break;
    }
  }
  HashCode code{};
  if (!digest.Finish(code)) return utilerror::Error("sha256 " + path + ": digest failed");
  return code;
}

}  // namespace utilstd
