/*
 * Translates SQL values between the SDK's C++ types and a tagged, big-endian byte format. Bindings
 * go out either as bytes or as engine values, and both ways pass the same limits check first. Row
 * buffers come in through one scan that checks every byte and records where each value's tag lies;
 * the result is then either copied into owned values or kept as bytes plus offsets. Values are
 * later read at those offsets without another check, so offsets may come only from the scan or
 * from the encoder here. A change to the format has to reach the encoder, the size calculation and
 * the scan's value check together.
 */
#include "application_sdk/integrator/sql_buffers.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sql_binary_format.hpp"
#include "utf8.hpp"

namespace quillmere::application_sdk::integrator {

namespace format = quillmere::sql_format;

namespace {

// The low `bytes` bytes of `value`, most significant first, appended in one insert: byte by byte,
// every byte of a statement's bindings paid its own capacity check.
void put_big_endian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  std::uint8_t word[sizeof(std::uint64_t)];
  // Fills from the last byte backwards: the value 0x0102 in 4 bytes gives 00 00 01 02. `bytes` may
  // be at most 8, the size of `word`, and bits that don't fit are dropped without notice, so
  // callers must bound the value first.
  for (int i = bytes - 1; i >= 0; --i) {
    word[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  out.insert(out.end(), word, word + bytes);
}

// Writes tag, length, then the raw payload. The length counts bytes, not characters, and an empty
// payload still gets its length field. `check_value` reads that field with `u64`, so the two
// widths must agree.
void put_sized(std::vector<std::uint8_t>& out, std::uint8_t tag, const void* data,
               std::size_t size) {
  out.push_back(tag);
  put_big_endian(out, size, format::kPayloadLengthSize);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

bool utf8(std::span<const std::uint8_t> bytes) { return is_valid_utf8(bytes); }

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template <typename Word>
Word load_big_endian(const std::uint8_t* at) {
  Word value = 0;
  // Values follow payloads of any length, so `at` may be unaligned; copying the bytes avoids a
  // misaligned load. Nothing is bounds-checked here: the caller must know that `sizeof(Word)`
  // bytes are there.
  std::memcpy(&value, at, sizeof(value));
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  return value;
}

constexpr std::string_view kTruncatedRows = "encoded SQLite rows are truncated";

// The rows scanner's cursor: every read is inline and reports a short read as false, for a scan
// that checks each value of a result.
class RowsCursor {
 public:
  // Reads the half-open range from `at` to `end`, which it borrows. A read that returns false
  // leaves the cursor where it was.
  RowsCursor(const std::uint8_t* at, const std::uint8_t* end) : at_(at), end_(end) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }
  const std::uint8_t* position() const { return at_; }

  bool u8(std::uint8_t& out) {
    if (at_ == end_) return false;
    out = *at_++;
    return true;
  }
  bool u32(std::uint32_t& out) {
    // This check is what makes the unchecked load below valid, so `kCountSize` must be the size of
    // the word that is loaded; the same holds for `kScalarSize` in `u64`.
    if (remaining() < format::kCountSize) return false;
    out = load_big_endian<std::uint32_t>(at_);
    at_ += format::kCountSize;
    return true;
  }
  bool u64(std::uint64_t& out) {
    if (remaining() < format::kScalarSize) return false;
    out = load_big_endian<std::uint64_t>(at_);
    at_ += format::kScalarSize;
    return true;
  }
  bool bytes(std::uint64_t count, std::span<const std::uint8_t>& out) {
    // The count is compared as a 64-bit number before it is narrowed or added to the pointer, so a
    // length near the 64-bit maximum is refused and can't wrap around. The span given back points
    // into the buffer and copies nothing.
    if (count > remaining()) return false;
    out = std::span(at_, static_cast<std::size_t>(count));
    at_ += count;
    return true;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// Checks the value at the cursor and steps over it: its fault's message, or empty.
std::string_view check_value(RowsCursor& cursor) {
  // An empty result means the value is good, so a fault must always have a non-empty message. On
  // success the cursor stands on the byte after the value, where the next tag or row begins.
  std::uint8_t tag = 0;
  if (!cursor.u8(tag)) return kTruncatedRows;
  switch (tag) {
    case format::kNullTag:
      return {};
    case format::kBoolTag: {
      std::uint8_t byte = 0;
      if (!cursor.u8(byte)) return kTruncatedRows;
      // Only the two bytes the encoder writes are accepted; other non-zero bytes don't count as
      // true.
      if (byte != format::kFalseByte && byte != format::kTrueByte) {
        return "encoded SQLite boolean is invalid";
      }
      return {};
    }
    case format::kIntegerTag:
    case format::kRealTag: {
      std::uint64_t bits = 0;
      // Every 64-bit pattern is a valid integer or real, NaN included, so only the presence of the
      // bytes is checked.
      return cursor.u64(bits) ? std::string_view() : kTruncatedRows;
    }
    case format::kTextTag:
    case format::kBlobTag: {
      std::uint64_t length = 0;
      std::span<const std::uint8_t> payload;
      if (!cursor.u64(length) || !cursor.bytes(length, payload)) return kTruncatedRows;
      // Blobs may hold any bytes; only text has to be UTF-8.
      if (tag == format::kTextTag && !utf8(payload)) return "encoded SQLite text is not UTF-8";
      return {};
    }
    default:
      // The length of an unknown type isn't known either, so the scan can't step over it and has
      // to stop.
      return "encoded SQLite row has an unknown type";
  }
}

// Where the parts of a checked "BRR2" buffer lie: its column names, decoded, and the offset of
// every value's tag, row by row.
struct RowsLayout {
  std::vector<std::string> columns;
  // Indexes into `value_offsets`, not byte positions, with one entry more than there are rows.
  // Rows of 2 and 3 values give 0, 2, 5, and row r runs from entry r up to, but without, entry r +
  // 1.
  std::vector<std::size_t> row_starts;  // the first is 0
  // Counted from the start of the whole buffer, magic included, so they stay right when the vector
  // that owns the bytes is moved.
  std::vector<std::size_t> value_offsets;
};

// Reads magic, column count and names, row count, then each row as its own value count followed by
// its values. A row's width is not compared with the number of columns. The first fault ends the
// scan, and no partial layout is returned.
Expected<RowsLayout> scan_rows(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < format::kMagicSize) return refuse(kTruncatedRows);
  if (!std::equal(format::kRowsMagic.begin(), format::kRowsMagic.end(), bytes.begin())) {
    return refuse("encoded SQLite rows have invalid magic");
  }
  RowsCursor cursor(bytes.data() + format::kMagicSize, bytes.data() + bytes.size());

  RowsLayout layout;
  std::uint32_t columns = 0;
  if (!cursor.u32(columns)) return refuse(kTruncatedRows);
  // A count is believed only if the bytes left could hold that many of the smallest entries. This
  // comes before the reserve, so a tiny buffer claiming billions of columns is refused without a
  // large allocation; dividing instead of multiplying can't overflow.
  if (columns > cursor.remaining() / format::kMinColumnSize) return refuse(kTruncatedRows);
  layout.columns.reserve(columns);
  for (std::uint32_t i = 0; i < columns; ++i) {
    std::uint32_t length = 0;
    std::span<const std::uint8_t> name;
    if (!cursor.u32(length) || !cursor.bytes(length, name)) return refuse(kTruncatedRows);
    if (!utf8(name)) return refuse("encoded SQLite column name is not UTF-8");
    layout.columns.push_back(text_of(name));
  }

  std::uint32_t count = 0;
  if (!cursor.u32(count)) return refuse(kTruncatedRows);
  if (count > cursor.remaining() / format::kMinRowSize) return refuse(kTruncatedRows);
  layout.row_starts.reserve(std::size_t{count} + 1);
  // The leading 0 is there even without rows, so a successful scan never gives an empty
  // `row_starts`; `decode_rows` subtracts 1 from its size and depends on that.
  layout.row_starts.push_back(0);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t values = 0;
    if (!cursor.u32(values)) return refuse(kTruncatedRows);
    if (values > cursor.remaining() / format::kMinValueSize) return refuse(kTruncatedRows);
    // Rows are mostly as wide as the first; the bound keeps a lying count from reserving much.
    if (i == 0) {
      layout.value_offsets.reserve(
          std::min<std::size_t>(std::size_t{values} * count, cursor.remaining()));
    }
    for (std::uint32_t v = 0; v < values; ++v) {
      // Recorded before `check_value` moves the cursor, so the offset points at the tag and not at
      // the payload.
      layout.value_offsets.push_back(static_cast<std::size_t>(cursor.position() - bytes.data()));
      if (const std::string_view fault = check_value(cursor); !fault.empty()) {
        return refuse(fault);
      }
    }
    layout.row_starts.push_back(layout.value_offsets.size());
  }
  // The counts must use up the buffer exactly; leftover bytes mean that counts and content
  // disagree.
  if (cursor.remaining() != 0) return refuse("encoded SQLite rows have trailing bytes");
  return layout;
}

}  // namespace

bool SqlValue::operator==(const SqlValue& other) const {
  const auto* mine = std::get_if<double>(&value);
  const auto* theirs = std::get_if<double>(&other.value);
  if (mine != nullptr && theirs != nullptr) {
    return std::bit_cast<std::uint64_t>(*mine) == std::bit_cast<std::uint64_t>(*theirs);
  }
  return value == other.value;
}

// Appends one value to `out` and leaves what is already there, so bindings and rows can be built
// value by value. `encoded_value_size` must follow each change made here.
void encode_value(std::vector<std::uint8_t>& out, const SqlValue& value) {
  struct Writer {
    std::vector<std::uint8_t>& out;
    void operator()(const SqlValue::Null&) const { out.push_back(format::kNullTag); }
    void operator()(bool truth) const {
      out.push_back(format::kBoolTag);
      out.push_back(truth ? format::kTrueByte : format::kFalseByte);
    }
    void operator()(std::int64_t number) const {
      out.push_back(format::kIntegerTag);
      // The cast keeps the two's complement bits, so -1 is written as eight FF bytes after its
      // tag.
      put_big_endian(out, static_cast<std::uint64_t>(number), format::kScalarSize);
    }
    void operator()(double number) const {
      out.push_back(format::kRealTag);
      // The bits are written, not a converted number, so NaN payloads and the sign of zero survive
      // the round trip.
      put_big_endian(out, std::bit_cast<std::uint64_t>(number), format::kScalarSize);
    }
    void operator()(const std::string& text) const {
      put_sized(out, format::kTextTag, text.data(), text.size());
    }
    void operator()(const SqlValue::Blob& bytes) const {
      put_sized(out, format::kBlobTag, bytes.data(), bytes.size());
    }
  };
  std::visit(Writer{out}, value.value);
}

namespace {

// The bytes `encode_value` writes for `value`.
std::size_t encoded_value_size(const SqlValue& value) {
  // The leading 1 is the tag. The text "abc" takes 1 plus the length field plus 3 bytes. The sum
  // only sizes a reserve: a wrong one would cost a reallocation or spare room, not change the
  // bytes.
  struct Sizer {
    std::size_t operator()(const SqlValue::Null&) const { return 1; }
    std::size_t operator()(bool) const { return 2; }
    std::size_t operator()(std::int64_t) const { return 1 + format::kScalarSize; }
    std::size_t operator()(double) const { return 1 + format::kScalarSize; }
    std::size_t operator()(const std::string& text) const {
      return 1 + format::kPayloadLengthSize + text.size();
    }
    std::size_t operator()(const SqlValue::Blob& bytes) const {
      return 1 + format::kPayloadLengthSize + bytes.size();
    }
  };
  return std::visit(Sizer{}, value.value);
}

}  // namespace

namespace {

// What `encode()` refuses whatever the values: too many of them, or a key too long to encode.
Checked check_encodable(const Bindings& bindings) {
  if (const auto* named = std::get_if<Bindings::Named>(&bindings.values)) {
    // Counts and key lengths go into a field of `kCountSize` bytes, and `put_big_endian` would
    // drop higher bits silently, so they are bounded here. The limit itself is already refused.
    if (named->size() >= format::kCountLimit) return refuse("too many SQLite bindings");
    for (const auto& entry : *named) {
      if (entry.first.size() >= format::kCountLimit) {
        return refuse("named SQLite binding key is too long");
      }
    }
    return {};
  }
  if (std::get<Bindings::Positional>(bindings.values).size() >= format::kCountLimit) {
    return refuse("too many SQLite bindings");
  }
  return {};
}

// Maps each alternative to the engine's matching constructor. A boolean stays a boolean here and
// is not turned into an integer.
quillmere::SqliteValue engine_value(const SqlValue& value) {
  struct Converter {
    quillmere::SqliteValue operator()(const SqlValue::Null&) const {
      return quillmere::SqliteValue::null();
    }
    quillmere::SqliteValue operator()(bool truth) const {
      return quillmere::SqliteValue::boolean(truth);
    }
    quillmere::SqliteValue operator()(std::int64_t number) const {
      return quillmere::SqliteValue::integer(number);
    }
    quillmere::SqliteValue operator()(double number) const {
      return quillmere::SqliteValue::real(number);
    }
    quillmere::SqliteValue operator()(const std::string& text) const {
      return quillmere::SqliteValue::text(text);
    }
    quillmere::SqliteValue operator()(const SqlValue::Blob& bytes) const {
      return quillmere::SqliteValue::blob(bytes);
    }
  };
  return std::visit(Converter{}, value.value);
}

}  // namespace

Expected<quillmere::SqliteBindings> Bindings::engine_values() const {
  // Not needed to build engine values, but it makes this path refuse the same bindings, with the
  // same messages, as `encode`.
  if (auto encodable = check_encodable(*this); !encodable) {
    return std::unexpected(std::move(encodable).error());
  }
  if (const auto* named = std::get_if<Named>(&values)) {
    quillmere::SqliteBindings::Named out;
    // The end hint makes each insertion cheap when the names arrive in the target's key order; in
    // another order it would cost time but not change the result.
    for (const auto& [name, value] : *named) out.emplace_hint(out.end(), name, engine_value(value));
    return quillmere::SqliteBindings::named(std::move(out));
  }
  const Positional& positional = std::get<Positional>(values);
  quillmere::SqliteBindings::Positional out;
  out.reserve(positional.size());
  for (const SqlValue& value : positional) out.push_back(engine_value(value));
  return quillmere::SqliteBindings::positional(std::move(out));
}

// Writes magic, a kind byte, the count and then the entries. Positional entries are bare values in
// order; a named entry is the name's length, the name and then its value.
Expected<std::vector<std::uint8_t>> Bindings::encode() const {
  if (auto encodable = check_encodable(*this); !encodable) {
    return std::unexpected(std::move(encodable).error());
  }
  const bool named = std::holds_alternative<Named>(values);
  const std::size_t count =
      named ? std::get<Named>(values).size() : std::get<Positional>(values).size();
  // Sized first, so the bytes are written into one allocation.
  std::size_t size = format::kBindingsHeaderSize;
  if (named) {
    for (const auto& [name, value] : std::get<Named>(values)) {
      // Has to mirror the write loop below: name length, name bytes, value.
      size += format::kCountSize + name.size() + encoded_value_size(value);
    }
  } else {
    for (const SqlValue& value : std::get<Positional>(values)) size += encoded_value_size(value);
  }
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), format::kBindingsMagic.begin(), format::kBindingsMagic.end());
  out.push_back(named ? format::kNamedKind : format::kPositionalKind);
  put_big_endian(out, count, format::kCountSize);
  if (!named) {
    for (const SqlValue& value : std::get<Positional>(values)) encode_value(out, value);
    return out;
  }
  for (const auto& [name, value] : std::get<Named>(values)) {
    put_big_endian(out, name.size(), format::kCountSize);
    out.insert(out.end(), name.begin(), name.end());
    encode_value(out, value);
  }
  return out;
}

Expected<SqliteRows> decode_rows(std::span<const std::uint8_t> bytes) {
  Expected<RowsLayout> layout = scan_rows(bytes);
  if (!layout) return std::unexpected(std::move(layout).error());
  SqliteRows rows{std::move(layout->columns), {}};
  // The last entry of `row_starts` is an end and not a row, hence the minus 1; the loop stops one
  // short for the same reason.
  rows.rows.reserve(layout->row_starts.size() - 1);
  for (std::size_t r = 0; r + 1 < layout->row_starts.size(); ++r) {
    std::vector<SqlValue>& row = rows.rows.emplace_back();
    row.reserve(layout->row_starts[r + 1] - layout->row_starts[r]);
    for (std::size_t v = layout->row_starts[r]; v < layout->row_starts[r + 1]; ++v) {
      // The scan has already checked tag, length and text at this offset, so the view is read
      // without a check. `owned` copies text and blobs out, so the rows don't depend on `bytes`
      // afterwards.
      row.push_back(view_encoded_value(bytes.data() + layout->value_offsets[v]).owned());
    }
  }
  return rows;
}

// Text and blob views only point into an encoded buffer, so that buffer must still exist during
// this call; the value returned has its own copy. Null leaves the switch and takes the last
// return.
SqlValue SqlValueView::owned() const {
  switch (kind) {
    case Kind::Null:
      break;
    case Kind::Boolean:
      return SqlValue::boolean(boolean);
    case Kind::Integer:
      return SqlValue::integer(integer);
    case Kind::Real:
      return SqlValue::real(real);
    case Kind::Text:
      return SqlValue::text(text_of(bytes));
    case Kind::Blob:
      return SqlValue::blob(SqlValue::Blob(bytes.begin(), bytes.end()));
  }
  return SqlValue::null();
}

RowValues::RowValues(const std::vector<std::vector<SqlValue>>& rows) {
  row_starts_.reserve(rows.size() + 1);
  for (const std::vector<SqlValue>& row : rows) {
    for (const SqlValue& value : row) {
      // The offset is the buffer's length before the value is appended, which is where its tag
      // will be. Offsets are kept instead of pointers because `bytes_` may move as it grows.
      value_offsets_.push_back(bytes_.size());
      encode_value(bytes_, value);
    }
    // Adds the end of the row just written: rows of 2 and 3 values add 2 and then 5. An empty row
    // repeats the previous end and so has no values.
    row_starts_.push_back(value_offsets_.size());
  }
}

// Copies one row out of the encoded bytes, value by value. It does no range check of its own on
// `row`.
std::vector<SqlValue> RowValues::owned_row(std::size_t row) const {
  std::vector<SqlValue> values;
  values.reserve(value_count(row));
  for (std::size_t column = 0; column < value_count(row); ++column) {
    values.push_back(value(row, column).owned());
  }
  return values;
}

Expected<EncodedRows> EncodedRows::read(std::vector<std::uint8_t> bytes) {
  Expected<RowsLayout> layout = scan_rows(bytes);
  if (!layout) return std::unexpected(std::move(layout).error());
  // Moving the bytes after the scan is fine: the layout holds offsets, and the column names were
  // copied out as strings, so nothing refers to the old vector.
  return EncodedRows{std::move(layout->columns),
                     RowValues(std::move(bytes), std::move(layout->row_starts),
                               std::move(layout->value_offsets))};
}

// Takes the other way in: the values are encoded by `RowValues`, which records the offsets as it
// writes, so no scan is needed.
EncodedRows EncodedRows::of(SqliteRows rows) {
  return EncodedRows{std::move(rows.columns), RowValues(rows.rows)};
}

// Copies column names and values, so this object stays usable and the result is independent of it.
SqliteRows EncodedRows::decoded() const {
  SqliteRows decoded{columns, {}};
  decoded.rows.reserve(rows.size());
  for (std::size_t row = 0; row < rows.size(); ++row) decoded.rows.push_back(rows.owned_row(row));
  return decoded;
}

}  // namespace quillmere::application_sdk::integrator
