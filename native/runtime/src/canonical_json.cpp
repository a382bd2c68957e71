/*
 * Turns value trees into one fixed JSON spelling and reads such bytes back in a single forward
 * pass. Writing appends to a caller's byte buffer and relies on object entries being stored
 * sorted, so it never sorts. Reading moves one shared position through the input; a broken rule
 * stores an error and unwinds through false returns, while a legal but unusual spelling only
 * clears a flag. The decode functions check UTF-8 first, then parse, then refuse leftover input,
 * and look at that flag last. Values under chosen top-level keys can be checked without being
 * built.
 */
#include "canonical_json.hpp"
#include "canonical_json_bytes.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <set>
#include <utility>

namespace quillmere {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

using canonical_json_bytes::is_digit;
using canonical_json_bytes::plain_string_end;

// The short escape the writer uses for a control character, or 0 when it writes \u00XX.
constexpr char short_escape(unsigned code_point) {
  switch (code_point) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0a: return 'n';
    case 0x0c: return 'f';
    case 0x0d: return 'r';
    default: return 0;
  }
}

// The data must not lie inside out, because growing out may move its storage while the bytes are
// being copied.
inline void append(wire::Bytes& out, const char* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

inline void append(wire::Bytes& out, std::string_view text) { append(out, text.data(), text.size()); }

// Splits the code point into six-bit groups, lowest group last. U+00E9 takes the two-byte branch:
// 0xe9 >> 6 is 3, giving 0xc3, and 0xe9 & 0x3f is 0x29, giving 0xa9. The caller must already have
// refused surrogates, which this function would encode without complaint.
void append_utf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    // A \u escape names at most U+FFFF, and never a surrogate.
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

// Lets lower_bound search by a bare key without building an entry. std::string compares chars as
// unsigned bytes, so keys with non-ASCII characters also follow byte order.
bool key_less(const WireEntry& entry, std::string_view key) { return entry.key < key; }

}  // namespace

// ---- WireObject

WireObject::WireObject(std::initializer_list<WireEntry> entries) {
  entries_.reserve(entries.size());
  // The elements of an initializer_list are const, so each key and value is copied. Going through
  // insert sorts the entries whatever order the list has.
  for (const WireEntry& entry : entries) insert(entry.key, entry.value);
}

bool WireObject::insert(std::string key, WireValue value) {
  // A key above the last one can be appended without a search, so filling an object in ascending
  // order stays cheap. An equal key fails this test and is caught as present below.
  if (entries_.empty() || entries_.back().key < key) {
    entries_.push_back(WireEntry{std::move(key), std::move(value)});
    return true;
  }
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  if (at != entries_.end() && at->key == key) return false;
  // The iterator marks the first entry whose key is not less than the new one, so inserting in
  // front of it keeps the order that find and the writer depend on.
  entries_.insert(at, WireEntry{std::move(key), std::move(value)});
  return true;
}

void WireObject::insert_or_assign(std::string key, WireValue value) {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  if (at != entries_.end() && at->key == key) {
    // Only the value changes; the key stays in place, so the order holds.
    at->value = std::move(value);
  } else {
    entries_.insert(at, WireEntry{std::move(key), std::move(value)});
  }
}

// The pointer leads into the entry vector, so a later insertion may leave it dangling.
const WireValue* WireObject::find(std::string_view key) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  return at != entries_.end() && at->key == key ? &at->value : nullptr;
}

// Gives write access to the value but not to the key, so a caller cannot disturb the sort order
// through it.
WireValue* WireObject::find(std::string_view key) {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  return at != entries_.end() && at->key == key ? &at->value : nullptr;
}

// ---- Writing

void write_json_string(std::string_view text, wire::Bytes& out) {
  out.push_back('"');
  const char* data = text.data();
  // Start of the content not yet copied. For the text a"b the scan stops at 1, copies a, moves
  // run_start to 2 and writes the escaped quote; the next scan reaches the end and the b goes out
  // after the loop.
  std::size_t run_start = 0;
  // Runs of plain content are found a word at a time and copied whole.
  for (std::size_t i = plain_string_end(text, 0); i < text.size();
       i = plain_string_end(text, run_start)) {
    const char c = data[i];
    append(out, data + run_start, i - run_start);
    run_start = i + 1;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      // Quote and backslash stand for themselves after the backslash, so they need no entry in
      // short_escape.
      out.push_back(static_cast<std::uint8_t>(c));
    } else if (const char letter = short_escape(static_cast<unsigned char>(c))) {
      out.push_back('\\');
      out.push_back(static_cast<std::uint8_t>(letter));
    } else {
      const auto byte = static_cast<unsigned char>(c);
      const char escape[6] = {'\\', 'u', '0', '0', kLowerHex[byte >> 4], kLowerHex[byte & 0x0f]};
      append(out, escape, sizeof escape);
    }
  }
  append(out, data + run_start, text.size() - run_start);
  out.push_back('"');
}

void write_canonical_integer(WireValue::Integer value, wire::Bytes& out) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars always has
  // room and its error code need not be checked.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  append(out, digits, static_cast<std::size_t>(written.ptr - digits));
}

void write_canonical(const WireValue& value, wire::Bytes& out) {
  // The kind is the index of the active variant alternative, so the matching as_ accessor cannot
  // return null here. This holds only while the Kind enumerators and the Storage alternatives are
  // listed in the same order.
  switch (value.kind()) {
    case WireValue::Kind::Null:
      append(out, "null");
      return;
    case WireValue::Kind::Text:
      write_json_string(*value.as_text(), out);
      return;
    case WireValue::Kind::Integer:
      write_canonical_integer(*value.as_integer(), out);
      return;
    case WireValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const WireValue& item : *value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical(item, out);
      }
      out.push_back(']');
      return;
    }
    case WireValue::Kind::Object: {
      out.push_back('{');
      bool first = true;
      // Entries are visited in stored order, which WireObject keeps ascending; that alone puts the
      // keys in canonical order.
      for (const WireEntry& entry : *value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(entry.key, out);
        out.push_back(':');
        write_canonical(entry.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

void write_object_key(std::string_view name, bool first, wire::Bytes& out) {
  // Keys are nearly always short names needing no escape: those go out with their punctuation
  // in one copy.
  constexpr std::size_t kShortKey = 28;
  if (name.size() <= kShortKey && plain_string_end(name, 0) == name.size()) {
    // The four extra bytes hold the brace or comma, two quotes and the colon. A first key id gives
    // {"id": which is 2 + 4 = 6 bytes.
    char framed[kShortKey + 4];
    framed[0] = first ? '{' : ',';
    framed[1] = '"';
    std::memcpy(framed + 2, name.data(), name.size());
    framed[name.size() + 2] = '"';
    framed[name.size() + 3] = ':';
    append(out, framed, name.size() + 4);
    return;
  }
  out.push_back(first ? '{' : ',');
  write_json_string(name, out);
  out.push_back(':');
}

void write_object_end(bool empty, wire::Bytes& out) {
  // The opening brace is written together with the first key, so an object without keys still
  // lacks it at this point.
  if (empty) out.push_back('{');
  out.push_back('}');
}

wire::Bytes& CanonicalObjectWriter::key(std::string_view name) {
  // The exchange passes on the old flag and clears it in one step, so the first key gets the brace
  // and later ones get a comma.
  write_object_key(name, std::exchange(first_, false), out_);
  return out_;
}

void CanonicalObjectWriter::null(std::string_view name) { append(key(name), "null"); }

// If first_ is still true, no key was written and both braces go out here.
void CanonicalObjectWriter::finish() { write_object_end(first_, out_); }

wire::Bytes canonical_json(const WireValue& value) {
  wire::Bytes out;
  write_canonical(value, out);
  return out;
}

// ---- Reading

WireResult<WireValue> JsonParser::parse_value(std::size_t depth) {
  WireValue value;
  // Each false return from a reading or skipping method follows an assignment to error_, so the
  // dereference is valid. The half-built value is dropped here, and position_ stays where reading
  // stopped.
  if (!read_value(depth, value)) return std::unexpected(std::move(*error_));
  return value;
}

WireResult<std::string> JsonParser::parse_string() {
  std::string text;
  if (!read_string(&text)) return std::unexpected(std::move(*error_));
  return text;
}

// Returns false every time, so a caller can record the reason and leave in one return statement.
bool JsonParser::fail_json(const char* reason) {
  error_ = WireError::invalid_json(reason);
  return false;
}

// Picks the reader from the first character without consuming it. The depth is the number of
// containers already open around this value and matters only to arrays and objects.
bool JsonParser::read_value(std::size_t depth, WireValue& out) {
  if (position_ >= input_.size()) return fail_json("unexpected end of input");
  const char c = input_[position_];
  switch (c) {
    case '"':
      // The string is decoded directly into the storage of out, which avoids a temporary and a
      // move.
      return read_string(&out.storage().emplace<WireValue::Text>());
    case 'n':
      // substr stops at the end of the input, so a cut-off nul simply fails to match. Characters
      // straight after null are left for the caller, which refuses them as a separator or as
      // trailing input.
      if (input_.substr(position_, 4) != "null") return fail_json("unexpected token");
      position_ += 4;
      out = WireValue();
      return true;
    case 't':
    case 'f':
      return fail_json("booleans are not wire values");
    case '[':
      return read_array(depth, out);
    case '{':
      return read_object(depth, out);
    default:
      if (c == '-' || is_digit(c)) return read_integer(out);
      return fail_json("unexpected value");
  }
}

bool JsonParser::read_integer(WireValue& out) {
  const std::size_t size = input_.size();
  const std::size_t start = position_;
  if (input_[position_] == '-') ++position_;
  if (position_ >= size) return fail_json("unexpected end of input");
  if (!is_digit(input_[position_])) return fail_json("invalid integer");
  // A leading zero ends the number. For 012 the value read is 0 and 12 stays unread, so the caller
  // fails on the next character.
  if (input_[position_] == '0') {
    ++position_;
  } else {
    while (position_ < size && is_digit(input_[position_])) ++position_;
  }
  if (position_ < size) {
    const char next = input_[position_];
    // Without this test 1.5 would read as 1 and fail later with a less telling reason.
    if (next == '.' || next == 'e' || next == 'E') return fail_json("floats are not wire values");
  }
  std::int64_t value = 0;
  const char* first = input_.data() + start;
  const char* last = input_.data() + position_;
  // The syntax has been checked above, so the range is all that can fail: 9223372036854775807
  // passes, 9223372036854775808 does not.
  if (std::from_chars(first, last, value).ec != std::errc{}) {
    return fail_json("integer is outside signed 64-bit range");
  }
  if (value == 0 && *first == '-') canonical_ = false;  // the writer never signs zero
  out.storage().emplace<WireValue::Integer>(value);
  return true;
}

bool JsonParser::read_string(std::string* out) {
  const std::size_t size = input_.size();
  const char* data = input_.data();
  if (position_ >= size) return fail_json("unexpected end of input");
  if (data[position_] != '"') return fail_json("unexpected token");
  ++position_;
  // Without an output the string is only checked, as a skipped value needs.
  std::string discarded;
  // Escapes below can push to text without asking whether an output was given. When skipping,
  // plain runs are not copied, so discarded collects only the decoded escapes.
  std::string& text = out != nullptr ? *out : discarded;
  text.clear();
  while (true) {
    const std::size_t run_end = canonical_json_bytes::plain_string_end(input_, position_);
    if (out != nullptr) text.append(data + position_, run_end - position_);
    position_ = run_end;
    if (position_ >= size) return fail_json("unexpected end of input");
    const char c = data[position_];
    if (c == '"') {
      ++position_;
      return true;
    }
    // The scan stops at a quote, a backslash or a control character; the first two are ruled out
    // by now.
    if (c != '\\') return fail_json("unescaped control character");
    ++position_;
    if (position_ >= size) return fail_json("unexpected end of input");
    const char escape = data[position_++];
    switch (escape) {
      case '"': text.push_back('"'); break;
      case '\\': text.push_back('\\'); break;
      case '/':
        text.push_back('/');
        canonical_ = false;  // the writer never escapes '/'
        break;
      case 'b': text.push_back('\b'); break;
      case 'f': text.push_back('\f'); break;
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      case 'u': {
        unsigned code_point = 0;
        bool lower_case = true;
        for (int k = 0; k < 4; ++k) {
          if (position_ >= size) return fail_json("unexpected end of input");
          const char h = data[position_];
          unsigned digit;
          if (h >= '0' && h <= '9') {
            digit = static_cast<unsigned>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            digit = static_cast<unsigned>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            digit = static_cast<unsigned>(h - 'A' + 10);
            lower_case = false;
          } else {
            return fail_json("invalid Unicode escape");
          }
          // Each digit shifts the earlier ones up by four bits, so 00e9 grows through 0, 0, 0xe to
          // 0xe9 and four digits cannot exceed 0xffff.
          code_point = code_point << 4 | digit;
          ++position_;
        }
        // Surrogate halves are refused even as a well-formed pair; characters above U+FFFF have to
        // appear as plain UTF-8.
        if (code_point >= 0xd800 && code_point <= 0xdfff) return fail_json("invalid Unicode scalar");
        append_utf8(text, code_point);
        // The writer uses \u only for control characters without a short escape, in lower case.
        if (code_point >= 0x20 || short_escape(code_point) != 0 || !lower_case) canonical_ = false;
        break;
      }
      default:
        return fail_json("invalid string escape");
    }
  }
}

bool JsonParser::read_array(std::size_t depth, WireValue& out) {
  // The outermost container has depth 0, so 128 nested containers pass and the next one fails.
  // This bounds the recursion, and with it the stack use, whatever the input.
  if (depth >= kMaxDepth) return fail_json("JSON nesting exceeds the depth limit");
  ++position_;
  auto& items = out.storage().emplace<WireValue::Array>();
  const std::size_t size = input_.size();
  // The empty array is settled before the loop, so the loop can demand a value after each comma;
  // [1,] therefore fails in read_value.
  if (position_ < size && input_[position_] == ']') {
    ++position_;
    return true;
  }
  while (true) {
    // The element is added as null first and then filled in place. The vector grows only between
    // elements, so the reference given to read_value stays valid throughout the call.
    items.emplace_back();
    if (!read_value(depth + 1, items.back())) return false;
    if (position_ >= size) return fail_json("unexpected end of input");
    const char separator = input_[position_++];
    if (separator == ']') return true;
    if (separator != ',') return fail_json("invalid array separator");
  }
}

bool JsonParser::read_object(std::size_t depth, WireValue& out) {
  if (depth >= kMaxDepth) return fail_json("JSON nesting exceeds the depth limit");
  ++position_;
  // Entries are appended directly, past the ordering done by WireObject::insert. Until the sort at
  // the end, the object may be out of order and must not be searched.
  auto& entries = out.storage().emplace<WireValue::Object>().entries_;
  const std::size_t size = input_.size();
  if (position_ < size && input_[position_] == '}') {
    ++position_;
    return true;
  }
  // Canonical input arrives in ascending key order, which makes the duplicate check a comparison
  // with the previous key. Keys out of order are already not canonical but must still be checked
  // for duplicates; only then is a set of the keys kept.
  std::optional<std::set<std::string, std::less<>>> seen;
  while (true) {
    if (position_ >= size) return fail_json("unexpected end of input");
    if (input_[position_] != '"') return fail_json("object key is not a string");
    // This reference lasts until the next emplace_back, which comes only in the next round.
    WireEntry& entry = entries.emplace_back();
    if (!read_string(&entry.key)) return false;
    if (position_ >= size) return fail_json("unexpected end of input");
    if (input_[position_] != ':') return fail_json("unexpected token");
    ++position_;
    // Only the outermost object is matched; the same key deeper down is read in full. The
    // comparison uses the decoded key, after its escapes are resolved.
    const bool skipped = depth == 0 && std::find(skipped_keys_.begin(), skipped_keys_.end(),
                                                 entry.key) != skipped_keys_.end();
    if (!(skipped ? skip_value(depth + 1, entry.value) : read_value(depth + 1, entry.value))) {
      return false;
    }

    bool duplicate = false;
    if (seen) {
      duplicate = !seen->insert(entry.key).second;
    } else if (entries.size() > 1) {
      // While keys rise strictly, one greater than its predecessor is greater than all before it,
      // so comparing with the predecessor is enough.
      const std::string& previous = entries[entries.size() - 2].key;
      if (previous == entry.key) {
        duplicate = true;
      } else if (entry.key < previous) {
        canonical_ = false;
        seen.emplace();
        // The entries already include the current one, so this loop also checks it. For a, c, b
        // the set takes all three; for a, c, a the last insertion fails and reports the duplicate.
        for (const WireEntry& earlier : entries) {
          if (!seen->insert(earlier.key).second) duplicate = true;
        }
      }
    }
    if (duplicate) {
      error_ = WireError::duplicate_key(std::move(entry.key));
      return false;
    }

    if (position_ >= size) return fail_json("unexpected end of input");
    const char separator = input_[position_++];
    if (separator == '}') break;
    if (separator != ',') return fail_json("invalid object separator");
  }
  if (seen) {
    // Restores the sorted order that find relies on. Duplicates were refused above, so no two keys
    // are equal and an unstable sort gives a single possible result.
    std::sort(entries.begin(), entries.end(),
              [](const WireEntry& a, const WireEntry& b) { return a.key < b.key; });
  }
  return true;
}

bool JsonParser::skip_value(std::size_t depth, WireValue& kind) {
  if (position_ >= input_.size()) return fail_json("unexpected end of input");
  switch (input_[position_]) {
    case '"':
      kind.storage().emplace<WireValue::Text>();
      return read_string(nullptr);
    case '[':
      kind.storage().emplace<WireValue::Array>();
      return skip_array(depth);
    case '{':
      kind.storage().emplace<WireValue::Object>();
      return skip_object(depth);
    // Integers, null and the errors for unsupported tokens share the normal reader, so a skipped
    // value fails for the same reasons as a read one.
    default:
      // Scalars cost nothing to build.
      return read_value(depth, kind);
  }
}

bool JsonParser::skip_array(std::size_t depth) {
  if (depth >= kMaxDepth) return fail_json("JSON nesting exceeds the depth limit");
  ++position_;
  const std::size_t size = input_.size();
  if (position_ < size && input_[position_] == ']') {
    ++position_;
    return true;
  }
  // One item serves all elements, since its content is never looked at; nesting and syntax are
  // still checked by the recursion.
  WireValue item;
  while (true) {
    if (!skip_value(depth + 1, item)) return false;
    if (position_ >= size) return fail_json("unexpected end of input");
    const char separator = input_[position_++];
    if (separator == ']') return true;
    if (separator != ',') return fail_json("invalid array separator");
  }
}

bool JsonParser::skip_object(std::size_t depth) {
  if (depth >= kMaxDepth) return fail_json("JSON nesting exceeds the depth limit");
  ++position_;
  const std::size_t size = input_.size();
  if (position_ < size && input_[position_] == '}') {
    ++position_;
    return true;
  }
  // The keys alone are kept, for the same order and duplicate checks as a read object.
  std::vector<std::string> keys;
  bool ordered = true;
  WireValue item;
  while (true) {
    if (position_ >= size) return fail_json("unexpected end of input");
    if (input_[position_] != '"') return fail_json("object key is not a string");
    std::string& key = keys.emplace_back();
    if (!read_string(&key)) return false;
    if (position_ >= size) return fail_json("unexpected end of input");
    if (input_[position_] != ':') return fail_json("unexpected token");
    ++position_;
    if (!skip_value(depth + 1, item)) return false;

    bool duplicate = false;
    if (keys.size() > 1) {
      const std::string& previous = keys[keys.size() - 2];
      // Once a key falls out of order the flag stays false, because being above the predecessor no
      // longer proves that a key is new.
      if (ordered && key < previous) {
        ordered = false;
        canonical_ = false;
      }
      // The range ends before the current key, which would otherwise match itself. For b, a, b the
      // last key is above its predecessor a, yet the count over b and a finds one match.
      duplicate = ordered ? key == previous
                          : std::count(keys.begin(), keys.end() - 1, key) != 0;
    }
    if (duplicate) {
      error_ = WireError::duplicate_key(std::move(key));
      return false;
    }

    if (position_ >= size) return fail_json("unexpected end of input");
    const char separator = input_[position_++];
    if (separator == '}') return true;
    if (separator != ',') return fail_json("invalid object separator");
  }
}

namespace {

WireResult<WireValue> decode_checked(std::string_view bytes,
                                     std::span<const std::string_view> skipped_keys) {
  // This must come first: the parser copies plain runs without examining their encoding.
  if (!is_valid_utf8(bytes)) return std::unexpected(WireError::invalid_json("input is not UTF-8"));
  JsonParser parser(bytes, skipped_keys);
  auto value = parser.parse_value(0);
  if (!value) return value;
  // Whitespace is never skipped, so even a single newline after the value counts as trailing
  // input.
  if (parser.position() != bytes.size()) {
    return std::unexpected(WireError::invalid_json("trailing input"));
  }
  // The parser tracks every spelling the writer would not produce, which spares writing the value
  // again to compare it with the input.
  if (!parser.canonical()) return std::unexpected(WireError::non_canonical_json());
  return value;
}

// Only reinterprets the bytes as characters, so the view is valid no longer than they are. Decoded
// values hold their own strings and do not depend on it.
std::string_view as_text(wire::ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

WireResult<WireValue> decode_canonical_json(std::string_view bytes) {
  // An empty key list means that nothing is skipped and the whole value is built.
  return decode_checked(bytes, {});
}

WireResult<WireValue> decode_canonical_json(wire::ByteView bytes) {
  return decode_checked(as_text(bytes), {});
}

WireResult<WireValue> decode_canonical_json_skipping(
    wire::ByteView bytes, std::span<const std::string_view> skipped_keys) {
  // Skipped texts, arrays and objects come back empty, so writing the result out again would lose
  // their content.
  return decode_checked(as_text(bytes), skipped_keys);
}

}  // namespace quillmere
