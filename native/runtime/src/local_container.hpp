// Encoding and decoding of the local container file (layout in local_container_format.hpp): the
// group encoder, the payload decoders, the snapshot writer and the recovery scan that tells a
// torn tail, which the storage cuts off, from damage, which it refuses.
//
// The reader never holds value bytes: it yields extents, the places in the file where values lie,
// so decoding costs memory in proportion to names and extents. All bulk reads and copies go
// through buffers of at most 1 MiB. Functions here work on a file the caller owns and keep no
// state; a failure changes nothing but what the function wrote to the file it was given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "platform.hpp"
#include "seams.hpp"

namespace quillmere::wire {
class Sha256Stream;
}  // namespace quillmere::wire

namespace quillmere {

// A run of bytes in the container, its offset absolute from the start of the file.
struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const Extent&) const = default;
};

// Where the current value of one name lies: the concatenation of its extents (none when empty).
struct IndexedValue {
  std::vector<Extent> extents;
  std::uint64_t length = 0;
  bool operator==(const IndexedValue&) const = default;
};

// One decoded GRP1 operation; the extent is present for put and append (also when empty).
struct IndexedOperation {
  std::optional<Extent> extent;
  LocalName name;
  std::uint8_t kind = 0;
  bool operator==(const IndexedOperation&) const = default;
};

// Orders checked texts by their bytes and finds them by plain text.
struct TextOrder {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }

 private:
  static std::string_view view(std::string_view text) { return text; }
  template <typename Checked>
  static std::string_view view(const Checked& checked) {
    return checked.text();
  }
};

using LocalIndex = std::map<LocalName, IndexedValue, TextOrder>;
using Receipts = std::map<GroupId, Digest, TextOrder>;

// Why a decode stopped: bytes that break the format (an `Integrity` error with the format's
// text), or a read the system refused (reported by the storage for its own operation).
using ContainerError = std::variant<QuillmereRuntimeError, platform::IoError>;
template <typename T>
using ContainerResult = std::expected<T, ContainerError>;

// CRC-32/IEEE of `bytes`, continuing from `crc` (0 to start), and of bytes in pieces.
std::uint32_t container_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
std::uint32_t container_crc32(const std::vector<std::span<const std::uint8_t>>& pieces);
// A group's fingerprint: the SHA-256 of its payload, given in pieces.
Digest group_fingerprint(const std::vector<std::span<const std::uint8_t>>& pieces);

namespace local_codec {

// An operation's kind byte (1 put, 2 append, 3 delete), name and value bytes (none for delete).
std::uint8_t kind_of(const LocalOperation& operation);
const LocalName& name_of(const LocalOperation& operation);
std::span<const std::uint8_t> value_of(const LocalOperation& operation);

// A group's GRP1 payload as the pieces it is written from: the framing (lengths, kinds, the
// identifier and the names) held here, the values borrowed from the operations, which must
// outlive it. Writing the pieces as they are spares a copy of every value.
class GroupPayload {
 public:
  // The payload, or the text of the rule the group breaks: "local operation group cannot be
  // empty", "local group identifier is too large", "local operation group is too large", "local
  // operation name is too large".
  static std::expected<GroupPayload, std::string> encode(
      std::string_view group, const std::vector<LocalOperation>& operations);

  GroupPayload(GroupPayload&&) = default;
  GroupPayload& operator=(GroupPayload&&) = default;

  // In payload order; together exactly the payload's bytes.
  const std::vector<std::span<const std::uint8_t>>& pieces() const { return pieces_; }
  std::uint64_t size() const { return size_; }
  // The payload in one buffer.
  std::vector<std::uint8_t> bytes() const;

 private:
  GroupPayload() = default;

  std::vector<std::uint8_t> framing_;
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::uint64_t size_ = 0;
};

// The GRP1 payload of a group in one buffer, or the text of the rule it breaks (as above).
// Writes nothing to any file.
std::expected<std::vector<std::uint8_t>, std::string> encode_group(
    std::string_view group, const std::vector<LocalOperation>& operations);

}  // namespace local_codec

// The decoded operations of a group just encoded and written at `payload_offset`, computed from
// the operations alone. An `InternalFailure` "group value-location accounting drifted" when the
// sizes do not add up to `payload_length`.
Result<std::vector<IndexedOperation>> indexed_group_operations(
    std::uint64_t identifier_length, const std::vector<LocalOperation>& operations,
    std::uint64_t payload_offset, std::uint64_t payload_length);

// A bounded reader over one payload in a file, reading ahead through a small buffer. A read that
// would pass the end of the payload, or text that is not ASCII, is malformed: an `Integrity`
// error with the text the reader was made with.
class PayloadReader {
 public:
  PayloadReader(platform::File& file, std::uint64_t position, std::uint64_t end,
                std::string_view malformed)
      : file_(file), position_(position), end_(end), malformed_(malformed) {}

  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return end_ - position_; }

  ContainerResult<std::uint8_t> read_u8();
  ContainerResult<std::uint16_t> read_u16();
  ContainerResult<std::uint32_t> read_u32();
  ContainerResult<std::uint64_t> read_u64();
  ContainerResult<std::string> read_ascii(std::uint64_t length);
  ContainerResult<void> read_into(std::span<std::uint8_t> out);
  ContainerResult<void> skip(std::uint64_t length);
  // The refusal this reader gives for broken bytes.
  std::unexpected<ContainerError> malformed() const;

 private:
  platform::File& file_;
  std::uint64_t position_;
  std::uint64_t end_;
  std::string_view malformed_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_start_ = 0;
};

struct ParsedGroup {
  GroupId group;
  std::vector<IndexedOperation> operations;
};

struct ParsedSnapshot {
  LocalIndex index;
  Receipts receipts;
};

// Decode one payload of the file; a broken rule gives `Integrity` "local group record is
// malformed" or "local snapshot record is malformed".
ContainerResult<ParsedGroup> parse_group_index(platform::File& file, std::uint64_t payload_offset,
                                               std::uint64_t payload_length);
ContainerResult<ParsedSnapshot> parse_snapshot_index(platform::File& file,
                                                     std::uint64_t payload_offset,
                                                     std::uint64_t payload_length);

// ---- Snapshots ---------------------------------------------------------------------------------

// A piece of a value bound for a snapshot: bytes of the current container, or bytes in memory.
using ValueSegment = std::variant<Extent, std::span<const std::uint8_t>>;

struct SnapshotValue {
  const LocalName* name = nullptr;
  std::uint64_t length = 0;
  std::vector<ValueSegment> segments;
};

struct SnapshotReceipt {
  const GroupId* group = nullptr;
  Digest fingerprint;
};

// Writes one snapshot payload into a fresh file after the file header and a provisional record
// header, buffering small writes, and keeps the payload's CRC and byte count.
class SnapshotPayloadWriter {
 public:
  // Writes the file header and the record header with a zero CRC at the start of `file`.
  static platform::IoResult<SnapshotPayloadWriter> begin(platform::File& file,
                                                         std::uint64_t payload_length);

  // Writes the bytes whole (through the buffer), folding them into the CRC and the count.
  platform::IoStatus write(std::span<const std::uint8_t> bytes);
  // Payload bytes written so far.
  std::uint64_t written() const { return written_; }
  // Flushes what is buffered, checks the promised length ("local snapshot size accounting
  // drifted") and rewrites the record header with the final CRC.
  platform::IoStatus finish();

 private:
  SnapshotPayloadWriter(platform::File& file, std::uint64_t payload_length)
      : file_(&file), promised_(payload_length) {}
  platform::IoStatus flush();
  platform::IoStatus write_through(std::span<const std::uint8_t> bytes);

  platform::File* file_;
  std::uint64_t promised_;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;  // payload bytes already in the file
  std::uint32_t crc_ = 0;
  std::vector<std::uint8_t> pending_;
};

// Moves `length` bytes from `offset` of `source` into the writer through `buffer`, chunk by
// chunk. A source shorter than the extent fails.
platform::IoStatus copy_extent(platform::File& source, SnapshotPayloadWriter& writer,
                               std::uint64_t offset, std::uint64_t length,
                               std::vector<std::uint8_t>& buffer);

// Writes a complete container holding one snapshot record of `payload_length` bytes into the
// empty `out`: `values` strictly ascending by name, `receipts` by identifier, stored segments
// read from `source`. Returns the extent of each value in the new file (none when empty), in
// order. The snapshot's own refusals come back as I/O errors with their texts ("local snapshot
// has too many values", ... "local snapshot size overflowed"). Nothing is synced.
platform::IoResult<std::vector<std::optional<Extent>>> write_snapshot(
    platform::File& out, platform::File& source, std::uint64_t payload_length,
    const std::vector<SnapshotValue>& values, const std::vector<SnapshotReceipt>& receipts);

// ---- Recovery scan -----------------------------------------------------------------------------

// Reads exactly `out.size()` bytes at `offset` of a file whose length was measured, so fewer is
// an I/O fault.
ContainerResult<void> read_exactly(platform::File& file, std::span<std::uint8_t> out,
                                   std::uint64_t offset);

// The container checksum of `length` bytes of `file` from `offset`, read through `buffer` (grown
// as needed) in chunks of at most one container chunk; each chunk also goes to `fingerprint`
// when one is given.
ContainerResult<std::uint32_t> checksum_of_range(platform::File& file, std::uint64_t offset,
                                                 std::uint64_t length,
                                                 std::vector<std::uint8_t>& buffer,
                                                 wire::Sha256Stream* fingerprint = nullptr);

struct GroupRecord {
  GroupId group;
  std::vector<IndexedOperation> operations;
  Digest fingerprint;
};

struct SnapshotRecord {
  ParsedSnapshot state;
  std::uint64_t payload_length = 0;
};

using ContainerRecord = std::variant<GroupRecord, SnapshotRecord>;

struct ScanOutcome {
  // The file holds no container yet (empty, or a header cut short followed by zeros); the
  // storage cuts it to nothing and writes the header.
  bool is_new = false;
  // Where the valid part ends; a longer file has a torn tail to cut off.
  std::uint64_t valid_end = 0;
};

// Scans the `length` bytes of `file`, handing every accepted record to `accept` in file order.
// Bytes that are no acceptable record are the remains of the interrupted last append, and end the
// valid part as a torn tail, unless later appends follow them: a later intact record (a known tag,
// a declared end inside the file, a matching checksum) tied to them, starting where the damaged
// record ends by a header that kept its tag and its checksum, or where its payload ends read by
// its own layout; or the last records of the file, outside what the torn append can have written
// (later_appends.hpp). Damage that later appends follow is refused. A damaged snapshot and a group
// whose checksum matches but whose payload does not decode are refused wherever they lie, and so
// are bytes right after the file header whose tag no tear of the first append can leave.
// Refusals are `Integrity` with the format's text, as is an error `accept` returns; the file is
// never written. A healthy file is read once; damage costs a few passes over the bytes after it.
ContainerResult<ScanOutcome> recover_file(platform::File& file, std::uint64_t length,
                                          const std::function<Status(ContainerRecord&&)>& accept);

}  // namespace quillmere
