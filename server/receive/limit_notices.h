// What the Receive Service says when a sending limit bites: the log line,
// the alarm mail to the administrator and the one about an account it
// locked. Internal to the receive module.
#pragma once

#include <string>

#include "common/sending_limits.h"

namespace kovra {

struct LimitNotice {
  std::string subject;
  std::string body;  // lines end in CR LF
};

// "Sending limit reached for account bob: 500 recipients in the last hour (limit 500)."
std::string LimitLogLine(LimitKind kind, const std::string& name, const LimitVerdict& v);
LimitNotice LimitAlarm(const std::string& serverName, LimitKind kind, const std::string& name,
                       const LimitVerdict& v);
// "Account bob locked: refused at its sending limit for more than 30 minutes in a row."
std::string LockLogLine(const std::string& login, int minutes);
LimitNotice LockAlarm(const std::string& serverName, const std::string& login, int minutes,
                      const LimitVerdict& v);

}  // namespace kovra
