// Rebase and resync preparation against a real directory bucket filled by a remote writer, with a
// port double standing for the branch: how the distinct pages are claimed in chunks, which batches
// are fetched and staged under which ordinals, what a failure cleans up, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "rebase_prepare.hpp"
#include "remote_bucket_writer.hpp"
#include "temp_directory.hpp"

namespace quillmere::rebase_prepare_test {
namespace {

using testing::random_page;

// The branch side, scripted: what it holds, what it lacks, which steps fail.
class PortDouble final : public RebaseLocalPort {
 public:
  // Answers from `staged` whatever the two digests are, so a test scripts the result and not a
  // lookup.
  Result<std::optional<RebaseState>> inspect_conflict(const Digest&,
                                                      const std::optional<Digest>&) override {
    return staged;
  }
  // Returns a copy, so a test can edit `inspection` between two preparations and the next call
  // sees the edit.
  Result<ResyncInspection> inspect_resync() override { return inspection; }
  Result<std::uint64_t> retire_quarantine_tombstones(const std::set<Digest>& retained) override {
    retained_revisions = retained;
    return 0;
  }
  // The call is recorded before it is answered, so claims.size() - 1 is the zero-based number of
  // this claim: the first call makes the size 1 and passes 0 to `lacks`.
  Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest&,
                                                       std::vector<Digest> candidates) override {
    // Has to be a copy: both return paths below still need `candidates`.
    claims.push_back(candidates);
    if (lacks) return lacks(claims.size() - 1, std::move(candidates));
    return candidates;
  }
  Result<bool> stage_rebase_piece_batch(const Digest&, std::uint64_t ordinal,
                                        rebase::PageBatch pages) override {
    // A scripted failure returns before anything is recorded, so a failed batch leaves no ordinal
    // and no piece behind.
    if (stage_failure) return fail(*stage_failure);
    staged_ordinals.push_back(ordinal);
    for (const auto& [digest, bytes] : pages) {
      // Each page must arrive under the digest of its own bytes. EXPECT_EQ is used because
      // GoogleTest's ASSERT macros return void and do not compile in a function with a result.
      EXPECT_EQ(Digest::of(bytes), digest);
      staged_pieces.insert(digest);
    }
    return true;
  }
  Result<bool> abandon_rebase_stage(const Digest&) override {
    // Counted before the scripted failure, so an attempt that fails still shows up as one cleanup.
    ++abandons;
    if (abandon_failure) return fail(*abandon_failure);
    return true;
  }
  Result<bool> finish_rebase_stage(RebaseState state) override {
    finished = std::move(state);
    return true;
  }

  // Answers inspect_conflict alone; a stage that a resync should find goes into
  // `inspection.staged`.
  std::optional<RebaseState> staged;
  ResyncInspection inspection{.engine_profile = SqliteEngineProfile::WalExclusiveV1};
  // Given the claim's number and its candidates, what the branch lacks; all of them when unset.
  std::function<std::vector<Digest>(std::size_t, std::vector<Digest>)> lacks;
  std::optional<QuillmereRuntimeError> stage_failure;
  std::optional<QuillmereRuntimeError> abandon_failure;

  std::set<Digest> retained_revisions;
  std::vector<std::vector<Digest>> claims;
  std::vector<std::uint64_t> staged_ordinals;
  std::set<Digest> staged_pieces;
  int abandons = 0;
  // Stays empty until finish_rebase_stage is reached, which is how the tests tell a completed
  // stage from an early return or a failure.
  std::optional<RebaseState> finished;
};

// Records the batch bound of every read service it runs.
class RecordingRunner final : public ImmutableReadServiceRunner {
 public:
  // Notes the bound and then runs the real service, so pages are truly read from the bucket. An
  // empty `bounds` means that no read service was started.
  Status run(BucketStorage& storage, std::size_t bound, const ReadServiceBody& body) override {
    bounds.push_back(bound);
    return inner_.run(storage, bound, body);
  }
  std::vector<std::size_t> bounds;

 private:
  PlatformImmutableReadServiceRunner inner_{4};
};

class RebasePrepareTest : public ::testing::Test {
 protected:
  // Builds a new preparer on each call. What carries over between two preparations in one test is
  // the bucket, the runner and the port.
  RebasePreparer preparer() {
    return RebasePreparer(bucket, PlatformImmutableBatchReader::create(4).value(), runner);
  }
  // Distinct pages with seeds from `first`.
  static std::vector<std::vector<std::uint8_t>> pages(std::uint32_t first, std::size_t count) {
    std::vector<std::vector<std::uint8_t>> result;
    // pages(1, 2) uses seeds 1 and 2, and pages(3, 1) uses seed 3, so the ranges a test picks
    // decide whether two revisions share pages.
    for (std::size_t i = 0; i < count; ++i) result.push_back(random_page(first + i));
    return result;
  }

  // Declaration order matters here: the bucket opens the directory's path and the writer takes the
  // bucket, so each must be initialised after the one it uses. Destruction runs the other way and
  // removes the directory object last.
  testing::TempDirectory directory;
  std::shared_ptr<FilesystemBucketStorage> bucket = testing::open_bucket(directory.path());
  testing::RemoteBucketWriter writer{bucket};
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  PortDouble port;
};

// One published revision of 33 pages is prepared four times, each time with a branch that lacks
// different chunks. The claims are the same in each case; only the staging and the fetching follow
// what the branch lacks.
TEST_F(RebasePrepareTest, ThirtyThreeDistinctPagesAreClaimedInChunksOfThirtyTwoAndOne) {
  struct Case {
    const char* name;
    // Which claims (by number) return their candidates.
    std::set<std::size_t> lacking;
    // An ordinal is the number of the claimed chunk, not a count of staged batches: when only the
    // second chunk is lacking, its batch is staged as 1 and no batch 0 exists.
    std::vector<std::uint64_t> ordinals;
    // One read service covers the whole preparation, with the size of the largest lacking chunk as
    // its bound: 32 when both chunks are lacking, 1 when only the single page is, and no service
    // when nothing is.
    std::vector<std::size_t> bounds;
  };
  const std::vector<Case> cases = {
      {"both lacking", {0, 1}, {0, 1}, {32}},
      {"only the second", {1}, {1}, {1}},
      {"only the first", {0}, {0}, {32}},
      {"nothing lacking", {}, {}, {}},
  };
  const Digest head = writer.publish(pages(1, 33));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is replaced and the shared runner is emptied by hand; otherwise claims, ordinals
    // and bounds of the previous case would add up.
    port = PortDouble{};
    runner->bounds.clear();
    port.lacks = [&](std::size_t claim, std::vector<Digest> candidates) {
      return c.lacking.contains(claim) ? candidates : std::vector<Digest>{};
    };
    auto prepared = preparer().prepare_resync(port);
    ASSERT_TRUE(prepared) << prepared.error().debug_string();
    ASSERT_EQ(port.claims.size(), 2u);
    EXPECT_EQ(port.claims[0].size(), 32u);
    EXPECT_EQ(port.claims[1].size(), 1u);
    // Chunks are cut from the digests in sorted order, not in page order.
    EXPECT_TRUE(std::is_sorted(port.claims[0].begin(), port.claims[0].end()));
    EXPECT_EQ(port.staged_ordinals, c.ordinals);
    EXPECT_EQ(runner->bounds, c.bounds);
    ASSERT_TRUE(port.finished);
    EXPECT_EQ(port.finished->remote_revision, head);
    EXPECT_EQ(port.finished->phase, RebasePhase::Staged);
    // The caller gets the same state that the port was given to finish.
    EXPECT_EQ(prepared->state, *port.finished);
    EXPECT_EQ(port.abandons, 0);
  }
}

TEST_F(RebasePrepareTest, ARepeatedPageIsClaimedAndFetchedOnce) {
  std::vector<std::vector<std::uint8_t>> image = pages(1, 2);
  // Page three has the bytes of page one, so the image holds three pages but two distinct digests.
  image.push_back(random_page(1));
  writer.publish(image);
  auto prepared = preparer().prepare_resync(port);
  ASSERT_TRUE(prepared) << prepared.error().debug_string();
  ASSERT_EQ(port.claims.size(), 1u);
  EXPECT_EQ(port.claims[0].size(), 2u);
  EXPECT_EQ(port.staged_pieces, std::set<Digest>(port.claims[0].begin(), port.claims[0].end()));
  // The state still lists three digests: repeats are dropped for claiming and fetching, but not
  // from the description of the image.
  EXPECT_EQ(prepared->state.remote_piece_digests.size(), 3u);
}

TEST_F(RebasePrepareTest, AResyncWithoutABaseStagesTheHeadAndListsEveryRetainedRecipe) {
  const Digest first = writer.publish(pages(1, 2));
  const Digest second = writer.publish(pages(3, 1));
  auto prepared = preparer().prepare_resync(port);
  ASSERT_TRUE(prepared) << prepared.error().debug_string();
  EXPECT_FALSE(prepared->already_current);
  EXPECT_EQ(prepared->state.kind, RebaseKind::Resync);
  EXPECT_EQ(prepared->state.remote_revision, second);
  // The inspection names no base revision, so there is none to record as the previous one.
  EXPECT_FALSE(prepared->state.previous_base);
  ASSERT_EQ(prepared->state.remote_recipes.size(), 2u);
  // Recipes are listed from the oldest retained revision to the head.
  EXPECT_EQ(prepared->state.remote_recipes[0].transaction_id.text(), "t1");
  EXPECT_EQ(prepared->state.remote_recipes[1].transaction_id.text(), "t2");
  EXPECT_EQ(port.retained_revisions, (std::set<Digest>{first, second}));
  EXPECT_TRUE(prepared->remote_reader);
}

TEST_F(RebasePrepareTest, AResyncOnTheHeadIsAlreadyCurrentUnlessASyncJobIsFrozen) {
  const Digest head = writer.publish(pages(1, 2));
  port.inspection.base_revision = head;
  auto current = preparer().prepare_resync(port);
  ASSERT_TRUE(current) << current.error().debug_string();
  EXPECT_TRUE(current->already_current);
  EXPECT_TRUE(current->state.remote_piece_digests.empty());
  EXPECT_TRUE(current->state.remote_recipes.empty());
  EXPECT_TRUE(port.claims.empty());
  EXPECT_FALSE(port.finished);

  // The base still equals the head, but a frozen job rules out the shortcut, so the same port now
  // goes through claiming, staging and finishing.
  port.inspection.frozen_pending = true;
  auto full = preparer().prepare_resync(port);
  ASSERT_TRUE(full) << full.error().debug_string();
  EXPECT_FALSE(full->already_current);
  EXPECT_EQ(full->state.remote_piece_digests.size(), 2u);
  EXPECT_TRUE(port.finished);
}

TEST_F(RebasePrepareTest, ARevisionWithoutPagesClaimsNothingAndStillFinishes) {
  auto uploaded = writer.upload_revision(std::nullopt, {}, {"t0"});
  writer.set_head(uploaded.revision, writer.upload_proof(std::nullopt, {uploaded.revision}));
  auto prepared = preparer().prepare_resync(port);
  ASSERT_TRUE(prepared) << prepared.error().debug_string();
  // The claim is made even with no candidates, while the read service is skipped because there is
  // nothing to fetch.
  ASSERT_EQ(port.claims.size(), 1u);
  EXPECT_TRUE(port.claims[0].empty());
  EXPECT_TRUE(runner->bounds.empty());
  EXPECT_TRUE(port.finished);
}

TEST_F(RebasePrepareTest, AStagingFailureIsCleanedUpOnceAndACleanupFailureJoinsItsMessage) {
  writer.publish(pages(1, 2));
  const QuillmereRuntimeError staging(ErrorKind::Unavailable, "inbox write failed");
  port.stage_failure = staging;
  auto plain = preparer().prepare_resync(port);
  ASSERT_FALSE(plain);
  // With a successful cleanup the staging error comes back unchanged.
  EXPECT_EQ(plain.error(), staging);
  EXPECT_EQ(port.abandons, 1);
  EXPECT_FALSE(port.finished);

  // A fresh port restarts the count of cleanups at zero for the second half.
  port = PortDouble{};
  port.stage_failure = staging;
  port.abandon_failure =
      QuillmereRuntimeError(ErrorKind::StorageUnavailable, "local owner is closed");
  auto both = preparer().prepare_resync(port);
  ASSERT_FALSE(both);
  // The kind stays that of the staging failure; the cleanup failure adds to the text and does not
  // replace the cause.
  EXPECT_EQ(both.error().kind(), ErrorKind::Unavailable);
  EXPECT_EQ(both.error().message(),
            "inbox write failed; rebase-stage cleanup also failed: local owner is closed");
  EXPECT_EQ(port.abandons, 1);
}

TEST_F(RebasePrepareTest, RefusalsBeforeStaging) {
  // Nothing has been published yet, so the bucket has no head to resync to.
  auto none = preparer().prepare_resync(port);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::HistoryRetired);
  EXPECT_EQ(none.error().message(), "remote history has no retained head for resync");

  const Digest head = writer.publish(pages(1, 1));
  auto conflict = rebase::make_rebase_state(RebaseKind::Conflict, Digest::of("sync"), std::nullopt,
                                            head, 1, {}, {}, TransactionId::parse("n").value());
  ASSERT_TRUE(conflict);
  // This stage names the very head a resync would take, and is refused all the same because it
  // belongs to a conflict.
  port.inspection.staged = *conflict;
  auto other = preparer().prepare_resync(port);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "another remote winner is already staged");

  // A staged resync of the current base is returned without a read of the bucket.
  auto resync = rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt, head, 1,
                                          {}, {}, TransactionId::parse("n").value());
  ASSERT_TRUE(resync);
  port.inspection.staged = *resync;
  const auto before = bucket->counters();
  auto reused = preparer().prepare_resync(port);
  ASSERT_TRUE(reused) << reused.error().debug_string();
  EXPECT_EQ(reused->state, *resync);
  // Equal counters before and after show that the staged state was reused without a bucket
  // operation being counted.
  EXPECT_EQ(bucket->counters().values, before.values);
  EXPECT_TRUE(port.claims.empty());

  // Without this reset the staged resync would be returned again before the head is looked at.
  port.inspection.staged.reset();
  writer.set_head(head, std::nullopt, 2, HeadState::Cleaning);
  auto cleaning = preparer().prepare_resync(port);
  ASSERT_FALSE(cleaning);
  EXPECT_EQ(cleaning.error().kind(), ErrorKind::SyncDeferred);
  EXPECT_EQ(cleaning.error().message(), "remote head is in a cleaning tenure");
}

TEST_F(RebasePrepareTest, ReadConcurrencyAndRecoveryRefusals) {
  // Together with the two accepted values below, this pins both ends of the range: 0 and 257 are
  // out, 1 and 256 are in.
  for (const std::size_t concurrency : {0u, 257u}) {
    auto refused = RebasePreparer::with_platform_transfers(bucket, concurrency);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "immutable read concurrency must be between 1 and 256");
  }
  EXPECT_TRUE(RebasePreparer::with_platform_transfers(bucket, 1));
  EXPECT_TRUE(RebasePreparer::with_platform_transfers(bucket, 256));

  auto state = rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt,
                                         Digest::of("r"), 1, {}, {},
                                         TransactionId::parse("n").value());
  ASSERT_TRUE(state);
  auto staged = PreparedRebase::recovered(*state);
  ASSERT_TRUE(staged);
  // A recovered state comes from the record alone, so it has no reader, unlike a state that was
  // just prepared from the bucket.
  EXPECT_FALSE(staged->remote_reader);
  EXPECT_FALSE(staged->already_current);
  // A valid change of phase, so the refusal below comes from recovery and not from a malformed
  // state.
  auto replaying = rebase::with_rebase_phase(*state, RebasePhase::Replaying);
  ASSERT_TRUE(replaying);
  auto refused = PreparedRebase::recovered(*replaying);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only a staged rebase can be recovered");
}

}  // namespace
}  // namespace quillmere::rebase_prepare_test
