/*
 * Trims control-protocol text, checks a recipient line and parses a whole number, throwing
 * CommandError when the text is not one.
 */
#include "server/control/control_text.h"

#include <charconv>
#include <vector>

#include "common/routines.h"

namespace kovra::control {

std::string TrimControl(std::string_view s) {
  // The cast keeps bytes of 0x80 and above, which a signed char would count as blanks.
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
  // from_chars takes a leading '-' but no '+', so one '+' is stripped here: "+42" gives 42, while
  // "+-5" is emptied and throws.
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
