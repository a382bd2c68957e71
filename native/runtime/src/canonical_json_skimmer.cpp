/*
 * Checks a canonical JSON document a byte or a string run at a time while it arrives in parts, and
 * copies out everything except the skipped values. feed validates UTF-8 across part boundaries,
 * then scan drives state_; start_value and value_ended bracket every value and compare the depth
 * of containers_ to tell when a skipped value or sink element closes. Members hold whatever is
 * needed to resume in the middle of a token, whereas kept_from_ and element_from_ are offsets into
 * the current part, so feed resets them and flushes open ranges before returning. finish must
 * follow the last feed, because a top-level integer has no closing byte.
 */
#include "canonical_json_skimmer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "canonical_json.hpp"
#include "canonical_json_bytes.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace {

using canonical_json_bytes::is_digit;
using canonical_json_bytes::plain_string_end;

// The character a short escape stands for, or 0 when the writer never writes that escape.
constexpr char short_escaped(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// Whether the writer spells this code point as \u00XX: a control character without a short
// escape.
constexpr bool written_as_unicode_escape(unsigned code_point) {
  if (code_point >= 0x20) return false;
  switch (code_point) {
    case 0x08:
    case 0x09:
    case 0x0a:
    case 0x0c:
    case 0x0d:
      return false;
    default:
      return true;
  }
}

// The length of the UTF-8 sequence a lead byte starts; 1 for a byte that starts none, which the
// validator then refuses.
constexpr std::size_t sequence_length(std::uint8_t lead) {
  if (lead >= 0xc0 && lead < 0xe0) return 2;
  if (lead >= 0xe0 && lead < 0xf0) return 3;
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  return 1;
}

}  // namespace

void CanonicalJsonSkimmer::feed(std::span<const std::uint8_t> part) {
  if (state_ == State::Refused) return;
  // The whole part is validated before any of it is scanned, so a part that fails here adds
  // nothing to kept_ and sends nothing to the sink.
  if (!check_utf8(part)) return refuse();
  const std::string_view text(reinterpret_cast<const char*>(part.data()), part.size());
  // A kept range or an element left open by the previous part continues at byte 0 of this one.
  kept_from_ = 0;
  element_from_ = 0;
  part_ = text;
  scan(text);
  if (state_ == State::Refused) return;
  // While a value is being skipped there is no tail to keep: start_value already appended the
  // bytes in front of it.
  if (!skipping_) kept_.append(text.substr(kept_from_));
  if (element_depth_) sink_->element_bytes(text.substr(element_from_));
}

std::optional<std::string> CanonicalJsonSkimmer::finish() {
  // A top-level integer ends with the document.
  if (state_ == State::Integer && containers_.empty()) {
    state_ = end_integer() ? State::Done : State::Refused;
  }
  if (state_ != State::Done || !utf8_carry_.empty()) return std::nullopt;
  // The text is moved out, so only the first call can be relied on to return the document.
  return std::move(kept_);
}

// The carry serves validation alone: scan still sees a split character's bytes in the parts they
// arrived in.
bool CanonicalJsonSkimmer::check_utf8(std::span<const std::uint8_t> part) {
  std::size_t used = 0;
  if (!utf8_carry_.empty()) {
    const std::size_t length = sequence_length(utf8_carry_.front());
    while (utf8_carry_.size() < length && used < part.size()) utf8_carry_.push_back(part[used++]);
    if (utf8_carry_.size() < length) return true;
    if (!is_valid_utf8(utf8_carry_)) return false;
    utf8_carry_.clear();
  }
  const std::span<const std::uint8_t> rest = part.subspan(used);
  // A character cut by the part's end is checked once the next part completes it.
  std::size_t cut = rest.size();
  // A part ending in E2 82 shows the search: 82 is a continuation byte, E2 two bytes back starts a
  // sequence of three, so both bytes are carried. Three steps suffice, since a lead four bytes
  // back already has its longest sequence complete.
  for (std::size_t back = 1; back <= 3 && back <= rest.size(); ++back) {
    const std::uint8_t byte = rest[rest.size() - back];
    if ((byte & 0xc0) == 0x80) continue;
    if (sequence_length(byte) > back) cut = rest.size() - back;
    break;
  }
  if (!is_valid_utf8(rest.first(cut))) return false;
  utf8_carry_.assign(rest.begin() + static_cast<std::ptrdiff_t>(cut), rest.end());
  return true;
}

void CanonicalJsonSkimmer::scan(std::string_view part) {
  const char* data = part.data();
  const std::size_t size = part.size();
  std::size_t at = 0;
  while (at < size) {
    const char c = data[at];
    switch (state_) {
      case State::String: {
        // Most of a record is string content: taken a run at a time.
        const std::size_t run = at;
        at = plain_string_end(part, at);
        if (in_key_) key_.append(data + run, at - run);
        // The part ended inside the string; state_ stays String and the next part resumes the run.
        if (at == size) return;
        const char special = data[at++];
        if (special == '\\') {
          state_ = State::Escape;
        } else if (special != '"') {
          return refuse();
        } else if (in_key_) {
          if (!end_key()) return refuse();
        } else {
          value_ended(at);
        }
        continue;
      }
      case State::Escape: {
        ++at;
        if (c == 'u') {
          unicode_digits_ = 0;
          code_point_ = 0;
          state_ = State::Unicode;
          continue;
        }
        // '/' among them: the writer never escapes it.
        const char escaped = short_escaped(c);
        if (escaped == 0) return refuse();
        key_char(escaped);
        state_ = State::String;
        continue;
      }
      case State::Unicode: {
        ++at;
        // Lower-case digits only, as the writer spells them.
        unsigned digit;
        if (is_digit(c)) {
          digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
          digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
          return refuse();
        }
        code_point_ = code_point_ << 4 | digit;
        if (++unicode_digits_ < 4) continue;
        if (!written_as_unicode_escape(code_point_)) return refuse();
        key_char(static_cast<char>(code_point_));
        state_ = State::String;
        continue;
      }
      case State::Integer:
        if (is_digit(c)) {
          // Longer than any 64-bit integer's spelling: refused before it grows.
          if (integer_.size() >= 20) return refuse();
          integer_.push_back(c);
          ++at;
          continue;
        }
        // The current byte is not part of the integer, so at already points one past its last
        // digit. When the digits ended exactly with the previous part, at is 0 and the sink gets
        // an empty last piece.
        if (!end_integer()) return refuse();
        value_ended(at);
        continue;  // the byte after the integer is read in the new state
      case State::Null:
        // start_value has consumed the 'n' and set null_matched_ to 1, so matching goes on at 'u'.
        if (c != "null"[null_matched_]) return refuse();
        ++at;
        if (++null_matched_ == 4) value_ended(at);
        continue;
      case State::Value:
        if (!start_value(part, at)) return refuse();
        ++at;
        continue;
      case State::ArrayFirst:
        if (c == ']') {
          // The container is popped first so that value_ended sees the same depth start_value saw
          // before the container was opened.
          containers_.pop_back();
          value_ended(++at);
          continue;
        }
        if (!start_value(part, at)) return refuse();
        ++at;
        continue;
      case State::ObjectFirst:
      case State::Key:
        // A '}' counts only right after '{'; after a comma the state is Key, so a trailing comma
        // is refused.
        if (c == '}' && state_ == State::ObjectFirst) {
          containers_.pop_back();
          value_ended(++at);
          continue;
        }
        if (c != '"') return refuse();
        ++at;
        in_key_ = true;
        key_.clear();
        state_ = State::String;
        continue;
      case State::Colon:
        if (c != ':') return refuse();
        ++at;
        state_ = State::Value;
        continue;
      case State::AfterValue: {
        // A container is open here, since value_ended chooses AfterValue only when containers_ is
        // not empty.
        const bool object = containers_.back().object;
        ++at;
        if (c == ',') {
          state_ = object ? State::Key : State::Value;
        } else if (c == (object ? '}' : ']')) {
          containers_.pop_back();
          value_ended(at);
        } else {
          return refuse();
        }
        continue;
      }
      // Even a newline after the document's value refuses it.
      case State::Done:
      case State::Refused:
        return refuse();
    }
  }
}

bool CanonicalJsonSkimmer::start_value(std::string_view part, std::size_t at) {
  const char c = part[at];
  // The flag is cleared by whatever value follows the key. With "rows" skipped,
  // {"rows":[1,2],"z":3} appends {"rows": and then [] at the bracket; value_ended later restarts
  // the kept range at the comma, giving {"rows":[],"z":3}.
  if (std::exchange(skip_next_, false) && (c == '"' || c == '[' || c == '{')) {
    kept_.append(part.substr(kept_from_, at - kept_from_));
    kept_.append(c == '"' ? "\"\"" : c == '[' ? "[]" : "{}");
    skipping_ = containers_.size();
  }
  // A skipped array is handed over an element at a time; any other skipped value whole.
  if (sink_ != nullptr && skipping_ && !element_depth_ &&
      (containers_.size() > *skipping_ || c != '[')) {
    // Recorded before a container is pushed, for value_ended to match. Elements of a skipped
    // top-level array start at depth 2, the array itself at depth 1, so an empty array makes no
    // sink call.
    element_depth_ = containers_.size();
    element_from_ = at;
  }
  switch (c) {
    case '"':
      in_key_ = false;
      state_ = State::String;
      return true;
    case '[':
      return open_container(false);
    case '{':
      return open_container(true);
    case 'n':
      null_matched_ = 1;
      state_ = State::Null;
      return true;
    default:
      // This refuses true and false as well; a lone '-' passes and is caught by end_integer.
      if (c != '-' && !is_digit(c)) return false;
      integer_.assign(1, c);
      state_ = State::Integer;
      return true;
  }
}

bool CanonicalJsonSkimmer::open_container(bool object) {
  if (containers_.size() >= JsonParser::kMaxDepth) return false;
  containers_.push_back(Container{object, std::nullopt});
  state_ = object ? State::ObjectFirst : State::ArrayFirst;
  return true;
}

bool CanonicalJsonSkimmer::end_key() {
  Container& object = containers_.back();
  // Ascending keys: also refuses a repeated one.
  if (object.last_key && !(*object.last_key < key_)) return false;
  // Only keys of the top-level object are looked up; the same name deeper down is kept or dropped
  // with its surroundings.
  if (containers_.size() == 1) {
    skip_next_ = std::find(skipped_keys_.begin(), skipped_keys_.end(), key_) != skipped_keys_.end();
  }
  object.last_key = key_;
  in_key_ = false;
  state_ = State::Colon;
  return true;
}

bool CanonicalJsonSkimmer::end_integer() {
  const std::string_view text = integer_;
  // For "-0" the digits are one character and the text two, which the size comparison below
  // refuses; "0" has equal sizes and passes.
  const std::string_view digits = text.substr(text.front() == '-' ? 1 : 0);
  if (digits.empty()) return false;
  // No leading zero, no signed zero.
  if (digits.front() == '0' && (digits.size() > 1 || digits.size() != text.size())) return false;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range value such as 9223372036854775808 fails through error.
  return error == std::errc{} && end == text.data() + text.size();
}

void CanonicalJsonSkimmer::value_ended(std::size_t end) {
  // A skipped string or object is also a single element, so this block and the skipping_ block
  // below can both run in one call.
  if (element_depth_ && containers_.size() == *element_depth_) {
    sink_->element_bytes(part_.substr(element_from_, end - element_from_));
    sink_->element_ended();
    element_depth_.reset();
  }
  state_ = containers_.empty() ? State::Done : State::AfterValue;
  if (skipping_ && containers_.size() == *skipping_) {
    skipping_.reset();
    kept_from_ = end;
  }
}

void CanonicalJsonSkimmer::key_char(char c) {
  // Escapes in string values are only checked; their decoded characters are needed for keys alone.
  if (in_key_) key_.push_back(c);
}

}  // namespace quillmere
