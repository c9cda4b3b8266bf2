// Small text conversions of the control protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/base64.h"

namespace kovra::control {

// An error while handling a command: the connection ends without a reply.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using kovra::Base64Encode;
using kovra::Base64Decode;

// Removes blanks and control characters (every byte up to 0x20) at both ends.
std::string TrimControl(std::string_view s);

// A recipient line ("address?state", or an address alone) whose address
// holds no "?" and which holds no control byte.
bool ValidRecipientLine(std::string_view line);

// A decimal whole number, blanks around it allowed; throws CommandError
// otherwise. The range is that of the field it goes into.
int32_t ParseInt32(std::string_view text);

}  // namespace kovra::control
