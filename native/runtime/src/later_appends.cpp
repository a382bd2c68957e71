#include "later_appends.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crc32.hpp"
#include "domain.hpp"
#include "local_container_format.hpp"

namespace quillmere {
namespace {

namespace layout = local_container_format;
using platform::File;

// The smallest run a device writes whole: a torn header keeps, on each side of such a boundary,
// the bytes written or zeros.
constexpr std::uint64_t kSectorBytes = 512;
// Every value of a group is in memory while it is appended, so no payload was ever longer than a
// process can address (47 bits on the platforms we build for).
constexpr std::uint64_t kLargestPayload = std::uint64_t{1} << 47;
// What the start of a payload holds before the group's identifier ends.
constexpr std::uint64_t kIdentifierSpan = layout::kGroupPrefixBytes + GroupId::kMaxBytes;
// How much of a candidate's payload the framing test reads: the identifier and the operations
// that begin in it. A fixed span keeps the test's work per candidate constant, so that nested
// images cost the search no more than their bytes, and makes its answer the same wherever the
// search's reads begin and end.
constexpr std::uint64_t kFramingProbeBytes = 256;
static_assert(kFramingProbeBytes >= kIdentifierSpan);

bool is_zero(std::uint8_t byte) { return byte == 0; }

// How far the append that began at the damaged record can reach.
struct TornReach {
  enum class Kind {
    Bounded,     // its header shows a length, as written or less: the payload ends at `end`
    Unbounded,   // its header lost its length
    Impossible,  // no tear leaves these bytes
  };
  Kind kind;
  std::uint64_t end = 0;
  // No part that holds length bytes read as zeros: the length is exactly as written.
  bool length_as_written = false;
};

// A tear leaves each part of a header that lies in one sector as written or as zeros (a sector
// that never reached the disk), and the chunked path writes the checksum last. So a part that is
// not all zeros was written, and the length reads as written, or smaller where a lost sector
// took some of its bytes; where they all read as zeros it says nothing. Zeros of the length's own
// bytes are no sign of a lost sector: only a whole part read as zeros is.
TornReach torn_reach(const layout::RecordHeader& header, std::uint64_t position) {
  using Kind = TornReach::Kind;
  const auto boundary = static_cast<std::size_t>(
      std::min<std::uint64_t>(kSectorBytes - position % kSectorBytes, layout::kRecordHeaderBytes));
  bool length_lost = false;
  for (const auto& [from, to] : {std::pair{std::size_t{0}, boundary},
                                 std::pair{boundary, std::size_t{layout::kRecordHeaderBytes}}}) {
    if (from == to) continue;
    if (std::all_of(header.begin() + static_cast<std::ptrdiff_t>(from),
                    header.begin() + static_cast<std::ptrdiff_t>(to), is_zero)) {
      length_lost = length_lost || (from < layout::kCrcOffset && to > layout::kLengthOffset);
      continue;
    }
    // A tear inside the tag may leave zeros before the rest of it; the whole tag lost is a lost
    // sector only where a boundary ends it.
    std::size_t tag_from = from;
    const std::size_t tag_end = std::min(to, layout::kTagBytes);
    while (from == 0 && tag_from + 1 < tag_end && header[tag_from] == 0) ++tag_from;
    if (tag_from < tag_end &&
        !std::equal(header.begin() + static_cast<std::ptrdiff_t>(tag_from),
                    header.begin() + static_cast<std::ptrdiff_t>(tag_end),
                    layout::kGroupTag.begin() + static_cast<std::ptrdiff_t>(tag_from))) {
      return {Kind::Impossible};
    }
  }
  const std::uint64_t payload_length = layout::read_u64(header.data() + layout::kLengthOffset);
  if (payload_length == 0) return {length_lost ? Kind::Unbounded : Kind::Impossible};
  if (payload_length > kLargestPayload) return {Kind::Impossible};
  return {Kind::Bounded, position + layout::kRecordHeaderBytes + payload_length, !length_lost};
}

// Whether a checksum that a sector boundary splits reads as the chunked path's last write torn:
// that path writes the header with a zero checksum and the checksum last, so each side holds
// zeros or the bytes of `payload_crc`, the checksum of the payload as it is on disk.
bool checksum_write_torn(std::uint32_t stored, std::uint32_t payload_crc, std::uint64_t position) {
  const std::uint64_t boundary = kSectorBytes - position % kSectorBytes;
  if (boundary <= layout::kCrcOffset || boundary >= layout::kRecordHeaderBytes) return false;
  const auto second_bits = static_cast<unsigned>(8 * (layout::kRecordHeaderBytes - boundary));
  const std::uint32_t second_mask = (std::uint32_t{1} << second_bits) - 1;
  const std::uint32_t first_mask = ~second_mask;
  return (stored & second_mask) == 0 ? (stored & first_mask) == (payload_crc & first_mask)
                                     : (stored & first_mask) == 0 &&
                                           (stored & second_mask) == (payload_crc & second_mask);
}

// Whether `bytes` can begin a group payload of `payload_length` bytes: its identifier and each
// operation's framing valid as far as the bytes go, the values skipped.
bool could_begin_group_payload(std::span<const std::uint8_t> bytes, std::uint64_t payload_length) {
  const auto ascii_prefix_valid = [&](std::size_t at, std::size_t length, auto parse) {
    const std::size_t present = std::min(length, bytes.size() - at);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data() + at), present);
    if (std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
      return false;
    }
    return present < length || parse(text).has_value();
  };
  if (bytes.size() < layout::kGroupPrefixBytes) return true;
  const std::uint16_t identifier_length = layout::read_u16(bytes.data());
  const std::uint32_t count = layout::read_u32(bytes.data() + 2);
  std::uint64_t used = layout::kGroupPrefixBytes + identifier_length;
  if (count == 0 || used > payload_length ||
      count > (payload_length - used) / (layout::kOperationFixedBytes + 1)) {
    return false;
  }
  std::size_t at = layout::kGroupPrefixBytes;
  if (!ascii_prefix_valid(at, identifier_length, [](auto t) { return GroupId::parse(t); })) {
    return false;
  }
  at += identifier_length;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + layout::kOperationFixedBytes > bytes.size()) return true;
    const std::uint8_t kind = bytes[at];
    const std::uint16_t name_length = layout::read_u16(bytes.data() + at + 1);
    const std::uint64_t value_length = layout::read_u64(bytes.data() + at + 3);
    used += layout::kOperationFixedBytes + name_length;
    if (kind < layout::kPutKind || kind > layout::kDeleteKind || name_length == 0 ||
        (kind == layout::kDeleteKind && value_length != 0) || used > payload_length ||
        value_length > payload_length - used) {
      return false;
    }
    used += value_length;
    at += layout::kOperationFixedBytes;
    if (!ascii_prefix_valid(at, name_length, [](auto t) { return LocalName::parse(t); })) {
      return false;
    }
    if (name_length + value_length >= bytes.size() - at) return true;
    at += name_length + static_cast<std::size_t>(value_length);
  }
  return used == payload_length;
}

// The identifier of the group whose payload of `payload_length` bytes begins with `bytes` (its
// first bytes, or all of it), when they frame a group as far as they go.
std::optional<std::string> group_identifier(std::span<const std::uint8_t> bytes,
                                            std::uint64_t payload_length) {
  if (bytes.size() < layout::kGroupPrefixBytes ||
      !could_begin_group_payload(bytes, payload_length)) {
    return std::nullopt;
  }
  const std::size_t identifier_length = layout::read_u16(bytes.data());
  if (layout::kGroupPrefixBytes + identifier_length > bytes.size()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes.data() + layout::kGroupPrefixBytes),
                     identifier_length);
}

// An intact group record found after the damage: a group tag, a payload that matches its
// checksum and begins with a group's framing.
struct IntactRecord {
  std::uint64_t position = 0;
  std::string group;
  std::uint32_t checksum_before = 0;  // of the bytes from the search's start to `position`
};

class LaterAppendSearch {
 public:
  LaterAppendSearch(File& file, std::uint64_t length, std::uint64_t damage_start,
                    const AcceptedGroups& accepted)
      : file_(file), length_(length), damage_start_(damage_start), accepted_(accepted) {}

  ContainerResult<bool> run() {
    if (length_ - damage_start_ < layout::kRecordHeaderBytes) return false;
    layout::RecordHeader header{};
    if (auto read = read_exactly(file_, header, damage_start_); !read) {
      return std::unexpected(read.error());
    }
    TornReach reach = torn_reach(header, damage_start_);
    if (reach.kind == TornReach::Kind::Bounded) {
      auto framed = framing_written_with_header(reach);
      if (!framed) return std::unexpected(framed.error());
      if (!*framed) {
        reach = {TornReach::Kind::Impossible};
      } else {
        // The header as written says where the damaged record ends, torn or not.
        if (reach.length_as_written) written_end_ = reach.end;
        auto torn = shows_a_tear(reach, layout::read_u32(header.data() + layout::kCrcOffset));
        if (!torn) return std::unexpected(torn.error());
        if (!*torn) reach = {TornReach::Kind::Impossible};
      }
    }
    std::uint64_t content_from = search_from();
    if (reach.kind == TornReach::Kind::Bounded) {
      // Everything up to its reach may be the torn append's own bytes.
      if (reach.end >= length_) return false;
      content_from = reach.end;
    }
    auto content = content_end(content_from);
    if (!content) return std::unexpected(content.error());
    if (*content == content_from && reach.kind == TornReach::Kind::Bounded) return false;
    content_end_ = *content;
    return last_record_of_a_later_append();
  }

 private:
  // Whether the payload bytes that share the sector of the header's last byte, written with it
  // in one piece, begin a group payload of the length the header states. A header whose length
  // was garbled, not torn, rarely passes; zeros there are a sector that never reached the disk.
  ContainerResult<bool> framing_written_with_header(const TornReach& reach) {
    const std::uint64_t payload_offset = damage_start_ + layout::kRecordHeaderBytes;
    const std::uint64_t sector_end =
        (payload_offset - 1) / kSectorBytes * kSectorBytes + kSectorBytes;
    const std::uint64_t end = std::min({sector_end, length_, reach.end});
    if (end <= payload_offset) return true;
    const auto read = read_at(payload_offset, end - payload_offset);
    if (!read) return std::unexpected(read.error());
    const std::span<const std::uint8_t> bytes = *read;
    return std::all_of(bytes.begin(), bytes.end(), is_zero) ||
           could_begin_group_payload(bytes, reach.end - payload_offset);
  }

  // Whether a tear shows in the record at the damage, whose header kept its length: a checksum
  // written with the header fails only where part of the record reads as zeros, a sector that
  // never reached the disk, or its first or last bytes torn off; and the chunked path's checksum,
  // written last, reads as zeros or torn across a sector boundary (`checksum_write_torn`). A
  // record whose every byte is in the file, with none of these, was damaged after it was written.
  ContainerResult<bool> shows_a_tear(const TornReach& reach, std::uint32_t crc) {
    if (crc == 0 || reach.end > length_) return true;
    const std::uint64_t payload_offset = damage_start_ + layout::kRecordHeaderBytes;
    std::uint32_t payload_crc = 0;
    for (std::uint64_t at = damage_start_; at < reach.end;) {
      const std::uint64_t to =
          std::min(reach.end, (at / layout::kChunkBytes + 1) * layout::kChunkBytes);
      const auto read = read_at(at, to - at);
      if (!read) return std::unexpected(read.error());
      const std::span<const std::uint8_t> bytes = *read;
      if (at == damage_start_ && bytes.front() == 0) return true;
      for (std::uint64_t sector = at; sector < to;) {
        const std::uint64_t sector_end = std::min(to, (sector / kSectorBytes + 1) * kSectorBytes);
        const auto piece = bytes.subspan(static_cast<std::size_t>(sector - at),
                                         static_cast<std::size_t>(sector_end - sector));
        if (std::all_of(piece.begin(), piece.end(), is_zero)) return true;
        sector = sector_end;
      }
      if (to == reach.end && bytes.back() == 0) return true;
      const std::uint64_t from = std::max(at, payload_offset);
      if (from < to) {
        payload_crc = container_crc32(bytes.subspan(static_cast<std::size_t>(from - at)),
                                      payload_crc);
      }
      at = to;
    }
    return checksum_write_torn(crc, payload_crc, damage_start_);
  }

  // The end of the last non-zero byte at or after `from`, or `from` when only zeros follow.
  ContainerResult<std::uint64_t> content_end(std::uint64_t from) {
    std::uint64_t end = length_;
    while (end > from) {
      const std::uint64_t count = std::min(end - from, layout::kChunkBytes);
      const auto read = read_at(end - count, count);
      if (!read) return std::unexpected(read.error());
      const std::span<const std::uint8_t> chunk = *read;
      const auto last = std::find_if_not(chunk.rbegin(), chunk.rend(), is_zero);
      if (last != chunk.rend()) return end - static_cast<std::uint64_t>(last - chunk.rbegin());
      end -= chunk.size();
    }
    return from;
  }

  // The last records that end the content are nested: each lies inside the payload of the one
  // that starts before it. The outermost intact one tells what the bytes are: a record of a group
  // already accepted is a copy, and so is all it holds; one that follows an intact record of its
  // own group repeats it, since the storage never appends a group twice; any other is the last
  // group of later appends. Bytes past the end the damaged record's header was written with are
  // none of the torn append's, so a record that ends there is that last group whatever its group.
  ContainerResult<bool> last_record_of_a_later_append() {
    auto whole = checksum_of_range(file_, search_from(), content_end_ - search_from(), buffer_);
    if (!whole) return std::unexpected(whole.error());
    auto last = find_intact_record(content_end_, length_, *whole,
                                   [](const std::string&) { return true; });
    if (!last) return std::unexpected(last.error());
    if (!*last) return false;
    if (written_end_ && content_end_ > *written_end_) return true;
    if (accepted_.contains((*last)->group)) return false;
    auto repeated = find_intact_record(
        (*last)->position, (*last)->position, (*last)->checksum_before,
        [&](const std::string& group) { return group == (*last)->group; });
    if (!repeated) return std::unexpected(repeated.error());
    return !*repeated;
  }

  // The first intact group record after the damage, by position, that ends from `ends_from` to
  // `ends_to` and whose group `wanted` accepts. Only zeros lie from `ends_from` on, and `whole` is
  // the CRC of the bytes from the search's start to `ends_from`. One pass: each record's checksum
  // comes from the running one, its group from its first bytes.
  template <typename Wanted>
  ContainerResult<std::optional<IntactRecord>> find_intact_record(std::uint64_t ends_from,
                                                                  std::uint64_t ends_to,
                                                                  std::uint32_t whole,
                                                                  Wanted wanted) {
    std::uint64_t at = search_from();  // the running CRC covers the bytes up to here
    std::uint32_t running = 0;
    std::uint32_t running_at_window = 0;
    for (std::uint64_t window_start = search_from(); window_start < ends_from;) {
      const std::uint64_t window_end =
          window_start + std::min(ends_from - window_start, layout::kChunkBytes);
      // A record that starts in the window may have its header and framing past it.
      const std::uint64_t read_end =
          std::min(length_, window_end + layout::kRecordHeaderBytes + kFramingProbeBytes);
      const auto read = read_at(window_start, read_end - window_start);
      if (!read) return std::unexpected(read.error());
      const std::span<const std::uint8_t> bytes = *read;
      std::uint32_t running_at_next_window = 0;
      const auto advance = [&](std::uint64_t to) {
        to = std::min(to, ends_from);
        const auto run_to = [&](std::uint64_t mark) {
          if (mark <= at) return;
          running = container_crc32(bytes.subspan(static_cast<std::size_t>(at - window_start),
                                                  static_cast<std::size_t>(mark - at)),
                                    running);
          at = mark;
        };
        if (at <= window_end && to >= window_end) {
          run_to(window_end);
          running_at_next_window = running;
        }
        run_to(to);
      };
      const auto window_bytes = static_cast<std::size_t>(window_end - window_start);
      for (std::size_t offset = 0; offset < window_bytes; ++offset) {
        const void* found =
            std::memchr(bytes.data() + offset, layout::kGroupTag[0], window_bytes - offset);
        if (found == nullptr) break;
        offset = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes.data());
        const std::uint64_t position = window_start + offset;
        if (offset + layout::kRecordHeaderBytes > bytes.size() ||
            !std::equal(layout::kGroupTag.begin(), layout::kGroupTag.end(),
                        bytes.begin() + static_cast<std::ptrdiff_t>(offset))) {
          continue;
        }
        const std::uint64_t payload_offset = position + layout::kRecordHeaderBytes;
        const std::uint64_t payload_length =
            layout::read_u64(bytes.data() + offset + layout::kLengthOffset);
        if (payload_length == 0 || payload_length > length_ - payload_offset ||
            payload_offset + payload_length < ends_from ||
            payload_offset + payload_length > ends_to) {
          continue;
        }
        const std::uint64_t end = payload_offset + payload_length;
        advance(payload_offset);
        const std::uint64_t covered = std::min(payload_offset, ends_from);
        const std::uint32_t crc = crc32_ieee_of_zeros(
            crc32_ieee_of_suffix(whole, running, ends_from - covered),
            end - std::max(payload_offset, ends_from));
        if (crc != layout::read_u32(bytes.data() + offset + layout::kCrcOffset)) continue;
        const auto first_bytes = bytes.subspan(
            offset + layout::kRecordHeaderBytes,
            static_cast<std::size_t>(
                std::min({read_end, end, payload_offset + kFramingProbeBytes}) - payload_offset));
        std::optional<std::string> group = group_identifier(first_bytes, payload_length);
        if (!group || !wanted(*group)) continue;
        return IntactRecord{position, std::move(*group),
                            container_crc32(bytes.first(offset), running_at_window)};
      }
      advance(window_end);
      running_at_window = running_at_next_window;
      window_start = window_end;
    }
    return std::nullopt;
  }

  // Where the bytes after the damaged record's first byte begin.
  std::uint64_t search_from() const { return damage_start_ + 1; }

  // `count` bytes at `position`, in the search's one buffer: valid until the next read.
  ContainerResult<std::span<const std::uint8_t>> read_at(std::uint64_t position,
                                                         std::uint64_t count) {
    if (buffer_.size() < count) buffer_.resize(static_cast<std::size_t>(count));
    const auto bytes = std::span(buffer_).first(static_cast<std::size_t>(count));
    if (auto read = read_exactly(file_, bytes, position); !read) {
      return std::unexpected(read.error());
    }
    return bytes;
  }

  File& file_;
  std::uint64_t length_;
  std::uint64_t damage_start_;
  const AcceptedGroups& accepted_;
  std::uint64_t content_end_ = 0;
  // Where the damaged record ends by a header whose length reads exactly as written.
  std::optional<std::uint64_t> written_end_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

ContainerResult<bool> later_appends_follow(File& file, std::uint64_t length,
                                           std::uint64_t damage_start,
                                           const AcceptedGroups& accepted) {
  return LaterAppendSearch(file, length, damage_start, accepted).run();
}

}  // namespace quillmere
