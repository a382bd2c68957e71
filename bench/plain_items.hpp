// The `items` table the statement benchmarks write, and their baseline: plain SQLite from the
// same amalgamation on its own file, WAL with synchronous=FULL and 65,536-byte pages as a
// quillmere database has, each statement prepared, bound, stepped and finalized.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmere::bench {

inline constexpr std::string_view kItemsCreate =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, value INTEGER NOT NULL, label TEXT NOT NULL)";
inline constexpr std::string_view kItemsInsert = "INSERT INTO items(value, label) VALUES (?, ?)";

inline std::string item_label(std::int64_t value) {
  return "item-" + std::to_string(value) + "-label";
}

inline void check_sqlite(int code, sqlite3* db, const char* what) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// Runs the query `sql`: prepared, stepped to the end with every column of every row read as text,
// and finalized. Answers the number of rows.
inline std::uint64_t query_every_row(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  check_sqlite(
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr), db,
      "prepare");
  int stepped = SQLITE_ROW;
  std::int64_t sum = 0;
  std::uint64_t count = 0;
  while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
    ++count;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      benchmark::DoNotOptimize(sqlite3_column_text(statement, column));
      sum += sqlite3_column_bytes(statement, column);
    }
  }
  sqlite3_finalize(statement);
  benchmark::DoNotOptimize(sum);
  check_sqlite(stepped, db, "query");
  return count;
}

// Opens (creating) `file` as the baseline: WAL, synchronous=FULL and 65,536-byte pages.
inline sqlite3* open_plain_database(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  check_sqlite(sqlite3_open_v2(file.string().c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
               db, "open plain database");
  for (const char* pragma :
       {"PRAGMA page_size=65536", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    check_sqlite(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), db, pragma);
  }
  return db;
}

class PlainItemsDatabase {
 public:
  // Opens (creating) `file` and creates the table.
  explicit PlainItemsDatabase(const std::filesystem::path& file)
      : db_(open_plain_database(file)) {
    execute(std::string(kItemsCreate).c_str());
  }
  PlainItemsDatabase(const PlainItemsDatabase&) = delete;
  PlainItemsDatabase& operator=(const PlainItemsDatabase&) = delete;
  ~PlainItemsDatabase() { sqlite3_close_v2(db_); }

  void execute(const char* sql) {
    check_sqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql);
  }

  sqlite3* handle() const { return db_; }

  void insert(std::int64_t value) {
    sqlite3_stmt* statement = nullptr;
    check_sqlite(sqlite3_prepare_v2(db_, kItemsInsert.data(),
                                    static_cast<int>(kItemsInsert.size()), &statement, nullptr),
                 db_, "prepare");
    const std::string label = item_label(value);
    sqlite3_bind_int64(statement, 1, value);
    sqlite3_bind_text(statement, 2, label.data(), static_cast<int>(label.size()), SQLITE_TRANSIENT);
    const int stepped = sqlite3_step(statement);
    sqlite3_finalize(statement);
    check_sqlite(stepped, db_, "insert");
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace quillmere::bench
