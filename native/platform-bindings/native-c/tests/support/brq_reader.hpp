// A reader of a rebase result's detail buffer, "BRQ1"/"BRQ2" (layout in rebase_detail_format.hpp),
// for the tests. It refuses what a host's reader would: a buffer shorter than the magic, another
// magic, a count larger than the bytes left, an error-code flag other than 0 or 1, trailing bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere::testing {

// Bindings stay as raw bytes; the reader does not decode them. Equality lets a test compare whole
// statements.
struct BrqStatement {
  std::string sql;
  std::vector<std::uint8_t> bindings;
  bool operator==(const BrqStatement&) const = default;
};

struct BrqQuarantine {
  std::uint64_t sequence = 0;
  // Empty when the entry's flag is 0, which differs from a present code of 0.
  std::optional<std::uint32_t> error_code;
  std::string error_name;
  std::string error_message;
  std::string transaction_id;
  std::vector<BrqStatement> statements;
  std::optional<std::vector<std::uint8_t>> recipe;  // "BRQ2" only
};

struct BrqDetail {
  bool checked = false;  // "BRQ2"
  std::vector<std::string> already_published;
  std::vector<std::string> replayed;
  std::vector<BrqQuarantine> quarantined;
  std::vector<std::string> trailing;
};

// A single forward pass: every read goes through take(), which checks the bound and advances the
// cursor. Malformed input throws std::runtime_error, so no partly filled detail is returned.
class BrqReader {
 public:
  static BrqDetail read(std::span<const std::uint8_t> bytes) {
    BrqReader reader(bytes);
    return reader.detail();
  }

 private:
  explicit BrqReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The sections have no tags, so the order of these reads is the format. The smallest accepted
  // detail is 36 bytes: the magic and four zero counts of 8 bytes each.
  BrqDetail detail() {
    if (bytes_.size() < 4) throw std::runtime_error("detail is shorter than its magic");
    const std::string magic(reinterpret_cast<const char*>(bytes_.data()), 4);
    if (magic != "BRQ1" && magic != "BRQ2") throw std::runtime_error("unknown detail magic");
    at_ = 4;
    BrqDetail out;
    out.checked = magic == "BRQ2";
    out.already_published = texts();
    out.replayed = texts();
    const std::uint64_t quarantined = count();
    for (std::uint64_t i = 0; i < quarantined; ++i) out.quarantined.push_back(entry(out.checked));
    out.trailing = texts();
    if (at_ != bytes_.size()) throw std::runtime_error("detail has trailing bytes");
    return out;
  }

  BrqQuarantine entry(bool checked) {
    BrqQuarantine entry;
    entry.sequence = u64();
    const std::uint8_t flag = take(1)[0];
    if (flag > 1) throw std::runtime_error("error-code flag is neither 0 nor 1");
    // The four code bytes are present even when the flag is 0, so they are consumed before the
    // flag is consulted; skipping them would shift every later field.
    const std::uint32_t code = u32();
    if (flag == 1) entry.error_code = code;
    entry.error_name = text();
    entry.error_message = text();
    entry.transaction_id = text();
    const std::uint64_t statements = count();
    for (std::uint64_t i = 0; i < statements; ++i) {
      BrqStatement statement;
      statement.sql = text();
      statement.bindings = byte_string();
      entry.statements.push_back(std::move(statement));
    }
    if (checked) entry.recipe = byte_string();
    return entry;
  }

  std::span<const std::uint8_t> take(std::uint64_t n) {
    // Compares with the bytes left instead of adding `n` to the cursor, which could wrap for a
    // huge length. With 20 bytes and the cursor at 4, 16 is accepted and 17 refused.
    if (n > bytes_.size() - at_) throw std::runtime_error("detail is truncated");
    auto part = bytes_.subspan(at_, n);
    at_ += n;
    return part;
  }
  std::uint64_t u64() {
    std::uint64_t value = 0;
    // Most significant byte first, whatever the host's order: a final 01 02 after zeros gives 258.
    for (std::uint8_t byte : take(8)) value = (value << 8) | byte;
    return value;
  }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (std::uint8_t byte : take(4)) value = (value << 8) | byte;
    return value;
  }
  // A count can never exceed the bytes left: every element takes at least one.
  std::uint64_t count() {
    const std::uint64_t n = u64();
    // Keeps a corrupt count from driving a huge loop. The bound is loose, since a text needs at
    // least 8 bytes: with 30 bytes left a count of 20 passes here, and the fourth text then fails
    // in take().
    if (n > bytes_.size() - at_) throw std::runtime_error("count exceeds the remaining bytes");
    return n;
  }
  std::vector<std::uint8_t> byte_string() {
    // The inner read moves past the 8-byte length first, so the bound applies to what follows it.
    // Length 0 gives an empty result.
    auto part = take(u64());
    return {part.begin(), part.end()};
  }
  std::string text() {
    auto part = take(u64());
    return {part.begin(), part.end()};
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    const std::uint64_t n = count();
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(text());
    return out;
  }

  // Borrowed from the caller for the duration of read(); the detail holds copies and may outlive
  // the input.
  std::span<const std::uint8_t> bytes_;
  // Stays at or below the size of the input, which keeps the subtractions in take() and count()
  // from wrapping.
  std::size_t at_ = 0;
};

}  // namespace quillmere::testing
