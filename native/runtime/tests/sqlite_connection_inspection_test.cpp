// Looking at statements without running them.
#include <gtest/gtest.h>

#include <string>

#include "sqlite_connection.hpp"
#include "support/sqlite_test_db.hpp"

namespace quillmere::sqlite_connection_inspection_test {
namespace {

using testing::error_message;
using testing::no_bindings;
using testing::positional;
using testing::SqliteDatabaseTest;

class SqliteInspectionTest : public SqliteDatabaseTest {
 protected:
  void SetUp() override {
    run(connection_, "CREATE TABLE t(a, b)");
    run(connection_, "CREATE INDEX t_a ON t(a)");
    run(connection_, "INSERT INTO t VALUES (1, 2)");
  }

  SqliteConnection connection_ = open();
};

TEST_F(SqliteInspectionTest, InfoAndMetadataDescribeWithoutRunning) {
  // The number in info counts distinct parameters and the flag says whether the statement is
  // read-only.
  struct Case {
    const char* sql;
    SqliteStatementInfo info;
    std::vector<std::string> columns;
  };
  // The first INSERT has three question marks and so three parameters, while :a written twice is
  // one. SELECT * is already expanded to a and b, and a statement that returns no rows has no
  // column names.
  const Case cases[] = {
      {"INSERT INTO t VALUES (?, ?), (?, 0)", {3, false}, {}},
      {"SELECT a AS first, b AS second FROM t", {0, true}, {"first", "second"}},
      {"SELECT * FROM t WHERE a = :a OR b = :a", {1, true}, {"a", "b"}},
      {"DELETE FROM t", {0, false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto info = connection_.statement_info(c.sql);
    ASSERT_TRUE(info) << error_message(info);
    EXPECT_EQ(*info, c.info);
    // Three calls answer the read-only question and have to agree.
    EXPECT_EQ(connection_.statement_readonly(c.sql).value(), c.info.readonly);
    auto metadata = connection_.statement_metadata(c.sql);
    ASSERT_TRUE(metadata) << error_message(metadata);
    EXPECT_EQ(metadata->info, c.info);
    EXPECT_EQ(metadata->rows.columns, c.columns);
    EXPECT_TRUE(metadata->rows.rows.empty());
  }
  // Nothing ran: the row is still alone and undeleted.
  EXPECT_EQ(run(connection_, "SELECT count(*) FROM t").rows,
            (std::vector<SqliteRow>{{SqliteValue::integer(1)}}));

  EXPECT_EQ(error_message(connection_.statement_info("SELECT 1; SELECT 2")),
            "execute accepts exactly one SQL statement");
  EXPECT_EQ(error_message(connection_.statement_metadata("VACUUM")),
            "VACUUM is outside the single-main-database profile");
  EXPECT_EQ(error_message(connection_.statement_info("PRAGMA page_size")),
            "library-owned PRAGMA page_size cannot be invoked");
}

TEST_F(SqliteInspectionTest, PragmaProbeNamesTheFirstPragmaWithoutApplyingIt) {
  struct Case {
    std::string sql;
    std::optional<InspectedPragma> pragma;
    std::string error;  // empty: answers `pragma`
  };
  const Case cases[] = {
      {"PRAGMA User_Version = 3", InspectedPragma{"user_version", true}, ""},
      {"pragma user_version", InspectedPragma{"user_version", false}, ""},
      {"PRAGMA main.cache_size=-2000", InspectedPragma{"cache_size", true}, ""},
      {"PRAGMA foreign_keys=ON; PRAGMA cache_size", InspectedPragma{"foreign_keys", true}, ""},
      // A probe is not an invocation, so library-owned names are answered too.
      {"PRAGMA journal_mode", InspectedPragma{"journal_mode", false}, ""},
      {"SELECT a FROM t", std::nullopt, ""},
      {"", std::nullopt, "execute requires exactly one SQL statement"},
      {"-- nothing", std::nullopt, "execute requires exactly one SQL statement"},
      {"VACUUM", std::nullopt, "VACUUM is outside the single-main-database profile"},
      {std::string("PRAGMA a\0", 9), std::nullopt, "SQL must not contain an embedded NUL byte"},
      {"PRAGMA (", std::nullopt,
       "prepare SQLite statement failed with SQLite code 1: near \"(\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto probed = connection_.statement_pragma(c.sql);
    if (c.error.empty()) {
      ASSERT_TRUE(probed) << error_message(probed);
      EXPECT_EQ(*probed, c.pragma);
    } else {
      EXPECT_EQ(error_message(probed), c.error);
    }
  }
  // No probe applied anything or left a setting or a note behind.
  EXPECT_TRUE(connection_.settings().empty());
  EXPECT_EQ(connection_.context_note(), std::nullopt);
  // The probes included foreign_keys=ON and User_Version = 3, yet both settings still read 0.
  EXPECT_EQ(run(connection_, "PRAGMA foreign_keys").rows,
            (std::vector<SqliteRow>{{SqliteValue::integer(0)}}));
  EXPECT_EQ(run(connection_, "PRAGMA user_version").rows,
            (std::vector<SqliteRow>{{SqliteValue::integer(0)}}));
}

TEST_F(SqliteInspectionTest, QueryPlanDetailsAreBestEffort) {
  // The condition on a can use index t_a, hence SEARCH; without a condition the whole table is
  // read, hence SCAN.
  EXPECT_EQ(connection_.query_plan_details("SELECT b FROM t WHERE a = ?",
                                           positional({SqliteValue::integer(1)})),
            (std::vector<std::string>{"SEARCH t USING INDEX t_a (a=?)"}));
  EXPECT_EQ(connection_.query_plan_details("SELECT b FROM t", no_bindings()),
            (std::vector<std::string>{"SCAN t"}));
  // Planning an insert does not run it.
  EXPECT_TRUE(connection_.query_plan_details("INSERT INTO t VALUES (5, 6)", no_bindings()));
  EXPECT_EQ(run(connection_, "SELECT count(*) FROM t").rows,
            (std::vector<SqliteRow>{{SqliteValue::integer(1)}}));

  // A missing table, a missing binding and a second statement each give no plan instead of an
  // error, so a caller cannot learn the cause from this call.
  EXPECT_EQ(connection_.query_plan_details("SELECT * FROM missing", no_bindings()), std::nullopt);
  EXPECT_EQ(connection_.query_plan_details("SELECT b FROM t WHERE a = ?", no_bindings()),
            std::nullopt);
  EXPECT_EQ(connection_.query_plan_details("SELECT 1; SELECT 2", no_bindings()), std::nullopt);
}

}  // namespace
}  // namespace quillmere::sqlite_connection_inspection_test
