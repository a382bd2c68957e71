#include "read_only_gate.hpp"

#include <cstddef>
#include <limits>
#include <string>

#include "unicode_space.hpp"
#include "utf8.hpp"

namespace quillmere::analytical {
namespace {

// The character `text` starts with; `text` is not empty.
Utf8Character first_character(std::string_view text) { return lenient_utf8_character(text, 0); }

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// What DuckDB may skip between two tokens: the Unicode white space, and the invisible
// characters its parser reads as space too.
bool gap_character(char32_t c) {
  return unicode_white_space(c) || c == 0x200B || c == 0x2060 || c == 0xFEFF;
}

bool word_character(char32_t c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

// Characters of a dollar-quote tag or a parameter name after its "$".
bool tag_character(char32_t c) { return word_character(c) || (c >= 0x80 && !gap_character(c)); }

bool token_character(char32_t c) { return tag_character(c) || c == '$'; }

template <typename Predicate>
gate_lexer::Split take_while(std::string_view rest, Predicate belongs) {
  std::size_t at = 0;
  while (at < rest.size()) {
    const Utf8Character c = first_character(rest.substr(at));
    if (!belongs(c.value)) break;
    at += c.length;
  }
  return {rest.substr(0, at), rest.substr(at)};
}

// The rest after a block comment that `rest` opens, matching nested openers as DuckDB does;
// empty when it is never closed.
std::string_view skip_block_comment(std::string_view rest) {
  std::size_t depth = 0;
  std::size_t at = 0;
  while (at + 1 < rest.size()) {
    if (rest[at] == '/' && rest[at + 1] == '*') {
      ++depth;
      at += 2;
    } else if (rest[at] == '*' && rest[at + 1] == '/') {
      at += 2;
      if (--depth == 0) return rest.substr(at);
    } else {
      ++at;
    }
  }
  return {};
}

}  // namespace

namespace gate_lexer {

std::string_view skip_gap(std::string_view rest) {
  while (true) {
    rest = take_while(rest, gap_character).rest;
    if (rest.starts_with("--")) {
      const std::size_t end = rest.find_first_of("\n\r");
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    } else if (rest.starts_with("/*")) {
      rest = skip_block_comment(rest);
    } else {
      return rest;
    }
  }
}

Split take_word(std::string_view rest) { return take_while(rest, word_character); }

Split take_token(std::string_view rest) { return take_while(rest, token_character); }

std::optional<std::string_view> skip_quoted(std::string_view rest, bool backslash_escapes) {
  if (rest.empty()) return std::nullopt;
  const Utf8Character quote = first_character(rest);
  const std::string_view quote_text = rest.substr(0, quote.length);
  std::size_t at = quote.length;
  while (at < rest.size()) {
    const Utf8Character c = first_character(rest.substr(at));
    if (backslash_escapes && c.value == '\\') {
      at += c.length;
      if (at >= rest.size()) return std::nullopt;
      at += first_character(rest.substr(at)).length;
    } else if (c.value == quote.value && rest.substr(at, quote.length) == quote_text) {
      at += quote.length;
      if (!rest.substr(at).starts_with(quote_text)) return rest.substr(at);
      at += quote.length;  // a doubled quote inside the run
    } else {
      at += c.length;
    }
  }
  return std::nullopt;
}

}  // namespace gate_lexer

namespace {

using gate_lexer::skip_gap;
using gate_lexer::skip_quoted;
using gate_lexer::take_token;
using gate_lexer::take_word;

// ASCII letters compared without regard to case, everything else exactly, lengths equal.
bool keyword_equals(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != keyword[i]) return false;
  }
  return true;
}

bool names_analyze(std::string_view text) {
  return keyword_equals(text, "analyze") || keyword_equals(text, "analyse");
}

// `rest` starts with "$": passes over a dollar-quoted string ("$tag$...$tag$") or a parameter
// ("$1", "$name"); nothing for an unterminated string or a lone "$".
std::optional<std::string_view> skip_dollar(std::string_view rest) {
  const gate_lexer::Split tag = take_while(rest.substr(1), tag_character);
  if (tag.rest.starts_with('$')) {
    // The tag with its two dollars is a prefix of `rest`: "$tag$".
    const std::string_view delimiter = rest.substr(0, tag.taken.size() + 2);
    const std::size_t close = rest.find(delimiter, delimiter.size());
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(close + delimiter.size());
  }
  if (tag.taken.empty()) return std::nullopt;
  return tag.rest;
}

// Reads the option list after EXPLAIN's "(" up to the ")" that closes it.
GateVerdict read_option_list(std::string_view rest) {
  std::uint32_t depth = 1;
  bool analyze_seen = false;
  while (true) {
    rest = skip_gap(rest);
    if (rest.empty()) return GateVerdict::Refuse;
    const char first = rest[0];
    const auto lead = static_cast<unsigned char>(first);
    if (first == '"' || first == '\'') {
      const auto after = skip_quoted(rest, false);
      if (!after) return GateVerdict::Refuse;
      // DuckDB takes a double-quoted identifier as an option name like a bare one.
      const std::string_view quoted = rest.substr(1, rest.size() - after->size() - 2);
      if (first == '"' && names_analyze(quoted)) analyze_seen = true;
      rest = *after;
    } else if (first == '$') {
      const auto after = skip_dollar(rest);
      if (!after) return GateVerdict::Refuse;
      rest = *after;
    } else if (first == '(') {
      if (depth < std::numeric_limits<std::uint32_t>::max()) ++depth;
      rest.remove_prefix(1);
    } else if (first == ')') {
      if (depth == 1) return analyze_seen ? GateVerdict::Refuse : GateVerdict::Admit;
      --depth;
      rest.remove_prefix(1);
    } else if (first == '+' || first == ',' || first == '-' || first == '.') {
      rest.remove_prefix(1);
    } else if (first >= '0' && first <= '9') {
      rest = take_token(rest).rest;
    } else if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' ||
               lead >= 0x80) {
      const gate_lexer::Split token = take_token(rest);
      if (token.taken.empty()) return GateVerdict::Refuse;  // not reached: gaps are skipped
      if (names_analyze(token.taken)) analyze_seen = true;
      rest = token.rest;
      if (keyword_equals(token.taken, "e") && rest.starts_with('\'')) {
        const auto after = skip_quoted(rest, true);  // an escape string, E'...'
        if (!after) return GateVerdict::Refuse;
        rest = *after;
      }
    } else {
      return GateVerdict::Refuse;
    }
  }
}

}  // namespace

GateVerdict read_only_gate(ffi::duckdb_statement_type statement_type, std::string_view sql) {
  if (statement_type == ffi::kStatementTypeSelect) return GateVerdict::Admit;
  if (statement_type != ffi::kStatementTypeExplain) return GateVerdict::Refuse;

  const std::string text = utf8_lossy(sql.substr(0, sql.find('\0')));
  std::string_view rest = skip_gap(text);
  while (rest.starts_with(';')) rest = skip_gap(rest.substr(1));

  // DuckDB typed the statement EXPLAIN, so its text starts with that word once DuckDB's gaps are
  // skipped; text that does not shows a gap this lexer misses, which could hide an ANALYZE.
  const gate_lexer::Split explain = take_word(rest);
  if (!keyword_equals(explain.taken, "explain")) return GateVerdict::Refuse;
  rest = skip_gap(explain.rest);
  if (rest.starts_with('(')) return read_option_list(rest.substr(1));
  // Likewise, EXPLAIN is followed by a word (ANALYZE or the statement's first); anything else
  // is doubtful.
  const gate_lexer::Split option = take_word(rest);
  if (option.taken.empty() || names_analyze(option.taken)) return GateVerdict::Refuse;
  return GateVerdict::Admit;
}

DuckDbError read_only_refusal() {
  return DuckDbError(DuckDbErrorKind::Contract, std::string(kReadOnlyRefusal));
}

}  // namespace quillmere::analytical
