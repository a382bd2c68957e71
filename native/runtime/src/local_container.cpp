/*
 * Encodes operation groups for the local container, finds where their values lie, writes snapshots
 * and reads the file back at recovery. A file is a fixed header followed by records, each with a
 * tag, a payload length and a CRC-32 before its payload. Values mostly stay where they are: a
 * `GroupPayload` points at the caller's bytes, and the parsers return extents into the file.
 * `recover_file` drives `Scanner`, which checksums each record, parses it through `PayloadReader`
 * and hands it to the caller in file order. The first bytes it cannot take end the scan, as a torn
 * tail or as a refusal.
 */
#include "local_container.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "crc32.hpp"
#include "later_appends.hpp"
#include "local_container_format.hpp"
#include "wire.hpp"

namespace quillmere {
namespace {

namespace layout = local_container_format;
using platform::File;
using platform::IoError;
using platform::IoResult;
using platform::IoStatus;

constexpr std::string_view kGroupMalformed = "local group record is malformed";
constexpr std::string_view kSnapshotMalformed = "local snapshot record is malformed";
constexpr std::string_view kHeaderInvalid = "local container header is invalid";
constexpr std::string_view kGroupHeaderInvalid = "local group record header is invalid";
constexpr std::string_view kSnapshotIncomplete = "local snapshot record is incomplete";
constexpr std::string_view kChecksumInvalid = "local group record checksum is invalid";

// Read-ahead of the payload reader: many small fields per system call, yet little read in vain
// before a large value that is skipped.
constexpr std::size_t kReadAheadBytes = 8 * 1024;

// Says that the file's content is wrong, where `io_failure` says that it could not be read.
// `walked_end` relies on the two staying apart: it takes a refusal as "these bytes are no group"
// but passes an I/O failure on.
std::unexpected<ContainerError> refuse(std::string_view message) {
  return std::unexpected(
      ContainerError(QuillmereRuntimeError(ErrorKind::Integrity, std::string(message))));
}

std::unexpected<ContainerError> io_failure(IoError error) {
  return std::unexpected(ContainerError(std::move(error)));
}

// A failure of the snapshot writer's own, reported like an I/O failure of the write.
std::unexpected<IoError> snapshot_refusal(std::string_view message) {
  return std::unexpected(IoError(EINVAL, std::string(message)));
}

// True when the sum does not fit, in which case `sum` holds the wrapped value. Callers test the
// result before they use `sum`, so a huge length read from a damaged header cannot wrap round to
// an end that seems to lie inside the file.
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return __builtin_add_overflow(a, b, &sum);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Without the cast a `char` may be signed, and a byte of 0x80 or more would compare as negative
// and pass.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Passing the result of one call as `crc` of the next gives the checksum of the joined bytes, so
// it does not matter how a payload is split into pieces. A fresh checksum starts from 0.
std::uint32_t container_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  return crc32_ieee(bytes, crc);
}

std::uint32_t container_crc32(const std::vector<std::span<const std::uint8_t>>& pieces) {
  std::uint32_t crc = 0;
  for (const auto& piece : pieces) crc = container_crc32(piece, crc);
  return crc;
}

// The SHA-256 of the pieces in order, as if they were one run of bytes. For the pieces of a group
// payload it equals the fingerprint that `classify_group` computes from the file.
Digest group_fingerprint(const std::vector<std::span<const std::uint8_t>>& pieces) {
  wire::Sha256Stream stream;
  for (const auto& piece : pieces) stream.update(piece);
  return Digest::from_bytes(stream.finish());
}

// ---- Encoding ----------------------------------------------------------------------------------

namespace local_codec {

std::uint8_t kind_of(const LocalOperation& operation) {
  // Catches a fourth kind of operation, but not a reordering of the three, which would change the
  // kind bytes written and make existing records read as other operations.
  static_assert(std::variant_size_v<decltype(operation.operation)> == 3);
  // The variant's order is the kinds' order: put 1, append 2, delete 3.
  return static_cast<std::uint8_t>(layout::kPutKind + operation.operation.index());
}

const LocalName& name_of(const LocalOperation& operation) {
  return std::visit([](const auto& op) -> const LocalName& { return op.name; },
                    operation.operation);
}

std::span<const std::uint8_t> value_of(const LocalOperation& operation) {
  if (const auto* put = std::get_if<LocalOperation::Put>(&operation.operation)) return put->value;
  if (const auto* append = std::get_if<LocalOperation::Append>(&operation.operation)) {
    return append->value;
  }
  return {};
}

std::expected<GroupPayload, std::string> GroupPayload::encode(
    std::string_view group, const std::vector<LocalOperation>& operations) {
  // The checks come before any writing because the layout stores the identifier's length in 16
  // bits, the count in 32 and each name's length in 16; a larger number would be cut off by the
  // casts below. A value's length has 64 bits and needs no check.
  if (operations.empty()) return std::unexpected("local operation group cannot be empty");
  if (group.size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected("local group identifier is too large");
  }
  if (operations.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("local operation group is too large");
  }
  GroupPayload payload;
  // Framing is everything but the values. A two-byte identifier and one operation with a one-byte
  // name take 6 + 2 + 11 + 1 = 20 bytes; a five-byte value then makes the payload 25 bytes.
  std::size_t framing_bytes = layout::kGroupPrefixBytes + group.size();
  for (const LocalOperation& operation : operations) {
    if (name_of(operation).text().size() > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected("local operation name is too large");
    }
    framing_bytes += layout::kOperationFixedBytes + name_of(operation).text().size();
  }
  // The framing is laid out first; the pieces can only point into it once it stops growing.
  std::vector<std::uint8_t>& framing = payload.framing_;
  framing.reserve(framing_bytes);
  std::array<std::uint8_t, layout::kOperationFixedBytes> fixed{};
  layout::write_u16(fixed.data(), static_cast<std::uint16_t>(group.size()));
  layout::write_u32(fixed.data() + 2, static_cast<std::uint32_t>(operations.size()));
  framing.insert(framing.end(), fixed.begin(), fixed.begin() + layout::kGroupPrefixBytes);
  framing.insert(framing.end(), group.begin(), group.end());
  std::vector<std::size_t> framing_ends;  // where the framing before each value ends
  framing_ends.reserve(operations.size());
  for (const LocalOperation& operation : operations) {
    const std::string& name = name_of(operation).text();
    fixed[0] = kind_of(operation);
    layout::write_u16(fixed.data() + 1, static_cast<std::uint16_t>(name.size()));
    layout::write_u64(fixed.data() + 3, value_of(operation).size());
    framing.insert(framing.end(), fixed.begin(), fixed.end());
    framing.insert(framing.end(), name.begin(), name.end());
    framing_ends.push_back(framing.size());
  }
  // Alternates framing and values in payload order. The first piece holds the prefix, the
  // identifier and the first operation's framing; an empty value adds no piece, so n operations
  // give between n and 2n pieces.
  std::size_t start = 0;
  payload.pieces_.reserve(2 * operations.size());
  for (std::size_t i = 0; i < operations.size(); ++i) {
    payload.pieces_.emplace_back(framing.data() + start, framing_ends[i] - start);
    start = framing_ends[i];
    const std::span<const std::uint8_t> value = value_of(operations[i]);
    if (!value.empty()) payload.pieces_.push_back(value);
    payload.size_ += value.size();
  }
  payload.size_ += framing.size();
  // Moving the payload out keeps the framing's heap buffer, so the pieces stay valid. The pieces
  // for values still point into `operations`, which must live, unchanged, until the payload has
  // been used.
  return payload;
}

std::vector<std::uint8_t> GroupPayload::bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size_));
  for (const auto& piece : pieces_) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_group(
    std::string_view group, const std::vector<LocalOperation>& operations) {
  auto payload = GroupPayload::encode(group, operations);
  if (!payload) return std::unexpected(std::move(payload).error());
  return payload->bytes();
}

}  // namespace local_codec

using local_codec::kind_of;
using local_codec::name_of;
using local_codec::value_of;

// Works out, without reading the file, the same index that `parse_group_index` would return for
// these operations. With a two-byte identifier, one put of five bytes under a one-byte name and a
// payload offset of 100, the value starts at 6 + 2 + 11 + 1 = 20 in the payload, so its extent is
// offset 120, length 5, and the position ends at 25.
Result<std::vector<IndexedOperation>> indexed_group_operations(
    std::uint64_t identifier_length, const std::vector<LocalOperation>& operations,
    std::uint64_t payload_offset, std::uint64_t payload_length) {
  const auto drifted = [] {
    return fail(ErrorKind::InternalFailure, "group value-location accounting drifted");
  };
  std::vector<IndexedOperation> indexed;
  indexed.reserve(operations.size());
  std::uint64_t position = layout::kGroupPrefixBytes + identifier_length;
  for (const LocalOperation& operation : operations) {
    const std::uint64_t name_length = name_of(operation).text().size();
    const std::uint64_t value_length = value_of(operation).size();
    std::uint64_t value_position = 0;
    std::uint64_t offset = 0;
    // `position` counts from the payload's start, `offset` from the file's. The first sum must
    // come first because the other two need it; the last moves `position` past the value to the
    // next operation.
    if (add_overflows(position, layout::kOperationFixedBytes + name_length, value_position) ||
        add_overflows(payload_offset, value_position, offset) ||
        add_overflows(value_position, value_length, position)) {
      return drifted();
    }
    const std::uint8_t kind = kind_of(operation);
    std::optional<Extent> extent;
    // An empty put or append still gets an extent, of length 0; a missing extent marks a delete.
    if (kind != layout::kDeleteKind) extent = Extent{offset, value_length};
    indexed.push_back(IndexedOperation{extent, name_of(operation), kind});
  }
  // The walk must end exactly at the payload's end; otherwise the encoder and this count disagree
  // and the extents would point at wrong bytes.
  if (position != payload_length) return drifted();
  return indexed;
}

// ---- Decoding ----------------------------------------------------------------------------------

std::unexpected<ContainerError> PayloadReader::malformed() const { return refuse(malformed_); }

// Fills `out` from the read-ahead buffer, refilling as often as needed, and moves `position_` only
// once all of it is there. With 8192 bytes buffered from offset 100, a read of 8 bytes at 8290
// takes 2 from the buffer, refills at 8292 and takes the other 6.
ContainerResult<void> PayloadReader::read_into(std::span<std::uint8_t> out) {
  if (out.size() > remaining()) return malformed();
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::uint64_t at = position_ + filled;
    // The buffer is matched by file offset, so it stays usable after `skip`: a small value may
    // cost no further read, while a large one moves `at` beyond the buffer.
    const bool buffered = at >= buffer_start_ && at < buffer_start_ + buffer_.size();
    if (!buffered) {
      // Refill from `at`, never past the payload's end.
      const std::uint64_t want = std::min<std::uint64_t>(kReadAheadBytes, end_ - at);
      buffer_.resize(static_cast<std::size_t>(want));
      auto got = file_.read_at(buffer_, at);
      if (!got) {
        buffer_.clear();
        return io_failure(got.error());
      }
      buffer_.resize(*got);
      buffer_start_ = at;
      // Nothing at all before the payload's end means that the file is shorter than the range
      // promised to the reader, which is reported as an I/O failure and not as a malformed record.
      // It also keeps the loop from spinning.
      if (*got == 0) {
        return io_failure(IoError(EIO, "failed to fill whole buffer"));
      }
    }
    const std::size_t from = static_cast<std::size_t>(at - buffer_start_);
    const std::size_t take = std::min(out.size() - filled, buffer_.size() - from);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(from), take, out.begin() + filled);
    filled += take;
  }
  position_ += out.size();
  return {};
}

ContainerResult<std::uint8_t> PayloadReader::read_u8() {
  std::array<std::uint8_t, 1> raw{};
  if (auto read = read_into(raw); !read) return std::unexpected(read.error());
  return raw[0];
}

ContainerResult<std::uint16_t> PayloadReader::read_u16() {
  std::array<std::uint8_t, 2> raw{};
  if (auto read = read_into(raw); !read) return std::unexpected(read.error());
  return layout::read_u16(raw.data());
}

ContainerResult<std::uint32_t> PayloadReader::read_u32() {
  std::array<std::uint8_t, 4> raw{};
  if (auto read = read_into(raw); !read) return std::unexpected(read.error());
  return layout::read_u32(raw.data());
}

ContainerResult<std::uint64_t> PayloadReader::read_u64() {
  std::array<std::uint8_t, 8> raw{};
  if (auto read = read_into(raw); !read) return std::unexpected(read.error());
  return layout::read_u64(raw.data());
}

ContainerResult<std::string> PayloadReader::read_ascii(std::uint64_t length) {
  if (length > remaining()) return malformed();
  std::string text(static_cast<std::size_t>(length), '\0');
  auto read = read_into({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (!read) return std::unexpected(read.error());
  if (!is_ascii(text)) return malformed();
  return text;
}

// Moves the position without touching the file. The test keeps `position_` at or before the
// payload's end, which the refill in `read_into` needs for its subtraction.
ContainerResult<void> PayloadReader::skip(std::uint64_t length) {
  if (length > remaining()) return malformed();
  position_ += length;
  return {};
}

// The value a reader call produced, or a return of its error from the calling function.
#define QM_READ(variable, expression)                                    \
  auto variable##_read = (expression);                                   \
  if (!variable##_read) return std::unexpected(variable##_read.error()); \
  auto variable = std::move(*variable##_read)

namespace {

template <typename Checked>
ContainerResult<Checked> read_checked(PayloadReader& reader, std::uint64_t length) {
  QM_READ(text, reader.read_ascii(length));
  auto parsed = Checked::parse(std::move(text));
  if (!parsed) return reader.malformed();
  return std::move(*parsed);
}

// Reads one group payload through `reader` by its layout: the identifier, then each operation by
// its declared lengths, its value skipped. The operations go to `operations` when it is given. The
// caller decides what may follow the last operation.
ContainerResult<GroupId> read_group_layout(PayloadReader& reader,
                                           std::vector<IndexedOperation>* operations) {
  QM_READ(identifier_length, reader.read_u16());
  QM_READ(count, reader.read_u32());
  QM_READ(group, read_checked<GroupId>(reader, identifier_length));
  // Each operation takes at least its fixed bytes and a one-byte name.
  if (count == 0 || count > reader.remaining() / (layout::kOperationFixedBytes + 1)) {
    // With 120 bytes left, a count above 120 / 12 = 10 cannot be true. Refusing it here also
    // bounds the `reserve` below by the size of the payload.
    return reader.malformed();
  }
  if (operations != nullptr) operations->reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    QM_READ(kind, reader.read_u8());
    QM_READ(name_length, reader.read_u16());
    QM_READ(value_length, reader.read_u64());
    QM_READ(name, read_checked<LocalName>(reader, name_length));
    const std::uint64_t value_offset = reader.position();
    if (auto skipped = reader.skip(value_length); !skipped) return std::unexpected(skipped.error());
    std::optional<Extent> extent;
    if (kind == layout::kPutKind || kind == layout::kAppendKind) {
      extent = Extent{value_offset, value_length};
    } else if (kind != layout::kDeleteKind || value_length != 0) {
      return reader.malformed();
    }
    if (operations != nullptr) {
      operations->push_back(IndexedOperation{extent, std::move(name), kind});
    }
  }
  return group;
}

}  // namespace

ContainerResult<ParsedGroup> parse_group_index(File& file, std::uint64_t payload_offset,
                                               std::uint64_t payload_length) {
  std::uint64_t end = 0;
  if (add_overflows(payload_offset, payload_length, end)) return refuse(kGroupMalformed);
  PayloadReader reader(file, payload_offset, end, kGroupMalformed);
  std::vector<IndexedOperation> operations;
  QM_READ(group, read_group_layout(reader, &operations));
  // Bytes left over mean that the lengths inside the payload disagree with the record's own
  // length, so the record is refused as a whole.
  if (reader.remaining() != 0) return reader.malformed();
  return ParsedGroup{std::move(group), std::move(operations)};
}

ContainerResult<ParsedSnapshot> parse_snapshot_index(File& file, std::uint64_t payload_offset,
                                                     std::uint64_t payload_length) {
  std::uint64_t end = 0;
  if (add_overflows(payload_offset, payload_length, end)) return refuse(kSnapshotMalformed);
  PayloadReader reader(file, payload_offset, end, kSnapshotMalformed);
  QM_READ(value_count, reader.read_u32());
  QM_READ(receipt_count, reader.read_u32());
  // The least a value (11 bytes) and a receipt (35 bytes) can take; never overflows for u32s.
  const std::uint64_t least =
      std::uint64_t{value_count} * (layout::kSnapshotValueFixedBytes + 1) +
      std::uint64_t{receipt_count} * (layout::kSnapshotReceiptFixedBytes + 1);
  // Two values and one receipt need at least 2 * 11 + 35 = 57 bytes after the counts. A count that
  // cannot fit is refused here, before the loops start on it.
  if (least > reader.remaining()) return reader.malformed();
  ParsedSnapshot state;
  for (std::uint32_t i = 0; i < value_count; ++i) {
    QM_READ(name_length, reader.read_u16());
    QM_READ(value_length, reader.read_u64());
    QM_READ(name, read_checked<LocalName>(reader, name_length));
    // Names must rise strictly, which rules out duplicates and lets each entry be put at the map's
    // end in constant time. The receipts below keep the same rule.
    if (!state.index.empty() && !(state.index.rbegin()->first.text() < name.text())) {
      return reader.malformed();
    }
    IndexedValue value{{}, value_length};
    // An empty value keeps its length of 0 but has no extent, unlike an empty put in a group.
    if (value_length > 0) value.extents.push_back(Extent{reader.position(), value_length});
    if (auto skipped = reader.skip(value_length); !skipped) return std::unexpected(skipped.error());
    state.index.emplace_hint(state.index.end(), std::move(name), std::move(value));
  }
  for (std::uint32_t i = 0; i < receipt_count; ++i) {
    QM_READ(identifier_length, reader.read_u16());
    QM_READ(group, read_checked<GroupId>(reader, identifier_length));
    if (!state.receipts.empty() && !(state.receipts.rbegin()->first.text() < group.text())) {
      return reader.malformed();
    }
    Digest::Raw raw{};
    if (auto read = reader.read_into(raw); !read) return std::unexpected(read.error());
    state.receipts.emplace_hint(state.receipts.end(), std::move(group), Digest::from_bytes(raw));
  }
  if (reader.remaining() != 0) return reader.malformed();
  return state;
}

#undef QM_READ

// ---- Snapshots ---------------------------------------------------------------------------------

IoResult<SnapshotPayloadWriter> SnapshotPayloadWriter::begin(File& file,
                                                             std::uint64_t payload_length) {
  // File header, tag and length go out in one write, with the checksum still zero. If the writer
  // stops before `finish`, `classify_snapshot` refuses a payload cut short as incomplete, and a
  // complete one by its checksum unless that happens to be 0.
  std::array<std::uint8_t, layout::kSnapshotFileOverhead> start{};
  std::copy(layout::kHeader.begin(), layout::kHeader.end(), start.begin());
  std::uint8_t* record = start.data() + layout::kHeaderBytes;
  std::copy(layout::kSnapshotTag.begin(), layout::kSnapshotTag.end(), record);
  layout::write_u64(record + layout::kLengthOffset, payload_length);
  if (auto written = file.write_all_at(start, 0); !written) return std::unexpected(written.error());
  return SnapshotPayloadWriter(file, payload_length);
}

IoStatus SnapshotPayloadWriter::write(std::span<const std::uint8_t> bytes) {
  std::uint64_t total = 0;
  if (add_overflows(written_, bytes.size(), total)) {
    return snapshot_refusal("local snapshot size overflowed");
  }
  crc_ = container_crc32(bytes, crc_);
  written_ = total;
  // Gathers small pieces so that `pending_` never holds more than one chunk. A piece that does not
  // fit first sends out what is pending, which keeps the bytes in order; then it is kept itself
  // when smaller than a chunk, or written directly without a copy.
  if (pending_.size() + bytes.size() <= layout::kChunkBytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() < layout::kChunkBytes) {
    pending_.assign(bytes.begin(), bytes.end());
    return {};
  }
  return write_through(bytes);
}

IoStatus SnapshotPayloadWriter::flush() {
  if (pending_.empty()) return {};
  if (auto written = write_through(pending_); !written) return written;
  pending_.clear();
  return {};
}

// The device starts on each written piece at once, so the disk works while the next piece is
// copied and checksummed instead of all at the final flush.
IoStatus SnapshotPayloadWriter::write_through(std::span<const std::uint8_t> bytes) {
  // `flushed_` counts the bytes already in the file and `written_` those accepted; they differ by
  // what is pending. The payload starts after the file header and the record header.
  const std::uint64_t offset = layout::kSnapshotFileOverhead + flushed_;
  if (auto written = file_->write_all_at(bytes, offset); !written) return written;
  (void)file_->start_writeback(offset, bytes.size());
  flushed_ += bytes.size();
  return {};
}

IoStatus SnapshotPayloadWriter::finish() {
  if (auto flushed = flush(); !flushed) return flushed;
  // The length in the file was promised before the payload was written. A caller that supplied
  // more or fewer bytes shows up here, and the checksum stays unwritten.
  if (written_ != promised_) return snapshot_refusal("local snapshot size accounting drifted");
  layout::RecordHeader header{};
  std::copy(layout::kSnapshotTag.begin(), layout::kSnapshotTag.end(), header.begin());
  layout::write_u64(header.data() + layout::kLengthOffset, written_);
  layout::write_u32(header.data() + layout::kCrcOffset, crc_);
  // Writes tag and length again with the checksum, over the header from `begin`. It comes last, so
  // the checksum is written only after each payload write has returned success.
  return file_->write_all_at(header, layout::kHeaderBytes);
}

IoStatus copy_extent(File& source, SnapshotPayloadWriter& writer, std::uint64_t offset,
                     std::uint64_t length, std::vector<std::uint8_t>& buffer) {
  buffer.resize(static_cast<std::size_t>(layout::kChunkBytes));
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    auto got = source.read_at(std::span(buffer).first(want), offset);
    if (!got) return std::unexpected(got.error());
    if (*got < want) return std::unexpected(IoError(EIO, "failed to fill whole buffer"));
    if (auto written = writer.write(std::span(buffer).first(want)); !written) return written;
    offset += want;
    length -= want;
  }
  return {};
}

namespace {

IoStatus write_snapshot_value(File& source, SnapshotPayloadWriter& writer,
                              const SnapshotValue& value, std::vector<std::uint8_t>& buffer) {
  const std::string& name = value.name->text();
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return snapshot_refusal("local snapshot name is too large");
  }
  std::array<std::uint8_t, layout::kSnapshotValueFixedBytes> fixed{};
  layout::write_u16(fixed.data(), static_cast<std::uint16_t>(name.size()));
  layout::write_u64(fixed.data() + 2, value.length);
  if (auto written = writer.write(fixed); !written) return written;
  if (auto written = writer.write(bytes_of(name)); !written) return written;
  // The length has already been written ahead of the bytes, so the segments have to add up to it
  // exactly: segments of 3 and 4 bytes need a `value.length` of 7. Any other sum would shift every
  // later field for a reader.
  const std::uint64_t before = writer.written();
  for (const ValueSegment& segment : value.segments) {
    IoStatus written = std::visit(
        [&](const auto& piece) -> IoStatus {
          if constexpr (std::is_same_v<std::decay_t<decltype(piece)>, Extent>) {
            return copy_extent(source, writer, piece.offset, piece.length, buffer);
          } else {
            return writer.write(piece);
          }
        },
        segment);
    if (!written) return written;
  }
  if (writer.written() - before != value.length) {
    return snapshot_refusal("local snapshot value size accounting drifted");
  }
  return {};
}

IoStatus write_snapshot_receipt(SnapshotPayloadWriter& writer, const SnapshotReceipt& receipt) {
  const std::string& group = receipt.group->text();
  if (group.size() > std::numeric_limits<std::uint16_t>::max()) {
    return snapshot_refusal("local snapshot group is too large");
  }
  std::array<std::uint8_t, 2> length{};
  layout::write_u16(length.data(), static_cast<std::uint16_t>(group.size()));
  if (auto written = writer.write(length); !written) return written;
  if (auto written = writer.write(bytes_of(group)); !written) return written;
  const Digest::Raw fingerprint = receipt.fingerprint.bytes();
  return writer.write(fingerprint);
}

}  // namespace

// `payload_length` has to be known beforehand and exact, as `finish` refuses any other total. One
// value of five bytes under a one-byte name and one receipt with a two-byte identifier take 8 +
// (10 + 1 + 5) + (2 + 2 + 32) = 60 bytes. Values and receipts must each come in strictly rising
// order of their text: nothing checks it here, but `parse_snapshot_index` refuses a file that
// breaks it.
IoResult<std::vector<std::optional<Extent>>> write_snapshot(
    File& out, File& source, std::uint64_t payload_length, const std::vector<SnapshotValue>& values,
    const std::vector<SnapshotReceipt>& receipts) {
  if (values.size() > std::numeric_limits<std::uint32_t>::max()) {
    return snapshot_refusal("local snapshot has too many values");
  }
  if (receipts.size() > std::numeric_limits<std::uint32_t>::max()) {
    return snapshot_refusal("local snapshot has too many receipts");
  }
  auto writer = SnapshotPayloadWriter::begin(out, payload_length);
  if (!writer) return std::unexpected(writer.error());
  std::array<std::uint8_t, layout::kSnapshotCountsBytes> counts{};
  layout::write_u32(counts.data(), static_cast<std::uint32_t>(values.size()));
  layout::write_u32(counts.data() + 4, static_cast<std::uint32_t>(receipts.size()));
  if (auto written = writer->write(counts); !written) return std::unexpected(written.error());

  std::vector<std::optional<Extent>> extents;
  extents.reserve(values.size());
  std::vector<std::uint8_t> buffer;
  for (const SnapshotValue& value : values) {
    // The value's bytes follow its two lengths and its name.
    const std::uint64_t value_position =
        writer->written() + layout::kSnapshotValueFixedBytes + value.name->text().size();
    if (auto written = write_snapshot_value(source, *writer, value, buffer); !written) {
      return std::unexpected(written.error());
    }
    // One entry for each value, in the order given; null for an empty one. A first value under a
    // one-byte name starts at 8 + 10 + 1 = 19 in the payload, and the snapshot's file overhead
    // turns that into an offset in the file.
    extents.push_back(value.length == 0
                          ? std::nullopt
                          : std::optional<Extent>(Extent{
                                layout::kSnapshotFileOverhead + value_position, value.length}));
  }
  for (const SnapshotReceipt& receipt : receipts) {
    if (auto written = write_snapshot_receipt(*writer, receipt); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error());
  return extents;
}

// ---- Recovery scan -----------------------------------------------------------------------------

ContainerResult<void> read_exactly(File& file, std::span<std::uint8_t> out, std::uint64_t offset) {
  // The scan asks only for ranges inside the length it was given, so a short read is a failure of
  // the file and not a sign of a torn record.
  auto got = file.read_at(out, offset);
  if (!got) return io_failure(got.error());
  if (*got != out.size()) return io_failure(IoError(EIO, "failed to fill whole buffer"));
  return {};
}

ContainerResult<std::uint32_t> checksum_of_range(File& file, std::uint64_t offset,
                                                 std::uint64_t length,
                                                 std::vector<std::uint8_t>& buffer,
                                                 wire::Sha256Stream* fingerprint) {
  const std::uint64_t chunk_bytes =
      std::min<std::uint64_t>(std::max<std::uint64_t>(length, 1), layout::kChunkBytes);
  if (buffer.size() < chunk_bytes) buffer.resize(static_cast<std::size_t>(chunk_bytes));
  std::uint32_t crc = 0;
  while (length > 0) {
    const std::span<std::uint8_t> chunk = std::span(buffer).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size())));
    if (auto read = read_exactly(file, chunk, offset); !read) return std::unexpected(read.error());
    crc = container_crc32(chunk, crc);
    if (fingerprint != nullptr) fingerprint->update(chunk);
    offset += chunk.size();
    length -= chunk.size();
  }
  return crc;
}

namespace {

// How many leading bytes of `bytes` (at most four) match the start of `tag`.
std::size_t tag_prefix(std::span<const std::uint8_t> bytes,
                       const std::array<std::uint8_t, layout::kTagBytes>& tag) {
  std::size_t matched = 0;
  while (matched < std::min(bytes.size(), tag.size()) && bytes[matched] == tag[matched]) ++matched;
  return matched;
}

bool begins_with_tag(std::span<const std::uint8_t> bytes,
                     const std::array<std::uint8_t, layout::kTagBytes>& tag) {
  return tag_prefix(bytes, tag) == layout::kTagBytes;
}

// Where a damaged record ends by its own header, when the header can say so. A header torn across
// a block boundary reads as zeros on the side that never reached the disk, which takes away either
// its whole tag or its whole checksum: a header that kept both kept the length it was written
// with. No record is written with an empty payload.
std::optional<std::uint64_t> believable_end(const layout::RecordHeader& header,
                                            std::uint64_t position) {
  const auto zero = [](std::uint8_t byte) { return byte == 0; };
  const std::uint64_t payload_length = layout::read_u64(header.data() + layout::kLengthOffset);
  std::uint64_t end = 0;
  // Any of these leaves the header unable to tell. A checksum that really is 0 is treated as lost
  // too, which costs only the tie: `settle_damage` then decides by the other signs.
  if (std::all_of(header.begin(), header.begin() + layout::kTagBytes, zero) ||
      layout::read_u32(header.data() + layout::kCrcOffset) == 0 || payload_length == 0 ||
      add_overflows(position + layout::kRecordHeaderBytes, payload_length, end)) {
    return std::nullopt;
  }
  return end;
}

// Bytes the scan cannot take as a record. They end the log as the remains of the interrupted last
// append unless a later intact record is tied to them; then they are refused with `refusal`.
struct Damage {
  std::string_view refusal;
  std::optional<std::uint64_t> declared_end;  // `believable_end` of the damaged record
};

// What lies at a position: an accepted record or damage.
using Verdict = std::optional<Damage>;
// An empty verdict means accepted, so a verdict that converts to true is damage. An error around
// it is a third outcome, which ends the scan without settling anything.
constexpr Verdict kAccepted{};

// Walks the records from the file header on and stops at the first bytes it cannot take. `accept`
// gets each record as soon as it is verified, before later bytes are looked at, so a scan that
// ends in an error may already have delivered records. `accepted_groups_` gathers the identifiers
// that `settle_damage` needs, so an object serves one scan; `buffer_` is shared by the checksums.
class Scanner {
 public:
  Scanner(File& file, std::uint64_t length, const std::function<Status(ContainerRecord&&)>& accept)
      : file_(file), length_(length), accept_(accept) {}

  ContainerResult<ScanOutcome> run() {
    if (length_ <= layout::kHeaderBytes) return settle_short_file();
    // Once something follows the header, nothing but the exact header will do; a partial one is no
    // longer read as an interrupted creation.
    if (auto header = header_matches(); !header) {
      return std::unexpected(header.error());
    } else if (!*header) {
      return refuse(kHeaderInvalid);
    }
    std::uint64_t position = layout::kHeaderBytes;
    // True until one record has been accepted. Till then a foreign tag is refused outright instead
    // of being settled as damage, so a file of another kind is not cut down to its header.
    bool first = true;
    while (position < length_) {
      auto verdict = classify(position, first);
      if (!verdict) return std::unexpected(verdict.error());
      if (*verdict) return settle_damage(position, **verdict);
      first = false;
    }
    return ScanOutcome{false, position};
  }

 private:
  // Files no longer than a header: the header itself, or what a crash while writing the very
  // first header leaves (a prefix of it, then zeros), which counts as a new container.
  ContainerResult<ScanOutcome> settle_short_file() {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length_));
    if (auto read = read_exactly(file_, bytes, 0); !read) return std::unexpected(read.error());
    if (length_ == layout::kHeaderBytes &&
        std::equal(bytes.begin(), bytes.end(), layout::kHeader.begin())) {
      return ScanOutcome{false, length_};
    }
    std::size_t matched = 0;
    while (matched < bytes.size() && bytes[matched] == layout::kHeader[matched]) ++matched;
    // An empty file passes here as well, since there is no byte to object to, and so does a short
    // file of zeros. A header of which three bytes are right and the rest zeros is a new container
    // too; one other non-zero byte makes the file invalid.
    if (std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(matched), bytes.end(),
                    [](std::uint8_t byte) { return byte == 0; })) {
      return ScanOutcome{true, 0};
    }
    return refuse(kHeaderInvalid);
  }

  ContainerResult<bool> header_matches() {
    std::array<std::uint8_t, layout::kHeaderBytes> header{};
    if (auto read = read_exactly(file_, header, 0); !read) return std::unexpected(read.error());
    return header == layout::kHeader;
  }

  // A crash tears only the last append, so damage that later records follow is no torn tail:
  // cutting there would drop them and every synced group after them. A record tied to the damaged
  // one (starting where it ends by its header, or where its payload ends read by its own layout;
  // neither reading stops inside a value) settles it at the cost of one checksum per tie; else
  // the last records of the file decide (later_appends.hpp).
  ContainerResult<ScanOutcome> settle_damage(std::uint64_t position, const Damage& damage) {
    auto walked = walked_end(position);
    if (!walked) return std::unexpected(walked.error());
    std::array<std::optional<std::uint64_t>, 2> ties{damage.declared_end, *walked};
    if (ties[1] == ties[0]) ties[1].reset();
    for (const std::optional<std::uint64_t>& tie : ties) {
      if (!tie) continue;
      auto intact = intact_record_at(*tie);
      if (!intact) return std::unexpected(intact.error());
      // An intact record in just that place shows that the damaged one was followed by another
      // append, so it was not the last.
      if (*intact) return refuse(damage.refusal);
    }
    // Asked only when no tie was found, as it reads the rest of the file several times.
    auto followed = later_appends_follow(file_, length_, position, accepted_groups_);
    if (!followed) return std::unexpected(followed.error());
    if (*followed) return refuse(damage.refusal);
    // Everything before the damage stands. With accepted records up to 4096 and damage there, the
    // outcome is 4096; nothing is cut here.
    return ScanOutcome{false, position};
  }

  // Where the payload of the damaged record at `position` ends, read by its own layout as far as
  // the file goes: where its next record starts when only its tag or length was damaged, or when
  // its header was zeroed and its payload kept. Nullopt when the bytes do not read as a group.
  ContainerResult<std::optional<std::uint64_t>> walked_end(std::uint64_t position) {
    const std::uint64_t payload_offset = position + layout::kRecordHeaderBytes;
    if (payload_offset >= length_) return std::nullopt;
    // The reader may run to the end of the file, because the record's own length is in doubt. The
    // layout tells where the payload ends, and bytes after it are no fault.
    PayloadReader reader(file_, payload_offset, length_, kGroupMalformed);
    if (auto walked = read_group_layout(reader, nullptr); !walked) {
      // A read that failed says nothing about the bytes, so it ends the scan; a refusal only means
      // that this way gives no tie.
      if (auto* failed = std::get_if<IoError>(&walked.error())) return io_failure(*failed);
      return std::nullopt;
    }
    return reader.position();
  }

  // A record with a known tag at `offset` whose declared end lies inside the file and whose
  // payload matches its checksum. No record is ever written with an empty payload.
  ContainerResult<bool> intact_record_at(std::uint64_t offset) {
    // The offset is tested first because the subtraction is unsigned and would wrap for an offset
    // past the end.
    if (offset > length_ || length_ - offset < layout::kRecordHeaderBytes) return false;
    layout::RecordHeader header{};
    if (auto read = read_exactly(file_, header, offset); !read) {
      return std::unexpected(read.error());
    }
    const std::span<const std::uint8_t> tag(header.data(), layout::kTagBytes);
    if (!begins_with_tag(tag, layout::kGroupTag) && !begins_with_tag(tag, layout::kSnapshotTag)) {
      return false;
    }
    const std::uint64_t payload_offset = offset + layout::kRecordHeaderBytes;
    const std::uint64_t payload_length = layout::read_u64(header.data() + layout::kLengthOffset);
    std::uint64_t end = 0;
    if (payload_length == 0 || add_overflows(payload_offset, payload_length, end) ||
        end > length_) {
      return false;
    }
    auto computed = checksum(payload_offset, payload_length, nullptr);
    if (!computed) return std::unexpected(computed.error());
    return *computed == layout::read_u32(header.data() + layout::kCrcOffset);
  }

  // Decides what lies at `position`; an accepted record moves `position` past it.
  ContainerResult<Verdict> classify(std::uint64_t& position, bool first) {
    const std::uint64_t remaining = length_ - position;
    if (remaining < layout::kRecordHeaderBytes) return classify_short_tail(position, first);
    layout::RecordHeader header{};
    if (auto read = read_exactly(file_, header, position); !read) {
      return std::unexpected(read.error());
    }
    const std::span<const std::uint8_t> tag(header.data(), layout::kTagBytes);
    if (begins_with_tag(tag, layout::kGroupTag)) return classify_group(position, header);
    if (begins_with_tag(tag, layout::kSnapshotTag)) {
      return classify_snapshot(position, layout::read_u64(header.data() + layout::kLengthOffset),
                               layout::read_u32(header.data() + layout::kCrcOffset));
    }
    // The first append's tag shares its block with the file header, so a tear leaves it whole
    // or zeros there, never bytes of another tag.
    if (first && !std::all_of(tag.begin() + static_cast<std::ptrdiff_t>(
                                                tag_prefix(tag, layout::kGroupTag)),
                              tag.end(), [](std::uint8_t byte) { return byte == 0; })) {
      return refuse(kGroupHeaderInvalid);
    }
    return Damage{kGroupHeaderInvalid, believable_end(header, position)};
  }

  ContainerResult<Verdict> classify_short_tail(std::uint64_t position, bool first) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length_ - position));
    if (auto read = read_exactly(file_, bytes, position); !read) {
      return std::unexpected(read.error());
    }
    const std::size_t leading = std::min(bytes.size(), layout::kTagBytes);
    const std::size_t group_match = tag_prefix(bytes, layout::kGroupTag);
    // The tag is right as far as it goes, whatever bytes follow it: the end of the file cut the
    // header off. A short tail has no whole header to state its end, so the damage carries none.
    if (group_match == leading) return Damage{kGroupHeaderInvalid, std::nullopt};
    if (std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(group_match), bytes.end(),
                    [](std::uint8_t byte) { return byte == 0; })) {
      return Damage{kGroupHeaderInvalid, std::nullopt};
    }
    // Snapshots are not appended; `SnapshotPayloadWriter` puts its record right after the file
    // header. The start of one is therefore not taken for a torn append and cut, but refused.
    if (tag_prefix(bytes, layout::kSnapshotTag) == leading) return refuse(kSnapshotIncomplete);
    // Too short to be a record: after an accepted record, the remains of the last append.
    if (first) return refuse(kGroupHeaderInvalid);
    return Damage{kGroupHeaderInvalid, std::nullopt};
  }

  ContainerResult<Verdict> classify_group(std::uint64_t& position,
                                          const layout::RecordHeader& header) {
    const std::uint64_t payload_offset = position + layout::kRecordHeaderBytes;
    const std::uint64_t payload_length = layout::read_u64(header.data() + layout::kLengthOffset);
    std::uint64_t end = 0;
    // A length of zero, one that overflows or one that runs past the file gives no place for the
    // next record, so the damage carries no declared end.
    if (payload_length == 0 || add_overflows(payload_offset, payload_length, end) ||
        end > length_) {
      return Damage{kGroupHeaderInvalid, std::nullopt};
    }
    wire::Sha256Stream fingerprint;
    auto computed = checksum(payload_offset, payload_length, &fingerprint);
    if (!computed) return std::unexpected(computed.error());
    if (*computed != layout::read_u32(header.data() + layout::kCrcOffset)) {
      return Damage{kChecksumInvalid, believable_end(header, position)};
    }
    auto parsed = parse_group_index(file_, payload_offset, payload_length);
    // The checksum matched, so a payload that still does not parse is an error and not a tear.
    if (!parsed) return std::unexpected(parsed.error());
    // Has to come before the next statement, which moves the group away.
    accepted_groups_.insert(parsed->group.text());
    ContainerRecord record = GroupRecord{std::move(parsed->group), std::move(parsed->operations),
                                         Digest::from_bytes(fingerprint.finish())};
    if (auto accepted = accept_(std::move(record)); !accepted) {
      return std::unexpected(ContainerError(std::move(accepted).error()));
    }
    position = end;
    return kAccepted;
  }

  // Unlike a group, a snapshot is accepted or refused but never reported as damage. It holds the
  // values and receipts of many groups, so cutting it off would lose more than an unfinished
  // append.
  ContainerResult<Verdict> classify_snapshot(std::uint64_t& position, std::uint64_t payload_length,
                                             std::uint32_t crc) {
    const std::uint64_t payload_offset = position + layout::kRecordHeaderBytes;
    std::uint64_t end = 0;
    if (add_overflows(payload_offset, payload_length, end) || end > length_) {
      return refuse(kSnapshotIncomplete);
    }
    auto computed = checksum(payload_offset, payload_length, nullptr);
    if (!computed) return std::unexpected(computed.error());
    if (*computed != crc) return refuse(kChecksumInvalid);
    auto parsed = parse_snapshot_index(file_, payload_offset, payload_length);
    if (!parsed) return std::unexpected(parsed.error());
    // A group known only by its receipt may have no record of its own in the file, yet it counts
    // as accepted when `settle_damage` looks at what follows the damage.
    for (const auto& receipt : parsed->receipts) accepted_groups_.insert(receipt.first.text());
    ContainerRecord record = SnapshotRecord{std::move(*parsed), payload_length};
    if (auto accepted = accept_(std::move(record)); !accepted) {
      return std::unexpected(ContainerError(std::move(accepted).error()));
    }
    position = end;
    return kAccepted;
  }

  // The payload's CRC, feeding the fingerprint in the same pass when one is asked for.
  ContainerResult<std::uint32_t> checksum(std::uint64_t offset, std::uint64_t length,
                                          wire::Sha256Stream* fingerprint) {
    return checksum_of_range(file_, offset, length, buffer_, fingerprint);
  }

  File& file_;
  std::uint64_t length_;
  const std::function<Status(ContainerRecord&&)>& accept_;
  std::vector<std::uint8_t> buffer_;
  AcceptedGroups accepted_groups_;
};

}  // namespace

// Reads only: the outcome names the position up to which the log holds, and cutting the file there
// is the caller's step. `accept` runs on the calling thread, once per verified record and in file
// order, and an error from it stops the scan.
ContainerResult<ScanOutcome> recover_file(File& file, std::uint64_t length,
                                          const std::function<Status(ContainerRecord&&)>& accept) {
  return Scanner(file, length, accept).run();
}

}  // namespace quillmere
