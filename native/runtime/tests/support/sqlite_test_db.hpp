// Real SQLite databases for connection tests: a fresh temporary directory per fixture, removed
// with everything in it when the fixture ends, and small helpers to build bindings and to read
// errors. Connections open on SQLite's default VFS.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "sql.hpp"
#include "sqlite_connection.hpp"

namespace quillmere::testing {

class TempDirectory {
 public:
  TempDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") /
                           "quillmere-sqlite-XXXXXX")
                              .string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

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
