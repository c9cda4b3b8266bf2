// Base64 (RFC 4648, standard alphabet, no line breaks): the one copy used by
// the control protocol on both sides, SMTP AUTH, DKIM and the stored
// administrator password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra {

std::string Base64Encode(std::string_view bytes);
// Nothing when the text is not base64. Missing padding at the end is
// tolerated; padding inside the text is not.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kovra
