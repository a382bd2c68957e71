// Schema and maintenance statements through query and execute, against the schema the owner holds
// and against one that another connection changed since the owner read it. SQLite's read-only flag
// of such a statement depends on the schema (an IF EXISTS with nothing to drop, a REINDEX with
// nothing to rebuild), and SQLite prepares a statement anew at its first step once the schema it
// was compiled against is gone. Whatever the owner held: no query changes the database or leaves
// a local commit, and execute runs every one of them, answering 0 changes. Both journal profiles,
// a session's own connection and a further connection, in autocommit and inside deferred and
// immediate transactions.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application_sdk/integrator/connection.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/query.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_query_schema_statements_test {
namespace {

using integrator::Bindings;
using integrator::SqlOwner;

constexpr const char* kTrigger = "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END";
constexpr const char* kIndex = "CREATE INDEX i ON t(v)";
constexpr const char* kTable = "CREATE TABLE u(x)";
constexpr const char* kView = "CREATE VIEW w AS SELECT 1";

struct Case {
  std::string sql;
  std::string held;    // made before the owner reads the schema; empty for nothing
  std::string change;  // made by another connection after that; empty for nothing
  std::vector<std::string> after_execute;  // the schema's names once execute ran
};

// Each statement as a no-op under the schema the owner read and a change under the one another
// connection then left (`change`); where it matters, also with nothing to do under either.
const Case kCases[] = {
    {"DROP TRIGGER IF EXISTS tr", "", kTrigger, {"t"}},
    {"DROP TRIGGER IF EXISTS tr", "", "", {"t"}},
    {"DROP TRIGGER IF EXISTS tr", kTrigger, "", {"t"}},
    {"CREATE TRIGGER IF NOT EXISTS tr AFTER INSERT ON t BEGIN SELECT 1; END", kTrigger,
     "DROP TRIGGER tr", {"t", "tr"}},
    {"CREATE TRIGGER IF NOT EXISTS tr AFTER INSERT ON t BEGIN SELECT 1; END", kTrigger, "",
     {"t", "tr"}},
    {"REINDEX", "", "", {"t"}},
    {"REINDEX", "", kIndex, {"i", "t"}},
    {"DROP INDEX IF EXISTS i", "", kIndex, {"t"}},
    {"CREATE INDEX IF NOT EXISTS i ON t(v)", kIndex, "DROP INDEX i", {"i", "t"}},
    {"DROP TABLE IF EXISTS u", "", kTable, {"t"}},
    {"CREATE TABLE IF NOT EXISTS u(x)", kTable, "DROP TABLE u", {"t", "u"}},
    {"DROP VIEW IF EXISTS w", "", kView, {"t"}},
    {"CREATE VIEW IF NOT EXISTS w AS SELECT 1", kView, "DROP VIEW w", {"t", "w"}},
    {"ANALYZE", "", "", {"sqlite_stat1", "t"}},
    {"ALTER TABLE u ADD COLUMN z", kTable, kIndex, {"i", "t", "u"}},
};

enum class Schema { UpToDate, Stale };
enum class Through { Query, Execute };

integrator::SqliteRows must_run(SqlOwner& owner, std::string_view sql) {
  auto rows = owner.execute_raw(sql, Bindings::positional());
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
  return rows ? std::move(*rows) : integrator::SqliteRows{};
}

// One session in a journal profile with a further connection; each owner's statements meet a
// schema the other one changes.
class SchemaStatements : public ::testing::TestWithParam<std::uint8_t> {
 protected:
  void SetUp() override {
    integrator::SessionOptions options;
    options.sync_policy.manual = true;
    options.engine_profile = GetParam();
    auto session = integrator::Session::open(directory_.path().string(), "client-1", options);
    ASSERT_TRUE(session) << session.error().message;
    session_ = *session;
    auto connection = session_->connect_with_options({});
    ASSERT_TRUE(connection) << connection.error().message;
    connection_.emplace(std::move(*connection));
    must_run(*session_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  }

  // The schema's names, read by `reader`.
  static std::vector<std::string> schema(SqlOwner& reader) {
    std::vector<std::string> names;
    for (const auto& row : must_run(reader, "SELECT name FROM sqlite_schema ORDER BY name").rows) {
      names.push_back(std::get<std::string>(row.at(0).value));
    }
    return names;
  }

  std::uint64_t pending_commits() {
    auto status = session_->branch_status();
    EXPECT_TRUE(status) << status.error().message;
    return status ? status->pending_commits : 0;
  }

  // Drops through `other` whatever the cases made, leaving t(id, v).
  static void reset(SqlOwner& other) {
    for (const char* sql : {"DROP VIEW IF EXISTS w", "DROP TABLE IF EXISTS u",
                            "DROP TABLE IF EXISTS sqlite_stat1", "DROP TRIGGER IF EXISTS tr",
                            "DROP INDEX IF EXISTS i"}) {
      must_run(other, sql);
    }
  }

  testing::TempDirectory directory_{"sdk-query-schema"};
  std::shared_ptr<integrator::Session> session_;
  std::optional<integrator::Connection> connection_;
};

INSTANTIATE_TEST_SUITE_P(Profiles, SchemaStatements, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Rollback" : "Wal"; });

TEST_P(SchemaStatements, AQueryNeverWritesAndExecuteRunsEveryOne) {
  const QuillmereError write{"query accepts only read-only SQL", code::kWriteInQuery,
                             remedy::kUseExecute, ErrorCategory::ChangeRequired};
  for (const bool on_session : {true, false}) {
    SqlOwner& owner = on_session ? static_cast<SqlOwner&>(*session_) : *connection_;
    SqlOwner& other = on_session ? static_cast<SqlOwner&>(*connection_) : *session_;
    for (const Case& c : kCases) {
      for (const Schema held : {Schema::UpToDate, Schema::Stale}) {
        for (const char* begin : {"", "BEGIN DEFERRED", "BEGIN IMMEDIATE"}) {
          for (const Through through : {Through::Query, Through::Execute}) {
            SCOPED_TRACE(std::string(on_session ? "session: " : "connection: ") + c.sql +
                         (held == Schema::Stale ? " / stale" : " / up to date") + " / " + begin +
                         (through == Through::Query ? " / query" : " / execute"));
            reset(other);
            if (!c.held.empty()) must_run(other, c.held);
            must_run(owner, "SELECT count(*) FROM t");  // the owner reads the schema
            if (!c.change.empty()) must_run(other, c.change);
            if (held == Schema::UpToDate) must_run(owner, "SELECT count(*) FROM t");
            const std::vector<std::string> before = schema(other);
            const std::uint64_t commits = pending_commits();
            if (*begin != '\0') must_run(owner, begin);

            if (through == Through::Query) {
              QueryRequest request;
              request.bindings = Bindings::positional();
              auto rows = query(owner, *session_, c.sql, std::move(request));
              EXPECT_EQ(rows ? std::nullopt : std::optional(rows.error()), write);
            } else {
              // Inside a transaction as the transaction objects run it: in one trip when it can.
              std::optional<TransactionExecution> in_transaction;
              if (*begin != '\0') {
                in_transaction = execute_in_transaction(owner, c.sql, Bindings::positional());
              }
              auto result = in_transaction ? std::move(in_transaction->result)
                                           : execute(owner, c.sql, Bindings::positional());
              EXPECT_EQ(result ? std::optional(result->changes) : std::nullopt, 0U)
                  << (result ? "" : result.error().message);
            }
            if (*begin != '\0') {
              EXPECT_EQ(owner.in_transaction_raw(), integrator::Expected<bool>(true));
              must_run(owner, "COMMIT");
            }
            if (through == Through::Query) {
              EXPECT_EQ(schema(other), before);
              EXPECT_EQ(pending_commits(), commits);
            } else {
              EXPECT_EQ(schema(other), c.after_execute);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_query_schema_statements_test
