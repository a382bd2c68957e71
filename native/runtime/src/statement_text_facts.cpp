#include "statement_text_facts.hpp"

namespace quillmere {

StatementTextFacts StatementTextFacts::of(std::string_view sql) {
  return {transaction_command(sql), SqliteConnection::ensure_statement_allowed(sql)};
}

const StatementTextFacts& LastJudgedText::facts_of(std::string_view sql) {
  if (!facts_ || sql != text_) {
    // Forgotten first: should copying the text fail, no facts stand for the old one.
    facts_.reset();
    text_.assign(sql);
    facts_ = StatementTextFacts::of(sql);
  }
  return *facts_;
}

}  // namespace quillmere
