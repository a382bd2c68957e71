/*
 * Converts between parsed JSON values and the checked C++ values that record codecs work with.
 * Each reader tests the JSON type first, then any range or text rule, and reports failure as an
 * error value that names the field; the readers for digests, lists and Base64 call the simpler
 * ones and hand their errors up unchanged. Object, array and string readers return pointers or
 * views into the value passed in, so that value must outlive them, while digests and decoded bytes
 * are owned by the result.
 */
#include "wire_records.hpp"

namespace quillmere::wire_records {

WireError invalid(std::string_view message) {
  // The copy matters: the formatting overload of `refuse` passes a view of a temporary string that
  // is gone once the call returns.
  return WireError::invalid_record(std::string(message));
}

std::unexpected<WireError> refuse(std::string_view message) {
  return std::unexpected(invalid(message));
}

WireResult<const WireObject*> exact_object(const WireValue& value,
                                           std::span<const std::string_view> keys,
                                           std::string_view name) {
  const WireObject* object = value.as_object();
  if (object == nullptr) return refuse("{} must be an object", name);
  // Equal counts plus every key found leaves no room for an extra key, but only if `keys` are
  // distinct: {a, a} would accept an object holding a and b.
  if (object->size() != keys.size()) return refuse("{} has an invalid object shape", name);
  for (std::string_view key : keys) {
    if (object->find(key) == nullptr) return refuse("{} has an invalid object shape", name);
  }
  return object;
}

WireResult<const WireObject*> exact_object(const WireValue& value,
                                           std::initializer_list<std::string_view> keys,
                                           std::string_view name) {
  // The span borrows the caller's list for this call only; the result points into `value`, not
  // into the keys.
  return exact_object(value, std::span<const std::string_view>(keys.begin(), keys.size()), name);
}

WireResult<const WireValue*> field(const WireObject& object, std::string_view key) {
  const WireValue* found = object.find(key);
  if (found == nullptr) return refuse("missing {}", key);
  return found;
}

WireResult<std::span<const WireValue>> array(const WireValue& value, std::string_view name) {
  const WireValue::Array* items = value.as_array();
  if (items == nullptr) return refuse("{} must be an array", name);
  return std::span<const WireValue>(*items);
}

WireResult<std::string_view> string(const WireValue& value, std::string_view name) {
  const WireValue::Text* text = value.as_text();
  if (text == nullptr) return refuse("{} must be a string", name);
  return std::string_view(*text);
}

WireResult<std::string_view> nonempty_string(const WireValue& value, std::string_view name) {
  auto text = string(value, name);
  // A value that is not a string skips this test and keeps the error from `string`.
  if (text && text->empty()) return refuse("{} must be a non-empty string", name);
  return text;
}

WireResult<Digest> digest(const WireValue& value, std::string_view name) {
  auto text = string(value, name);
  if (!text) return std::unexpected(std::move(text).error());
  auto parsed = Digest::parse(*text);
  if (!parsed) return refuse("{} is not a lowercase SHA-256 digest", name);
  return std::move(*parsed);
}

WireResult<std::optional<Digest>> optional_digest(const WireValue& value, std::string_view name) {
  // Null is a success holding an empty optional, so callers test the result first and the optional
  // second.
  if (value.is_null()) return std::optional<Digest>();
  auto parsed = digest(value, name);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return std::optional<Digest>(std::move(*parsed));
}

WireResult<std::vector<Digest>> digests(const WireValue& value, std::string_view name,
                                        std::string_view element_name) {
  auto items = array(value, name);
  if (!items) return std::unexpected(std::move(items).error());
  std::vector<Digest> list;
  list.reserve(items->size());
  for (const WireValue& item : *items) {
    auto parsed = digest(item, element_name);
    // One bad element discards the whole list; the message carries `element_name` but not the
    // position.
    if (!parsed) return std::unexpected(std::move(parsed).error());
    list.push_back(std::move(*parsed));
  }
  return list;
}

WireResult<std::uint64_t> nonnegative(const WireValue& value, std::string_view name) {
  const WireValue::Integer* integer = value.as_integer();
  // Refusing negatives keeps the cast exact; -1 would otherwise become 18446744073709551615.
  if (integer == nullptr || *integer < 0) return refuse("{} must be a non-negative integer", name);
  return static_cast<std::uint64_t>(*integer);
}

WireResult<WireValue> wire_integer(std::uint64_t value, std::string_view name) {
  // 9223372036854775807 passes; one more would turn negative in the cast, and `nonnegative` would
  // refuse it on reading.
  if (value > kMaxWireInteger) return refuse("{} exceeds the signed 64-bit wire range", name);
  return WireResult<WireValue>(std::in_place, static_cast<WireValue::Integer>(value));
}

WireValue digest_value(const Digest& digest) { return WireValue(std::string(digest.text())); }

WireValue optional_digest_value(const std::optional<Digest>& digest) {
  return digest ? digest_value(*digest) : WireValue();
}

WireValue digests_value(std::span<const Digest> digests) {
  WireValue::Array items;
  items.reserve(digests.size());
  for (const Digest& digest : digests) items.push_back(digest_value(digest));
  return WireValue(std::move(items));
}

WireResult<wire::Bytes> base64_bytes(const WireValue& value, std::string_view name) {
  auto text = string(value, name);
  if (!text) return std::unexpected(std::move(text).error());
  auto bytes = wire::decode_standard_base64(*text);
  // The decoder's own error is replaced by one that names the field.
  if (!bytes) return refuse("{} is not canonical base64", name);
  return std::move(*bytes);
}

WireValue base64_value(wire::ByteView bytes) {
  return WireValue(wire::encode_standard_base64(bytes));
}

WireResult<void> check_format(const WireValue& value) {
  const WireValue::Integer* format = value.as_integer();
  if (format == nullptr) return refuse("wire format version must be an integer");
  // An integer such as 3 gets its own error variant carrying the number, so callers can tell
  // another format from a malformed record.
  if (*format != kRecordFormat) return std::unexpected(WireError::unsupported_format(*format));
  return {};
}

Digest content_digest(wire::ByteView bytes) { return Digest::of(bytes); }

WireResult<void> verify_content_name(const Digest& name, wire::ByteView bytes) {
  // The digest is recomputed over the bytes as given, so pass them exactly as fetched, not
  // re-encoded.
  if (content_digest(bytes) != name) {
    return refuse("content-addressed object digest disagrees with its name");
  }
  return {};
}

}  // namespace quillmere::wire_records
