// The table scan against the real DuckDB library and real sessions: rowid partitions, the
// declared-type rules and rowid aliases of a table's plan, the rows DuckDB reads through the bare
// name and through `quillmere_scan`, the conversions and their refusals, canonical dates read as
// DuckDB parses them, projection, the argument count, and callbacks that throw or lose the
// library. The scan under several workers at once, and the active-query slot while a scan is held,
// are in parallel_scan_test.cpp.
#include "scan_function.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scanner.hpp"
#include "support/analytical_session.hpp"

namespace quillmere::analytical {
namespace {

using testing::AnalyticalSession;
using testing::expect_failure;
using testing::expect_failure_containing;
using testing::must_open_runtime;
using testing::run;
using testing::signed_value;
using testing::text_value;

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Flattens partitions into plain pairs so a whole plan can be compared with a literal list. Each
// partition's index must equal its position in the list, which is checked on the way through, and
// a missing bound is written as -1.
Ranges ranges(const std::vector<RowidPartition>& partitions) {
  Ranges result;
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    EXPECT_EQ(partitions[i].index, i);
    result.emplace_back(partitions[i].lower.value_or(-1), partitions[i].upper.value_or(-1));
  }
  return result;
}

// The expected bounds cut the span of rowids, not a list of rows. For 1..10 and 4 readers the span
// is 10, so range i starts at 1 + floor(i * 10 / 4): 1, 3, 6 and 8, and each range ends just
// before the next one starts. With fewer rowids than readers, as in 1..3 for 8, there is one range
// per rowid and none is empty.
TEST(ScanPartitions, RangesAreContiguousAndEven) {
  struct Case {
    std::int64_t lowest, highest;
    std::uint64_t readers;
    Ranges expected;
  };
  // The pair kMin..kMax covers 2^64 rowids, one more than an unsigned 64-bit count can hold, so a
  // width computed as highest - lowest + 1 would wrap to zero. The case expects an even split
  // between -1 and 0.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {1, 10, 4, {{1, 2}, {3, 5}, {6, 7}, {8, 10}}},
      {1, 3, 8, {{1, 1}, {2, 2}, {3, 3}}},
      {5, 100, 2, {{5, 52}, {53, 100}}},
      {7, 7, 64, {{7, 7}}},
      {kMin, kMax, 2, {{kMin, -1}, {0, kMax}}},
  };
  for (const Case& c : cases) {
    auto partitions = rowid_partitions(c.lowest, c.highest, c.readers);
    ASSERT_TRUE(partitions) << partitions.error().message();
    EXPECT_EQ(ranges(*partitions), c.expected) << c.lowest << ".." << c.highest;
  }
  // Reversed bounds and a reader count of zero are both errors with the same message, not an empty
  // list of partitions.
  for (const auto& [lowest, highest, readers] :
       std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t>>{{2, 1, 4}, {1, 2, 0}}) {
    auto refused = rowid_partitions(lowest, highest, readers);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid quillmere rowid partition request");
  }
}

// The name is matched without regard to case or surrounding spaces, as "  date " shows, but as a
// whole: DATES is not DATE and falls through to Varchar. As in SQLite's affinity rules, INT
// anywhere in the name wins first, which makes POINT an integer column and decides CHARINT in
// favour of INT over CHAR. A column with no declared type is Blob, and a name that fits no rule,
// such as GEOMETRY, is Varchar.
TEST(ScanPlan, DeclaredTypesChooseTheColumnType) {
  using T = ScanColumnType;
  const std::vector<std::pair<const char*, T>> cases = {
      {"BOOLEAN", T::BigInt},   {"DATETIME", T::Timestamp}, {"DATE", T::Date},
      {"  date ", T::Date},     {"NUMERIC", T::Double},     {"JSON", T::Varchar},
      {"", T::Blob},            {"INTEGER", T::BigInt},     {"VARCHAR(10)", T::Varchar},
      {"BLOB", T::Blob},        {"REAL", T::Double},        {"FLOAT", T::Double},
      {"DECIMAL(5,2)", T::Double}, {"TIMESTAMP", T::Timestamp}, {"DATES", T::Varchar},
      {"GEOMETRY", T::Varchar}, {"POINT", T::BigInt},    {"CHARINT", T::BigInt},
  };
  for (const auto& [declared, type] : cases) {
    EXPECT_EQ(scan_column_type(declared), type) << declared;
  }
}

TEST(ScanPlan, AliasesViewsAndTablesWithoutRowid) {
  AnalyticalSession session;
  // A user column called rowid hides SQLite's own rowid under that name. Its values 10, 20 and 30
  // differ from the real rowids 1, 2 and 3, so the test can tell which of the two the plan used.
  session.write("CREATE TABLE has_rowid(rowid INTEGER, v TEXT)");
  session.write("INSERT INTO has_rowid VALUES (10, 'a'), (20, 'b'), (30, 'c')");
  session.write("CREATE TABLE all_taken(rowid INTEGER, _rowid_ INTEGER, OID INTEGER)");
  session.write("INSERT INTO all_taken VALUES (1, 2, 3), (4, 5, 6)");
  session.write("CREATE TABLE keyed(k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID");
  session.write("INSERT INTO keyed VALUES ('a', 1), ('b', 2)");
  session.write("CREATE VIEW seen AS SELECT k, v FROM keyed");
  session.write("CREATE TABLE empty(x INTEGER)");
  auto snapshot = session.snapshot(4);

  // The lookup ignores case and the plan reports the name as the table declares it. The alias has
  // to skip the taken name and settle on _rowid_. Three partitions confirm it: the real rowids
  // span 3, while the column's values span 21 and would have filled all four readers.
  auto renamed = table_plan(snapshot, "HAS_ROWID");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->name, "has_rowid");
  EXPECT_EQ(renamed->rowid_alias, "_rowid_");
  EXPECT_EQ(renamed->partitions.size(), 3u);

  // Four different reasons lead to the same plan: every alias is taken by a column, the table has
  // no rowid, the object is a view, or there are no rows to take bounds from. Each gives no alias
  // and a single partition with both bounds absent, so one reader reads the whole relation.
  for (const char* name : {"all_taken", "keyed", "seen", "empty"}) {
    auto plan = table_plan(snapshot, name);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->rowid_alias, std::nullopt) << name;
    EXPECT_EQ(plan->partitions,
              (std::vector<RowidPartition>{RowidPartition{std::nullopt, std::nullopt, 0}}))
        << name;
  }
  auto missing = table_plan(snapshot, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "quillmere main schema has no table or view named nothing");

  // Read through DuckDB, each in its one partition or its rowid ranges.
  auto runtime = must_open_runtime(4, true);
  struct Case {
    const char* sql;
    std::int64_t expected;
  };
  // The sums show that user columns keep their own values even when they share a name with
  // SQLite's rowid. For has_rowid the answer is 10 + 20 + 30 = 60, where the hidden rowids would
  // add up to 6, and the six values in all_taken add up to 21.
  for (const Case& c : std::vector<Case>{{"SELECT sum(rowid) FROM has_rowid", 60},
                                         {"SELECT sum(rowid + _rowid_ + oid) FROM all_taken", 21},
                                         {"SELECT sum(v) FROM keyed", 3},
                                         {"SELECT sum(v) FROM seen", 3}}) {
    auto result = run(runtime, session, c.sql);
    ASSERT_TRUE(result) << c.sql << ": " << result.error().message();
    EXPECT_EQ(result->rows.at(0).at(0), (DuckDbValue{Int128{c.expected}})) << c.sql;
  }
  // An empty table still gets its one partition. The query succeeds with no rows instead of
  // failing for want of a range.
  auto none = run(runtime, session, "SELECT * FROM empty");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->metrics.partitions, 1u);
}

// Since x is an INTEGER PRIMARY KEY it is the rowid itself, so the list given to fill decides the
// partition bounds directly. The list is pasted into a JSON array and must therefore be
// comma-separated numbers. Each test gets a fresh session and calls fill once, before its first
// query, because fill creates the table.
struct NumberedTable : ::testing::Test {
  // Table t with rows of x = rowid for the given rowids, and a text column.
  void fill(const std::string& rowids) {
    session.write("CREATE TABLE t(x INTEGER PRIMARY KEY, label TEXT, amount REAL)");
    session.write("INSERT INTO t SELECT value, 'r' || value, value / 2.0 FROM json_each('[" +
                  rowids + "]')");
  }
  AnalyticalSession session;
};

TEST_F(NumberedTable, BareNameAndScanFunctionReadTheSameRowsInParallelRanges) {
  fill("1,2,3,4,5,6,7,8,9,10");
  auto runtime = must_open_runtime(4, true);
  std::vector<std::vector<std::vector<DuckDbValue>>> seen;
  // The bare name in either case and the explicit function call must lead to the same scan. Ten
  // rowids over four readers give the ranges 1..2, 3..5, 6..7 and 8..10, hence four partitions and
  // four readers. ORDER BY is needed for the comparison, since ranges read in parallel can arrive
  // in any order.
  for (const char* from : {"t", "T", "quillmere_scan('t')"}) {
    auto result = run(runtime, session,
                      std::string("SELECT x, label, amount FROM ") + from + " ORDER BY x");
    ASSERT_TRUE(result) << from << ": " << result.error().message();
    EXPECT_EQ(result->metrics.scan_inits, 1u);
    EXPECT_EQ(result->metrics.partitions, 4u);
    EXPECT_EQ(result->metrics.readers_used, 4u);
    EXPECT_EQ(result->metrics.rows, 10u);
    // Only a lower bound is checked here, because how many ranges are being read at the same
    // moment depends on how DuckDB schedules its workers.
    EXPECT_GE(result->metrics.peak_active_scans, 1u);
    seen.push_back(result->rows);
  }
  ASSERT_EQ(seen[0].size(), 10u);
  EXPECT_EQ(seen[0][9], (std::vector<DuckDbValue>{signed_value(10), text_value("r10"),
                                                  DuckDbValue{5.0}}));
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
}

// Eight readers are on offer but rowids 1..3 make only three ranges, so the remaining five readers
// must stay unused and no row may be counted twice. The sum 1 + 2 + 3 = 6 would show a repeated or
// lost row.
TEST_F(NumberedTable, FewerRowidsThanReadersGiveOnePartitionEach) {
  fill("1,2,3");
  auto runtime = must_open_runtime(8, true);
  auto result = run(runtime, session, "SELECT count(*), sum(x) FROM t");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->rows.at(0), (std::vector<DuckDbValue>{signed_value(3), signed_value(6)}));
  EXPECT_EQ(result->metrics.partitions, 3u);
  EXPECT_EQ(result->metrics.readers_used, 3u);
}

// The bounds come from the lowest and highest rowid alone. The span 5..100 is 96 wide, so each
// half covers 48 rowids and the cut falls after 52. The first range then holds three rows and the
// second holds one, an uneven load that is accepted.
TEST_F(NumberedTable, SparseRowidsSplitByRangeNotByCount) {
  fill("5,6,7,100");
  auto snapshot = session.snapshot(2);
  auto plan = table_plan(snapshot, "t");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(ranges(plan->partitions), (Ranges{{5, 52}, {53, 100}}));
}

// Since count(*) needs no column value, the scan has to report how many rows it read even when
// there is nothing to convert. Five rows over two readers also means the two counts must add up.
TEST_F(NumberedTable, NoProjectedColumnCountsRows) {
  fill("1,2,3,4,5");
  auto runtime = must_open_runtime(2, true);
  auto result = run(runtime, session, "SELECT count(*) FROM t");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->rows.at(0).at(0), signed_value(5));
}

// A missing argument and a surplus one both fail with an Engine error. Only the kind of the error
// is compared, not its text.
TEST_F(NumberedTable, ScanTakesExactlyOneArgument) {
  fill("1");
  auto runtime = must_open_runtime(1, true);
  for (const char* sql : {"SELECT * FROM quillmere_scan()", "SELECT * FROM quillmere_scan('t', 't')"}) {
    auto result = run(runtime, session, sql);
    ASSERT_FALSE(result) << sql;
    EXPECT_EQ(result.error().kind(), DuckDbErrorKind::Engine);
  }
}

// A statement DuckDB keeps prepared across queries plans the table again on each query's snapshot:
// rows added since are read, in the new ranges. Once a column is added it refuses to run.
TEST_F(NumberedTable, StatementPreparedEarlierReplansAndRefusesAChangedSchema) {
  fill("1,2,3");
  auto runtime = must_open_runtime(2, false);
  const auto positional = SqliteBindings::positional();
  // The prepared statement belongs to this runtime's DuckDB side, so each EXECUTE below has to go
  // through the same runtime, while each run takes the session's data as it is at that moment.
  auto prepared =
      run(runtime, session, "PREPARE total AS SELECT count(*), sum(x) FROM t", positional, false);
  ASSERT_TRUE(prepared) << prepared.error().message();

  // The new rowids lie beyond the ranges planned at first. Rows 1..3 for two readers split into
  // 1..1 and 2..3; with those ranges kept, the count would stay at 3. Planned again over 1..10,
  // the ranges become 1..5 and 6..10, and the query returns 10 rows with a sum of 55.
  session.write("INSERT INTO t SELECT value, 'r', 0 FROM json_each('[4,5,6,7,8,9,10]')");
  auto grown = run(runtime, session, "EXECUTE total", positional, false);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_EQ(grown->rows.at(0), (std::vector<DuckDbValue>{signed_value(10), signed_value(55)}));
  EXPECT_EQ(grown->metrics.partitions, 2u);
  EXPECT_EQ(grown->metrics.rows, 10u);

  // The prepared query does not use the added column, yet it is refused all the same: a change to
  // the table's columns is enough. The same SELECT sent as new text is planned against the new
  // schema and succeeds, so the refusal concerns the old statement and not the table.
  session.write("ALTER TABLE t ADD COLUMN extra INTEGER");
  expect_failure_containing(
      run(runtime, session, "EXECUTE total", positional, false),
      "quillmere table t changed schema after DuckDB prepared the query; prepare it again");
  auto fresh = run(runtime, session, "SELECT count(*), sum(x) FROM t", positional, false);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->rows.at(0), (std::vector<DuckDbValue>{signed_value(10), signed_value(55)}));
}

// The first row holds each column's natural value and the second holds values that need
// converting, or NULL. The value 9007199254740992 is 2^53, which a double represents exactly, so
// it may pass from an integer into a DOUBLE column.
TEST(ScanConversion, ValuesMustMatchTheirDeclaredType) {
  AnalyticalSession session;
  session.write(
      "CREATE TABLE typed(b BOOLEAN, d DATE, ts DATETIME, n NUMERIC, j JSON, raw, dbl NUMERIC)");
  session.write(
      "INSERT INTO typed VALUES (1, '2024-02-29', '2024-02-29 10:00:00', 2.5, '{}', x'00ff', 9007199254740992)");
  session.write("INSERT INTO typed VALUES (NULL, 86400, 1.5, 3, NULL, 'text', NULL)");
  auto runtime = must_open_runtime(1, true);
  // The seven values come first and their typeof names follow, which is why the type check below
  // starts at index 7. Sorting by j with NULLS LAST fixes the row order, because j is '{}' in the
  // first row and NULL in the second.
  auto result = run(runtime, session,
                    "SELECT b, d, ts, n, j, raw, dbl, typeof(b), typeof(d), typeof(ts), typeof(n), "
                    "typeof(j), typeof(raw), typeof(dbl) FROM typed ORDER BY j NULLS LAST");
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->rows.size(), 2u);
  const auto& first = result->rows[0];
  EXPECT_EQ(std::vector<DuckDbValue>(first.begin() + 7, first.end()),
            (std::vector<DuckDbValue>{text_value("BIGINT"), text_value("DATE"),
                                      text_value("TIMESTAMP"), text_value("DOUBLE"),
                                      text_value("VARCHAR"), text_value("BLOB"),
                                      text_value("DOUBLE")}));
  EXPECT_EQ(first[0], signed_value(1));
  EXPECT_EQ(first[1], text_value("2024-02-29"));
  EXPECT_EQ(first[2], text_value("2024-02-29 10:00:00"));
  EXPECT_EQ(first[5], (DuckDbValue{DuckDbValue::Blob{{0x00, 0xFF}}}));
  EXPECT_EQ(first[6], (DuckDbValue{9007199254740992.0}));
  const auto& second = result->rows[1];
  EXPECT_EQ(second[0], testing::null_value());
  // Numbers in date and timestamp columns count seconds since 1970-01-01. So 86400 is exactly one
  // day later, and 1.5 in the timestamp column keeps its half second.
  EXPECT_EQ(second[1], text_value("1970-01-02"));
  EXPECT_EQ(second[2], text_value("1970-01-01 00:00:01.5"));
  EXPECT_EQ(second[5], (DuckDbValue{DuckDbValue::Blob{{'t', 'e', 'x', 't'}}}));

  // NUMERIC keeps integers as integers, so the conversion to DOUBLE happens in the scan.
  session.write("CREATE TABLE inexact(dbl NUMERIC)");
  // This is 2^53 + 1, which no double can represent. The scan must report a mismatch instead of
  // rounding it to a neighbour, in contrast to 2^53 above, which goes through.
  session.write("INSERT INTO inexact VALUES (9007199254740993)");
  session.write("CREATE TABLE wrong(i BIGINT)");
  // Integer affinity converts only text that looks like a number, so SQLite keeps 'seven' as text
  // in a BIGINT column and the scan meets the wrong kind.
  session.write("INSERT INTO wrong VALUES ('seven')");
  for (const auto& [table, column] :
       std::vector<std::pair<std::string, std::string>>{{"inexact", "dbl"}, {"wrong", "i"}}) {
    expect_failure_containing(run(runtime, session, "SELECT * FROM " + table),
                              "SQLite value in column " + column +
                                  " does not match its declared DuckDB type");
  }
}

// Every SQLite kind in a column of every scan type, one value per case, stored as that kind
// (the declared types chosen so that SQLite's affinity keeps it): the kind a type stores as it is,
// the conversions, NULL, and every mismatch, each as the conversion table has it.
TEST(ScanConversion, EveryKindInEveryColumnTypeConvertsOrFails) {
  struct Case {
    std::string declared;  // of the one column `v`
    std::string literal;
    std::string sqlite_kind;
    std::optional<DuckDbValue> expected;  // none: the mismatch failure
  };
  const auto blob = [](std::string_view bytes) {
    return DuckDbValue{DuckDbValue::Blob{{bytes.begin(), bytes.end()}}};
  };
  // Some conversions lose detail by design: 86400.5 in a DATE column is half a second into
  // 1970-01-02 and gives that day. An untyped column takes numbers as the bytes of their text, so
  // 7 becomes the single character '7'. A JSON column accepts only text and NULL, and a blob is
  // accepted only by the untyped column.
  const std::vector<Case> cases{
      {"BIGINT", "7", "integer", signed_value(7)},
      {"BIGINT", "2.5", "real", std::nullopt},
      {"BIGINT", "'seven'", "text", std::nullopt},
      {"BIGINT", "x'07'", "blob", std::nullopt},
      {"BIGINT", "NULL", "null", testing::null_value()},
      {"NUMERIC", "7", "integer", testing::double_value(7)},
      {"NUMERIC", "2.5", "real", testing::double_value(2.5)},
      {"NUMERIC", "'seven'", "text", std::nullopt},
      {"NUMERIC", "x'07'", "blob", std::nullopt},
      {"NUMERIC", "NULL", "null", testing::null_value()},
      {"DATE", "172800", "integer", text_value("1970-01-03")},
      {"DATE", "86400.5", "real", text_value("1970-01-02")},
      {"DATE", "'2024-02-29'", "text", text_value("2024-02-29")},
      {"DATE", "x'07'", "blob", std::nullopt},
      {"DATE", "NULL", "null", testing::null_value()},
      {"DATETIME", "61", "integer", text_value("1970-01-01 00:01:01")},
      {"DATETIME", "1.5", "real", text_value("1970-01-01 00:00:01.5")},
      {"DATETIME", "'2024-02-29 10:00:00'", "text", text_value("2024-02-29 10:00:00")},
      {"DATETIME", "x'07'", "blob", std::nullopt},
      {"DATETIME", "NULL", "null", testing::null_value()},
      {"JSON", "7", "integer", std::nullopt},
      {"JSON", "2.5", "real", std::nullopt},
      {"JSON", "'seven'", "text", text_value("seven")},
      {"JSON", "x'07'", "blob", std::nullopt},
      {"JSON", "NULL", "null", testing::null_value()},
      {"", "7", "integer", blob("7")},
      {"", "2.5", "real", blob("2.5")},
      {"", "'seven'", "text", blob("seven")},
      {"", "x'07'", "blob", blob("\x07")},
      {"", "NULL", "null", testing::null_value()},
  };
  AnalyticalSession session;
  // One runtime serves all the cases, although the table is dropped and created again with another
  // type each time. Cases that succeed follow cases that fail, so a failed conversion must leave
  // nothing behind that spoils the next query.
  auto runtime = must_open_runtime(1, true);
  for (const Case& c : cases) {
    SCOPED_TRACE("declared '" + c.declared + "', value " + c.literal);
    session.write("DROP TABLE IF EXISTS cell");
    session.write("CREATE TABLE cell(v " + c.declared + ")");
    session.write("INSERT INTO cell VALUES (" + c.literal + ")");
    // SQLite's affinity may change a literal when it is stored, and the case would then test
    // another conversion than the one it names. Reading the stored kind back first rules that out.
    auto stored = session.snapshot(1).execute(0, "SELECT typeof(v) FROM cell",
                                              SqliteBindings::positional());
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->rows.at(0).at(0), SqliteValue::text(c.sqlite_kind));
    auto result = run(runtime, session, "SELECT v FROM cell");
    if (!c.expected) {
      expect_failure_containing(result,
                                "SQLite value in column v does not match its declared DuckDB type");
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->rows, (std::vector<std::vector<DuckDbValue>>{{*c.expected}}));
  }
}

// Several output chunks per reader, each column with its own rows of NULL, and texts and blobs
// from empty to longer than DuckDB keeps inline: every value and every NULL lands in its own row.
TEST(ScanConversion, ValuesAndNullsLandInTheirRowsAcrossChunks) {
  // DuckDB's standard vector holds 2048 rows, so a single reader needs at least three chunks for
  // 5000 rows. With three readers the ranges are 1..1666, 1667..3333 and 3334..5000, so the NULL
  // patterns do not start afresh at the beginning of a range.
  constexpr std::int64_t kRows = 5'000;
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  AnalyticalSession session;
  session.write("CREATE TABLE mixed(x INTEGER PRIMARY KEY, i BIGINT, r REAL, s TEXT, b BLOB)");
  // The divisors 3, 5, 7 and 11 share no factor, so NULLs fall in changing combinations of
  // columns. In row 35 both r and s are NULL, while i is 35 and b holds 35 % 19 = 16 letters. Row
  // 27 has an empty s, since 27 % 27 is 0, and that must arrive as empty text and not as NULL.
  session.write(
      "INSERT INTO mixed WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
      std::to_string(kRows) +
      ") SELECT x, iif(x % 3 = 0, NULL, x), iif(x % 5 = 0, NULL, x / 4.0), "
      "iif(x % 7 = 0, NULL, substr('" + std::string(kLetters) + "', 1, x % 27)), "
      "iif(x % 11 = 0, NULL, CAST(substr('" + std::string(kLetters) + "', 1, x % 19) AS BLOB)) "
      "FROM n");
  for (const std::uint64_t readers : {1u, 3u}) {
    auto runtime = must_open_runtime(readers, true);
    auto result = run(runtime, session, "SELECT x, i, r, s, b FROM mixed ORDER BY x");
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->rows.size(), static_cast<std::size_t>(kRows));
    for (std::int64_t x = 1; x <= kRows; ++x) {
      const auto& row = result->rows[static_cast<std::size_t>(x - 1)];
      // Builds the same prefix of the alphabet that substr produced in the INSERT, so the expected
      // value follows from the row number alone. A count of 0 gives the empty string.
      const auto letters = [&](std::int64_t count) {
        return std::string(kLetters.substr(0, static_cast<std::size_t>(count)));
      };
      const std::string blob = letters(x % 19);
      const std::vector<DuckDbValue> expected{
          signed_value(x),
          x % 3 == 0 ? testing::null_value() : signed_value(x),
          x % 5 == 0 ? testing::null_value() : testing::double_value(static_cast<double>(x) / 4.0),
          x % 7 == 0 ? testing::null_value() : text_value(letters(x % 27)),
          x % 11 == 0 ? testing::null_value()
                      : DuckDbValue{DuckDbValue::Blob{{blob.begin(), blob.end()}}}};
      // A fatal assertion stops at the first wrong row; a mistake that shifts values would
      // otherwise print thousands of failures.
      ASSERT_EQ(row, expected) << "row " << x << " with " << readers << " readers";
    }
  }
}

// Integers and reals at the edges of what their kinds hold arrive bit for bit as SQLite holds
// them: the 64-bit limits, integers past 2^53 that a double would round, negative zero, the
// smallest subnormal and the largest finite reals. One case a row, read by one reader and by a
// reader per row.
TEST(ScanConversion, IntegersAndRealsAtTheirLimitsArriveExactly) {
  struct Case {
    std::string integer;
    std::string real;
  };
  const std::vector<Case> cases{
      {"9223372036854775807", "1.7976931348623157e308"},
      {"-9223372036854775808", "-1.7976931348623157e308"},
      {"9007199254740993", "4.9406564584124654e-324"},
      {"-9007199254740993", "-0.0"},
      {"0", "2.2250738585072014e-308"},
      {"-1", "0.1"},
  };
  AnalyticalSession session;
  session.write("CREATE TABLE limits(k INTEGER PRIMARY KEY, i BIGINT, r REAL)");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    session.write("INSERT INTO limits VALUES (" + std::to_string(k) + ", " + cases[k].integer +
                  ", " + cases[k].real + ")");
  }
  // The expected values are read back from SQLite through a snapshot and not parsed from the
  // literals above. The comparison is therefore between the scan and what SQLite really holds,
  // whatever it made of each literal.
  auto held = session.snapshot(1).execute(0, "SELECT i, r FROM limits ORDER BY k",
                                          SqliteBindings::positional());
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_EQ(held->rows.size(), cases.size());
  // The keys k run from 0 to 5 without a gap, so six readers get one rowid each and every limit
  // value is read as a range of its own.
  for (const std::uint64_t readers : {std::uint64_t{1}, std::uint64_t{cases.size()}}) {
    auto runtime = must_open_runtime(readers, true);
    auto result = run(runtime, session, "SELECT i, r FROM limits ORDER BY k");
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->rows.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE("integer " + cases[k].integer + ", real " + cases[k].real + " with " +
                   std::to_string(readers) + " readers");
      const SqliteRow& sqlite_row = held->rows[k];
      // These checks make sure that SQLite kept the two literals as an integer and as a real. They
      // also come before the dereferences below, which need pointers that are not null.
      ASSERT_NE(sqlite_row.at(0).as_integer(), nullptr);
      ASSERT_NE(sqlite_row.at(1).as_real(), nullptr);
      EXPECT_EQ(result->rows[k].at(0), signed_value(*sqlite_row[0].as_integer()));
      const double* scanned = std::get_if<double>(&result->rows[k].at(1).value);
      ASSERT_NE(scanned, nullptr);
      // Comparing the bit patterns is stricter than ==, which treats 0.0 and -0.0 as equal and
      // would let a lost sign pass.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*scanned),
                std::bit_cast<std::uint64_t>(*sqlite_row[1].as_real()));
    }
  }
}

TEST(ScanConversion, TheFirstColumnWithAMismatchIsNamedWhicheverRowHoldsIt) {
  AnalyticalSession session;
  session.write("CREATE TABLE two(a BIGINT, b BIGINT, c TEXT)");
  // Column b has its first mismatch in row 1 and column a only in row 3, yet selecting a, b must
  // name a. Checking row by row would name b. Column c cannot interfere, because TEXT affinity
  // stores the numbers 3 and 4 as text.
  session.write("INSERT INTO two VALUES (1, 'late', 'x'), (2, 2, 3), ('first', 'also', 4)");
  auto runtime = must_open_runtime(1, true);
  expect_failure_containing(run(runtime, session, "SELECT a, b, c FROM two"),
                            "SQLite value in column a does not match its declared DuckDB type");
  // With the select list turned round, b is the column named. The order that counts is that of the
  // columns read, not of their declaration in the table.
  expect_failure_containing(run(runtime, session, "SELECT b, a FROM two"),
                            "SQLite value in column b does not match its declared DuckDB type");
}

// Columns whose values change kind from row to row, across chunks: integers and reals in a
// NUMERIC column, dates as text, integer seconds and real seconds, and an untyped column holding
// text and integers. Each value is read as its own kind, whatever the row before it held.
TEST(ScanConversion, ValuesThatChangeKindFromRowToRowLandAcrossChunks) {
  constexpr std::int64_t kRows = 5'000;
  AnalyticalSession session;
  session.write("CREATE TABLE kinds(x INTEGER PRIMARY KEY, n NUMERIC, d DATE, raw)");
  // The fractions 0.5 and 0.25 keep those values real, since NUMERIC affinity turns a
  // whole-numbered real into an integer. All three date forms mean day x after 1970-01-01: row 4
  // stores the text '1970-01-05', row 5 the real 432000.25 and row 6 the integer 518400.
  session.write(
      "INSERT INTO kinds WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < " +
      std::to_string(kRows) +
      ") SELECT x, CASE x % 3 WHEN 0 THEN NULL WHEN 1 THEN x ELSE x + 0.5 END, "
      "CASE x % 3 WHEN 0 THEN x * 86400 WHEN 1 THEN date('1970-01-01', '+' || x || ' days') "
      "ELSE x * 86400.0 + 0.25 END, iif(x % 2 = 0, 'even ' || x, x) FROM k");
  for (const std::uint64_t readers : {1u, 2u}) {
    auto runtime = must_open_runtime(readers, true);
    // Subtracting the epoch turns each date into a day count, so the expected value is simply x
    // for whichever form the row stored.
    auto result = run(runtime, session,
                      "SELECT x, n, CAST(d - DATE '1970-01-01' AS BIGINT), raw FROM kinds ORDER BY x");
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->rows.size(), static_cast<std::size_t>(kRows));
    for (std::int64_t x = 1; x <= kRows; ++x) {
      // The untyped column is read as bytes, so an odd row's integer is expected as its decimal
      // text: row 5 gives "5" and row 4 gives "even 4".
      const std::string raw = x % 2 == 0 ? "even " + std::to_string(x) : std::to_string(x);
      const std::vector<DuckDbValue> expected{
          signed_value(x),
          x % 3 == 0   ? testing::null_value()
          : x % 3 == 1 ? testing::double_value(static_cast<double>(x))
                       : testing::double_value(static_cast<double>(x) + 0.5),
          signed_value(x), DuckDbValue{DuckDbValue::Blob{{raw.begin(), raw.end()}}}};
      ASSERT_EQ(result->rows[static_cast<std::size_t>(x - 1)], expected)
          << "row " << x << " with " << readers << " readers";
    }
  }
}

// Strings on both sides of the length DuckDB keeps inside an element compare, group and hash as
// DuckDB's own strings do.
TEST(ScanConversion, ShortAndLongStringsCompareAndGroupAsDuckDbStrings) {
  AnalyticalSession session;
  session.write("CREATE TABLE words(s TEXT, b BLOB)");
  session.write(
      "INSERT INTO words WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < "
      "3000) SELECT substr('aaaaaaaaaaaaaaaaaaaa', 1, x % 21), "
      "CAST(substr('bbbbbbbbbbbbbbbbbbbb', 1, x % 21) AS BLOB) FROM k");
  auto runtime = must_open_runtime(2, true);
  // DuckDB keeps strings of up to 12 bytes inside the element, so the last two filters test the
  // lengths 12 and 13 on either side of that limit. The first two compare every scanned value with
  // one DuckDB builds itself, the empty string included, and the distinct counts make DuckDB group
  // the scanned strings.
  auto result = run(runtime, session,
                    "SELECT count(*) FILTER (WHERE s = repeat('a', length(s))), "
                    "count(*) FILTER (WHERE b = CAST(repeat('b', octet_length(b)) AS BLOB)), "
                    "count(DISTINCT s), count(DISTINCT b), "
                    "count(*) FILTER (WHERE s = 'aaaaaaaaaaaa'), "
                    "count(*) FILTER (WHERE s = 'aaaaaaaaaaaaa') FROM words");
  ASSERT_TRUE(result) << result.error().message();
  // Lengths 0 to 20 over 3000 rows: 143 rows of each of lengths 1 to 18, 142 of the others.
  EXPECT_EQ(result->rows.at(0),
            (std::vector<DuckDbValue>{signed_value(3000), signed_value(3000), signed_value(21),
                                      signed_value(21), signed_value(143), signed_value(143)}));
}

// Texts and blobs of every length around the one DuckDB keeps inside an element, made of bytes
// with the high bit set and of bytes that differ from position to position: each arrives with its
// own bytes in their places, and equals the same value built by DuckDB itself, which compares
// the whole element, padding included.
TEST(ScanConversion, ShortStringsOfHighAndVaryingBytesArriveWhole) {
  constexpr int kLongest = 15;
  AnalyticalSession session;
  session.write("CREATE TABLE bytes(k INTEGER PRIMARY KEY, s TEXT, b BLOB, h TEXT)");
  std::vector<std::vector<DuckDbValue>> expected;
  for (int length = 0; length <= kLongest; ++length) {
    // The text has exactly the given number of bytes: two-byte characters as far as they fit, then
    // an x for an odd length. Length 5 gives two such characters and one x. No character is ever
    // cut in half, so the text stays valid UTF-8.
    std::string text;
    for (int at = 0; at + 1 < length; at += 2) text += "\u00e9";  // two bytes, both high
    if (length % 2 == 1) text += 'x';
    std::string blob;
    std::string hex;
    for (int at = 0; at < length; ++at) {
      // Stepping by 37 modulo 256 makes all the bytes of one blob differ, so a byte that lands in
      // the wrong place shows. The first five are 80, A5, CA, EF and 14 in hex, a mix of bytes
      // with and without the high bit.
      const auto byte = static_cast<unsigned char>((0x80 + 37 * at) % 256);
      blob += static_cast<char>(byte);
      constexpr std::string_view kDigits = "0123456789ABCDEF";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    session.write("INSERT INTO bytes VALUES (" + std::to_string(length) + ", '" + text + "', X'" +
                  hex + "', '" + hex + "')");
    expected.push_back({signed_value(length), text_value(text),
                        DuckDbValue{DuckDbValue::Blob{{blob.begin(), blob.end()}}}});
  }
  for (const std::uint64_t readers : {1u, 2u}) {
    auto runtime = must_open_runtime(readers, true);
    auto rows = run(runtime, session, "SELECT k, s, b FROM bytes ORDER BY k");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->rows, expected) << readers << " readers";
    // DuckDB rebuilds each value from k and h alone: k // 2 two-byte characters plus an x when k
    // is odd, and the blob from its hex text. All three counts are 16, one for each length from 0
    // to 15.
    auto equal = run(runtime, session,
                     "SELECT count(*) FILTER (WHERE s = repeat('\u00e9', k // 2) || "
                     "CASE WHEN k % 2 = 1 THEN 'x' ELSE '' END), "
                     "count(*) FILTER (WHERE b = unhex(h)), count(DISTINCT b) FROM bytes");
    ASSERT_TRUE(equal) << equal.error().message();
    EXPECT_EQ(equal->rows.at(0), (std::vector<DuckDbValue>{signed_value(kLongest + 1),
                                                           signed_value(kLongest + 1),
                                                           signed_value(kLongest + 1)}))
        << readers << " readers";
  }
}

// ASCII texts of every length up to a little past the one DuckDB keeps inside an element, each
// byte differing from its neighbours, arrive whole and equal DuckDB's own string; and a short text
// with a byte that is no UTF-8 in any one position fails the scan, wherever that byte lies.
TEST(ScanConversion, ShortAsciiTextsArriveWholeAndABadByteAnywhereFailsTheScan) {
  constexpr int kLongest = 16;
  const auto ascii = [](int length) {
    std::string text;
    // The modulus keeps every character between 'A' and 'z', a range without the single quote, so
    // the text can go straight into an SQL literal. Length 3 gives offsets 3, 10 and 17, which is
    // "DKR".
    for (int at = 0; at < length; ++at) text += static_cast<char>('A' + (7 * at + length) % 58);
    return text;
  };
  AnalyticalSession session;
  session.write("CREATE TABLE plain(k INTEGER PRIMARY KEY, s TEXT)");
  std::vector<std::vector<DuckDbValue>> expected;
  for (int length = 0; length <= kLongest; ++length) {
    const std::string text = ascii(length);
    session.write("INSERT INTO plain VALUES (" + std::to_string(length) + ", '" + text + "')");
    expected.push_back({signed_value(length), text_value(text), signed_value(1)});
  }
  auto runtime = must_open_runtime(2, true);
  // Builds one WHEN branch per length, each comparing s with the literal for that length. The cast
  // to BIGINT turns true into 1, the signed value that the expected rows carry in their third
  // column.
  std::string same;  // whether each scanned text equals the literal DuckDB builds
  for (int length = 0; length <= kLongest; ++length) {
    same += (same.empty() ? "" : " ") + std::string("WHEN ") + std::to_string(length) +
            " THEN (s = '" + ascii(length) + "')::BIGINT";
  }
  auto rows = run(runtime, session, "SELECT k, s, CASE k " + same + " END FROM plain ORDER BY k");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->rows, expected);

  session.write("CREATE TABLE bad(s TEXT)");
  // Lengths 1 to 13 cover every size that fits inside an element and the first that does not, 91
  // cases in all. The byte FF occurs nowhere in valid UTF-8, while 61 is the letter a, so exactly
  // one position is wrong each time.
  for (int length = 1; length <= 13; ++length) {
    for (int at = 0; at < length; ++at) {
      SCOPED_TRACE("length " + std::to_string(length) + ", bad byte at " + std::to_string(at));
      std::string hex;
      for (int position = 0; position < length; ++position) {
        hex += position == at ? "FF" : "61";
      }
      session.write("DELETE FROM bad");
      // SQLite's CAST from a blob to TEXT keeps the bytes as they are without checking them, which
      // is how invalid text gets into the table.
      session.write("INSERT INTO bad VALUES (CAST(X'" + hex + "' AS TEXT))");
      expect_failure_containing(run(runtime, session, "SELECT s FROM bad"),
                                "quillmere scan failed: SQLite returned invalid UTF-8 text");
    }
  }
}

// Text that is not UTF-8 fails the scan wherever it lies, short or long, and before a mismatch
// met earlier in the same chunk.
TEST(ScanConversion, TextThatIsNotUtf8FailsTheScan) {
  AnalyticalSession session;
  session.write("CREATE TABLE texts(x INTEGER PRIMARY KEY, i BIGINT, s TEXT)");
  session.write(
      "INSERT INTO texts WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < "
      "5000) SELECT x, x, 'fine ' || x FROM k");
  auto runtime = must_open_runtime(1, true);
  // The changes build on each other and must run in this order. The first breaks a short text far
  // into the table: C3 opens a two-byte character that 28 does not continue. The second ends a
  // long text with FF in row 10. The third puts a mismatch in row 5, ahead of that text in both
  // row and column, and the UTF-8 error must still be the one reported.
  const std::vector<std::string> corruptions = {
      "UPDATE texts SET s = CAST(x'c328' AS TEXT) WHERE x = 4000",
      "UPDATE texts SET s = CAST(x'6c6f6e6720656e6f75676820746f206c69766520656c73657768657265ff' "
      "AS TEXT) WHERE x = 10",
      "UPDATE texts SET i = 'seven' WHERE x = 5",
  };
  for (const std::string& corruption : corruptions) {
    session.write(corruption);
    expect_failure_containing(run(runtime, session, "SELECT i, s FROM texts"),
                              "quillmere scan failed: SQLite returned invalid UTF-8 text");
  }
}

TEST(ScanConversion, CanonicalDatesAreReadAsDuckDbParsesThem) {
  // A value is expected only for the strict ten-character form with a date that exists, counted in
  // days from 1970-01-01. 1900 is no leap year but 2000 is, so their 29 February cases differ.
  // Year 0, a one-digit month, a trailing space, slashes and a sign all give nothing, even where
  // the date could be guessed.
  const std::vector<std::pair<std::string_view, std::optional<std::int32_t>>> cases = {
      {"1970-01-01", 0},         {"1969-12-31", -1},       {"2000-02-29", 11'016},
      {"2024-02-29", 19'782},    {"0001-01-01", -719'162}, {"9999-12-31", 2'932'896},
      // Either side of the leap day where the count by eras starts, in year 1 and year 400.
      {"0001-02-28", -719'104},  {"0001-03-01", -719'103}, {"0400-02-29", -573'372},
      {"0400-03-01", -573'371},  {"2000-03-01", 11'017},
      {"1900-02-29", std::nullopt}, {"2023-02-29", std::nullopt}, {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt}, {"2024-00-10", std::nullopt}, {"2024-01-00", std::nullopt},
      {"0000-01-01", std::nullopt}, {"1995-3-15", std::nullopt},  {"1995-03-15 ", std::nullopt},
      {"1995/03/15", std::nullopt}, {"+995-03-15", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, days] : cases) EXPECT_EQ(canonical_date_days(text), days) << text;

  // Every 13th day over four centuries, written by SQLite: the scan's DATE column against
  // DuckDB's own cast of the same text.
  AnalyticalSession session;
  session.write("CREATE TABLE days(d DATE, s TEXT)");
  // A span of 146097 days is exactly 400 Gregorian years, the full cycle of leap years. The steps
  // run from 0 to 146107, the first multiple of 13 past the limit, which makes 11240 rows.
  session.write(
      "INSERT INTO days WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 13 FROM n "
      "WHERE x < 146097) SELECT date('1799-12-25', '+' || x || ' days'), "
      "date('1799-12-25', '+' || x || ' days') FROM n");
  // Neither text is in the strict form, yet the DATE column must still agree with DuckDB's own
  // cast of them. These two rows bring the total to 11242.
  session.write("INSERT INTO days VALUES ('2024-1-5', '2024-1-5'), (' 2024-01-05', ' 2024-01-05')");
  auto runtime = must_open_runtime(2, true);
  auto result = run(runtime, session,
                    "SELECT count(*), count(*) FILTER (WHERE d = CAST(s AS DATE)) FROM days");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->rows.at(0),
            (std::vector<DuckDbValue>{signed_value(11'242), signed_value(11'242)}));
}

void throw_in_scan() { throw std::runtime_error("scan hook threw"); }

TEST_F(NumberedTable, ThrowingCallbackFailsTheQueryAndTheRuntimeStaysUsable) {
  fill("1,2,3");
  auto runtime = must_open_runtime(1, true);
  set_scan_hook_for_testing(&throw_in_scan);
  auto failed = run(runtime, session, "SELECT sum(x) FROM t");
  // The hook is cleared before the result is checked, so that the query after it runs without
  // throwing.
  set_scan_hook_for_testing(nullptr);
  expect_failure_containing(failed, "quillmere DuckDB callback panicked: scan hook threw");
  auto next = run(runtime, session, "SELECT sum(x) FROM t");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->rows.at(0).at(0), signed_value(6));
  // The failed query must have handed its one reader back to the session. A reader kept by mistake
  // would leave none idle here.
  EXPECT_EQ(session.idle_readers(), 1u);
}

TEST_F(NumberedTable, CallbackThatLosesTheLibraryFailsTheQuery) {
  fill("1,2,3,4,5,6,7,8,9,10");
  auto runtime = must_open_runtime(1, true);
  // Replacement scan, bind and init find it; the scan's calls do not.
  scanner::limit_callback_api_for_testing(3);
  auto failed = run(runtime, session, "SELECT sum(x) FROM t");
  // Passing -1 lifts the limit again. It has to happen before the next query, which must reach the
  // library in its scan calls too and reads all ten rows for a sum of 55.
  scanner::limit_callback_api_for_testing(-1);
  expect_failure(failed, DuckDbErrorKind::Engine,
                 "quillmere DuckDB callback could not reach the DuckDB library");
  auto next = run(runtime, session, "SELECT sum(x) FROM t");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->rows.at(0).at(0), signed_value(55));
}

}  // namespace
}  // namespace quillmere::analytical
