#pragma once

// The SQLite peer of the benchmarks that race it: one connection to a database file, SQL
// run whole, and statements prepared once and stepped many times. Any SQLite error ends
// the benchmark with its message: a peer that failed has no figure to give.

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &stmt_, nullptr) != SQLITE_OK)
      fail(sql);
  }
  ~SqliteStatement() { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  void bind(int i, std::string_view text) {
    if (sqlite3_bind_text(stmt_, i, text.data(), int(text.size()), SQLITE_STATIC) != SQLITE_OK)
      fail("bind");
  }
  void bind(int i, int64_t value) {
    if (sqlite3_bind_int64(stmt_, i, value) != SQLITE_OK) fail("bind");
  }
  // One step: true for a row, false at the end.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail("step");
    return false;
  }
  // Steps to the end and makes the statement ready for new bindings; returns the rows.
  int64_t run() {
    int64_t rows = 0;
    while (step()) ++rows;
    sqlite3_reset(stmt_);
    return rows;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    fmt::print(stderr, "sqlite peer: {}: {}\n", what, sqlite3_errmsg(db_));
    std::abort();
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
 public:
  explicit SqliteDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      fmt::print(stderr, "sqlite peer: cannot open {}\n", path);
      std::abort();
    }
  }
  ~SqliteDb() { sqlite3_close(db_); }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      fmt::print(stderr, "sqlite peer: {} in: {}\n", error ? error : "?", sql);
      std::abort();
    }
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace bench
