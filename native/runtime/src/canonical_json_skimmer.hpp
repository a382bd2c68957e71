// A canonical JSON document read in parts, for records too large to hold: the values of chosen
// keys of the top-level object are checked as they pass and dropped, and the rest of the bytes is
// kept, with each dropped value standing as an empty value of its kind (`""`, `[]`, `{}`; a
// scalar is kept as it is). Decoding what is kept with `decode_canonical_json_skipping` over the
// same keys gives exactly what it gives for the whole document.
//
// The skimmer follows the writer's form alone, more strictly than the reader: it refuses every
// document that is not the canonical bytes of its value, and may refuse a few more (a top-level
// integer too long to hold, say). A refused document is one only the whole-document reader can
// explain, so the caller reads it whole to learn its exact refusal. Memory: the kept bytes, the
// open containers' last keys, and at most three bytes of a character split between parts.
//
// A caller that needs the dropped values too gives a sink, which receives them as they pass,
// element by element, so it never holds more than one element of them.
//
// One skimmer reads one document, on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

class CanonicalJsonSkimmer {
 public:
  // Receives the skipped values' bytes as they pass: each element of a skipped array, and any
  // other skipped value as one element, in pieces (each alive only during its call) that
  // `element_ended` closes. The bytes are the document's own; what it had before a refusal may
  // be anything, so a sink's findings stand only once `finish` accepted the document.
  class SkippedElementSink {
   public:
    virtual ~SkippedElementSink() = default;
    virtual void element_bytes(std::string_view piece) = 0;
    virtual void element_ended() = 0;
  };

  // `skipped_keys`, and `sink` when given, must outlive the skimmer.
  explicit CanonicalJsonSkimmer(std::span<const std::string_view> skipped_keys,
                                SkippedElementSink* sink = nullptr)
      : skipped_keys_(skipped_keys), sink_(sink) {}

  // The next bytes of the document. After a refusal the rest is ignored.
  void feed(std::span<const std::uint8_t> part);
  // After the last part: the kept document, or nothing when it was refused.
  std::optional<std::string> finish();

 private:
  enum class State : std::uint8_t {
    Value,        // a value starts here
    ArrayFirst,   // after '[': a value or ']'
    ObjectFirst,  // after '{': a key or '}'
    Key,          // after ',' in an object: a key
    Colon,        // after a key
    AfterValue,   // after a value in a container: ',' or the container's end
    String,       // inside a string
    Escape,       // after '\' in a string
    Unicode,      // inside a \u escape
    Integer,      // inside an integer
    Null,         // inside "null"
    Done,         // the document's value has ended
    Refused,
  };
  struct Container {
    bool object;
    std::optional<std::string> last_key;  // decoded; none before the first key
  };

  void scan(std::string_view part);
  bool check_utf8(std::span<const std::uint8_t> part);
  // Each returns false to refuse; `at` is the byte's position in `part`.
  bool start_value(std::string_view part, std::size_t at);
  bool open_container(bool object);
  bool end_key();
  bool end_integer();
  // A value ended at `end` (one past its last byte in the current part); closes a skipped value.
  void value_ended(std::size_t end);
  void key_char(char c);
  void refuse() { state_ = State::Refused; }

  std::span<const std::string_view> skipped_keys_;
  SkippedElementSink* sink_;
  State state_ = State::Value;
  std::vector<Container> containers_;
  // The string being read is an object key (kept in `key_`).
  bool in_key_ = false;
  std::string key_;
  // The top-level key just read names a skipped value.
  bool skip_next_ = false;
  // Inside a skipped value: the container depth it started at.
  std::optional<std::size_t> skipping_;
  // Where the kept bytes of the current part begin.
  std::size_t kept_from_ = 0;
  // The part being scanned.
  std::string_view part_;
  // Inside an element handed to the sink: the container depth it started at, and where its bytes
  // in the current part begin.
  std::optional<std::size_t> element_depth_;
  std::size_t element_from_ = 0;
  std::string kept_;
  // \u escape: digits read and the code point so far.
  unsigned unicode_digits_ = 0;
  unsigned code_point_ = 0;
  // Integer text (sign and digits) and "null" progress.
  std::string integer_;
  unsigned null_matched_ = 0;
  // The start of a character the previous part cut.
  std::vector<std::uint8_t> utf8_carry_;
};

}  // namespace quillmere
