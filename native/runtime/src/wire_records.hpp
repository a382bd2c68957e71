// The records the engine stores as named objects (remote head, chunks, manifests, revisions,
// recipes, ancestry proofs, and the branch's own records) and the field rules they all share.
//
// Every record is one canonical-JSON object with exactly the keys its format names: an encoder
// builds a `WireValue` object and lets the canonical writer order the keys; a decoder parses with
// the canonical reader (so every record has one accepted byte form), checks the key set, then reads
// the fields in the order its format lists them and returns the first failure. Nothing is partially
// decoded. Every refusal of a field rule is `InvalidRecord` whose message starts with the display
// name the record codec gives the field ("head epoch", "piece digest", ...).
//
// Everything here is a pure function: any thread may call it.
//
// This header holds the field rules; each record's types and codec live beside it in
// wire_records_<record>.hpp/.cpp and build on these rules.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical_json.hpp"
#include "domain.hpp"
#include "wire.hpp"

namespace quillmere::wire_records {

// ---- Field rules ----------------------------------------------------------------------------

// The largest count a record can carry: counters are unsigned in memory, signed on the wire.
inline constexpr std::uint64_t kMaxWireInteger = 9223372036854775807ULL;
// The "format" of the chunk, manifest and ancestry-proof records.
inline constexpr std::int64_t kRecordFormat = 2;

// Keys that several records share.
inline constexpr std::string_view kFormatKey = "format";
inline constexpr std::string_view kRootKey = "root";

// `InvalidRecord` carrying a copy of the text.
WireError invalid(std::string_view message);
// `invalid` as a failed result, for a codec's early returns.
std::unexpected<WireError> refuse(std::string_view message);
// As `refuse`, with the message formatted from `format` and `args`.
template <typename... Args>
  requires(sizeof...(Args) > 0)
std::unexpected<WireError> refuse(fmt::format_string<Args...> format, Args&&... args) {
  return refuse(fmt::format(format, std::forward<Args>(args)...));
}

// The object, when `value` is one holding exactly `keys` (distinct, in any order): "{name} must be
// an object", "{name} has an invalid object shape". The pointer is never null and points into
// `value`.
WireResult<const WireObject*> exact_object(const WireValue& value,
                                           std::span<const std::string_view> keys,
                                           std::string_view name);
WireResult<const WireObject*> exact_object(const WireValue& value,
                                           std::initializer_list<std::string_view> keys,
                                           std::string_view name);

// The value under `key`, or "missing {key}". Points into `object`.
WireResult<const WireValue*> field(const WireObject& object, std::string_view key);

// The elements of an array, or "{name} must be an array". Views into `value`.
WireResult<std::span<const WireValue>> array(const WireValue& value, std::string_view name);

// The text of a string, or "{name} must be a string". Views into `value`.
WireResult<std::string_view> string(const WireValue& value, std::string_view name);
// As `string`, and "{name} must be a non-empty string" for "".
WireResult<std::string_view> nonempty_string(const WireValue& value, std::string_view name);

// A digest of its own (independent of `value`): "{name} must be a string", "{name} is not a
// lowercase SHA-256 digest".
WireResult<Digest> digest(const WireValue& value, std::string_view name);
// JSON null is no digest; anything else is read by `digest`.
WireResult<std::optional<Digest>> optional_digest(const WireValue& value, std::string_view name);
// An array of digests: "{name} must be an array", then each element read by `digest` as
// `element_name`.
WireResult<std::vector<Digest>> digests(const WireValue& value, std::string_view name,
                                        std::string_view element_name);

// An integer of 0 or more, or "{name} must be a non-negative integer".
WireResult<std::uint64_t> nonnegative(const WireValue& value, std::string_view name);
// The count as a wire integer, or "{name} exceeds the signed 64-bit wire range" above 2^63 - 1.
WireResult<WireValue> wire_integer(std::uint64_t value, std::string_view name);

// The digest's text as a string value.
WireValue digest_value(const Digest& digest);
// The digest's text as a string value, or JSON null.
WireValue optional_digest_value(const std::optional<Digest>& digest);
// The digests as an array of string values, in order.
WireValue digests_value(std::span<const Digest> digests);

// The bytes of a canonical standard Base64 string: "{name} must be a string", "{name} is not
// canonical base64".
WireResult<wire::Bytes> base64_bytes(const WireValue& value, std::string_view name);
// The bytes as a canonical standard Base64 string value.
WireValue base64_value(wire::ByteView bytes);

// The "format" of a chunk, manifest or ancestry proof must be the integer 2: "wire format version
// must be an integer", otherwise `UnsupportedFormat` carrying the integer found.
WireResult<void> check_format(const WireValue& value);

// The name of a content-addressed record: the digest of exactly the bytes stored.
Digest content_digest(wire::ByteView bytes);
// Checks fetched bytes against the name they were fetched by: "content-addressed object digest
// disagrees with its name".
WireResult<void> verify_content_name(const Digest& name, wire::ByteView bytes);

}  // namespace quillmere::wire_records
