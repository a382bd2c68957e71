/*
 * Copies text crossing the DuckDB boundary into strings the bridge owns; the functions share no
 * state.
 */
#include "callback_support.hpp"

#include "utf8.hpp"

namespace quillmere::analytical {

std::string error_message(const DuckDbError& error) {
  std::string text;
  text.reserve(error.message().size());
  for (const char c : error.message()) {
    // A raw NUL would cut the message short for a C reader; the 3 bytes a, NUL, b become 4: a,
    // backslash, 0, b.
    if (c == '\0') {
      text += "\\0";
    } else {
      text += c;
    }
  }
  return text;
}

DuckDbResult<std::string> c_string(const char* text, std::string_view label) {
  if (text == nullptr) return engine_failure("{} is null", label);
  std::string copy(text);
  if (!is_valid_utf8(copy)) return engine_failure("{} is not UTF-8", label);
  return copy;
}

std::string lossy_text(const char* text) {
  return text == nullptr ? std::string() : utf8_lossy(text);
}

DuckDbResult<std::string> read_string(const ffi::Api& api, ffi::duckdb_string_t* element) {
  const std::uint32_t length = api.duckdb_string_t_length(*element);
  // Leaves before the null check, so an empty string succeeds whatever its data pointer.
  if (length == 0) return std::string();
  const char* data = api.duckdb_string_t_data(element);
  if (data == nullptr) return engine_failure("DuckDB string contains null data");
  // The explicit length keeps embedded NUL bytes; unlike `c_string`, nothing here checks UTF-8.
  return std::string(data, length);
}

}  // namespace quillmere::analytical
