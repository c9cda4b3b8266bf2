/*
 * Wraps OpenSSL's block encoder and decoder, adding the buffer sizing, the repair of missing
 * padding and the padding checks they leave to the caller.
 */
#include "common/base64.h"

#include <openssl/evp.h>

#include <vector>

namespace kovra {

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes; 4 bytes need 8 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string padded(text);
  // A single leftover character cannot carry a byte, so it is refused; two or three leftover
  // characters get '=' padding.
  if (padded.size() % 4 == 1) return std::nullopt;
  while (padded.size() % 4 != 0) padded += '=';
  if (padded.empty()) return std::string();
  std::vector<unsigned char> out(padded.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes the padding stands for; drop them.
  size_t pad = 0;
  if (padded.ends_with("==")) pad = 2;
  else if (padded.ends_with("=")) pad = 1;
  // An '=' before the trailing padding is padding inside the text and is refused.
  if (padded.find('=') < padded.size() - pad) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n) - pad);
}

}  // namespace kovra
