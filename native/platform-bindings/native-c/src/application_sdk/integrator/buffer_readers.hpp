// Two forward cursors over a borrowed byte slice, for the decoders of the runtime's result
// buffers: `Reader` for the "BRR2" rows buffer, `DetailReader` for the pull-detail and
// rebase-result buffers. Both read big-endian integers and never read past the slice; a read
// either advances the position or fails with a client error (status 18). The slice must outlive
// the cursor. One thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application_sdk/integrator/runtime_calls.hpp"

namespace quillmere::application_sdk::integrator {

// The unsigned big-endian integer of up to 8 bytes.
std::uint64_t big_endian(std::span<const std::uint8_t> bytes);

// A record's 32-byte digest field: whether it is all zero, as an absent digest's must be, and its
// copy.
bool all_zero(const std::uint8_t (&bytes)[32]);
std::array<std::uint8_t, 32> digest(const std::uint8_t (&bytes)[32]);

// Every short read fails with "encoded SQLite rows are truncated".
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Expected<std::uint8_t> u8();
  Expected<std::uint32_t> u32();
  Expected<std::uint64_t> u64();
  // The next `count` bytes, still borrowed from the slice.
  Expected<std::span<const std::uint8_t>> bytes(std::uint64_t count);

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// The word "rebase" stands in every message whichever detail buffer is read.
class DetailReader {
 public:
  explicit DetailReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // A u64 count of items that take at least `minimum_item_size` bytes each (at least 1), accepted
  // only while the bytes after it could hold that many: "encoded rebase {label} count exceeds its
  // remaining bytes". Bounds every list before any of it is allocated.
  Expected<std::uint64_t> count(std::uint64_t minimum_item_size, std::string_view label);
  // A u64 length and that many bytes, copied.
  Expected<std::vector<std::uint8_t>> sized();
  // The next `count` bytes, still borrowed from the slice, for a fixed-size field group.
  Expected<std::span<const std::uint8_t>> fixed(std::size_t count);
  // `sized`, then UTF-8: "encoded rebase string is not UTF-8".
  Expected<std::string> string();
  // A count of texts (8 bytes each at least, label "string-list") and the texts in order.
  Expected<std::vector<std::string>> strings();

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  Expected<std::uint64_t> u64();

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace quillmere::application_sdk::integrator
