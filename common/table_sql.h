// The SQLite pieces the table reader, the table writer and the table store
// share: one way to quote a name, open outside data safely, and turn cells
// into values and back.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/table.h"

namespace kovra::tablesql {

std::string Quote(std::string_view name);
bool IsNumeric(FieldType t);
bool Exec(sqlite3* db, const std::string& sql);
// Data read from outside is opened with SQLite's defensive settings.
void Harden(sqlite3* db);
// Column `c` of the current row as the field's type; c < 0 or NULL gives
// the field's default.
void ReadCell(sqlite3_stmt* st, int c, const FieldDef& f, TableValue& cell);
// Binds a value as the field stores it (text cut to its width; the cut copy
// lives in `cut` until the statement has run).
void BindCell(sqlite3_stmt* st, int idx, const FieldDef& f, const TableValue& v, std::vector<std::string>& cut);

// CREATE TABLE of the rows table "records" with the schema's declared types.
std::string CreateRowsSql(const TableSchema& schema);

}  // namespace kovra::tablesql
