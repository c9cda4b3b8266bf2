// User accounts, relay accounts and the administrator password.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <set>

#include "common/table.h"
#include "platform/registry.h"
#include "server/store/store_impl.h"

namespace kovra {

using namespace store;

namespace {

// Per-user files live only under plain login names.
std::optional<std::string> UserFile(const DataPaths& p, const std::string& login,
                                    const char* name) {
  if (!IsPlainName(login)) return std::nullopt;
  return p.UserFolder(login) + name;
}

}  // namespace

// ---- User accounts ------------------------------------------------------------------

void DatabaseModule::Impl::LoadUserTable() {
  std::vector<TUsersList> loaded;
  bool ok = ReadTableFile(paths.userDat, UserTableSchema(),
                          [&](const TableRow& r) { loaded.push_back(RowToUser(r)); });
  if (!ok) {
    loaded.clear();
    SetAsideUnreadable(paths.userDat);
  }
  std::unique_lock l(listMu);
  users = std::move(loaded);
}

bool DatabaseModule::Impl::SaveUserTable() {
  TableWriter w(UserTableSchema());
  for (const auto& u : users)
    if (!w.AddRow(UserToRow(u))) return false;
  return w.SaveToFile(paths.userDat, 0600);
}

void DatabaseModule::Impl::ApplyUserRequest(const UserChangeRequest& r) {
  auto found = std::find_if(users.begin(), users.end(),
                            [&](const TUsersList& u) { return u.loginname == r.login; });
  switch (r.op) {
    case opAdd:
      users.push_back(r.user);
      break;
    case opUpdate:
      if (found != users.end()) {
        TUsersList next = r.user;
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
  tablesSaved = false;
}

void DatabaseModule::Impl::UserChangeWorker() {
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
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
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
  Table t(RelayTableSchema());
  for (const auto& line : SplitLines(uploadLines)) {
    if (Trim(line).empty()) continue;
    t.rows.push_back(RelayToRow(ParseRelayLine(line)));
  }
  std::error_code ec;
  std::filesystem::create_directories(impl_->paths.UserFolder(login), ec);
  if (!t.SaveToFile(*path, 0600)) throw RelayListError("Cannot write " + *path);
}

// ---- Administrator password ---------------------------------------------------------------

namespace {

// RC4 is written out here because OpenSSL 3 keeps it only in its legacy
// provider; the stored value has to stay readable by the monitor's wizard.
std::string Rc4(const std::string& data, const unsigned char* key, size_t keyLen) {
  std::array<unsigned char, 256> S;
  for (int i = 0; i < 256; ++i) S[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + S[i] + key[i % keyLen]) & 0xFF;
    std::swap(S[i], S[j]);
  }
  std::string out(data.size(), '\0');
  for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + S[i]) & 0xFF;
    std::swap(S[i], S[j]);
    out[n] = static_cast<char>(static_cast<unsigned char>(data[n]) ^ S[(S[i] + S[j]) & 0xFF]);
  }
  return out;
}

std::string KeyedRc4(const std::string& data, const std::string& passPhrase) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(passPhrase.data()), passPhrase.size(), digest);
  return Rc4(data, digest, sizeof digest);
}

std::string Base64Encode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  std::string in = Trim(text);
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (in.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

}  // namespace

std::string EncryptText(const std::string& text, const std::string& passPhrase) {
  return Base64Encode(KeyedRc4(text, passPhrase));
}

std::string DecryptText(const std::string& text, const std::string& passPhrase) {
  auto raw = Base64Decode(text);
  if (!raw) return {};
  return KeyedRc4(*raw, passPhrase);
}

void DatabaseModule::SaveAdminPassword(const std::string& password) {
  ctx_.registry.WriteString(platform::kProductKey, "AdminPassword",
                            EncryptText(password, ctx_.settings.Get()->AdminPassPhrase));
}

std::string DatabaseModule::LoadAdminPassword() const {
  auto stored = ctx_.registry.ReadString(platform::kProductKey, "AdminPassword");
  if (!stored || stored->empty()) return {};
  return DecryptText(*stored, ctx_.settings.Get()->AdminPassPhrase);
}

}  // namespace kovra
