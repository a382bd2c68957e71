// Query and execute on real databases and connections: classification refusals, the row limit,
// results without rows, the analytical engine with its library paths, and the conversion of
// analytical values.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application_sdk/database.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/query.hpp"
#include "counted_exports.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_query_test {
namespace {

using integrator::Bindings;
using integrator::DuckDbInt128;
using integrator::DuckDbUInt128;
using integrator::DuckDbValue;
using integrator::SqlValue;
using testing::empty_bindings;

// The ends of the signed 64-bit range. The conversion cases at the end of the file use both as the
// last values accepted and step one past them for the first ones refused.
constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();

// Sets an environment variable (or unsets it with nullopt) for one scope.
class ScopedEnvironment {
 public:
  // Changes the whole process's environment, so the new value also reaches a database that is
  // already open. An empty string and nullopt are different requests: the first leaves the
  // variable set but empty, the second removes it.
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because setenv or unsetenv may invalidate the
    // pointer getenv returned. A variable that was not set leaves previous_ empty.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back exactly the earlier state: a variable that was unset is removed again rather than
  // left as an empty string.
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor reads it again, so the name must outlive the
  // object. The callers here pass string literals.
  const char* name_;
  std::optional<std::string> previous_;
};

// Makes a directory the process's current one for one scope. The current directory belongs to the
// whole process, so relative paths used anywhere in it resolve differently while an object lives.
class ScopedDirectory {
 public:
  // The initializer reads the old directory before the body changes it; reading it afterwards
  // would make the destructor restore the new one.
  explicit ScopedDirectory(const std::filesystem::path& directory)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~ScopedDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// The session calls that read SQLite's read-only flag or run a statement, counted.
class CountedStatementCalls {
 public:
  using Readonly = QUILLMERE_COUNTED(session_statement_readonly);
  using Execute = QUILLMERE_COUNTED(session_execute);
  using Mutation = QUILLMERE_COUNTED(session_execute_mutation);
  using QueryIfReadonly = QUILLMERE_COUNTED(session_query_if_readonly);
  using MutationUnlessReadonly = QUILLMERE_COUNTED(session_mutation_unless_readonly);

  // The counters are static and keep their values from one test to the next, so a new object
  // starts them at zero.
  CountedStatementCalls() { reset(); }

  // Clears all five counters. The tests call it before each statement, which lets them compare
  // exact counts for one statement instead of running totals.
  static void reset() {
    Readonly::reset();
    Execute::reset();
    Mutation::reset();
    QueryIfReadonly::reset();
    MutationUnlessReadonly::reset();
  }

  // Starts from the library's own table and replaces five entries, so calls through the other
  // entries are not counted. A runtime call added for running statements or reading the flag needs
  // an entry here, in reset() and in one of the two sums below, or the tests would miss it.
  static integrator::RuntimeExports table() {
    auto table = integrator::library_exports();
    table.session_statement_readonly = &Readonly::call;
    table.session_execute = &Execute::call;
    table.session_execute_mutation = &Mutation::call;
    table.session_query_if_readonly = &QueryIfReadonly::call;
    table.session_mutation_unless_readonly = &MutationUnlessReadonly::call;
    return table;
  }

  // Calls that read the flag, whether or not they may also run the statement.
  static int flag_readers() {
    // The two combined calls count here and not in runners(), even when they run the statement. An
    // ordinary SELECT through query therefore gives flag_readers() 1 and runners() 0.
    return Readonly::calls + QueryIfReadonly::calls + MutationUnlessReadonly::calls;
  }
  // Calls that run a statement whatever its flag.
  static int runners() { return Execute::calls + Mutation::calls; }
};

// A database holding t(id, name) = (1, 'a'), (2, 'b'); `open` again reopens the same directory.
class QueryDatabase : public ::testing::Test {
 protected:
  // Can be called again on the same directory: IF NOT EXISTS accepts the table already there, and
  // OR REPLACE writes rows 1 and 2 over themselves. Rows with other ids would survive a reopening.
  void open(OpenOptions options = testing::manual_open_options()) {
    database_ = testing::must_open_database(directory_.path(), std::move(options));
    ASSERT_TRUE(database_);
    ASSERT_TRUE(database_->execute(
        "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT)", empty_bindings()));
    ASSERT_TRUE(
        database_->execute("INSERT OR REPLACE INTO t VALUES (1, 'a'), (2, 'b')", empty_bindings()));
  }
  void SetUp() override { open(); }

  SdkResult<Rows> analytical(std::string_view sql) {
    return database_->query_with_engine(sql, empty_bindings(), QueryEngine::Analytical);
  }

  // Declared before database_, so it is destroyed after it: the database is gone before the
  // directory object that holds its files.
  testing::TempDirectory directory_{"sdk-query"};
  std::unique_ptr<Database> database_;
};

// Passes the path on exactly as given. A relative one is resolved later, against the directory
// current when the database is opened.
OpenOptions with_engine(std::string path) {
  auto options = testing::manual_open_options();
  options.analytical_engine = std::move(path);
  return options;
}

// The built-in name runs first in this file: once the test library is loaded under its own path,
// the loader may match the bare name against it.
TEST_F(QueryDatabase, WithoutANamedLibraryTheBuiltInNameIsTriedAndItsAbsenceExplained) {
  // Asks the loader for the bare name first, because a library installed on the machine would make
  // the expected failure impossible. dlclose gives back the reference this probe took.
  if (void* found = ::dlopen(std::string(kBuiltInAnalyticalLibrary).c_str(), RTLD_LAZY)) {
    ::dlclose(found);
    GTEST_SKIP() << "the loader finds " << kBuiltInAnalyticalLibrary << " on this machine";
  }
  // A variable set to the empty string must behave like one that is not set: both count as naming
  // no library, and both end in the same error.
  for (const std::optional<std::string>& environment :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnvironment scope("QUILLMERE_DUCKDB_LIBRARY", environment);
    auto failed = analytical("SELECT 1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(
        failed.error(),
        (QuillmereError{"no analytical engine is available", code::kAnalyticalEngineUnavailable,
                        kAnalyticalEngineRemedy, ErrorCategory::DataCondition}));
  }
  // The release of the version the library loads, which the README names as well.
  EXPECT_TRUE(kAnalyticalEngineRemedy.starts_with(
      "Download the platform DuckDB library from https://github.com/duckdb/duckdb/releases/tag/"
      "v1.4.4, "));
  EXPECT_TRUE(kAnalyticalEngineRemedy.ends_with(
      " and set QuillmereOpenOptionsV1.analytical_engine to its path."));
  // The options read that path only under their flag.
  EXPECT_NE(kAnalyticalEngineRemedy.find("QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1"),
            std::string_view::npos);
}

// Runs refused statements with the runtime calls counted, to show how far each one gets.
// Transaction control is recognised from the text alone, without a call that reads the flag; the
// other refusals need at least one such call.
TEST_F(QueryDatabase, ClassificationRefusesBeforeTheStatementRuns) {
  CountedStatementCalls counted;
  // SetUp opened the database before this swap, so the counted table has to take effect for a
  // database that is already open.
  integrator::ScopedRuntimeExports scope(counted.table());

  const QuillmereError control{"query and execute do not accept transaction-control SQL",
                               code::kTransactionControlSql, remedy::kUseTransaction,
                               ErrorCategory::ChangeRequired};
  const QuillmereError write{"query accepts only read-only SQL", code::kWriteInQuery,
                             remedy::kUseExecute, ErrorCategory::ChangeRequired};
  const QuillmereError read{"execute accepts only mutating SQL", code::kReadInExecute,
                            remedy::kUseQuery, ErrorCategory::ChangeRequired};
  // One refused statement: the route it takes, the error expected, and whether SQLite's flag is
  // consulted on the way. The refusal points at one of the three errors above.
  struct Case {
    const char* sql;
    bool through_query;
    const QuillmereError* refusal;
    bool asks_sqlite;
  };
  // The rows include texts that mislead at first sight. A leading comment and lower case do not
  // hide BEGIN, CREATE TABLE IF NOT EXISTS is a write although t exists and nothing would change,
  // and EXPLAIN INSERT is a read because it only describes the insert.
  const Case cases[] = {
      {"BEGIN", true, &control, false},
      {"  /* c */ begin immediate", false, &control, false},
      {"COMMIT", false, &control, false},
      {"INSERT INTO t VALUES (3, 'c')", true, &write, true},
      {"PRAGMA user_version = 3", true, &write, true},
      {"CREATE TABLE IF NOT EXISTS t(id)", true, &write, true},
      {"SELECT id FROM t", false, &read, true},
      {"EXPLAIN INSERT INTO t VALUES (3, 'c')", false, &read, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    counted.reset();
    auto refusal =
        c.through_query
            ? database_->query_with_engine(c.sql, empty_bindings(), QueryEngine::Sqlite).error()
            : database_->execute(c.sql, empty_bindings()).error();
    EXPECT_EQ(refusal, *c.refusal);
    EXPECT_EQ(counted.flag_readers() > 0, c.asks_sqlite);
    // Zero runners means no call that runs a statement regardless of its flag was made, so the
    // refusal came first.
    EXPECT_EQ(counted.runners(), 0);
  }
  auto rows =
      database_->query_with_engine("SELECT count(*) FROM t", empty_bindings(), QueryEngine::Sqlite);
  ASSERT_TRUE(rows);
  // Still the two rows from open(). If the INSERT sent through query had run, row 3 would make
  // this 3.
  EXPECT_EQ(rows->values(0).at(0), SqlValue::integer(2));
}

TEST_F(QueryDatabase, AnOrdinaryStatementIsClassifiedAndRunInOneRuntimeCall) {
  CountedStatementCalls counted;
  integrator::ScopedRuntimeExports scope(counted.table());
  struct Case {
    const char* sql;
    bool through_query;
    int readonly_calls;
    int combined_calls;
    int runner_calls;
  };
  // Texts whose kind needs more than SQLite's flag (PRAGMA, ATTACH, EXPLAIN) keep asking first;
  // a schema or maintenance statement runs whatever its flag, without asking.
  const Case cases[] = {
      {"SELECT name FROM t WHERE id = 1", true, 0, 1, 0},
      {"INSERT INTO t(name) VALUES ('c')", false, 0, 1, 0},
      {"  /* c */ update t SET name = name", false, 0, 1, 0},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true, 0, 1, 0},
      {"PRAGMA user_version", true, 1, 0, 1},
      {"PRAGMA user_version = 4", false, 0, 0, 1},
      {"EXPLAIN SELECT 1", true, 1, 0, 1},
      {"DROP TRIGGER IF EXISTS tr", false, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    counted.reset();
    if (c.through_query) {
      auto rows =
          database_->query_with_engine(c.sql, empty_bindings(), QueryEngine::Sqlite);
      EXPECT_TRUE(rows) << rows.error().message;
    } else {
      auto result = database_->execute(c.sql, empty_bindings());
      EXPECT_TRUE(result) << result.error().message;
    }
    EXPECT_EQ(CountedStatementCalls::Readonly::calls, c.readonly_calls);
    EXPECT_EQ(CountedStatementCalls::QueryIfReadonly::calls +
                  CountedStatementCalls::MutationUnlessReadonly::calls,
              c.combined_calls);
    EXPECT_EQ(counted.runners(), c.runner_calls);
  }
  auto rows = database_->query_with_engine("SELECT name FROM t ORDER BY id", empty_bindings(),
                                           QueryEngine::Sqlite);
  ASSERT_TRUE(rows);
  // The two rows from open() and one 'c'. A fourth row would mean that the INSERT ran twice; the
  // update sets names to themselves and adds nothing.
  EXPECT_EQ(rows->size(), 3U);
}

TEST_F(QueryDatabase, ResultsKeepTheirColumnsAndMutationsTheirSummary) {
  auto none = database_->query_with_engine("SELECT id, name AS label FROM t WHERE id > ?",
                                           Bindings::positional({SqlValue::integer(9)}),
                                           QueryEngine::Sqlite);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  // The column names, with the alias applied, have to come from the statement itself, since there
  // is no row to take them from.
  EXPECT_EQ(*none->columns(), (std::vector<std::string>{"id", "label"}));

  auto returning = database_->execute("INSERT INTO t(name) VALUES (:n) RETURNING id",
                                      Bindings::named({{":n", SqlValue::text("c")}}));
  ASSERT_TRUE(returning) << returning.error().message;
  // One row changed, and 3 is the id SQLite assigns after the existing 1 and 2. The row that
  // RETURNING yields does not turn the statement into a query or appear in the summary.
  EXPECT_EQ(*returning, (ExecuteResult{1, 3}));
  auto updated = database_->execute("UPDATE t SET name = upper(name)", empty_bindings());
  ASSERT_TRUE(updated);
  // Counts the rows the UPDATE matched: 'a', 'b' and the 'c' inserted just before.
  EXPECT_EQ(updated->changes, 3U);

  // Row 1 exists, and without OR REPLACE the duplicate primary key is a constraint failure.
  auto failed = database_->execute("INSERT INTO t(id) VALUES (1)", empty_bindings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, code::kSqliteConstraint);
}

TEST_F(QueryDatabase, TheRowLimitAcceptsExactlyMaximumRows) {
  ConnectionOptions options;
  // The smallest limit that separates the two outcomes: one row reaches it and is accepted, two
  // rows exceed it and are refused with an error instead of being cut to one.
  options.maximum_rows = 1;
  auto connection = database_->connect_with_options(options);
  ASSERT_TRUE(connection) << connection.error().message;
  for (const auto engine : {QueryEngine::Sqlite, QueryEngine::Analytical}) {
    // SetUp opened the database without with_engine(), so the variable supplies the library for
    // the analytical pass. It is set after both the database and the connection were opened and
    // still has to count.
    ScopedEnvironment scope("QUILLMERE_DUCKDB_LIBRARY", QUILLMERE_TEST_DUCKDB_LIBRARY);
    SCOPED_TRACE(static_cast<int>(engine));
    auto one =
        (*connection)->query_with_engine("SELECT id FROM t WHERE id = 1", empty_bindings(), engine);
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->size(), 1U);
    auto two = (*connection)->query_with_engine("SELECT id FROM t", empty_bindings(), engine);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(),
              (QuillmereError{"query returned more than 1 rows", code::kResultLimitExceeded,
                              remedy::kAddLimit, ErrorCategory::ChangeRequired}));
  }
  // The database's own limit is its own.
  auto all =
      database_->query_with_engine("SELECT id FROM t", empty_bindings(), QueryEngine::Sqlite);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2U);
  ASSERT_TRUE((*connection)->close());
}

TEST_F(QueryDatabase, TheAnalyticalEngineReadsTheDatabaseWithItsOwnSql) {
  // Destroyed before reopening. The assignment inside open() would otherwise create the new
  // database while the old one still held the same directory.
  database_.reset();
  open(with_engine(QUILLMERE_TEST_DUCKDB_LIBRARY));

  auto rows = database_->query_with_engine("SELECT id, name FROM t WHERE id >= ? ORDER BY id",
                                           Bindings::positional({SqlValue::integer(1)}),
                                           QueryEngine::Analytical);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows->columns(), (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(rows->size(), 2U);
  // Index 1 is the second row. ORDER BY makes that id 2, and the bound 1 lets both rows through.
  EXPECT_EQ(rows->values(1),
            (std::vector<SqlValue>{SqlValue::integer(2), SqlValue::text("b")}));

  // SQLite cannot prepare this; the engine still runs it.
  auto cast = analytical("SELECT 40 + 2::BIGINT AS answer");
  ASSERT_TRUE(cast) << cast.error().message;
  EXPECT_EQ(cast->values(0).at(0), SqlValue::integer(42));

  auto two = analytical("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, code::kStatementNotAccepted);
  EXPECT_TRUE(two.error().message.find("exactly one SQL statement") != std::string::npos)
      << two.error().message;

  // The number is 2 to the power 63, one more than a signed 64-bit integer can hold. The engine
  // computes it as a HUGEINT, and the conversion of the result refuses it.
  auto wide = analytical("SELECT 9223372036854775808::HUGEINT AS too_wide");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().remedy, "Cast the column to BIGINT or narrower in the query.");

  auto write = analytical("DELETE FROM t");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, code::kWriteInQuery);

  // A connection's analytical query runs with the database's library.
  auto connection = database_->connect_with_options(ConnectionOptions{});
  ASSERT_TRUE(connection);
  auto counted = (*connection)
                     ->query_with_engine("SELECT count(*) AS n FROM t", empty_bindings(),
                                         QueryEngine::Analytical);
  ASSERT_TRUE(counted) << counted.error().message;
  // Two rows also confirm that the refused DELETE above removed nothing.
  EXPECT_EQ(counted->values(0).at(0), SqlValue::integer(2));
  ASSERT_TRUE((*connection)->close());
}

// No SQL is at fault when the named library cannot be loaded: the remedy points at the setting.
TEST_F(QueryDatabase, AnUnloadableLibraryIsNamedAsConfigured) {
  const std::string relative = "no-such-directory/libduckdb.so";
  database_.reset();
  // Opening succeeds although the library does not exist; the failure appears only with the first
  // analytical query.
  open(with_engine(relative));
  auto failed = analytical("SELECT 1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, code::kAnalyticalEngineError);
  EXPECT_EQ(failed.error().remedy, kNamedAnalyticalEngineRemedy);
  // The message must quote the path as configured, although a relative path with a directory part
  // is resolved for loading. Only the beginning is compared, since the text after the colon gives
  // the reason for the failure.
  EXPECT_TRUE(failed.error().message.starts_with("could not resolve DuckDB shared library " +
                                                 relative + ": "))
      << failed.error().message;

  // Named by the environment instead: the runtime's error, as the environment named it.
  database_.reset();
  open();
  // Set after open(), so the variable has to be read no earlier than the query. The path is
  // absolute and therefore appears in the message unchanged.
  ScopedEnvironment scope("QUILLMERE_DUCKDB_LIBRARY", "/no-such-directory/libduckdb.so");
  failed = analytical("SELECT 1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, code::kAnalyticalEngineError);
  EXPECT_EQ(failed.error().remedy, kNamedAnalyticalEngineRemedy);
  EXPECT_TRUE(failed.error().message.starts_with(
      "could not resolve DuckDB shared library /no-such-directory/libduckdb.so: "))
      << failed.error().message;
}

TEST_F(QueryDatabase, ARelativeLibraryPathIsPinnedToTheDirectoryCurrentAtOpen) {
  // Splits the test library's path into a directory and a relative rest. For /a/b/libduckdb.so,
  // home is /a and relative is b/libduckdb.so, which has the two components needed for resolving.
  const std::filesystem::path library(QUILLMERE_TEST_DUCKDB_LIBRARY);
  const auto home = library.parent_path().parent_path();
  const auto relative = (library.parent_path().filename() / library.filename()).string();
  database_.reset();
  {
    // The relative path leads to the library only from home, and home is current only while the
    // database is opened.
    ScopedDirectory at(home);
    open(with_engine(relative));
  }
  // From here the relative path no longer leads to the library, so the query can succeed only with
  // the path fixed at opening. Being a local, the object restores the old directory before the
  // fixture and its directory_ are destroyed.
  ScopedDirectory elsewhere(directory_.path());
  auto rows = analytical("SELECT count(*) FROM t");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->values(0).at(0), SqlValue::integer(2));
}

// A bare name must stay bare, because the loader searches its own library paths only for names
// without a slash. The "./" case counts as several components and is joined as written, without
// being normalized.
TEST(AnalyticalEnginePath, ResolvesOnlyRelativePathsOfSeveralComponents) {
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    std::string configured;
    std::string resolved;
  };
  const Case cases[] = {
      {"libduckdb.so", "libduckdb.so"},
      {"/opt/duckdb/libduckdb.so", "/opt/duckdb/libduckdb.so"},
      {"lib/libduckdb.so", here + "/lib/libduckdb.so"},
      {"./libduckdb.so", here + "/./libduckdb.so"},
  };
  for (const auto& c : cases) {
    const AnalyticalEnginePath path(c.configured);
    EXPECT_EQ(path.configured, c.configured);
    EXPECT_EQ(path.resolved, c.resolved);
  }
}

TEST(AnalyticalValue, ConvertsEveryKindAndRefusesIntegersBeyondSixtyFourBits) {
  // Widened to 128 bits before the cases add or subtract 1; the same step in 64 bits would be
  // signed overflow, which is undefined.
  const DuckDbInt128 max = kInt64Max;
  const DuckDbInt128 min = kInt64Min;
  const QuillmereError too_wide{
      "an analytical result value does not fit this SDK's integer type", code::kInvalidState,
      "Cast the column to BIGINT or narrower in the query.", ErrorCategory::ChangeRequired};
  struct Case {
    DuckDbValue value;
    std::optional<SqlValue> converted;  // nullopt: refused
  };
  // Both sides of each limit, for signed and unsigned values. The unsigned value with all bits set
  // is the largest there is, yet would read as -1 if converted to signed first, so its refusal
  // shows that the range is checked before any such conversion.
  const Case cases[] = {
      {{DuckDbValue::Null{}}, SqlValue::null()},
      {{true}, SqlValue::boolean(true)},
      {{max}, SqlValue::integer(kInt64Max)},
      {{min}, SqlValue::integer(kInt64Min)},
      {{max + 1}, std::nullopt},
      {{min - 1}, std::nullopt},
      {{static_cast<DuckDbUInt128>(kInt64Max)}, SqlValue::integer(kInt64Max)},
      {{static_cast<DuckDbUInt128>(kInt64Max) + 1}, std::nullopt},
      {{~static_cast<DuckDbUInt128>(0)}, std::nullopt},
      {{-0.0}, SqlValue::real(-0.0)},
      {{std::string("text")}, SqlValue::text("text")},
      {{DuckDbValue::Blob{0, 255}}, SqlValue::blob({0, 255})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The values have no printable text here, so the index tells which case failed.
    SCOPED_TRACE(i);
    auto converted = analytical_value(cases[i].value);
    if (cases[i].converted) {
      ASSERT_TRUE(converted);
      EXPECT_EQ(*converted, *cases[i].converted);
    } else {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error(), too_wide);
    }
  }
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_query_test
