/*
 * Keeps the rows of the delivery engine table in a vector whose order is the route order, and
 * loads and saves them through the relay table schema. Every add goes through Append, which
 * numbers the new row after the last one and marks it as owned by this monitor and enabled. Remove
 * and the moves call Renumber so the ids stay 1 to Count in list order. Index arguments outside
 * the list are ignored rather than treated as errors, and EngineButtonStates derives the page's
 * button states from the list and a selection given in the same index terms.
 */
#include "monitor/core/engine_list.h"

#include <algorithm>

#include "common/table.h"

namespace kovra::monitor {
namespace {

// Ascending order without repeats: {3,1,3} becomes {1,3}. Remove relies on this to erase each
// index only once, working from the highest index down.
std::vector<int> Sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::string EngineRefusalText(EngineAddRefusal refusal) {
  switch (refusal) {
    case EngineAddRefusal::None: return {};
    case EngineAddRefusal::InternalNameTaken:
      return "You can not use 'Internal Delivery Engine' as other SMTP server's name.";
    case EngineAddRefusal::InternalExists: return "Internal Delivery Engine is already exist!";
    case EngineAddRefusal::HostedExists: return "Tessaline Service is already exist!";
  }
  return {};
}

DeliveryEngineList DeliveryEngineList::Load(const std::string& path) {
  std::vector<TSMTPList> rows;
  // Each table row is converted as it is read, so the list keeps the file's order.
  ReadTableFile(path, RelayTableSchema(), [&](const TableRow& r) { rows.push_back(RowToRelay(r)); });
  return DeliveryEngineList(std::move(rows));
}

bool DeliveryEngineList::Save(const std::string& path) const {
  Table t(RelayTableSchema());
  for (const TSMTPList& r : rows_) t.rows.push_back(RelayToRow(r));
  return t.SaveToFile(path, 0600);
}

bool DeliveryEngineList::HasHost(const std::string& host) const {
  return std::any_of(rows_.begin(), rows_.end(), [&](const TSMTPList& r) { return r.host == host; });
}

std::vector<std::string> DeliveryEngineList::Hosts() const {
  std::vector<std::string> hosts;
  for (const TSMTPList& r : rows_) hosts.push_back(r.host);
  return hosts;
}

void DeliveryEngineList::Append(TSMTPList row) {
  // The id is Count()+1 taken before the push, so adding to a list of two rows gives the new row
  // id 3, the same number Renumber would give it.
  row.id = Count() + 1;
  row.owner = kEngineOwner;
  row.enabled = true;
  rows_.push_back(std::move(row));
}

EngineAddRefusal DeliveryEngineList::AddRelay(const std::string& host, int port, bool auth,
                                              const std::string& username, const std::string& password) {
  if (host == kInternalDeliveryEngine) return EngineAddRefusal::InternalNameTaken;
  TSMTPList row;
  row.host = host;
  row.port = port;
  row.auth = auth;
  // Credentials are copied only when auth is on, so a relay added without auth keeps an empty
  // username and password.
  if (auth) {
    row.username = username;
    row.password = password;
  }
  Append(std::move(row));
  return EngineAddRefusal::None;
}

EngineAddRefusal DeliveryEngineList::AddInternal() {
  if (HasHost(kInternalDeliveryEngine)) return EngineAddRefusal::InternalExists;
  TSMTPList row;
  row.host = kInternalDeliveryEngine;
  row.port = 0;
  row.auth = false;
  Append(std::move(row));
  return EngineAddRefusal::None;
}

EngineAddRefusal DeliveryEngineList::CanAddHosted() const {
  return HasHost(kHostedRelayService) ? EngineAddRefusal::HostedExists : EngineAddRefusal::None;
}

EngineAddRefusal DeliveryEngineList::AddHosted(const std::string& account, const std::string& password) {
  if (CanAddHosted() != EngineAddRefusal::None) return CanAddHosted();
  TSMTPList row;
  row.host = kHostedRelayService;
  row.port = 0;
  row.auth = true;
  row.username = account;
  row.password = password;
  Append(std::move(row));
  return EngineAddRefusal::None;
}

void DeliveryEngineList::EditRelay(int index, int port, bool auth, const std::string& username,
                                   const std::string& password) {
  if (index < 0 || index >= Count()) return;
  TSMTPList& r = rows_[static_cast<size_t>(index)];
  r.port = port;
  r.auth = auth;
  // With auth off, the row's earlier username and password are left as they were, not cleared.
  if (auth) {
    r.username = username;
    r.password = password;
  }
  r.enabled = true;
}

void DeliveryEngineList::SetLogin(int index, const TSMTPList& typed) {
  if (index < 0 || index >= Count()) return;
  TSMTPList& r = rows_[static_cast<size_t>(index)];
  // This reads the row's own auth flag, so it must run after the AddRelay or EditRelay that set
  // it; with auth off every login and OAuth column is emptied.
  const bool keep = r.auth;
  r.authmethod = keep ? typed.authmethod : std::string();
  r.oauthflow = keep ? typed.oauthflow : std::string();
  r.tokenurl = keep ? typed.tokenurl : std::string();
  r.clientid = keep ? typed.clientid : std::string();
  r.clientsecret = keep ? typed.clientsecret : std::string();
  r.scope = keep ? typed.scope : std::string();
  r.refreshtoken = keep ? typed.refreshtoken : std::string();
}

void DeliveryEngineList::EditHosted(int index, const std::string& account, const std::string& password) {
  if (index < 0 || index >= Count()) return;
  rows_[static_cast<size_t>(index)].username = account;
  rows_[static_cast<size_t>(index)].password = password;
}

void DeliveryEngineList::Remove(std::vector<int> selected) {
  selected = Sorted(std::move(selected));
  // Erasing from the highest index down keeps the lower indexes valid. Removing {1,3} from four
  // rows erases index 3 and then index 1, leaving the old rows 0 and 2; out-of-range indexes are
  // skipped.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it)
    if (*it >= 0 && *it < Count()) rows_.erase(rows_.begin() + *it);
  Renumber();
}

int DeliveryEngineList::MoveUp(const std::vector<int>& selected) {
  const std::vector<int> s = Sorted(selected);
  // Only the lowest selected row moves, and -1 is returned when it is already first or out of
  // range. For example, the selection {2,4} swaps rows 2 and 1 and returns 1.
  if (s.empty() || s.front() <= 0 || s.front() >= Count()) return -1;
  const int from = s.front();
  std::swap(rows_[static_cast<size_t>(from)], rows_[static_cast<size_t>(from - 1)]);
  Renumber();
  return from - 1;
}

int DeliveryEngineList::MoveDown(const std::vector<int>& selected) {
  const std::vector<int> s = Sorted(selected);
  // This also moves the lowest selected row. With three rows, the selection {1} swaps rows 1 and 2
  // and returns 2, while {2} returns -1.
  if (s.empty() || s.front() < 0 || s.front() >= Count() - 1) return -1;
  const int from = s.front();
  std::swap(rows_[static_cast<size_t>(from)], rows_[static_cast<size_t>(from + 1)]);
  Renumber();
  return from + 1;
}

void DeliveryEngineList::SetEnabled(const std::vector<int>& selected, bool enabled) {
  for (int i : selected)
    if (i >= 0 && i < Count()) rows_[static_cast<size_t>(i)].enabled = enabled;
}

void DeliveryEngineList::Renumber() {
  for (size_t i = 0; i < rows_.size(); ++i) rows_[i].id = static_cast<int>(i) + 1;
}

EngineButtons EngineButtonStates(const DeliveryEngineList& list, std::vector<int> selected) {
  EngineButtons b;
  selected = Sorted(std::move(selected));
  // Out-of-range indexes are dropped first, so a stale selection with nothing valid left behaves
  // like no selection.
  selected.erase(std::remove_if(selected.begin(), selected.end(), [&](int i) { return i < 0 || i >= list.Count(); }),
                 selected.end());
  if (selected.empty()) return b;
  const TSMTPList& first = list.Rows()[static_cast<size_t>(selected.front())];
  b.remove = true;
  // The moves are judged on the ends of the selection: Up needs the lowest row to be away from row
  // 0, and Down needs the highest row to be away from the last row. Active, Deactive and the edit
  // buttons follow the lowest selected row alone.
  b.moveUp = selected.front() != 0;
  b.moveDown = selected.back() != list.Count() - 1;
  b.active = !first.enabled;
  b.deactive = first.enabled;
  // Plain Edit is for relay rows only; the hosted row gets its own edit button, and the internal
  // engine gets none.
  b.edit = first.host != kInternalDeliveryEngine && first.host != kHostedRelayService;
  b.editHosted = first.host == kHostedRelayService;
  return b;
}

}  // namespace kovra::monitor
