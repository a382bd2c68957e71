// Every (pointer, length) the runtime interface takes, in the shapes a careless or hostile host
// passes: a null pointer with a length, lengths no memory can have, a range that wraps past the last
// address, and a length over what the argument can ever be. Each is refused by status and message
// before a byte is read or a pointer formed from it (the suite runs under the address and
// undefined-behaviour sanitizers), and before any handle is looked up.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "export_calls.hpp"
#include "quillmere_runtime.h"
#include "sql_binary_format.hpp"
#include "unreadable_ranges.hpp"

namespace quillmere::export_slices_test {
namespace {

using testing::call_reply;
using testing::HostOpenOptions;
using testing::Reply;
using testing::kReadableBytes;
using testing::kTerabyte;
using testing::kUnreadableRanges;

// One export family: the export, what names the argument in refusals, the longest it may be (none
// for no limit of its own), and a call that passes the range as that argument.
struct Family {
  const char* name;
  const char* what;
  std::optional<std::uint64_t> limit;
  std::function<std::uint32_t(const std::uint8_t*, std::uint64_t, ErrorV1*)> pass;
};

constexpr const char* kSql = "SELECT 1";

const std::uint8_t* bytes(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

std::uint32_t execute(const std::uint8_t* sql, std::uint64_t sql_len, const std::uint8_t* bound,
                      std::uint64_t bound_len, ErrorV1* error) {
  BufferV1 rows{};
  return quillmere_runtime_session_execute_v1(0, sql, sql_len, bound, bound_len, &rows, error);
}

std::uint32_t duckdb_query(const std::uint8_t* sql, std::uint64_t sql_len,
                           const std::uint8_t* bound, std::uint64_t bound_len, ErrorV1* error) {
  BufferV1 result{};
  QuillmereRuntimeDuckDbQueryMetricsV1 metrics{};
  return quillmere_runtime_duckdb_query_bound_v1(0, sql, sql_len, bound, bound_len, &result,
                                                 &metrics, sizeof metrics, error);
}

// Opens a session whose options carry the range in one field.
std::function<std::uint32_t(const std::uint8_t*, std::uint64_t, ErrorV1*)> open_with(
    const std::uint8_t* OpenOptionsV1::* data, std::uint64_t OpenOptionsV1::* length) {
  return [data, length](const std::uint8_t* given, std::uint64_t given_len, ErrorV1* error) {
    HostOpenOptions options;
    options.record.*data = given;
    options.record.*length = given_len;
    std::uint64_t session = 0;
    return quillmere_runtime_session_open_v1(&options.record, &session, error);
  };
}

std::vector<Family> families() {
  constexpr std::uint64_t kSqlite = 2'147'483'647;
  constexpr std::uint64_t kPath = PATH_MAX - 1;
  return {
      {"execute", "sql", kSqlite,
       [](auto data, auto length, auto error) { return execute(data, length, nullptr, 0, error); }},
      {"statement readonly", "sql", kSqlite,
       [](auto data, auto length, auto error) {
         std::uint32_t readonly = 0;
         return quillmere_runtime_session_statement_readonly_v1(0, data, length, &readonly,
                                                                 error);
       }},
      {"transact", "statement call 0 SQL", kSqlite,
       [](auto data, auto length, auto error) {
         StatementCallV1 statement;
         quillmere_runtime_statement_call_init_v1(&statement);
         statement.sql = data;
         statement.sql_len = length;
         BufferV1 rows{};
         return quillmere_runtime_session_transact_v1(0, &statement, 1, 1, &rows, error);
       }},
      {"execute", "bindings", std::nullopt,
       [](auto data, auto length, auto error) {
         return execute(bytes(kSql), std::strlen(kSql), data, length, error);
       }},
      {"session open", "root", kPath, open_with(&OpenOptionsV1::root, &OpenOptionsV1::root_len)},
      {"session open", "database_path", kPath,
       open_with(&OpenOptionsV1::database_path, &OpenOptionsV1::database_path_len)},
      {"session open", "client_id", std::nullopt,
       open_with(&OpenOptionsV1::client_id, &OpenOptionsV1::client_id_len)},
      {"exchange open", "bucket root", kPath,
       [](auto data, auto length, auto error) {
         ExchangeOptionsV1 options;
         quillmere_runtime_exchange_options_init_v1(&options);
         std::uint64_t exchange = 0;
         return quillmere_runtime_exchange_open_filesystem_v1(&options, data, length, &exchange,
                                                              error);
       }},
      {"key rotation", "key-rotation client_id", std::nullopt,
       [](auto data, auto length, auto error) {
         KeyRotationOptionsV1 options;
         quillmere_runtime_key_rotation_options_init_v1(&options);
         options.new_key[0] = 1;
         options.client_id = data;
         options.client_id_len = length;
         KeyRotationReportV1 report{};
         return quillmere_runtime_rotate_encryption_key_v1(&options, 0, 0, &report, sizeof report,
                                                           error);
       }},
      {"DuckDB query", "DuckDB SQL", std::nullopt,
       [](auto data, auto length, auto error) {
         return duckdb_query(data, length, nullptr, 0, error);
       }},
      {"DuckDB query", "DuckDB bindings", std::nullopt,
       [](auto data, auto length, auto error) {
         return duckdb_query(bytes(kSql), std::strlen(kSql), data, length, error);
       }},
      {"DuckDB open", "DuckDB source", kPath,
       [](auto data, auto length, auto error) {
         QuillmereRuntimeDuckDbOptionsV1 options;
         quillmere_runtime_duckdb_options_init_v1(&options);
         options.library_source = data;
         options.library_source_len = length;
         std::uint64_t handle = 0;
         return quillmere_runtime_session_open_duckdb_v1(0, &options, &handle, error);
       }},
  };
}

TEST(ExportSlices, RangesNoHostCanReadAreBrokenContracts) {
  for (const Family& family : families()) {
    for (const auto& shape : kUnreadableRanges) {
      SCOPED_TRACE(std::string(family.name) + ", " + family.what + ", " + shape.name);
      const Reply reply = call_reply(
          [&](ErrorV1* error) { return family.pass(shape.data, shape.length, error); });
      EXPECT_EQ(reply, (Reply{18, family.what + std::string(shape.suffix)}));
    }
  }
}

TEST(ExportSlices, ALengthOverTheArgumentsLimitIsAnInvalidArgument) {
  for (const Family& family : families()) {
    if (!family.limit) continue;
    SCOPED_TRACE(std::string(family.name) + ", " + family.what);
    // Far longer than kReadableBytes: the refusal must come before any byte is read.
    const Reply reply =
        call_reply([&](ErrorV1* error) { return family.pass(kReadableBytes, kTerabyte, error); });
    EXPECT_EQ(reply, (Reply{25, std::string(family.what) + " is longer than " +
                                    std::to_string(*family.limit) + " bytes"}));
  }
}

TEST(ExportSlices, AClientIdentityLongerThanAnyIsRefusedAsTheIdentityRefusesIt) {
  const std::string identity = "client-1";
  for (const Family& family : families()) {
    const std::string what = family.what;
    if (!what.ends_with("client_id")) continue;
    SCOPED_TRACE(what);
    for (std::uint64_t length : {std::uint64_t{129}, kTerabyte}) {
      const Reply reply = call_reply(
          [&](ErrorV1* error) { return family.pass(bytes(identity.c_str()), length, error); });
      EXPECT_EQ(reply, (Reply{18, "client_id: client_id is not a portable non-empty token"}));
    }
  }
}

// "BRB1" lengths are checked against the buffer, which the host says is a terabyte long; a value
// SQLite could never bind is refused before its bytes are checked or copied.
TEST(ExportSlices, ABoundValueLongerThanSQLiteTakesIsRefusedBeforeItIsCopied) {
  for (std::uint8_t tag : {sql_format::kTextTag, sql_format::kBlobTag}) {
    std::vector<std::uint8_t> buffer = {'B', 'R', 'B', '1', sql_format::kPositionalKind, 0, 0, 0, 1,
                                        tag};
    const std::uint64_t value_length = kTerabyte - buffer.size() - 8;
    for (int shift = 56; shift >= 0; shift -= 8) {
      buffer.push_back(static_cast<std::uint8_t>(value_length >> shift));
    }
    const std::string kind = tag == sql_format::kTextTag ? "text" : "blob";
    SCOPED_TRACE(kind);
    const std::string message =
        "encoded SQLite " + kind + " is longer than 2147483647 bytes";
    EXPECT_EQ(call_reply([&](ErrorV1* error) {
                return execute(bytes(kSql), std::strlen(kSql), buffer.data(), kTerabyte, error);
              }),
              (Reply{25, message}));
    EXPECT_EQ(call_reply([&](ErrorV1* error) {
                return duckdb_query(bytes(kSql), std::strlen(kSql), buffer.data(), kTerabyte,
                                    error);
              }),
              (Reply{25, message}));
  }
}

}  // namespace
}  // namespace quillmere::export_slices_test
