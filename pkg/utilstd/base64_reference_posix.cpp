/*
 * Encodes through OpenSSL's one-shot block encoder.
 */
#include "pkg/utilstd/base64_reference.h"

#include <openssl/evp.h>

namespace utilstd {

std::string ReferenceBase64Encode(std::string_view data) {
  // Each started group of 3 bytes takes 4 characters, plus one for the zero EVP_EncodeBlock
  // appends: 4 bytes need 9.
  std::string encoded(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return encoded;
}

}  // namespace utilstd
