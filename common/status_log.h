// Status-log line texts of the three services.
#pragma once

#include <string>
#include <string_view>

namespace kovra {

enum class ServiceTag { Receive, Delivery, Message };

// "-R-[", "-S-[" or "-M-[", the date and time, "]", then the text.
std::string StatusLine(ServiceTag tag, std::string_view text);

}  // namespace kovra
