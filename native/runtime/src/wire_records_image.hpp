// The records that describe a database image in the bucket, and the two mutable cells that point
// into it. An image is the ordered list of its page digests (page 0 first); the manifest cuts it
// into chunks of up to 256 digests, each chunk stored as its own content-addressed object.
//
//   head cell   {"ancestry_proof":D?,"epoch":N,"revision":D,"state":"open"|"cleaning"}
//               ("ancestry_proof" present only when the head names a proof, never null)
//   floor cell  the 64 characters of a revision digest, nothing else
//   chunk       {"format":2,"piece_digests":[D,...]}          1 to 256 digests
//   manifest    {"chunk_digests":[D,...],"format":2}           possibly empty
//   root        the digest of the bytes ["D","D",...] of the chunk digests ("[]" for none); it is
//               not the manifest record's own name, which also covers "format"
//
// D is a 64-character lower-case hexadecimal digest, N a non-negative signed 64-bit integer.
// Pure functions and immutable values: any thread may call or share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "domain.hpp"
#include "wire.hpp"

namespace quillmere {

enum class HeadState : std::uint8_t {
  Open,
  // A collection holds the bucket.
  Cleaning,
};

struct Head {
  // The current revision.
  Digest revision;
  // Raised by the bucket protocol, by one when a collection closes its cleaning tenure.
  std::uint64_t epoch = 0;
  HeadState state = HeadState::Open;
  // The proof linking `revision` to its predecessors, when the head names one.
  std::optional<Digest> ancestry_proof;

  bool operator==(const Head&) const = default;
};

// The piece digests of 1 to 256 consecutive pages, in page order.
class Chunk {
 public:
  static constexpr std::size_t kMaxPieces = 256;

  // "chunk piece count is invalid" for no digests or more than 256.
  static WireResult<Chunk> create(std::vector<Digest> piece_digests);

  const std::vector<Digest>& piece_digests() const { return piece_digests_; }

  bool operator==(const Chunk&) const = default;

 private:
  explicit Chunk(std::vector<Digest> piece_digests) : piece_digests_(std::move(piece_digests)) {}

  std::vector<Digest> piece_digests_;
};

// A whole image: chunk i holds pages 256*i onwards and is named by `chunk_digests[i]`.
struct Manifest {
  std::vector<Digest> chunk_digests;
  std::vector<Chunk> chunks;

  bool operator==(const Manifest&) const = default;
};

// Chunks fetched for a manifest, by the digest they were fetched under.
using ChunkMap = std::map<Digest, Chunk>;

namespace wire_records {

// "head epoch exceeds the signed 64-bit wire range" above 2^63 - 1.
WireResult<wire::Bytes> encode_head(const Head& head);
WireResult<Head> decode_head(wire::ByteView bytes);

// The floor is written as the digest's text; only reading needs a codec.
WireResult<Digest> decode_floor(wire::ByteView bytes);

wire::Bytes encode_chunk(const Chunk& chunk);
WireResult<Chunk> decode_chunk(wire::ByteView bytes);

// Cuts the page digests into chunks of 256 (the last holds the rest) and names each chunk.
Manifest build_manifest(std::span<const Digest> page_digests);
wire::Bytes encode_manifest(std::span<const Digest> chunk_digests);
// The chunk digests of a manifest record; an empty list is accepted.
WireResult<std::vector<Digest>> decode_manifest(wire::ByteView bytes);
Digest manifest_root(std::span<const Digest> chunk_digests);
// The page digests of the image, after checking every chunk against the digest it is listed
// under: "manifest chunk is missing: {}", "content-addressed object digest disagrees with its
// name".
WireResult<std::vector<Digest>> flatten_manifest(std::span<const Digest> chunk_digests,
                                                 const ChunkMap& chunks);

}  // namespace wire_records
}  // namespace quillmere
