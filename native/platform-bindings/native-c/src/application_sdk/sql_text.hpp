// A small scanner for the questions the SDK answers from a statement's text alone: its first
// word, and whether it begins with EXPLAIN. It reads only the start of the first statement,
// passing over white space, comments, byte-order marks and empty statements; it never tokenises
// further, never fails, and allocates only the keyword copy (`LeadingWord` not even that). The
// text must be valid UTF-8 (the application interface checks every SQL text first). Results are
// slices of the text given. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::application_sdk {

// The text after its leading gap: white space (TAB, LF, FF, CR or SPACE opens one; VT only
// continues one), "--" comments up to their LF, "/*" comments through "*/", and byte-order
// marks, in any mix. A comment without its end swallows the rest of the text.
std::string_view skip_sql_gap(std::string_view text);

// The identifier at the start of the text (letters, digits, "$", "_" and every character outside
// ASCII) and the text after it; nothing when the text does not begin with one. A quoted or
// bracketed name is no identifier.
std::optional<std::pair<std::string_view, std::string_view>> take_identifier(std::string_view text);

// The first word of the first statement with A-Z lowered (other characters unchanged); empty when
// that statement does not begin with an identifier.
std::string first_keyword(std::string_view sql);

// The first word of the first statement as written, found once for the several questions a call
// asks of it. It views the text, which must outlive it.
class LeadingWord {
 public:
  explicit LeadingWord(std::string_view sql);
  // The word is `lower_word` once A-Z are lowered; never for an empty `lower_word`.
  bool is(std::string_view lower_word) const;
  // The word is EXPLAIN in any case: exactly when `after_explain` gives a text.
  bool explain() const { return is("explain"); }

 private:
  std::string_view word_;
};

// Nothing unless the first statement begins with the word EXPLAIN (any case); otherwise the text
// after "EXPLAIN QUERY PLAN" and its gap when those words follow, else after "EXPLAIN" and its gap.
std::optional<std::string_view> after_explain(std::string_view sql);

}  // namespace quillmere::application_sdk
