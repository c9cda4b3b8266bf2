/*
 * Reads and rewrites recipient lines "address?N": the trailing state digit or -1, the address
 * before the first '?', and a reset to state 0.
 */
#include "common/records.h"

namespace kovra {

int RecipientLineState(const std::string& line) {
  if (line.empty()) return -1;
  char c = line.back();
  return (c >= '0' && c <= '9') ? c - '0' : -1;
}

std::string RecipientLineAddress(const std::string& line) {
  auto q = line.find('?');
  return q == std::string::npos ? line : line.substr(0, q);
}

std::string ResetRecipientLine(const std::string& line) {
  auto q = line.find('?');
  if (q == std::string::npos) return line;
  return line.substr(0, q + 1) + "0";
}

}  // namespace kovra
