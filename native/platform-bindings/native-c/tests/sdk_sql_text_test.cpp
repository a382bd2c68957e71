/*
 * Pins down how the leading keyword of an SQL text is found, what follows an EXPLAIN prefix, and
 * how gaps and identifiers are cut off. One table drives first_keyword, LeadingWord and
 * after_explain with the same texts, so their answers must agree. The gap and identifier test also
 * checks that a skipped gap leaves a view into the given text.
 */
#include "application_sdk/sql_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmere::application_sdk::sdk_sql_text_test {
namespace {

constexpr const char* kBom = "\xEF\xBB\xBF";

struct Case {
  std::string sql;
  std::string keyword;
  // Nothing when the text must not begin with EXPLAIN; else how the rest after the prefix begins.
  std::optional<std::string> after_explain;
};

TEST(SqlText, FirstKeywordAndExplainOfEachText) {
  const Case cases[] = {
      {"", "", std::nullopt},
      {" \t\r\n ", "", std::nullopt},
      {"-- only a comment", "", std::nullopt},
      {"/* only */ /* comments */", "", std::nullopt},
      {";;;", "", std::nullopt},
      {" \t\r\n SELECT 1", "select", std::nullopt},
      {"\vBEGIN", "", std::nullopt},
      {" \vBEGIN", "begin", std::nullopt},
      {std::string(kBom) + "BEGIN", "begin", std::nullopt},
      {std::string(" ") + kBom + "BEGIN", "begin", std::nullopt},
      {std::string("/* c */") + kBom + "BEGIN", "begin", std::nullopt},
      {"-- note\nCOMMIT", "commit", std::nullopt},
      {"-- note\rCOMMIT", "", std::nullopt},
      {"/* a */ /* b */ Rollback to x", "rollback", std::nullopt},
      {"/* COMMIT", "", std::nullopt},
      {"/*/ still inside */ END", "end", std::nullopt},
      {";; \t; Savepoint s", "savepoint", std::nullopt},
      {";-- c\n;BEGIN", "begin", std::nullopt},
      {"$x = 1", "$x", std::nullopt},
      {"_y", "_y", std::nullopt},
      {"1abc", "1abc", std::nullopt},
      {"\"begin\"", "", std::nullopt},
      {"[begin]", "", std::nullopt},
      {"\xC3\x89TAT", "\xC3\x89tat", std::nullopt},
      {"SELECT\xC2\xA0" "1", "select\xC2\xA0" "1", std::nullopt},
      {"EXPLAIN QUERY PLAN SELECT 1", "explain", "SELECT 1"},
      {"explain select 1", "explain", "select 1"},
      {"/* c */ Explain\nquery plan delete from t", "explain", "delete from t"},
      {";EXPLAIN", "explain", ""},
      {"EXPLAIN(SELECT 1)", "explain", "(SELECT 1)"},
      {"EXPLAIN query SELECT 1", "explain", "query SELECT 1"},
      {"EXPLAIN QUERY /* c */ PLAN\tx", "explain", "x"},
      {"EXPLAINSELECT 1", "explainselect", std::nullopt},
      {"EXPLAIN_x", "explain_x", std::nullopt},
      {"\"explain\" select 1", "", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sql);
    EXPECT_EQ(first_keyword(test.sql), test.keyword);
    // The leading word answers what the keyword and the EXPLAIN prefix answer.
    const LeadingWord word(test.sql);
    // An empty keyword is skipped because is("") has to be false for each text, as checked below.
    if (!test.keyword.empty()) {
      EXPECT_TRUE(word.is(test.keyword));
    }
    EXPECT_FALSE(word.is(test.keyword + "x"));
    EXPECT_FALSE(word.is(""));
    EXPECT_EQ(word.explain(), test.after_explain.has_value());
    const auto after = after_explain(test.sql);
    // An assertion, because the comparison below reads test.after_explain once after is set.
    ASSERT_EQ(after.has_value(), test.after_explain.has_value());
    if (after) {
      EXPECT_EQ(*after, *test.after_explain);
    }
  }
}

TEST(SqlText, GapsAndIdentifiersAreSlicesOfTheText) {
  const std::string text = " -- c\n/* d */x y";
  const std::string_view rest = skip_sql_gap(text);
  EXPECT_EQ(rest, "x y");
  // Equal contents would also fit a copy; the address shows that the view starts at the last three
  // characters of text.
  EXPECT_EQ(rest.data(), text.data() + text.size() - 3);
  EXPECT_EQ(skip_sql_gap("x"), "x");
  EXPECT_EQ(skip_sql_gap("-- to the end"), "");

  const auto identifier = take_identifier("abc$_9(");
  ASSERT_TRUE(identifier.has_value());
  EXPECT_EQ(identifier->first, "abc$_9");
  EXPECT_EQ(identifier->second, "(");
  // No identifier at the front gives nothing at all, not a pair with an empty name.
  EXPECT_EQ(take_identifier("(abc"), std::nullopt);
  EXPECT_EQ(take_identifier(""), std::nullopt);
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_sql_text_test
