#include "later_appends.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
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
// Record shapes kept at most, and shapes with a matching checksum decoded at most: past either the
// bytes are no container of ours, and the damage counts as followed.
constexpr std::size_t kCandidateLimit = std::size_t{1} << 20;
constexpr std::size_t kDecodeLimit = 4096;

bool is_zero(std::uint8_t byte) { return byte == 0; }

// How far the append that began at the damaged record can reach.
struct TornReach {
  enum class Kind {
    Bounded,     // its header kept its length: the payload ends at `end`
    Unbounded,   // its header lost its length
    Impossible,  // no tear leaves these header bytes
  };
  Kind kind;
  std::uint64_t end = 0;
};

TornReach torn_reach(const layout::RecordHeader& header, std::uint64_t position) {
  using Kind = TornReach::Kind;
  const std::span<const std::uint8_t> tag(header.data(), layout::kTagBytes);
  const std::uint64_t payload_length = layout::read_u64(header.data() + layout::kLengthOffset);
  const std::uint32_t crc = layout::read_u32(header.data() + layout::kCrcOffset);
  const auto lost_front =
      static_cast<std::size_t>(std::find_if_not(tag.begin(), tag.end(), is_zero) - tag.begin());
  const auto kept_front = static_cast<std::size_t>(
      std::mismatch(tag.begin(), tag.end(), layout::kGroupTag.begin()).first - tag.begin());
  // Torn at or past the end of its tag with the rest kept, the length lost its high bytes.
  if (lost_front == layout::kTagBytes) return {Kind::Unbounded};
  if (lost_front > 0) {
    // Torn inside its tag with the rest kept: the length is as written.
    if (!std::equal(tag.begin() + static_cast<std::ptrdiff_t>(lost_front), tag.end(),
                    layout::kGroupTag.begin() + static_cast<std::ptrdiff_t>(lost_front))) {
      return {Kind::Impossible};
    }
  } else if (kept_front < layout::kTagBytes) {
    // Torn inside its tag with the rest lost: zeros from there on.
    const bool rest_lost =
        kept_front > 0 && std::all_of(header.begin() + static_cast<std::ptrdiff_t>(kept_front),
                                      header.end(), is_zero);
    return {rest_lost ? Kind::Unbounded : Kind::Impossible};
  } else if (crc == 0) {
    // A header written before its checksum (the chunked path). Torn across a sector boundary
    // inside its length, it lost the length's last byte with the rest.
    const bool one_sector =
        position / kSectorBytes == (position + layout::kRecordHeaderBytes - 1) / kSectorBytes;
    if (!one_sector && (payload_length & 0xff) == 0) return {Kind::Unbounded};
  }
  if (payload_length == 0 || payload_length > kLargestPayload) return {Kind::Impossible};
  return {Kind::Bounded, position + layout::kRecordHeaderBytes + payload_length};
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

// A record shape found after the damage: a group tag, a declared length, a checksum.
struct Shape {
  std::uint64_t position = 0;
  std::uint64_t payload_length = 0;
  std::uint32_t crc = 0;

  std::uint64_t payload_offset() const { return position + layout::kRecordHeaderBytes; }
  std::uint64_t end() const { return payload_offset() + payload_length; }
};

// A shape that ends the content, and the shapes that end where it starts.
struct LastRecord {
  Shape shape;
  std::vector<Shape> predecessors;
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
      auto plausible = framing_written_with_header(reach);
      if (!plausible) return std::unexpected(plausible.error());
      if (!*plausible) reach = {TornReach::Kind::Impossible};
    }
    std::uint64_t content_from = damage_start_ + 1;
    if (reach.kind == TornReach::Kind::Bounded) {
      // Everything up to its reach may be the torn append's own bytes.
      if (reach.end >= length_) return false;
      content_from = reach.end;
    }
    auto content = content_end(content_from);
    if (!content) return std::unexpected(content.error());
    if (*content == content_from && reach.kind == TornReach::Kind::Bounded) return false;
    content_end_ = *content;
    if (auto found = find_last_records(); !found) return std::unexpected(found.error());
    if (unsettled_) return true;
    return any_last_record_of_a_later_append();
  }

 private:
  // Whether the payload bytes that share the sector of the header's last byte, written with it
  // in one piece, begin a group payload of the length the header states. A header whose length
  // was garbled, not torn, rarely passes.
  ContainerResult<bool> framing_written_with_header(const TornReach& reach) {
    const std::uint64_t payload_offset = damage_start_ + layout::kRecordHeaderBytes;
    const std::uint64_t sector_end =
        (payload_offset - 1) / kSectorBytes * kSectorBytes + kSectorBytes;
    const std::uint64_t end = std::min({sector_end, length_, reach.end});
    if (end <= payload_offset) return true;
    const auto bytes = buffer_for(end - payload_offset);
    if (auto read = read_exactly(file_, bytes, payload_offset); !read) {
      return std::unexpected(read.error());
    }
    return could_begin_group_payload(bytes, reach.end - payload_offset);
  }

  // The end of the last non-zero byte at or after `from`, or `from` when only zeros follow.
  ContainerResult<std::uint64_t> content_end(std::uint64_t from) {
    std::uint64_t end = length_;
    while (end > from) {
      const auto chunk = buffer_for(std::min(end - from, layout::kChunkBytes));
      if (auto read = read_exactly(file_, chunk, end - chunk.size()); !read) {
        return std::unexpected(read.error());
      }
      const auto last = std::find_if_not(chunk.rbegin(), chunk.rend(), is_zero);
      if (last != chunk.rend()) return end - static_cast<std::uint64_t>(last - chunk.rbegin());
      end -= chunk.size();
    }
    return from;
  }

  // Every group shape after the damage that ends the content, with the shapes that end where it
  // starts, found in one pass backwards: a shape's successor lies after it, so it is known by then.
  ContainerResult<void> find_last_records() {
    const std::uint64_t first = damage_start_ + 1;
    std::uint64_t window_end = content_end_;
    std::size_t shapes = 0;
    while (window_end > first) {
      const std::uint64_t window_start =
          window_end - std::min(window_end - first, layout::kChunkBytes);
      // A header that starts in the window may run on past it.
      const std::uint64_t read_end = std::min(length_, window_end + layout::kRecordHeaderBytes - 1);
      const auto bytes = buffer_for(read_end - window_start);
      if (auto read = read_exactly(file_, bytes, window_start); !read) {
        return std::unexpected(read.error());
      }
      // From one byte that starts a tag to the one before it, by memrchr.
      for (std::size_t left = static_cast<std::size_t>(window_end - window_start); left > 0;) {
        const void* found = ::memrchr(bytes.data(), layout::kGroupTag[0], left);
        if (found == nullptr) break;
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) -
                                                 bytes.data());
        left = at;
        const std::uint64_t position = window_start + at;
        if (at + layout::kRecordHeaderBytes > bytes.size() ||
            !std::equal(layout::kGroupTag.begin(), layout::kGroupTag.end(), bytes.begin() + at)) {
          continue;
        }
        Shape shape{position, layout::read_u64(bytes.data() + at + layout::kLengthOffset),
                    layout::read_u32(bytes.data() + at + layout::kCrcOffset)};
        if (shape.payload_length == 0 || shape.payload_length > length_ - shape.payload_offset()) {
          continue;
        }
        if (shape.end() >= content_end_) {
          last_records_.push_back(LastRecord{shape, {}});
        } else if (LastRecord* successor = last_record_at(shape.end())) {
          successor->predecessors.push_back(shape);
        } else {
          continue;
        }
        if (++shapes > kCandidateLimit) {
          unsettled_ = true;
          return {};
        }
      }
      window_end = window_start;
    }
    return {};
  }

  // The last record starting at `position`; they were found in descending order.
  LastRecord* last_record_at(std::uint64_t position) {
    const auto found = std::lower_bound(
        last_records_.begin(), last_records_.end(), position,
        [](const LastRecord& record, std::uint64_t at) { return record.shape.position > at; });
    return found != last_records_.end() && found->shape.position == position ? &*found : nullptr;
  }

  ContainerResult<bool> any_last_record_of_a_later_append() {
    if (last_records_.empty()) return false;
    if (auto summed = checksum_spans(); !summed) return std::unexpected(summed.error());
    for (const LastRecord& last : last_records_) {
      auto group = intact_group(last.shape);
      if (!group) return std::unexpected(group.error());
      if (unsettled_) return true;
      if (!*group || accepted_.contains(**group)) continue;
      bool repeats = false;
      for (const Shape& predecessor : last.predecessors) {
        auto before = intact_group(predecessor);
        if (!before) return std::unexpected(before.error());
        if (unsettled_) return true;
        repeats = *before && (**before == **group || accepted_.contains(**before));
        if (repeats) break;
      }
      if (!repeats) return true;
    }
    return false;
  }

  // The identifier of the group whose intact record `shape` is, or none.
  ContainerResult<std::optional<std::string>> intact_group(const Shape& shape) {
    if (checksum_of(shape.payload_offset(), shape.end()) != shape.crc) return std::nullopt;
    if (++decoded_ > kDecodeLimit) {
      unsettled_ = true;
      return std::nullopt;
    }
    auto parsed = parse_group_index(file_, shape.payload_offset(), shape.payload_length);
    if (!parsed) {
      if (std::holds_alternative<platform::IoError>(parsed.error())) {
        return std::unexpected(parsed.error());
      }
      return std::nullopt;
    }
    return parsed->group.text();
  }

  // One pass from the first payload to the last end, keeping the running checksum at each place
  // a checked payload starts or ends.
  ContainerResult<void> checksum_spans() {
    for (const LastRecord& last : last_records_) {
      marks_.push_back(last.shape.payload_offset());
      marks_.push_back(last.shape.end());
      for (const Shape& predecessor : last.predecessors) {
        marks_.push_back(predecessor.payload_offset());
        marks_.push_back(predecessor.end());
      }
    }
    std::sort(marks_.begin(), marks_.end());
    marks_.erase(std::unique(marks_.begin(), marks_.end()), marks_.end());
    running_.reserve(marks_.size());
    std::uint32_t crc = 0;
    std::uint64_t at = marks_.front();
    for (const std::uint64_t mark : marks_) {
      while (at < mark) {
        const auto chunk = buffer_for(std::min(mark - at, layout::kChunkBytes));
        if (auto read = read_exactly(file_, chunk, at); !read) {
          return std::unexpected(read.error());
        }
        crc = container_crc32(chunk, crc);
        at += chunk.size();
      }
      running_.push_back(crc);
    }
    return {};
  }

  std::uint32_t checksum_of(std::uint64_t from, std::uint64_t to) const {
    const auto running_at = [&](std::uint64_t mark) {
      return running_[static_cast<std::size_t>(
          std::lower_bound(marks_.begin(), marks_.end(), mark) - marks_.begin())];
    };
    return crc32_ieee_of_suffix(running_at(to), running_at(from), to - from);
  }

  std::span<std::uint8_t> buffer_for(std::uint64_t bytes) {
    if (buffer_.size() < bytes) buffer_.resize(static_cast<std::size_t>(bytes));
    return std::span(buffer_).first(static_cast<std::size_t>(bytes));
  }

  File& file_;
  std::uint64_t length_;
  std::uint64_t damage_start_;
  const AcceptedGroups& accepted_;
  std::uint64_t content_end_ = 0;
  std::vector<LastRecord> last_records_;  // descending by position
  std::vector<std::uint64_t> marks_;      // ascending, with the running checksum at each
  std::vector<std::uint32_t> running_;
  std::size_t decoded_ = 0;
  bool unsettled_ = false;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

ContainerResult<bool> later_appends_follow(File& file, std::uint64_t length,
                                           std::uint64_t damage_start,
                                           const AcceptedGroups& accepted) {
  return LaterAppendSearch(file, length, damage_start, accepted).run();
}

}  // namespace quillmere
