#include "server/control/control_text.h"

#include <openssl/evp.h>

#include <charconv>
#include <vector>

#include "common/routines.h"

namespace kovra::control {

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string padded(text);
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
  // Padding inside the text (not only at its end) is not base64.
  if (padded.find('=') < padded.size() - pad) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n) - pad);
}

std::string TrimControl(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool ValidRecipientLine(std::string_view line) {
  size_t q = line.find('?');
  bool oneState = q == std::string_view::npos || line.find('?', q + 1) == std::string_view::npos;
  return oneState && !HasControlCharacters(line);
}

int32_t ParseInt32(std::string_view text) {
  std::string t = TrimControl(text);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') digits = {};
  }
  int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw CommandError("'" + t + "' is not a whole number");
  }
  return value;
}

}  // namespace kovra::control
