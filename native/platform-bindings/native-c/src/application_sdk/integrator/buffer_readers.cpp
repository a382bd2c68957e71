/*
 * Turns big-endian bytes into integers, byte runs and strings, checking the remaining length
 * before touching any data. In `DetailReader` the reads build on each other: `strings` calls
 * `count` and then `string` for each item, `string` calls `sized`, and both `count` and `sized`
 * start with `u64`. Single reads leave the position where it was when they fail, which the
 * composite ones achieve by saving and restoring it.
 */
#include "application_sdk/integrator/buffer_readers.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "utf8.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

constexpr std::string_view kRowsTruncated = "encoded SQLite rows are truncated";
constexpr std::string_view kDetailsTruncated = "encoded rebase details are truncated";

}  // namespace

// Each step shifts the earlier bytes up by one: 0x01, 0x02 gives 1 * 256 + 2 = 258. An empty span
// gives 0.
std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

bool all_zero(const std::uint8_t (&bytes)[32]) {
  return std::ranges::all_of(bytes, [](std::uint8_t byte) { return byte == 0; });
}

std::array<std::uint8_t, 32> digest(const std::uint8_t (&bytes)[32]) {
  std::array<std::uint8_t, 32> copy{};
  std::memcpy(copy.data(), bytes, copy.size());
  return copy;
}

Expected<std::uint8_t> Reader::u8() {
  if (remaining() < 1) return refuse(kRowsTruncated);
  return bytes_[position_++];
}

Expected<std::uint32_t> Reader::u32() {
  if (remaining() < 4) return refuse(kRowsTruncated);
  const auto value = static_cast<std::uint32_t>(big_endian(bytes_.subspan(position_, 4)));
  position_ += 4;
  return value;
}

Expected<std::uint64_t> Reader::u64() {
  if (remaining() < 8) return refuse(kRowsTruncated);
  const std::uint64_t value = big_endian(bytes_.subspan(position_, 8));
  position_ += 8;
  return value;
}

Expected<std::span<const std::uint8_t>> Reader::bytes(std::uint64_t count) {
  // Compared at 64 bits before the cast below, so an oversized count is refused and not shortened
  // to a smaller `size_t`.
  if (count > remaining()) return refuse(kRowsTruncated);
  const auto taken = bytes_.subspan(position_, static_cast<std::size_t>(count));
  position_ += taken.size();
  return taken;
}

Expected<std::uint64_t> DetailReader::u64() {
  if (remaining() < 8) return refuse(kDetailsTruncated);
  const std::uint64_t value = big_endian(bytes_.subspan(position_, 8));
  position_ += 8;
  return value;
}

Expected<std::uint64_t> DetailReader::count(std::uint64_t minimum_item_size,
                                            std::string_view label) {
  const std::size_t start = position_;
  Expected<std::uint64_t> count = u64();
  if (!count) return count;
  // Dividing avoids the overflow that multiplying a huge count by the item size could cause, and
  // the `max` prevents division by zero. With 20 bytes left and items of at least 8, the limit is
  // 20 / 8 = 2, so a count of 3 is refused.
  if (*count > remaining() / std::max<std::uint64_t>(minimum_item_size, 1)) {
    // `u64` has already moved past the count, so the position is put back to where the count
    // began.
    position_ = start;
    return refuse(fmt::format("encoded rebase {} count exceeds its remaining bytes", label));
  }
  return count;
}

Expected<std::vector<std::uint8_t>> DetailReader::sized() {
  const std::size_t start = position_;
  Expected<std::uint64_t> length = u64();
  if (!length) return std::unexpected(std::move(length).error());
  // Checked before the copy, so a false length cannot trigger a large allocation.
  if (*length > remaining()) {
    position_ = start;
    return refuse(kDetailsTruncated);
  }
  const auto taken = bytes_.subspan(position_, static_cast<std::size_t>(*length));
  position_ += taken.size();
  return std::vector<std::uint8_t>(taken.begin(), taken.end());
}

Expected<std::span<const std::uint8_t>> DetailReader::fixed(std::size_t count) {
  if (remaining() < count) return refuse(kDetailsTruncated);
  const auto taken = bytes_.subspan(position_, count);
  position_ += count;
  return taken;
}

Expected<std::string> DetailReader::string() {
  const std::size_t start = position_;
  Expected<std::vector<std::uint8_t>> bytes = sized();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!is_valid_utf8(std::span<const std::uint8_t>(*bytes))) {
    // `sized` succeeded and moved the cursor, so both the length and the bytes are given back.
    position_ = start;
    return refuse("encoded rebase string is not UTF-8");
  }
  return std::string(bytes->begin(), bytes->end());
}

Expected<std::vector<std::string>> DetailReader::strings() {
  // 8 is the size of an item's length prefix, and so the smallest an item can be, as with an empty
  // string.
  Expected<std::uint64_t> count = this->count(8, "string-list");
  if (!count) return std::unexpected(std::move(count).error());
  std::vector<std::string> texts;
  // The count is already bounded by the bytes left, so 80 remaining bytes reserve at most 10
  // strings.
  texts.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    Expected<std::string> text = string();
    // Returns with the cursor at the failed item, not at the start of the list; the strings
    // already read are discarded.
    if (!text) return std::unexpected(std::move(text).error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace quillmere::application_sdk::integrator
