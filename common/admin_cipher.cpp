#include "common/admin_cipher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <optional>

#include "common/routines.h"

namespace kovra {

namespace {

// RC4 is written out here because OpenSSL 3 keeps it only in its legacy
// provider.
std::string Rc4(const std::string& data, const unsigned char* key, size_t keyLen) {
  std::array<unsigned char, 256> S;
  for (int i = 0; i < 256; ++i) S[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + S[i] + key[i % keyLen]) & 0xFF;
    std::swap(S[i], S[j]);
  }
  std::string out(data.size(), '\0');
  for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + S[i]) & 0xFF;
    std::swap(S[i], S[j]);
    out[n] = static_cast<char>(static_cast<unsigned char>(data[n]) ^ S[(S[i] + S[j]) & 0xFF]);
  }
  return out;
}

std::string KeyedRc4(const std::string& data, const std::string& passPhrase) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(passPhrase.data()), passPhrase.size(), digest);
  return Rc4(data, digest, sizeof digest);
}

std::string Base64Encode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  std::string in = Trim(text);
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (in.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace

std::string EncryptText(const std::string& text, const std::string& passPhrase) {
  return Base64Encode(KeyedRc4(text, passPhrase));
}

std::string DecryptText(const std::string& text, const std::string& passPhrase) {
  auto raw = Base64Decode(text);
  if (!raw) return {};
  return KeyedRc4(*raw, passPhrase);
}


}  // namespace kovra
