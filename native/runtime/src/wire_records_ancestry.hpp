// Ancestry proofs: which revisions lead, in order, to a given revision of the remote database.
// Readers walk them back from the head to learn the retained history; the collector uses them to
// find what lies outside it. A proof is an immutable, content-addressed object:
//
//   {"format":2,"predecessor":D|null,"revisions":[D,...],"root":D}
//
// `revisions` are distinct, oldest first, and end at the revision the proof belongs to; the
// optional predecessor is the revision just before the first one listed (absent: the list starts
// at the database's first revision). The root summarises the list with a hash tree: a list of
// perfect binary trees, largest (earliest) first, each given by its top, and one frontier digest
// over those tops. Every hash is the digest of the canonical JSON of a small array:
//
//   leaf(d)      = H([leaf tag, d])
//   node(a, b)   = H([node tag, a, b])              a earlier, b later
//   root         = H([frontier tag, n, [t1, t2, ...]])
//
// The tags live in wire_constants.hpp. The root covers only the list; the predecessor is bound by
// the record's own digest, which names the proof. Pure functions and immutable values: any thread
// may call or share them.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "domain.hpp"
#include "wire.hpp"

namespace quillmere {

class AncestryProof {
 public:
  // "ancestry proof revisions must be non-empty and unique", "ancestry predecessor repeats a
  // proof revision".
  static WireResult<AncestryProof> build(std::optional<Digest> predecessor,
                                         std::vector<Digest> revisions);

  // Oldest first; the last is the revision the proof belongs to.
  const std::vector<Digest>& revisions() const { return revisions_; }
  const Digest& root() const { return root_; }
  const std::optional<Digest>& predecessor() const { return predecessor_; }

  bool operator==(const AncestryProof&) const = default;

 private:
  AncestryProof(std::vector<Digest> revisions, Digest root, std::optional<Digest> predecessor)
      : revisions_(std::move(revisions)),
        root_(std::move(root)),
        predecessor_(std::move(predecessor)) {}

  std::vector<Digest> revisions_;
  Digest root_;
  std::optional<Digest> predecessor_;
};

namespace wire_records {

// "ancestry proof cannot be empty" for no revisions.
WireResult<Digest> ancestry_root(std::span<const Digest> revisions);

wire::Bytes encode_ancestry_proof(const AncestryProof& proof);
// Checks the format before the shape, rebuilds the proof and refuses a stored root that
// disagrees: "ancestry proof root is inconsistent".
WireResult<AncestryProof> decode_ancestry_proof(wire::ByteView bytes);

// The revisions from `start` (inclusive) through `end` when the proof ends at `end`; without a
// start, the whole list when the proof reaches back to the first revision. Nothing when the proof
// does not fit.
std::optional<std::vector<Digest>> select_ancestry_interval(const AncestryProof& proof,
                                                            const Digest& end,
                                                            const std::optional<Digest>& start);

}  // namespace wire_records
}  // namespace quillmere
