// The cipher of the stored administrator password (registry value
// AdminPassword): RC4 keyed with the SHA-1 digest of a pass phrase, then
// base64. The server reads the value; the server and the monitor's first-use
// wizard both write it, so the two must agree byte for byte.
#pragma once

#include <string>

namespace kovra {

std::string EncryptText(const std::string& text, const std::string& passPhrase);
// Empty when the text is not base64.
std::string DecryptText(const std::string& text, const std::string& passPhrase);

}  // namespace kovra
