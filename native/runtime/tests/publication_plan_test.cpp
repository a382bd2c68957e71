// The publication plan of a frozen prefix, and the prepared sync that carries it.
#include "publication_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "wire.hpp"
#include "wire_records_image.hpp"
#include "wire_records_revision.hpp"

namespace quillmere::publication_plan_test {
namespace {

using testing::outcome;

// Makes publication plans from hand-built prefixes and checks which pieces, chunks and records
// they contain, then checks the prepared sync that binds a plan to its identity and piece source.
// Pages are mostly just digests of names, so planning is tested without page content. The helpers
// run in a chain: commit() feeds prefix(), which builds the manifest, and plan_of() turns the
// result into a plan. The PreparedSync tests add a fake source behind one shared pointer, so a
// test can change what the source serves after the sync was made.
constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;

// A page named by its text: the digest stands for the page, which these tests never hold.
Digest page(const std::string& name) { return Digest::of(name); }
// The name depends on the index alone, so a shorter list from base_pages() equals the start of a
// longer one. That is how a shrunk database keeps its remaining pages unchanged.
Digest base_page(std::size_t i) { return page("base " + std::to_string(i)); }
std::vector<Digest> base_pages(std::size_t count) {
  std::vector<Digest> pages;
  for (std::size_t i = 0; i < count; ++i) pages.push_back(base_page(i));
  return pages;
}

// `before` and `after` are page counts around the commit, so 300 and 257 describe a truncation.
// The recipe is one fixed statement under the commit's own id; an invalid combination would throw
// from value().
LocalCommit commit(std::uint64_t sequence, const std::string& id, std::uint64_t before,
                   std::uint64_t after, std::vector<AfterImage> images) {
  return LocalCommit::create(sequence, id, kWal, before, after,
                             Recipe::create(id, {Statement{"INSERT INTO t VALUES (1)", {}}}).value(),
                             std::move(images))
      .value();
}

EncryptionKey key_of(std::uint8_t fill) {
  EncryptionKey key;
  key.fill(fill);
  return key;
}

// A frozen prefix as the branch hands it over: the snapshot and the manifest of its pages.
struct Prefix {
  // What the commits did and the pages that result from them. Nothing here derives one from the
  // other, so a test must give a page list that fits its commits.
  PrefixSnapshot snapshot;
  // Kept apart from the snapshot, which lets a test damage the manifest while the page list stays
  // right.
  Manifest manifest;
};

Prefix prefix(std::vector<LocalCommit> commits, std::vector<Digest> pages,
              std::optional<Digest> base = std::nullopt) {
  // The manifest has to be built before `pages` is moved into the snapshot on the next line;
  // afterwards the list would no longer hold the digests.
  Manifest manifest = wire_records::build_manifest(pages);
  return Prefix{PrefixSnapshot{std::move(commits), std::move(pages), std::move(base)},
                std::move(manifest)};
}

// The sync identifier is the same for all plans made here, and PreparedSyncTest passes that same
// name to create. The snapshot is copied into a new shared object, so changing a plan's prefix
// does not reach the argument.
Result<PublicationPlan> plan_of(const Prefix& p, std::optional<EncryptionKey> key = std::nullopt,
                                const std::string& client = "client-1",
                                SqliteEngineProfile profile = kWal) {
  return publication::make_publication_plan(page("frozen prefix"),
                                            std::make_shared<const PrefixSnapshot>(p.snapshot),
                                            p.manifest, client, profile, key);
}

TEST(PublicationPlan, WhatAPrefixUploadsAndWhichChunksItChanged) {
  const Digest base_revision = page("base revision");
  struct Case {
    const char* name;
    Prefix prefix;
    // Indexes of pages that the prefix wrote and that the final image still has, in ascending
    // order. A page written and later truncated away is not among them.
    std::vector<std::uint64_t> hot;
    // The contents of the hot pages in their final state, sorted by digest, with repeated content
    // listed once.
    std::vector<Digest> new_pieces;
    std::vector<std::size_t> changed_chunks;  // manifest indexes
    // The number of distinct chunks of the whole image, changed or not; chunks with the same
    // content count once.
    std::size_t chunk_objects;
  };
  std::vector<AfterImage> doubled;
  std::vector<Digest> doubled_pages;
  std::vector<std::uint64_t> doubled_hot;
  for (std::uint64_t i = 0; i < 512; ++i) {
    // Chunks hold 256 pages, so the modulo makes pages 256 to 511 repeat pages 0 to 255, and chunk
    // 1 gets the same digest as chunk 0.
    doubled.push_back({i, page("repeated " + std::to_string(i % 256))});
    doubled_pages.push_back(doubled.back().digest);
    doubled_hot.push_back(i);
  }
  // The first 256 pages already contain each distinct content once. They are sorted because the
  // plan lists new pieces by digest, not by page.
  std::vector<Digest> doubled_new(doubled_pages.begin(), doubled_pages.begin() + 256);
  std::sort(doubled_new.begin(), doubled_new.end());
  // Sorted as well, since the digests of "A" and "B" need not sort as the letters do.
  std::vector<Digest> two_written = {page("B"), page("A")};
  std::sort(two_written.begin(), two_written.end());

  // With 256 pages to a chunk, 300 pages are 256 + 44. Cutting to 257 leaves chunk 1 with a single
  // page, so it changes; cutting to 256 drops chunk 1 and leaves chunk 0 as it was. In the
  // overwrite case page 0 goes from A to B while page 1 takes A, so both contents are in the final
  // image and both are uploaded. Growing to 3 pages and back to 2 leaves no hot page, yet chunk 0
  // counts as changed.
  const Case cases[] = {
      {"one commit writes page 0 of a one-page database",
       prefix({commit(1, "t1", 0, 1, {{0, page("A")}})}, {page("A")}), {0}, {page("A")}, {0}, 1},
      {"shrinking 300 to 257 pieces cuts chunk 1",
       prefix({commit(1, "t1", 300, 257, {})}, base_pages(257), base_revision), {}, {}, {1}, 2},
      {"shrinking 300 to 256 pieces cuts no chunk",
       prefix({commit(1, "t1", 300, 256, {})}, base_pages(256), base_revision), {}, {}, {}, 1},
      {"a page written twice uploads its last content",
       prefix({commit(1, "t1", 1, 1, {{0, page("A")}}), commit(2, "t2", 1, 1, {{0, page("B")}})},
              {page("B")}, base_revision),
       {0}, {page("B")}, {0}, 1},
      {"overwritten content another page still holds is uploaded",
       prefix({commit(1, "t1", 2, 2, {{0, page("A")}}),
               commit(2, "t2", 2, 2, {{0, page("B")}, {1, page("A")}})},
              {page("B"), page("A")}, base_revision),
       {0, 1}, two_written, {0}, 1},
      {"a page truncated away by a later commit",
       prefix({commit(1, "t1", 2, 3, {{2, page("C")}}), commit(2, "t2", 3, 2, {})},
              base_pages(2), base_revision),
       {}, {}, {0}, 1},
      {"two chunks of the same content are one object",
       prefix({commit(1, "t1", 0, 512, doubled)}, doubled_pages), doubled_hot, doubled_new, {0, 1},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_of(c.prefix);
    ASSERT_TRUE(plan.has_value()) << plan.error().debug_string();
    EXPECT_EQ(plan->revision.hot_pieces(), c.hot);
    EXPECT_EQ(plan->new_pieces, c.new_pieces);
    std::vector<Digest> changed;
    for (std::size_t index : c.changed_chunks) {
      const Digest& digest = c.prefix.manifest.chunk_digests.at(index);
      // Changed chunks are expected in manifest order, with a repeated digest kept once. For the
      // doubled case indexes 0 and 1 therefore give a single entry.
      if (std::find(changed.begin(), changed.end(), digest) == changed.end()) {
        changed.push_back(digest);
      }
    }
    std::vector<Digest> planned_changes;
    for (const NamedRecord& chunk : plan->changed_chunk_objects) planned_changes.push_back(chunk.first);
    EXPECT_EQ(planned_changes, changed);
    EXPECT_EQ(plan->chunk_objects.size(), c.chunk_objects);
    for (const NamedRecord& chunk : plan->chunk_objects) {
      // A chunk record carries its own name, which must be the digest of the bytes beside it.
      EXPECT_EQ(Digest::of(std::span<const std::uint8_t>(chunk.second)), chunk.first);
    }
    // A set, so the 512 pages of the doubled case become 256 pieces.
    EXPECT_EQ(plan->image_pieces,
              std::set<Digest>(c.prefix.snapshot.piece_digests.begin(),
                               c.prefix.snapshot.piece_digests.end()));
    // A prefix without a base gives a revision without a parent.
    EXPECT_EQ(plan->revision.parent(), c.prefix.snapshot.base_revision);
    EXPECT_EQ(plan->sync_identifier, page("frozen prefix"));
  }
}

TEST(PublicationPlan, RecordsAreTheCodecsBytesOfTheFixedPrefix) {
  // The sequence numbers 7 and 9 leave a gap, so the last sequence cannot be confused with a count
  // of commits or a running index.
  const Prefix fixed = prefix({commit(7, "t1", 2, 2, {{0, page("A")}}),
                               commit(9, "t2", 2, 3, {{1, page("B")}, {2, page("C")}})},
                              {page("A"), page("B"), page("C")}, page("base revision"));
  for (const std::optional<EncryptionKey>& key : {std::optional<EncryptionKey>(), std::optional(key_of(3))}) {
    SCOPED_TRACE(key ? "sealed" : "plain");
    auto plan = plan_of(fixed, key);
    ASSERT_TRUE(plan.has_value()) << plan.error().debug_string();

    // Built again from the page digests instead of taken from the fixture, so the expected bytes
    // do not depend on the manifest that was given to the plan.
    const Manifest manifest = wire_records::build_manifest(fixed.snapshot.piece_digests);
    EXPECT_EQ(plan->manifest_bytes, wire_records::encode_manifest(manifest.chunk_digests));
    std::optional<wire::KeyView> view;
    if (key) view.emplace(*key);
    // The expected revision carries 9, the sequence of the last commit, the recipes in commit
    // order, and hot pages 0 from the first commit and 1 and 2 from the second.
    const Revision expected =
        wire_records::make_revision(page("base revision"), manifest.chunk_digests, "client-1", kWal,
                                    9, {fixed.snapshot.commits[0].recipe(),
                                        fixed.snapshot.commits[1].recipe()},
                                    {0, 1, 2}, view)
            .value();
    const wire::Bytes revision_bytes = wire_records::encode_revision(expected).value();
    // The plan keeps the record's fields; its recipes are written in its bytes.
    EXPECT_EQ(plan->revision, expected.without_recipes());
    EXPECT_EQ(plan->revision_bytes, revision_bytes);
    // The revision is named by the digest of its encoded bytes, which include the recipes that the
    // plan's record leaves out.
    EXPECT_EQ(plan->revision_digest, Digest::of(std::span<const std::uint8_t>(revision_bytes)));
    EXPECT_EQ(plan->revision.manifest_digest(),
              Digest::of(std::span<const std::uint8_t>(plan->manifest_bytes)));
    // The transaction ids can still be read from the plan's record although it holds no recipes.
    EXPECT_EQ(plan->revision.transaction_ids(), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(plan->revision.encryption_key_id().has_value(), key.has_value());
  }
}

TEST(PublicationPlan, MatchesOnlyTheKeyItWasMadeWith) {
  const Prefix one = prefix({commit(1, "t1", 0, 1, {{0, page("A")}})}, {page("A")});
  const auto plain = plan_of(one).value();
  const auto sealed = plan_of(one, key_of(3)).value();
  EXPECT_FALSE(plain.revision.encryption_key_id().has_value());
  // A plan made without a key matches just the absence of one. A sealed plan matches neither a
  // different key nor none.
  EXPECT_TRUE(plain.matches_encryption_key(std::nullopt));
  EXPECT_FALSE(plain.matches_encryption_key(key_of(3)));
  EXPECT_TRUE(sealed.matches_encryption_key(key_of(3)));
  EXPECT_FALSE(sealed.matches_encryption_key(key_of(4)));
  EXPECT_FALSE(sealed.matches_encryption_key(std::nullopt));
}

TEST(PublicationPlan, RefusesAnEmptyPrefixAndAChunkThatIsNotItsManifestName) {
  // Emptiness is judged by the commits: the page list has an entry here and the prefix is still
  // refused.
  EXPECT_EQ(outcome(plan_of(prefix({}, {page("A")}))),
            "ContractViolation: publication requires a non-empty frozen prefix");
  Prefix damaged = prefix({commit(1, "t1", 0, 1, {{0, page("A")}})}, {page("A")});
  // The manifest's list of digests still names the original chunk; only the chunk itself is
  // replaced, so its digest no longer equals the name at that index.
  damaged.manifest.chunks[0] = Chunk::create({page("other")}).value();
  EXPECT_EQ(outcome(plan_of(damaged)),
            "Integrity: chunk digest disagrees with its manifest name");
}

// A piece source that serves what it was given and counts its calls.
class FakePieceSource : public PreparedPieceSource {
 public:
  std::map<Digest, std::vector<std::uint8_t>> pieces;
  // Once set, it fails every read until it is reset, even for a digest that is in `pieces`.
  std::optional<QuillmereRuntimeError> failure;
  // Counts failed and empty reads as well, so zero proves that the source was not asked at all.
  int calls = 0;
  // The digests of each call that asked for several pieces at once.
  std::vector<std::vector<Digest>> batches;

  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    const auto found = pieces.find(digest);
    if (found == pieces.end()) return std::optional<std::vector<std::uint8_t>>();
    return found->second;
  }
  std::vector<PieceRead> read_pieces(std::span<const Digest> digests) override {
    // The digests are recorded as they arrive, in order and with repeats, before the base version
    // handles them.
    batches.emplace_back(digests.begin(), digests.end());
    return PreparedPieceSource::read_pieces(digests);
  }
};

class PreparedSyncTest : public ::testing::Test {
 protected:
  // A plan that could not be made passes its error on, so a test sees the planning failure rather
  // than a crash. The identity given to create is fixed here; a mismatch has to come from the
  // plan, the key or the snapshot.
  Result<PreparedSync> prepare(const Result<PublicationPlan>& plan,
                               std::optional<EncryptionKey> key, PrefixSnapshot snapshot) {
    if (!plan) return std::unexpected(plan.error());
    return PreparedSync::create(page("frozen prefix"), std::move(snapshot), "client-1", kWal, key,
                                source, std::make_shared<const PublicationPlan>(*plan));
  }
  Result<PreparedSync> prepare(const Result<PublicationPlan>& plan,
                               std::optional<EncryptionKey> key = std::nullopt) {
    return prepare(plan, key, two_pages.snapshot);
  }

  const Prefix two_pages =
      prefix({commit(1, "tx", 0, 2, {{0, page("p0")}, {1, page("p1")}})},
             {page("p0"), page("p1")}, page("base"));
  // GoogleTest builds a new fixture for each test, so what one test stores in the source or sets
  // as its failure does not reach the next.
  std::shared_ptr<FakePieceSource> source = std::make_shared<FakePieceSource>();
};

TEST_F(PreparedSyncTest, AcceptsOnlyThePlanMadeForItsIdentity) {
  // The plan's prefix and the snapshot passed beside it are separate copies with equal content, so
  // agreement is judged by value, not by address.
  ASSERT_EQ(outcome(prepare(plan_of(two_pages))), "ok");
  const auto sealed = prepare(plan_of(two_pages, key_of(7)), key_of(7));
  ASSERT_EQ(outcome(sealed), "ok");
  EXPECT_FALSE(sealed->interrupted_resolution().has_value());
  EXPECT_EQ(sealed->encryption_key(), key_of(7));

  // The plan's prefix is shared and const, so it is copied, changed and put back under a new
  // pointer. The rest of the plan stays valid, which leaves exactly one disagreement per case.
  const auto changed_plan = [&](std::function<void(PrefixSnapshot&)> change) {
    PublicationPlan plan = plan_of(two_pages).value();
    PrefixSnapshot prefix = *plan.prefix;
    change(prefix);
    plan.prefix = std::make_shared<const PrefixSnapshot>(std::move(prefix));
    return Result<PublicationPlan>(std::move(plan));
  };
  struct Case {
    const char* what;
    Result<PublicationPlan> plan;
    // The key handed to create, which may differ from the one the plan was made with. The last
    // three cases disagree in this alone.
    std::optional<EncryptionKey> given_key;
  };
  Case cases[] = {
      {"identifier", [&] {
         PublicationPlan plan = plan_of(two_pages).value();
         plan.sync_identifier = page("other");
         return Result<PublicationPlan>(std::move(plan));
       }(), std::nullopt},
      {"base revision",
       changed_plan([](PrefixSnapshot& p) { p.base_revision = page("other"); }),
       std::nullopt},
      {"no base revision", changed_plan([](PrefixSnapshot& p) { p.base_revision.reset(); }),
       std::nullopt},
      {"commits", changed_plan([](PrefixSnapshot& p) { p.commits.clear(); }), std::nullopt},
      {"piece digests", changed_plan([](PrefixSnapshot& p) { p.piece_digests.pop_back(); }),
       std::nullopt},
      {"client", plan_of(two_pages, std::nullopt, "client-2"), std::nullopt},
      {"profile", plan_of(two_pages, std::nullopt, "client-1", SqliteEngineProfile::RollbackV1),
       std::nullopt},
      {"key given to an unsealed plan", plan_of(two_pages), key_of(7)},
      {"no key for a sealed plan", plan_of(two_pages, key_of(7)), std::nullopt},
      {"another key", plan_of(two_pages, key_of(7)), key_of(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All kinds of mismatch give this same message, so the trace with the case's name is what
    // tells them apart.
    EXPECT_EQ(outcome(prepare(c.plan, c.given_key)),
              "ContractViolation: prepared sync plan disagrees with its publication identity");
  }
}

TEST_F(PreparedSyncTest, HoldsTheFrozenPrefixItselfNotACopy) {
  const auto frozen = std::make_shared<const FrozenPrefix>(
      FrozenPrefix{two_pages.snapshot, two_pages.manifest, page("frozen prefix")});
  // This route starts from the branch's shared frozen prefix and makes the plan itself, so the
  // pointer can be passed along without copying the snapshot.
  const PreparedSync prepared =
      publication::prepare_capability(frozen, "client-1", kWal, std::nullopt, source).value();
  const PreparedSync copy = prepared;
  EXPECT_EQ(copy.snapshot(), two_pages.snapshot);
  // A large prefix's recipes are held by the branch's frozen prefix alone: neither the plan nor
  // any copy of the prepared sync holds them again.
  EXPECT_EQ(prepared.plan()->prefix.get(), &frozen->snapshot);
  // Addresses are compared because an equality check on the content would also pass for a copy.
  EXPECT_EQ(&copy.snapshot(), &frozen->snapshot);
}

TEST_F(PreparedSyncTest, RefusesAMissingPieceSource) {
  // The fixture's pointer is what prepare() hands on, so it must be cleared before the call.
  source = nullptr;
  EXPECT_EQ(outcome(prepare(plan_of(two_pages))),
            "ContractViolation: prepared sync requires a piece source");
}

TEST_F(PreparedSyncTest, ReadsOnlySnapshotPiecesAndChecksTheirBytes) {
  const std::vector<std::uint8_t> page0 = {'p', '0'};
  source->pieces[page("p0")] = page0;
  source->pieces[page("p1")] = {'x'};  // bytes that do not hash to the name
  // The prepared sync holds the same source object as the test, so the later changes to `pieces`
  // and `failure` take effect on its next read.
  const PreparedSync prepared = prepare(plan_of(two_pages)).value();

  EXPECT_EQ(outcome(prepared.read_local_piece(page("elsewhere"))),
            "ContractViolation: piece is outside the immutable sync snapshot");
  // Membership in the snapshot is checked before the source is asked, so a foreign digest causes
  // no read.
  EXPECT_EQ(source->calls, 0);
  EXPECT_EQ(prepared.read_local_piece(page("p0")).value(), std::optional(page0));
  EXPECT_EQ(outcome(prepared.read_local_piece(page("p1"))),
            "Integrity: prepared piece bytes disagree with their digest");

  source->pieces.clear();
  // A piece of the snapshot that the source lacks is a success without a value. The caller decides
  // whether that is an error.
  EXPECT_EQ(prepared.read_local_piece(page("p0")).value(), std::nullopt);

  source->failure = QuillmereRuntimeError(ErrorKind::StorageUnavailable, "local branch is closed");
  EXPECT_EQ(outcome(prepared.read_local_piece(page("p0"))),
            "StorageUnavailable: local branch is closed");
}

TEST_F(PreparedSyncTest, ReadsSeveralPiecesInOneCallEachCheckedAtItsPosition) {
  const std::vector<std::uint8_t> page0 = {'p', '0'};
  source->pieces[page("p0")] = page0;
  source->pieces[page("p1")] = {'x'};  // bytes that do not hash to the name
  const PreparedSync prepared = prepare(plan_of(two_pages)).value();
  // Turns each read into text: the error, the bytes, or "none" for a read that succeeded without
  // finding the piece. The vectors can then be compared position by position.
  const auto outcomes = [](const std::vector<PreparedPieceSource::PieceRead>& reads) {
    std::vector<std::string> out;
    for (const auto& read : reads) {
      out.push_back(!read ? outcome(read) : read->has_value() ? "bytes " + std::string(
                                                                    (*read)->begin(), (*read)->end())
                                                              : "none");
    }
    return out;
  };
  const std::string outside = "ContractViolation: piece is outside the immutable sync snapshot";

  const std::vector<Digest> asked = {page("elsewhere"), page("p0"), page("p1"), page("absent"),
                                     page("p0")};
  // "absent" is no piece of the snapshot either; only the snapshot's pieces reach the source.
  EXPECT_EQ(outcomes(prepared.read_local_pieces(asked)),
            (std::vector<std::string>{outside, "bytes p0",
                                      "Integrity: prepared piece bytes disagree with their digest",
                                      outside, "bytes p0"}));
  ASSERT_EQ(source->batches.size(), 1u);
  // The repeated p0 is passed on twice, not merged, so three answers come back for the three
  // snapshot positions 1, 2 and 4 of the request.
  EXPECT_EQ(source->batches[0], (std::vector<Digest>{page("p0"), page("p1"), page("p0")}));

  EXPECT_EQ(outcomes(prepared.read_local_pieces(std::vector<Digest>{page("elsewhere")})),
            std::vector<std::string>{outside});
  // With no digest of the snapshot in the request nothing is left to ask, so the source is not
  // called and the count stays at one.
  EXPECT_EQ(source->batches.size(), 1u);

  source->pieces.clear();
  source->failure = QuillmereRuntimeError(ErrorKind::StorageUnavailable, "local branch is closed");
  // A source failure is reported at both positions, so the caller still gets one result per digest
  // asked for.
  EXPECT_EQ(outcomes(prepared.read_local_pieces(std::vector<Digest>{page("p1"), page("p0")})),
            (std::vector<std::string>{"StorageUnavailable: local branch is closed",
                                      "StorageUnavailable: local branch is closed"}));
}

}  // namespace
}  // namespace quillmere::publication_plan_test
