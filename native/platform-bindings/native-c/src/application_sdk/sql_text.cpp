/*
 * Answers questions about how a statement begins by trimming views of the caller's text, without
 * parsing the rest. `first_statement` drops gaps and semicolons through `skip_sql_gap`,
 * `take_identifier` cuts off the word that follows, and `is_word` compares it without regard to
 * ASCII case. `first_keyword`, `LeadingWord` and `after_explain` are built from these steps and
 * keep nothing between calls.
 */
#include "application_sdk/sql_text.hpp"

#include <algorithm>

namespace quillmere::application_sdk {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool opens_gap(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
// A space and then a VT before SELECT are both dropped, while a VT in front stops the scan, and
// the statement then has no first word.
bool continues_gap(char c) { return opens_gap(c) || c == '\v'; }

bool identifier_byte(char c) {
  // Where `char` is signed, bytes from 0x80 up are negative, and the first comparison would miss
  // them without the cast.
  const auto byte = static_cast<unsigned char>(c);
  // Every byte of a character outside ASCII counts, so a multi-byte character is never split.
  return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '$' || c == '_';
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `identifier` is lowered, so a `lower_word` with a capital in it matches nothing. The sizes
// are compared first because `std::equal` reads as many bytes of `lower_word` as `identifier` has.
bool is_word(std::string_view identifier, std::string_view lower_word) {
  return identifier.size() == lower_word.size() &&
         std::equal(identifier.begin(), identifier.end(), lower_word.begin(),
                    [](char a, char b) { return ascii_lower_char(a) == b; });
}

// Past the gaps and empty statements that may precede the first statement.
std::string_view first_statement(std::string_view sql) {
  std::string_view rest = skip_sql_gap(sql);
  while (rest.starts_with(';')) rest = skip_sql_gap(rest.substr(1));
  return rest;
}

}  // namespace

std::string_view skip_sql_gap(std::string_view text) {
  // Each round removes at least one byte or leaves the loop, so it ends on any text.
  while (!text.empty()) {
    if (opens_gap(text.front())) {
      const auto end = std::find_if_not(text.begin(), text.end(), continues_gap);
      text.remove_prefix(static_cast<std::size_t>(end - text.begin()));
    } else if (text.starts_with(kByteOrderMark)) {
      text.remove_prefix(kByteOrderMark.size());
    } else if (text.starts_with("--")) {
      // The LF stays; the next round drops it as a gap. A CR alone ends nothing.
      const std::size_t line_end = text.find('\n', 2);
      if (line_end == std::string_view::npos) return text.substr(text.size());
      text.remove_prefix(line_end);
    } else if (text.starts_with("/*")) {
      // Searched from after the opener, so "/*/" does not close itself.
      const std::size_t close = text.find("*/", 2);
      if (close == std::string_view::npos) return text.substr(text.size());
      text.remove_prefix(close + 2);
    } else {
      break;
    }
  }
  return text;
}

std::optional<std::pair<std::string_view, std::string_view>> take_identifier(
    std::string_view text) {
  const auto end = std::find_if_not(text.begin(), text.end(), identifier_byte);
  const auto length = static_cast<std::size_t>(end - text.begin());
  if (length == 0) return std::nullopt;
  return std::pair{text.substr(0, length), text.substr(length)};
}

std::string first_keyword(std::string_view sql) {
  const auto identifier = take_identifier(first_statement(sql));
  if (!identifier) return {};
  std::string keyword(identifier->first);
  std::ranges::transform(keyword, keyword.begin(), ascii_lower_char);
  return keyword;
}

LeadingWord::LeadingWord(std::string_view sql) {
  if (const auto identifier = take_identifier(first_statement(sql))) word_ = identifier->first;
}

bool LeadingWord::is(std::string_view lower_word) const {
  // A text without a first word leaves `word_` empty, and an empty `lower_word` would equal it.
  return !lower_word.empty() && is_word(word_, lower_word);
}

std::optional<std::string_view> after_explain(std::string_view sql) {
  const auto explain = take_identifier(first_statement(sql));
  if (!explain || !is_word(explain->first, "explain")) return std::nullopt;
  // This stays the answer until both QUERY and PLAN are found: "EXPLAIN QUERY PLAN SELECT 1" gives
  // "SELECT 1", but "EXPLAIN QUERY x" gives "QUERY x".
  const std::string_view after = skip_sql_gap(explain->second);
  const auto query = take_identifier(after);
  if (!query || !is_word(query->first, "query")) return after;
  const auto plan = take_identifier(skip_sql_gap(query->second));
  if (!plan || !is_word(plan->first, "plan")) return after;
  return skip_sql_gap(plan->second);
}

}  // namespace quillmere::application_sdk
