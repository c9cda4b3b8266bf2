// MailList: the mail records in memory in arrival order (their row numbers in
// Mails.dat), with an index by id and the set of queued records so that the
// delivery engine's "next queued mail" question stays cheap on a long queue.
// Sent mail kept only for the record lives in Mails.dat alone. Not locked
// itself; the data module guards it (main thread writes, other threads read
// under a shared lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/records.h"

namespace kovra::store {

class MailList {
 public:
  // Places a record at its position (its row number in the table).
  void Append(TMailList m, uint64_t pos);
  std::optional<uint64_t> PositionOf(int64_t id) const;
  // First record with that id in list order, or null.
  const TMailList* Find(int64_t id) const;
  // Changes a record in place; `change` may alter anything but the id.
  bool Modify(int64_t id, const std::function<void(TMailList&)>& change);
  bool Remove(int64_t id);  // the first record with that id
  bool RemoveAt(uint64_t pos);
  void Clear();

  size_t Size() const { return rows_.size(); }
  bool Empty() const { return rows_.empty(); }
  // Up to `max` queued records at or after arrival position `from`, in order:
  // their positions and ids.
  std::vector<std::pair<uint64_t, int64_t>> QueuedFrom(uint64_t from, size_t max) const;
  // The record at an arrival position, or null.
  const TMailList* AtPosition(uint64_t pos) const;
  template <class F> void ForEach(F&& f) const {
    for (const auto& [pos, m] : rows_) f(m);
  }
  const std::map<uint64_t, TMailList>& ByPosition() const { return rows_; }
  // Walks in order, letting `f` change records (not their ids).
  void ForEachMutable(const std::function<void(TMailList&)>& f);

 private:
  void Track(uint64_t pos, const TMailList& m);
  std::map<uint64_t, TMailList> rows_;         // by arrival position
  std::unordered_map<int64_t, uint64_t> byId_; // id -> first position
  std::set<uint64_t> queued_;                  // positions of state-0 records
  size_t duplicates_ = 0;  // records whose id an earlier record already had
};

}  // namespace kovra::store
