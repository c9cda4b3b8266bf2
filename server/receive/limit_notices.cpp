/*
 * Builds the texts for sending-limit events: one-line log entries and alarm mails, each with a
 * subject and a CR LF body, for a limit reached and for an account locked after staying at its
 * limit. Each text takes its counts, window and limit from the LimitVerdict, and the alarm mails
 * append its last recipients.
 */
#include "server/receive/limit_notices.h"

namespace kovra {
namespace {

// The same wording in log lines and mail bodies tells an account limit from a client-address
// limit.
std::string Who(LimitKind kind, const std::string& name) {
  return (kind == LimitKind::Account ? "account " : "client address ") + name;
}

// The count in the heading is the vector's size, and the lines follow the vector's order.
std::string RecipientLines(const LimitVerdict& v) {
  std::string out = "The last " + std::to_string(v.lastRecipients.size()) + " recipients, oldest first:\r\n";
  for (const auto& r : v.lastRecipients) out += "  " + r + "\r\n";
  return out;
}

}  // namespace

std::string LimitLogLine(LimitKind kind, const std::string& name, const LimitVerdict& v) {
  return "Sending limit reached for " + Who(kind, name) + ": " + std::to_string(v.count) +
         " recipients in the last " + v.window + " (limit " + std::to_string(v.limit) + ").";
}

// The subject names only `name` and not its kind, which the body gives through Who. The
// once-an-hour sentence is only text; nothing here limits how often the alarm is sent.
LimitNotice LimitAlarm(const std::string& serverName, LimitKind kind, const std::string& name,
                       const LimitVerdict& v) {
  LimitNotice n;
  n.subject = "Sending limit reached for " + name;
  n.body = "The mail server " + serverName + " refuses recipients from the " + Who(kind, name) +
           ": it has sent to " + std::to_string(v.count) + " recipients in the last " + v.window + " (limit " +
           std::to_string(v.limit) + ").\r\n\r\n"
           "Mail programs are told to try again later, and their mail goes out once the count falls below the "
           "limit. If this is not mail the " + (kind == LimitKind::Account ? "account's owner" : "computer's user") +
           " meant to send, a password may be stolen or a computer infected: change the password and check "
           "the computer.\r\n\r\n" +
           RecipientLines(v) + "\r\nThis mail is sent at most once an hour for each account or address.\r\n";
  return n;
}

std::string LockLogLine(const std::string& login, int minutes) {
  return "Account " + login + " locked: refused at its sending limit for more than " + std::to_string(minutes) +
         " minutes in a row.";
}

// The login is put verbatim into the unlock command, so the line can be copied as it stands.
LimitNotice LockAlarm(const std::string& serverName, const std::string& login, int minutes,
                      const LimitVerdict& v) {
  LimitNotice n;
  n.subject = "Account " + login + " locked: sending limit";
  n.body = "The mail server " + serverName + " has locked the account " + login + ": its mail program kept "
           "sending after the account reached its sending limit, for more than " + std::to_string(minutes) +
           " minutes in a row (" + std::to_string(v.count) + " recipients in the last " + v.window + ", limit " +
           std::to_string(v.limit) + ").\r\n\r\n" + RecipientLines(v) +
           "\r\nTo unlock it, change its password if it may be stolen, then clear \"Locked\" in the account "
           "manager of the monitor, or run:\r\n\r\n  kovra-ctl users unlock " + login + "\r\n";
  return n;
}

}  // namespace kovra
