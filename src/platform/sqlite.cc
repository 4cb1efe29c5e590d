/*
 * Thin owning wrappers over the SQLite C API. SqliteDb owns a connection, and prepare hands out
 * SqliteStatement objects carrying that connection's handle. Each failing call becomes a
 * SqliteError with the connection's sqlite3_errmsg text. A statement keeps the raw db pointer to
 * fetch that text. Column readers return SQLite's conversions of the current row after step has
 * returned true.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace gv {

// ---- statement ----

SqliteStatement::~SqliteStatement() { sqlite3_finalize(st_); }

// The moved-from statement gets a null handle, so its destructor's sqlite3_finalize does nothing.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), st_(std::exchange(other.st_, nullptr)) {}

void SqliteStatement::fail() const { throw SqliteError(sqlite3_errmsg(db_)); }

void SqliteStatement::bind(int index, long long value) {
  if (sqlite3_bind_int64(st_, index, value) != SQLITE_OK) fail();
}

bool SqliteStatement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY or a constraint error, throws; fail is noreturn, so
  // nothing falls through.
  fail();
}

int SqliteStatement::column_count() const { return sqlite3_column_count(st_); }

std::string SqliteStatement::column_name(int i) const {
  const char* name = sqlite3_column_name(st_, i);
  return name != nullptr ? name : "";
}

SqliteType SqliteStatement::column_type(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return SqliteType::integer;
    case SQLITE_FLOAT:
      return SqliteType::real;
    case SQLITE_TEXT:
      return SqliteType::text;
    case SQLITE_BLOB:
      return SqliteType::blob;
    default:
      return SqliteType::null;
  }
}

long long SqliteStatement::column_int(int i) const { return sqlite3_column_int64(st_, i); }

double SqliteStatement::column_double(int i) const { return sqlite3_column_double(st_, i); }

std::string SqliteStatement::column_bytes(int i) const {
  // The blob call leaves text as it is stored; the size comes after it.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
  const int n = sqlite3_column_bytes(st_, i);
  return p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// ---- database ----

SqliteDb::SqliteDb(const std::filesystem::path& path, Mode mode) {
  const int flags = mode == Mode::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // sqlite3_open_v2 may return a handle even on failure. Its message is then preferred over the
  // generic text for the code, and the handle is closed here because the destructor will not run
  // after the throw.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    throw SqliteError(why);
  }
}

SqliteDb::~SqliteDb() { sqlite3_close(db_); }

void SqliteDb::fail() const { throw SqliteError(sqlite3_errmsg(db_)); }

SqliteStatement SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // Passing the size lets the SQL come from a string_view without a terminating NUL; with a null
  // tail pointer, only the first statement is compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) fail();
  return SqliteStatement(db_, st);
}

void SqliteDb::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The error text SQLite allocated is copied before sqlite3_free releases it.
    const std::string why = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(why);
  }
}

}  // namespace gv
