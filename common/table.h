// The one table format of both programs and of the control protocol: a table
// is its column definitions (name, type, width) plus rows in order.
//
// A table file is a SQLite database holding one table named "records" whose
// declared column types carry the definitions (INTEGER, AUTOINC, BOOLEAN,
// VARCHAR(n), MEMO), so an administrator can open Mails.dat with the sqlite3
// tool. A table stream is the same database as one in-memory image. Text longer
// than a column's width is cut on save. Loading maps columns by name onto the
// definitions the reader expects; a column the data lacks gets its stated
// default. Missing or unreadable data reads as an empty table, never a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "common/records.h"

namespace kovra {

enum class FieldType { Integer, AutoInc, Boolean, Text, Memo };

// A cell: integers and booleans are int64_t (booleans 0/1), texts strings.
using TableValue = std::variant<int64_t, std::string>;

struct FieldDef {
  std::string name;
  FieldType type = FieldType::Text;
  int width = 0;        // characters kept by a save; Text columns only
  TableValue def = int64_t{0};  // value given when loaded data lacks the column
};

struct TableSchema {
  std::vector<FieldDef> fields;
  std::vector<std::string> uniqueIndexes;  // columns with a unique index

  int IndexOf(std::string_view name) const;  // -1 when absent
};

using TableRow = std::vector<TableValue>;  // one value per field, schema order

// Builds a table row by row straight into its storage, so a large list is
// saved without an intermediate copy.
class TableWriter {
 public:
  explicit TableWriter(const TableSchema& schema);
  ~TableWriter();
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // False when the row could not be written (for example a duplicate in a
  // unique column); the rows written before stay.
  bool AddRow(const TableRow& row);
  size_t RowCount() const { return rows_; }
  // Small named values stored beside the rows (not part of the schema).
  void SetProperty(const std::string& key, const std::string& value);

  // The whole table as one stream image; empty on failure.
  std::string ToStream();
  // Writes the table durably (temporary file, fsync, rename, folder fsync).
  bool SaveToFile(const std::string& path, mode_t mode = 0600);

 private:
  struct Db;
  TableSchema schema_;
  std::unique_ptr<Db> db_;
  size_t rows_ = 0;
};

// Reads rows in table order, laid out as `schema`: a column found by name (any
// case) is converted to the expected type, a missing one gets its default.
// Returns false (and calls nothing) when the data is not a readable table.
using RowCallback = std::function<void(const TableRow&)>;
bool ReadTableStream(std::string_view image, const TableSchema& schema, const RowCallback& onRow,
                     std::map<std::string, std::string>* properties = nullptr);
bool ReadTableFile(const std::string& path, const TableSchema& schema, const RowCallback& onRow,
                   std::map<std::string, std::string>* properties = nullptr);
// The definitions a stream or file carries; nullopt when unreadable.
std::optional<TableSchema> ReadStreamSchema(std::string_view image);

// A whole table in memory: definitions plus rows.
struct Table {
  TableSchema schema;
  std::vector<TableRow> rows;

  explicit Table(TableSchema s = {}) : schema(std::move(s)) {}
  // Load with the given schema; a missing or unreadable source gives no rows
  // (and false).
  bool LoadFromFile(const std::string& path);
  bool LoadFromStream(std::string_view image);
  bool SaveToFile(const std::string& path, mode_t mode = 0600) const;
  std::string ToStream() const;

  int64_t Int(size_t row, std::string_view field) const;
  bool Bool(size_t row, std::string_view field) const { return Int(row, field) != 0; }
  std::string Text(size_t row, std::string_view field) const;
};

// The declared SQL type that carries a column's definition in a table file.
std::string DeclaredType(const FieldDef& f);

// Cuts text to `width` characters (a UTF-8 sequence counts as one; stray
// bytes count one each). Width 0 keeps everything.
std::string CutToWidth(std::string_view text, int width);
// A stored value read as a number or as text, whichever way it was stored.
int64_t AsInt(const TableValue& v);
std::string AsText(const TableValue& v);

// ---- The shared tables ------------------------------------------------------
// Mails.dat and Copies.dat (Copies.dat adds a unique index on id).
const TableSchema& MailTableSchema();
const TableSchema& MailCopyTableSchema();
// User.dat.
const TableSchema& UserTableSchema();
// SMTPs.dat (data folder and user folders).
const TableSchema& RelayTableSchema();

TableRow MailToRow(const TMailList& m);
TMailList RowToMail(const TableRow& r);  // stat as stored; callers map it
TableRow UserToRow(const TUsersList& u);
TUsersList RowToUser(const TableRow& r);
TableRow RelayToRow(const TSMTPList& s);
TSMTPList RowToRelay(const TableRow& r);

}  // namespace kovra
