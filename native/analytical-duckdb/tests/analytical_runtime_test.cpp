// The analytical runtime against the real DuckDB library and real sessions: the reader-count
// bounds, the sealed configuration in both modes, bindings, the result kinds and their
// conversions, the active-query slot, failures that leave the runtime usable, and close.
#include "analytical_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "read_only_gate.hpp"
#include "scanner.hpp"
#include "support/analytical_session.hpp"

namespace quillmere::analytical {
namespace {

using testing::AnalyticalSession;
using testing::double_value;
using testing::expect_failure;
using testing::expect_failure_containing;
using testing::must_open_runtime;
using testing::null_value;
using testing::run;
using testing::signed_value;
using testing::text_value;

// Both ends of the range are tried with their nearest neighbours outside it: 1 and 64 open, 0 and
// 65 are refused.
TEST(AnalyticalRuntime, ReaderCountsFromOneToSixtyFourOpen) {
  for (const std::uint64_t readers : {1, 64}) {
    auto runtime = DuckDbAnalyticalRuntime::open(testing::duckdb_library_path(), readers, true);
    ASSERT_TRUE(runtime) << runtime.error().message();
    // The runtime reports the count it was asked for, so neither end is quietly clamped.
    EXPECT_EQ(runtime->reader_count(), readers);
    EXPECT_EQ(runtime->version(), "v1.4.4");
  }
  for (const std::uint64_t readers : {0, 65}) {
    auto runtime = DuckDbAnalyticalRuntime::open(testing::duckdb_library_path(), readers, true);
    ASSERT_FALSE(runtime);
    // Comparing whole errors pins the kind as well as the text, and both bounds share one message
    // whichever side was crossed.
    EXPECT_EQ(runtime.error(), DuckDbError(DuckDbErrorKind::Engine,
                                           "DuckDB analytical reader count must be between 1 and 64"));
  }
}

// The path has a folder part that does not exist, so it fails while being resolved, before any
// library is loaded. Only the start of the message is compared, because the rest depends on the
// path and the system's own wording.
TEST(AnalyticalRuntime, LibraryFailureComesBackUnchanged) {
  auto runtime = DuckDbAnalyticalRuntime::open("/nonexistent/libduckdb.so", 1, true);
  ASSERT_FALSE(runtime);
  EXPECT_TRUE(runtime.error().message().starts_with("could not resolve DuckDB shared library"))
      << runtime.error().message();
}

// The database is sealed off from files, extensions and reconfiguration in both modes.
TEST(AnalyticalRuntime, ConfigurationIsSealedInBothModes) {
  AnalyticalSession session;
  // The file really exists and holds valid CSV. Without it, read_csv would fail for a missing file
  // and the test would pass even with external access left open.
  testing::TempDirectory directory;
  const std::string file = (directory.path() / "outside.csv").string();
  std::ofstream(file) << "a\n1\n";
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    // Three readers, so that the threads setting read back below can be traced to this argument:
    // it must come out as 3.
    auto runtime = must_open_runtime(3, read_only);
    // Each setting is cast to VARCHAR, so numbers and booleans all come back as text and one row
    // of text values can be compared at once.
    auto settings = run(runtime, session,
                        "SELECT current_setting('threads')::VARCHAR, "
                        "current_setting('enable_external_access')::VARCHAR, "
                        "current_setting('autoinstall_known_extensions')::VARCHAR, "
                        "current_setting('autoload_known_extensions')::VARCHAR, "
                        "current_setting('lock_configuration')::VARCHAR",
                        SqliteBindings::positional(), read_only);
    ASSERT_TRUE(settings) << settings.error().message();
    ASSERT_EQ(settings->rows.size(), 1u);
    EXPECT_EQ(settings->rows[0],
              (std::vector<DuckDbValue>{text_value("3"), text_value("false"), text_value("false"),
                                        text_value("false"), text_value("true")}));

    auto outside = run(runtime, session, "SELECT * FROM read_csv('" + file + "')",
                       SqliteBindings::positional(), read_only);
    ASSERT_FALSE(outside);
    // The kind is Engine even in read-only mode. The read-only gate refuses with Contract, so this
    // shows that DuckDB's own configuration turned the file away, not the gate.
    EXPECT_EQ(outside.error().kind(), DuckDbErrorKind::Engine);
  }
}

// Opening without read-only mode lifts the statement gate but not the configuration lock. SET
// therefore reaches DuckDB and is refused there, while CREATE TABLE succeeds. The flag passed to
// run matches the mode its runtime was opened in.
TEST(AnalyticalRuntime, WithoutReadOnlyModeStatementsRunInDuckDbsOwnMemory) {
  AnalyticalSession session;
  auto runtime = must_open_runtime(1, false);
  auto set = run(runtime, session, "SET threads=2", SqliteBindings::positional(), false);
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().message().find("configuration has been locked"), std::string::npos)
      << set.error().message();
  auto created = run(runtime, session, "CREATE TABLE scratch(a INTEGER)",
                     SqliteBindings::positional(), false);
  ASSERT_TRUE(created) << created.error().message();

  // The statement that just succeeded is refused here with the gate's own text and the Contract
  // kind, so the mode alone makes the difference.
  auto read_only = must_open_runtime(1, true);
  expect_failure(run(read_only, session, "CREATE TABLE scratch(a INTEGER)"),
                 DuckDbErrorKind::Contract, std::string(kReadOnlyRefusal));
}

TEST(AnalyticalRuntime, BindingCountsAndNames) {
  AnalyticalSession session;
  auto runtime = must_open_runtime(1, true);
  using P = SqliteBindings::Positional;
  using N = SqliteBindings::Named;
  // A case with a failure text must fail with exactly that message; a null one must run.
  struct Case {
    const char* sql;
    SqliteBindings bindings;
    const char* failure;  // null: runs
  };
  // The order of the checks shows in some cases. With a and :a both supplied for the single $a,
  // the count is wrong too (2 for 1), yet the message is about the doubled name, so names are
  // compared without their prefix before the count is judged. With b for $a the count is right, so
  // only the name can fail. The two count messages also cover the singular and the plural, 1
  // binding and 0 bindings.
  const std::vector<Case> cases = {
      {"SELECT 1", SqliteBindings::positional(), nullptr},
      {"SELECT 1", SqliteBindings::positional(P{SqliteValue::integer(1)}),
       "the analytical query takes 0 bindings, 1 supplied"},
      {"SELECT ?", SqliteBindings::positional(P{SqliteValue::integer(1), SqliteValue::integer(2)}),
       "the analytical query takes 1 binding, 2 supplied"},
      {"SELECT $a", SqliteBindings::named(N{{"a", SqliteValue::integer(1)},
                                            {":a", SqliteValue::integer(2)}}),
       "named binding a is supplied with and without its prefix"},
      {"SELECT $a", SqliteBindings::named(N{{"$a", SqliteValue::integer(1)}}), nullptr},
      {"SELECT $a", SqliteBindings::named(N{{"b", SqliteValue::integer(1)}}),
       "the analytical query has no binding named b"},
      {"SELECT $a, $b", SqliteBindings::named(N{{"@a", SqliteValue::integer(1)}}),
       "the analytical query takes 2 bindings, 1 supplied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto result = run(runtime, session, c.sql, c.bindings);
    if (c.failure == nullptr) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      expect_failure(result, DuckDbErrorKind::Engine, c.failure);
    }
  }
  // Numbered parameters take the positional values in order: ?1 is x, giving x!, and ?2 is 41,
  // giving 42. The cast fixes the type of ?2, so the sum comes back as a signed integer.
  auto bound = run(runtime, session, "SELECT ?1 || '!', ?2::BIGINT + 1",
                   SqliteBindings::positional(P{SqliteValue::text("x"), SqliteValue::integer(41)}));
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->rows[0], (std::vector<DuckDbValue>{text_value("x!"), signed_value(42)}));
}

// One row covers every result kind, with values picked at the edges of their types. The NULL row
// and the refused types follow on the same runtime, so each query also runs after the ones before
// it.
TEST(AnalyticalRuntime, ResultKindsAndConversions) {
  AnalyticalSession session;
  auto runtime = must_open_runtime(1, true);
  // The doubled backslashes leave \x00\xFF for DuckDB to read as a blob of two bytes, one of them
  // zero, which a conversion stopping at a NUL would cut short.
  auto result = run(runtime, session,
                    "SELECT true, (-5)::TINYINT, 18446744073709551615::UBIGINT, 1.5::FLOAT, "
                    "(-3)::HUGEINT, 'hé', '\\x00\\xFF'::BLOB, DATE '2024-02-29', "
                    "TIMESTAMP '2024-02-29 13:45:01.5', 340282366920938463463374607431768211455::UHUGEINT");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->columns.size(), 10u);
  std::vector<DuckDbResultKind> kinds;
  for (const auto& column : result->columns) kinds.push_back(column.kind);
  using K = DuckDbResultKind;
  // Several SQL types share a kind: TINYINT and HUGEINT are both Signed, UBIGINT and UHUGEINT both
  // Unsigned, FLOAT is widened to Double, and dates and timestamps arrive as Text.
  EXPECT_EQ(kinds, (std::vector<K>{K::Boolean, K::Signed, K::Unsigned, K::Double, K::Signed, K::Text,
                                   K::Blob, K::Text, K::Text, K::Unsigned}));
  const std::vector<DuckDbValue>& row = result->rows.at(0);
  EXPECT_EQ(row[0], DuckDbValue{DuckDbValue::Boolean{1}});
  EXPECT_EQ(row[1], signed_value(-5));
  EXPECT_EQ(row[2], DuckDbValue{UInt128{18446744073709551615ull}});
  // 1.5 has an exact binary form, so widening it from FLOAT loses nothing and plain equality is
  // enough.
  EXPECT_EQ(row[3], double_value(1.5));
  EXPECT_EQ(row[4], signed_value(-3));
  EXPECT_EQ(row[5], text_value("hé"));
  EXPECT_EQ(row[6], (DuckDbValue{DuckDbValue::Blob{{0x00, 0xFF}}}));
  EXPECT_EQ(row[7], text_value("2024-02-29"));
  EXPECT_EQ(row[8], text_value("2024-02-29 13:45:01.5"));
  // All 128 bits set is 2^128 - 1, the literal in the query and the largest UHUGEINT, so both
  // halves of the value must survive.
  EXPECT_EQ(row[9], DuckDbValue{~UInt128{0}});

  auto nulls = run(runtime, session,
                   "SELECT NULL::BOOLEAN, NULL::INTEGER, NULL::UBIGINT, NULL::FLOAT, NULL::VARCHAR, "
                   "NULL::BLOB, NULL::DATE, NULL::TIMESTAMP, NULL::HUGEINT");
  ASSERT_TRUE(nulls) << nulls.error().message();
  // A NULL carries no trace of its column's type: nine columns of different types give nine equal
  // values.
  EXPECT_EQ(nulls->rows.at(0), std::vector<DuckDbValue>(9, null_value()));

  // Outside the surface, the refusal names the type by its SQL name, so it says what to cast.
  const std::pair<const char*, const char*> outside[] = {
      {"SELECT [1, 2]", "LIST"},
      {"SELECT 1.5::DECIMAL(4, 1)", "DECIMAL"},
      {"SELECT INTERVAL 1 DAY", "INTERVAL"},
      {"SELECT TIME '12:00:00'", "TIME"},
      {"SELECT TIMESTAMPTZ '2024-02-29 13:45:01+00'", "TIMESTAMP WITH TIME ZONE"},
      {"SELECT {'a': 1}", "STRUCT"},
  };
  // The message gives the bare type name without parameters, so DECIMAL(4, 1) is reported as
  // DECIMAL and a list of integers as LIST.
  for (const auto& [sql, type] : outside) {
    SCOPED_TRACE(sql);
    expect_failure(run(runtime, session, sql), DuckDbErrorKind::Engine,
                   std::string("DuckDB result type ") + type +
                       " is outside the quillmere analytical result surface");
  }
}

TEST(AnalyticalRuntime, EmptyResultsKeepTheirShape) {
  AnalyticalSession session;
  auto runtime = must_open_runtime(1, true);
  // No row is ever produced, so the names and kinds of the columns must come from the result's
  // declared types and not from its values.
  auto none = run(runtime, session, "SELECT 1 AS a, 'x' AS b WHERE false");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->columns, (std::vector<DuckDbResultColumn>{{"a", DuckDbResultKind::Signed},
                                                            {"b", DuckDbResultKind::Text}}));
  EXPECT_TRUE(none->rows.empty());
}

TEST(AnalyticalRuntime, FailedQueriesLeaveTheRuntimeUsableAndReleaseTheSnapshot) {
  AnalyticalSession session;
  auto runtime = must_open_runtime(2, true);
  // Each statement fails at a different stage, so the clean-up is checked from each of them. The
  // explicit length 11 keeps the NUL and the two characters after it; built from the bare literal,
  // the string would end at SELECT 1 and succeed.
  const std::vector<std::string> failing = {
      "SELEC 1",                            // prepare
      "SELECT 1 / 'x'::INTEGER",            // execute
      std::string("SELECT 1\0 2", 11),      // interior NUL
      "SELECT * FROM no_such_table",        // bind callback
  };
  for (const std::string& sql : failing) {
    auto failed = run(runtime, session, sql);
    ASSERT_FALSE(failed) << sql;
    // This is checked before the next query runs, so readers still held by the failed one would
    // show up as a count below two.
    EXPECT_EQ(session.idle_readers(), 2u) << sql;
    // The same runtime must take another query at once, which it could not do if the failure had
    // left the active-query slot occupied.
    auto next = run(runtime, session, "SELECT 7");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->rows, (std::vector<std::vector<DuckDbValue>>{{signed_value(7)}}));
  }
  expect_failure(run(runtime, session, std::string("SELECT 1\0 2", 11)), DuckDbErrorKind::Engine,
                 "DuckDB SQL contains an interior NUL byte");
}

TEST(AnalyticalRuntime, CloseTwiceThenQueriesAreRefusedAndTheirSnapshotsClosed) {
  AnalyticalSession session;
  auto runtime = must_open_runtime(2, true);
  // Closing is idempotent: the second call finds the runtime already closed and still reports
  // success.
  ASSERT_TRUE(runtime.close());
  ASSERT_TRUE(runtime.close());
  EXPECT_FALSE(runtime.is_open());
  expect_failure(run(runtime, session, "SELECT 1"), DuckDbErrorKind::Engine,
                 "DuckDB analytical runtime is closed");
  // The query was refused, yet the session had already lent its readers for the snapshot, so the
  // refusal has to hand them back as well.
  EXPECT_EQ(session.idle_readers(), 2u);
}

// A poisoned library registry refuses every new runtime, yet the scans of one already open still
// find the library: their callbacks read the registry despite the poisoning. The poisoning lasts
// for the process, so the whole case runs in a child.
TEST(AnalyticalRuntime, PoisonedRegistryLeavesOpenRuntimesScanning) {
  // The runtime is opened before the poisoning and the second open is tried after it. The child
  // collects its findings in one string instead of using assertions, whose failures would stay in
  // the child. It leaves through _Exit, which skips static destructors and exit handlers. The
  // parent expects status 0 and an empty standard error, so any fault text fails the match and is
  // shown.
  EXPECT_EXIT(
      {
        AnalyticalSession session;
        session.write("CREATE TABLE t(x INTEGER PRIMARY KEY)");
        session.write("INSERT INTO t SELECT value FROM json_each('[1,2,3,4,5,6,7,8,9,10]')");
        auto runtime = must_open_runtime(2, true);
        scanner::poison_registry_for_testing();
        auto other = DuckDbAnalyticalRuntime::open(testing::duckdb_library_path(), 1, true);
        auto scanned = run(runtime, session, "SELECT sum(x) FROM t");
        std::string fault;
        if (other) {
          fault = "a runtime opened on the poisoned registry";
        } else if (other.error().message() != "DuckDB API registry was poisoned") {
          fault = "open: " + other.error().message();
        } else if (!scanned) {
          fault = "scan: " + scanned.error().message();
        } else if (scanned->rows.at(0).at(0) != signed_value(55) ||
                   scanned->metrics.partitions != 2) {
          // The numbers 1 to 10 add up to 55, and two partitions for two readers show that the
          // parallel scan itself ran on the poisoned registry.
          fault = "the scan read the wrong rows";
        }
        std::fputs(fault.c_str(), stderr);
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace quillmere::analytical
