// User accounts, relay accounts and the administrator password.
#include <array>
#include <filesystem>
#include <set>

#include "common/admin_cipher.h"
#include "common/table.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "server/store/store_impl.h"

namespace kovra {

using namespace store;

namespace {

// Per-user files live only under plain login names.
std::optional<std::string> UserFile(const DataPaths& p, const std::string& login,
                                    const char* name) {
  // A login that fails IsPlainName gets no path at all, so the relay readers below answer
  // std::nullopt for it and SaveUserRelayList throws.
  if (!IsPlainName(login)) return std::nullopt;
  return p.UserFolder(login) + name;
}

}  // namespace

// ---- User accounts ------------------------------------------------------------------

void DatabaseModule::Impl::LoadUserTable() {
  // Rows are gathered into a local vector and only swapped into `users` under the exclusive list
  // lock, so readers never see a half-loaded table.
  std::vector<TUsersList> loaded;
  bool ok = ReadTableFile(paths.userDat, UserTableSchema(),
                          [&](const TableRow& r) { loaded.push_back(RowToUser(r)); });
  // A failed read drops any rows already taken and moves the file aside, so the server starts with
  // no accounts rather than a partial list, and the unreadable file survives under another name
  // instead of being overwritten by the next save.
  if (!ok) {
    loaded.clear();
    SetAsideUnreadable(paths.userDat);
  }
  std::unique_lock l(listMu);
  users = std::move(loaded);
}

bool DatabaseModule::Impl::SaveUserTable() {
  // Any row the writer refuses ends the save with false before SaveToFile is reached; a written
  // file gets mode 0600, owner read and write only.
  TableWriter w(UserTableSchema());
  for (const auto& u : users)
    if (!w.AddRow(UserToRow(u))) return false;
  return w.SaveToFile(paths.userDat, 0600);
}

void DatabaseModule::Impl::ApplyUserRequest(const UserChangeRequest& r) {
  // Accounts are matched by exact, case-sensitive login; an update or delete for a login that is
  // not there changes nothing.
  auto found = std::find_if(users.begin(), users.end(),
                            [&](const TUsersList& u) { return u.loginname == r.login; });
  switch (r.op) {
    case opAdd:
      // An add appends whether or not the login already exists; FindUser then answers with the
      // first row of that exact name.
      users.push_back(r.user);
      break;
    case opUpdate:
      // The update flags are tried in a fixed order (countMail, then lock, then setLimits); only a
      // request with none of them replaces the whole record.
      if (found != users.end() && r.countMail) {
        found->sendmails += 1;
        found->lastmail = r.user.lastmail;
        found->lastip = r.user.lastip;
      } else if (found != users.end() && r.lock) {
        found->locked = true;
      } else if (found != users.end() && r.setLimits) {
        found->rcptperhour = r.user.rcptperhour;
        found->rcptperday = r.user.rcptperday;
      } else if (found != users.end()) {
        TUsersList next = r.user;
        // The edit as the control protocol carries it has no limits: they stay.
        next.rcptperhour = found->rcptperhour;
        next.rcptperday = found->rcptperday;
        // The statistics change only when the request carries new values.
        if (next.sendmails <= 0) next.sendmails = found->sendmails;
        if (next.lastmail.empty()) next.lastmail = found->lastmail;
        if (next.lastip.empty()) next.lastip = found->lastip;
        *found = std::move(next);
      }
      break;
    case opDelete:
      if (found != users.end()) users.erase(found);
      break;
  }
  // The tables are marked changed even when the request matched no account.
  tablesSaved = false;
}

void DatabaseModule::Impl::UserChangeWorker() {
  // The busy flag makes a nested call return at once instead of draining the same queue twice.
  if (userWorkerBusy) return;
  userWorkerBusy = true;
  for (;;) {
    UserChangeRequest r;
    {
      std::lock_guard l(userQueue.mu);
      if (userQueue.items.empty()) break;
      r = std::move(userQueue.items.front());
      userQueue.items.pop_front();
    }
    std::unique_lock l(listMu);
    ApplyUserRequest(r);
  }
  userWorkerBusy = false;
}

// ---- Relay accounts --------------------------------------------------------------------

void DatabaseModule::LoadRelayAccounts() {
  std::vector<TSMTPList> list;
  std::string path = ctx_.settings.Get()->paths.smtpsDat;
  bool ok = ReadTableFile(path, RelayTableSchema(),
                          [&](const TableRow& r) { list.push_back(RowToRelay(r)); });
  if (!ok) list.clear();
  // An unreadable or empty file leaves one enabled entry (id 1, kInternalDeliveryEngine, port 0,
  // no authentication), so after loading the list has at least one relay.
  if (list.empty()) {
    TSMTPList def;
    def.id = 1;
    def.host = kInternalDeliveryEngine;
    def.port = 0;
    def.auth = false;
    def.enabled = true;
    list.push_back(def);
  }
  std::lock_guard l(impl_->relayMu);
  impl_->relays = std::move(list);
}

std::optional<std::string> DatabaseModule::BuildUserRelayStream(const std::string& login) const {
  auto path = UserFile(impl_->paths, login, "SMTPs.dat");
  // No path (login not plain) and no file both answer std::nullopt, which callers can tell from an
  // empty table.
  if (!path || !std::filesystem::exists(*path)) return std::nullopt;
  Table t(RelayTableSchema());
  t.LoadFromFile(*path);
  return t.ToStream();
}

std::optional<std::vector<std::string>> DatabaseModule::BuildRelayHostList(
    const std::string& login) const {
  auto path = UserFile(impl_->paths, login, "SMTPs.dat");
  if (!path || !std::filesystem::exists(*path)) return std::nullopt;
  std::vector<std::string> hosts;
  std::set<std::string> seen;
  // Hosts are deduplicated case-insensitively and keep their first spelling: shared relays come
  // first, so a shared "Relay.One" and a user's "relay.one" give the single entry "Relay.One".
  auto add = [&](const std::string& host) {
    if (seen.insert(ToLower(host)).second) hosts.push_back(host);
  };
  for (const auto& r : RelayAccounts()) add(r.host);
  ReadTableFile(*path, RelayTableSchema(), [&](const TableRow& r) { add(RowToRelay(r).host); });
  return hosts;
}

namespace {

bool ParseNumber(const std::string& s, int& out) {
  if (s.empty()) return false;
  // One leading sign is allowed, then digits only: "-12" gives -12, while "", "+", " 5" and "5x"
  // are refused.
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  // std::stoi throws on a value beyond int, so "99999999999" is refused rather than cut.
  try {
    out = std::stoi(s);
  } catch (...) {
    return false;
  }
  return true;
}

// One upload line: eight fields joined by ':'; empty fields vanish in the
// split, so every field must be present ('#' stands for an empty name).
TSMTPList ParseRelayLine(const std::string& line) {
  // "3:relay.example.net:587:1:#:#:admin:1" gives id 3, port 587, authentication on, empty user
  // name and password, owner admin, enabled; pieces past the eighth are ignored, and auth and
  // enabled are on only for exactly "1".
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t colon = line.find(':', start);
    std::string piece = Trim(line.substr(start, colon == std::string::npos ? std::string::npos
                                                                           : colon - start));
    if (!piece.empty()) f.push_back(piece);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (f.size() < 8) throw RelayListError("Relay account line has too few fields: " + line);
  TSMTPList s;
  if (!ParseNumber(f[0], s.id)) throw RelayListError("Relay account id is not a number: " + f[0]);
  s.host = f[1];
  if (!ParseNumber(f[2], s.port)) throw RelayListError("Relay port is not a number: " + f[2]);
  s.auth = f[3] == "1";
  s.username = f[4] == "#" ? std::string() : f[4];
  s.password = f[5] == "#" ? std::string() : f[5];
  s.owner = f[6];
  s.enabled = f[7] == "1";
  return s;
}

}  // namespace

void DatabaseModule::SaveUserRelayList(const std::string& login, const std::string& uploadLines) {
  auto path = UserFile(impl_->paths, login, "SMTPs.dat");
  if (!path) throw RelayListError("Not a usable login name: " + login);
  // The upload's colon-joined lines cannot carry the login columns (a token
  // URL has colons of its own): a row with the same id and host keeps its.
  std::vector<TSMTPList> before;
  ReadTableFile(*path, RelayTableSchema(), [&](const TableRow& r) { before.push_back(RowToRelay(r)); });
  Table t(RelayTableSchema());
  // Every non-blank line is parsed before anything is written, so one bad line throws and the
  // existing file stays as it was.
  for (const auto& line : SplitLines(uploadLines)) {
    if (Trim(line).empty()) continue;
    TSMTPList row = ParseRelayLine(line);
    // A match needs both id and host; should several old rows match, the last one's login columns
    // are kept.
    for (const TSMTPList& old : before) {
      if (old.id != row.id || old.host != row.host) continue;
      row.authmethod = old.authmethod;
      row.oauthflow = old.oauthflow;
      row.tokenurl = old.tokenurl;
      row.clientid = old.clientid;
      row.clientsecret = old.clientsecret;
      row.scope = old.scope;
      row.refreshtoken = old.refreshtoken;
    }
    t.rows.push_back(RelayToRow(row));
  }
  // The user's folder is created only once every line has parsed.
  platform::MakeFolders(impl_->paths.UserFolder(login));
  if (!t.SaveToFile(*path, 0600)) throw RelayListError("Cannot write " + *path);
}

// ---- Administrator password ---------------------------------------------------------------

bool DatabaseModule::SaveAdminPassword(const std::string& password) {
  // The password is stored encrypted with the settings passphrase; the result is whether the
  // registry write succeeded.
  return ctx_.registry.WriteString(platform::kProductKey, "AdminPassword",
                            EncryptText(password, ctx_.settings.Get()->AdminPassPhrase));
}

std::string DatabaseModule::LoadAdminPassword() const {
  auto stored = ctx_.registry.ReadString(platform::kProductKey, "AdminPassword");
  // A missing or empty value gives an empty string without calling DecryptText.
  if (!stored || stored->empty()) return {};
  return DecryptText(*stored, ctx_.settings.Get()->AdminPassPhrase);
}

}  // namespace kovra
