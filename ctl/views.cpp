/*
 * Turns queue records, accounts and sending-limit usage into either a fixed-column text line or a
 * JSON object. Mail lines and mail JSON share the same state names, and both take their age from
 * MailArrival measured against a caller-supplied `now`, so every record in one listing is aged
 * from the same instant. Limit lines classify usage as at-limit, near or under from the same
 * counts that LimitUsageText prints. Dump is the last step for JSON output and tolerates bytes
 * that are not valid UTF-8.
 */
#include "ctl/views.h"

#include <cstdio>
#include <sys/stat.h>

#include "common/internet_date.h"

namespace kovra::ctl {

// Both failed states map to one word, so only the numeric state_code in the JSON keeps them apart.
// Any other value, negative ones included, gives "unknown".
const char* MailStateName(int stat) {
  switch (stat) {
    case msQueued: return "queued";
    case msSending: return "sending";
    case msSent: return "sent";
    case msFailed:
    case msFailedNoRetry: return "failed";
  }
  return "unknown";
}

// States outside the six listed give "unknown". Callers turn a negative RecipientLineState into
// "?" or "unknown" before calling this.
const char* RecipientStateName(int state) {
  switch (state) {
    case rsReady: return "ready";
    case rsSent: return "sent";
    case rsDnsFailed: return "dns-failed";
    case rsServerDown: return "server-down";
    case rsInvalidUser: return "invalid-user";
    case rsSendFailed: return "send-failed";
  }
  return "unknown";
}

// An empty word matches every record. Otherwise the word is compared with the state's name, so
// "failed" selects both failed states and "unknown" selects records whose state has no name.
bool MailInState(const TMailList& m, const std::string& word) { return word.empty() || word == MailStateName(m.stat); }

// The message file's modification time wins over the Date header, and only whole seconds are kept.
// An empty filename skips the stat call. A file that cannot be statted falls back to parsing
// m.date.
std::optional<std::chrono::system_clock::time_point> MailArrival(const TMailList& m) {
  struct stat st {};
  if (!m.filename.empty() && ::stat(m.filename.c_str(), &st) == 0)
    return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  if (auto d = ParseInternetDate(m.date)) return d;
  return std::nullopt;
}

std::string AgeText(std::chrono::seconds age) {
  // A negative age, for example from a file time in the future, shows as 0s. Each unit is used
  // until the value reaches two of the next unit, and division truncates: 119 gives "119s", 120
  // gives "2m", 7199 gives "119m", 7200 gives "2h", 172800 gives "2d".
  long long s = age.count() < 0 ? 0 : age.count();
  if (s < 120) return std::to_string(s) + "s";
  if (s < 2 * 3600) return std::to_string(s / 60) + "m";
  if (s < 2 * 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

namespace {

// Gives nothing when the arrival is unknown; the callers print "-" or JSON null then. The value is
// not clamped, so it can be negative.
std::optional<long long> AgeSeconds(const TMailList& m, std::chrono::system_clock::time_point now) {
  auto arrival = MailArrival(m);
  if (!arrival) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *arrival).count();
}

}  // namespace

std::string MailLine(const TMailList& m, std::chrono::system_clock::time_point now) {
  auto age = AgeSeconds(m, now);
  char head[96];
  // Fixed widths keep the columns aligned in a terminal. The temporary string from AgeText lives
  // until the end of the full expression, so its c_str pointer stays valid during the snprintf
  // call.
  std::snprintf(head, sizeof head, "%-8lld %-8s %9lld %5s  ", static_cast<long long>(m.id), MailStateName(m.stat),
                static_cast<long long>(m.size), age ? AgeText(std::chrono::seconds(*age)).c_str() : "-");
  std::string line = head;
  // The sender and the recipients are appended after the fixed head, so a long recipient list is
  // never cut to the buffer size.
  line += "<" + m.from + "> ->";
  for (const auto& r : m.to) {
    // A negative state from RecipientLineState is printed as "?" instead of a name.
    int st = RecipientLineState(r);
    line += " " + RecipientLineAddress(r) + "(" + (st < 0 ? "?" : RecipientStateName(st)) + ")";
  }
  if (!m.error.empty()) line += "  error: " + m.error;
  return line;
}

nlohmann::json MailJson(const TMailList& m, std::chrono::system_clock::time_point now) {
  // The recipients form an array even when there are none. Each entry keeps the raw state_code,
  // including a negative one, next to its name.
  nlohmann::json rcpts = nlohmann::json::array();
  for (const auto& r : m.to) {
    int st = RecipientLineState(r);
    rcpts.push_back({{"address", RecipientLineAddress(r)},
                     {"state", st < 0 ? "unknown" : RecipientStateName(st)},
                     {"state_code", st}});
  }
  auto age = AgeSeconds(m, now);
  // age_seconds is null rather than missing when the arrival is unknown, so every object has the
  // same keys. Unlike the text line, a negative age is passed through as it is.
  return {{"id", m.id},
          {"state", MailStateName(m.stat)},
          {"state_code", m.stat},
          {"size", m.size},
          {"age_seconds", age ? nlohmann::json(*age) : nlohmann::json(nullptr)},
          {"from", m.from},
          {"recipients", rcpts},
          {"subject", m.subject},
          {"date", m.date},
          {"error", m.error},
          {"retry", m.retry},
          {"can_retry", m.canretry},
          {"priority", m.priority},
          {"sender", m.sender},
          {"sender_ip", m.senderip},
          {"notify_mail", m.isnag},
          {"file", m.filename}};
}

std::string UserLine(const TUsersList& u) {
  std::string rights;
  // Collects the set flags into a comma-separated list in a fixed order. With no flag set the list
  // stays empty and the line shows "-".
  auto add = [&](bool on, const char* word) {
    if (!on) return;
    if (!rights.empty()) rights += ",";
    rights += word;
  };
  add(u.custdns, "dns");
  add(u.custsmtp, "smtp");
  add(u.custrule, "rules");
  add(u.hisowncomputer, "own-computer");
  add(u.supervisor, "supervisor");
  char head[160];
  // The maximum mail size is printed with a K suffix, matching the max_mail_size_kb key in
  // UserJson.
  std::snprintf(head, sizeof head, "%-20s %-8s %6d %8dK  ", u.loginname.c_str(), u.locked ? "locked" : "active",
                u.sendmails, u.maxmailsize);
  std::string line = head;
  line += u.fullname.empty() ? "-" : u.fullname;
  line += "  rights: " + (rights.empty() ? std::string("-") : rights);
  // The last mail and its IP appear together, and only when a last mail is recorded.
  if (!u.lastmail.empty()) line += "  last: " + u.lastmail + " from " + u.lastip;
  return line;
}

nlohmann::json UserJson(const TUsersList& u) {
  // The keys are spelled-out names rather than the record's field names, and no password field is
  // included.
  return {{"login", u.loginname},
          {"full_name", u.fullname},
          {"description", u.description},
          {"department", u.department},
          {"locked", u.locked},
          {"max_log_lines", u.maxsndlog},
          {"max_mail_size_kb", u.maxmailsize},
          {"custom_dns", u.custdns},
          {"custom_smtp", u.custsmtp},
          {"custom_rules", u.custrule},
          {"own_computer_only", u.hisowncomputer},
          {"supervisor", u.supervisor},
          {"picture_code", u.piccode},
          {"picture_in_mail", u.addpicinemail},
          {"added", u.adddate},
          {"sent_mails", u.sendmails},
          {"last_mail", u.lastmail},
          {"last_ip", u.lastip}};
}

namespace {

// A limit of 0 or less is printed as "none". For example, a count of 12 with window "hour" and
// limit 0 gives "12 last hour (limit none)".
std::string CountText(int64_t count, const char* window, int limit) {
  return std::to_string(count) + " last " + window + " (limit " + (limit > 0 ? std::to_string(limit) : "none") + ")";
}

// A limit counts only when it is positive. A count equal to the limit is already at it, so 500
// sent against a limit of 500 per hour is at-limit.
bool AtLimit(const LimitUsage& u, LimitPair l) {
  return (l.perHour > 0 && u.lastHour >= l.perHour) || (l.perDay > 0 && u.lastDay >= l.perDay);
}

}  // namespace

std::string LimitUsageText(const LimitUsage& u, LimitPair l) {
  return "sent to " + CountText(u.lastHour, "hour", l.perHour) + ", " + CountText(u.lastDay, "day", l.perDay);
}

// Limits are passed through raw, so 0 stays 0 here, where the text form shows "none".
nlohmann::json LimitUsageJson(const LimitUsage& u, LimitPair l) {
  return {{"recipients_last_hour", u.lastHour},
          {"recipients_last_day", u.lastDay},
          {"limit_per_hour", l.perHour},
          {"limit_per_day", l.perDay}};
}

// The cross-multiplication keeps the test in whole numbers. With 7 per day, 6 recipients give 30
// >= 28 and count as near, while 5 give 25 and do not. Anything at its limit is also near.
bool NearLimit(const LimitUsage& u, LimitPair l) {
  // Within a fifth of a limit: 80 of 100 counts as near.
  return (l.perHour > 0 && u.lastHour * 5 >= l.perHour * 4) || (l.perDay > 0 && u.lastDay * 5 >= l.perDay * 4);
}

std::string LimitLine(const LimitUsage& u, LimitPair l) {
  char head[96];
  std::snprintf(head, sizeof head, "%-8s %-20s %-9s ", LimitKindName(u.kind), u.name.c_str(),
                AtLimit(u, l) ? "at-limit" : NearLimit(u, l) ? "near" : "under");
  return head + LimitUsageText(u, l);
}

// An indent of -1 gives single-line output. The replace handler puts U+FFFD in place of invalid
// UTF-8 instead of throwing.
std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace kovra::ctl
