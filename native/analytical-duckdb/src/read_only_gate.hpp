// The analytical read-only gate: whether a statement DuckDB has prepared may run when the
// analytical engine must change nothing. SELECTs run; EXPLAINs run unless they carry ANALYZE,
// which executes the statement explained; everything else is refused. DuckDB's statement type
// tells SELECT and EXPLAIN from the rest; a small lexer over the SQL text finds ANALYZE, which
// the type does not show.
//
// The lexer must skip at least what DuckDB's own parser skips, or a gap only DuckDB sees could
// hide an ANALYZE. So its gaps are the Unicode white space plus the invisible characters DuckDB
// also takes for space (U+200B, U+2060, U+FEFF), line comments end at a carriage return as well
// as a line feed, and block comments nest. Whatever it cannot read with certainty is refused.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "duckdb_error.hpp"
#include "ffi.hpp"

namespace quillmere::analytical {

inline constexpr std::string_view kReadOnlyRefusal =
    "query accepts only read-only SQL, and the analytical engine accepts only SELECT and EXPLAIN; "
    "EXPLAIN ANALYZE is refused because it runs the statement it explains";

enum class GateVerdict : std::uint8_t { Admit, Refuse };

// `statement_type` as `duckdb_prepared_statement_type` reports it; `sql` the query text as it was
// handed to DuckDB (read up to its first NUL, which is where DuckDB stops; bytes that are not
// UTF-8 are read as U+FFFD).
//
// Type SELECT is admitted and every type but SELECT and EXPLAIN refused. An EXPLAIN is admitted
// only when, after gaps and semicolons, its text starts with the word EXPLAIN followed either by
// a word other than ANALYZE or ANALYSE, or by a parenthesised option list that closes and names
// neither of them, bare or as a double-quoted identifier, at any depth. A list that is not
// closed, holds an unterminated quoted run, dollar-quoted string or escape string, a lone "$" or
// a character such as ":", "=", "*" or "/" outside quotes and comments, is refused.
GateVerdict read_only_gate(ffi::duckdb_statement_type statement_type, std::string_view sql);

// The gate's refusal as the bridge reports it: a `Contract` error with `kReadOnlyRefusal`.
DuckDbError read_only_refusal();

// The gate's lexer, over UTF-8 text. Each function takes the rest of the text from some position
// and gives what follows the part it reads.
namespace gate_lexer {

struct Split {
  std::string_view taken;
  std::string_view rest;
};

// The rest after any run of gaps and comments ("--" to the end of the line, "/*" to its
// matching "*/"). An unclosed comment runs to the end.
std::string_view skip_gap(std::string_view rest);
// The longest prefix of ASCII letters, digits and "_" (possibly empty).
Split take_word(std::string_view rest);
// The longest prefix of ASCII letters, digits, "$", "_" and characters at or above U+0080 that
// are not gaps (possibly empty).
Split take_token(std::string_view rest);
// `rest` starts with a quote character, any character; gives the rest after the run it opens,
// where a doubled quote stands for one and, with `backslash_escapes`, a backslash escapes the
// character after it. Nothing when the run is not closed.
std::optional<std::string_view> skip_quoted(std::string_view rest, bool backslash_escapes);

}  // namespace gate_lexer
}  // namespace quillmere::analytical
