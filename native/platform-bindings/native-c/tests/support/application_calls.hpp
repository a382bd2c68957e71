// Calls of the application interface as a host makes them, for the tests of connections,
// transactions and statement inspection: each helper passes a fresh error record and answers the
// failure it reports (an empty code for success), so a table of cases can compare outcomes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application_errors.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi::test {

inline const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The failure a call reported; all fields empty when it succeeded.
inline Failure outcome(std::uint32_t result, ErrorRecord& error) {
  if (result == 0 && error.raw().category == 0) return {};
  Failure failure = error.take();
  if (result == 0) failure.message = "returned 0 with an error: " + failure.message;
  return failure;
}

inline bool ok(const Failure& failure) { return failure.code.empty() && failure.category == 0; }

// Manual sync, so that nothing runs behind a test's back.
inline QuillmereOpenOptionsV1 manual_open_options() {
  QuillmereOpenOptionsV1 options;
  quillmere_open_options_init_v1(&options);
  options.sync_policy.mode = 2;
  return options;
}

inline std::uint64_t open_database(const std::filesystem::path& path) {
  const std::string text = path.string();
  const QuillmereOpenOptionsV1 options = manual_open_options();
  std::uint64_t database = 0;
  ErrorRecord error;
  EXPECT_TRUE(succeeded(
      quillmere_open_v1(bytes(text), text.size(), 0, &options, &database, error.get()), error));
  return database;
}

inline std::uint64_t connect(std::uint64_t database) {
  std::uint64_t connection = 0;
  ErrorRecord error;
  EXPECT_TRUE(succeeded(quillmere_database_connect_v1(database, nullptr, &connection, error.get()),
                        error));
  return connection;
}

inline Failure database_execute(std::uint64_t database, std::string_view sql) {
  QuillmereExecuteResultV1 result;
  ErrorRecord error;
  return outcome(quillmere_database_execute_v1(database, bytes(sql), sql.size(), nullptr, &result,
                                               sizeof result, error.get()),
                 error);
}

inline Failure connection_execute(std::uint64_t connection, std::string_view sql) {
  QuillmereExecuteResultV1 result;
  ErrorRecord error;
  return outcome(quillmere_connection_execute_v1(connection, bytes(sql), sql.size(), nullptr,
                                                 &result, sizeof result, error.get()),
                 error);
}

// The number of rows of a rows handle, which is then released.
inline std::uint64_t take_row_count(std::uint64_t rows) {
  std::uint64_t count = ~0ull;
  ErrorRecord error;
  EXPECT_TRUE(succeeded(quillmere_rows_row_count_v1(rows, &count, error.get()), error));
  EXPECT_TRUE(succeeded(quillmere_rows_release_v1(rows, error.get()), error));
  return count;
}

// The column names of a rows handle, which stays registered.
inline std::vector<std::string> column_names(std::uint64_t rows) {
  std::uint64_t count = 0;
  ErrorRecord error;
  EXPECT_TRUE(succeeded(quillmere_rows_column_name_count_v1(rows, &count, error.get()), error));
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < count; ++i) {
    QuillmereTextSliceV1 name{};
    EXPECT_TRUE(succeeded(quillmere_rows_column_name_v1(rows, i, &name, error.get()), error));
    names.emplace_back(reinterpret_cast<const char*>(name.data), name.len);
  }
  return names;
}

// Rows that `sql` returns on a connection.
inline std::uint64_t connection_count_rows(std::uint64_t connection, std::string_view sql) {
  std::uint64_t rows = 0;
  ErrorRecord error;
  EXPECT_TRUE(succeeded(quillmere_connection_query_v1(connection, bytes(sql), sql.size(), nullptr,
                                                      &rows, error.get()),
                        error));
  return rows == 0 ? ~0ull : take_row_count(rows);
}

// The first column's integers of a query on a database, read through the rows exports.
inline std::vector<std::int64_t> first_column_integers(std::uint64_t database,
                                                       std::string_view sql) {
  std::uint64_t rows = 0;
  ErrorRecord error;
  EXPECT_TRUE(succeeded(
      quillmere_database_query_v1(database, bytes(sql), sql.size(), nullptr, &rows, error.get()),
      error));
  std::vector<std::int64_t> values;
  std::uint64_t count = 0;
  EXPECT_EQ(quillmere_rows_row_count_v1(rows, &count, nullptr), 0u);
  for (std::uint64_t row = 0; row < count; ++row) {
    QuillmereValueV1 value;
    EXPECT_EQ(quillmere_rows_value_v1(rows, row, 0, &value, sizeof(value), nullptr), 0u);
    values.push_back(value.integer_value);
  }
  EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
  return values;
}

// The kind of a sync's result, released; 0, with the test failed, when the sync failed.
inline std::uint32_t sync_kind(std::uint64_t database) {
  QuillmereSyncResultV1 result;
  ErrorRecord error;
  if (!succeeded(quillmere_database_sync_v1(database, &result, sizeof result, error.get()),
                 error)) {
    ADD_FAILURE() << "sync failed";
    return 0;
  }
  const std::uint32_t kind = result.kind;
  EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);
  return kind;
}

// The failures that threads of a test did not expect, gathered for one check at the end.
class Recorder {
 public:
  void unexpected(const std::string& step, const Failure& failure) {
    std::lock_guard lock(mutex_);
    failures_.push_back(step + ": " + failure.code + ": " + failure.message);
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

inline Failure close_connection(std::uint64_t connection) {
  ErrorRecord error;
  return outcome(quillmere_connection_close_v1(connection, error.get()), error);
}

inline Failure release_connection(std::uint64_t connection) {
  ErrorRecord error;
  return outcome(quillmere_connection_release_v1(connection, error.get()), error);
}

inline Failure close_database(std::uint64_t database) {
  ErrorRecord error;
  return outcome(quillmere_database_close_v1(database, error.get()), error);
}

inline Failure release_database(std::uint64_t database) {
  ErrorRecord error;
  return outcome(quillmere_database_release_v1(database, error.get()), error);
}

// Closes and releases a database handle; each step must succeed.
inline void end_database(std::uint64_t database) {
  ErrorRecord error;
  EXPECT_TRUE(succeeded(quillmere_database_close_v1(database, error.get()), error));
  EXPECT_TRUE(succeeded(quillmere_database_release_v1(database, error.get()), error));
}

// A remote over the directory bucket at `path`; 0, with the test failed, when the open fails.
inline std::uint64_t open_directory_remote(const std::string& path) {
  std::uint64_t remote = 0;
  ErrorRecord error;
  EXPECT_TRUE(succeeded(
      quillmere_remote_from_directory_v1(bytes(path), path.size(), nullptr, &remote, error.get()),
      error));
  return remote;
}

// A database holding the empty table t(id INTEGER PRIMARY KEY, v TEXT) that the SQL-export tests
// use. 0, with the test failed, when either step fails; the database is then closed and released.
inline std::uint64_t open_database_with_table(const std::filesystem::path& path) {
  const std::uint64_t database = open_database(path);
  if (database == 0) return 0;
  const Failure created =
      database_execute(database, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  EXPECT_TRUE(ok(created)) << created.message;
  if (ok(created)) return database;
  (void)close_database(database);
  (void)release_database(database);
  return 0;
}

}  // namespace quillmere::application_abi::test
