// Staging a rebase inbox: what the branch reports to a preparer, claims and stages of remote
// pieces within the budget, and the staged rebase made durable, dropped or found again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "rebase_fixtures.hpp"

namespace quillmere::branch_staging_test {
namespace {

using testing::append_commits;
using testing::branch_options;
using testing::expect_error;
using testing::page;
using testing::page_digest;
using testing::remote_base;
using testing::RemoteBase;

// Keeps the given order and any repeats. The claim test depends on both.
std::vector<Digest> digests(std::initializer_list<std::uint64_t> seeds) {
  std::vector<Digest> out;
  for (std::uint64_t seed : seeds) out.push_back(page_digest(seed));
  return out;
}

// Keys each page by the digest of its own seed, so a batch built here always matches its contents.
rebase::PageBatch batch_of(std::initializer_list<std::uint64_t> seeds) {
  rebase::PageBatch batch;
  for (std::uint64_t seed : seeds) batch.emplace(page_digest(seed), page(seed));
  return batch;
}

// Staging has two stages of life: claims and piece batches are remembered by the open branch only,
// and finish_rebase_stage makes the rebase durable. The tests tell these apart by counting write
// groups and by reopening on the same state.
class BranchStagingTest : public testing::MemoryBranchTest {
 protected:
  std::vector<std::string> names_of_last_group() const { return state->last_group_names(); }
  // The record name of a page's piece. With a "+" or "-" in front it matches an entry of
  // names_of_last_group.
  static std::string piece(std::uint64_t seed) {
    return branch_state::piece_name(page_digest(seed)).text();
  }

  RemoteBase remote = remote_base("remote-1", {50, 51, 52});
};

TEST_F(BranchStagingTest, ClaimsReturnWhatIsMissingOnceAndRecordWhatIsHeld) {
  // The piece is put between two opens, so the second branch starts out already holding page 51.
  ASSERT_TRUE(open_ok());
  put_piece(page(51));
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const RebaseState resync = testing::resync_on(*branch, remote);
  const std::size_t groups = state->groups.size();
  // Page 51 is held, and 52 and 50 are each asked for twice. What comes back is 52, 50: the
  // missing ones, once each, in the order first asked for.
  auto wanted = branch->claim_rebase_piece_batch(resync.identifier, digests({52, 51, 50, 52, 50}));
  ASSERT_TRUE(wanted.has_value()) << wanted.error().debug_string();
  EXPECT_EQ(*wanted, digests({52, 50}));
  // The held piece is staged at once and kept from eviction.
  EXPECT_TRUE(branch->protected_pieces().contains(page_digest(51)));
  // The claim was recorded in memory alone, without a write group.
  EXPECT_EQ(state->groups.size(), groups);

  // Everything held: nothing to fetch, still recorded.
  auto held = branch->claim_rebase_piece_batch(resync.identifier, digests({51}));
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->empty());
  EXPECT_TRUE(branch->protected_pieces().contains(page_digest(51)));
}

TEST_F(BranchStagingTest, StagingWritesEachBatchOnceAndFinishingTwiceAnswersTrueThenFalse) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const RebaseState resync = testing::resync_on(*branch, remote);
  ASSERT_TRUE(branch->claim_rebase_piece_batch(resync.identifier, remote.pieces));
  // Staging pieces uses this number in its group ID without advancing it. Only the finish moves
  // the clock on.
  const std::uint64_t operation = stored_clock().next_operation;
  std::vector<Digest> ascending = digests({50, 51});
  std::sort(ascending.begin(), ascending.end());
  // The ID covers the operation, the rebase identifier, the ordinal 4 and the digests in ascending
  // order. The batch below is given as 51, 50 and still has to produce this same ID.
  const std::string group =
      rebase::rebase_piece_group({operation, {}, resync.identifier, 4, ascending}).value();

  EXPECT_EQ(branch->stage_rebase_piece_batch(resync.identifier, 4, batch_of({51, 50})),
            Result<bool>(true));
  EXPECT_EQ(state->group_ids().back(), group);
  // Puts in ascending digest order.
  std::vector<std::string> puts = {"+" + piece(50), "+" + piece(51)};
  std::sort(puts.begin(), puts.end());
  EXPECT_EQ(names_of_last_group(), puts);
  EXPECT_EQ(stored_clock().next_operation, operation);

  // The same pages again: all held, nothing to evict, nothing written.
  const std::size_t groups = state->groups.size();
  // The ordinal is new, but both pages are already resident, so the answer is false and no group
  // is written. True means that something was stored.
  EXPECT_EQ(branch->stage_rebase_piece_batch(resync.identifier, 5, batch_of({50, 51})),
            Result<bool>(false));
  EXPECT_EQ(state->groups.size(), groups);
  // Pieces 50 and 51 are staged and 52 is not, so the rebase cannot be made durable yet.
  expect_error(branch->finish_rebase_stage(resync), ErrorKind::Integrity,
               "rebase inbox staging is incomplete");
  ASSERT_TRUE(branch->stage_rebase_piece_batch(resync.identifier, 6, batch_of({52})));

  EXPECT_EQ(branch->finish_rebase_stage(resync), Result<bool>(true));
  EXPECT_EQ(state->group_ids().back(), "rebase-stage:" + resync.identifier.to_string() +
                                           ":branch-op-" + std::to_string(operation));
  // The pieces are already stored, so the finish writes only the state and the advanced clock,
  // both in one group.
  EXPECT_EQ(names_of_last_group(),
            (std::vector<std::string>{"+branch/rebase/state.json", "+branch/clock"}));
  EXPECT_EQ(stored_clock().next_operation, operation + 1);
  EXPECT_EQ(branch->rebase_state(), resync);
  EXPECT_EQ(branch->status()->rebase_phase, RebasePhase::Staged);
  EXPECT_EQ(branch->protected_pieces(), PieceSet(remote.pieces.begin(), remote.pieces.end()));

  const std::size_t finished = state->groups.size();
  // Finishing the same rebase again is no error. It answers false and writes nothing, so a caller
  // may repeat the call.
  EXPECT_EQ(branch->finish_rebase_stage(resync), Result<bool>(false));
  EXPECT_EQ(state->groups.size(), finished);

  // Stored, the rebase refuses another identifier's claims, stages and finish.
  const RebaseState other = testing::resync_on(*branch, remote, {}, "attempt-2");
  const std::string another = "another rebase inbox is already staged";
  // Even a claim for no pieces is refused, because the identifier is checked and not just the
  // pieces.
  expect_error(branch->claim_rebase_piece_batch(other.identifier, {}), ErrorKind::ContractViolation,
               another);
  expect_error(branch->stage_rebase_piece_batch(other.identifier, 0, batch_of({50})),
               ErrorKind::ContractViolation, another);
  expect_error(branch->finish_rebase_stage(other), ErrorKind::ContractViolation, another);
  // Abandoning drops only a staging that is still in memory. Once the rebase is stored the answer
  // is false, and the reopen below still finds it.
  EXPECT_EQ(branch->abandon_rebase_stage(resync.identifier), Result<bool>(false));

  // Reopened, the staged rebase is found again.
  ASSERT_TRUE(branch->close());
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->rebase_state(), resync);
  auto inspected = reopened->inspect_resync();
  ASSERT_TRUE(inspected.has_value());
  EXPECT_EQ(inspected->staged, resync);
}

// The budget is four pieces, and 262144 bytes over four gives 65536 bytes a piece. W, X and the
// three remote pieces would make five, so one has to go, and it must be X because the WAL view
// needs W.
TEST_F(BranchStagingTest, TheBudgetCountsStagedPiecesAndTheWalViewAndEvictionSparesTheWalView) {
  // W and X are cached pieces; of the two, W would be evicted first (its stamp is older).
  std::uint64_t w = 1, x = 2;
  // After the swap w is the seed with the smaller digest. W is the natural first choice for
  // eviction, so its survival can only come from the WAL view.
  if (page_digest(x) < page_digest(w)) std::swap(w, x);
  ASSERT_TRUE(open_ok(branch_options(SqliteEngineProfile::WalExclusiveV1, 4)));
  put_piece(page(w));
  put_piece(page(x));
  auto branch = open_ok(branch_options(SqliteEngineProfile::WalExclusiveV1, 4));
  ASSERT_TRUE(branch);
  // The in-memory WAL holds page 0 as W, a page the branch keeps nowhere else.
  branch->set_wal_view(WalView{page_digest(w)});
  const RebaseState resync = testing::resync_on(*branch, remote);

  // W and the three remote pieces are exactly the budget.
  EXPECT_EQ(branch->stage_rebase_piece_batch(resync.identifier, 0, remote.pages),
            Result<bool>(true));
  // The eviction is part of the same group as the puts and comes first in it.
  const std::vector<std::string> ops = names_of_last_group();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front(), "-" + piece(x));
  auto resident = branch->resident_piece_digests();
  ASSERT_TRUE(resident.has_value());
  EXPECT_TRUE(resident->contains(page_digest(w)));
  EXPECT_FALSE(resident->contains(page_digest(x)));
  // W, 50, 51 and 52 fill the budget exactly.
  EXPECT_EQ(resident->size(), 4u);

  // No room left once W is needed too: a fifth page cannot be staged.
  expect_error(branch->stage_rebase_piece_batch(resync.identifier, 1, batch_of({53})),
               ErrorKind::WriteCapacityExceeded,
               "rebase inbox requires 327680 bytes, above budget 262144");
  // The refused fifth page, 5 x 65536 = 327680 bytes, did not disturb what was already staged, so
  // the rebase can still be finished.
  ASSERT_TRUE(branch->finish_rebase_stage(resync));
}

TEST_F(BranchStagingTest, CommitPiecesTheWalViewAndHeldPiecesShareTheBudgetOfAClaim) {
  const LocalBranchOptions options = branch_options(SqliteEngineProfile::WalExclusiveV1, 4);
  {
    auto branch = open_ok(options);
    ASSERT_TRUE(branch);
    // The two commits bring in pages 100 and 101. Their pieces are needed by the outbox, so they
    // count against the budget and cannot be evicted to make room.
    append_commits(*branch, {"a", "b"});
  }
  put_piece(page(50));
  put_piece(page(51));
  auto branch = open_ok(options);
  ASSERT_TRUE(branch);
  const RebaseState resync = testing::resync_on(*branch, remote);
  const PieceSet commits{page_digest(100), page_digest(101)};
  // Two commit pieces and two held pieces: exactly the budget.
  auto claimed = branch->claim_rebase_piece_batch(resync.identifier, digests({50, 51}));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().debug_string();
  EXPECT_TRUE(claimed->empty());
  // Drops the first claim, so that the next one is measured only against the commits and the WAL
  // view.
  ASSERT_TRUE(branch->abandon_rebase_stage(resync.identifier));

  // A page only the in-memory WAL holds counts too: one page more is refused, nothing kept.
  branch->set_wal_view(WalView{std::nullopt, std::nullopt, page_digest(60)});
  // Two commit pieces, page 60 from the WAL view and the two claimed pages make five, or 327680
  // bytes, one piece above the budget.
  expect_error(branch->claim_rebase_piece_batch(resync.identifier, digests({50, 51})),
               ErrorKind::WriteCapacityExceeded,
               "rebase inbox requires 327680 bytes, above budget 262144");
  // Neither 50 nor 51 is protected after the refusal: a claim that does not fit is dropped whole.
  // One for page 50 alone then fits, at 2 + 1 + 1 = 4.
  PieceSet expected = commits;
  expected.insert(page_digest(60));
  EXPECT_EQ(branch->protected_pieces(), expected);
  EXPECT_TRUE(*branch->claim_rebase_piece_batch(resync.identifier, digests({50})) ==
              std::vector<Digest>{});
  expected.insert(page_digest(50));
  EXPECT_EQ(branch->protected_pieces(), expected);
}

TEST_F(BranchStagingTest, FinishChecksTheStagingAgainstTheState) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const RebaseState resync = testing::resync_on(*branch, remote);
  // A state with no pieces has nothing missing, so it shows that finishing needs a recorded claim
  // or stage and not just a complete set of pieces.
  const RebaseState empty = testing::resync_on(*branch, remote_base("remote-2", {}));
  const RebaseState other = testing::resync_on(*branch, remote, {}, "attempt-2");

  // Nothing claimed, even for a state without pieces.
  expect_error(branch->finish_rebase_stage(empty), ErrorKind::Integrity,
               "rebase inbox staging is incomplete");
  // Staging without a claim first is allowed and ties the staged pieces to this identifier.
  // Finishing a different rebase is then refused, even though it needs the very same pieces.
  ASSERT_TRUE(branch->stage_rebase_piece_batch(other.identifier, 0, remote.pages));
  expect_error(branch->finish_rebase_stage(resync), ErrorKind::ContractViolation,
               "rebase pieces belong to another inbox");
  // The epoch goes into the identifier, so the changed record no longer matches its own
  // identifier.
  RebaseState altered = resync;
  altered.remote_epoch += 1;
  expect_error(branch->finish_rebase_stage(altered), ErrorKind::ContractViolation,
               "invalid wire record: rebase identifier disagrees with its immutable inputs");
  // The identifier is the one being staged, and the record is still refused because its phase is
  // already Replaying.
  expect_error(
      branch->finish_rebase_stage(rebase::with_rebase_phase(other, RebasePhase::Replaying).value()),
      ErrorKind::ContractViolation, "rebase inbox disagrees with the frozen sync job");
  // A conflict needs the frozen job it names.
  append_commits(*branch, {"a"});
  ASSERT_TRUE(branch->freeze_prefix(std::nullopt));
  const RebaseState conflict = testing::conflict_on(*branch, remote);
  // A well-formed conflict that names page_digest(1) as its job, which is not the job frozen just
  // above.
  RebaseState wrong_job =
      rebase::make_rebase_state(RebaseKind::Conflict, page_digest(1), std::nullopt, remote.revision,
                                3, remote.pieces, {}, testing::tx("x"))
          .value();
  // A claim under a new identifier takes over from the earlier staging, since that one was never
  // made durable. The pieces are resident from the stage above, so no batch has to be sent again.
  ASSERT_TRUE(branch->claim_rebase_piece_batch(wrong_job.identifier, remote.pieces));
  expect_error(branch->finish_rebase_stage(wrong_job), ErrorKind::ContractViolation,
               "rebase inbox disagrees with the frozen sync job");
  ASSERT_TRUE(branch->claim_rebase_piece_batch(conflict.identifier, remote.pieces));
  EXPECT_EQ(branch->finish_rebase_stage(conflict), Result<bool>(true));
}

TEST_F(BranchStagingTest, AbandoningForgetsTheStagingAndItsProtectionWithoutWriting) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const RebaseState resync = testing::resync_on(*branch, remote);
  ASSERT_TRUE(branch->stage_rebase_piece_batch(resync.identifier, 0, remote.pages));
  EXPECT_EQ(branch->protected_pieces().size(), 3u);
  const std::size_t groups = state->groups.size();
  // An identifier that is not being staged is ignored and leaves the staging as it was. The next
  // two calls show true for the one that drops it and false once it is gone.
  EXPECT_EQ(branch->abandon_rebase_stage(page_digest(9)), Result<bool>(false));
  EXPECT_EQ(branch->abandon_rebase_stage(resync.identifier), Result<bool>(true));
  EXPECT_EQ(branch->abandon_rebase_stage(resync.identifier), Result<bool>(false));
  EXPECT_TRUE(branch->protected_pieces().empty());
  EXPECT_EQ(state->groups.size(), groups);
  // The pieces stay resident; a new claim need not fetch them.
  EXPECT_EQ(branch->resident_piece_digests()->size(), 3u);
  // The new claim finds all three pieces held and records them, which is enough to finish without
  // staging a single page.
  EXPECT_TRUE(branch->claim_rebase_piece_batch(resync.identifier, remote.pieces)->empty());
  EXPECT_EQ(branch->finish_rebase_stage(resync), Result<bool>(true));
}

TEST_F(BranchStagingTest, AReopenForgetsTheStagingButKeepsItsPiecesForTheNextClaim) {
  {
    auto branch = open_ok();
    ASSERT_TRUE(branch);
    const RebaseState resync = testing::resync_on(*branch, remote);
    // Stages two of the three pieces and then lets the branch go before the rebase is finished.
    ASSERT_TRUE(branch->stage_rebase_piece_batch(resync.identifier, 0, batch_of({50, 51})));
  }
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const RebaseState resync = testing::resync_on(*branch, remote);
  // The pieces survive in storage but are not protected until something claims them again.
  EXPECT_TRUE(branch->protected_pieces().empty());
  expect_error(branch->finish_rebase_stage(resync), ErrorKind::Integrity,
               "rebase inbox staging is incomplete");
  // Pages 50 and 51 are still resident, so only 52 is left to fetch.
  EXPECT_EQ(*branch->claim_rebase_piece_batch(resync.identifier, remote.pieces), digests({52}));
}

TEST_F(BranchStagingTest, AStageWhoseReceiptIsAlreadyRecordedIsAnIntegrityFailure) {
  {
    auto branch = open_ok();
    ASSERT_TRUE(branch);
    const RebaseState resync = testing::resync_on(*branch, remote);
    ASSERT_TRUE(branch->stage_rebase_piece_batch(resync.identifier, 0, batch_of({50})));
  }
  // The piece went away behind the branch's back; the group that stored it is still recorded.
  state->values.erase(piece(50));
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const RebaseState resync = testing::resync_on(*branch, remote);
  // Identifier, operation number, ordinal 0 and digest are all as before, so this is the same
  // group again. It counts as already applied and stores nothing, and the branch reports the
  // missing bytes instead of taking the piece as staged.
  expect_error(branch->stage_rebase_piece_batch(resync.identifier, 0, batch_of({50})),
               ErrorKind::Integrity, "rebase piece receipt has no visible bytes");
  // The failed stage must not leave the piece listed as resident.
  EXPECT_FALSE(branch->resident_piece_digests()->contains(page_digest(50)));
  // Another ordinal is another group.
  EXPECT_EQ(branch->stage_rebase_piece_batch(resync.identifier, 1, batch_of({50})),
            Result<bool>(true));
}

TEST_F(BranchStagingTest, InspectionsReportWhatCanBeReusedAndRefuseAnotherWinner) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const Digest job = page_digest(1);
  // Nothing is frozen yet, so no job identifier can match.
  expect_error(branch->inspect_conflict(job, std::nullopt), ErrorKind::ContractViolation,
               "prepared sync job is no longer frozen locally");
  auto bare = branch->inspect_resync();
  ASSERT_TRUE(bare.has_value());
  // A new branch has nothing to report: no staged rebase, no base revision, no frozen prefix and
  // no key.
  EXPECT_FALSE(bare->staged || bare->base_revision || bare->frozen_pending || bare->encryption_key);
  EXPECT_EQ(bare->engine_profile, SqliteEngineProfile::WalExclusiveV1);

  append_commits(*branch, {"a"});
  const Digest frozen = (*branch->freeze_prefix(std::nullopt))->identifier;
  // The job matches and no rebase is staged, so the answer is an empty optional and not an error.
  // Naming the right job is not enough by itself: the next call differs only in its second
  // argument and is refused.
  EXPECT_EQ(*branch->inspect_conflict(frozen, std::nullopt), std::nullopt);
  expect_error(branch->inspect_conflict(frozen, page_digest(2)), ErrorKind::ContractViolation,
               "prepared sync job is no longer frozen locally");
  EXPECT_TRUE(branch->inspect_resync()->frozen_pending);

  const RebaseState conflict = testing::conflict_on(*branch, remote);
  testing::stage_rebase(*branch, conflict, remote);
  // The same question now returns the staged conflict, which a preparer can reuse instead of
  // building a new one.
  EXPECT_EQ(*branch->inspect_conflict(frozen, std::nullopt), conflict);
  // A staged conflict blocks a resync. A staged resync, by contrast, is handed back through the
  // staged field, as the next test shows.
  expect_error(branch->inspect_resync(), ErrorKind::ContractViolation,
               "another remote winner is already staged");

  // While the conflict rebase stays staged, a prepared sync reuses the prefix with the mark that
  // sends the caller back to finish the resolution.
  auto prepared = branch->prepare_sync_with_piece_source(
      std::nullopt,
      std::make_shared<testing::MapPieceSource>(std::map<Digest, std::vector<std::uint8_t>>{}));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  ASSERT_TRUE(prepared->has_value());
  EXPECT_EQ((*prepared)->identifier(), frozen);
  EXPECT_EQ((*prepared)->interrupted_resolution(), std::pair(remote.revision, std::uint64_t{3}));
  // The prepare call above passed because the prefix was already frozen. Freezing directly and
  // acknowledging the prefix are both refused while the inbox is staged.
  expect_error(branch->freeze_prefix(std::nullopt), ErrorKind::ContractViolation,
               "a rebase inbox blocks sync preparation");
  expect_error(branch->acknowledge_frozen_prefix(*branch->frozen_prefix(), remote.revision),
               ErrorKind::ContractViolation, "a rebase inbox blocks publication apply");
}

TEST_F(BranchStagingTest, AStagedResyncWithNothingFrozenPreparesNoSync) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  // The commit stays in the outbox and is deliberately not frozen, which is the difference from
  // the conflict case above.
  append_commits(*branch, {"a"});
  const RebaseState resync = testing::resync_on(*branch, remote);
  testing::stage_rebase(*branch, resync, remote);
  EXPECT_EQ(*branch->inspect_resync()->staged, resync);
  expect_error(branch->inspect_conflict(page_digest(1), std::nullopt), ErrorKind::ContractViolation,
               "prepared sync job is no longer frozen locally");
  // The source holds no pieces, so neither call below could get one from it.
  auto source =
      std::make_shared<testing::MapPieceSource>(std::map<Digest, std::vector<std::uint8_t>>{});
  // The outbox has a commit, but with nothing frozen there is no prefix to reuse, so the result is
  // an empty optional without an error. Asking with 1 as the first argument is refused outright.
  EXPECT_EQ(*branch->prepare_sync_with_piece_source(std::nullopt, source), std::nullopt);
  expect_error(branch->prepare_sync_with_piece_source(1, source), ErrorKind::ContractViolation,
               "a rebase inbox blocks sync preparation");
}

}  // namespace
}  // namespace quillmere::branch_staging_test
