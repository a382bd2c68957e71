// One statement on a connection: the one-statement rule, bindings, rows, last insert row IDs,
// SQLite failures and what the connection keeps about the latest statement.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "prepared_statement_cache.hpp"
#include "sqlite_connection.hpp"
#include "sqlite_connection_detail.hpp"
#include "support/sqlite_test_db.hpp"

namespace quillmere::sqlite_connection_statements_test {
namespace {

using testing::error_message;
using testing::named;
using testing::no_bindings;
using testing::positional;
using testing::SqliteDatabaseTest;

// Follows single statements from text to result: which text may trail a statement, how bindings
// match parameters, how values and row IDs come back, and what is recorded on failure. The first
// tests call text helpers directly; the others open a connection on a test database. The
// connection keeps its observation, uncertainty and last insert for the latest statement, so tests
// read them right after it. One test goes through the kept statements instead of execute, which
// takes the separate steps of resetting, preparing, binding and running in that order.
TEST(OnlySqlTrivia, FollowsTheTokenizerRulesForSpaceAndComments) {
  struct Case {
    std::string text;
    bool trivia;
  };
  const Case cases[] = {
      {"", true},
      {" \t\n\r\f", true},
      {" \v", true},
      {"\v", false},  // a vertical tab cannot start a run of white space
      {";;", true},
      {"-- to the end", true},
      {"-- line\n;", true},
      {"-- line\nSELECT", false},
      {"/* closed */ ;", true},
      {"/* never closed", true},
      {"/*/", true},  // the closing pair must start after the opening one
      {"/*", false},
      {"/", false},
      {"\xEF\xBB\xBF;", true},
      {"\xEF\xBB", false},
      {"x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(only_sql_trivia(c.text), c.trivia) << '"' << c.text << '"';
  }
}

// Checks the strict test and the lossy conversion on the same bytes: well-formed text must pass
// through unchanged, and the ill-formed gets replacement marks.
TEST(Utf8Text, IllFormedSequencesAreRefusedOrReplaced) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string replacement = "\xEF\xBF\xBD";
  // A cut-off but otherwise correct start of a character becomes one mark. Where the second byte
  // is already impossible, each byte gets its own mark: two for C0 80, four for F4 90 80 80, which
  // would lie above U+10FFFF. The literal before "b" is split because a hex escape would otherwise
  // take in the b as another digit.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xF0\x9F\x98"
       "b",
       false, "a" + replacement + "b"},                // truncated sequence: one mark
      {"\xC0\x80", false, replacement + replacement},  // overlong
      {"\xED\xA0\x80", false, replacement + replacement + replacement},  // surrogate
      {"\xF4\x90\x80\x80", false, replacement + replacement + replacement + replacement},
      {"\x80x", false, replacement + "x"},
      // Past a word of ASCII, the tail is still checked byte by byte.
      {"row-12345\xC3\xA9", true, "row-12345\xC3\xA9"},
      {"row-12345\x80", false, "row-12345" + replacement},
      {"row-123456789\xE2\x82", false, "row-123456789" + replacement},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sqlite_connection_detail::valid_utf8(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(sqlite_connection_detail::utf8_lossy(c.bytes), c.lossy);
  }
}

// Past a word of ASCII, a tail of each length with one ill-formed byte at each place in it, or
// after a character of several bytes, is judged as byte by byte.
TEST(Utf8Text, EveryShortTailAfterAWordIsChecked) {
  // Tails run from 1 to 7 bytes, since an eighth would complete another word of eight.
  for (std::size_t tail = 1; tail < 8; ++tail) {
    // The heads are 8, 8 and 12 bytes long; the second ends in a two-byte character and the third
    // starts with a three-byte one. The last literal is split so that the hex escape does not take
    // in the letters after it.
    for (const std::string_view head : {"abcdefgh", "abcdef\xC3\xA9", "\xE2\x82\xAC" "abcdefghi"}) {
      const std::string ascii = std::string(head) + std::string(tail, 'x');
      EXPECT_TRUE(sqlite_connection_detail::valid_utf8(ascii)) << ascii;
      for (std::size_t bad = 0; bad < tail; ++bad) {
        std::string broken = ascii;
        // A continuation byte with no lead byte before it is ill-formed wherever it stands, even
        // straight after the complete character that ends the second head. With an 8-byte head and
        // bad = 2 it lands at index 10.
        broken[head.size() + bad] = '\x80';
        EXPECT_FALSE(sqlite_connection_detail::valid_utf8(broken)) << tail << " " << bad;
      }
    }
  }
}

TEST(ExecutionUncertaintyDescription, JoinsPresentTextsInFieldOrder) {
  // With nothing recorded there is no description at all, rather than an empty string.
  EXPECT_EQ(ExecutionUncertainty{}.description(), std::nullopt);
  ExecutionUncertainty uncertainty;
  // cleanup is set before host, yet host comes first in the text: the order is that of the fields,
  // not of assignment.
  uncertainty.cleanup = "c";
  uncertainty.host = "h";
  EXPECT_EQ(uncertainty.description(), "host: h; cleanup: c");
  uncertainty.callback = "b";
  uncertainty.result_conversion = "r";
  EXPECT_EQ(uncertainty.description(), "host: h; callback: b; result conversion: r; cleanup: c");
}

class SqliteStatementTest : public SqliteDatabaseTest {};

TEST_F(SqliteStatementTest, ExactlyOneStatementRunsPerCall) {
  SqliteConnection connection = open();
  struct Case {
    std::string sql;
    std::string error;  // empty: runs
  };
  // What follows the first semicolon must be trivia. A vertical tab passes after a space but not
  // directly after the semicolon. The length 9 keeps the NUL byte behind the 8 characters of
  // SELECT 1.
  const Case cases[] = {
      {"SELECT 1;  -- trailing comment", ""},
      {"SELECT 1; \v", ""},
      {"SELECT 1;/* never closed", ""},
      {"SELECT 1;\xEF\xBB\xBF", ""},
      {"SELECT 1; SELECT 2", "execute accepts exactly one SQL statement"},
      {"SELECT 1;\v", "execute accepts exactly one SQL statement"},
      {"SELECT 1;/*", "execute accepts exactly one SQL statement"},
      {"", "execute requires exactly one SQL statement"},
      {"   ", "execute requires exactly one SQL statement"},
      {"/* only a comment */", "execute requires exactly one SQL statement"},
      {std::string("SELECT 1\0", 9), "SQL must not contain an embedded NUL byte"},
      {"SELEC 1",
       "prepare SQLite statement failed with SQLite code 1: near \"SELEC\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = connection.execute(c.sql, no_bindings());
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << error_message(rows);
      EXPECT_EQ(rows->rows, (std::vector<SqliteRow>{{SqliteValue::integer(1)}}));
    } else {
      EXPECT_EQ(error_message(rows), c.error);
    }
  }
}

// Runs `sql` through the connection's kept statements, as captured execution does.
Result<SqliteRows> run_kept(SqliteConnection& connection, std::string_view sql) {
  // The previous statement's state is cleared first, so that what is recorded afterwards belongs
  // to this run. A failure in preparing or binding returns early, before anything is stepped.
  connection.reset_statement_state();
  auto prepared = connection.kept_statements().prepare(connection, sql);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  auto write_target = connection.bind_prepared(*prepared, no_bindings());
  if (!write_target) return std::unexpected(std::move(write_target).error());
  // Ownership of the prepared statement passes to run_bound, together with the write target that
  // binding found.
  return connection.run_bound(std::move(*prepared), *write_target);
}

// A kept statement is used again before its connection has seen another connection's schema
// change; SQLite compiles it again at its step, and the result's columns are the new program's,
// never the names read before the step.
TEST_F(SqliteStatementTest, AKeptStatementCompiledAgainAtItsStepAnswersWithTheNewColumns) {
  struct Case {
    std::string name;
    std::vector<std::string> change;  // run by the other connection; "{t}" is the table
    std::vector<std::string> columns;
    SqliteRow row;
  };
  // Adding y with DEFAULT 7 makes the existing row read as 1, 7. The last case replaces the table
  // itself, so the column count changes along with the names.
  const Case cases[] = {
      {"a column added",
       {"ALTER TABLE {t} ADD COLUMN y DEFAULT 7"},
       {"x", "y"},
       {SqliteValue::integer(1), SqliteValue::integer(7)}},
      {"a column renamed", {"ALTER TABLE {t} RENAME COLUMN x TO z"}, {"z"}, {SqliteValue::integer(1)}},
      {"the table created again with other columns",
       {"DROP TABLE {t}", "CREATE TABLE {t}(p, q, r)", "INSERT INTO {t} VALUES (5, 6, 7)"},
       {"p", "q", "r"},
       {SqliteValue::integer(5), SqliteValue::integer(6), SqliteValue::integer(7)}},
  };
  // Two connections are needed: a change made through the reader itself would already be known to
  // it when the kept statement runs again.
  SqliteConnection reader = open();
  SqliteConnection writer = open();
  int table = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table name for each case gives a new query text, so no case starts with a statement
    // kept by an earlier one.
    const std::string t = fmt::format("t{}", table++);
    run(writer, fmt::format("CREATE TABLE {}(x)", t));
    run(writer, fmt::format("INSERT INTO {} VALUES (1)", t));
    const std::string query = fmt::format("SELECT * FROM {}", t);
    // This first run compiles the query and leaves it among the kept statements with the single
    // column x.
    auto first = run_kept(reader, query);
    ASSERT_TRUE(first) << error_message(first);
    EXPECT_EQ(first->columns, (std::vector<std::string>{"x"}));

    // The change is a format string chosen at run time, which fmt accepts only through
    // fmt::runtime. For the first table the first change becomes ALTER TABLE t0 ADD COLUMN y
    // DEFAULT 7.
    for (const std::string& sql : c.change) run(writer, fmt::format(fmt::runtime(sql), fmt::arg("t", t)));
    // Taken after the changes and just before the second run, so the comparison covers that run
    // alone.
    const std::uint64_t prepared_before = reader.statements_prepared();
    auto second = run_kept(reader, query);
    ASSERT_TRUE(second) << error_message(second);
    // The kept statement itself ran: SQLite, not the cache, compiled it again.
    EXPECT_EQ(reader.statements_prepared(), prepared_before);
    EXPECT_EQ(second->columns, c.columns);
    EXPECT_EQ(second->rows, (std::vector<SqliteRow>{c.row}));
  }
}

TEST_F(SqliteStatementTest, NamedBindingsMatchPrefixedAndBareNames) {
  SqliteConnection connection = open();
  struct Case {
    std::string sql;
    SqliteBindings bindings;
    std::string error;  // empty: the row below
    SqliteRow row;
  };
  // Two different values, so that a swapped binding would show in the row.
  const auto one = SqliteValue::integer(1);
  const auto two = SqliteValue::integer(2);
  // A bare name fits a parameter with any prefix, so one value a serves both :a and @a. Supplying
  // a and :a together is refused because both claim the same parameter. Missing and unused names
  // are errors as well, so names and parameters must match in full.
  const Case cases[] = {
      {"SELECT :a", named({{"a", one}}), "", {one}},
      {"SELECT :a", named({{":a", one}}), "", {one}},
      {"SELECT $x, @y", named({{"$x", one}, {"y", two}}), "", {one, two}},
      {"SELECT ?1", named({{"1", two}}), "", {two}},
      // ?7 numbers six anonymous parameters before it.
      {"SELECT ?7",
       named({{"7", two}}),
       "named bindings require every SQL parameter to have a name",
       {}},
      {"SELECT :a, :a", named({{"a", one}}), "", {one, one}},
      {"SELECT :a, @a", named({{"a", one}}), "", {one, one}},
      {"SELECT :a",
       named({{"a", one}, {":a", two}}),
       "named binding :a is supplied with and without its prefix",
       {}},
      {"SELECT :a", named({{"a", one}, {"b", two}}), "named bindings contain unused values", {}},
      {"SELECT :a, :b", named({{"a", one}}), "missing named binding :b", {}},
      {"SELECT ?",
       named({{"a", one}}),
       "named bindings require every SQL parameter to have a name",
       {}},
      {"SELECT ?",
       positional({one, two}),
       "SQLite statement requires 1 positional bindings, received 2",
       {}},
      {"SELECT ?, ?",
       positional({}),
       "SQLite statement requires 2 positional bindings, received 0",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql + " / " + (c.error.empty() ? "runs" : c.error));
    auto rows = connection.execute(c.sql, c.bindings);
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << error_message(rows);
      EXPECT_EQ(rows->rows, std::vector<SqliteRow>{c.row});
    } else {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(rows.error().message(), c.error);
      // Preparing succeeded and binding failed, so nothing was bound or stepped. The shared
      // connection stays usable: later cases run after refused ones.
      EXPECT_EQ(connection.observation().phase, ExecutionPhase::Bind);
      EXPECT_FALSE(connection.statement_bound());
      EXPECT_FALSE(connection.step_started());
    }
  }
}

TEST_F(SqliteStatementTest, ValuesBindAndReadBackByKind) {
  SqliteConnection connection = open();
  struct Case {
    SqliteValue bound;
    SqliteValue read;
    const char* type;
  };
  // SQLite has no boolean type, so true comes back as the integer 1. Empty text and an empty blob
  // keep their own types and do not turn into null. The smallest 64-bit integer marks the edge of
  // the range.
  const Case cases[] = {
      {SqliteValue::null(), SqliteValue::null(), "null"},
      {SqliteValue::boolean(true), SqliteValue::integer(1), "integer"},
      {SqliteValue::boolean(false), SqliteValue::integer(0), "integer"},
      {SqliteValue::integer(std::numeric_limits<std::int64_t>::min()),
       SqliteValue::integer(std::numeric_limits<std::int64_t>::min()), "integer"},
      {SqliteValue::real(-0.5), SqliteValue::real(-0.5), "real"},
      {SqliteValue::text(""), SqliteValue::text(""), "text"},
      {SqliteValue::text("h\xC3\xA9llo"), SqliteValue::text("h\xC3\xA9llo"), "text"},
      {SqliteValue::blob({}), SqliteValue::blob({}), "blob"},
      {SqliteValue::blob({0, 1, 255}), SqliteValue::blob({0, 1, 255}), "blob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The numbered parameter is used twice but bound once, so the value and its type describe the
    // same binding.
    auto rows = connection.execute("SELECT ?1, typeof(?1)", positional({c.bound}));
    ASSERT_TRUE(rows) << error_message(rows);
    // Without AS, these result columns are named by the text of their expressions.
    EXPECT_EQ(rows->columns, (std::vector<std::string>{"?1", "typeof(?1)"}));
    EXPECT_EQ(rows->rows, (std::vector<SqliteRow>{{c.read, SqliteValue::text(c.type)}}));
  }
}

TEST_F(SqliteStatementTest, LastInsertRowIdIsReportedOnlyForInsertsThatInserted) {
  SqliteConnection connection = open();
  struct Step {
    std::string sql;
    std::optional<std::int64_t> last_insert;
  };
  // The steps build on each other and must stay in order. Each insert into t also adds a log row
  // through the trigger: the rows a, c and d take log IDs 1 to 3, so the direct insert gets 4. For
  // row d the answer is 2, its ID in t, not the 3 that the trigger used in log.
  const Step steps[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, v)", std::nullopt},
      {"CREATE TABLE log(x)", std::nullopt},
      {"CREATE TRIGGER logged AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.v); END",
       std::nullopt},
      {"INSERT INTO t(v) VALUES ('a')", 1},
      {"SELECT * FROM t", std::nullopt},
      {"UPDATE t SET v = 'b'", std::nullopt},
      {"INSERT INTO t(v) SELECT v FROM t WHERE 0", std::nullopt},
      // Same row ID as before the statement: still reported.
      {"INSERT OR REPLACE INTO t(id, v) VALUES (1, 'c')", 1},
      {"INSERT INTO t(v) VALUES ('d')", 2},
      {"INSERT INTO log VALUES ('direct')", 4},
      {"DELETE FROM log", std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    run(connection, step.sql);
    EXPECT_EQ(connection.last_insert().value(), step.last_insert);
  }
  // SQLite's own value still stands after the DELETE, so that value alone cannot tell whether the
  // latest statement inserted anything.
  EXPECT_NE(sqlite3_last_insert_rowid(connection.handle()), 0);
}

TEST_F(SqliteStatementTest, ConstraintFailureCarriesTheExtendedCode) {
  SqliteConnection connection = open();
  run(connection, "CREATE TABLE u(id UNIQUE)");
  run(connection, "INSERT INTO u VALUES (1)");
  auto failed =
      connection.execute("INSERT INTO u VALUES (?)", positional({SqliteValue::integer(1)}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(
      failed.error().message(),
      "execute SQLite statement failed with SQLite code 2067: UNIQUE constraint failed: u.id");
  // An extended code carries its primary code in the low byte: 2067 = 8 * 256 + 19, where 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(failed.error().detail(), ErrorDetail(SqliteDetail{19, 2067}));
  // Finalizing repeats the step's code; that is no cleanup failure.
  EXPECT_EQ(connection.uncertainty(), ExecutionUncertainty{});
  // After the phase and the two codes come three flags: whether stepping had started, whether the
  // statement is read-only and whether a transaction is open.
  EXPECT_EQ(connection.observation(),
            (ExecutionObservation{ExecutionPhase::Step, 19, 2067, true, false, false}));
  EXPECT_TRUE(connection.statement_bound());
  EXPECT_TRUE(connection.step_started());
  // A failed INSERT reports no row ID, although the connection inserted a row just before.
  EXPECT_EQ(connection.last_insert().value(), std::nullopt);

  // Inside a transaction the observation says so, and the transaction survives the failure.
  run(connection, "BEGIN");
  ASSERT_FALSE(connection.execute("INSERT INTO u VALUES (1)", no_bindings()));
  EXPECT_EQ(connection.observation(),
            (ExecutionObservation{ExecutionPhase::Step, 19, 2067, true, false, true}));
  EXPECT_EQ(connection.in_transaction().value(), true);
}

TEST_F(SqliteStatementTest, ObservationFollowsThePhaseReached) {
  SqliteConnection connection = open();
  run(connection, "CREATE TABLE t(a)");

  // With a missing table no statement comes into being, so whether it is read-only stays unknown
  // instead of false.
  ASSERT_FALSE(connection.execute("SELECT * FROM missing", no_bindings()));
  EXPECT_EQ(connection.observation(),
            (ExecutionObservation{ExecutionPhase::Prepare, 1, 1, false, std::nullopt, false}));
  EXPECT_EQ(connection.statement_is_readonly(), std::nullopt);

  // The number of bindings is checked before SQLite is asked to run anything, so both codes stay
  // 0. The statement was compiled, so its read-only flag is known to be true.
  ASSERT_FALSE(connection.execute("SELECT ?", no_bindings()));
  EXPECT_EQ(connection.observation(),
            (ExecutionObservation{ExecutionPhase::Bind, 0, 0, false, true, false}));

  // A successful run ends in the same phase as a failed step; the zero codes tell the two apart.
  run(connection, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(connection.observation(),
            (ExecutionObservation{ExecutionPhase::Step, 0, 0, true, false, false}));
  EXPECT_EQ(connection.statement_is_readonly(), false);
}

TEST_F(SqliteStatementTest, InvalidUtf8TextFailsAsAResultConversion) {
  SqliteConnection connection = open();
  // C3 opens a two-byte character but 28 cannot continue it. The cast relabels the bytes as text
  // without checking them, so SQLite succeeds and the fault first shows when the value is read.
  auto rows = connection.execute("SELECT CAST(x'C328' AS TEXT)", no_bindings());
  ASSERT_FALSE(rows);
  // The kind is Integrity rather than Sqlite, because no SQLite call failed.
  EXPECT_EQ(rows.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(rows.error().message(), "SQLite returned invalid UTF-8 text");
  EXPECT_EQ(connection.uncertainty().description(),
            "result conversion: SQLite returned invalid UTF-8 text");
  // The next statement starts clean.
  run(connection, "SELECT 1");
  EXPECT_EQ(connection.uncertainty().description(), std::nullopt);
}

// Short texts are checked on a quick path: a byte outside ASCII at any place of a text of any
// short length still goes through the full check, which refuses the ill-formed and keeps the rest.
TEST_F(SqliteStatementTest, TextOfEveryShortLengthIsCheckedWhereverItsFaultLies) {
  SqliteConnection connection = open();
  const auto hex = [](const std::string& bytes) {
    std::string text;
    // The cast to unsigned char matters where char is signed: FF would otherwise be formatted as a
    // negative number instead of two hex digits.
    for (const char c : bytes) text += fmt::format("{:02X}", static_cast<unsigned char>(c));
    return text;
  };
  // Lengths up to 20 reach past two words of eight bytes, so texts shorter than a word, whole
  // words and leftovers after them all occur.
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string ill_formed(length, 'a');
      // The byte FF occurs nowhere in well-formed UTF-8, so the text is ill-formed whatever
      // surrounds it.
      ill_formed[at] = '\xFF';
      auto refused =
          connection.execute("SELECT CAST(x'" + hex(ill_formed) + "' AS TEXT)", no_bindings());
      ASSERT_FALSE(refused) << length << " bytes, 0xFF at " << at;
      EXPECT_EQ(refused.error().message(), "SQLite returned invalid UTF-8 text");

      // The two-byte character must fit inside the text: at length 5 it can start at 0 to 3, and
      // place 4 is skipped. The refusal above has already covered that last place.
      if (at + 2 > length) continue;
      std::string accented(length, 'a');
      // Replaces two letters with the two bytes of one character, so the byte length under test
      // stays the same.
      accented.replace(at, 2, "\xC3\xA9");
      auto kept = connection.execute("SELECT CAST(x'" + hex(accented) + "' AS TEXT)", no_bindings());
      ASSERT_TRUE(kept) << length << " bytes, U+00E9 at " << at << ": " << kept.error().message();
      EXPECT_EQ(kept->rows.at(0).at(0), SqliteValue::text(accented));
    }
  }
}

}  // namespace
}  // namespace quillmere::sqlite_connection_statements_test
