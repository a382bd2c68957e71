#include "application_sdk/integrator/sql_buffers.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "application_sdk/integrator/buffer_readers.hpp"
#include "sql_binary_format.hpp"
#include "utf8.hpp"

namespace quillmere::application_sdk::integrator {

namespace format = quillmere::sql_format;

namespace {

void put_big_endian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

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

Expected<SqlValue> decode_value(Reader& reader) {
  Expected<std::uint8_t> tag = reader.u8();
  if (!tag) return std::unexpected(std::move(tag).error());
  switch (*tag) {
    case format::kNullTag:
      return SqlValue::null();
    case format::kBoolTag: {
      Expected<std::uint8_t> byte = reader.u8();
      if (!byte) return std::unexpected(std::move(byte).error());
      if (*byte != format::kFalseByte && *byte != format::kTrueByte) {
        return refuse("encoded SQLite boolean is invalid");
      }
      return SqlValue::boolean(*byte == format::kTrueByte);
    }
    case format::kIntegerTag: {
      Expected<std::uint64_t> bits = reader.u64();
      if (!bits) return std::unexpected(std::move(bits).error());
      return SqlValue::integer(static_cast<std::int64_t>(*bits));
    }
    case format::kRealTag: {
      Expected<std::uint64_t> bits = reader.u64();
      if (!bits) return std::unexpected(std::move(bits).error());
      return SqlValue::real(std::bit_cast<double>(*bits));
    }
    case format::kTextTag:
    case format::kBlobTag: {
      Expected<std::uint64_t> length = reader.u64();
      if (!length) return std::unexpected(std::move(length).error());
      Expected<std::span<const std::uint8_t>> payload = reader.bytes(*length);
      if (!payload) return std::unexpected(std::move(payload).error());
      if (*tag == format::kBlobTag) {
        return SqlValue::blob(SqlValue::Blob(payload->begin(), payload->end()));
      }
      if (!utf8(*payload)) return refuse("encoded SQLite text is not UTF-8");
      return SqlValue::text(text_of(*payload));
    }
    default:
      return refuse("encoded SQLite row has an unknown type");
  }
}

Expected<std::vector<SqlValue>> decode_row(Reader& reader) {
  Expected<std::uint32_t> count = reader.u32();
  if (!count) return std::unexpected(std::move(count).error());
  if (*count > reader.remaining() / format::kMinValueSize) {
    return refuse("encoded SQLite rows are truncated");
  }
  std::vector<SqlValue> row;
  row.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    Expected<SqlValue> value = decode_value(reader);
    if (!value) return std::unexpected(std::move(value).error());
    row.push_back(std::move(*value));
  }
  return row;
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
      put_big_endian(out, static_cast<std::uint64_t>(number), format::kScalarSize);
    }
    void operator()(double number) const {
      out.push_back(format::kRealTag);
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

Expected<std::vector<std::uint8_t>> Bindings::encode() const {
  const bool named = std::holds_alternative<Named>(values);
  const std::size_t count =
      named ? std::get<Named>(values).size() : std::get<Positional>(values).size();
  if (count >= format::kCountLimit) return refuse("too many SQLite bindings");
  std::vector<std::uint8_t> out(format::kBindingsMagic.begin(), format::kBindingsMagic.end());
  out.push_back(named ? format::kNamedKind : format::kPositionalKind);
  put_big_endian(out, count, format::kCountSize);
  if (!named) {
    for (const SqlValue& value : std::get<Positional>(values)) encode_value(out, value);
    return out;
  }
  for (const auto& [name, value] : std::get<Named>(values)) {
    if (name.size() >= format::kCountLimit) return refuse("named SQLite binding key is too long");
    put_big_endian(out, name.size(), format::kCountSize);
    out.insert(out.end(), name.begin(), name.end());
    encode_value(out, value);
  }
  return out;
}

Expected<SqliteRows> decode_rows(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kTruncated = "encoded SQLite rows are truncated";
  if (bytes.size() < format::kMagicSize) return refuse(kTruncated);
  if (!std::equal(format::kRowsMagic.begin(), format::kRowsMagic.end(), bytes.begin())) {
    return refuse("encoded SQLite rows have invalid magic");
  }
  Reader reader(bytes.subspan(format::kMagicSize));

  SqliteRows rows;
  Expected<std::uint32_t> columns = reader.u32();
  if (!columns) return std::unexpected(std::move(columns).error());
  if (*columns > reader.remaining() / format::kMinColumnSize) return refuse(kTruncated);
  rows.columns.reserve(*columns);
  for (std::uint32_t i = 0; i < *columns; ++i) {
    Expected<std::uint32_t> length = reader.u32();
    if (!length) return std::unexpected(std::move(length).error());
    Expected<std::span<const std::uint8_t>> name = reader.bytes(*length);
    if (!name) return std::unexpected(std::move(name).error());
    if (!utf8(*name)) return refuse("encoded SQLite column name is not UTF-8");
    rows.columns.push_back(text_of(*name));
  }

  Expected<std::uint32_t> count = reader.u32();
  if (!count) return std::unexpected(std::move(count).error());
  if (*count > reader.remaining() / format::kMinRowSize) return refuse(kTruncated);
  rows.rows.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    Expected<std::vector<SqlValue>> row = decode_row(reader);
    if (!row) return std::unexpected(std::move(row).error());
    rows.rows.push_back(std::move(*row));
  }
  if (reader.remaining() != 0) return refuse("encoded SQLite rows have trailing bytes");
  return rows;
}

}  // namespace quillmere::application_sdk::integrator
