#pragma once
// SQLite databases: one open handle and the statements prepared on it,
// closed and finalised by their destructors.
//
// Errors: SqliteError, whose text is SQLite's own message.
// Threads: a database and its statements are used by one thread at a time.
// Ownership: a statement must not outlive the database it was prepared on.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace gv {

class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class SqliteType { integer, real, text, blob, null };

// A prepared statement: bind, then step through its rows.
class SqliteStatement {
 public:
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement& operator=(SqliteStatement&&) = delete;

  // Binds the 1-based parameter `index`. Throws SqliteError.
  void bind(int index, long long value);
  // Runs to the next row: true with a row to read, false when the statement
  // is done. Throws SqliteError.
  bool step();

  // The current row's columns, numbered from 0.
  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::string column_name(int i) const;
  [[nodiscard]] SqliteType column_type(int i) const;
  [[nodiscard]] long long column_int(int i) const;
  [[nodiscard]] double column_double(int i) const;
  // A text's or blob's bytes as stored (numbers as SQLite writes them, ""
  // for NULL).
  [[nodiscard]] std::string column_bytes(int i) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* st) noexcept : db_(db), st_(st) {}
  [[noreturn]] void fail() const;

  sqlite3* db_;
  sqlite3_stmt* st_;
};

class SqliteDb {
 public:
  enum class Mode { read_only, read_write_create };

  // Opens the database file (":memory:" for a private database in memory).
  // Throws SqliteError with SQLite's message.
  SqliteDb(const std::filesystem::path& path, Mode mode);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Prepares one statement. Throws SqliteError.
  [[nodiscard]] SqliteStatement prepare(std::string_view sql);
  // Runs statements that return nothing the caller reads. Throws SqliteError.
  void exec(const std::string& sql);

 private:
  [[noreturn]] void fail() const;

  sqlite3* db_ = nullptr;
};

}  // namespace gv
