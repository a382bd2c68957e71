// The read-only gate: its decisions by statement type and SQL text, its lexer, and the same
// decisions on statements the real DuckDB library prepared, including the EXPLAINs that DuckDB
// runs as EXPLAIN ANALYZE through gaps and quotes a plainer lexer would miss.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ffi.hpp"
#include "read_only_gate.hpp"
#include "scanner.hpp"
#include "support/duckdb_test_library.hpp"

namespace quillmere::analytical {
namespace {

using gate_lexer::skip_gap;
using gate_lexer::skip_quoted;
using gate_lexer::take_token;
using gate_lexer::take_word;
using testing::duckdb_library_path;
using testing::DuckDbConnection;

constexpr auto kAdmit = GateVerdict::Admit;
constexpr auto kRefuse = GateVerdict::Refuse;
constexpr ffi::duckdb_statement_type kSelect = 1;
constexpr ffi::duckdb_statement_type kExplain = 4;

const char* verdict_name(GateVerdict verdict) {
  return verdict == kAdmit ? "admit" : "refuse";
}

struct Decision {
  ffi::duckdb_statement_type type;
  std::string sql;
  GateVerdict verdict;
};

TEST(ReadOnlyGate, DecisionsByTypeAndText) {
  // clang-format off
  const Decision decisions[] = {
      // The type decides everything but EXPLAIN, whatever the text says.
      {kSelect, "SELECT 1", kAdmit},
      {kSelect, "WITH a AS (SELECT 1) SELECT * FROM a", kAdmit},
      {kSelect, "VALUES (1), (2)", kAdmit},
      {kSelect, "EXPLAIN ANALYZE SELECT 1", kAdmit},
      {7, "CREATE TABLE t(a INTEGER)", kRefuse},
      {2, "INSERT INTO t VALUES (1)", kRefuse},
      {11, "COPY t TO 'out.csv'", kRefuse},
      {25, "ATTACH 'other.db'", kRefuse},
      {20, "SET threads = 1", kRefuse},
      {17, "PRAGMA enable_profiling", kRefuse},
      {19, "CALL pragma_version()", kRefuse},
      {0, "SELECT 1", kRefuse},
      {-1, "SELECT 1", kRefuse},
      {1000, "SELECT 1", kRefuse},

      // EXPLAIN with or without ANALYZE.
      {kExplain, "EXPLAIN SELECT 1", kAdmit},
      {kExplain, "explain select analyze from t", kAdmit},
      {kExplain, "EXPLAIN ANALYZED_TABLE", kAdmit},
      {kExplain, "EXPLAIN ANALYZE SELECT 1", kRefuse},
      {kExplain, "explain analyse select 1", kRefuse},
      {kExplain, "ExPlAiN aNaLyZe SELECT 1", kRefuse},
      {kExplain, "EXPLAIN /* why */ ANALYZE SELECT 1", kRefuse},
      {kExplain, "EXPLAIN -- why\n ANALYZE SELECT 1", kRefuse},
      {kExplain, ";; /* lead */ ; -- line\n EXPLAIN\tANALYZE SELECT 1", kRefuse},
      {kExplain, "EXPLAIN\xC2\xA0" "ANALYZE SELECT 1", kRefuse},  // U+00A0

      // Option lists: ANALYZE anywhere, at any depth, with any value, is refused.
      {kExplain, "EXPLAIN (FORMAT json) SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (ANALYZE) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN ( analyse ) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT json, ANALYZE false) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT (json, (x, analyze))) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT json, /* ) */ ANALYZE) SELECT 1", kRefuse},
      // ...but not inside quotes, strings and comments, nor after the list.
      {kExplain, "EXPLAIN (FORMAT 'analyze') SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (FORMAT 'it''s, analyze') SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (FORMAT \"json, analyze\") SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (FORMAT $$analyze$$) SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (FORMAT $t$ $$ analyze $t$) SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (FORMAT e'\\' analyze') SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (FORMAT json /* analyze */ -- analyze\n) SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (FORMAT json) ANALYZE", kAdmit},
      // Numbers, parameters, signs and dots pass.
      {kExplain, "EXPLAIN (FORMAT -1.5e+3, x.y, $1, $name) SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (FORMAT j\xC3\xA9son) SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (FORMAT \xFF) SELECT 1", kAdmit},  // read as U+FFFD

      // What the list reader cannot be sure of is refused.
      {kExplain, "EXPLAIN (FORMAT json SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT json", kRefuse},
      {kExplain, "EXPLAIN (FORMAT 'json) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT \"json) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT $$json) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT $t$json$$) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT e'json\\') SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT $) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT /* json) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT := json) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT = json) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT *) SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT json / 2) SELECT 1", kRefuse},

      // Gaps DuckDB skips that the White_Space property does not cover, carriage returns ending
      // line comments, and nested block comments hide nothing.
      {kExplain, "\xEF\xBB\xBF" "EXPLAIN ANALYZE SELECT 1", kRefuse},  // U+FEFF
      {kExplain, "\xEF\xBB\xBF" "EXPLAIN SELECT 1", kAdmit},
      {kExplain, "EXPLAIN\xE2\x80\x8B" "ANALYZE SELECT 1", kRefuse},  // U+200B
      {kExplain, "EXPLAIN (\xE2\x81\xA0" "analyze) SELECT 1", kRefuse},  // U+2060
      {kExplain, "EXPLAIN (analyze\xC2\xA0) SELECT 1", kRefuse},  // U+00A0 ends the token
      {kExplain, "--x\rEXPLAIN ANALYZE SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (--x\rANALYZE\n) SELECT 1", kRefuse},
      {kExplain, "/* /* */ */ EXPLAIN ANALYZE SELECT 1", kRefuse},
      {kExplain, "/* a /* b */ c */ EXPLAIN SELECT 1", kAdmit},
      {kExplain, "EXPLAIN (/* /* */ ) */ ANALYZE) SELECT 1", kRefuse},
      // A double-quoted option name is an option name.
      {kExplain, "EXPLAIN (\"Analyze\") SELECT 1", kRefuse},
      {kExplain, "EXPLAIN (FORMAT json, \"analyse\" 1) SELECT 1", kRefuse},
      // An EXPLAIN whose text does not read as one is doubtful.
      {kExplain, "SELECT 1", kRefuse},
      {kExplain, "", kRefuse},
      {kExplain, "EXPLAIN", kRefuse},
      {kExplain, "EXPLAIN \"ANALYZE\" SELECT 1", kRefuse},
      {kExplain, "EXPLAIN \xFF" "ANALYZE SELECT 1", kRefuse},

      // DuckDB reads the text up to its first NUL, and so does the gate.
      {kExplain, std::string("EXPLAIN SELECT 1\0 ANALYZE", 25), kAdmit},
      {kExplain, std::string("EXPLAIN \0ANALYZE SELECT 1", 25), kRefuse},
  };
  // clang-format on
  for (const Decision& d : decisions) {
    EXPECT_EQ(verdict_name(read_only_gate(d.type, d.sql)), std::string(verdict_name(d.verdict)))
        << "type " << d.type << ": " << d.sql;
  }
}

TEST(ReadOnlyGate, RefusalIsAContractError) {
  const DuckDbError refusal = read_only_refusal();
  EXPECT_EQ(refusal.kind(), DuckDbErrorKind::Contract);
  EXPECT_EQ(refusal.message(),
            "query accepts only read-only SQL, and the analytical engine accepts only SELECT and "
            "EXPLAIN; EXPLAIN ANALYZE is refused because it runs the statement it explains");
}

TEST(ReadOnlyGateLexer, GapsWordsAndTokens) {
  EXPECT_EQ(skip_gap(" \t\n-- a\r\n/* b /* c */ d */x"), "x");
  EXPECT_EQ(skip_gap("-- to the end"), "");
  EXPECT_EQ(skip_gap("/* /* */ never closed"), "");
  EXPECT_EQ(skip_gap("\xE3\x80\x80\xE2\x80\x8B" "a"), "a");  // U+3000, U+200B
  EXPECT_EQ(skip_gap("- a"), "- a");

  EXPECT_EQ(take_word("ab_9$c").taken, "ab_9");
  EXPECT_EQ(take_word("ab_9$c").rest, "$c");
  EXPECT_EQ(take_word("(x").taken, "");
  EXPECT_EQ(take_token("a$\xC3\xA9_1 b").taken, "a$\xC3\xA9_1");
  EXPECT_EQ(take_token("a\xC2\xA0" "b").taken, "a");  // a gap ends a token
}

TEST(ReadOnlyGateLexer, QuotedRuns) {
  EXPECT_EQ(skip_quoted("'abc' rest", false), " rest");
  EXPECT_EQ(skip_quoted("'it''s' rest", false), " rest");
  EXPECT_EQ(skip_quoted("''''", false), "");
  EXPECT_EQ(skip_quoted("'unclosed", false), std::nullopt);
  EXPECT_EQ(skip_quoted("'", false), std::nullopt);
  EXPECT_EQ(skip_quoted("'a\\' b'x", false), " b'x");
  EXPECT_EQ(skip_quoted("'a\\' b'x", true), "x");
  EXPECT_EQ(skip_quoted("'a\\", true), std::nullopt);
  // Any character may quote, a multi-byte one included.
  EXPECT_EQ(skip_quoted("\xC3\xA9" "a\xC3\xA9\xC3\xA9" "b\xC3\xA9" "c", false), "c");
}

class ReadOnlyGateOnDuckDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = scanner::acquire_api(duckdb_library_path());
    ASSERT_TRUE(api) << api.error().message();
    connection_ = std::make_unique<DuckDbConnection>(std::move(*api));
  }

  std::unique_ptr<DuckDbConnection> connection_;
};

TEST_F(ReadOnlyGateOnDuckDb, StatementsAsDuckDbClassifiesThem) {
  struct Case {
    std::string sql;
    ffi::duckdb_statement_type type;  // as DuckDB 1.4.4 prepares it
    GateVerdict verdict;
  };
  // clang-format off
  const Case cases[] = {
      {"SELECT 1", 1, kAdmit},
      {"WITH a AS (SELECT 1 AS x) SELECT x FROM a", 1, kAdmit},
      {"VALUES (1), (2)", 1, kAdmit},
      {"PRAGMA version", 1, kAdmit},  // DuckDB rewrites this PRAGMA into a SELECT
      {"EXPLAIN SELECT 1", 4, kAdmit},
      {"EXPLAIN ANALYZE SELECT 1", 4, kRefuse},
      {"PRAGMA threads=1", 20, kRefuse},  // prepared as SET
      {"PRAGMA enable_profiling", 17, kRefuse},
      {"CREATE TABLE t(a INTEGER)", 7, kRefuse},
      {"COPY (SELECT 1) TO 'quillmere-never-written.csv'", 11, kRefuse},
      {"ATTACH 'quillmere-never-attached.db'", 25, kRefuse},
      {"SET threads = 1", 20, kRefuse},
      {"CALL pragma_version()", 19, kRefuse},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto type = connection_->statement_type(c.sql);
    ASSERT_TRUE(type) << type.error();
    EXPECT_EQ(*type, c.type);
    EXPECT_EQ(verdict_name(read_only_gate(*type, c.sql)), std::string(verdict_name(c.verdict)));
  }
}

// Every EXPLAIN here creates a table when DuckDB runs it as EXPLAIN ANALYZE and leaves none when
// it only explains: the gate must admit exactly those that leave none.
TEST_F(ReadOnlyGateOnDuckDb, AdmittedExplainsNeverRunTheirStatement) {
  // clang-format off
  const std::string explains[] = {
      "EXPLAIN CREATE TABLE t(a INTEGER)",
      "EXPLAIN (FORMAT json) CREATE TABLE t(a INTEGER)",
      "EXPLAIN (FORMAT 'json') CREATE TABLE t(a INTEGER)",
      "/* a /* b */ c */ EXPLAIN CREATE TABLE t(a INTEGER)",
      "EXPLAIN ANALYZE CREATE TABLE t(a INTEGER)",
      "EXPLAIN ANALYSE CREATE TABLE t(a INTEGER)",
      "EXPLAIN (ANALYZE false) CREATE TABLE t(a INTEGER)",
      "EXPLAIN (FORMAT json, ANALYZE) CREATE TABLE t(a INTEGER)",
      "/* /* */ */ EXPLAIN ANALYZE CREATE TABLE t(a INTEGER)",
      "EXPLAIN (/* /* */ ) */ ANALYZE) CREATE TABLE t(a INTEGER)",
      "--x\rEXPLAIN ANALYZE CREATE TABLE t(a INTEGER)",
      "EXPLAIN --x\rANALYZE CREATE TABLE t(a INTEGER)",
      "EXPLAIN (--x\rANALYZE\n) CREATE TABLE t(a INTEGER)",
      "\xEF\xBB\xBF" "EXPLAIN ANALYZE CREATE TABLE t(a INTEGER)",
      "EXPLAIN\xE2\x80\x8B" "ANALYZE CREATE TABLE t(a INTEGER)",
      "EXPLAIN (\xE2\x81\xA0" "analyze) CREATE TABLE t(a INTEGER)",
      "EXPLAIN (analyze\xC2\xA0) CREATE TABLE t(a INTEGER)",
      "EXPLAIN (\"Analyze\") CREATE TABLE t(a INTEGER)",
  };
  // clang-format on
  for (const std::string& sql : explains) {
    SCOPED_TRACE(sql);
    const auto type = connection_->statement_type(sql);
    ASSERT_TRUE(type) << type.error();
    ASSERT_EQ(*type, kExplain);
    const GateVerdict verdict = read_only_gate(*type, sql);

    ASSERT_TRUE(connection_->run(sql));
    const bool ran_statement = connection_->run("SELECT a FROM t").has_value();
    EXPECT_EQ(verdict_name(verdict), std::string(verdict_name(ran_statement ? kRefuse : kAdmit)));
    if (ran_statement) {
      ASSERT_TRUE(connection_->run("DROP TABLE t"));
    }
  }
}

}  // namespace
}  // namespace quillmere::analytical
