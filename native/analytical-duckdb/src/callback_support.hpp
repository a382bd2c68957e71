// What every DuckDB callback of the bridge shares: the panic capture around its body, the text
// handed to DuckDB's set-error calls, and the copies of the strings DuckDB hands back.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "duckdb_error.hpp"
#include "ffi.hpp"

namespace quillmere::analytical {

// Runs `body` (which gives a DuckDbResult) and turns an escaping exception into the Engine error
// "quillmere DuckDB callback panicked: {}", so nothing unwinds into DuckDB.
template <typename Body>
auto callback_result(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& failure) {
    return engine_failure("quillmere DuckDB callback panicked: {}", failure.what());
  } catch (...) {
    return engine_failure("quillmere DuckDB callback panicked: {}", "non-string panic payload");
  }
}

// The message as DuckDB's set-error calls take it: NUL-terminated, every NUL byte written "\0".
std::string error_message(const DuckDbError& error);

// A copy of a NUL-terminated string from DuckDB: "{label} is null", "{label} is not UTF-8".
DuckDbResult<std::string> c_string(const char* text, std::string_view label);

// A copy of DuckDB's text with bytes that are not UTF-8 replaced by U+FFFD; empty for null.
std::string lossy_text(const char* text);

// The bytes of one string element: "DuckDB string contains null data" when DuckDB gives no data.
DuckDbResult<std::string> read_string(const ffi::Api& api, ffi::duckdb_string_t* element);

}  // namespace quillmere::analytical
