// How kovra-ctl shows queue records and accounts: one text line each (for a
// terminal and for grep) or one JSON object each (for scripts). Passwords
// are never shown.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/records.h"
#include "common/sending_limits.h"

namespace kovra::ctl {

// "queued", "sending", "sent", "failed" (states 3 and 4), or "unknown".
const char* MailStateName(int stat);
// "ready", "sent", "dns-failed", "server-down", "invalid-user", "send-failed".
const char* RecipientStateName(int state);
// Whether a --state filter word names this record's state.
bool MailInState(const TMailList& m, const std::string& word);

// When the relay took the mail: its message file's time, else the Date
// header in the record; nothing when neither can be read.
std::optional<std::chrono::system_clock::time_point> MailArrival(const TMailList& m);
// "45s", "12m", "3h", "2d".
std::string AgeText(std::chrono::seconds age);

// id, state, size, age, sender, recipients with their states, last error.
std::string MailLine(const TMailList& m, std::chrono::system_clock::time_point now);
nlohmann::json MailJson(const TMailList& m, std::chrono::system_clock::time_point now);

std::string UserLine(const TUsersList& u);
nlohmann::json UserJson(const TUsersList& u);

// An account's or address's recipients against its limits:
// "sent to 12 last hour (limit 500), 40 last day (limit 2000)"; "none" for no limit.
std::string LimitUsageText(const LimitUsage& usage, LimitPair limits);
// {"recipients_last_hour", "recipients_last_day", "limit_per_hour", "limit_per_day"} (limit 0: none).
nlohmann::json LimitUsageJson(const LimitUsage& usage, LimitPair limits);
// Whether a count is at its limit or within a fifth of it.
bool NearLimit(const LimitUsage& usage, LimitPair limits);
// One line of "kovra-ctl limits": kind, name, state (at-limit, near), usage.
std::string LimitLine(const LimitUsage& usage, LimitPair limits);

// Text that may hold any bytes, as JSON (bytes that are not UTF-8 replaced).
std::string Dump(const nlohmann::json& j);

}  // namespace kovra::ctl
