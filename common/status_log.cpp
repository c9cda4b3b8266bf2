/*
 * Builds one status-log line by putting the service's tag and the current date and time, in
 * brackets, before the text.
 */
#include "common/status_log.h"

#include <chrono>

#include "common/routines.h"

namespace kovra {

std::string StatusLine(ServiceTag tag, std::string_view text) {
  const char* prefix = tag == ServiceTag::Receive ? "-R-[" : tag == ServiceTag::Delivery ? "-S-[" : "-M-[";
  std::string line = prefix;
  line += LogDateTimeText(std::chrono::system_clock::now());
  line += "]";
  line += text;
  return line;
}

}  // namespace kovra
