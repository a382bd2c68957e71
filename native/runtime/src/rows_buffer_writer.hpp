// A statement's rows written as their "BRR2" buffer (layout in sql_binary_format.hpp) while
// SQLite steps it: each value is copied once, from SQLite's memory into the buffer, where building
// the rows as values first and encoding them afterwards allocated for every row and text and
// copied each text twice. The finished buffer is byte for byte the one `encode_rows` writes of
// the same rows, and refused as that is.
//
// The writer is filled on the connection owner's thread that steps the statement; it is a plain
// movable value, so `finish` may run on whichever thread takes it afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "sqlite_connection.hpp"

namespace quillmere {

class RowsBufferWriter final : public SqliteRowSink {
 public:
  RowsBufferWriter() = default;
  RowsBufferWriter(RowsBufferWriter&&) noexcept = default;
  RowsBufferWriter& operator=(RowsBufferWriter&&) noexcept = default;

  // Appends the row the cursor stands on; fails only as reading one of its values fails, leaving
  // the rows as they were.
  Status accept(std::size_t row, const SqliteCursorRow& values) override;
  // Appends one row of values; never fails.
  void append(std::span<const SqliteValueRef> values);

  // The whole buffer: `columns` as its column names, then the rows accepted, in order. Refuses
  // what `encode_rows` refuses, in its order (ContractViolation "too many SQLite columns", "too
  // many SQLite rows", "SQLite column name is too long", a row of too many values "too many
  // SQLite columns").
  Result<std::vector<std::uint8_t>> finish(const std::vector<std::string>& columns) &&;

 private:
  // Room for `size` more bytes at the end of the rows, which then count as written. Inline:
  // every value of a result takes its room here.
  std::uint8_t* extend(std::size_t size) {
    if (capacity_ - size_ < size) grow(size);
    std::uint8_t* at = rows_.get() + size_;
    size_ += size;
    return at;
  }
  // Makes room for `size` more bytes.
  void grow(std::size_t size);

  // The encoded rows, each its value count and values, without the buffer's header.
  std::unique_ptr<std::uint8_t[]> rows_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t row_count_ = 0;
  bool row_too_wide_ = false;
};

}  // namespace quillmere
