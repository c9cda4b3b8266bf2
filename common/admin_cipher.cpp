/*
 * Encrypts and decrypts the stored administrator password. The pass phrase is hashed with SHA-1
 * into a 20-byte RC4 key, the data runs through RC4, and the result is carried as base64. RC4 is
 * its own inverse, so both directions share KeyedRc4 and differ only in which side of it the
 * base64 step sits.
 */
#include "common/admin_cipher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <optional>

#include "common/base64.h"
#include "common/routines.h"

namespace kovra {

namespace {

// RC4 is written out here because OpenSSL 3 keeps it only in its legacy
// provider.
std::string Rc4(const std::string& data, const unsigned char* key, size_t keyLen) {
  std::array<unsigned char, 256> S;
  for (int i = 0; i < 256; ++i) S[i] = static_cast<unsigned char>(i);
  // Key scheduling cycles through the 20 digest bytes over 256 steps, so 16 of them feed 13 swaps
  // and the other 4 feed 12.
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + S[i] + key[i % keyLen]) & 0xFF;
    std::swap(S[i], S[j]);
  }
  std::string out(data.size(), '\0');
  // Each output byte is the input byte XORed with the next keystream byte, so the output is
  // exactly as long as the input.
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

// The stored value is always padded: a shorter one was not written by us.
std::optional<std::string> StoredBase64Decode(const std::string& text) {
  std::string in = Trim(text);
  // Surrounding whitespace is trimmed off first; a length that is not a multiple of four is then
  // refused here, although Base64Decode alone would pad it.
  if (in.size() % 4 != 0) return std::nullopt;
  return Base64Decode(in);
}

}  // namespace

std::string EncryptText(const std::string& text, const std::string& passPhrase) {
  return Base64Encode(KeyedRc4(text, passPhrase));
}

std::string DecryptText(const std::string& text, const std::string& passPhrase) {
  auto raw = StoredBase64Decode(text);
  // A value that fails to decode gives an empty result, which cannot be told apart from a stored
  // empty password.
  if (!raw) return {};
  return KeyedRc4(*raw, passPhrase);
}


}  // namespace kovra
