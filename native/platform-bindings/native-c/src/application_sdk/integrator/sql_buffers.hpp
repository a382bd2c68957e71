// The SDK's side of the two SQL buffers of the runtime interface (layout in
// sql_binary_format.hpp): it writes "BRB1" bindings buffers and never reads them, and reads
// "BRR2" rows buffers, decoded or kept whole and read in place, and never writes one (values it
// holds as `RowValues` are written in the layout the two buffers share). Plain values and pure
// functions; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application_sdk/integrator/runtime_calls.hpp"
#include "sql.hpp"
#include "sql_binary_format.hpp"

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
  // The same values as the engine's, for the library's own calls that take them unencoded:
  // what decoding `encode()`'s buffer gives, with `encode()`'s refusals.
  Expected<quillmere::SqliteBindings> engine_values() const;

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

// One value read in place from a `RowValues`: `bytes` (text or blob) points into its buffer, and
// only the member of `kind` is meaningful.
struct SqlValueView {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Real, Text, Blob };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::span<const std::uint8_t> bytes;

  SqlValue owned() const;
};

// The value whose tag is at `at`, in bytes a scan of the whole buffer accepted.
inline SqlValueView view_encoded_value(const std::uint8_t* at) {
  namespace format = quillmere::sql_format;
  const auto word_at = [](const std::uint8_t* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    return word;
  };
  using Kind = SqlValueView::Kind;
  const std::uint8_t* payload = at + 1;
  SqlValueView view;
  switch (*at) {
    case format::kBoolTag:
      view.kind = Kind::Boolean;
      view.boolean = *payload == format::kTrueByte;
      break;
    case format::kIntegerTag:
      view.kind = Kind::Integer;
      view.integer = static_cast<std::int64_t>(word_at(payload));
      break;
    case format::kRealTag:
      view.kind = Kind::Real;
      view.real = std::bit_cast<double>(word_at(payload));
      break;
    case format::kTextTag:
    case format::kBlobTag:
      view.kind = *at == format::kTextTag ? Kind::Text : Kind::Blob;
      view.bytes = std::span(payload + format::kPayloadLengthSize,
                             static_cast<std::size_t>(word_at(payload)));
      break;
    default:
      break;
  }
  return view;
}

// The values of a statement's rows kept in their encoded form and read in place, so a result
// is neither decoded into values nor copied again on its way to the reader. Holds the buffer
// (each value a tag and its payload, as in "BRR2") and where each value starts. Immutable once
// built; any thread may read it.
class RowValues {
 public:
  RowValues() = default;
  // Encodes values given one by one: a result that did not arrive as a buffer.
  explicit RowValues(const std::vector<std::vector<SqlValue>>& rows);

  std::size_t size() const { return row_starts_.size() - 1; }
  // Each row holds as many values as it was given; nothing compares that with the columns.
  std::size_t value_count(std::size_t row) const {
    return row_starts_[row + 1] - row_starts_[row];
  }
  // `row` < size() and `column` < value_count(row). The view lives as long as these values.
  // Inline: a host reads every value of a result through it.
  SqlValueView value(std::size_t row, std::size_t column) const {
    return view_encoded_value(bytes_.data() + value_offsets_[row_starts_[row] + column]);
  }
  std::vector<SqlValue> owned_row(std::size_t row) const;

 private:
  friend struct EncodedRows;
  // A checked buffer's parts, taken as they are.
  RowValues(std::vector<std::uint8_t> bytes, std::vector<std::size_t> row_starts,
            std::vector<std::size_t> value_offsets)
      : bytes_(std::move(bytes)),
        row_starts_(std::move(row_starts)),
        value_offsets_(std::move(value_offsets)) {}

  std::vector<std::uint8_t> bytes_;
  // Row r's values are value_offsets_[row_starts_[r] .. row_starts_[r + 1]).
  std::vector<std::size_t> row_starts_{0};
  std::vector<std::size_t> value_offsets_;
};

// A "BRR2" buffer checked whole and kept as it came: the column names decoded, the values read
// in place.
struct EncodedRows {
  std::vector<std::string> columns;
  RowValues rows;

  // Checks `bytes` as `decode_rows` does, failing with the same first fault, and keeps them.
  static Expected<EncodedRows> read(std::vector<std::uint8_t> bytes);
  // The decoded rows in this form.
  static EncodedRows of(SqliteRows rows);
  SqliteRows decoded() const;
};

}  // namespace quillmere::application_sdk::integrator
