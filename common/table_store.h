// A table file kept open and changed in place: rows are inserted, updated
// and deleted by their row number inside transactions, in SQLite's
// write-ahead-log mode, so a save writes only what changed and costs nothing
// for the rows that did not. The file stays the table ReadTableFile reads
// (the same "records" table, columns and properties), and readers never
// block the writer. A crash at any moment leaves the last committed state.
//
// One object per connection; not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/table.h"

namespace kovra {

class TableStore {
 public:
  TableStore();
  ~TableStore();
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  // Opens the table for writing, creating the file (mode 0600) when
  // `create` and it is missing. A column of `schema` the file lacks is added;
  // `lookupColumn` gets an index (not unique: a damaged table may repeat a
  // value). False when the file is missing (and not created) or is not a
  // readable table.
  bool OpenForWriting(const std::string& path, const TableSchema& schema, const std::string& lookupColumn,
                      bool create);
  // Opens an existing table file read-only (for another thread's questions).
  bool OpenForReading(const std::string& path, const TableSchema& schema, const std::string& lookupColumn);
  bool IsOpen() const;
  const std::string& Error() const { return error_; }

  // Every row with its row number, in order, and the properties. One read
  // transaction.
  bool ReadAll(const std::function<void(int64_t rowid, const TableRow&)>& onRow,
               std::map<std::string, std::string>* properties = nullptr);
  // The rows whose lookup column holds `value`, in order.
  std::vector<std::pair<int64_t, TableRow>> FindByLookup(int64_t value);
  // The rows whose text column `column` equals `value`, in order.
  void ForEachWhereText(const std::string& column, const std::string& value,
                        const std::function<void(int64_t rowid, const TableRow&)>& onRow);
  std::optional<TableRow> Row(int64_t rowid);
  int64_t MaxRowid();

  // Changes go inside Begin ... Commit. `durable`: the commit is synced to
  // disk before Commit returns (otherwise it survives a crash of the
  // process, and reaches the disk with the next durable commit or
  // checkpoint).
  bool Begin(bool durable);
  bool Put(int64_t rowid, const TableRow& row);  // updates the row, or inserts it under that number
  bool Delete(int64_t rowid);
  bool SetProperty(const std::string& key, const std::string& value);
  bool Commit();
  void Rollback();

 private:
  struct Db;
  bool Prepare();
  std::unique_ptr<Db> db_;
  TableSchema schema_;
  std::string lookup_;
  std::string error_;
};

}  // namespace kovra
