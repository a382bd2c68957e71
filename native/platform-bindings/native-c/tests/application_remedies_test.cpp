// Refusals as a host reads them from its error record: the code, category, message and remedy of
// each, through the application interface. The remedy is what a host acts on, so it must point
// the right way and name only what a host has: the exports and records of the C interfaces,
// never a method or type of the SDK behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application_calls.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_remedies_test {
namespace {

using quillmere::testing::TempDirectory;
using test::bytes;
using test::ErrorRecord;
using test::Failure;
using test::outcome;

// Error record categories: the SDK's category plus one.
constexpr std::uint32_t kChangeRequired = 1;
constexpr std::uint32_t kTransient = 2;

constexpr std::string_view kTransactionControlRemedy =
    "Begin with quillmere_database_transaction_begin_v1 or "
    "quillmere_connection_transaction_begin_v1 and end with quillmere_transaction_commit_v1 or "
    "quillmere_transaction_rollback_v1.";
constexpr std::string_view kGateRefusal =
    "query accepts only read-only SQL, and the analytical engine accepts only SELECT and EXPLAIN; "
    "EXPLAIN ANALYZE is refused because it runs the statement it explains";
constexpr std::string_view kGateRemedy =
    "Send only SELECT, or EXPLAIN without ANALYZE, to the analytical engine.";
constexpr std::string_view kCastRemedy = "Cast the column to BIGINT, DOUBLE or VARCHAR in the query.";
constexpr std::string_view kContractRemedy =
    "Finish the active operation or use matching options, then retry.";

// True when `remedy` names no SDK method or call ("transaction()", "bounded(...)", "a::b") and
// every CamelCase name in it is a record of the C interfaces (QuillmereOpenOptionsV1), not a type
// of the SDK (OpenOptions).
::testing::AssertionResult names_only_c_interface(std::string_view remedy) {
  if (remedy.find('(') != std::string_view::npos || remedy.find("::") != std::string_view::npos) {
    return ::testing::AssertionFailure() << "names a call: " << remedy;
  }
  std::string word;
  std::vector<std::string> words;
  for (char c : std::string(remedy) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::exchange(word, {}));
    }
  }
  for (const std::string& name : words) {
    const bool camel_case =
        std::isupper(static_cast<unsigned char>(name[0])) &&
        std::any_of(name.begin() + 1, name.end(), [](char c) { return std::isupper(c); }) &&
        std::any_of(name.begin(), name.end(), [](char c) { return std::islower(c); });
    if (camel_case && !(name.starts_with("Quillmere") && name.ends_with("V1"))) {
      return ::testing::AssertionFailure() << "names " << name << ": " << remedy;
    }
  }
  return ::testing::AssertionSuccess();
}

struct Expected {
  std::uint32_t category;
  std::string_view code;
  std::string_view message;
  std::string_view remedy;
};

void expect_refusal(const Failure& failure, const Expected& expected) {
  EXPECT_EQ(failure.category, expected.category);
  EXPECT_EQ(failure.code, expected.code);
  EXPECT_EQ(failure.message, expected.message);
  EXPECT_EQ(failure.remedy, expected.remedy);
  EXPECT_TRUE(names_only_c_interface(failure.remedy));
}

// One host's objects in a directory of their own, closed and released at the end.
class Host {
 public:
  ~Host() {
    for (auto it = databases_.rbegin(); it != databases_.rend(); ++it) {
      (void)test::close_database(*it);
      (void)test::release_database(*it);
    }
    for (std::uint64_t remote : remotes_) {
      (void)quillmere_remote_close_v1(remote, nullptr);
      (void)quillmere_remote_release_v1(remote, nullptr);
    }
  }

  static QuillmereOpenOptionsV1 options() {
    QuillmereOpenOptionsV1 options = test::manual_open_options();
    options.flags |= QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1;
    options.analytical_engine = bytes(QUILLMERE_TEST_DUCKDB_LIBRARY);
    options.analytical_engine_len = std::string_view(QUILLMERE_TEST_DUCKDB_LIBRARY).size();
    return options;
  }

  Failure try_open(std::string_view name, const QuillmereOpenOptionsV1& options,
                   std::uint64_t remote = 0) {
    const std::string path = directory_.file(name);
    std::uint64_t database = 0;
    ErrorRecord error;
    Failure failure = outcome(
        quillmere_open_v1(bytes(path), path.size(), remote, &options, &database, error.get()),
        error);
    if (database != 0) databases_.push_back(database);
    return failure;
  }

  std::uint64_t open(std::string_view name, const QuillmereOpenOptionsV1& options = Host::options(),
                     std::uint64_t remote = 0) {
    const Failure failure = try_open(name, options, remote);
    EXPECT_TRUE(test::ok(failure)) << failure.message;
    return databases_.empty() ? 0 : databases_.back();
  }

  // A database holding t(id INTEGER PRIMARY KEY, v TEXT) with two rows.
  std::uint64_t open_with_rows(std::string_view name,
                               const QuillmereOpenOptionsV1& options = Host::options()) {
    const std::uint64_t database = open(name, options);
    for (std::string_view sql :
         {"CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'a'), (2, 'b')"}) {
      const Failure failure = test::database_execute(database, sql);
      EXPECT_TRUE(test::ok(failure)) << failure.message;
    }
    return database;
  }

  std::uint64_t remote(std::string_view name) {
    const std::string path = directory_.file(name);
    std::uint64_t remote = 0;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_remote_from_directory_v1(bytes(path), path.size(), nullptr, &remote, error.get()),
        error));
    remotes_.push_back(remote);
    return remote;
  }

 private:
  TempDirectory directory_;
  std::vector<std::uint64_t> databases_;
  std::vector<std::uint64_t> remotes_;
};

Failure query(std::uint64_t database, std::string_view sql,
              std::uint32_t engine = QUILLMERE_QUERY_SQLITE_V1) {
  std::uint64_t rows = 0;
  ErrorRecord error;
  const Failure failure = outcome(quillmere_database_query_with_engine_v1(
                                      database, bytes(sql), sql.size(), nullptr, engine, &rows,
                                      error.get()),
                                  error);
  if (rows != 0) (void)quillmere_rows_release_v1(rows, nullptr);
  return failure;
}

Failure analytical_query(std::uint64_t database, std::string_view sql) {
  return query(database, sql, QUILLMERE_QUERY_DUCKDB_V1);
}

struct Refusal {
  std::string_view what;
  std::function<Failure(Host&)> call;
  Expected expected;
};

Refusal gate_refusal(std::string_view sql) {
  return {sql,
          [sql](Host& host) { return analytical_query(host.open_with_rows("db"), sql); },
          {kChangeRequired, "write_in_query", kGateRefusal, kGateRemedy}};
}

TEST(ApplicationRemedies, EachRefusalSaysWhatToDoThroughTheCInterface) {
  const std::vector<Refusal> refusals = {
      {"transaction control through execute",
       [](Host& host) { return test::database_execute(host.open("db"), "BEGIN"); },
       {kChangeRequired, "transaction_control_sql",
        "query and execute do not accept transaction-control SQL", kTransactionControlRemedy}},
      {"two statements through query",
       [](Host& host) { return query(host.open("db"), "SELECT 1; SELECT 2"); },
       {kChangeRequired, "invalid_state", "query accepts exactly one SQL statement",
        kContractRemedy}},
      {"no statement through query",
       [](Host& host) { return query(host.open("db"), "/* nothing */"); },
       {kChangeRequired, "invalid_state", "query requires exactly one SQL statement",
        kContractRemedy}},
      {"two statements through an analytical query",
       [](Host& host) { return analytical_query(host.open("db"), "SELECT 1; SELECT 2"); },
       {kChangeRequired, "invalid_state", "query accepts exactly one SQL statement",
        kContractRemedy}},
      // What SQLite cannot judge reaches the analytical engine's gate; it is no read-only query
      // either, under the same code as a mutation SQLite recognises.
      gate_refusal("SET threads = 1"),
      gate_refusal("CALL pragma_version()"),
      gate_refusal("INSTALL json"),
      gate_refusal("LOAD json"),
      gate_refusal("CHECKPOINT"),
      gate_refusal("EXPLAIN ANALYZE SELECT 1"),
      {"a DECIMAL analytical result",
       [](Host& host) { return analytical_query(host.open("db"), "SELECT 1.5::DECIMAL(4, 1)"); },
       {kChangeRequired, "analytical_engine_error",
        "DuckDB result type DECIMAL is outside the quillmere analytical result surface",
        kCastRemedy}},
      {"an INTERVAL analytical result",
       [](Host& host) { return analytical_query(host.open("db"), "SELECT INTERVAL 1 DAY"); },
       {kChangeRequired, "analytical_engine_error",
        "DuckDB result type INTERVAL is outside the quillmere analytical result surface",
        kCastRemedy}},
      {"more rows than maximum_rows",
       [](Host& host) {
         QuillmereOpenOptionsV1 options = Host::options();
         options.connection_options.maximum_rows = 1;
         return query(host.open_with_rows("db", options), "SELECT id FROM t");
       },
       {kChangeRequired, "result_limit_exceeded", "query returned more than 1 rows",
        "Add a SQL LIMIT or raise QuillmereConnectionOptionsV1.maximum_rows."}},
      {"a directory this process has open",
       [](Host& host) {
         host.open("db");
         return host.try_open("db", Host::options());
       },
       {kTransient, "temporarily_unavailable",
        "local directory is already open by another database or snapshot",
        "Close the other database or snapshot open on this directory, or wait until it is "
        "closed, then retry."}},
      {"resolving a conflict on a remote without a head",
       [](Host& host) {
         const std::uint64_t database = host.open("db", Host::options(), host.remote("bucket"));
         QuillmereConflictResolutionV1 resolution;
         ErrorRecord error;
         return outcome(quillmere_database_resolve_conflict_v1(database, &resolution,
                                                               sizeof resolution, error.get()),
                        error);
       },
       {kChangeRequired, "invalid_state", "remote history has no retained head for resync",
        "Synchronize instead: a remote with no published revision has no conflict to resolve."}},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    Host host;
    expect_refusal(refusal.call(host), refusal.expected);
  }
}

// Every member that takes SQL refuses every transaction-control statement with a remedy that
// names the exports a host begins and ends its transactions with.
TEST(ApplicationRemedies, TransactionControlPointsToTheTransactionExports) {
  Host host;
  const std::uint64_t database = host.open("db");
  const std::uint64_t connection = test::connect(database);
  std::uint64_t transaction = 0;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      quillmere_connection_transaction_begin_v1(connection, QUILLMERE_TRANSACTION_DEFERRED_V1,
                                                &transaction, error.get()),
      error));
  using Member = std::function<Failure(std::string_view)>;
  const std::vector<std::pair<std::string_view, Member>> members = {
      {"database execute", [&](std::string_view sql) { return test::database_execute(database, sql); }},
      {"database query", [&](std::string_view sql) { return query(database, sql); }},
      {"database statement kind",
       [&](std::string_view sql) {
         std::uint32_t kind = 0;
         return outcome(quillmere_database_statement_kind_v1(database, bytes(sql), sql.size(),
                                                             &kind, error.get()),
                        error);
       }},
      {"transaction execute",
       [&](std::string_view sql) {
         QuillmereExecuteResultV1 result;
         return outcome(quillmere_transaction_execute_v1(transaction, bytes(sql), sql.size(),
                                                         nullptr, &result, sizeof result,
                                                         error.get()),
                        error);
       }},
      {"transaction query",
       [&](std::string_view sql) {
         std::uint64_t rows = 0;
         return outcome(quillmere_transaction_query_v1(transaction, bytes(sql), sql.size(),
                                                       nullptr, &rows, error.get()),
                        error);
       }},
  };
  for (std::string_view sql :
       {"BEGIN", "BEGIN IMMEDIATE", "COMMIT", "END", "ROLLBACK", "SAVEPOINT s", "RELEASE s"}) {
    for (const auto& [name, call] : members) {
      SCOPED_TRACE(std::string(name) + ": " + std::string(sql));
      expect_refusal(call(sql), {kChangeRequired, "transaction_control_sql",
                                 "query and execute do not accept transaction-control SQL",
                                 kTransactionControlRemedy});
    }
  }
  ASSERT_TRUE(test::succeeded(quillmere_transaction_release_v1(transaction, error.get()), error));
  EXPECT_TRUE(test::ok(test::close_connection(connection)));
  EXPECT_TRUE(test::ok(test::release_connection(connection)));
}

// The remedies of the runtime failures a host meets at open name the open options' record.
TEST(ApplicationRemedies, OpenFailuresNameTheOpenOptionsRecord) {
  Host host;
  const std::uint64_t remote = host.remote("bucket");
  QuillmereOpenOptionsV1 keyed = Host::options();
  keyed.flags |= QUILLMERE_OPEN_ENCRYPTION_KEY_V1;
  keyed.encryption_key[0] = 7;
  const std::uint64_t writer = host.open("writer", keyed, remote);
  ASSERT_TRUE(test::ok(test::database_execute(writer, "CREATE TABLE t(x)")));
  QuillmereSyncResultV1 result;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(quillmere_database_sync_v1(writer, &result, sizeof result,
                                                         error.get()),
                              error));
  EXPECT_EQ(result.kind, QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
  EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);

  const Failure keyless = host.try_open("reader", Host::options(), remote);
  EXPECT_EQ(keyless.category, kChangeRequired);
  EXPECT_EQ(keyless.code, "encryption_key_required");
  EXPECT_EQ(keyless.remedy, "Supply the database encryption key in QuillmereOpenOptionsV1.");
  EXPECT_TRUE(names_only_c_interface(keyless.remedy));

  // Unpublished pages that no longer fit the local budget.
  const std::uint64_t local = host.open("local");
  ASSERT_TRUE(test::ok(test::database_execute(local, "CREATE TABLE big(b)")));
  ASSERT_TRUE(test::ok(test::database_execute(local, "INSERT INTO big VALUES (zeroblob(400000))")));
  ASSERT_TRUE(test::ok(test::close_database(local)));
  QuillmereOpenOptionsV1 small = Host::options();
  small.local_budget_bytes = small.minimum_local_budget_bytes = 65536;
  const Failure over_budget = host.try_open("local", small);
  EXPECT_EQ(over_budget.category, kChangeRequired);
  EXPECT_EQ(over_budget.code, "local_budget_too_small");
  EXPECT_EQ(over_budget.remedy, "Raise QuillmereOpenOptionsV1.local_budget_bytes.");
  EXPECT_TRUE(names_only_c_interface(over_budget.remedy));
}

}  // namespace
}  // namespace quillmere::application_abi::application_remedies_test
