/*
 * Checks the ancestry part of the wire codec: the root digest over a list of revisions, the proof
 * record that carries such a list, and the selection of an interval from it. Expected roots are
 * built up from leaf, node and frontier hashes and then fixed again as literals, so tree shape and
 * tags are covered separately. Proofs go from build through encode and decode back to an equal
 * value, and a table of altered JSON texts shows which check answers first. The tests share no
 * state; each makes its own short revision list.
 */
#include "wire_records_ancestry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_fixtures.hpp"
#include "wire_constants.hpp"

namespace quillmere::wire_records_ancestry_test {
namespace {

using namespace record_fixtures;
namespace wr = wire_records;

// Revisions 1, 2, 3, ...: digests spelled by one repeated character.
std::vector<Digest> revisions(std::size_t count) {
  std::vector<Digest> list;
  // Character '1' + i is a digit only while count is at most 9; a tenth entry would use ':', which
  // no hexadecimal digest contains. The tests here ask for at most 5.
  for (std::size_t i = 0; i < count; ++i)
    list.push_back(digest_of_char(static_cast<char>('1' + i)));
  return list;
}

// The hashing inputs written out by hand, independently of the codec's own writer.
Digest leaf(const Digest& d) {
  // The hashed text is a compact JSON array of tag and digest, without spaces; one added blank
  // would change the result.
  return Digest::of("[" + json_string(wire_constants::kAncestryLeafTag) + "," +
                    json_string(d.text()) + "]");
}
// The order of a and b is part of the hashed text, so node(a, b) and node(b, a) differ. That is
// why a proof with reordered revisions no longer matches its root.
Digest node(const Digest& a, const Digest& b) {
  return Digest::of("[" + json_string(wire_constants::kAncestryNodeTag) + "," +
                    json_string(a.text()) + "," + json_string(b.text()) + "]");
}
// Hashes the tag, the revision count as a bare number, and the tops from left to right. For three
// revisions the text has the form [tag,3,[top of the first two,third leaf]].
Digest frontier(std::size_t n, const std::vector<Digest>& tops) {
  std::string list;
  // The list is empty only before the first top, so the comma lands between entries and never at
  // the front.
  for (const Digest& top : tops) list += (list.empty() ? "" : ",") + json_string(top.text());
  return Digest::of("[" + json_string(wire_constants::kAncestryFrontierTag) + "," +
                    std::to_string(n) + ",[" + list + "]]");
}

TEST(AncestryRoot, IsTheFrontierOverTheTopsOfPerfectTrees) {
  const std::vector<Digest> r = revisions(5);
  EXPECT_EQ(wr::ancestry_root({r.begin(), 1}).value(), frontier(1, {leaf(r[0])}));
  // The pair of iterator and length selects the first n revisions of one shared list, so each step
  // only adds revisions on the right.
  EXPECT_EQ(wr::ancestry_root({r.begin(), 2}).value(), frontier(2, {node(leaf(r[0]), leaf(r[1]))}));
  // Three revisions: the tree over the first two, then the third leaf.
  EXPECT_EQ(wr::ancestry_root({r.begin(), 3}).value(),
            frontier(3, {node(leaf(r[0]), leaf(r[1])), leaf(r[2])}));
  // Four: one top.
  const Digest four = node(node(leaf(r[0]), leaf(r[1])), node(leaf(r[2]), leaf(r[3])));
  // Four is a power of two, so the two pairs join and a single top remains.
  EXPECT_EQ(wr::ancestry_root({r.begin(), 4}).value(), frontier(4, {four}));
  // Five splits into 4 + 1: the tree over the first four is reused unchanged and the fifth leaf
  // stands beside it.
  EXPECT_EQ(wr::ancestry_root(r).value(), frontier(5, {four, leaf(r[4])}));

  // Zero revisions give an error, not the hash of a frontier with no tops.
  EXPECT_EQ(outcome(wr::ancestry_root({})), refused("ancestry proof cannot be empty"));
}

TEST(AncestryRoot, IsPinnedForEveryBucketEverWritten) {
  // Any change of the tags or of the tree shape orphans stored buckets; these must never change.
  const std::vector<Digest> r = revisions(5);
  // The helpers above take their tags from wire_constants, so an edited constant could shift both
  // sides of that comparison together. These literals stay put and expose it.
  const std::vector<std::string> pinned = {
      "61a4e8940c8db4e69032e12d5d6c59a680348e5f6d048957e39062a7e432ca0a",
      "36c7154162176b14133d42e2de4b8fe6b5b71a2beb6913026627cc291ff6ee6d",
      "2d2ddf9ec6dbfb68e305cbfd5b16218af262b1a21715ed4a2f0649d3b4436c07",
      "e6a4c4ca82e761d1634006f3812c30a015dd8e65e2f35360b6fe6f02c780895f",
      "bc5876aceb3e0897743cd0af862dd22cc0c0f9f0a9893a9640dc5fde0ce95a6a",
  };
  // The loop runs from 1 because the empty list has no root; the root over n revisions sits at
  // index n - 1.
  for (std::size_t n = 1; n <= r.size(); ++n) {
    EXPECT_EQ(wr::ancestry_root({r.begin(), n}).value().text(), pinned[n - 1]) << n;
  }
}

TEST(AncestryProof, BuildRefusesRepeatsAndAPredecessorInsideTheList) {
  const std::vector<Digest> r = revisions(3);
  EXPECT_EQ(outcome(AncestryProof::build(std::nullopt, {})),
            refused("ancestry proof revisions must be non-empty and unique"));
  // The repeated revision is not next to its twin, so comparing neighbours alone would miss it.
  EXPECT_EQ(outcome(AncestryProof::build(std::nullopt, {r[0], r[1], r[0]})),
            refused("ancestry proof revisions must be non-empty and unique"));
  // The predecessor equals the middle entry, so a check against only the first or last revision
  // would not be enough.
  EXPECT_EQ(outcome(AncestryProof::build(r[1], r)),
            refused("ancestry predecessor repeats a proof revision"));
  // Digest 'f' is not among revisions 1 to 3, so it can stand as the predecessor.
  EXPECT_EQ(outcome(AncestryProof::build(digest_of_char('f'), r)), "ok");
}

TEST(AncestryProof, EncodesCanonicallyAndRoundTrips) {
  const std::vector<Digest> r = revisions(3);
  const AncestryProof bare = AncestryProof::build(std::nullopt, r).value();
  const AncestryProof anchored = AncestryProof::build(digest_of_char('f'), r).value();
  // The same value is pinned above as the root over three revisions; both literals must agree.
  const std::string root = "2d2ddf9ec6dbfb68e305cbfd5b16218af262b1a21715ed4a2f0649d3b4436c07";
  const std::string listed = "[" + json_string(digest_text('1')) + "," +
                             json_string(digest_text('2')) + "," + json_string(digest_text('3')) +
                             "]";

  const wire::Bytes bare_bytes = wr::encode_ancestry_proof(bare);
  // An absent predecessor is written as null and the key stays, since the decoder refuses a record
  // without it.
  EXPECT_EQ(text_of(bare_bytes), "{\"format\":2,\"predecessor\":null,\"revisions\":" + listed +
                                     ",\"root\":\"" + root + "\"}");
  EXPECT_EQ(Digest::of(bare_bytes).text(),
            "685124d21813ed0cdf00f503a7cc8f09c12f312cf14ffc292820ff8a604b74db");

  // Same list, same root; the predecessor changes only the record and so its name.
  const wire::Bytes anchored_bytes = wr::encode_ancestry_proof(anchored);
  EXPECT_EQ(anchored.root(), bare.root());
  EXPECT_EQ(text_of(anchored_bytes), "{\"format\":2,\"predecessor\":\"" + digest_text('f') +
                                         "\",\"revisions\":" + listed + ",\"root\":\"" + root +
                                         "\"}");
  EXPECT_EQ(Digest::of(anchored_bytes).text(),
            "07c4d39cc52702d786a1bb55f61a48e0d2b4ba1d6fc9065fb5516370ab11703e");

  for (const auto& [proof, bytes] :
       {std::pair{bare, bare_bytes}, std::pair{anchored, anchored_bytes}}) {
    auto decoded = wr::decode_ancestry_proof(bytes);
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, proof);
    // Encoding the decoded value again must give identical bytes, because a record's name is the
    // digest of its bytes.
    EXPECT_EQ(wr::encode_ancestry_proof(*decoded), bytes);
  }
}

TEST(AncestryProof, DecodingRefusesATamperedOrMalformedProof) {
  const std::vector<Digest> r = revisions(3);
  const std::string root = AncestryProof::build(std::nullopt, r).value().root().to_string();
  // Joins raw JSON items, not plain strings, so a case can mix quoted digests with a bare number.
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return "[" + out + "]";
  };
  const std::string d1 = json_string(digest_text('1'));
  const std::string d2 = json_string(digest_text('2'));
  const std::string d3 = json_string(digest_text('3'));
  // Values are raw JSON text, which lets a case insert a wrong type. Passing {} to with_field
  // drops the key, as the cases with a missing key show.
  const RawFields proof = {{"format", "2"},
                           {"predecessor", "null"},
                           {"revisions", list({d1, d2, d3})},
                           {"root", json_string(root)}};
  std::string tampered_root = root;
  // The replacement differs from the old character and is still a lowercase hexadecimal digit, so
  // the text passes as a digest and only the comparison with the computed root can refuse it.
  tampered_root[10] = tampered_root[10] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // Cases that alter the revisions keep the old root. An empty or repeating list is still reported
  // as such, so the list rules are applied before the root is compared.
  const std::vector<Case> cases = {
      {"valid", json_object(proof), "ok"},
      {"not an object", "[]", refused("ancestry proof must be an object")},
      // The format is examined before the shape.
      {"format 3 and an extra key",
       json_object(with_field(with_field(proof, "x", "1"), "format", "3")), "UnsupportedFormat(3)"},
      {"format 2 and an extra key", json_object(with_field(proof, "x", "1")),
       refused("ancestry proof has an invalid object shape")},
      {"format as text", json_object(with_field(proof, "format", "\"2\"")),
       refused("wire format version must be an integer")},
      {"no format", json_object(with_field(proof, "format", {})),
       refused("ancestry proof has an invalid object shape")},
      {"no predecessor key", json_object(with_field(proof, "predecessor", {})),
       refused("ancestry proof has an invalid object shape")},
      {"predecessor empty", json_object(with_field(proof, "predecessor", "\"\"")),
       refused("ancestry predecessor is not a lowercase SHA-256 digest")},
      {"predecessor a number", json_object(with_field(proof, "predecessor", "0")),
       refused("ancestry predecessor must be a string")},
      {"revisions not an array", json_object(with_field(proof, "revisions", d1)),
       refused("ancestry revisions must be an array")},
      {"revision a number", json_object(with_field(proof, "revisions", list({d1, "2"}))),
       refused("ancestry revision must be a string")},
      {"revision upper-case",
       json_object(with_field(proof, "revisions", list({json_string(std::string(64, 'A'))}))),
       refused("ancestry revision is not a lowercase SHA-256 digest")},
      {"root null", json_object(with_field(proof, "root", "null")),
       refused("ancestry root must be a string")},
      {"no revisions", json_object(with_field(proof, "revisions", "[]")),
       refused("ancestry proof revisions must be non-empty and unique")},
      {"a revision twice", json_object(with_field(proof, "revisions", list({d1, d2, d1}))),
       refused("ancestry proof revisions must be non-empty and unique")},
      {"predecessor listed", json_object(with_field(proof, "predecessor", d2)),
       refused("ancestry predecessor repeats a proof revision")},
      {"one character of the root changed",
       json_object(with_field(proof, "root", json_string(tampered_root))),
       refused("ancestry proof root is inconsistent")},
      {"revisions reordered", json_object(with_field(proof, "revisions", list({d2, d1, d3}))),
       refused("ancestry proof root is inconsistent")},
      {"a revision replaced",
       json_object(with_field(proof, "revisions", list({d1, json_string(digest_text('9')), d3}))),
       refused("ancestry proof root is inconsistent")},
      {"a revision dropped", json_object(with_field(proof, "revisions", list({d1, d2}))),
       refused("ancestry proof root is inconsistent")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(wr::decode_ancestry_proof(wire::bytes_of(c.json))), c.expected) << c.name;
  }
  // Leading blank space is stopped by the JSON reader, so the error is of another kind than a
  // refused record and is compared directly.
  EXPECT_EQ(wr::decode_ancestry_proof(wire::bytes_of(" " + json_object(proof))).error(),
            WireError::invalid_json("unexpected value"));
}

TEST(AncestryProof, SelectsAnIntervalEndingAtTheProofsRevision) {
  const std::vector<Digest> r = revisions(4);
  // Both proofs hold the same four revisions and differ only in the predecessor, which decides
  // whether an interval without a start is possible.
  const AncestryProof from_start = AncestryProof::build(std::nullopt, r).value();
  const AncestryProof anchored = AncestryProof::build(digest_of_char('f'), r).value();
  using List = std::optional<std::vector<Digest>>;
  // An expected nullopt means the proof cannot supply the interval. The proof pointers refer to
  // the two locals above, which outlive the table.
  struct Case {
    const char* name;
    const AncestryProof* proof;
    Digest end;
    std::optional<Digest> start;
    List expected;
  };
  // Intervals include both ends: end r[3] with start r[2] yields two revisions. Without a start,
  // the list must reach back to the first revision, which a predecessor rules out.
  const std::vector<Case> cases = {
      {"first to last", &from_start, r[3], r[0], r},
      {"from the middle", &from_start, r[3], r[2], std::vector<Digest>{r[2], r[3]}},
      {"start equals end", &from_start, r[3], r[3], std::vector<Digest>{r[3]}},
      {"end not last", &from_start, r[2], r[0], std::nullopt},
      {"start not listed", &from_start, r[3], digest_of_char('e'), std::nullopt},
      {"no start, reaches the first revision", &from_start, r[3], std::nullopt, r},
      {"no start, anchored on a predecessor", &anchored, r[3], std::nullopt, std::nullopt},
      {"anchored with a start", &anchored, r[3], r[1], std::vector<Digest>{r[1], r[2], r[3]}},
      {"the predecessor is not a start", &anchored, r[3], digest_of_char('f'), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wr::select_ancestry_interval(*c.proof, c.end, c.start), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::wire_records_ancestry_test
