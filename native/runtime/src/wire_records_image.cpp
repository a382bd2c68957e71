/*
 * Writes and reads the head, floor, chunk and manifest records, and turns a flat list of page
 * digests into named chunks and back. For writing, build_manifest cuts the list and names each
 * chunk by the digest of its encode_chunk bytes, and encode_manifest records the names alone. For
 * reading, decode_manifest gives the names, decode_chunk the chunks, and flatten_manifest joins
 * them in listed order after checking each name. Both directions create chunks through
 * Chunk::create, which holds the size limit. Decoders return the first failure they meet.
 */
#include "wire_records_image.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "canonical_json.hpp"
#include "wire_records.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace {

using wire_records::kFormatKey;
constexpr std::string_view kAncestryProof = "ancestry_proof";
constexpr std::string_view kEpoch = "epoch";
constexpr std::string_view kRevision = "revision";
constexpr std::string_view kState = "state";
constexpr std::string_view kOpenState = "open";
constexpr std::string_view kCleaningState = "cleaning";

constexpr std::string_view kPieceDigests = "piece_digests";
constexpr std::string_view kChunkDigests = "chunk_digests";

using wire_records::refuse;

// decode_head compares against the same two texts. A state added to HeadState needs its own branch
// here, or it would be written as open, and a matching branch there.
std::string_view state_text(HeadState state) {
  return state == HeadState::Cleaning ? kCleaningState : kOpenState;
}

// Reads every element of the array under `key` as a digest named `element_name`; the array
// itself is named by its key.
WireResult<std::vector<Digest>> digest_list(const WireObject& object, std::string_view key,
                                            std::string_view element_name) {
  auto value = wire_records::field(object, key);
  if (!value) return std::unexpected(std::move(value).error());
  return wire_records::digests(**value, key, element_name);
}

WireResult<void> check_format_field(const WireObject& object) {
  auto format = wire_records::field(object, kFormatKey);
  if (!format) return std::unexpected(std::move(format).error());
  return wire_records::check_format(**format);
}

}  // namespace

WireResult<Chunk> Chunk::create(std::vector<Digest> piece_digests) {
  // Accepts 1 to 256 digests and refuses 0 or 257. The constructor is private, so code outside the
  // class has to pass this check to make a chunk from a list.
  if (piece_digests.empty() || piece_digests.size() > kMaxPieces) {
    return refuse("chunk piece count is invalid");
  }
  return Chunk(std::move(piece_digests));
}

namespace wire_records {

WireResult<wire::Bytes> encode_head(const Head& head) {
  // The epoch is unsigned 64-bit but the wire integer is signed, so the upper half of the range
  // has no written form. This is why encoding a head can fail while the chunk and manifest
  // encoders return plain bytes.
  auto epoch = wire_integer(head.epoch, "head epoch");
  if (!epoch) return std::unexpected(std::move(epoch).error());
  WireObject object;
  object.insert(std::string(kEpoch), std::move(*epoch));
  object.insert(std::string(kRevision), digest_value(head.revision));
  object.insert(std::string(kState), WireValue(std::string(state_text(head.state))));
  // The key is left out rather than written as null, since decode_head picks the expected shape by
  // whether the key is present. It is inserted last although it comes first in the record, because
  // canonical JSON orders the keys itself.
  if (head.ancestry_proof) {
    object.insert(std::string(kAncestryProof), digest_value(*head.ancestry_proof));
  }
  return canonical_json(WireValue(std::move(object)));
}

WireResult<Head> decode_head(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  const WireObject* raw = value->as_object();
  if (raw == nullptr) return refuse("head must be an object");
  // Looked up before the shape check, because it decides which exact set of keys is demanded. Once
  // the key is present, its value has to read as a digest further down.
  const bool has_proof = raw->find(kAncestryProof) != nullptr;
  auto object = has_proof
                    ? exact_object(*value, {kAncestryProof, kEpoch, kRevision, kState}, "head")
                    : exact_object(*value, {kEpoch, kRevision, kState}, "head");
  if (!object) return std::unexpected(std::move(object).error());

  // The fields are judged in the order state, revision, epoch, proof, so a head with several bad
  // fields reports the first of these.
  auto state_field = field(**object, kState);
  if (!state_field) return std::unexpected(std::move(state_field).error());
  auto state_name = nonempty_string(**state_field, "head state");
  if (!state_name) return std::unexpected(std::move(state_name).error());
  HeadState state;
  if (*state_name == kCleaningState) {
    state = HeadState::Cleaning;
  } else if (*state_name == kOpenState) {
    state = HeadState::Open;
  } else {
    return refuse("head state is invalid");
  }

  auto revision_field = field(**object, kRevision);
  if (!revision_field) return std::unexpected(std::move(revision_field).error());
  auto revision = digest(**revision_field, "head revision");
  if (!revision) return std::unexpected(std::move(revision).error());

  auto epoch_field = field(**object, kEpoch);
  if (!epoch_field) return std::unexpected(std::move(epoch_field).error());
  auto epoch = nonnegative(**epoch_field, "head epoch");
  if (!epoch) return std::unexpected(std::move(epoch).error());

  std::optional<Digest> proof;
  if (has_proof) {
    auto proof_field = field(**object, kAncestryProof);
    if (!proof_field) return std::unexpected(std::move(proof_field).error());
    auto proof_digest = digest(**proof_field, "head ancestry proof");
    if (!proof_digest) return std::unexpected(std::move(proof_digest).error());
    proof = std::move(*proof_digest);
  }
  return Head{std::move(*revision), *epoch, state, std::move(proof)};
}

WireResult<Digest> decode_floor(wire::ByteView bytes) {
  if (!is_valid_utf8(bytes)) return refuse("floor is not ASCII");
  // The whole cell is parsed with nothing trimmed, so a trailing newline would count as part of
  // the text.
  auto floor =
      Digest::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!floor) return refuse("floor is not a lowercase SHA-256 digest");
  return std::move(*floor);
}

// These bytes also give the chunk its name: build_manifest hashes them and flatten_manifest
// produces them again to check. Any change to them renames every chunk and breaks the match with
// names already listed.
wire::Bytes encode_chunk(const Chunk& chunk) {
  WireObject object;
  object.insert(std::string(kFormatKey), WireValue(WireValue::Integer{kRecordFormat}));
  object.insert(std::string(kPieceDigests), digests_value(chunk.piece_digests()));
  return canonical_json(WireValue(std::move(object)));
}

WireResult<Chunk> decode_chunk(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  auto object = exact_object(*value, {kFormatKey, kPieceDigests}, "chunk");
  if (!object) return std::unexpected(std::move(object).error());
  // Judged after the shape, unlike in decode_ancestry_proof: a record of another version with
  // other keys is refused for its keys first.
  if (auto format = check_format_field(**object); !format) {
    return std::unexpected(std::move(format).error());
  }
  auto digests = digest_list(**object, kPieceDigests, "piece digest");
  if (!digests) return std::unexpected(std::move(digests).error());
  // Applies the 1 to 256 limit to stored chunks too, so an empty digest array is refused here.
  return Chunk::create(std::move(*digests));
}

Manifest build_manifest(std::span<const Digest> page_digests) {
  Manifest manifest;
  // Division rounded up: 0 pages give 0 chunks, 256 give 1, and 257 give 512 / 256 = 2.
  const std::size_t chunk_count = (page_digests.size() + Chunk::kMaxPieces - 1) / Chunk::kMaxPieces;
  manifest.chunk_digests.reserve(chunk_count);
  manifest.chunks.reserve(chunk_count);
  for (std::size_t start = 0; start < page_digests.size(); start += Chunk::kMaxPieces) {
    // Only the last run can be short: 600 pages start at 0, 256 and 512 and take 256, 256 and 88.
    const std::size_t count = std::min(Chunk::kMaxPieces, page_digests.size() - start);
    auto run = page_digests.subspan(start, count);
    // A run always holds 1 to 256 digests, so this cannot be refused.
    Chunk chunk = Chunk::create(std::vector<Digest>(run.begin(), run.end())).value();
    // The name is computed before the chunk is moved away on the next line. Both vectors grow
    // together, so index i means the same chunk in each.
    manifest.chunk_digests.push_back(content_digest(encode_chunk(chunk)));
    manifest.chunks.push_back(std::move(chunk));
  }
  return manifest;
}

wire::Bytes encode_manifest(std::span<const Digest> chunk_digests) {
  WireObject object;
  object.insert(std::string(kChunkDigests), digests_value(chunk_digests));
  object.insert(std::string(kFormatKey), WireValue(WireValue::Integer{kRecordFormat}));
  return canonical_json(WireValue(std::move(object)));
}

WireResult<std::vector<Digest>> decode_manifest(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  auto object = exact_object(*value, {kChunkDigests, kFormatKey}, "manifest");
  if (!object) return std::unexpected(std::move(object).error());
  if (auto format = check_format_field(**object); !format) {
    return std::unexpected(std::move(format).error());
  }
  return digest_list(**object, kChunkDigests, "chunk digest");
}

// Depends on the order of the list as well as its content, as the digests are hashed in the order
// given.
Digest manifest_root(std::span<const Digest> chunk_digests) {
  return Digest::of(canonical_json(digests_value(chunk_digests)));
}

WireResult<std::vector<Digest>> flatten_manifest(std::span<const Digest> chunk_digests,
                                                 const ChunkMap& chunks) {
  std::vector<Digest> pages;
  // Follows the listed order, not the map's, so the pages come out in image order. Equal chunks
  // share one name, so a name may be listed more than once and adds its pages each time; chunks in
  // the map that are not listed are ignored.
  for (const Digest& name : chunk_digests) {
    auto found = chunks.find(name);
    if (found == chunks.end()) {
      return refuse("manifest chunk is missing: {}", name);
    }
    // The map key only says what the chunk was asked for by. Encoding the chunk again and checking
    // the bytes against that name ties its content to the manifest.
    if (auto named = verify_content_name(name, encode_chunk(found->second)); !named) {
      return std::unexpected(std::move(named).error());
    }
    const auto& pieces = found->second.piece_digests();
    pages.insert(pages.end(), pieces.begin(), pieces.end());
  }
  return pages;
}

}  // namespace wire_records
}  // namespace quillmere
