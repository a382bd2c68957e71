// Where the tests find DuckDB, its stand-in and the stub libraries, and a small in-memory DuckDB
// connection driven through a loaded table, for asking the real library how it classifies
// statements.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "duckdb_error.hpp"
#include "ffi.hpp"
#include "temp_directory.hpp"

namespace quillmere::analytical::testing {

#if defined(QUILLMERE_TEST_DUCKDB_LIBRARY)
// The DuckDB library the set-up installed, as the build recorded it. The ThreadSanitizer
// configuration has none: it cannot see into that library (see cmake/Targets.cmake).
inline std::string duckdb_library_path() { return QUILLMERE_TEST_DUCKDB_LIBRARY; }
#endif
// The stand-in that runs scans from several workers at once, built with our sanitizers.
inline std::string stand_in_path() { return QUILLMERE_TEST_DUCKDB_STAND_IN; }
// The test tree's stand-ins: every entry of the table; all but
// `duckdb_replacement_scan_set_error`; that entry at address 0.
inline std::string complete_stub_path() { return QUILLMERE_TEST_DUCKDB_STUB_COMPLETE; }
inline std::string stub_lacking_last_entry_path() {
  return QUILLMERE_TEST_DUCKDB_STUB_LACKS_LAST_ENTRY;
}
inline std::string stub_with_last_entry_at_zero_path() {
  return QUILLMERE_TEST_DUCKDB_STUB_LAST_ENTRY_AT_ZERO;
}

using quillmere::testing::TempDirectory;

// An in-memory DuckDB database with one worker thread and one connection. Holds the table, and
// so the library, while it lives.
class DuckDbConnection {
 public:
  explicit DuckDbConnection(std::shared_ptr<const ffi::Api> api) : api_(std::move(api)) {
    ffi::duckdb_config config = nullptr;
    EXPECT_EQ(api_->duckdb_create_config(&config), ffi::kDuckDbSuccess);
    EXPECT_EQ(api_->duckdb_set_config(config, "threads", "1"), ffi::kDuckDbSuccess);
    char* error = nullptr;
    EXPECT_EQ(api_->duckdb_open_ext(nullptr, &database_, config, &error), ffi::kDuckDbSuccess)
        << (error != nullptr ? error : "");
    if (error != nullptr) api_->duckdb_free(error);
    api_->duckdb_destroy_config(&config);
    EXPECT_EQ(api_->duckdb_connect(database_, &connection_), ffi::kDuckDbSuccess);
  }
  DuckDbConnection(const DuckDbConnection&) = delete;
  DuckDbConnection& operator=(const DuckDbConnection&) = delete;
  ~DuckDbConnection() {
    if (connection_ != nullptr) api_->duckdb_disconnect(&connection_);
    if (database_ != nullptr) api_->duckdb_close(&database_);
  }

  const ffi::Api& api() const { return *api_; }

  // The statement type DuckDB gives `sql` once prepared, or its prepare error's text.
  std::expected<ffi::duckdb_statement_type, std::string> statement_type(const std::string& sql) {
    ffi::duckdb_prepared_statement statement = nullptr;
    std::expected<ffi::duckdb_statement_type, std::string> type;
    if (api_->duckdb_prepare(connection_, sql.c_str(), &statement) == ffi::kDuckDbSuccess) {
      type = api_->duckdb_prepared_statement_type(statement);
    } else {
      const char* error = statement != nullptr ? api_->duckdb_prepare_error(statement) : nullptr;
      type = std::unexpected(error != nullptr ? error : "no error text");
    }
    api_->duckdb_destroy_prepare(&statement);
    return type;
  }

  // Runs `sql`; its error text when it fails.
  std::expected<void, std::string> run(const std::string& sql) {
    ffi::duckdb_result result{};
    std::expected<void, std::string> outcome;
    if (api_->duckdb_query(connection_, sql.c_str(), &result) != ffi::kDuckDbSuccess) {
      const char* error = api_->duckdb_result_error(&result);
      outcome = std::unexpected(error != nullptr ? error : "no error text");
    }
    api_->duckdb_destroy_result(&result);
    return outcome;
  }

 private:
  std::shared_ptr<const ffi::Api> api_;
  ffi::duckdb_database database_ = nullptr;
  ffi::duckdb_connection connection_ = nullptr;
};

}  // namespace quillmere::analytical::testing
