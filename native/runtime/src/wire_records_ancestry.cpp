/*
 * Checks a list of revision digests, hashes it to one root, stores both as canonical JSON and
 * reads them back. New and decoded proofs alike go through AncestryProof::build, which checks the
 * list and calls ancestry_root, so the root a proof receives is computed from its list, and a
 * stored root serves only for comparison. Failures come back as the error of a WireResult, while
 * select_ancestry_interval answers nullopt when the proof does not fit.
 */
#include "wire_records_ancestry.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "canonical_json.hpp"
#include "wire_constants.hpp"
#include "wire_records.hpp"

namespace quillmere {
namespace {

using wire_records::kFormatKey;
using wire_records::kRootKey;
constexpr std::string_view kPredecessor = "predecessor";
constexpr std::string_view kRevisions = "revisions";

using wire_records::refuse;

WireValue text(std::string_view value) { return WireValue(std::string(value)); }

Digest hash_array(WireValue::Array items) {
  return Digest::of(canonical_json(WireValue(std::move(items))));
}

// Leaf hashes cover a two-element array and node hashes a three-element one, each under its own
// tag, so the two kinds of input differ in shape as well.
Digest leaf(const Digest& revision) {
  return hash_array({text(wire_constants::kAncestryLeafTag), wire_records::digest_value(revision)});
}

Digest node(const Digest& earlier, const Digest& later) {
  return hash_array({text(wire_constants::kAncestryNodeTag), wire_records::digest_value(earlier),
                     wire_records::digest_value(later)});
}

struct Tree {
  // Number of merges below the top: a lone leaf has 0, and height h covers 2^h revisions.
  std::uint32_t height;
  Digest top;
};

}  // namespace

WireResult<AncestryProof> AncestryProof::build(std::optional<Digest> predecessor,
                                               std::vector<Digest> revisions) {
  std::set<Digest> seen;
  // Stops at the first repeat, which leaves `seen` smaller than the list: [a, b, a] ends with 2
  // against 3.
  for (const Digest& revision : revisions) {
    if (!seen.insert(revision).second) break;
  }
  if (revisions.empty() || seen.size() != revisions.size()) {
    return refuse("ancestry proof revisions must be non-empty and unique");
  }
  // `seen` holds the full list by now, since a repeat was refused above.
  if (predecessor && seen.contains(*predecessor)) {
    return refuse("ancestry predecessor repeats a proof revision");
  }
  // The root is taken from a view of the list, so this must come before the list is moved into the
  // proof.
  auto root = wire_records::ancestry_root(revisions);
  if (!root) return std::unexpected(std::move(root).error());
  return AncestryProof(std::move(revisions), std::move(*root), std::move(predecessor));
}

namespace wire_records {

WireResult<Digest> ancestry_root(std::span<const Digest> revisions) {
  if (revisions.empty()) return refuse("ancestry proof cannot be empty");
  // After k revisions the stack holds one tree per set bit of k, largest at the bottom.
  std::vector<Tree> stack;
  for (const Digest& revision : revisions) {
    std::uint32_t height = 0;
    Digest current = leaf(revision);
    // Works like a carry in binary addition: equal heights merge until they differ. After three
    // revisions the heights are [1, 0]; the fourth merges with the 0, then with the 1, and leaves
    // one tree of height 2.
    while (!stack.empty() && stack.back().height == height) {
      // The stacked tree covers earlier revisions, so it goes first; swapping the two would change
      // the root.
      current = node(stack.back().top, current);
      stack.pop_back();
      ++height;
    }
    stack.push_back(Tree{height, std::move(current)});
  }
  WireValue::Array tops;
  tops.reserve(stack.size());
  for (const Tree& tree : stack) tops.push_back(digest_value(tree.top));
  return hash_array({text(wire_constants::kAncestryFrontierTag),
                     WireValue(static_cast<WireValue::Integer>(revisions.size())),
                     WireValue(std::move(tops))});
}

wire::Bytes encode_ancestry_proof(const AncestryProof& proof) {
  WireObject object;
  object.insert(std::string(kFormatKey), WireValue(WireValue::Integer{kRecordFormat}));
  // Written even when absent, because the decoder expects all four keys.
  object.insert(std::string(kPredecessor), optional_digest_value(proof.predecessor()));
  object.insert(std::string(kRevisions), digests_value(proof.revisions()));
  object.insert(std::string(kRootKey), digest_value(proof.root()));
  return canonical_json(WireValue(std::move(object)));
}

WireResult<AncestryProof> decode_ancestry_proof(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  // An unknown format version is reported as such even when the rest of the shape changed too.
  if (const WireObject* raw = value->as_object(); raw != nullptr) {
    if (const WireValue* format = raw->find(kFormatKey); format != nullptr) {
      if (auto checked = check_format(*format); !checked) {
        return std::unexpected(std::move(checked).error());
      }
    }
  }
  auto object = exact_object(*value, {kFormatKey, kPredecessor, kRevisions, kRootKey}, "ancestry proof");
  if (!object) return std::unexpected(std::move(object).error());

  auto predecessor_field = field(**object, kPredecessor);
  if (!predecessor_field) return std::unexpected(std::move(predecessor_field).error());
  auto predecessor = optional_digest(**predecessor_field, "ancestry predecessor");
  if (!predecessor) return std::unexpected(std::move(predecessor).error());

  auto revisions_field = field(**object, kRevisions);
  if (!revisions_field) return std::unexpected(std::move(revisions_field).error());
  auto revisions = digests(**revisions_field, "ancestry revisions", "ancestry revision");
  if (!revisions) return std::unexpected(std::move(revisions).error());

  auto root_field = field(**object, kRootKey);
  if (!root_field) return std::unexpected(std::move(root_field).error());
  auto stored_root = digest(**root_field, "ancestry root");
  if (!stored_root) return std::unexpected(std::move(stored_root).error());

  auto proof = AncestryProof::build(std::move(*predecessor), std::move(*revisions));
  if (!proof) return std::unexpected(std::move(proof).error());
  // build has already refused empty or repeating lists, so those errors are reported ahead of a
  // root that disagrees.
  if (proof->root() != *stored_root) return refuse("ancestry proof root is inconsistent");
  return std::move(*proof);
}

std::optional<std::vector<Digest>> select_ancestry_interval(const AncestryProof& proof,
                                                            const Digest& end,
                                                            const std::optional<Digest>& start) {
  const std::vector<Digest>& revisions = proof.revisions();
  if (revisions.empty() || revisions.back() != end) return std::nullopt;
  if (!start) {
    // Without a start the caller wants the history from its beginning, and a predecessor means
    // that the list begins later.
    if (proof.predecessor()) return std::nullopt;
    return revisions;
  }
  // For [a, b, c] ending at c, start b gives [b, c] and start c gives [c]. The predecessor is not
  // in the list, so it does not count as a start.
  auto first = std::find(revisions.begin(), revisions.end(), *start);
  if (first == revisions.end()) return std::nullopt;
  return std::vector<Digest>(first, revisions.end());
}

}  // namespace wire_records
}  // namespace quillmere
