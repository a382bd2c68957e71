// The facts a statement's text alone gives, and the memory of the text judged last: each text of
// a run, equal in length to the one before or not, gets the facts judging it afresh would give.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "statement_text_facts.hpp"

namespace quillmere::statement_text_facts_test {
namespace {

constexpr std::string_view kVacuum = "VACUUM is outside the single-main-database profile";

// The refusal's message, or empty when the text is allowed.
std::string refusal(const StatementTextFacts& facts) {
  return facts.allowed ? std::string() : facts.allowed.error().message();
}

TEST(StatementTextFactsTest, EachTextIsJudgedByItsOwnBytes) {
  struct Case {
    std::string_view sql;
    TransactionCommand command;
    std::string_view refused;
  };
  const Case cases[] = {
      {"SELECT 1", TransactionCommand::None, ""},
      {"BEGIN", TransactionCommand::Begin, ""},
      {"begin immediate", TransactionCommand::Begin, ""},
      {"COMMIT", TransactionCommand::Commit, ""},
      {"END", TransactionCommand::Commit, ""},
      {"ROLLBACK", TransactionCommand::Rollback, ""},
      {"ROLLBACK TO sp", TransactionCommand::None, ""},
      {"VACUUM", TransactionCommand::None, kVacuum},
      {"/* c */ vacuum", TransactionCommand::None, kVacuum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const StatementTextFacts facts = StatementTextFacts::of(c.sql);
    EXPECT_EQ(facts.command, c.command);
    EXPECT_EQ(refusal(facts), c.refused);
  }
}

// The memory answers for the text asked about, never for the one before it: texts of one length
// and of one first letter follow each other, a text comes back after others, and a text in a
// buffer that is then overwritten in place is judged by what the buffer holds when asked.
TEST(StatementTextFactsTest, TheTextJudgedLastNeverStandsForAnotherText) {
  const std::string_view run[] = {
      "COMMIT", "VACUUM", "SELECT", "COMMIT", "COMMIT", "ROLLBACK", "ROLLBACK TO a",
      "BEGIN",  "BEGIN",  "",       "VACUUM", "INSERT INTO t VALUES (1)", "END",
  };
  LastJudgedText memory;
  for (const std::string_view sql : run) {
    SCOPED_TRACE(std::string(sql));
    const StatementTextFacts expected = StatementTextFacts::of(sql);
    const StatementTextFacts& got = memory.facts_of(sql);
    EXPECT_EQ(got.command, expected.command);
    EXPECT_EQ(refusal(got), refusal(expected));
  }

  std::string buffer = "COMMIT";
  EXPECT_EQ(memory.facts_of(buffer).command, TransactionCommand::Commit);
  buffer = "VACUUM";
  EXPECT_EQ(refusal(memory.facts_of(buffer)), kVacuum);
}

}  // namespace
}  // namespace quillmere::statement_text_facts_test
