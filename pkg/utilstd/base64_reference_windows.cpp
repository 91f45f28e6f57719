/*
 * Encodes through the Windows cryptography API in two calls, one for the size and one for the
 * text.
 */
#include "pkg/utilstd/base64_reference.h"

#include <windows.h>
#include <wincrypt.h>

namespace utilstd {

std::string ReferenceBase64Encode(std::string_view data) {
  if (data.empty()) return "";
  const auto* bytes = reinterpret_cast<const BYTE*>(data.data());
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  // A null buffer asks only for the size, terminating zero included. "<" is outside the alphabet,
  // so this text equals no encoding.
  if (!::CryptBinaryToStringA(bytes, static_cast<DWORD>(data.size()), kFlags, nullptr, &size)) return "<failed>";
  std::string encoded(size, '\0');
  if (!::CryptBinaryToStringA(bytes, static_cast<DWORD>(data.size()), kFlags, encoded.data(), &size)) {
    return "<failed>";
  }
  encoded.resize(size);  // without the terminating zero
  return encoded;
}

}  // namespace utilstd
