// What execution reads from a statement's text alone, and a memory of the text judged last for a
// caller that runs one text over and over (a bulk load, one statement per call). Owner thread of
// the caller only; nothing here touches a connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "sqlite_connection.hpp"

namespace quillmere {

// The transaction command a text is and whether the profile allows it. A batch that repeats one
// text judges it once.
struct StatementTextFacts {
  TransactionCommand command = TransactionCommand::None;
  // `SqliteConnection::ensure_statement_allowed`'s answer.
  Status allowed;

  static StatementTextFacts of(std::string_view sql);
};

// The facts of the text judged last. What invalidates it: nothing but another text, since the
// facts depend on the text's bytes alone; a text of other bytes is judged afresh and replaces it.
class LastJudgedText {
 public:
  // `StatementTextFacts::of(sql)`; valid until the next call.
  const StatementTextFacts& facts_of(std::string_view sql);

 private:
  std::string text_;
  std::optional<StatementTextFacts> facts_;
};

}  // namespace quillmere
