/*
 * Holds mail records in an ordered map keyed by arrival position, plus an id index that names the
 * first position holding each id, and a set of positions whose state is queued. Every write path
 * ends in Track, so the queued set keeps following each record's state. Repeated ids are counted,
 * so Remove scans later rows only when a repeat exists.
 */
#include "server/store/mail_list.h"

namespace kovra::store {

// Runs after each change, so a record leaving msQueued also leaves the queued set.
void MailList::Track(uint64_t pos, const TMailList& m) {
  if (m.stat == msQueued) queued_.insert(pos);
  else queued_.erase(pos);
}

void MailList::Append(TMailList m, uint64_t pos) {
  // For a repeated id, try_emplace leaves the existing entry: id 7 at position 5, then at 3, moves
  // the index to 3 and makes duplicates_ 1.
  auto [it, fresh] = byId_.try_emplace(m.id, pos);
  if (!fresh) {
    ++duplicates_;
    if (pos < it->second) it->second = pos;  // the index names the first in list order
  }
  Track(pos, m);
  rows_.insert_or_assign(pos, std::move(m));
}

std::optional<uint64_t> MailList::PositionOf(int64_t id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

bool MailList::RemoveAt(uint64_t pos) {
  auto r = rows_.find(pos);
  if (r == rows_.end()) return false;
  auto it = byId_.find(r->second.id);
  // The indexed row goes through Remove, which hands the index to a later duplicate.
  if (it != byId_.end() && it->second == pos) return Remove(r->second.id);
  // A later duplicate of an id: only its row goes.
  queued_.erase(pos);
  rows_.erase(r);
  if (duplicates_ > 0) --duplicates_;
  return true;
}

const TMailList* MailList::Find(int64_t id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return nullptr;
  return &rows_.at(it->second);
}

bool MailList::Modify(int64_t id, const std::function<void(TMailList&)>& change) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return false;
  TMailList& m = rows_.at(it->second);
  change(m);
  // Restoring the id keeps byId_ matching the row even if `change` altered it.
  m.id = id;
  Track(it->second, m);
  return true;
}

bool MailList::Remove(int64_t id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return false;
  uint64_t pos = it->second;
  byId_.erase(it);
  queued_.erase(pos);
  rows_.erase(pos);
  // A damaged table may hold the id twice; the next one takes over the index.
  if (duplicates_ == 0) return true;
  // The index held the first position, so the next duplicate in list order lies after pos.
  for (auto r = rows_.upper_bound(pos); r != rows_.end(); ++r)
    if (r->second.id == id) {
      byId_.emplace(id, r->first);
      --duplicates_;
      break;
    }
  return true;
}

void MailList::Clear() {
  rows_.clear();
  byId_.clear();
  queued_.clear();
  duplicates_ = 0;
}

std::vector<std::pair<uint64_t, int64_t>> MailList::QueuedFrom(uint64_t from, size_t max) const {
  std::vector<std::pair<uint64_t, int64_t>> out;
  // queued_ is ordered, so results come in ascending position.
  for (auto it = queued_.lower_bound(from); it != queued_.end() && out.size() < max; ++it)
    out.emplace_back(*it, rows_.at(*it).id);
  return out;
}

const TMailList* MailList::AtPosition(uint64_t pos) const {
  auto it = rows_.find(pos);
  return it == rows_.end() ? nullptr : &it->second;
}

void MailList::ForEachMutable(const std::function<void(TMailList&)>& f) {
  for (auto& [pos, m] : rows_) {
    int64_t id = m.id;
    f(m);
    m.id = id;
    Track(pos, m);
  }
}

}  // namespace kovra::store
