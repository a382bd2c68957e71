// The messages of the statements a connection refuses whatever their bindings or state: a text
// that is not exactly one statement, and SQL outside the single-main-database profile. All are
// `ContractViolation`. Defined once because the application SDK recognises them to tell its
// callers what to run instead: no retry and no other option makes such SQL acceptable.
#pragma once

#include <string_view>

namespace quillmere::statement_refusal {

// A text with no statement (empty, or only white space and comments).
inline constexpr std::string_view kNoStatement = "execute requires exactly one SQL statement";
// A text with more than trivia after its first statement.
inline constexpr std::string_view kSeveralStatements = "execute accepts exactly one SQL statement";
// The verb both name: the runtime's execute call, whichever call prepared the text.
inline constexpr std::string_view kStatementCountVerb = "execute";

inline constexpr std::string_view kVacuum = "VACUUM is outside the single-main-database profile";
inline constexpr std::string_view kAttach = "ATTACH is outside the single-main-database profile";
inline constexpr std::string_view kDetach = "DETACH is outside the single-main-database profile";

// "library-owned PRAGMA {lower-cased name} cannot be invoked".
inline constexpr std::string_view kLibraryOwnedPragmaPrefix = "library-owned PRAGMA ";
inline constexpr std::string_view kLibraryOwnedPragmaSuffix = " cannot be invoked";

}  // namespace quillmere::statement_refusal
