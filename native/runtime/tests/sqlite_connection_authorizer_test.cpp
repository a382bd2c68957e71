// What the authorizer refuses, which PRAGMA assignments become connection settings, which context
// changes are noted, and the keyword scanner behind the statement-level checks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sqlite_connection.hpp"
#include "support/sqlite_test_db.hpp"

namespace quillmere::sqlite_connection_authorizer_test {
namespace {

using testing::error_message;
using testing::no_bindings;
using testing::SqliteDatabaseTest;

// Each mode selects how the test loop opens the connection: ExactRevision sets the last argument
// of open_with_access, Initializer calls begin_initializer after a normal open, and Plain does
// neither.
enum class Mode { Plain, ExactRevision, Initializer };

// The switch has no default, so a compiler that checks enum coverage can point out a mode added
// without a name.
const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::Plain:
      return "plain";
    case Mode::ExactRevision:
      return "exact revision";
    case Mode::Initializer:
      return "initializer";
  }
  return "?";
}

// These texts are compared whole with the library's messages and notes, so a change of wording
// there has to be repeated here.
constexpr const char* kTempNote =
    "a TEMP schema change made connection context that replay cannot reproduce";
constexpr const char* kReadOnly = "exact-revision session cannot write the main database";
constexpr const char* kInitializer = "connection initializer cannot mutate the main database";
constexpr const char* kAttach = "ATTACH is outside the single-main-database profile";
constexpr const char* kDetach = "DETACH is outside the single-main-database profile";
// SQLite has no authorizer action code for VACUUM, so this refusal depends on recognising the
// statement's leading keyword. That is why the table tries it bare, after a comment, in mixed case
// and with INTO.
constexpr const char* kVacuum = "VACUUM is outside the single-main-database profile";

std::string owned(const char* name) {
  return std::string("library-owned PRAGMA ") + name + " cannot be invoked";
}
std::string pragma_note(const char* name) {
  return std::string("PRAGMA ") + name + " changed connection context that replay cannot reproduce";
}

// One row of the table. Designated initializers must follow the declaration order of these fields,
// and a field left out is still checked: its default asserts that there was no refusal, no
// attempt, no setting or no note.
struct Decision {
  Mode mode = Mode::Plain;
  // These statements run in the row's mode, so they have to be allowed there. Their settings and
  // notes carry over into what the row expects.
  std::vector<std::string> setup;  // run first on the same connection
  std::string sql;
  // The message is compared only when this is set.
  std::optional<ErrorKind> refused;  // absent: the statement runs
  std::string message;
  // Describes the statement under test alone, not the setup. It can be true for a refused
  // statement too: reading journal_mode is refused and still counts as an attempt, while a refused
  // VACUUM does not.
  bool attempted = false;  // a context change was attempted (temp database opening included)
  // Compared in order, so a row lists its settings as they would have to be replayed.
  std::vector<ConnectionSetting> settings;
  // Holds the connection's first note, which may come from the setup. Inserting into a TEMP table
  // notes nothing itself, yet its row expects the note left by the CREATE TEMP TABLE before it.
  std::optional<std::string> note;
};

ConnectionSetting setting(const char* key, const char* rendered) { return {key, rendered}; }

class SqliteAuthorizerTest : public SqliteDatabaseTest {
 protected:
  // Creates the table through a connection that goes out of scope before the test body runs, so
  // exact-revision connections, which cannot create it themselves, find it in the database. Column
  // v has no declared type, so integers and text are stored as given.
  void SetUp() override {
    SqliteConnection creator = open();
    run(creator, "CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  }
};

// Each row gets a new connection because settings, notes and the attempt flag belong to the
// connection. The database is shared by all rows, however, so a row must not rely on t being empty
// or on user_version being zero. Note the pair on cache_size: -2000 becomes a setting that can be
// replayed, while 1.5 only leaves a note.
TEST_F(SqliteAuthorizerTest, DecisionsBySqlText) {
  const auto cv = ErrorKind::ContractViolation;
  const auto ro = ErrorKind::ReadOnlyRevision;
  const auto exact = Mode::ExactRevision;
  const auto initializer = Mode::Initializer;
  // clang-format off
  const Decision decisions[] = {
      // Library-owned PRAGMAs, read or assigned, in any letter case.
      {.sql = "PRAGMA journal_mode", .refused = cv, .message = owned("journal_mode"), .attempted = true},
      {.sql = "pragma Page_Size = 4096", .refused = cv, .message = owned("page_size"), .attempted = true},
      {.sql = "PRAGMA main.synchronous=OFF", .refused = cv, .message = owned("synchronous"), .attempted = true},
      {.sql = "PRAGMA mmap_size=1000", .refused = cv, .message = owned("mmap_size"), .attempted = true},
      {.sql = "PRAGMA locking_mode=EXCLUSIVE", .refused = cv, .message = owned("locking_mode"), .attempted = true},
      {.sql = "PRAGMA wal_checkpoint(TRUNCATE)", .refused = cv, .message = owned("wal_checkpoint"), .attempted = true},
      {.sql = "PRAGMA wal_autocheckpoint=100", .refused = cv, .message = owned("wal_autocheckpoint"), .attempted = true},
      {.sql = "PRAGMA temp_store_directory='/tmp'", .refused = cv, .message = owned("temp_store_directory"), .attempted = true},
      {.sql = "PRAGMA data_store_directory", .refused = cv, .message = owned("data_store_directory"), .attempted = true},
      // Outside the single-main-database profile.
      {.sql = "ATTACH DATABASE ':memory:' AS aux", .refused = cv, .message = kAttach, .attempted = true},
      {.sql = "DETACH DATABASE aux", .refused = cv, .message = kDetach, .attempted = true},
      {.sql = "VACUUM", .refused = cv, .message = kVacuum},
      {.sql = "/* first */ vacuum main", .refused = cv, .message = kVacuum},
      {.sql = "VACUUM INTO 'copy.db'", .refused = cv, .message = kVacuum},
      {.sql = "VaCuUm", .refused = cv, .message = kVacuum},
      // Settings a recipe carries; a later assignment replaces an earlier one and moves it last.
      {.sql = "PRAGMA foreign_keys=ON", .attempted = true,
       .settings = {setting(".foreign_keys", "PRAGMA foreign_keys='ON'")}},
      {.setup = {"PRAGMA foreign_keys=ON", "PRAGMA recursive_triggers=1"}, .sql = "PRAGMA foreign_keys=OFF", .attempted = true,
       .settings = {setting(".recursive_triggers", "PRAGMA recursive_triggers='1'"),
                    setting(".foreign_keys", "PRAGMA foreign_keys='OFF'")}},
      // SQLite ignores foreign_keys inside a transaction: no setting, no note.
      {.setup = {"BEGIN"}, .sql = "PRAGMA foreign_keys=ON", .attempted = true},
      {.sql = "PRAGMA main.cache_size=-2000", .attempted = true,
       .settings = {setting("main.cache_size", "PRAGMA main.cache_size='-2000'")}},
      {.sql = "PRAGMA foreign_keys", .attempted = true},
      // Neutral PRAGMAs change nothing replay must know.
      {.sql = "PRAGMA user_version=7"},
      {.sql = "PRAGMA cache_spill=0"},
      {.sql = "PRAGMA table_info(t)"},
      // Context changes replay cannot reproduce; the first note stays.
      {.sql = "PRAGMA automatic_index=0", .attempted = true, .note = pragma_note("automatic_index")},
      {.sql = "PRAGMA cache_size=1.5", .attempted = true, .note = pragma_note("cache_size")},
      {.sql = "CREATE TEMP TABLE x(a)", .attempted = true, .note = kTempNote},
      {.setup = {"PRAGMA automatic_index=0"}, .sql = "CREATE TEMP TABLE x(a)", .attempted = true,
       .note = pragma_note("automatic_index")},
      // A preparation that fails keeps none of its effects.
      {.sql = "CREATE TEMP TABLE x AS SELECT * FROM missing", .refused = ErrorKind::Sqlite,
       .message = "prepare SQLite statement failed with SQLite code 1: no such table: missing", .attempted = true},
      {.sql = "INSERT INTO t(v) VALUES (1)"},
      {.sql = "SELECT * FROM t"},
      // An exact-revision connection reads and keeps connection state, but never writes main.
      {.mode = exact, .sql = "INSERT INTO t(v) VALUES (1)", .refused = ro, .message = kReadOnly},
      {.mode = exact, .sql = "UPDATE t SET v = 2", .refused = ro, .message = kReadOnly},
      {.mode = exact, .sql = "DELETE FROM t", .refused = ro, .message = kReadOnly},
      {.mode = exact, .sql = "CREATE TABLE u(a)", .refused = ro, .message = kReadOnly},
      {.mode = exact, .sql = "CREATE INDEX t_v ON t(v)", .refused = ro, .message = kReadOnly},
      {.mode = exact, .sql = "DROP TABLE t", .refused = ro, .message = kReadOnly},
      {.mode = exact, .sql = "ALTER TABLE t ADD COLUMN w", .refused = ro, .message = kReadOnly},
      {.mode = exact, .sql = "ANALYZE", .refused = ro, .message = kReadOnly},
      {.mode = exact, .sql = "PRAGMA optimize", .refused = ro, .message = kReadOnly},
      {.mode = exact, .sql = "PRAGMA user_version=3", .refused = ro, .message = kReadOnly},
      {.mode = exact, .sql = "PRAGMA journal_mode", .refused = cv, .message = owned("journal_mode"), .attempted = true},
      {.mode = exact, .sql = "PRAGMA query_only=1", .attempted = true,
       .settings = {setting(".query_only", "PRAGMA query_only='1'")}},
      {.mode = exact, .sql = "SELECT * FROM t"},
      {.mode = exact, .sql = "CREATE TEMP TABLE x(a)", .attempted = true, .note = kTempNote},
      {.mode = exact, .setup = {"CREATE TEMP TABLE x(a)"}, .sql = "INSERT INTO x VALUES (1)", .note = kTempNote},
      // A connection initializer may shape the connection but not the main database, and
      // leaves no notes.
      {.mode = initializer, .sql = "CREATE TABLE u(a)", .refused = cv, .message = kInitializer},
      {.mode = initializer, .sql = "INSERT INTO t(v) VALUES (1)", .refused = cv, .message = kInitializer},
      {.mode = initializer, .sql = "PRAGMA user_version=1", .refused = cv, .message = kInitializer},
      {.mode = initializer, .sql = "PRAGMA page_size=4096", .refused = cv, .message = owned("page_size"), .attempted = true},
      {.mode = initializer, .sql = "CREATE TEMP TABLE x(a)", .attempted = true},
      {.mode = initializer, .sql = "PRAGMA cache_size=1.5", .attempted = true},
      {.mode = initializer, .sql = "PRAGMA foreign_keys=ON", .attempted = true,
       .settings = {setting(".foreign_keys", "PRAGMA foreign_keys='ON'")}},
  };
  // clang-format on

  for (const Decision& d : decisions) {
    // The mode is part of the trace because the same SQL appears under several modes, such as
    // CREATE TEMP TABLE x(a), and the assertions below share their lines across all rows.
    SCOPED_TRACE(std::string(mode_name(d.mode)) + ": " + d.sql);
    auto opened =
        SqliteConnection::open_with_access(config(), false, d.mode == Mode::ExactRevision);
    // An ASSERT leaves the whole test, so the rows after a failed open are not tried. The EXPECT
    // checks further down let the loop go on.
    ASSERT_TRUE(opened) << error_message(opened);
    SqliteConnection& connection = *opened;
    // The initializer phase is not ended within the loop, so both the setup and the statement
    // under test run under its rules.
    if (d.mode == Mode::Initializer) {
      ASSERT_TRUE(connection.begin_initializer());
    }
    for (const std::string& setup : d.setup) run(connection, setup);

    auto outcome = connection.execute(d.sql, no_bindings());
    if (d.refused) {
      // Stops here on an unexpected success, since the next lines read an error that would not
      // exist.
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind(), *d.refused);
      EXPECT_EQ(outcome.error().message(), d.message);
    } else {
      EXPECT_TRUE(outcome) << error_message(outcome);
    }
    // Must be read after the statement and reflect only that statement. In the row that creates a
    // TEMP table as setup and then inserts into it, the setup attempted a change but false is
    // expected here.
    EXPECT_EQ(connection.take_context_change_attempted(), d.attempted);
    // For the row that assigns foreign_keys twice, the setup leaves foreign_keys then
    // recursive_triggers. Assigning OFF drops the first entry and appends the new one, so an
    // update in place would fail this ordered comparison.
    EXPECT_EQ(connection.settings(), d.settings);
    // A failed preparation leaves no note even though it counts as an attempt, as the CREATE TEMP
    // TABLE that selects from a missing table shows.
    EXPECT_EQ(connection.context_note(), d.note);
  }
}

TEST_F(SqliteAuthorizerTest, APreparationAloneAppliesAnAssignmentSoItsSettingIsKept) {
  SqliteConnection connection = open();
  auto refused = connection.execute("PRAGMA foreign_keys=ON; SELECT 1", no_bindings());
  EXPECT_EQ(error_message(refused), "execute accepts exactly one SQL statement");
  EXPECT_EQ(connection.settings(),
            std::vector<ConnectionSetting>{setting(".foreign_keys", "PRAGMA foreign_keys='ON'")});
  EXPECT_EQ(connection.rendered_settings(), std::vector<std::string>{"PRAGMA foreign_keys='ON'"});
  // Asks SQLite itself, which shows that the refused call did switch foreign keys on.
  EXPECT_EQ(run(connection, "PRAGMA foreign_keys").rows,
            (std::vector<SqliteRow>{{SqliteValue::integer(1)}}));
}

TEST_F(SqliteAuthorizerTest, ExtraAuthorizerDecidesAfterTheLibraryRules) {
  SqliteConnection connection = open();
  run(connection, "INSERT INTO t(v) VALUES ('secret')");
  // Owns copies of the texts, because the views handed to the callback need not outlast the call.
  struct Seen {
    std::int32_t action;
    std::string first, second, database;
  };
  std::vector<Seen> seen;
  // The callback refers to seen, which is destroyed before connection because it is declared
  // later. It is therefore replaced further down, before the test ends.
  ASSERT_TRUE(connection.set_authorizer([&](std::int32_t action, std::string_view first,
                                            std::string_view second, std::string_view database,
                                            std::string_view) {
    seen.push_back({action, std::string(first), std::string(second), std::string(database)});
    if (action == SQLITE_DELETE) return SqliteAuthorizerDecision::Deny;
    // For SQLITE_READ the second text is the column name, so only v is hidden and other columns
    // stay readable.
    if (action == SQLITE_READ && second == "v") return SqliteAuthorizerDecision::Ignore;
    return SqliteAuthorizerDecision::Allow;
  }));

  // Deny: SQLite's own refusal is reported, since the library made none.
  auto deleted = connection.execute("DELETE FROM T", no_bindings());
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(deleted.error().message(),
            "prepare SQLite statement failed with SQLite code 23: not authorized");
  ASSERT_FALSE(seen.empty());
  // The denial ends the preparation, so the DELETE action is the last one recorded.
  EXPECT_EQ(seen.back().action, SQLITE_DELETE);
  // The statement says T, but SQLite passes the name stored in the schema, which is t.
  EXPECT_EQ(seen.back().first, "t");
  EXPECT_EQ(seen.back().database, "main");

  // The texts arrive as SQLite gave them, not lower-cased.
  seen.clear();
  run(connection, "PRAGMA Foreign_Keys = On");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].action, SQLITE_PRAGMA);
  EXPECT_EQ(seen[0].first, "Foreign_Keys");
  EXPECT_EQ(seen[0].second, "On");
  // Only the name is folded to lower case; the value keeps its spelling, On.
  EXPECT_EQ(connection.rendered_settings(), std::vector<std::string>{"PRAGMA foreign_keys='On'"});

  // Ignore: the column reads as NULL.
  EXPECT_EQ(run(connection, "SELECT v FROM t").rows,
            (std::vector<SqliteRow>{{SqliteValue::null()}}));

  // The library's refusals come first and never reach the extra authorizer.
  seen.clear();
  EXPECT_EQ(error_message(connection.execute("PRAGMA page_size", no_bindings())),
            owned("page_size"));
  EXPECT_TRUE(seen.empty());

  // A throwing authorizer refuses the statement instead of unwinding through SQLite.
  ASSERT_TRUE(connection.set_authorizer(
      [](std::int32_t, std::string_view, std::string_view, std::string_view,
         std::string_view) -> SqliteAuthorizerDecision { throw std::runtime_error("broken"); }));
  // The exception's own text, "broken", does not reach the caller, who gets a fixed message and a
  // separate error kind.
  auto thrown = connection.execute("SELECT v FROM t", no_bindings());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(thrown.error().message(), "application SQLite authorizer panicked");

  // A null callback removes the extra authorizer. The stored text is then visible again, which
  // shows that Ignore changed only what was read and that the denied DELETE removed nothing.
  ASSERT_TRUE(connection.set_authorizer(nullptr));
  EXPECT_EQ(run(connection, "SELECT v FROM t").rows,
            (std::vector<SqliteRow>{{SqliteValue::text("secret")}}));
}

TEST(Authorize, InspectionModeRefusesEverythingAndKeepsTheFirstPragma) {
  AuthorizerState state;
  state.inspecting = true;
  EXPECT_EQ(authorize(&state, SQLITE_SELECT, nullptr, nullptr, nullptr, nullptr), SQLITE_DENY);
  EXPECT_EQ(authorize(&state, SQLITE_PRAGMA, "Cache_Size", "5", "main", nullptr), SQLITE_DENY);
  EXPECT_EQ(authorize(&state, SQLITE_PRAGMA, "user_version", nullptr, nullptr, nullptr),
            SQLITE_DENY);
  EXPECT_EQ(state.inspected_pragma, "cache_size");
  EXPECT_TRUE(state.inspected_pragma_has_value);
  // Denying during inspection is not a rule violation, so no denial is stored, and the assignment
  // seen is not queued as a setting either.
  EXPECT_FALSE(state.denial);
  EXPECT_TRUE(state.pending_settings.empty());

  // Without a state the callback denies, rather than letting an action through unchecked.
  EXPECT_EQ(authorize(nullptr, SQLITE_SELECT, nullptr, nullptr, nullptr, nullptr), SQLITE_DENY);
}

TEST(Authorize, RemembersTheFirstWriteTargetAsWritten) {
  AuthorizerState state;
  EXPECT_EQ(authorize(&state, SQLITE_READ, "t", "a", "main", nullptr), SQLITE_OK);
  EXPECT_EQ(authorize(&state, SQLITE_INSERT, "Orders", nullptr, "Main", nullptr), SQLITE_OK);
  EXPECT_EQ(authorize(&state, SQLITE_UPDATE, "other", "x", "main", nullptr), SQLITE_OK);
  EXPECT_EQ(state.write_target, (WriteTarget{"Main", SQLITE_INSERT, "Orders"}));
}

// A byte order mark, whitespace, comments and semicolons are skipped before the first keyword.
// After it a semicolon ends the scan, so "BEGIN ; COMMIT" yields only BEGIN. Bytes outside ASCII
// belong to a word but are not upper-cased.
TEST(LeadingKeywords, SkipsTriviaAndStopsAtTheFirstNonKeyword) {
  struct Case {
    std::string sql;
    // An upper limit, not an exact number: "rollback to s" with 2 stops before s, while "(SELECT
    // 1)" with 3 finds nothing.
    std::size_t count;
    std::vector<std::string> keywords;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF-- note\n;; begin immediate transaction",
       3,
       {"BEGIN", "IMMEDIATE", "TRANSACTION"}},
      {"(SELECT 1)", 3, {}},
      {"BEGIN;COMMIT", 3, {"BEGIN"}},
      {"BEGIN ; COMMIT", 3, {"BEGIN"}},
      {"/* unclosed", 1, {}},
      {"/**/vacuum", 1, {"VACUUM"}},
      {" \v select", 1, {"SELECT"}},
      {"rollback to s", 2, {"ROLLBACK", "TO"}},
      {"_x$1 y", 3, {"_X$1", "Y"}},
      {"caf\xC3\xA9 z", 1, {"CAF\xC3\xA9"}},
      {"", 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leading_keywords(c.sql, c.count), c.keywords) << c.sql;
  }
}

// The first keyword read in place: the same word leading_keywords finds, before upper-casing.
TEST(LeadingKeywords, TheFirstIsReadInPlaceAndComparedWithoutCase) {
  struct Case {
    std::string sql;
    // Keeps the case of the source text; an empty view means that no keyword was found.
    std::string_view first;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF-- note\n;; begin immediate transaction", "begin"},
      {"(SELECT 1)", ""},
      {"/* unclosed", ""},
      {"/**/vacuum", "vacuum"},
      {" \v Select", "Select"},
      {"_x$1 y", "_x$1"},
      {"caf\xC3\xA9 z", "caf\xC3\xA9"},
      {";", ""},
      {"BEGIN;COMMIT", "BEGIN"},
      {"-- only a comment", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The result is a view into c.sql, so the string has to stay alive while the view is used.
    EXPECT_EQ(leading_keyword(c.sql), c.first) << c.sql;
    std::string upper(c.first);
    // Folds ASCII letters only, as the scanner does: b becomes B, while the two bytes of an
    // accented letter stay as they are. A locale-aware conversion could disagree with it.
    for (char& ch : upper) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    const std::vector<std::string> words = leading_keywords(c.sql, 1);
    // The two functions report a missing keyword differently, one with an empty list and the other
    // with an empty view, so the empty list is mapped to an empty string first.
    EXPECT_EQ(words.empty() ? std::string() : words.front(), upper) << c.sql;
  }

  // The second operand is given in upper case and only ASCII letters in the first are folded.
  // Lengths must agree, so both "selec" and "selects" fail, and an accented letter matches only
  // the same bytes.
  struct Comparison {
    std::string_view word;
    std::string_view upper;
    bool same;
  };
  const Comparison comparisons[] = {
      {"select", "SELECT", true},   {"SeLeCt", "SELECT", true}, {"SELECT", "SELECT", true},
      {"selects", "SELECT", false}, {"selec", "SELECT", false}, {"", "SELECT", false},
      {"", "", true},               {"caf\xC3\xA9", "CAF\xC3\xA9", true},
      {"caf\xC3\xA9", "CAF\xC3\x89", false},
  };
  for (const Comparison& c : comparisons) {
    EXPECT_EQ(keyword_is(c.word, c.upper), c.same) << c.word << " / " << c.upper;
  }
}

TEST(PreparationLeavesNoTrace, OnlyTheStatementsThatPrepareNothingElse) {
  struct Case {
    std::string sql;
    bool leaves_no_trace;
  };
  const Case cases[] = {
      {"SELECT 1", true},
      {"  /* q */ with x(a) as (values (1)) select a from x", true},
      {"Values (1)", true},
      {"insert into t values (1)", true},
      {"UPDATE t SET a = 1", true},
      {"delete from t", true},
      {"replace into t values (1)", true},
      {"SELECTED", false},
      {"inserts", false},
      {"PRAGMA user_version", false},
      {"CREATE TABLE t(a)", false},
      {"BEGIN", false},
      {"VACUUM", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preparation_leaves_no_trace(c.sql), c.leaves_no_trace) << c.sql;
  }
}

TEST(InitializerMutatesMain, PragmasByNameAndValue) {
  struct Case {
    std::int32_t action;
    const char* database;
    const char* name;
    bool has_value;
    bool mutates;
  };
  const Case cases[] = {
      {SQLITE_PRAGMA, "", "optimize", false, true},
      {SQLITE_PRAGMA, "", "incremental_vacuum", true, true},
      {SQLITE_PRAGMA, "", "user_version", true, true},
      {SQLITE_PRAGMA, "", "user_version", false, false},
      {SQLITE_PRAGMA, "main", "cache_size", true, false},
      {SQLITE_PRAGMA, "", "integrity_check", true, false},
      {SQLITE_INSERT, "main", "t", false, true},
      {SQLITE_INSERT, "temp", "t", false, false},
      {SQLITE_READ, "main", "t", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(initializer_mutates_main(c.action, c.database, c.name, c.has_value), c.mutates)
        << c.action << " " << c.name;
  }
}

}  // namespace
}  // namespace quillmere::sqlite_connection_authorizer_test
