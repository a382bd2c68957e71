// The SDK's side of the two SQL buffers of the runtime interface (layout in
// sql_binary_format.hpp): it writes "BRB1" bindings buffers and never reads them, and reads
// "BRR2" rows buffers and never writes them. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application_sdk/integrator/runtime_calls.hpp"

namespace quillmere::application_sdk::integrator {

// One SQL value; the variants stand in the order of their tags 'N', 'O', 'I', 'F', 'T', 'B'.
struct SqlValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Blob = std::vector<std::uint8_t>;
  std::variant<Null, bool, std::int64_t, double, std::string, Blob> value;

  static SqlValue null() { return {}; }
  static SqlValue boolean(bool truth) { return {truth}; }
  static SqlValue integer(std::int64_t number) { return {number}; }
  static SqlValue real(double number) { return {number}; }
  static SqlValue text(std::string text) { return {std::move(text)}; }
  static SqlValue blob(Blob bytes) { return {std::move(bytes)}; }

  // Reals compare by bit pattern, so a value equals itself after a trip through a buffer.
  bool operator==(const SqlValue& other) const;
};

// The parameters of one statement: positional, bound in list order, or named, with the names as
// the caller wrote them (prefix character or not) in ascending byte order.
struct Bindings {
  using Positional = std::vector<SqlValue>;
  using Named = std::map<std::string, SqlValue>;  // std::string orders as unsigned bytes
  std::variant<Positional, Named> values;

  static Bindings positional(Positional values = {}) { return {std::move(values)}; }
  static Bindings named(Named values) { return {std::move(values)}; }

  // A "BRB1" buffer, at least 9 bytes. Refuses 2^32 or more values ("too many SQLite bindings")
  // and a name of 2^32 bytes or more ("named SQLite binding key is too long").
  Expected<std::vector<std::uint8_t>> encode() const;

  bool operator==(const Bindings&) const = default;
};

// Appends the tag and payload of one value.
void encode_value(std::vector<std::uint8_t>& out, const SqlValue& value);

// The result of one statement. A row holds as many values as its buffer entry said; nothing
// compares that with the number of columns.
struct SqliteRows {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;

  bool operator==(const SqliteRows&) const = default;
};

// Decodes a "BRR2" buffer whole, or fails with the first fault met (status 18): truncation,
// magic, a column name or text that is not UTF-8, a boolean byte other than 0 and 1, an unknown
// tag, bytes after the last row. Every count is bounded by the bytes left before room is
// reserved for it.
Expected<SqliteRows> decode_rows(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::application_sdk::integrator
