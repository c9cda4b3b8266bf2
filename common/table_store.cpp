/*
 * Keeps one SQLite connection on a table file and reads and changes its rows in place.
 * OpenForWriting or OpenForReading opens the file, and both end in Prepare, which builds the
 * select list and the prepared statements that later calls reuse. A failure in any of them drops
 * the connection, so IsOpen turns false. Reads go through ReadRow, which turns columns 1 onward of
 * a selected row into the schema's fields; column 0 is the rowid. Changes need Begin first, then
 * Put, Delete or SetProperty, then Commit or Rollback; the inTransaction flag gates them and lets
 * ReadAll join a running transaction instead of opening its own.
 */
#include "common/table_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "common/durable_file.h"
#include "common/routines.h"
#include "common/table_sql.h"

namespace kovra {

using namespace tablesql;

namespace {

// Key is the primary key, so the INSERT OR REPLACE prepared for SetProperty overwrites a key's
// value rather than adding a second row.
constexpr const char* kPropertiesSql = "CREATE TABLE IF NOT EXISTS properties (key TEXT PRIMARY KEY, value TEXT)";
// Pages the connection keeps cached: enough for the pages a save touches,
// small beside the table (a million rows take some hundreds of MB on disk).
constexpr const char* kCacheSql = "PRAGMA cache_size=-8192";

// Owns one prepared statement and finalizes it when it goes out of scope; sqlite3_finalize accepts
// a null pointer, so a Statement that was never prepared needs no check.
struct Statement {
  sqlite3_stmt* st = nullptr;
  ~Statement() { sqlite3_finalize(st); }
  // Resetting makes the statement ready to step again, and clearing the bindings sets every
  // parameter back to NULL, so a reused statement never carries a value from its previous run.
  void Reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

}  // namespace

// The header only declares this type, so SQLite types stay out of it; resetting db_ closes the
// connection and finalizes all six statements at once.
struct TableStore::Db {
  sqlite3* db = nullptr;
  // Where each schema field sits in a selected row (the row number first).
  std::vector<int> source;
  std::string selectList;  // rowid, then the schema's columns (NULL for one the file lacks)
  // update, insert, remove and setProperty are prepared only on a writable connection, and
  // byLookup only when a lookup column is named; a null st is how callers tell that a statement is
  // absent.
  Statement update, insert, remove, setProperty, byRowid, byLookup;
  // Set by Begin and cleared by Commit or Rollback; Put, Delete and SetProperty refuse to run
  // without it.
  bool inTransaction = false;
  // Remembers that Begin raised synchronous to FULL, so Commit and Rollback put it back to NORMAL.
  bool durable = false;
  // Deferred until the prepared statements (members) are finalized.
  ~Db() { sqlite3_close_v2(db); }
};

TableStore::TableStore() = default;
// A transaction still open when the store goes away is rolled back, so nothing uncommitted reaches
// the file.
TableStore::~TableStore() {
  if (db_ && db_->inTransaction) Rollback();
}

// db_ is set only by an open that got a connection, and every later failure resets it.
bool TableStore::IsOpen() const { return db_ && db_->db; }

// The steps run in order: the file is created, then opened, then given its page size while still
// empty, then put in WAL mode, then given its tables, any added columns and the index, and Prepare
// runs last. Any failure returns false with error_ set and leaves the store closed.
bool TableStore::OpenForWriting(const std::string& path, const TableSchema& schema,
                                const std::string& lookupColumn, bool create) {
  // Any earlier connection is closed before the new one is tried, so a failed open leaves the
  // store closed rather than on the old file.
  db_.reset();
  schema_ = schema;
  lookup_ = lookupColumn;
  struct stat st {};
  // Whether the file was there decides three later steps: creating it at mode 0600, setting the
  // page size, and creating the tables.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && !create) {
    error_ = "missing";
    return false;
  }
  if (!exists) {
    // Created empty at 0600 first: SQLite gives its -wal and -shm files the
    // database file's mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A file that appeared since the stat also fails here, because O_EXCL refuses an existing
    // file.
    if (fd < 0) {
      error_ = "cannot create";
      return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  auto d = std::make_unique<Db>();
  // SQLITE_OPEN_READWRITE without SQLITE_OPEN_CREATE means SQLite never creates the file itself,
  // which is why the empty file is made above.
  if (sqlite3_open_v2(path.c_str(), &d->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails; the handle carries the message
    // and is closed together with d.
    error_ = d->db ? sqlite3_errmsg(d->db) : "cannot open";
    return false;
  }
  Harden(d->db);
  // Waits up to 10 s for a lock held by another connection before a statement reports busy.
  sqlite3_busy_timeout(d->db, 10000);
  sqlite3 *db = d->db;
  // A page size takes effect only before the first table is written, so it is set only on a file
  // that was just created.
  if (!exists && !Exec(db, "PRAGMA page_size=16384")) {
    error_ = sqlite3_errmsg(db);
    return false;
  }
  // The log mode is a property of the file: readers then never block a save
  // and a save never waits for a reader.
  if (!Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, "PRAGMA synchronous=NORMAL") || !Exec(db, kCacheSql)) {
    error_ = sqlite3_errmsg(db);
    return false;
  }
  // Handed to db_ before the schema work, so later failures can close it with db_.reset().
  db_ = std::move(d);
  if (!exists) {
    // Both tables are created in one transaction, so a failure leaves no half-made layout.
    if (!Exec(db, "BEGIN") || !Exec(db, CreateRowsSql(schema_)) || !Exec(db, kPropertiesSql) ||
        !Exec(db, "COMMIT")) {
      error_ = sqlite3_errmsg(db);
      db_.reset();
      return false;
    }
  }
  // What the file holds: a column the schema names and the file lacks is
  // added (an older layout), so every save writes every field.
  std::set<std::string> have;
  {
    Statement cols;
    // A file without a records table yields no rows here, which becomes "not a table" below.
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('records')", -1, &cols.st, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db);
      db_.reset();
      return false;
    }
    while (sqlite3_step(cols.st) == SQLITE_ROW)
      have.insert(ToLower(reinterpret_cast<const char*>(sqlite3_column_text(cols.st, 0))));
  }
  if (have.empty()) {
    error_ = "not a table";
    db_.reset();
    return false;
  }
  // An added column gets the schema's declared type; existing rows hold NULL there, and ReadCell
  // turns that into the field's default.
  for (const auto& f : schema_.fields)
    if (!have.count(ToLower(f.name)) &&
        !Exec(db, "ALTER TABLE records ADD COLUMN " + Quote(f.name) + " " + DeclaredType(f))) {
      error_ = sqlite3_errmsg(db);
      db_.reset();
      return false;
    }
  // The index name comes from the column: with Q for Quote, lookup id gives Q(records_by_id). A
  // later open with the same column therefore finds the index and creates nothing.
  if (!Exec(db, kPropertiesSql) ||
      (!lookup_.empty() &&
       !Exec(db, "CREATE INDEX IF NOT EXISTS " + Quote("records_by_" + lookup_) + " ON records (" + Quote(lookup_) + ")"))) {
    error_ = sqlite3_errmsg(db);
    db_.reset();
    return false;
  }
  return Prepare();
}

// The connection is read-only, so no file is created and no column is added, and Prepare skips the
// changing statements, which makes Begin refuse later. A failed cache-size setting is not treated
// as an error here.
bool TableStore::OpenForReading(const std::string& path, const TableSchema& schema, const std::string& lookupColumn) {
  db_.reset();
  schema_ = schema;
  lookup_ = lookupColumn;
  auto d = std::make_unique<Db>();
  if (sqlite3_open_v2(path.c_str(), &d->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error_ = d->db ? sqlite3_errmsg(d->db) : "cannot open";
    return false;
  }
  Harden(d->db);
  sqlite3_busy_timeout(d->db, 10000);
  Exec(d->db, kCacheSql);
  db_ = std::move(d);
  return Prepare();
}

// Builds every statement in the schema's field order. Parameter ?1 is always the rowid and field i
// binds to ?(i+2), so UPDATE and INSERT share one binding routine in Put. With Q for Quote, fields
// a and b give UPDATE records SET Q(a)=?2, Q(b)=?3 WHERE rowid=?1 and INSERT INTO records (rowid,
// Q(a), Q(b)) VALUES (?1, ?2, ?3).
bool TableStore::Prepare() {
  sqlite3* db = db_->db;
  std::set<std::string> have;
  {
    Statement cols;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('records')", -1, &cols.st, nullptr) == SQLITE_OK)
      while (sqlite3_step(cols.st) == SQLITE_ROW)
        have.insert(ToLower(reinterpret_cast<const char*>(sqlite3_column_text(cols.st, 0))));
  }
  if (have.empty()) {
    error_ = "not a table";
    db_.reset();
    return false;
  }
  db_->selectList = "rowid";
  std::string set, names, marks;
  int written = 0;
  for (size_t i = 0; i < schema_.fields.size(); ++i) {
    const std::string q = Quote(schema_.fields[i].name);
    // A field the file lacks selects the literal NULL, so a read-only store can open an older
    // file; ReadCell gives such a field its default.
    db_->selectList += ", " + (have.count(ToLower(schema_.fields[i].name)) ? q : std::string("NULL"));
    db_->source.push_back(static_cast<int>(i) + 1);
    std::string mark = "?" + std::to_string(i + 2);
    set += (written ? ", " : "") + q + "=" + mark;
    names += ", " + q;
    marks += ", " + mark;
    ++written;
  }
  auto prep = [&](Statement& s, const std::string& sql) {
    // SQLITE_PREPARE_PERSISTENT tells SQLite that these statements are kept and reused for the
    // connection's whole life.
    return sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s.st, nullptr) == SQLITE_OK;
  };
  bool ok = prep(db_->byRowid, "SELECT " + db_->selectList + " FROM records WHERE rowid=?1") &&
            (lookup_.empty() || prep(db_->byLookup, "SELECT " + db_->selectList + " FROM records WHERE " +
                                                         Quote(lookup_) + "=?1 ORDER BY rowid"));
  // sqlite3_db_readonly returns nonzero for a read-only main database, and the writing statements
  // then stay null.
  if (ok && !sqlite3_db_readonly(db, "main")) {
    ok = prep(db_->update, "UPDATE records SET " + set + " WHERE rowid=?1") &&
         prep(db_->insert, "INSERT INTO records (rowid" + names + ") VALUES (?1" + marks + ")") &&
         prep(db_->remove, "DELETE FROM records WHERE rowid=?1") &&
         prep(db_->setProperty, "INSERT OR REPLACE INTO properties VALUES (?1, ?2)");
  }
  if (!ok) {
    error_ = sqlite3_errmsg(db);
    db_.reset();
    return false;
  }
  return true;
}

namespace {

// Resizes row to the schema's length and fills field i from column i+1, because column 0 is the
// rowid that every select list starts with; a reused row is overwritten field by field.
void ReadRow(sqlite3_stmt* st, const TableSchema& schema, TableRow& row) {
  row.resize(schema.fields.size());
  for (size_t i = 0; i < schema.fields.size(); ++i) ReadCell(st, static_cast<int>(i) + 1, schema.fields[i], row[i]);
}

}  // namespace

// Reads properties and rows inside one transaction, so both come from the same snapshot even while
// another connection commits. Inside a caller's transaction it sees what that transaction sees and
// leaves the commit to the caller. A failed properties query is skipped, and only the rows query
// decides the result. All rows pass to onRow through one reused TableRow, so onRow must copy
// whatever it keeps.
bool TableStore::ReadAll(const std::function<void(int64_t, const TableRow&)>& onRow,
                         std::map<std::string, std::string>* properties) {
  if (!IsOpen()) return false;
  sqlite3* db = db_->db;
  bool own = !db_->inTransaction;
  if (own && !Exec(db, "BEGIN")) return false;
  bool ok = true;
  if (properties) {
    Statement p;
    if (sqlite3_prepare_v2(db, "SELECT key, value FROM properties", -1, &p.st, nullptr) == SQLITE_OK)
      while (sqlite3_step(p.st) == SQLITE_ROW) {
        auto* k = reinterpret_cast<const char*>(sqlite3_column_text(p.st, 0));
        auto* v = reinterpret_cast<const char*>(sqlite3_column_text(p.st, 1));
        // A row with a NULL key is skipped, and a NULL value is stored as an empty string.
        if (k) (*properties)[k] = v ? v : "";
      }
  }
  Statement s;
  if (sqlite3_prepare_v2(db, ("SELECT " + db_->selectList + " FROM records ORDER BY rowid").c_str(), -1, &s.st,
                         nullptr) != SQLITE_OK) {
    ok = false;
  } else {
    TableRow row;
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      ReadRow(s.st, schema_, row);
      onRow(sqlite3_column_int64(s.st, 0), row);
    }
    // Stepping stops at the first result that is not a row; only SQLITE_DONE means every row was
    // delivered.
    ok = rc == SQLITE_DONE;
  }
  if (own) Exec(db, "COMMIT");
  return ok;
}

// The result is empty both when nothing matches and when the store has no lookup column. The
// shared statement is reset afterwards so the next call can bind it again.
std::vector<std::pair<int64_t, TableRow>> TableStore::FindByLookup(int64_t value) {
  std::vector<std::pair<int64_t, TableRow>> out;
  if (!IsOpen() || !db_->byLookup.st) return out;
  sqlite3_stmt* st = db_->byLookup.st;
  sqlite3_bind_int64(st, 1, value);
  while (sqlite3_step(st) == SQLITE_ROW) {
    TableRow row;
    ReadRow(st, schema_, row);
    out.emplace_back(sqlite3_column_int64(st, 0), std::move(row));
  }
  db_->byLookup.Reset();
  return out;
}

// Only a column the schema names is accepted, so the quoted name always refers to a known field.
// The statement is prepared on each call because the column varies, and any failure ends the call
// with no rows.
void TableStore::ForEachWhereText(const std::string& column, const std::string& value,
                                  const std::function<void(int64_t, const TableRow&)>& onRow) {
  if (!IsOpen() || schema_.IndexOf(column) < 0) return;
  Statement s;
  std::string sql = "SELECT " + db_->selectList + " FROM records WHERE " + Quote(column) + "=?1 ORDER BY rowid";
  if (sqlite3_prepare_v2(db_->db, sql.c_str(), -1, &s.st, nullptr) != SQLITE_OK) return;
  sqlite3_bind_text(s.st, 1, value.c_str(), -1, SQLITE_TRANSIENT);
  TableRow row;
  while (sqlite3_step(s.st) == SQLITE_ROW) {
    ReadRow(s.st, schema_, row);
    onRow(sqlite3_column_int64(s.st, 0), row);
  }
}

// Uses the prepared byRowid statement; gives nullopt both when the store is closed and when no row
// has that number.
std::optional<TableRow> TableStore::Row(int64_t rowid) {
  if (!IsOpen()) return std::nullopt;
  sqlite3_stmt* st = db_->byRowid.st;
  sqlite3_bind_int64(st, 1, rowid);
  std::optional<TableRow> out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    out.emplace();
    ReadRow(st, schema_, *out);
  }
  db_->byRowid.Reset();
  return out;
}

// max(rowid) of an empty table is NULL, which sqlite3_column_int64 reads as 0, so an empty table,
// a closed store and a failed query all give 0.
int64_t TableStore::MaxRowid() {
  if (!IsOpen()) return 0;
  Statement s;
  int64_t max = 0;
  if (sqlite3_prepare_v2(db_->db, "SELECT max(rowid) FROM records", -1, &s.st, nullptr) == SQLITE_OK &&
      sqlite3_step(s.st) == SQLITE_ROW)
    max = sqlite3_column_int64(s.st, 0);
  return max;
}

// Refuses on a read-only store, which has no update statement, and on a nested call. BEGIN
// IMMEDIATE takes the write lock at once, so a busy file fails here, after the busy timeout,
// rather than in the middle of Put.
bool TableStore::Begin(bool durable) {
  if (!IsOpen() || !db_->update.st || db_->inTransaction) return false;
  // The level can only change outside a transaction; FULL syncs the log at
  // the commit, and with it every commit before this one.
  db_->durable = durable;
  if (durable) Exec(db_->db, "PRAGMA synchronous=FULL");
  if (!Exec(db_->db, "BEGIN IMMEDIATE")) {
    // A failed begin restores NORMAL itself, because no Commit or Rollback will follow.
    if (durable) Exec(db_->db, "PRAGMA synchronous=NORMAL");
    error_ = sqlite3_errmsg(db_->db);
    return false;
  }
  db_->inTransaction = true;
  return true;
}

// Tries UPDATE first, and only when that changed no row binds the same values again for INSERT
// under the given rowid. A row shorter than the schema binds each missing field's default: a
// 3-field schema and a 2-cell row bind the third field's def. cut is reserved to the field count
// up front, so cut copies added during one bind do not move the ones bound before them.
bool TableStore::Put(int64_t rowid, const TableRow& row) {
  if (!IsOpen() || !db_->inTransaction) return false;
  std::vector<std::string> cut;
  cut.reserve(schema_.fields.size());
  auto bind = [&](sqlite3_stmt* st) {
    sqlite3_bind_int64(st, 1, rowid);
    for (size_t i = 0; i < schema_.fields.size(); ++i) {
      const FieldDef& f = schema_.fields[i];
      BindCell(st, static_cast<int>(i) + 2, f, i < row.size() ? row[i] : f.def, cut);
    }
  };
  bind(db_->update.st);
  bool ok = sqlite3_step(db_->update.st) == SQLITE_DONE;
  // sqlite3_changes counts the rows the last statement changed, so 0 here means no row had this
  // rowid.
  bool updated = ok && sqlite3_changes(db_->db) > 0;
  db_->update.Reset();
  if (ok && !updated) {
    bind(db_->insert.st);
    ok = sqlite3_step(db_->insert.st) == SQLITE_DONE;
    db_->insert.Reset();
  }
  if (!ok) error_ = sqlite3_errmsg(db_->db);
  return ok;
}

// Deleting a rowid that is not there still succeeds, because DELETE then finishes with no change.
bool TableStore::Delete(int64_t rowid) {
  if (!IsOpen() || !db_->inTransaction) return false;
  sqlite3_bind_int64(db_->remove.st, 1, rowid);
  bool ok = sqlite3_step(db_->remove.st) == SQLITE_DONE;
  db_->remove.Reset();
  if (!ok) error_ = sqlite3_errmsg(db_->db);
  return ok;
}

// Replaces any earlier value for the key. SQLITE_TRANSIENT makes SQLite copy both texts at bind
// time, so key and value need not outlive the call.
bool TableStore::SetProperty(const std::string& key, const std::string& value) {
  if (!IsOpen() || !db_->inTransaction) return false;
  sqlite3_stmt* st = db_->setProperty.st;
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  db_->setProperty.Reset();
  if (!ok) error_ = sqlite3_errmsg(db_->db);
  return ok;
}

bool TableStore::Commit() {
  if (!IsOpen() || !db_->inTransaction) return false;
  sqlite3* db = db_->db;
  // A failed COMMIT is rolled back, so the store leaves the transaction either way; the error text
  // is taken first, before ROLLBACK can change SQLite's message.
  if (!Exec(db, "COMMIT")) {
    error_ = sqlite3_errmsg(db);
    Rollback();
    return false;
  }
  db_->inTransaction = false;
  // Synchronous goes back to NORMAL only after the commit, so the FULL setting covered that
  // commit's sync.
  if (db_->durable) Exec(db, "PRAGMA synchronous=NORMAL");
  return true;
}

// Does nothing outside a transaction, so the destructor and Commit can both call it without
// checking.
void TableStore::Rollback() {
  if (!IsOpen() || !db_->inTransaction) return;
  Exec(db_->db, "ROLLBACK");
  db_->inTransaction = false;
  if (db_->durable) Exec(db_->db, "PRAGMA synchronous=NORMAL");
}

}  // namespace kovra
