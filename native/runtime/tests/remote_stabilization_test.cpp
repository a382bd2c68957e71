/*
 * Checks how a reader verifies the retained history, the parent chain from the head down to the
 * floor or to the first revision. A pass reads the two cells, follows the head's ancestry proof or
 * walks the parents, then reads the cells again; a move in between starts another pass. The
 * fixture pairs a writer on the directory bucket with a reader behind a scripted wrapper that can
 * move cells or fail at a chosen call. Call and cost counts show which path was taken and what the
 * shared cache saved. Later tests cover who may share that cache, how lookups use it and how a
 * publication extends it.
 */
#include "remote_stabilization.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "record_fixtures.hpp"
#include "remote_bucket_writer.hpp"
#include "remote_reader.hpp"
#include "scripted_bucket_storage.hpp"

namespace quillmere::remote_stabilization_test {
namespace {

using quillmere::testing::BucketCosts;
using quillmere::testing::Bytes;
using quillmere::testing::outcome;
using quillmere::testing::random_page;
using quillmere::testing::RemoteBucketWriter;
using quillmere::testing::ScriptedBucketStorage;
using quillmere::testing::TempDirectory;
using record_fixtures::digest_of_char;
using Operation = ScriptedBucketStorage::Operation;
using Reads = BucketCosts::Reads;

// Gives one retained-history cache a keyed identity. The rival key differs from it in a single bit
// of byte 5.
const EncryptionKey kKey(std::array<std::uint8_t, 32>{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                                      4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                                      4, 4, 4, 4, 4, 4, 4, 4, 4, 4});

// Keeps the order of the history, head first and oldest last, which is the reverse of the writer's
// chain. A null history, as found without a head, gives an empty list.
std::vector<Digest> digests(const SharedRemoteHistory& history) {
  std::vector<Digest> out;
  if (history) {
    for (const auto& revision : history->revisions()) out.push_back(revision->digest);
  }
  return out;
}

// The encoded form of an open head, for scripts that put a new head cell in place between two
// readings.
Bytes head_bytes(const Digest& revision, std::uint64_t epoch,
                 std::optional<Digest> proof = std::nullopt) {
  return wire_records::encode_head(Head{revision, epoch, HeadState::Open, std::move(proof)})
      .value();
}

// The writer and cells() use the directory bucket itself, so they do not shift the call numbers on
// the wrapper, yet their reads do show up in the cost counter. Members are public for the setup
// callbacks and are declared in the order in which they depend on one another.
class StabilizationTest : public ::testing::Test {
 public:
  StabilizationTest()
      : bucket_(quillmere::testing::open_bucket(directory_.path() / "bucket")),
        scripted_(std::make_shared<ScriptedBucketStorage>(bucket_)),
        writer_(bucket_),
        costs_(*bucket_) {}

  // A reader with a cache of its own.
  RemoteReader reader(std::optional<EncryptionKey> key = std::nullopt) {
    return RemoteReader::with_platform_reader(scripted_, SqliteEngineProfile::WalExclusiveV1, key,
                                              4)
        .value();
  }
  // `count` revisions published one on another, each with one page; the head names a proof
  // over all of them when `proof`.
  std::vector<Digest> publish(std::size_t count, bool proof) {
    // The page number carries on across calls. The returned chain is a copy, oldest first, and
    // includes revisions published by earlier calls.
    for (std::size_t i = 0; i < count; ++i) writer_.publish({random_page(next_page_++)}, proof);
    return writer_.chain();
  }
  // Costs two cell reads when both head and floor are set; a test that measures has to allow for
  // them.
  remote::CellObservation cells() { return remote::observe_cells(*bucket_).value(); }

  TempDirectory directory_;
  std::shared_ptr<FilesystemBucketStorage> bucket_;
  std::shared_ptr<ScriptedBucketStorage> scripted_;
  RemoteBucketWriter writer_;
  BucketCosts costs_;
  std::uint32_t next_page_ = 1;
};

TEST_F(StabilizationTest, ABucketWithoutAHeadHasNoHistoryAndIsThenServedFromTheCache) {
  RemoteReader remote = reader();
  auto first = remote.stabilize_retained_history();
  ASSERT_EQ(outcome(first), "ok");
  EXPECT_FALSE(first->observation.head_bytes.has_value());
  EXPECT_EQ(first->history, nullptr);
  // A null history is itself a verified answer for these cells. The cache must tell it apart from
  // having verified nothing yet.
  EXPECT_TRUE(remote.retained_history().verified(first->observation).value().matched);

  auto second = remote.stabilize_retained_history();
  ASSERT_EQ(outcome(second), "ok");
  EXPECT_EQ(scripted_->calls(Operation::HeadGet), 2u) << "one reading of the cells per call";
  // Without a head there is no object to read and nothing to confirm with a second reading.
  EXPECT_EQ(scripted_->calls(Operation::Get), 0u);
  // With nothing retained, a lookup answers that the revision is retired, and not that it is
  // missing.
  EXPECT_EQ(outcome(remote.retained_revision(digest_of_char('a'))),
            "HistoryRetired: revision is outside retained history: " + std::string(64, 'a'));
}

TEST_F(StabilizationTest, ProofAndWalkGiveTheSameHistory) {
  const std::vector<Digest> chain = publish(4, true);
  // One proof over the whole chain serves all the proof cases, including those whose floor lies
  // above its first revision.
  const Digest proof = writer_.upload_proof(std::nullopt, chain);
  const std::vector<Digest> newest_first(chain.rbegin(), chain.rend());
  // A walk reads one object per retained revision and a proof adds one for itself: 4 or 5 for the
  // full chain, 3 or 4 with the floor at the second revision, 1 or 2 with the floor at the head.
  // Revisions below the floor are not read even though the proof lists them. The cases run in this
  // order because the floor, once set, stays for those that follow.
  const struct {
    const char* name;
    std::optional<Digest> floor;
    bool proof;
    std::vector<Digest> history;
    std::uint64_t objects;
  } cases[] = {
      {"proof to the first revision", std::nullopt, true, newest_first, 5},
      {"walk to the first revision", std::nullopt, false, newest_first, 4},
      {"proof to the floor", chain[1], true, {chain[3], chain[2], chain[1]}, 4},
      {"walk to the floor", chain[1], false, {chain[3], chain[2], chain[1]}, 3},
      {"proof, floor at the head", chain[3], true, {chain[3]}, 2},
      {"walk, floor at the head", chain[3], false, {chain[3]}, 1},
  };
  // A rising epoch gives each case a head cell of its own, even where revision and floor repeat.
  std::uint64_t epoch = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer_.set_head(chain[3], c.proof ? std::optional(proof) : std::nullopt, ++epoch);
    if (c.floor) writer_.set_floor(*c.floor);
    // A new reader has an empty cache; a shared one would make the later cases look cheaper.
    RemoteReader remote = reader();
    costs_.take();
    auto stabilized = remote.stabilize_retained_history();
    ASSERT_EQ(outcome(stabilized), "ok");
    EXPECT_EQ(digests(stabilized->history), c.history);
    EXPECT_EQ(costs_.take().objects, c.objects);
    // The writer gives each of these revisions one transaction ID, so the set must be as large as
    // the history.
    EXPECT_EQ(stabilized->history->transaction_ids().size(), c.history.size());
    EXPECT_EQ(stabilized->history->floor(), c.floor);
    // The history is tied to the cells the bucket holds now, so a caller can base a swap of the
    // head on this observation.
    EXPECT_TRUE(remote::same_cells(stabilized->observation, cells()));
  }
}

// A proof is a shortcut and not an authority. When it is absent, altered or does not fit, the
// reader drops its error and walks the parents, which gives the same history.
TEST_F(StabilizationTest, AProofThatCannotServeFallsBackToTheWalk) {
  const std::vector<Digest> chain = publish(4, false);
  RemoteBucketWriter rollback(bucket_, SqliteEngineProfile::RollbackV1);
  const Digest foreign = rollback.upload_revision(std::nullopt, {random_page(90)}, {"f"}).revision;
  // A sound proof whose bytes are later stored under another proof's name, so that case fails on
  // the digest and not on the content.
  const Digest proof_bytes_key = writer_.upload_proof(std::nullopt, chain);
  // The last field is what the proof path reports when called directly, the one place where the
  // reason can be seen, since stabilising hides it behind the walk.
  const struct {
    const char* name;
    std::function<Digest(StabilizationTest&)> proof;
    bool floored;
    std::string proof_path;
  } cases[] = {
      {"proof from a predecessor without a floor", [&](auto& t) {
         // The first argument is the revision before the listed ones. Without a floor the history
         // must reach the first revision, and this proof starts one short of it.
         return t.writer_.upload_proof(chain[0], {chain[1], chain[2], chain[3]});
       }, false, "Integrity: ancestry proof does not cover the retained interval"},
      {"proof ending below the head", [&](auto& t) {
         // Stops at the third revision while the head names the fourth.
         return t.writer_.upload_proof(std::nullopt, {chain[0], chain[1], chain[2]});
       }, false, "Integrity: ancestry proof does not cover the retained interval"},
      {"proof claiming a later first revision", [&](auto& t) {
         // Claims to have no predecessor, but its first listed revision has a parent, so the chain
         // does not really begin there.
         return t.writer_.upload_proof(std::nullopt, {chain[1], chain[2], chain[3]});
       }, false, "Integrity: ancestry proof omits genesis"},
      {"proof skipping a revision", [&](auto& t) {
         // The parent of the third revision is the second, not the first that stands before it in
         // the list.
         return t.writer_.upload_proof(std::nullopt, {chain[0], chain[2], chain[3]});
       }, false, "Integrity: ancestry proof revision path is disconnected"},
      {"proof naming another profile's revision", [&](auto& t) {
         // The foreign revision is also not the parent of the one after it. The profile error wins
         // because the profile is checked as a revision is loaded, ahead of the links between
         // them.
         return t.writer_.upload_proof(std::nullopt, {foreign, chain[1], chain[2], chain[3]});
       }, false, "ContractViolation: remote revision uses a different SQLite engine profile"},
      {"proof object absent", [](auto&) { return digest_of_char('7'); }, false,
       "Missing: proofs/" + std::string(64, '7')},
      {"proof bytes altered", [&](auto& t) {
         const Digest altered = t.writer_.upload_proof(std::nullopt, {chain[3]});
         t.writer_.replace(remote::proof_key(altered),
                           t.bucket_->get(remote::proof_key(proof_bytes_key)).value());
         return altered;
       }, false, "Integrity: content-addressed object digest disagrees with its name"},
      // Last: the floor stays for good.
      {"proof without the floor", [&](auto& t) {
         // Covers the two newest revisions with the second as predecessor, while the floor is the
         // first.
         return t.writer_.upload_proof(chain[1], {chain[2], chain[3]});
       }, true, "Integrity: ancestry proof does not cover the retained interval"},
  };
  std::uint64_t epoch = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Digest proof = c.proof(*this);
    writer_.set_head(chain[3], proof, ++epoch);
    if (c.floored) writer_.set_floor(chain[0]);
    RemoteReader remote = reader();
    const remote::CellObservation observation = cells();
    // Called first and on its own to pin down the reason. The full call below must then succeed
    // with the same reader.
    EXPECT_EQ(outcome(remote_stabilization::proof_path(remote, observation)), c.proof_path);
    auto stabilized = remote.stabilize_retained_history();
    ASSERT_EQ(outcome(stabilized), "ok");
    // The same four revisions also fit the floored case, as its floor is the first revision.
    EXPECT_EQ(digests(stabilized->history),
              (std::vector<Digest>{chain[3], chain[2], chain[1], chain[0]}));
  }
}

// Where the chain itself is bad, a proof must not change the answer: the cases that come both with
// and without one expect identical text.
TEST_F(StabilizationTest, ChainsThatNoPathCanVerifyFailWithTheWalksWords) {
  const struct {
    const char* name;
    std::function<void(StabilizationTest&)> setup;
    std::string result;
  } cases[] = {
      {"floor on a side branch",
       [](auto& t) {
         const auto chain = t.publish(3, true);
         // A child of the first revision that the head does not descend from. Going from the head
         // through the second revision to the first meets no such floor.
         const Digest side = t.writer_.upload_revision(chain[0], {random_page(77)}, {"side"}).revision;
         t.writer_.set_floor(side);
       },
       "Integrity: remote floor is not an ancestor of head"},
      {"floor on a side branch, walked",
       [](auto& t) {
         const auto chain = t.publish(3, false);
         const Digest side = t.writer_.upload_revision(chain[0], {random_page(77)}, {"side"}).revision;
         t.writer_.set_floor(side);
       },
       "Integrity: remote floor is not an ancestor of head"},
      {"a transaction ID twice, with a proof",
       [](auto& t) {
         const auto chain = t.publish(2, true);
         // The ID t1 is already used in the published chain, so this child repeats it although its
         // parent link is right.
         const Digest twice = t.writer_.upload_revision(chain[1], {random_page(78)}, {"t1"}).revision;
         t.writer_.set_head(twice, t.writer_.upload_proof(std::nullopt, {chain[0], chain[1], twice}),
                            1);
       },
       "Integrity: retained history repeats a transaction ID"},
      {"a transaction ID twice, walked",
       [](auto& t) {
         const auto chain = t.publish(2, false);
         const Digest twice = t.writer_.upload_revision(chain[1], {random_page(78)}, {"t1"}).revision;
         t.writer_.set_head(twice, std::nullopt, 1);
       },
       "Integrity: retained history repeats a transaction ID"},
      {"another profile in the chain",
       [](auto& t) {
         const auto chain = t.publish(1, false);
         const auto chunk = Chunk::create({digest_of_char('c')}).value();
         // A revision of the other profile placed between two of the reader's own, with correct
         // parent links, so the profile is the one thing wrong with the chain.
         const Digest foreign =
             t.writer_
                 .upload_revision_of_chunks(chain[0], {chunk}, {"f"},
                                            SqliteEngineProfile::RollbackV1)
                 .revision;
         const Digest child = t.writer_.upload_revision(foreign, {random_page(79)}, {"g"}).revision;
         t.writer_.set_head(child,
                            t.writer_.upload_proof(std::nullopt, {chain[0], foreign, child}), 1);
       },
       "ContractViolation: remote revision uses a different SQLite engine profile"},
      {"a revision deleted under unchanged cells",
       [](auto& t) {
         // Neither cell moves, so retirement cannot explain the gap and the answer is a damaged
         // bucket, not a deferral.
         const auto chain = t.publish(3, true);
         t.writer_.remove(remote::revision_key(chain[1]));
       },
       "Integrity: retained revision ancestry is missing a revision object"},
      {"the floor read fails",
       [](auto& t) {
         t.publish(1, true);
         // Head and floor are read together as one observation; if either read fails there is
         // nothing to verify against.
         t.scripted_->on_call(
             Operation::FloorGet, 1,
             ScriptedBucketStorage::Fail{{ErrorKind::StorageUnavailable, "bucket offline"}});
       },
       "StorageUnavailable: bucket offline"},
      {"a revision read fails",
       [](auto& t) {
         const auto chain = t.publish(2, false);
         // The head's revision reads well and its parent does not. An unreachable object keeps the
         // storage's error and is not reported as a missing revision.
         t.scripted_->on_key(
             Operation::Get, remote::revision_key(chain[0]).text(),
             ScriptedBucketStorage::Fail{{ErrorKind::StorageUnavailable, "bucket offline"}});
       },
       "StorageUnavailable: bucket offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate bucket for each case: a floor, once set, stays, and scripts are tied to call
    // numbers that must start from zero.
    struct World : StabilizationTest {
      void TestBody() override {}
    } world;
    c.setup(world);
    RemoteReader remote = world.reader();
    EXPECT_EQ(outcome(remote.stabilize_retained_history()), c.result);
    // The cache must still hold no observation. An entry left by a failed attempt would let a
    // later call answer from a history that was not verified.
    EXPECT_FALSE(remote.retained_history().lock().value().state().observation.has_value())
        << "a failed stabilisation installs nothing";
  }
}

TEST_F(StabilizationTest, ADeletedRevisionUnderAMovingFloorStartsOverWithTheNewCells) {
  const std::vector<Digest> chain = publish(4, true);
  // The chain now has a gap at its oldest revision, and with no floor set the first pass must run
  // into it.
  writer_.remove(remote::revision_key(chain[0]));
  // The second reading of the cells finds the floor raised past the deleted revision.
  const Bytes floor(chain[2].text().begin(), chain[2].text().end());
  // The empty first value leaves the head alone, so the floor is the only cell that moves.
  scripted_->on_call(Operation::HeadGet, 2, ScriptedBucketStorage::MoveCells{{}, floor});
  RemoteReader remote = reader();
  auto stabilized = remote.stabilize_retained_history();
  ASSERT_EQ(outcome(stabilized), "ok");
  EXPECT_EQ(digests(stabilized->history), (std::vector<Digest>{chain[3], chain[2]}));
  EXPECT_EQ(stabilized->observation.floor, chain[2]);
  // The first reading starts the failed pass, the second finds the new floor and starts the next
  // pass, and the third confirms the cells after it.
  EXPECT_EQ(scripted_->calls(Operation::HeadGet), 3u);
}

// One reading comes before the first walk and one after each of the four, which makes five. The
// scripts move the head at readings 2 to 5, so no walk ends on the cells it began with.
TEST_F(StabilizationTest, CellsThatMoveAfterEveryWalkExhaustFourWalksAndFiveReadings) {
  const struct {
    const char* name;
    bool proof;
    bool first_walk_fails;
    std::string result;
    // Counts of 12 and 16 are four full passes of 3 and 4 objects: work done for cells that moved
    // is not reused by the next pass. The third case is 1 + 3 * 3 = 10.
    std::size_t gets;
  } cases[] = {
      // Three revisions per walk.
      {"walks that succeed", false, false, "Unavailable: remote retention cells did not stabilize",
       12},
      // The proof and its three revisions per walk.
      {"proofs that succeed", true, false,
       "Unavailable: remote retention cells did not stabilize", 16},
      // One failed read of an absent revision, then three walks of three revisions.
      {"a first walk that fails on the move", false, true,
       "SyncDeferred: remote retention changed during history resolution", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct World : StabilizationTest {
      void TestBody() override {}
    } world;
    const auto chain = world.publish(3, c.proof);
    const std::optional<Digest> proof =
        c.proof ? std::optional(world.writer_.upload_proof(std::nullopt, chain)) : std::nullopt;
    // Names a revision that does not exist, so the first walk ends at its first read. The reading
    // after it finds a different head, which makes the failure a deferral, and the final error
    // still says so although the later walks succeed.
    if (c.first_walk_fails) world.writer_.set_head(digest_of_char('d'), std::nullopt, 1);
    for (std::size_t reading = 2; reading <= 5; ++reading) {
      world.scripted_->on_call(Operation::HeadGet, reading,
                               ScriptedBucketStorage::MoveCells{
                                   head_bytes(chain[2], 100 + reading, proof), {}});
    }
    RemoteReader remote = world.reader();
    EXPECT_EQ(outcome(remote.stabilize_retained_history()), c.result);
    EXPECT_EQ(world.scripted_->calls(Operation::HeadGet), 5u);
    EXPECT_EQ(world.scripted_->calls(Operation::FloorGet), 5u);
    EXPECT_EQ(world.scripted_->calls(Operation::Get), c.gets);
  }
}

// Having verified a history once, a reader joins new revisions to it and does not read the old
// ones again, with or without a proof.
TEST_F(StabilizationTest, AFollowerOfAGrowingBucketReadsOnlyWhatIsNew) {
  for (const bool proof : {true, false}) {
    SCOPED_TRACE(proof ? "proof" : "walk");
    struct World : StabilizationTest {
      void TestBody() override {}
    } world;
    world.publish(3, proof);
    // Leaves two of the three revisions retained, so the three steps below reach lengths 3, 4 and
    // 5.
    world.writer_.set_floor(world.writer_.chain()[1]);
    RemoteReader remote = world.reader();
    ASSERT_EQ(outcome(remote.stabilize_retained_history()), "ok");
    for (int step = 0; step < 3; ++step) {
      world.publish(1, proof);
      // Drops the cost of the publication so that the next count holds the reader's reads alone.
      world.costs_.take();
      auto stabilized = remote.stabilize_retained_history();
      ASSERT_EQ(outcome(stabilized), "ok");
      EXPECT_EQ(stabilized->history->revisions().size(), 3u + step);
      // The new revision (and its proof); head and floor read before and after.
      EXPECT_EQ(world.costs_.take(), (Reads{proof ? 2u : 1u, 4}));
    }
    // Cells unchanged: one reading, nothing else; none at all with the caller's observation.
    EXPECT_EQ(outcome(remote.stabilize_retained_history()), "ok");
    EXPECT_EQ(world.costs_.take(), (Reads{0, 2}));
    // An observation passed in by the caller takes the place of the reader's own reading of the
    // cells.
    EXPECT_EQ(outcome(remote.stabilize_retained_history(world.cells())), "ok");
    EXPECT_EQ(world.costs_.take(), (Reads{0, 2})) << "only the test's own reading";
  }
}

// The retained history is shared between copies, unlike the queue of snapshots that each reader
// keeps for itself. A separately built reader may join a cache when storage object, engine profile
// and key all agree with it.
TEST_F(StabilizationTest, CopiesShareTheirCacheAndOtherReadersJoinItByIdentity) {
  publish(3, true);
  RemoteReader remote = reader(std::nullopt);
  RemoteReader copy = remote;
  // The copy does the verifying and the original is measured afterwards, so a saving there can
  // only come from the shared cache.
  ASSERT_EQ(outcome(copy.stabilize_retained_history()), "ok");
  costs_.take();
  ASSERT_EQ(outcome(remote.stabilize_retained_history()), "ok");
  // Objects alone are compared, because the cells are still read to learn whether the history is
  // current.
  EXPECT_EQ(costs_.take().objects, 0u) << "the copy's history serves the original";

  auto joined = RemoteReader::with_retained_history_cache(
      scripted_, SqliteEngineProfile::WalExclusiveV1, std::nullopt, remote.batch_reader(),
      remote.retained_history());
  ASSERT_EQ(outcome(joined), "ok");
  ASSERT_EQ(outcome(joined->stabilize_retained_history()), "ok");
  EXPECT_EQ(costs_.take().objects, 0u);

  EncryptionKey other = kKey;
  other[5] ^= 1;
  // A cache that has a key, needed for the two cases where the reader has another key or none.
  const RetainedHistoryCache keyed =
      RetainedHistoryCache::create(scripted_, SqliteEngineProfile::WalExclusiveV1, kKey);
  const std::string refused =
      "ContractViolation: retained-history cache belongs to another remote identity";
  // Each case departs from the cache's identity in one respect. In the last one both storages lead
  // to the same directory, but the directory bucket is not the wrapper the cache was made for:
  // identity is that of the object, not of the data behind it.
  const struct {
    const char* name;
    std::shared_ptr<BucketStorage> storage;
    SqliteEngineProfile profile;
    std::optional<EncryptionKey> key;
    RetainedHistoryCache cache;
  } cases[] = {
      {"a key where the cache has none", scripted_, SqliteEngineProfile::WalExclusiveV1, kKey,
       remote.retained_history()},
      {"another key", scripted_, SqliteEngineProfile::WalExclusiveV1, other, keyed},
      {"no key where the cache has one", scripted_, SqliteEngineProfile::WalExclusiveV1,
       std::nullopt, keyed},
      {"another profile", scripted_, SqliteEngineProfile::RollbackV1, std::nullopt,
       remote.retained_history()},
      {"another instance over the same bucket", bucket_, SqliteEngineProfile::WalExclusiveV1,
       std::nullopt, remote.retained_history()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(RemoteReader::with_retained_history_cache(
                  c.storage, c.profile, c.key, remote.batch_reader(), c.cache)),
              refused);
  }
}

// With the floor at the third of four revisions, the two newest are retained and the two oldest
// are not.
TEST_F(StabilizationTest, LookupsClassifyRevisionsAgainstTheRetainedHistory) {
  const std::vector<Digest> chain = publish(4, true);
  writer_.set_floor(chain[2]);
  const std::string retired = "HistoryRetired: revision is outside retained history: ";
  RemoteReader remote = reader();

  // The reader has not stabilised anything yet; the lookup verifies the history on demand.
  EXPECT_EQ(remote.retained_revision(chain[2]).value()->digest, chain[2]);
  EXPECT_EQ(outcome(remote.retained_revision(chain[1])), retired + chain[1].to_string());
  // Below the floor but still in the bucket: resolvable, yet not retained.
  EXPECT_EQ(outcome(remote.resolve_revision(chain[1])), "ok");
  // The object is still in the bucket, yet a lookup limited to retained revisions refuses it.
  // Membership of the history decides, not whether the bytes can be read.
  EXPECT_EQ(outcome(remote.resolve_retained_revision(chain[0])), retired + chain[0].to_string());
  EXPECT_EQ(outcome(remote.resolve_retained_revision(chain[3])), "ok");

  // Collected below the floor: retired, not missing.
  writer_.remove(remote::revision_key(chain[0]));
  // This lookup tries the bucket and consults the retained history to explain the miss: outside
  // the history means retired, inside it means damage.
  EXPECT_EQ(outcome(remote.resolve_revision_lazily(chain[0])), retired + chain[0].to_string());
  // Retained, its manifest lost.
  auto manifest = remote.resolve_revision_header(chain[2]).value()->revision.manifest_digest();
  // The snapshot of this revision has not been resolved on this reader so far, so the queue cannot
  // hide the loss.
  writer_.remove(remote::manifest_key(manifest));
  EXPECT_EQ(outcome(remote.resolve_revision_lazily(chain[2])),
            "Integrity: retained revision snapshot metadata is missing");
  EXPECT_EQ(outcome(remote.resolve_retained_revision(chain[2])),
            "Integrity: retained revision snapshot metadata is missing");
  // The damage stays with the one revision; its child in the same history still resolves.
  EXPECT_EQ(outcome(remote.resolve_revision_lazily(chain[3])), "ok");
}

// A publisher knows its new revision and the history it was based on, so it can extend the
// verified chain by one link without reading it back.
TEST_F(StabilizationTest, APublicationPreparedOnTheReaderExtendsItsVerifiedHistory) {
  const std::vector<Digest> chain = publish(2, false);
  RemoteReader remote = reader();
  auto stabilized = remote.stabilize_retained_history().value();
  // Uploaded but not yet named by the head. The bucket still shows the old cells while the
  // promotion is prepared.
  auto next = writer_.upload_revision(chain[1], {random_page(50)}, {"next"});
  // The cells as they will be once the swap succeeds: the head is replaced and the rest is taken
  // over from the stabilised observation.
  const remote::CellObservation published =
      stabilized.observation.with_head(Head{next.revision, 1, HeadState::Open, {}}).value();
  // Success can also come with an empty value, meaning no promotion, so the check below asks for
  // both levels.
  auto promotion = remote.prepare_publication_cache(stabilized.observation, published,
                                                    next.revision, next.record);
  ASSERT_TRUE(promotion.has_value() && promotion->has_value()) << outcome(promotion);
  EXPECT_EQ(digests((*promotion)->history), (std::vector<Digest>{next.revision, chain[1], chain[0]}));
  // Committed ahead of the swap. The promoted history is bound to the published cells, so it
  // answers once the bucket shows exactly those.
  ASSERT_EQ(outcome(remote.retained_history().commit_publication(*promotion)), "ok");

  // Once the swap lands, the promoted history serves the reader without a walk.
  ASSERT_TRUE(bucket_->head_swap(*stabilized.observation.head_bytes, *published.head_bytes).value());
  costs_.take();
  auto after = remote.stabilize_retained_history();
  ASSERT_EQ(outcome(after), "ok");
  // Compares the shared pointers: the reader hands out the promoted history itself, not an equal
  // one built again.
  EXPECT_EQ(after->history, (*promotion)->history);
  // One cell read and no objects. No floor is set in this test, so the head is the one cell that
  // counts.
  EXPECT_EQ(costs_.take(), (Reads{0, 1}));
}

}  // namespace
}  // namespace quillmere::remote_stabilization_test
