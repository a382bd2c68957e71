/*
 * Turns SQLite bindings and result rows into two tagged big-endian byte forms, "BRB1" and "BRR2",
 * and back. Encoding measures first and then writes into one block of exactly that size, so the
 * measuring and writing functions must agree byte for byte. Decoding moves a bounds-checked cursor
 * over the input, and a malformed byte ends it with a contract violation. Bindings are parsed by
 * one reader that feeds a sink, which either builds values or just checks them, while rows have a
 * cursor of their own. Views handed out while reading point into the caller's bytes.
 */
#include "sql.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <set>

#include "sql_binary_format.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace {

namespace fmtc = sql_format;

// Copies the bytes as they are; callers that need UTF-8 check it before they get here.
std::string to_string(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The caller must have checked that four bytes are there. Each byte is widened before its shift,
// since a plain byte would be promoted to a signed int and a high one shifted into the sign bit.
// The bytes 00 00 01 02 give 258.
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Needs eight readable bytes; the first four become the high half.
std::uint64_t get_u64(const std::uint8_t* p) {
  return (std::uint64_t{get_u32(p)} << 32) | std::uint64_t{get_u32(p + 4)};
}

// Asked before a size is narrowed to a 32-bit count field. The limit itself is already too large.
bool fits_count(std::size_t value) { return std::uint64_t{value} < fmtc::kCountLimit; }

// SQLite would refuse a longer value; refusing it here spares checking and copying its bytes.
Status within_sqlite_length(std::span<const std::uint8_t> payload, std::string_view what) {
  if (payload.size() <= kSqliteLongestText) return {};
  return fail(ErrorKind::InvalidArgument, "{} is longer than {} bytes", what, kSqliteLongestText);
}

// What a binding's text or blob may hold, judged alike whether it arrives encoded or built.
Status check_text_binding(std::span<const std::uint8_t> text) {
  // Length goes first, so an overlong text is refused without being scanned for UTF-8.
  QM_TRY_STATUS(within_sqlite_length(text, "encoded SQLite text"));
  if (!is_valid_utf8(text)) return contract_violation("encoded SQLite text is not UTF-8");
  return {};
}
Status check_blob_binding(std::span<const std::uint8_t> blob) {
  return within_sqlite_length(blob, "encoded SQLite blob");
}

// One wording per form, so that running out of bytes reads the same whichever field was cut short.
constexpr const char kBindingsTruncated[] = "encoded SQLite bindings are truncated";
constexpr const char kRowsTruncated[] = "encoded SQLite rows are truncated";

}  // namespace

// SQLite takes these names as C strings, which end at the first NUL: "a\0b" would open "a". Such
// names are refused rather than silently shortened.
Status validate_sqlite_config(const SqliteConfig& config) {
  if (config.path.find('\0') != std::string::npos) {
    return fail(ErrorKind::ContractViolation,
                "SQLite database name must not contain an embedded NUL byte");
  }
  if (config.vfs && config.vfs->find('\0') != std::string::npos) {
    return fail(ErrorKind::ContractViolation,
                "SQLite VFS name must not contain an embedded NUL byte");
  }
  return {};
}

// Values of different kinds are unequal, so integer 1 does not equal real 1.0. Reals are compared
// by their bits, unlike the variant's own comparison: a NaN equals a NaN with the same bits, and
// 0.0 differs from -0.0. Two values that are equal here therefore encode to the same bytes.
bool SqliteValue::operator==(const SqliteValue& other) const {
  if (storage_.index() != other.storage_.index()) return false;
  if (const double* mine = as_real()) {
    return std::bit_cast<std::uint64_t>(*mine) == std::bit_cast<std::uint64_t>(*other.as_real());
  }
  return storage_ == other.storage_;
}

// Index 4 is the text alternative of the storage. A string already held is assigned to, so its
// buffer can serve again when values are decoded repeatedly into the same bindings; any other kind
// is replaced by a new string.
void SqliteValue::assign_text(std::string_view text) {
  if (auto* held = std::get_if<4>(&storage_)) {
    held->assign(text);
  } else {
    storage_.emplace<4>(text);
  }
}

// The same reuse for index 5, the blob alternative.
void SqliteValue::assign_blob(std::span<const std::uint8_t> bytes) {
  if (auto* held = std::get_if<5>(&storage_)) {
    held->assign(bytes.begin(), bytes.end());
  } else {
    storage_.emplace<5>(bytes.begin(), bytes.end());
  }
}

// Counts the items of whichever form is held, positional or named.
std::size_t SqliteBindings::size() const {
  return std::visit([](const auto& items) { return items.size(); }, values);
}

// Takes the other's rows after its own, in order. Column names are replaced only when the other
// brings some, so appending a batch without names keeps those already known.
void SqliteRows::append(SqliteRows other) {
  if (!other.columns.empty()) columns = std::move(other.columns);
  rows.reserve(rows.size() + other.rows.size());
  for (SqliteRow& row : other.rows) rows.push_back(std::move(row));
}

// ---- values -----------------------------------------------------------------------------------

namespace {

// Must match what RoomWriter::value writes for the same value, because the writer checks no
// bounds: a size too small here means writing past the buffer. The text "abc" comes to 12 bytes:
// one for the tag, eight for the length and three for the payload.
std::size_t encoded_value_size(const SqliteValue& value) {
  switch (value.kind()) {
    case SqliteValueKind::Null:
      return 1;
    case SqliteValueKind::Bool:
      return 2;
    case SqliteValueKind::Integer:
    case SqliteValueKind::Real:
      return 1 + fmtc::kScalarSize;
    case SqliteValueKind::Text:
      return 1 + fmtc::kPayloadLengthSize + value.as_text()->size();
    case SqliteValueKind::Blob:
      return 1 + fmtc::kPayloadLengthSize + value.as_blob()->size();
  }
  return 1;
}

// Writes into room sized beforehand, so no byte pays for a capacity check.
class RoomWriter {
 public:
  explicit RoomWriter(std::uint8_t* at) : at_(at) {}

  void byte(std::uint8_t value) { *at_++ = value; }
  void u32(std::uint32_t value) { big_endian(value); }
  void u64(std::uint64_t value) { big_endian(value); }
  void bytes(const void* data, std::size_t size) {
    // An empty vector or string view may give a null pointer, which memcpy must not be handed even
    // for zero bytes.
    if (size != 0) std::memcpy(at_, data, size);
    at_ += size;
  }

  // Writes one tag byte and then the kind's payload. Text is written unchecked; write_bindings
  // tests for UTF-8 before it calls this. Any change of layout here needs the same change in
  // encoded_value_size and in both readers.
  void value(const SqliteValue& value) {
    switch (value.kind()) {
      case SqliteValueKind::Null:
        byte(fmtc::kNullTag);
        return;
      case SqliteValueKind::Bool:
        byte(fmtc::kBoolTag);
        byte(*value.as_bool() ? fmtc::kTrueByte : fmtc::kFalseByte);
        return;
      case SqliteValueKind::Integer:
        byte(fmtc::kIntegerTag);
        u64(static_cast<std::uint64_t>(*value.as_integer()));
        return;
      case SqliteValueKind::Real:
        byte(fmtc::kRealTag);
        // Carries the exact bit pattern, so a NaN's payload and the sign of zero survive the round
        // trip.
        u64(std::bit_cast<std::uint64_t>(*value.as_real()));
        return;
      case SqliteValueKind::Text: {
        const std::string& text = *value.as_text();
        byte(fmtc::kTextTag);
        u64(text.size());
        bytes(text.data(), text.size());
        return;
      }
      case SqliteValueKind::Blob: {
        const SqliteValue::Blob& blob = *value.as_blob();
        byte(fmtc::kBlobTag);
        u64(blob.size());
        bytes(blob.data(), blob.size());
        return;
      }
    }
  }

 private:
  template <typename Word>
  void big_endian(Word value) {
    // Swapped only on a little-endian machine, so the output is the same on both. The value 258 as
    // a 32-bit word is stored as 00 00 01 02. The copy goes through memcpy because the position
    // need not be aligned for the word.
    if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
    std::memcpy(at_, &value, sizeof(value));
    at_ += sizeof(value);
  }

  // Next byte to write. It moves with each write and knows no end, so the room has to be measured
  // beforehand.
  std::uint8_t* at_;
};

// The length of the "BRR2" form of `rows`.
std::size_t encoded_rows_size(const SqliteRows& rows) {
  // The two counts are those of columns and of rows. One column "id" and one row holding an
  // integer take, after the magic, 4 + (4 + 2) + 4 + 4 + 9 = 27 bytes: column count, name with its
  // length, row count, the row's value count, and the tagged integer.
  std::size_t size = fmtc::kMagicSize + 2 * fmtc::kCountSize;
  for (const std::string& name : rows.columns) size += fmtc::kCountSize + name.size();
  for (const SqliteRow& row : rows.rows) {
    size += fmtc::kCountSize;
    for (const SqliteValue& value : row) size += encoded_value_size(value);
  }
  return size;
}

}  // namespace

// Appends to what `out` already holds. The place is kept as an offset because the resize may move
// the buffer, and the pointer is taken only afterwards.
void encode_value(std::vector<std::uint8_t>& out, const SqliteValue& value) {
  const std::size_t at = out.size();
  out.resize(at + encoded_value_size(value));
  RoomWriter(out.data() + at).value(value);
}

// ---- "BRB1" -----------------------------------------------------------------------------------

namespace {

// Kinds other than text pass, having nothing to check.
bool text_is_utf8(const SqliteValue& value) {
  const std::string* text = value.as_text();
  return text == nullptr || is_valid_utf8(*text);
}

// The length of the "BRB1" encoding of `bindings`, so that it is written into one allocation.
std::size_t encoded_bindings_size(const SqliteBindings& bindings) {
  // The header covers the magic, the kind byte and the count, which write_bindings puts out before
  // the first item. A null and an integer then add 1 + 9 = 10 bytes.
  std::size_t size = fmtc::kBindingsHeaderSize;
  if (const auto* positional = std::get_if<SqliteBindings::Positional>(&bindings.values)) {
    for (const SqliteValue& value : *positional) size += encoded_value_size(value);
    return size;
  }
  for (const auto& [name, value] : std::get<SqliteBindings::Named>(bindings.values)) {
    size += fmtc::kCountSize + name.size() + encoded_value_size(value);
  }
  return size;
}

// The room the "BRB1" form of `bindings` takes; refused when their count does not fit the form.
Result<std::size_t> bindings_room(const SqliteBindings& bindings) {
  if (!fits_count(bindings.size())) return contract_violation("too many SQLite bindings");
  return encoded_bindings_size(bindings);
}

// Writes the "BRB1" form of `bindings` into `room`, as many bytes as `bindings_room` gave, with the
// encoder's refusals of names and texts in their order; on a refusal part of `room` is written.
Status write_bindings(const SqliteBindings& bindings, std::uint8_t* room) {
  constexpr const char* kTextNotUtf8 = "SQLite binding text is not UTF-8";
  RoomWriter out(room);
  out.bytes(fmtc::kBindingsMagic.data(), fmtc::kBindingsMagic.size());
  if (const auto* positional = std::get_if<SqliteBindings::Positional>(&bindings.values)) {
    out.byte(fmtc::kPositionalKind);
    // bindings_room has already refused a count that does not fit, so callers must go through it
    // before this narrowing.
    out.u32(static_cast<std::uint32_t>(positional->size()));
    for (const SqliteValue& value : *positional) {
      if (!text_is_utf8(value)) return contract_violation(kTextNotUtf8);
      out.value(value);
    }
    return {};
  }
  const auto& named = std::get<SqliteBindings::Named>(bindings.values);
  out.byte(fmtc::kNamedKind);
  out.u32(static_cast<std::uint32_t>(named.size()));
  for (const auto& [name, value] : named) {
    // The key's length is checked before it is narrowed below, and all three checks come before
    // any byte of this entry is written.
    if (!fits_count(name.size())) return contract_violation("named SQLite binding key is too long");
    if (!is_valid_utf8(name)) return contract_violation("named SQLite binding key is not UTF-8");
    if (!text_is_utf8(value)) return contract_violation(kTextNotUtf8);
    out.u32(static_cast<std::uint32_t>(name.size()));
    out.bytes(name.data(), name.size());
    out.value(value);
  }
  return {};
}

}  // namespace

// Measures, allocates once and fills. When a name or text is refused, the partly written vector is
// dropped and the caller sees only the error.
Result<std::vector<std::uint8_t>> encode_bindings(const SqliteBindings& bindings) {
  auto size = bindings_room(bindings);
  if (!size) return std::unexpected(std::move(size).error());
  std::vector<std::uint8_t> out(*size);
  QM_TRY_STATUS(write_bindings(bindings, out.data()));
  return out;
}

Result<SharedBytes> encode_shared_bindings(const SqliteBindings& bindings) {
  auto size = bindings_room(bindings);
  if (!size) return std::unexpected(std::move(size).error());
  // The block starts uninitialised, which spares clearing it. That holds up only because a
  // successful write fills all the measured bytes; after a refusal the block is released without
  // being handed out.
  std::shared_ptr<std::uint8_t[]> block = std::make_shared_for_overwrite<std::uint8_t[]>(*size);
  QM_TRY_STATUS(write_bindings(bindings, block.get()));
  // Made before the block is moved away below, since afterwards `block` would be null. The shared
  // pointer keeps the bytes alive that this span refers to.
  const std::span<const std::uint8_t> bytes(block.get(), *size);
  return SharedBytes(std::move(block), bytes);
}

// This and the two readers below leave the position alone when too few bytes remain, so a refusal
// consumes nothing.
Result<std::uint8_t> BindingReader::byte() {
  if (remaining() < 1) return contract_violation(kBindingsTruncated);
  return bytes_[position_++];
}

Result<std::uint32_t> BindingReader::u32() {
  if (remaining() < fmtc::kCountSize) return contract_violation(kBindingsTruncated);
  const std::uint32_t value = get_u32(bytes_.data() + position_);
  position_ += fmtc::kCountSize;
  return value;
}

Result<std::uint64_t> BindingReader::u64() {
  if (remaining() < fmtc::kPayloadLengthSize) return contract_violation(kBindingsTruncated);
  const std::uint64_t value = get_u64(bytes_.data() + position_);
  position_ += fmtc::kPayloadLengthSize;
  return value;
}

// Returns a view into the input, not a copy, and moves on only when it succeeds.
Result<std::span<const std::uint8_t>> BindingReader::take(std::uint64_t n) {
  constexpr std::size_t kWordMax = std::numeric_limits<std::size_t>::max();
  // Keeps the addition two lines down from wrapping round. At position 10 of 20 bytes, a length of
  // 5 is taken, 11 is refused as truncated, and one near the 64-bit maximum is refused here as too
  // large.
  if (n > kWordMax - position_) return contract_violation("encoded SQLite bindings are too large");
  const auto size = static_cast<std::size_t>(n);
  if (position_ + size > bytes_.size()) return contract_violation(kBindingsTruncated);
  const auto taken = bytes_.subspan(position_, size);
  position_ += size;
  return taken;
}

// Reads a 64-bit length and that many bytes as one step. If the payload is cut short, the length
// is given back too, so the position is again where it began.
Result<std::span<const std::uint8_t>> BindingReader::sized() {
  const std::size_t start = position_;
  auto length = u64();
  if (!length) return std::unexpected(std::move(length).error());
  auto taken = take(*length);
  if (!taken) position_ = start;
  return taken;
}

namespace {

// A null, integer, real or text value that stands whole and sound in `bytes` at `at`, with `at`
// moved past it; nothing, and `at` unmoved, for anything else. It reads the values a bulk load
// binds without a Result per field; whatever it leaves is read field by field, with the refusals.
std::optional<BindingReader::ValueView> whole_common_value(std::span<const std::uint8_t> bytes,
                                                           std::size_t& at) {
  using View = BindingReader::ValueView;
  constexpr std::size_t kFixed = 1 + fmtc::kPayloadLengthSize;
  // Expects `at` to be no greater than the size; otherwise this subtraction would wrap.
  const std::size_t left = bytes.size() - at;
  if (left == 0) return std::nullopt;
  const std::uint8_t tag = bytes[at];
  if (tag == fmtc::kNullTag) {
    ++at;
    return View{SqliteValueKind::Null};
  }
  // The kinds handled below need a tag and an eight-byte word. A boolean at the very end of the
  // input is shorter and returns here as well, to be read by the slower path.
  if (left < kFixed) return std::nullopt;
  const std::uint64_t word = get_u64(bytes.data() + at + 1);
  if (tag == fmtc::kIntegerTag || tag == fmtc::kRealTag) {
    at += kFixed;
    return View{tag == fmtc::kIntegerTag ? SqliteValueKind::Integer : SqliteValueKind::Real, word};
  }
  // `left` is at least kFixed by now, so the subtraction cannot wrap. With 12 bytes left, a text
  // length of 3 fits and 4 does not. Booleans and blobs also leave here.
  if (tag != fmtc::kTextTag || word > left - kFixed) return std::nullopt;
  const auto payload = bytes.subspan(at + kFixed, static_cast<std::size_t>(word));
  // The reason for the failure is dropped; value_view checks the text again and reports it.
  if (!check_text_binding(payload)) return std::nullopt;
  at += kFixed + payload.size();
  return View{SqliteValueKind::Text, 0, payload};
}

}  // namespace

// Reads one tagged value without copying its payload, so the view is good only while the input
// bytes live. Either the whole value is consumed or, on a refusal, nothing is.
Result<BindingReader::ValueView> BindingReader::value_view() {
  if (auto whole = whole_common_value(bytes_, position_)) return *whole;
  const std::size_t start = position_;
  // A lambda, so that each early return inside it, those of QM_TRY_STATUS included, comes back to
  // the one place that restores the position.
  auto read = [&]() -> Result<ValueView> {
    auto tag = byte();
    if (!tag) return std::unexpected(std::move(tag).error());
    switch (*tag) {
      case fmtc::kNullTag:
        return ValueView{SqliteValueKind::Null};
      case fmtc::kBoolTag: {
        auto flag = byte();
        if (!flag) return std::unexpected(std::move(flag).error());
        if (*flag == fmtc::kFalseByte) return ValueView{SqliteValueKind::Bool, 0};
        if (*flag == fmtc::kTrueByte) return ValueView{SqliteValueKind::Bool, 1};
        return contract_violation("encoded SQLite boolean is invalid");
      }
      case fmtc::kIntegerTag: {
        auto bits = u64();
        if (!bits) return std::unexpected(std::move(bits).error());
        return ValueView{SqliteValueKind::Integer, *bits};
      }
      case fmtc::kRealTag: {
        auto bits = u64();
        if (!bits) return std::unexpected(std::move(bits).error());
        return ValueView{SqliteValueKind::Real, *bits};
      }
      case fmtc::kTextTag: {
        auto payload = sized();
        if (!payload) return std::unexpected(std::move(payload).error());
        QM_TRY_STATUS(check_text_binding(*payload));
        return ValueView{SqliteValueKind::Text, 0, *payload};
      }
      case fmtc::kBlobTag: {
        auto payload = sized();
        if (!payload) return std::unexpected(std::move(payload).error());
        QM_TRY_STATUS(check_blob_binding(*payload));
        return ValueView{SqliteValueKind::Blob, 0, *payload};
      }
      default:
        return contract_violation("encoded SQLite binding has an unknown type");
    }
  };
  auto result = read();
  // A refusal can come after the tag, or even the payload, was read. With an invalid boolean byte,
  // for example, both the tag and that byte become unread again.
  if (!result) position_ = start;
  return result;
}

// Builds an owning value, copying the payload. Integers and reals share the `bits` word: 64 set
// bits are the integer -1, while a real takes the same word as its bit pattern.
SqliteValue BindingReader::ValueView::value() const {
  switch (kind) {
    case SqliteValueKind::Null:
      return SqliteValue::null();
    case SqliteValueKind::Bool:
      return SqliteValue::boolean(bits != 0);
    case SqliteValueKind::Integer:
      return SqliteValue::integer(static_cast<std::int64_t>(bits));
    case SqliteValueKind::Real:
      return SqliteValue::real(std::bit_cast<double>(bits));
    case SqliteValueKind::Text:
      return SqliteValue::text(to_string(payload));
    case SqliteValueKind::Blob:
      return SqliteValue::blob(SqliteValue::Blob(payload.begin(), payload.end()));
  }
  return SqliteValue::null();
}

// Gives the same result as `into = value()`, but text and blobs are copied straight into the
// storage `into` may already hold, without a temporary.
void BindingReader::ValueView::assign_to(SqliteValue& into) const {
  if (kind == SqliteValueKind::Text) {
    into.assign_text(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  } else if (kind == SqliteValueKind::Blob) {
    into.assign_blob(payload);
  } else {
    into = value();
  }
}

Result<SqliteValue> BindingReader::value() {
  auto view = value_view();
  if (!view) return std::unexpected(std::move(view).error());
  return view->value();
}

namespace {

// Reads "BRB1" bytes, handing the items to `sink`: `sink.positional(count)` or
// `sink.named(count)` once, then `sink.add(view)` or `sink.add(key, view)` for each item in
// order, where a named `add` answers false for a key it already has. The decoder builds values;
// the validator keeps nothing but the keys, and so both refuse alike.
template <typename Sink>
Status read_bindings_into(std::span<const std::uint8_t> bytes, Sink& sink) {
  if (bytes.size() < fmtc::kMagicSize) return contract_violation(kBindingsTruncated);
  if (std::memcmp(bytes.data(), fmtc::kBindingsMagic.data(), fmtc::kMagicSize) != 0) {
    return contract_violation("encoded SQLite bindings have invalid magic");
  }
  BindingReader reader(bytes, fmtc::kMagicSize);
  auto kind = reader.byte();
  if (!kind) return std::unexpected(std::move(kind).error());
  auto count = reader.u32();
  if (!count) return std::unexpected(std::move(count).error());

  if (*kind == fmtc::kNamedKind) {
    // Refuses a count the remaining bytes could not hold even with the smallest entries, before
    // the sink sees it. A count of a million with ten bytes left ends here. Dividing, rather than
    // multiplying the count, cannot overflow.
    if (reader.remaining() / fmtc::kMinNamedEntrySize < *count) {
      return contract_violation(kBindingsTruncated);
    }
    sink.named(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto key_length = reader.u32();
      if (!key_length) return std::unexpected(std::move(key_length).error());
      auto key = reader.take(*key_length);
      if (!key) return std::unexpected(std::move(key).error());
      if (!is_valid_utf8(*key)) {
        return contract_violation("encoded SQLite binding key is not UTF-8");
      }
      auto value = reader.value_view();
      if (!value) return std::unexpected(std::move(value).error());
      // Points into the input, which lets a sink keep the key without copying it for as long as
      // the input lives.
      const std::string_view name(reinterpret_cast<const char*>(key->data()), key->size());
      // The value has been read by now, so an entry with both a repeated key and a malformed value
      // is refused for the value.
      if (!sink.add(name, *value)) {
        return contract_violation("encoded SQLite binding key is duplicated");
      }
    }
  } else if (*kind == fmtc::kPositionalKind) {
    // Matters most in this form, because BuildingSink reserves room for the whole count at once.
    if (reader.remaining() / fmtc::kMinPositionalValueSize < *count) {
      return contract_violation(kBindingsTruncated);
    }
    sink.positional(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto value = reader.value_view();
      if (!value) return std::unexpected(std::move(value).error());
      sink.add(*value);
    }
  } else {
    return contract_violation("encoded SQLite bindings have invalid kind");
  }
  // The items must use up the input exactly; leftover bytes are refused although the items
  // themselves were sound, and by then the sink has received them all.
  if (reader.remaining() != 0) {
    return contract_violation("encoded SQLite bindings have trailing bytes");
  }
  return {};
}

// Builds the values into bindings whose positional storage it reuses.
class BuildingSink {
 public:
  explicit BuildingSink(SqliteBindings& into) : into_(into) {}

  // Must run before the first positional `add`, which relies on the pointer set here. If the
  // bindings held names before, they are replaced by an empty list.
  void positional(std::uint32_t count) {
    auto* values = std::get_if<SqliteBindings::Positional>(&into_.values);
    if (values == nullptr) values = &into_.values.emplace<SqliteBindings::Positional>();
    // The values up to `count` stay to be overwritten in place.
    if (values->size() > count) values->erase(values->begin() + count, values->end());
    values->reserve(count);
    positional_ = values;
  }
  // Starts from an empty map even if names were held, so a failed insertion can only mean a key
  // repeated within these bytes.
  void named(std::uint32_t) { named_ = &into_.values.emplace<SqliteBindings::Named>(); }
  // Overwrites the old values first and appends after them. With three values held and a count of
  // five, the first three are assigned in place and the last two pushed, within the room reserved
  // above.
  void add(const BindingReader::ValueView& view) {
    if (added_ < positional_->size()) {
      view.assign_to((*positional_)[added_]);
    } else {
      positional_->push_back(view.value());
    }
    ++added_;
  }
  // False for a repeated key; the map then keeps the first value.
  bool add(std::string_view key, const BindingReader::ValueView& view) {
    return named_->emplace(std::string(key), view.value()).second;
  }

  // After a refusal: the values of earlier bytes not yet overwritten go.
  void drop_unread() {
    // With three old values and a refusal at the second new one, `added_` is 1 and the last two
    // are erased, so no old value passes for a decoded one. Nothing happens if the refusal came
    // before the count was accepted, or with named bindings.
    if (positional_ != nullptr && added_ < positional_->size()) {
      positional_->erase(positional_->begin() + static_cast<std::ptrdiff_t>(added_),
                         positional_->end());
    }
  }

 private:
  SqliteBindings& into_;
  // This and `named_` point into `into_.values` and would dangle if another alternative were put
  // there while reading. At most one of them is set.
  SqliteBindings::Positional* positional_ = nullptr;
  SqliteBindings::Named* named_ = nullptr;
  // Positional values stored so far, which is also the index of the next one to overwrite.
  std::size_t added_ = 0;
};

// Judges the items only; the names are kept to find a duplicate.
class CheckingSink {
 public:
  void positional(std::uint32_t) {}
  void named(std::uint32_t) {}
  void add(const BindingReader::ValueView&) {}
  bool add(std::string_view key, const BindingReader::ValueView&) {
    return names_.insert(key).second;
  }

 private:
  // Views into the bytes being checked, so those must outlive the sink.
  std::set<std::string_view> names_;
};

}  // namespace

Result<SqliteBindings> decode_bindings(std::span<const std::uint8_t> bytes) {
  SqliteBindings bindings;
  QM_TRY_STATUS(decode_bindings_into(bytes, bindings));
  return bindings;
}

// Meant for decoding again and again into the same bindings. On a refusal `into` is not restored:
// it holds the items decoded before the failure, or its earlier content if the header or count was
// already refused.
Status decode_bindings_into(std::span<const std::uint8_t> bytes, SqliteBindings& into) {
  BuildingSink sink(into);
  Status read = read_bindings_into(bytes, sink);
  if (!read) sink.drop_unread();
  return read;
}

namespace {

// Only text and blobs have something to check, and they go through the same functions as encoded
// values, so both routes apply the same limits.
Status validate_binding_value(const SqliteValue& value) {
  if (const std::string* text = value.as_text()) {
    return check_text_binding(
        std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  }
  if (const SqliteValue::Blob* blob = value.as_blob()) return check_blob_binding(*blob);
  return {};
}

}  // namespace

// Checks bindings that were built in memory, without encoding them. It stops at the first refusal,
// and a key is judged before its value.
Status validate_binding_values(const SqliteBindings& bindings) {
  if (const auto* named = std::get_if<SqliteBindings::Named>(&bindings.values)) {
    for (const auto& [key, value] : *named) {
      if (!is_valid_utf8(key)) return contract_violation("encoded SQLite binding key is not UTF-8");
      QM_TRY_STATUS(validate_binding_value(value));
    }
    return {};
  }
  for (const SqliteValue& value : std::get<SqliteBindings::Positional>(bindings.values)) {
    QM_TRY_STATUS(validate_binding_value(value));
  }
  return {};
}

// Runs the same parser as decode_bindings and so gives the same refusals in the same order, but
// builds no values.
Status validate_bindings(std::span<const std::uint8_t> bytes) {
  CheckingSink sink;
  return read_bindings_into(bytes, sink);
}

// ---- "BRR2" -----------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> encode_rows(const SqliteRows& rows) {
  // All counts and name lengths are checked before anything is measured or allocated, so the
  // narrowing casts further down need no checks and the writing cannot fail halfway.
  if (!fits_count(rows.columns.size())) return contract_violation("too many SQLite columns");
  if (!fits_count(rows.rows.size())) return contract_violation("too many SQLite rows");
  for (const std::string& name : rows.columns) {
    if (!fits_count(name.size())) return contract_violation("SQLite column name is too long");
  }
  for (const SqliteRow& row : rows.rows) {
    if (!fits_count(row.size())) return contract_violation("too many SQLite columns");
  }
  // Sized once and handed out as it is: growing it would copy it, and so would trimming it.
  std::vector<std::uint8_t> out(encoded_rows_size(rows));
  // From here the order of writes has to follow encoded_rows_size and decode_rows: magic, column
  // count, names, row count, then each row with its own value count.
  RoomWriter writer(out.data());
  writer.bytes(fmtc::kRowsMagic.data(), fmtc::kMagicSize);
  writer.u32(static_cast<std::uint32_t>(rows.columns.size()));
  for (const std::string& name : rows.columns) {
    writer.u32(static_cast<std::uint32_t>(name.size()));
    writer.bytes(name.data(), name.size());
  }
  writer.u32(static_cast<std::uint32_t>(rows.rows.size()));
  for (const SqliteRow& row : rows.rows) {
    writer.u32(static_cast<std::uint32_t>(row.size()));
    for (const SqliteValue& value : row) writer.value(value);
  }
  return out;
}

namespace {

// The rows decoder's cursor. Lengths are compared with what remains, never added to the
// position first, so no step can overflow.
class RowsReader {
 public:
  explicit RowsReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - position_; }
  // Unchecked: the caller must know that `n` bytes remain, or `remaining` would wrap. decode_rows
  // has compared the size with the magic's before it skips.
  void skip(std::size_t n) { position_ += n; }

  Result<std::uint32_t> u32() {
    if (remaining() < fmtc::kCountSize) return contract_violation(kRowsTruncated);
    const std::uint32_t value = get_u32(bytes_.data() + position_);
    position_ += fmtc::kCountSize;
    return value;
  }

  Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > remaining()) return contract_violation(kRowsTruncated);
    const auto taken = bytes_.subspan(position_, static_cast<std::size_t>(n));
    position_ += taken.size();
    return taken;
  }

  // Unlike BindingReader::value_view, this does not put the position back on a refusal;
  // decode_rows gives up at the first one and drops the reader. The values own their payloads, so
  // the rows can outlive the input.
  Result<SqliteValue> value() {
    if (remaining() < 1) return contract_violation(kRowsTruncated);
    const std::uint8_t tag = bytes_[position_++];
    switch (tag) {
      case fmtc::kNullTag:
        return SqliteValue::null();
      case fmtc::kBoolTag: {
        if (remaining() < 1) return contract_violation(kRowsTruncated);
        const std::uint8_t flag = bytes_[position_++];
        if (flag == fmtc::kFalseByte) return SqliteValue::boolean(false);
        if (flag == fmtc::kTrueByte) return SqliteValue::boolean(true);
        return contract_violation("encoded SQLite boolean is invalid");
      }
      case fmtc::kIntegerTag:
      case fmtc::kRealTag: {
        if (remaining() < fmtc::kScalarSize) return contract_violation(kRowsTruncated);
        const std::uint64_t bits = get_u64(bytes_.data() + position_);
        position_ += fmtc::kScalarSize;
        if (tag == fmtc::kIntegerTag) return SqliteValue::integer(static_cast<std::int64_t>(bits));
        return SqliteValue::real(std::bit_cast<double>(bits));
      }
      case fmtc::kTextTag:
      case fmtc::kBlobTag: {
        if (remaining() < fmtc::kPayloadLengthSize) return contract_violation(kRowsTruncated);
        const std::uint64_t length = get_u64(bytes_.data() + position_);
        position_ += fmtc::kPayloadLengthSize;
        // Refuses a length beyond the input before anything is copied, so a huge length in a short
        // input costs no allocation.
        auto payload = take(length);
        if (!payload) return std::unexpected(std::move(payload).error());
        if (tag == fmtc::kBlobTag) return SqliteValue::blob(SqliteValue::Blob(payload->begin(), payload->end()));
        if (!is_valid_utf8(*payload)) return contract_violation("encoded SQLite text is not UTF-8");
        return SqliteValue::text(to_string(*payload));
      }
      default:
        return contract_violation("encoded SQLite row has an unknown type");
    }
  }

 private:
  // `position_` stays within the size of `bytes_`, which keeps `remaining` from wrapping.
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace

// Reads the whole input or fails: rows built before a refusal are discarded, and bytes left after
// the last row are refused.
Result<SqliteRows> decode_rows(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < fmtc::kMagicSize) return contract_violation(kRowsTruncated);
  if (std::memcmp(bytes.data(), fmtc::kRowsMagic.data(), fmtc::kMagicSize) != 0) {
    return contract_violation("encoded SQLite rows have invalid magic");
  }
  RowsReader reader(bytes);
  reader.skip(fmtc::kMagicSize);

  SqliteRows rows;
  auto column_count = reader.u32();
  if (!column_count) return std::unexpected(std::move(column_count).error());
  // As with bindings, the count is held against the remaining bytes before it decides how much to
  // reserve. The row count and each row's value count below get the same test with their own
  // smallest sizes.
  if (reader.remaining() / fmtc::kMinColumnSize < *column_count) {
    return contract_violation(kRowsTruncated);
  }
  rows.columns.reserve(*column_count);
  for (std::uint32_t i = 0; i < *column_count; ++i) {
    auto length = reader.u32();
    if (!length) return std::unexpected(std::move(length).error());
    auto name = reader.take(*length);
    if (!name) return std::unexpected(std::move(name).error());
    if (!is_valid_utf8(*name)) return contract_violation("encoded SQLite column name is not UTF-8");
    rows.columns.push_back(to_string(*name));
  }

  auto row_count = reader.u32();
  if (!row_count) return std::unexpected(std::move(row_count).error());
  if (reader.remaining() / fmtc::kMinRowSize < *row_count) {
    return contract_violation(kRowsTruncated);
  }
  rows.rows.reserve(*row_count);
  for (std::uint32_t r = 0; r < *row_count; ++r) {
    auto value_count = reader.u32();
    if (!value_count) return std::unexpected(std::move(value_count).error());
    // Tested anew for each row, since the bytes left shrink as rows are read and each row states
    // its own count.
    if (reader.remaining() / fmtc::kMinValueSize < *value_count) {
      return contract_violation(kRowsTruncated);
    }
    SqliteRow row;
    row.reserve(*value_count);
    for (std::uint32_t v = 0; v < *value_count; ++v) {
      auto value = reader.value();
      if (!value) return std::unexpected(std::move(value).error());
      row.push_back(std::move(*value));
    }
    rows.rows.push_back(std::move(row));
  }
  if (reader.remaining() != 0) return contract_violation("encoded SQLite rows have trailing bytes");
  return rows;
}

}  // namespace quillmere
