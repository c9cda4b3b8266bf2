// The tables both programs and the control protocol share: their schemas and
// the conversions between rows and records.
#include "common/table.h"

#include "common/routines.h"

namespace kovra {

namespace {

// Booleans are integer fields holding 0 or 1, with `def` as the default.
FieldDef Int(const char* n) { return {n, FieldType::Integer, 0, int64_t{0}}; }
FieldDef Bool(const char* n, bool def = false) { return {n, FieldType::Boolean, 0, int64_t{def}}; }
FieldDef Text(const char* n, int width) { return {n, FieldType::Text, width, std::string()}; }

// MailToRow and RowToMail address cells by position 0 to 15, so adding or moving a field here
// means changing both.
TableSchema BuildMailSchema() {
  // "id" numbers itself and "to" is a memo holding all recipients, one per line.
  return TableSchema{{{"id", FieldType::AutoInc, 0, int64_t{0}},
                      Text("from", 80),
                      {"to", FieldType::Memo, 0, std::string()},
                      Text("to1", 80),
                      Text("subject", 80),
                      Text("date", 40),
                      Int("stat"),
                      Text("filename", 200),
                      Int("size"),
                      Text("error", 80),
                      Int("retry"),
                      Bool("canretry"),
                      Int("priority"),
                      Text("sender", 20),
                      Text("senderip", 15),
                      Bool("isnag")},
                     {}};
}

// A cell holding no string reads as an empty string; the static keeps the returned reference valid
// after the call.
const std::string& S(const TableRow& r, size_t i) {
  static const std::string empty;
  auto* s = std::get_if<std::string>(&r[i]);
  return s ? *s : empty;
}
int64_t I(const TableRow& r, size_t i) { return AsInt(r[i]); }

}  // namespace

const TableSchema& MailTableSchema() {
  static const TableSchema schema = BuildMailSchema();
  return schema;
}

// The same fields as the mail table with "id" made a unique index; each schema is built once on
// first use and then shared.
const TableSchema& MailCopyTableSchema() {
  static const TableSchema schema = [] {
    TableSchema s = BuildMailSchema();
    s.uniqueIndexes = {"id"};
    return s;
  }();
  return schema;
}

// Positions 0 to 21 of these fields must match UserToRow and RowToUser.
const TableSchema& UserTableSchema() {
  static const TableSchema schema{{Text("loginname", 20), Text("password", 20),
                                   Text("description", 80), Text("fullname", 40),
                                   Text("department", 60), Int("maxsndlog"), Bool("custdns"),
                                   Bool("custsmtp"), Bool("custrule"), Bool("hisowncomputer"),
                                   Bool("supervisor"), Bool("keepmailcopy"), Text("piccode", 16),
                                   Bool("addpicinemail"), Text("adddate", 24), Int("sendmails"),
                                   Text("lastmail", 24), Text("lastip", 15), Bool("locked"),
                                   Int("maxmailsize"), Int("rcptperhour"), Int("rcptperday")},
                                  {}};
  return schema;
}

// Positions 0 to 14 must match RelayToRow and RowToRelay; "enabled" defaults to true and the
// refresh token is a memo.
const TableSchema& RelayTableSchema() {
  static const TableSchema schema{{Int("id"), Text("host", 80), Int("port"), Bool("auth"),
                                   Text("username", 80), Text("password", 80), Text("owner", 20),
                                   Bool("enabled", true), Text("authmethod", 10), Text("oauthflow", 20),
                                   Text("tokenurl", 400), Text("clientid", 200), Text("clientsecret", 400),
                                   Text("scope", 400), {"refreshtoken", FieldType::Memo, 0, std::string()}},
                                  {}};
  return schema;
}

// Booleans and ints go in as int64_t, the integer type the cells hold; the recipient list is
// joined into one text and split back by RowToMail.
TableRow MailToRow(const TMailList& m) {
  return {m.id,         m.from,       JoinLines(m.to), m.to1,      m.subject,
          m.date,       int64_t{m.stat}, m.filename, m.size,     m.error,
          int64_t{m.retry}, int64_t{m.canretry}, int64_t{m.priority}, m.sender, m.senderip,
          int64_t{m.isnag}};
}

TMailList RowToMail(const TableRow& r) {
  TMailList m;
  m.id = I(r, 0);
  m.from = S(r, 1);
  // Splitting undoes JoinLines in MailToRow, so the list round-trips through the memo cell.
  m.to = SplitLines(S(r, 2));
  m.to1 = S(r, 3);
  m.subject = S(r, 4);
  m.date = S(r, 5);
  // Values stored as 64-bit are narrowed back to int.
  m.stat = static_cast<int>(I(r, 6));
  m.filename = S(r, 7);
  m.size = I(r, 8);
  m.error = S(r, 9);
  m.retry = static_cast<int>(I(r, 10));
  // Any nonzero value reads as true.
  m.canretry = I(r, 11) != 0;
  m.priority = static_cast<int>(I(r, 12));
  m.sender = S(r, 13);
  m.senderip = S(r, 14);
  m.isnag = I(r, 15) != 0;
  return m;
}

TableRow UserToRow(const TUsersList& u) {
  return {u.loginname,  u.password,   u.description,  u.fullname,   u.department,
          int64_t{u.maxsndlog}, int64_t{u.custdns}, int64_t{u.custsmtp}, int64_t{u.custrule},
          int64_t{u.hisowncomputer}, int64_t{u.supervisor}, int64_t{u.keepmailcopy}, u.piccode,
          int64_t{u.addpicinemail}, u.adddate, int64_t{u.sendmails}, u.lastmail, u.lastip,
          int64_t{u.locked}, int64_t{u.maxmailsize}, int64_t{u.rcptperhour}, int64_t{u.rcptperday}};
}

TUsersList RowToUser(const TableRow& r) {
  TUsersList u;
  u.loginname = S(r, 0);
  u.password = S(r, 1);
  u.description = S(r, 2);
  u.fullname = S(r, 3);
  u.department = S(r, 4);
  u.maxsndlog = static_cast<int>(I(r, 5));
  u.custdns = I(r, 6) != 0;
  u.custsmtp = I(r, 7) != 0;
  u.custrule = I(r, 8) != 0;
  u.hisowncomputer = I(r, 9) != 0;
  u.supervisor = I(r, 10) != 0;
  u.keepmailcopy = I(r, 11) != 0;
  u.piccode = S(r, 12);
  u.addpicinemail = I(r, 13) != 0;
  u.adddate = S(r, 14);
  u.sendmails = static_cast<int>(I(r, 15));
  u.lastmail = S(r, 16);
  u.lastip = S(r, 17);
  u.locked = I(r, 18) != 0;
  u.maxmailsize = static_cast<int>(I(r, 19));
  u.rcptperhour = static_cast<int>(I(r, 20));
  u.rcptperday = static_cast<int>(I(r, 21));
  return u;
}

TableRow RelayToRow(const TSMTPList& s) {
  return {int64_t{s.id}, s.host, int64_t{s.port}, int64_t{s.auth}, s.username, s.password, s.owner,
          int64_t{s.enabled}, s.authmethod, s.oauthflow, s.tokenurl, s.clientid, s.clientsecret, s.scope,
          s.refreshtoken};
}

// The relay's id is an ordinary integer field, not self-numbering as in the mail table.
TSMTPList RowToRelay(const TableRow& r) {
  TSMTPList s;
  s.id = static_cast<int>(I(r, 0));
  s.host = S(r, 1);
  s.port = static_cast<int>(I(r, 2));
  s.auth = I(r, 3) != 0;
  s.username = S(r, 4);
  s.password = S(r, 5);
  s.owner = S(r, 6);
  s.enabled = I(r, 7) != 0;
  s.authmethod = S(r, 8);
  s.oauthflow = S(r, 9);
  s.tokenurl = S(r, 10);
  s.clientid = S(r, 11);
  s.clientsecret = S(r, 12);
  s.scope = S(r, 13);
  s.refreshtoken = S(r, 14);
  return s;
}

}  // namespace kovra
