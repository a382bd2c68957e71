// SQL texts come from the host. The gate must decide every one without crashing, by type alone
// for everything but EXPLAIN, and must never admit an EXPLAIN whose first two words are plainly
// EXPLAIN and ANALYZE. "Plainly" is judged here by a reader of its own that skips only what
// every reading of SQL skips: ASCII white space, semicolons, block comments that hold no other
// opener, and line comments that hold no carriage return.
//
// Input: the first byte picks the statement type (below 0x80: EXPLAIN, so that half of all inputs
// reach the lexer; otherwise the byte minus 0xA0), the rest is the SQL text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "read_only_gate.hpp"

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The rest after plain gaps; nothing when a comment is unclosed or not plain.
std::string_view skip_plain_gap(std::string_view rest, bool& plain) {
  while (true) {
    while (!rest.empty() && (ascii_space(rest[0]) || rest[0] == ';')) rest.remove_prefix(1);
    if (rest.starts_with("--")) {
      const std::size_t end = rest.find_first_of("\n\r");
      if (end == std::string_view::npos || rest[end] == '\r') plain = false;
      if (!plain) return {};
      rest.remove_prefix(end + 1);
    } else if (rest.starts_with("/*")) {
      const std::size_t end = rest.find("*/", 2);
      const bool nested = end != std::string_view::npos &&
                          rest.substr(2, end - 2).find("/*") != std::string_view::npos;
      if (end == std::string_view::npos || nested) {
        plain = false;
        return {};
      }
      rest.remove_prefix(end + 2);
    } else {
      return rest;
    }
  }
}

// Takes `keyword` (any letter case) followed by something that is not a word character.
bool take_keyword(std::string_view& rest, std::string_view keyword) {
  if (rest.size() < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    char c = rest[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != keyword[i]) return false;
  }
  if (rest.size() > keyword.size() && word_char(rest[keyword.size()])) return false;
  rest.remove_prefix(keyword.size());
  return true;
}

bool plainly_explain_analyze(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  bool plain = true;
  std::string_view rest = skip_plain_gap(text, plain);
  if (!plain || !take_keyword(rest, "explain")) return false;
  const std::size_t before_gap = rest.size();
  rest = skip_plain_gap(rest, plain);
  if (!plain || rest.size() == before_gap) return false;  // EXPLAIN must end at a gap
  return take_keyword(rest, "analyze") || take_keyword(rest, "analyse");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using quillmere::analytical::GateVerdict;
  const std::int32_t type = data[0] < 0x80 ? 4 : static_cast<std::int32_t>(data[0]) - 0xA0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const GateVerdict verdict = quillmere::analytical::read_only_gate(type, text);
  if (type == 1 && verdict != GateVerdict::Admit) std::abort();
  if (type != 1 && type != 4 && verdict != GateVerdict::Refuse) std::abort();
  if (type == 4 && verdict == GateVerdict::Admit && plainly_explain_analyze(text)) std::abort();
  return 0;
}
