// The commands of a user's own client: its mails, its send log and its
// private lists. They act only on the user the connection logged in as.
#include <filesystem>
#include <system_error>

#include "common/durable_file.h"
#include "common/routines.h"
#include "platform/system.h"
#include "server/control/control_service.h"
#include "server/control/control_text.h"
#include "server/store/database_module.h"

namespace kovra::control {
namespace {

// Log texts of the user lists, after "User [" name "] ".
struct ListLog {
  // The list kind this row is for; LogFor matches rows on it.
  TGetType type;
  const char* got;
  const char* notFound;
  const char* updated;
};
constexpr ListLog kListLogs[] = {
    {TGetType::gtDNS, "DNS got.", "DNS not found.", "DNS updated."},
    {TGetType::gtSMTP, "SMTP list got.", "SMTP list got.", "SMTP list updated."},
    {TGetType::gtRULE, "Rules got.", "Rules not found.", "Rules updated."},
    {TGetType::gtOwnIPs, "iplist got.", "iplist not found.", "IPList updated."},
};

// Returns the row whose type matches; a type that has no row gets the first (DNS) row, so the
// caller always has texts to log.
const ListLog& LogFor(TGetType type) {
  for (const ListLog& l : kListLogs) {
    if (l.type == type) return l;
  }
  return kListLogs[0];
}

// The list's file name inside the user folder, looked up in kListWords; an empty string when no
// entry has this type.
std::string FileName(TGetType type) {
  for (const ListWord& w : kListWords) {
    if (w.type == type) return std::string(w.file);
  }
  return {};
}

// Text lines as a list file holds them: CR LF after every line.
std::string TextLines(const std::vector<std::string>& lines) {
  std::string out;
  // Example: {"a", "b"} becomes "a\r\nb\r\n", and an empty vector gives an empty string.
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// Example: user "bob" and "DNS got." give "User [bob] DNS got.".
std::string UserText(const std::string& user, const char* what) { return "User [" + user + "] " + what; }

}  // namespace

// Only a name that IsPlainName accepts gets a folder path; any other name gets nullopt, so these
// commands build no path from it.
std::optional<std::string> TServiceKovraControlMessage::UserFolder(const std::string& user) const {
  if (!IsPlainName(user)) return std::nullopt;
  return ctx_.settings.Get()->paths.UserFolder(user);
}

std::optional<std::string> TServiceKovraControlMessage::CommandGETM(const std::string& peer,
                                                                    const std::string& user) {
  // An empty mail store answers nullopt and logs nothing; otherwise all of the user's mails come
  // back as one stream built by the database.
  if (ctx_.db->MailCount() == 0) return std::nullopt;
  std::string table = ctx_.db->BuildUserMailStream(user);
  ControlLogLine(peer, "Mail got.");
  return table;
}

std::optional<std::string> TServiceKovraControlMessage::CommandGETL(const std::string& peer,
                                                                    const std::string& user) {
  std::optional<std::string> folder = UserFolder(user);
  std::string content;
  // The per-user send log is kept as relay.txt (the log text names it Relay.txt).
  if (!TrimControl(user).empty() && folder && ReadWholeFile(*folder + "relay.txt", content)) {
    ControlLogLine(peer, UserText(user, "Relay.txt got."));
    return content;
  }
  // Reached for a blank user, a refused name or a file that cannot be read; the log line is the
  // same for all three.
  ControlLogLine(peer, UserText(user, "Relay.txt not found."));
  return std::nullopt;
}

std::optional<std::string> TServiceKovraControlMessage::CommandCLGT(const std::string& peer,
                                                                    const std::string& user,
                                                                    std::optional<TGetType> type) {
  // Without a list type there is nothing to fetch, and no log line is written.
  if (!type) return std::nullopt;
  const ListLog& log = LogFor(*type);
  // The SMTP list comes from the database, not from the user folder, so the blank-user and folder
  // checks are skipped; a refused name still logs the got text but returns nullopt.
  if (*type == TGetType::gtSMTP) {
    std::optional<std::string> table;
    if (IsPlainName(user)) table = ctx_.db->BuildUserRelayStream(user);
    ControlLogLine(peer, UserText(user, log.got));
    return table;
  }
  // A blank user returns without a log line, unlike a missing file below.
  if (TrimControl(user).empty()) return std::nullopt;
  std::optional<std::string> folder = UserFolder(user);
  std::string content;
  if (folder && ReadWholeFile(*folder + FileName(*type), content)) {
    ControlLogLine(peer, UserText(user, log.got));
    return content;
  }
  ControlLogLine(peer, UserText(user, log.notFound));
  return std::nullopt;
}

bool TServiceKovraControlMessage::CommandCLUP(const std::string& peer, const std::string& user,
                                              std::optional<TGetType> type,
                                              const std::vector<std::string>& lines) {
  // A missing type, a blank user or a refused name returns false without a log line; true is
  // returned only once the list is stored.
  if (!type || TrimControl(user).empty()) return false;
  std::optional<std::string> folder = UserFolder(user);
  if (!folder) return false;
  const ListLog& log = LogFor(*type);
  if (*type == TGetType::gtSMTP) {
    // While no relay accounts exist at all, a user's SMTP list is not taken.
    if (ctx_.db->RelayAccounts().empty()) return false;
    // A malformed line throws: the connection ends and nothing is stored.
    ctx_.db->SaveUserRelayList(user, TextLines(lines));
    ControlLogLine(peer, UserText(user, log.updated));
    return true;
  }
  // A new user's folder may not exist yet, so it is made before the write.
  platform::MakeFolders(*folder);
  // A list that could not be written is not reported as taken.
  if (!WriteFileDurably(*folder + FileName(*type), TextLines(lines))) return false;
  ControlLogLine(peer, UserText(user, log.updated));
  return true;
}

std::optional<std::string> TServiceKovraControlMessage::CommandUGRS(const std::string& peer,
                                                                    const std::string& user) {
  std::optional<std::vector<std::string>> hosts;
  if (IsPlainName(user)) hosts = ctx_.db->BuildRelayHostList(user);
  // This line is logged even for a refused name, which then returns nullopt.
  ControlLogLine(peer, UserText(user, "rules updated."));
  if (!hosts) return std::nullopt;
  return TextLines(*hosts);
}

}  // namespace kovra::control
