#include "rows_buffer_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sql_binary_format.hpp"

namespace quillmere {
namespace {

namespace rows_format = sql_format;

// Writes into room sized beforehand, so no byte pays for a capacity check.
class RowsBufferCursor {
 public:
  explicit RowsBufferCursor(std::uint8_t* at) : at_(at) {}

  void byte(std::uint8_t value) { *at_++ = value; }
  template <typename Word>
  void big_endian(Word value) {
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    std::memcpy(at_, &value, sizeof(value));
    at_ += sizeof(value);
  }
  void bytes(const void* data, std::size_t size) {
    if (size != 0) std::memcpy(at_, data, size);
    at_ += size;
  }

  void value(const SqliteValueRef& value) {
    switch (value.kind) {
      case SqliteValueKind::Null:
      case SqliteValueKind::Bool:  // never in a row SQLite returned
        byte(rows_format::kNullTag);
        return;
      case SqliteValueKind::Integer:
        byte(rows_format::kIntegerTag);
        big_endian(static_cast<std::uint64_t>(value.integer));
        return;
      case SqliteValueKind::Real:
        byte(rows_format::kRealTag);
        big_endian(std::bit_cast<std::uint64_t>(value.real));
        return;
      case SqliteValueKind::Text:
      case SqliteValueKind::Blob:
        byte(value.kind == SqliteValueKind::Text ? rows_format::kTextTag : rows_format::kBlobTag);
        big_endian(static_cast<std::uint64_t>(value.bytes.size()));
        bytes(value.bytes.data(), value.bytes.size());
        return;
    }
  }

 private:
  std::uint8_t* at_;
};

std::size_t encoded_size_of(const SqliteValueRef& value) {
  switch (value.kind) {
    case SqliteValueKind::Integer:
    case SqliteValueKind::Real:
      return 1 + rows_format::kScalarSize;
    case SqliteValueKind::Text:
    case SqliteValueKind::Blob:
      return 1 + rows_format::kPayloadLengthSize + value.bytes.size();
    case SqliteValueKind::Null:
    case SqliteValueKind::Bool:
      break;
  }
  return 1;
}

bool fits_rows_count(std::uint64_t value) { return value < rows_format::kCountLimit; }

}  // namespace

Status RowsBufferWriter::accept(std::size_t, const SqliteCursorRow& row) {
  // Each value goes to the buffer as soon as it is read, in one pass; a failed read takes the
  // row's bytes back.
  const std::size_t width = row.width();
  const std::size_t row_start = size_;
  RowsBufferCursor(extend(rows_format::kCountSize)).big_endian(static_cast<std::uint32_t>(width));
  SqliteValueRef value;
  for (std::size_t column = 0; column < width; ++column) {
    if (Status read = row.read(column, value); !read) {
      size_ = row_start;
      return read;
    }
    RowsBufferCursor(extend(encoded_size_of(value))).value(value);
  }
  if (!fits_rows_count(width)) row_too_wide_ = true;
  ++row_count_;
  return {};
}

void RowsBufferWriter::append(std::span<const SqliteValueRef> values) {
  std::size_t size = rows_format::kCountSize;
  for (const SqliteValueRef& value : values) size += encoded_size_of(value);
  if (!fits_rows_count(values.size())) row_too_wide_ = true;
  RowsBufferCursor cursor(extend(size));
  cursor.big_endian(static_cast<std::uint32_t>(values.size()));
  for (const SqliteValueRef& value : values) cursor.value(value);
  ++row_count_;
}

void RowsBufferWriter::grow(std::size_t size) {
  // Doubling keeps the copies of a growing result to about its size in all. The first block is
  // small: most results are a row or a few, and the block is freed on the thread that takes the
  // rows, not on the owner that allocated it, where a block too large for the allocator's
  // per-thread cache cost the owner a search of its heap on every statement. A result that
  // outgrows it goes straight to the larger block.
  constexpr std::size_t kFirstCapacity = 256;
  constexpr std::size_t kSecondCapacity = 4096;
  const std::size_t floor = capacity_ == 0 ? kFirstCapacity : kSecondCapacity;
  const std::size_t capacity = std::max({floor, 2 * capacity_, size_ + size});
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (size_ != 0) std::memcpy(grown.get(), rows_.get(), size_);
  rows_ = std::move(grown);
  capacity_ = capacity;
}

Result<std::vector<std::uint8_t>> RowsBufferWriter::finish(
    const std::vector<std::string>& columns) && {
  auto refused = [](const char* message) {
    return fail(ErrorKind::ContractViolation, "{}", message);
  };
  if (!fits_rows_count(columns.size())) return refused("too many SQLite columns");
  if (!fits_rows_count(row_count_)) return refused("too many SQLite rows");
  std::size_t header = rows_format::kMagicSize + 2 * rows_format::kCountSize;
  for (const std::string& name : columns) {
    if (!fits_rows_count(name.size())) return refused("SQLite column name is too long");
    header += rows_format::kCountSize + name.size();
  }
  if (row_too_wide_) return refused("too many SQLite columns");
  // Sized once and handed out as it is, as `encode_rows` hands out its buffer.
  std::vector<std::uint8_t> out(header + size_);
  RowsBufferCursor cursor(out.data());
  cursor.bytes(rows_format::kRowsMagic.data(), rows_format::kMagicSize);
  cursor.big_endian(static_cast<std::uint32_t>(columns.size()));
  for (const std::string& name : columns) {
    cursor.big_endian(static_cast<std::uint32_t>(name.size()));
    cursor.bytes(name.data(), name.size());
  }
  cursor.big_endian(static_cast<std::uint32_t>(row_count_));
  cursor.bytes(rows_.get(), size_);
  return out;
}

}  // namespace quillmere
