// Real SQLite databases for connection tests: a fresh temporary directory per fixture, removed
// with everything in it when the fixture ends, and small helpers to build bindings and to read
// errors. Connections open on SQLite's default VFS.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "sql.hpp"
#include "sqlite3.h"
#include "sqlite_connection.hpp"
#include "temp_directory.hpp"

namespace quillmere::testing {

// The first column of `sql`'s rows, as text, over `image` (whole pages of a main database file)
// written out under `directory` as an ordinary database file and opened with SQLite's default VFS.
// Fails the test when the file cannot be written, opened or queried.
inline std::vector<std::string> query_database_image(const TempDirectory& directory,
                                                     const std::vector<std::uint8_t>& image,
                                                     const std::string& sql) {
  std::vector<std::string> values;
  // A fresh file each time: SQLite leaves its own WAL beside the one it opened.
  static std::atomic<std::uint64_t> images{0};
  const std::string file = directory.file("image-" + std::to_string(images++) + ".db");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) {
      ADD_FAILURE() << "cannot write " << file;
      return values;
    }
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return values;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
    }
    if (stepped != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  return values;
}

inline SqliteBindings no_bindings() { return SqliteBindings::positional(); }

inline SqliteBindings positional(std::vector<SqliteValue> values) {
  return SqliteBindings::positional(std::move(values));
}

inline SqliteBindings named(std::vector<std::pair<std::string, SqliteValue>> entries) {
  SqliteBindings::Named map;
  for (auto& [name, value] : entries) map.emplace(std::move(name), std::move(value));
  return SqliteBindings::named(std::move(map));
}

// The message of a failed result, or a marker that makes a comparison fail readably.
template <typename T>
std::string error_message(const Result<T>& result) {
  return result ? std::string("<succeeded>") : result.error().message();
}

template <typename T>
ErrorKind error_kind(const Result<T>& result) {
  return result ? ErrorKind::InternalFailure : result.error().kind();
}

// A test with one database file in its own temporary directory.
class SqliteDatabaseTest : public ::testing::Test {
 protected:
  SqliteConfig config() const { return SqliteConfig{directory_.file("test.db"), std::nullopt}; }

  // Opens the profile connection on the fixture's database; the test fails if it cannot.
  SqliteConnection open(bool wal = false, bool exact_revision = false) {
    auto connection = SqliteConnection::open_with_access(config(), wal, exact_revision);
    if (!connection) {
      ADD_FAILURE() << "open failed: " << connection.error().message();
      std::abort();
    }
    return std::move(*connection);
  }

  // Runs one statement and fails the test if it fails.
  static SqliteRows run(SqliteConnection& connection, const std::string& sql,
                        const SqliteBindings& bindings = no_bindings()) {
    auto rows = connection.execute(sql, bindings);
    EXPECT_TRUE(rows) << sql << ": " << error_message(rows);
    return rows ? std::move(*rows) : SqliteRows{};
  }

  // The number of rows in `table`; -1, with the test failed, when they cannot be counted.
  static std::int64_t row_count(SqliteConnection& connection, const std::string& table) {
    const SqliteRows rows = run(connection, "SELECT count(*) FROM " + table);
    return rows.rows.empty() ? -1 : *rows.rows[0][0].as_integer();
  }

  TempDirectory directory_;
};

}  // namespace quillmere::testing
