/*
 * Stores tables as SQLite databases, either as files or as in-memory images. TableWriter builds a
 * table in its own in-memory database inside one open transaction. The first ToStream or
 * SaveToFile commits that transaction and hands out the serialized image, and after the commit no
 * more rows or properties are accepted. Readers either open a file read-only or deserialize a copy
 * of an image, and both check the SQLite header first. ReadTableDb then maps the stored columns
 * onto the caller's schema by name, in any case, and converts each cell through ReadCell. Table
 * drives both directions for a whole table kept in memory.
 */
#include "common/table.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>

#include "common/durable_file.h"
#include "common/routines.h"
#include "common/table_sql.h"

namespace kovra {

namespace tablesql {

// Wraps the name in double quotes and doubles each embedded quote, so any column name works as an
// SQL identifier; for example, a"b becomes "a""b".
std::string Quote(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

// AutoInc values are bound and read as plain 64-bit integers, the same as Integer.
bool IsNumeric(FieldType t) {
  return t == FieldType::Integer || t == FieldType::AutoInc || t == FieldType::Boolean;
}

// True only when the whole SQL text, which may hold several statements separated by semicolons,
// ran without error; the error message is thrown away.
bool Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Data read from outside (files the monitor or an administrator may have
// touched, control streams) is opened with SQLite's defensive settings.
void Harden(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // Triggers and views are turned off, and the stored schema is not treated as trusted, so the
  // schema of a stored database cannot add statements to the reads and writes made here.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

// Fills one cell from column c of the current result row. A column the data lacks (c < 0) or a
// NULL gets the field's default. Numeric fields are read as int64, and booleans are folded to 0 or
// 1, so a stored 5 reads as 1. Every other field is read as text, whatever SQLite stored. The
// length is asked for after column_text, so it is the length of the converted text, and embedded
// NUL bytes survive.
void ReadCell(sqlite3_stmt* st, int c, const FieldDef& f, TableValue& cell) {
  if (c < 0 || sqlite3_column_type(st, c) == SQLITE_NULL) {
    cell = f.def;
  } else if (IsNumeric(f.type)) {
    int64_t n = sqlite3_column_int64(st, c);
    cell = f.type == FieldType::Boolean ? int64_t{n != 0} : n;
  } else {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
    size_t n = p ? static_cast<size_t>(sqlite3_column_bytes(st, c)) : 0;
    // Reuse the previous row's string storage.
    if (auto* s = std::get_if<std::string>(&cell)) s->assign(p ? p : "", n);
    else cell = std::string(p ? p : "", n);
  }
}

// Binds one value to parameter idx. A numeric field binds AsInt of the value, so the text "12"
// binds 12, and booleans become 0 or 1. Text is bound as it is, unless it is stored as an integer
// (then it is converted through AsText) or is longer than a Text column's width (then it is cut).
// In both of those cases the new string is kept in `cut`, which must live until the step because
// SQLITE_STATIC binds without copying.
void BindCell(sqlite3_stmt* st, int idx, const FieldDef& f, const TableValue& v, std::vector<std::string>& cut) {
  if (IsNumeric(f.type)) {
    int64_t n = AsInt(v);
    if (f.type == FieldType::Boolean) n = n != 0;
    sqlite3_bind_int64(st, idx, n);
    return;
  }
  const std::string* text = std::get_if<std::string>(&v);
  // Only Text columns have a width; a Memo value is never cut.
  int width = f.type == FieldType::Text ? f.width : 0;
  if (!text || (width > 0 && text->size() > static_cast<size_t>(width))) {
    cut.push_back(CutToWidth(AsText(v), width));
    text = &cut.back();
  }
  sqlite3_bind_text64(st, idx, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Each field is quoted and given the declared type that carries its definition; for example, a
// Text field Subj of width 80 becomes "Subj" VARCHAR(80).
std::string CreateRowsSql(const TableSchema& schema) {
  std::string create = "CREATE TABLE records (";
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    if (i) create += ", ";
    create += Quote(schema.fields[i].name) + " " + DeclaredType(schema.fields[i]);
  }
  return create + ")";
}

}  // namespace tablesql

using namespace tablesql;

namespace {

// The table names used inside every database: one for the rows and one for the optional key/value
// properties.
constexpr const char* kRowsTable = "records";
constexpr const char* kPropertiesTable = "properties";


}  // namespace

// A Text field of width 0 is declared as plain TEXT; FieldFromDeclared turns these names back into
// definitions.
std::string DeclaredType(const FieldDef& f) {
  switch (f.type) {
    case FieldType::Integer: return "INTEGER";
    case FieldType::AutoInc: return "AUTOINC";
    case FieldType::Boolean: return "BOOLEAN";
    case FieldType::Memo: return "MEMO";
    case FieldType::Text: return f.width > 0 ? "VARCHAR(" + std::to_string(f.width) + ")" : "TEXT";
  }
  return "TEXT";
}

namespace {

// Reverses DeclaredType, ignoring case and surrounding spaces, and also accepts INT as Integer.
// Any other declared type, TEXT included, becomes Text with an empty-string default. VARCHAR(n)
// keeps n as the width through atoi, so VARCHAR(40) gives 40 and a malformed number gives 0, which
// means no limit.
FieldDef FieldFromDeclared(const std::string& name, const std::string& declared) {
  std::string t = ToUpper(Trim(declared));
  FieldDef f{name, FieldType::Text, 0, std::string()};
  if (t == "INTEGER" || t == "INT") {
    f.type = FieldType::Integer;
    f.def = int64_t{0};
  } else if (t == "AUTOINC") {
    f.type = FieldType::AutoInc;
    f.def = int64_t{0};
  } else if (t == "BOOLEAN") {
    f.type = FieldType::Boolean;
    f.def = int64_t{0};
  } else if (t == "MEMO") {
    f.type = FieldType::Memo;
  } else if (t.rfind("VARCHAR(", 0) == 0) {
    f.width = std::atoi(t.c_str() + 8);
  }
  return f;
}





// An in-memory database over `buf` (from sqlite3_malloc64), which it owns
// from here on, freed with the connection.
sqlite3* OpenBuffer(unsigned char* buf, size_t size) {
  // On every path buf is freed exactly once: directly while no connection holds it, and through
  // FREEONCLOSE once it has been passed to deserialize.
  if (!buf) return nullptr;
  // 100 bytes is the size of the SQLite header. Data that is shorter, or whose first 16 bytes are
  // not the magic string with its terminating NUL, is rejected before SQLite sees it.
  if (size < 100 || std::memcmp(buf, "SQLite format 3", 16) != 0) {
    sqlite3_free(buf);
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    sqlite3_free(buf);
    return nullptr;
  }
  Harden(db);
  // The image is attached read-only, with size given as both the data size and the buffer size, so
  // later reads cannot grow or change it.
  if (sqlite3_deserialize(db, "main", buf, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

sqlite3* OpenImage(std::string_view image) {
  // At least one byte is allocated, so an empty image still yields a buffer that OpenBuffer can
  // reject and free. The data is copied because SQLite must own memory it frees on close.
  auto* buf = static_cast<unsigned char*>(sqlite3_malloc64(image.size() ? image.size() : 1));
  if (buf) std::memcpy(buf, image.data(), image.size());
  return OpenBuffer(buf, image.size());
}

// The file itself, read-only, through SQLite's own locking: the server
// changes Mails.dat in place (write-ahead log), so a copy of the main file
// alone could miss the latest rows or catch a page half-way through a
// checkpoint. A reader never blocks the writer.
sqlite3* OpenTableFile(const std::string& path) {
  struct stat st {};
  // Only a regular file at least a header long is opened. Its magic is checked with a plain read,
  // so a file that is not a database never reaches SQLite.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 100) return nullptr;
  char magic[16] = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  bool isTable = ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
                 std::memcmp(magic, "SQLite format 3", 16) == 0;
  ::close(fd);
  if (!isTable) return nullptr;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  Harden(db);
  // Waits up to 5000 ms while another connection holds a lock, for example during a checkpoint,
  // before a step reports that the database is busy.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// True only when sqlite_master lists a table of exactly this name; a prepare that fails reads as
// no table.
bool HasTable(sqlite3* db, const char* name) {
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", -1, &st,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    found = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  return found;
}

// Column names and declared types of the rows table, in order.
std::optional<std::vector<std::pair<std::string, std::string>>> Columns(sqlite3* db) {
  if (!HasTable(db, kRowsTable)) return std::nullopt;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, type FROM pragma_table_info('records')", -1, &st,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> cols;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = [&](int i) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p ? p : "");
    };
    cols.emplace_back(text(0), text(1));
  }
  sqlite3_finalize(st);
  // An error part-way through the listing gives nullopt instead of a partial column list.
  if (rc != SQLITE_DONE) return std::nullopt;
  return cols;
}

// Closes the connection on every return from the function that owns it; statements are finalized
// before that happens.
struct DbCloser {
  sqlite3* db;
  ~DbCloser() { sqlite3_close(db); }
};

}  // namespace

// A linear search, ignoring case; when names repeat, the first matching field wins.
int TableSchema::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < fields.size(); ++i)
    if (EqualsIgnoreCase(fields[i].name, name)) return static_cast<int>(i);
  return -1;
}

// Text is parsed as a base-10 number with strtoll: "42abc" gives 42, "" or "x" gives 0, and an
// out-of-range number is clamped to the int64 limits.
int64_t AsInt(const TableValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::strtoll(std::get<std::string>(v).c_str(), nullptr, 10);
}

// Integers are printed in decimal, so -7 gives "-7".
std::string AsText(const TableValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::to_string(std::get<int64_t>(v));
}

// A lead byte from 0xC0 to 0xF7 followed by its full run of continuation bytes counts as one
// character. An incomplete sequence counts its lead byte alone, and the bytes after it are then
// counted one each. For example, with width 3, the text "aé b" (a, the two-byte é, a space, b)
// keeps "aé ", which is 4 bytes.
std::string CutToWidth(std::string_view text, int width) {
  if (width <= 0 || text.size() <= static_cast<size_t>(width)) return std::string(text);
  size_t chars = 0, i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c >= 0xC0 && c < 0xF8) {
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      size_t j = 1;
      while (j < want && i + j < text.size() &&
             (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80)
        ++j;
      if (j == want) len = want;
    }
    // The check runs once the next character has been measured, so i stops at the first byte that
    // is not kept.
    if (chars == static_cast<size_t>(width)) break;
    ++chars;
    i += len;
  }
  return std::string(text.substr(0, i));
}

// ---- Writer -------------------------------------------------------------------

struct TableWriter::Db {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  // ok is true only when setup fully succeeded and the insert statement is ready.
  bool ok = false;
  // committed is set once the transaction has ended; after that the writer only serializes.
  bool committed = false;
  // The statement is finalized before the connection is closed, so the close is not held open by a
  // live statement.
  ~Db() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
};

// If any step fails, ok stays false, so AddRow and SetProperty do nothing and ToStream returns
// empty. The table is created inside a transaction that stays open until ToStream or SaveToFile
// commits it.
TableWriter::TableWriter(const TableSchema& schema) : schema_(schema), db_(std::make_unique<Db>()) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  db_->db = db;
  // Turn the connection into a resizable in-memory image, so the finished
  // table can be handed out without copying it first.
  if (sqlite3_deserialize(db, "main", nullptr, 0, 0,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
      SQLITE_OK)
    return;
  std::string create = CreateRowsSql(schema_);
  std::string insert = std::string("INSERT INTO ") + kRowsTable + " VALUES (";
  for (size_t i = 0; i < schema_.fields.size(); ++i) insert += i ? ", ?" : "?";
  insert += ")";
  // The journal and syncing are off because the database lives only in memory. The 16384-byte page
  // size is set before any table exists, while it can still change.
  if (!Exec(db, "PRAGMA page_size=16384; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN") ||
      !Exec(db, create))
    return;
  // Each unique index is named records_<column>, and the whole name is quoted; a duplicate value
  // in that column then makes AddRow return false.
  for (const auto& col : schema_.uniqueIndexes) {
    if (!Exec(db, "CREATE UNIQUE INDEX " + Quote(std::string(kRowsTable) + "_" + col) + " ON " +
                      kRowsTable + " (" + Quote(col) + ")"))
      return;
  }
  if (sqlite3_prepare_v2(db, insert.c_str(), -1, &db_->insert, nullptr) != SQLITE_OK) return;
  db_->ok = true;
}

TableWriter::~TableWriter() = default;

// A row shorter than the schema is padded with the default of each missing field, and values
// beyond the schema are ignored. rows_ counts only successful inserts.
bool TableWriter::AddRow(const TableRow& row) {
  if (!db_->ok || db_->committed) return false;
  sqlite3_stmt* st = db_->insert;
  // Resetting before binding makes the statement reusable, whatever the previous call left behind.
  sqlite3_reset(st);
  // Bound texts point into `row` or into `cut`, both alive until the step.
  std::vector<std::string> cut;
  // Reserving one slot per field keeps `cut` from reallocating, which could move strings that are
  // already bound by pointer.
  cut.reserve(schema_.fields.size());
  for (size_t i = 0; i < schema_.fields.size(); ++i) {
    const FieldDef& f = schema_.fields[i];
    BindCell(st, static_cast<int>(i) + 1, f, i < row.size() ? row[i] : f.def, cut);
  }
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  if (ok) ++rows_;
  return ok;
}

// Creates the properties table on first use, and a repeated key replaces the earlier value. Any
// failure is silent. SQLITE_TRANSIENT makes SQLite copy both texts.
void TableWriter::SetProperty(const std::string& key, const std::string& value) {
  if (!db_->ok || db_->committed) return;
  Exec(db_->db, std::string("CREATE TABLE IF NOT EXISTS ") + kPropertiesTable +
                    " (key TEXT PRIMARY KEY, value TEXT)");
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("INSERT OR REPLACE INTO ") + kPropertiesTable + " VALUES (?1, ?2)";
  if (sqlite3_prepare_v2(db_->db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
}

// Commits on the first call; if the commit fails, committed stays false and a later call tries
// again. NOCOPY returns the database's own memory, which works because the connection was turned
// into a deserialized image; the string copies that memory and SQLite keeps ownership of it. A
// separately allocated copy is made and freed only when NOCOPY gives null.
std::string TableWriter::ToStream() {
  if (!db_->ok) return {};
  if (!db_->committed) {
    if (!Exec(db_->db, "COMMIT")) return {};
    db_->committed = true;
  }
  sqlite3_int64 size = 0;
  unsigned char* p = sqlite3_serialize(db_->db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
  if (p) return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
  p = sqlite3_serialize(db_->db, "main", &size, 0);
  if (!p) return {};
  std::string out(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
  sqlite3_free(p);
  return out;
}

// Writes straight from SQLite's memory when NOCOPY works. Otherwise it falls back to ToStream,
// which will not commit again, and an empty image counts as failure.
bool TableWriter::SaveToFile(const std::string& path, mode_t mode) {
  if (!db_->ok) return false;
  if (!db_->committed) {
    if (!Exec(db_->db, "COMMIT")) return false;
    db_->committed = true;
  }
  sqlite3_int64 size = 0;
  unsigned char* p = sqlite3_serialize(db_->db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
  if (p)
    return WriteFileDurably(path, std::string_view(reinterpret_cast<const char*>(p), size), mode);
  std::string copy = ToStream();
  return !copy.empty() && WriteFileDurably(path, copy, mode);
}

// ---- Reader -------------------------------------------------------------------

namespace {

// Takes ownership of db, which DbCloser closes on every return. Rows are passed to onRow one at a
// time in a single reused TableRow, so a callback must copy whatever it keeps. Properties, when
// asked for, are added to the map, and entries already there under other keys are kept.
bool ReadTableDb(sqlite3* db, const TableSchema& schema, const RowCallback& onRow,
                 std::map<std::string, std::string>* properties) {
  if (!db) return false;
  DbCloser closer{db};
  // One read transaction: the columns, the properties and the rows all come
  // from the same committed state.
  if (!Exec(db, "BEGIN")) return false;
  auto cols = Columns(db);
  if (!cols) return false;

  // Where each expected field sits in the stored row, or -1.
  std::vector<int> source(schema.fields.size(), -1);
  // Each expected field takes the first stored column whose name matches in any case. For example,
  // schema [Id, Subj] over stored columns (subj, id, extra) gives source [1, 0], and extra is
  // ignored.
  for (size_t i = 0; i < schema.fields.size(); ++i)
    for (size_t c = 0; c < cols->size(); ++c)
      if (EqualsIgnoreCase((*cols)[c].first, schema.fields[i].name)) {
        source[i] = static_cast<int>(c);
        break;
      }

  if (properties && HasTable(db, kPropertiesTable)) {
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT key, value FROM ") + kPropertiesTable;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto* k = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        // A property with a null key is skipped, and a null value reads as empty text.
        if (k) (*properties)[k] = v ? v : "";
      }
    }
    sqlite3_finalize(st);
  }

  sqlite3_stmt* st = nullptr;
  // For a table built by TableWriter, rowid follows the order of AddRow calls, so rows come back
  // in the order they were added.
  std::string sql = std::string("SELECT * FROM ") + kRowsTable + " ORDER BY rowid";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  TableRow row(schema.fields.size());
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (size_t i = 0; i < schema.fields.size(); ++i) {
      ReadCell(st, source[i], schema.fields[i], row[i]);
    }
    onRow(row);
  }
  sqlite3_finalize(st);
  // Ends the read transaction; its result does not matter because nothing was written.
  Exec(db, "COMMIT");
  // Success requires that the rows were listed to the end.
  return rc == SQLITE_DONE;
}

}  // namespace

bool ReadTableStream(std::string_view image, const TableSchema& schema, const RowCallback& onRow,
                     std::map<std::string, std::string>* properties) {
  return ReadTableDb(OpenImage(image), schema, onRow, properties);
}

bool ReadTableFile(const std::string& path, const TableSchema& schema, const RowCallback& onRow,
                   std::map<std::string, std::string>* properties) {
  return ReadTableDb(OpenTableFile(path), schema, onRow, properties);
}

// Rebuilds the definitions from the declared types alone, so defaults come from FieldFromDeclared
// and no unique indexes are recovered.
std::optional<TableSchema> ReadStreamSchema(std::string_view image) {
  sqlite3* db = OpenImage(image);
  if (!db) return std::nullopt;
  DbCloser closer{db};
  auto cols = Columns(db);
  if (!cols) return std::nullopt;
  TableSchema schema;
  for (const auto& [name, type] : *cols) schema.fields.push_back(FieldFromDeclared(name, type));
  return schema;
}

// ---- Whole tables ---------------------------------------------------------------

bool Table::LoadFromFile(const std::string& path) {
  rows.clear();
  bool ok = ReadTableFile(path, schema, [this](const TableRow& r) { rows.push_back(r); });
  // Clearing the rows again means that a read which failed after delivering some rows leaves no
  // partial table.
  if (!ok) rows.clear();
  return ok;
}

bool Table::LoadFromStream(std::string_view image) {
  rows.clear();
  bool ok = ReadTableStream(image, schema, [this](const TableRow& r) { rows.push_back(r); });
  if (!ok) rows.clear();
  return ok;
}

// Stops adding at the first rejected row, such as a duplicate in a unique column, but still saves
// the rows added before it.
bool Table::SaveToFile(const std::string& path, mode_t mode) const {
  TableWriter w(schema);
  for (const auto& r : rows)
    if (!w.AddRow(r)) break;
  return w.SaveToFile(path, mode);
}

std::string Table::ToStream() const {
  TableWriter w(schema);
  for (const auto& r : rows)
    if (!w.AddRow(r)) break;
  return w.ToStream();
}

// An unknown field or an out-of-range row gives 0 here, and Text gives empty text in the same
// cases, instead of failing.
int64_t Table::Int(size_t row, std::string_view field) const {
  int i = schema.IndexOf(field);
  if (i < 0 || row >= rows.size()) return 0;
  return AsInt(rows[row][i]);
}

std::string Table::Text(size_t row, std::string_view field) const {
  int i = schema.IndexOf(field);
  if (i < 0 || row >= rows.size()) return {};
  return AsText(rows[row][i]);
}

}  // namespace kovra
