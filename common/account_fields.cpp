/*
 * Turns an account record into the field lines that an ADDU or EDTU command sends. Each text,
 * number and flag becomes one wire line, in a fixed order.
 */
#include "common/account_fields.h"

#include "common/routines.h"

namespace kovra {
namespace {

std::string OneLine(std::string s) {
  for (char& ch : s)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return s;
}

// A text whose trimmed form is empty goes out as NONE; any other text is sent untrimmed with its
// line breaks made blanks. For example "  " becomes NONE, but " a\n" becomes " a ".
std::string TextField(const std::string& s) { return Trim(s).empty() ? std::string("NONE") : OneLine(s); }
std::string Flag(bool b) { return b ? "TRUE" : "FALSE"; }

}  // namespace

std::vector<std::string> AccountFieldLines(const TUsersList& u, bool forEdit) {
  std::vector<std::string> f = {OneLine(u.loginname),    OneLine(u.password),  TextField(u.description),
                                TextField(u.fullname),   TextField(u.department), std::to_string(u.maxsndlog),
                                Flag(u.custdns),         Flag(u.custsmtp),     Flag(u.custrule),
                                Flag(u.hisowncomputer),  Flag(u.supervisor),   TextField(u.piccode),
                                Flag(u.addpicinemail),   TextField(u.adddate)};
  // The edit form leaves out the three counters, so locked and maxmailsize come last in both
  // forms.
  if (!forEdit) {
    f.push_back(std::to_string(u.sendmails));
    f.push_back(TextField(u.lastmail));
    f.push_back(TextField(u.lastip));
  }
  f.push_back(Flag(u.locked));
  f.push_back(std::to_string(u.maxmailsize));
  return f;
}

}  // namespace kovra
