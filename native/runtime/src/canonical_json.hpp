// Canonical JSON: the one written form of every stored record. No whitespace, object keys in
// ascending byte order, integers only, one fixed spelling of every string; so a record's bytes
// follow from its content alone and its SHA-256 can name it.
//
// `WireValue` is a plain value (null, text, 64-bit integer, array, object). The writer cannot
// fail. The reader accepts exactly the bytes the writer would produce for the value they spell and
// nothing else; the first fault ends the read and no partial value escapes. Everything here is
// stateless apart from a `JsonParser` object, which belongs to its caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire.hpp"

namespace quillmere {

class WireValue;
struct WireEntry;

// Keys are unique and kept sorted by their bytes.
class WireObject {
 public:
  using const_iterator = std::vector<WireEntry>::const_iterator;

  WireObject();
  // A repeated key keeps its first value.
  WireObject(std::initializer_list<WireEntry> entries);
  WireObject(const WireObject&);
  WireObject(WireObject&&) noexcept;
  WireObject& operator=(const WireObject&);
  WireObject& operator=(WireObject&&) noexcept;
  ~WireObject();

  // Adds the entry unless the key is present; returns whether it was added.
  bool insert(std::string key, WireValue value);
  void insert_or_assign(std::string key, WireValue value);

  const WireValue* find(std::string_view key) const;
  WireValue* find(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  // Entries in ascending key order.
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const WireObject& other) const;

 private:
  friend class JsonParser;

  std::vector<WireEntry> entries_;
};

class WireValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Text = std::string;
  using Integer = std::int64_t;
  using Array = std::vector<WireValue>;
  using Object = WireObject;
  using Storage = std::variant<Null, Text, Integer, Array, Object>;

  enum class Kind : std::uint8_t { Null, Text, Integer, Array, Object };

  WireValue() = default;  // null
  WireValue(Null) {}
  explicit WireValue(Text text) : storage_(std::move(text)) {}
  explicit WireValue(Integer value) : storage_(value) {}
  explicit WireValue(Array items) : storage_(std::move(items)) {}
  explicit WireValue(Object object) : storage_(std::move(object)) {}

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // The content when the value is of that variant, otherwise null.
  const Text* as_text() const { return std::get_if<Text>(&storage_); }
  Text* as_text() { return std::get_if<Text>(&storage_); }
  const Integer* as_integer() const { return std::get_if<Integer>(&storage_); }
  const Array* as_array() const { return std::get_if<Array>(&storage_); }
  Array* as_array() { return std::get_if<Array>(&storage_); }
  const Object* as_object() const { return std::get_if<Object>(&storage_); }
  Object* as_object() { return std::get_if<Object>(&storage_); }

  const Storage& storage() const { return storage_; }
  Storage& storage() { return storage_; }

  bool operator==(const WireValue& other) const { return storage_ == other.storage_; }

 private:
  Storage storage_;
};

struct WireEntry {
  std::string key;
  WireValue value;

  bool operator==(const WireEntry&) const = default;
};

inline WireObject::WireObject() = default;
inline WireObject::WireObject(const WireObject&) = default;
inline WireObject::WireObject(WireObject&&) noexcept = default;
inline WireObject& WireObject::operator=(const WireObject&) = default;
inline WireObject& WireObject::operator=(WireObject&&) noexcept = default;
inline WireObject::~WireObject() = default;
inline std::size_t WireObject::size() const { return entries_.size(); }
inline bool WireObject::empty() const { return entries_.empty(); }
inline WireObject::const_iterator WireObject::begin() const { return entries_.begin(); }
inline WireObject::const_iterator WireObject::end() const { return entries_.end(); }
inline bool WireObject::operator==(const WireObject& other) const {
  return entries_ == other.entries_;
}

// The canonical bytes of a value.
wire::Bytes canonical_json(const WireValue& value);
// Appends the canonical bytes of a value.
void write_canonical(const WireValue& value, wire::Bytes& out);
// Appends one JSON string in canonical form, quotes included.
void write_json_string(std::string_view text, wire::Bytes& out);
// Appends one integer in canonical form.
void write_canonical_integer(WireValue::Integer value, wire::Bytes& out);
// Appends what comes before an object entry's value: `{` before the first key, `,` before any
// other, then the key and `:`.
void write_object_key(std::string_view name, bool first, wire::Bytes& out);
// Appends the end of an object, `{}` when it got no key.
void write_object_end(bool empty, wire::Bytes& out);

// Appends an array of `count` items; `write_item(i)` appends item `i` to `out`.
template <typename WriteItem>
void write_canonical_array(std::size_t count, wire::Bytes& out, WriteItem&& write_item) {
  out.push_back('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    write_item(i);
  }
  out.push_back(']');
}

// Writes one object in canonical form straight into `out`, for records too large to build as a
// tree first. The caller gives the keys in ascending byte order, which canonical form requires;
// the writer does not sort them.
class CanonicalObjectWriter {
 public:
  explicit CanonicalObjectWriter(wire::Bytes& out) : out_(out) {}

  // Writes the key; the caller writes its value next, into the bytes returned.
  wire::Bytes& key(std::string_view name);
  void value(std::string_view name, const WireValue& value) { write_canonical(value, key(name)); }
  void text(std::string_view name, std::string_view text) { write_json_string(text, key(name)); }
  void integer(std::string_view name, WireValue::Integer value) {
    write_canonical_integer(value, key(name));
  }
  void null(std::string_view name);
  // Closes the object; nothing is written through the writer afterwards.
  void finish();

 private:
  wire::Bytes& out_;
  bool first_ = true;
};

// The value the bytes spell, when they are exactly its canonical form; otherwise `InvalidJson`,
// `DuplicateKey` or `NonCanonicalJson`.
WireResult<WireValue> decode_canonical_json(wire::ByteView bytes);
WireResult<WireValue> decode_canonical_json(std::string_view bytes);
// As `decode_canonical_json`, for a record whose large values the caller does not need: the
// values of the top-level object's `skipped_keys` are checked as thoroughly but not built, and
// each stands as an empty value of its kind (text, array or object; a scalar as it is).
WireResult<WireValue> decode_canonical_json_skipping(wire::ByteView bytes,
                                                     std::span<const std::string_view> skipped_keys);

// The reader's steps over a text that is already known to be valid UTF-8 (the caller keeps the
// text alive). It never skips whitespace and reads forms the writer never produces (escaped '/',
// keys out of order, "-0", ...); `canonical()` says whether everything read so far was written
// the canonical way.
class JsonParser {
 public:
  static constexpr std::size_t kMaxDepth = 128;

  explicit JsonParser(std::string_view input,
                      std::span<const std::string_view> skipped_keys = {})
      : input_(input), skipped_keys_(skipped_keys) {}

  // One value starting at the current position; containers nested `depth` deep.
  WireResult<WireValue> parse_value(std::size_t depth);
  // One string starting at its opening quote.
  WireResult<std::string> parse_string();

  std::size_t position() const { return position_; }
  bool canonical() const { return canonical_; }

 private:
  // These record the first failure in `error_` and return false; the caller then unwinds.
  bool read_value(std::size_t depth, WireValue& out);
  // Without an output the string is checked and skipped.
  bool read_string(std::string* out);
  bool read_integer(WireValue& out);
  bool read_array(std::size_t depth, WireValue& out);
  bool read_object(std::size_t depth, WireValue& out);
  // Check a value as the readers above do without building it; `kind` becomes an empty value of
  // its kind.
  bool skip_value(std::size_t depth, WireValue& kind);
  bool skip_array(std::size_t depth);
  bool skip_object(std::size_t depth);
  bool fail_json(const char* reason);

  std::string_view input_;
  // Keys of the top-level object whose values are skipped.
  std::span<const std::string_view> skipped_keys_;
  std::size_t position_ = 0;
  bool canonical_ = true;
  std::optional<WireError> error_;
};

}  // namespace quillmere
