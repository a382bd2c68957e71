// The database-owner jobs run on a branch in memory: a closed branch refuses every job but the WAL
// view's, and each job answers from the branch fields it reads, with the messages it adds itself.
#include "database_owner_jobs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "branch_fixtures.hpp"
#include "rebase_fixtures.hpp"
#include "sparse_remote.hpp"

namespace quillmere::database_owner_jobs_test {
namespace {

namespace jobs = database_owner_jobs;
using testing::expect_error;
using testing::images;
using testing::page;
using testing::page_digest;
using testing::recipe;
using testing::tx;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;

// The source is built over an empty map, so a sync prepared with it has no ready-made piece to
// draw on.
std::shared_ptr<PreparedPieceSource> no_pieces() {
  return std::make_shared<testing::MapPieceSource>(std::map<Digest, std::vector<std::uint8_t>>{});
}

// A batch holding page 1 of the base revision `base` (seed 11), fetched under `generation`.
PrefetchInstallBatch base_page_batch(PrefetchInstallGeneration generation) {
  // The digest is copied out first because the order in which the arguments of the call below are
  // evaluated is unspecified; reading `generation.base` there could find it already moved from.
  const Digest base = generation.base;
  return PrefetchInstallBatch::seal(
             std::move(generation),
             {FetchedPrefetchPiece{PrefetchPiece{base, 1, page_digest(11)}, page(11)}})
      .value();
}

// A job's result without its value, so jobs of every type fit one table.
template <typename T>
Status outcome(Result<T> result) {
  // Only the error survives. A value is dropped, which is enough where a test asks just whether
  // and how a job failed.
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

// std::function needs a copyable callable, so the job sits behind a shared_ptr and may itself be
// move-only. Copies of the returned function run the same job object, and a caller may run it more
// than once, as the closed-branch test does over its two passes.
template <typename Job>
std::function<Status(LocalBranch&)> erased(Job job) {
  auto shared = std::make_shared<Job>(std::move(job));
  return [shared](LocalBranch& branch) { return outcome((*shared)(branch)); };
}

// Tests reach storage through the inherited `state`. Replacing that pointer with a new
// MemoryStorageState gives the next open an empty store, which is how one test runs several
// independent branches.
class DatabaseOwnerJobsTest : public testing::MemoryBranchTest {
 protected:
  // Parsing does not restrict the name to the vfs namespace: "branch/clock" parses here too, and
  // it is the delete job that refuses it.
  LocalName vfs_name(const std::string& text) { return LocalName::parse(text).value(); }

  // A branch standing on revision `revision` with the base pages of seeds 10 and 11, only the
  // first of them held locally.
  std::optional<LocalBranch> open_on_base(const Digest& revision) {
    // This branch is a temporary, gone before the base is written behind it. The second open below
    // is the one that finds the base and its piece in storage.
    if (!open_ok()) return std::nullopt;
    // Seed 10 is page index 0 and seed 11 is index 1. As only page(10) is stored, index 1 is the
    // page that tests use for a read needing the remote.
    write_base(revision, {page_digest(10), page_digest(11)});
    put_piece(page(10));
    return open_ok();
  }

  testing::RemoteBase remote = testing::remote_base("remote-1", {50, 51, 52});
};

// The arguments are well formed where a job takes any, and the exact message is checked, so a job
// that failed for a reason of its own would show up here instead of passing as refused.
TEST_F(DatabaseOwnerJobsTest, AClosedBranchRefusesEveryJobButTheWalView) {
  const Digest revision = page_digest(999);
  const RebaseState resync =
      rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt, remote.revision, 5,
                                remote.pieces, {}, tx("attempt"))
          .value();
  // The base is the same revision the second pass opens on, so the install jobs find their batch
  // current and get as far as the closed branch.
  const PrefetchInstallGeneration generation{revision, 1, 2, 3};
  std::vector<std::pair<std::string, std::function<Status(LocalBranch&)>>> refused = {
      {"engine profile", erased(jobs::engine_profile())},
      {"page snapshot", erased(jobs::page_snapshot())},
      {"page count", erased(jobs::page_count())},
      {"manifest piece", erased(jobs::read_manifest_piece(0, page_digest(10)))},
      {"piece", erased(jobs::read_piece(0))},
      {"append", erased(jobs::append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1,
                                            recipe("a"), images({{0, 1}}), 1))},
      {"prepare", erased(jobs::prepare_commit(tx("a"), recipe("a"), images({{0, 1}}), 1))},
      {"promote", erased(jobs::promote_prepared(tx("a")))},
      {"abort", erased(jobs::abort_prepared(tx("a")))},
      {"delete auxiliary", erased(jobs::delete_auxiliary({vfs_name("vfs/wal")}))},
      {"delete if present", erased(jobs::delete_auxiliary_if_present(vfs_name("vfs/wal")))},
      {"manifest empty", erased(jobs::manifest_is_empty())},
      {"outbox length", erased(jobs::outbox_length())},
      {"pending transaction", erased(jobs::has_pending_transaction(tx("a")))},
      {"cache base pieces", erased(jobs::cache_base_pieces({{1, page(11)}}))},
      {"resident base", erased(jobs::resident_base())},
      {"sparse base", erased(jobs::sparse_base())},
      {"sparse branch state", erased(jobs::sparse_branch_state())},
      {"status", erased(jobs::status())},
      {"resident digest", erased(jobs::read_resident_digest(page_digest(10)))},
      {"rebase inputs", erased(jobs::rebase_inputs(revision))},
      {"replay in progress", erased(jobs::replay_in_progress())},
      {"rebase present", erased(jobs::rebase_present())},
      {"pristine", erased(jobs::is_pristine())},
      {"rebase state", erased(jobs::rebase_state())},
      {"next replay", erased(jobs::next_replay())},
      {"complete replay commit", erased(jobs::complete_replay_commit())},
      {"satisfy replay", erased(jobs::satisfy_replay_without_commit())},
      {"quarantine replay", erased(jobs::quarantine_replay(19, "Sqlite", "constraint failed"))},
      {"clear quarantines", erased(jobs::clear_quarantines())},
      {"prepare sync", erased(jobs::prepare_sync_with_piece_source(std::nullopt, no_pieces()))},
      {"inspect resync", erased(jobs::inspect_resync())},
      {"inspect conflict", erased(jobs::inspect_conflict(page_digest(1), std::nullopt))},
      {"claim rebase pieces", erased(jobs::claim_rebase_piece_batch(resync.identifier,
                                                                    remote.pieces))},
      {"stage rebase pieces",
       erased(jobs::stage_rebase_piece_batch(resync.identifier, 0, remote.pages))},
      {"finish rebase stage", erased(jobs::finish_rebase_stage(resync))},
      {"abandon rebase stage", erased(jobs::abandon_rebase_stage(resync.identifier))},
      {"retire tombstones", erased(jobs::retire_quarantine_tombstones({}))},
      {"begin rebase", erased(jobs::begin_rebase(resync))},
  };
  // A batch of another base is stale before the branch is asked, so only a current one reaches it.
  const std::vector<std::pair<std::string, std::function<Status(LocalBranch&)>>> current_batches = {
      {"prefetch install", erased(jobs::install_prefetch_batch(generation,
                                                               base_page_batch(generation)))},
      {"demand install", erased(jobs::install_prefetch_demand_batch(generation,
                                                                    base_page_batch(generation)))},
  };
  // The first pass runs on a branch without a base, the second on one with a base. The install
  // jobs join only in the second, since without the base their batch would not be current. Jobs in
  // `refused` therefore run twice, and a refusal must not use them up.
  for (bool with_base : {false, true}) {
    if (with_base) refused.insert(refused.end(), current_batches.begin(), current_batches.end());
    state = std::make_shared<testing::MemoryStorageState>();
    auto branch = with_base ? open_on_base(revision) : open_ok();
    ASSERT_TRUE(branch.has_value());
    ASSERT_TRUE(branch->close());
    // Counted after the close, so that groups written by opening or closing do not blur the check
    // that the jobs themselves wrote none.
    const std::size_t groups = state->groups.size();
    for (const auto& [name, job] : refused) {
      SCOPED_TRACE(name);
      expect_error(job(*branch), ErrorKind::StorageUnavailable, "local branch is closed");
    }
    // Setting and clearing the view both succeed on the closed branch, and the group count below
    // shows that neither writes to storage.
    EXPECT_TRUE(jobs::set_wal_view(WalView{page_digest(10)})(*branch).has_value());
    EXPECT_TRUE(jobs::set_wal_view(std::nullopt)(*branch).has_value());
    EXPECT_EQ(state->groups.size(), groups);
  }
}

TEST_F(DatabaseOwnerJobsTest, AttachAndReplayReadsFollowTheOutbox) {
  auto branch = open_ok();
  ASSERT_TRUE(branch.has_value());
  // Comparing a Result with a plain value is true only if it holds that value, so a job that
  // returned an error fails the same line.
  EXPECT_EQ(jobs::manifest_is_empty()(*branch), true);
  EXPECT_EQ(jobs::outbox_length()(*branch), 0u);
  EXPECT_EQ(jobs::has_pending_transaction(tx("a"))(*branch), false);

  // Both commits carry the same images, yet the outbox length below is 2: entries count per commit
  // and are not merged by content.
  for (const char* id : {"a", "b"}) {
    ASSERT_EQ(branch->append_commit(tx(id), SqliteEngineProfile::WalExclusiveV1, recipe(id),
                                    images({{0, 1}}), 1),
              true);
  }
  EXPECT_EQ(jobs::manifest_is_empty()(*branch), false);
  EXPECT_EQ(jobs::outbox_length()(*branch), 2u);
  EXPECT_EQ(jobs::has_pending_transaction(tx("b"))(*branch), true);
  EXPECT_EQ(jobs::has_pending_transaction(tx("c"))(*branch), false);
  // The job must give the same answer as asking the branch directly, whatever the fields of the
  // status hold.
  EXPECT_EQ(jobs::status()(*branch), branch->status());
}

TEST_F(DatabaseOwnerJobsTest, RebaseInputsTakeTheSubmittedRevisionOnlyWithoutABase) {
  const Digest submitted = page_digest(500);
  {
    // The inner block destroys this branch before `state` is replaced for the second half.
    auto branch = open_ok();
    ASSERT_TRUE(branch.has_value());
    EXPECT_EQ(jobs::rebase_inputs(submitted)(*branch), (RebaseInputs{submitted, {}}));
    ASSERT_TRUE(branch->append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                      images({{0, 1}}), 1));
    ASSERT_TRUE(branch->append_commit(tx("b"), SqliteEngineProfile::WalExclusiveV1, recipe("b"),
                                      images({{0, 2}}), 1));
    // The identifiers come in the order of the commits, which is the order a replay has to follow.
    EXPECT_EQ(jobs::rebase_inputs(submitted)(*branch), (RebaseInputs{submitted, {"a", "b"}}));
  }
  state = std::make_shared<testing::MemoryStorageState>();
  const Digest base = page_digest(999);
  auto branch = open_on_base(base);
  ASSERT_TRUE(branch.has_value());
  ASSERT_TRUE(branch->append_commit(tx("c"), SqliteEngineProfile::WalExclusiveV1, recipe("c"),
                                    images({{0, 3}}), 2));
  // The same submitted revision is passed again, but now the branch has a base, so the answer
  // names the base and the argument has no effect.
  EXPECT_EQ(jobs::rebase_inputs(submitted)(*branch), (RebaseInputs{base, {"c"}}));
}

TEST_F(DatabaseOwnerJobsTest, SparseJobsReadTheBaseAndCacheItsPages) {
  {
    auto branch = open_ok();
    ASSERT_TRUE(branch.has_value());
    // The three jobs treat a missing base differently. The first two fail, each with its own error
    // kind and message, while sparse_branch_state succeeds with no revision and no pieces, so its
    // callers must check for that.
    expect_error(jobs::resident_base()(*branch), ErrorKind::InternalFailure,
                 "bound prefetch statement has no local base");
    expect_error(jobs::sparse_base()(*branch), ErrorKind::Integrity,
                 "missing local page has no pinned remote base");
    auto unbased = jobs::sparse_branch_state()(*branch);
    ASSERT_TRUE(unbased.has_value());
    EXPECT_EQ(unbased->base_revision, std::nullopt);
    EXPECT_TRUE(unbased->base_pieces.empty());
  }
  state = std::make_shared<testing::MemoryStorageState>();
  const Digest base = page_digest(999);
  auto branch = open_on_base(base);
  ASSERT_TRUE(branch.has_value());
  auto first = jobs::resident_base()(*branch);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_EQ(first->revision, base);
  // Only the piece of page 0 is stored, so the resident set is smaller than the two pieces of the
  // base.
  EXPECT_EQ(first->resident_pieces, PieceSet{page_digest(10)});
  // A holder of that answer gets no pieces while it stands.
  EXPECT_EQ(jobs::resident_base(first->generation)(*branch),
            (ResidentBase{base, first->generation, std::nullopt}));
  // A digest that is not held is a successful answer without a value, not an error: `.value()`
  // opens the Result and leaves an empty optional.
  EXPECT_EQ(jobs::read_resident_digest(page_digest(11))(*branch).value(), std::nullopt);
  EXPECT_EQ(jobs::sparse_base()(*branch),
            (SparseBase{base, {page_digest(10), page_digest(11)}}));
  auto sparse = jobs::sparse_branch_state()(*branch);
  ASSERT_TRUE(sparse.has_value());
  // The budget is taken from the branch's own status, so the test does not depend on its default.
  EXPECT_EQ(*sparse, (SparseBranchState{.base_pieces = {page_digest(10), page_digest(11)},
                                       .base_revision = base,
                                       .resident = {page_digest(10)},
                                       .local_budget_bytes = branch->status()->local_budget_bytes}));

  // The answer lists the indexes that were cached, here just index 1.
  EXPECT_EQ(jobs::cache_base_pieces({{1, page(11)}})(*branch), std::vector<std::uint64_t>{1});
  // The answer changed: the holder of the first gets the new one, under a new generation.
  auto second = jobs::resident_base(first->generation)(*branch);
  ASSERT_TRUE(second.has_value()) << second.error().debug_string();
  // A holder that passes its old generation is told only whether to keep what it has. If caching a
  // page left the generation as it was, that holder would go on believing that page 1 is not held.
  EXPECT_NE(second->generation, first->generation);
  EXPECT_EQ(second->resident_pieces, (PieceSet{page_digest(10), page_digest(11)}));
  EXPECT_EQ(jobs::read_resident_digest(page_digest(11))(*branch).value(), page(11));
  // The branch's refusals come back as they are.
  expect_error(jobs::cache_base_pieces({{1, page(12)}})(*branch), ErrorKind::Integrity,
               "faulted piece digest disagrees with the base manifest");
}

// Every miss carries the base's digests: they travel as one shared copy while the base stands, and
// a base selected since is never answered with the digests of the one before.
TEST_F(DatabaseOwnerJobsTest, TheSparseBaseSharesItsDigestsUntilTheBaseChanges) {
  struct Case {
    const char* name;
    std::vector<Digest> pieces;
  };
  // Each list replaces {10, 11}. The first keeps the count, so comparing sizes would not notice
  // the change; the last keeps even the digests, and only the revision differs.
  const Case cases[] = {
      {"same count, one digest differs", {page_digest(10), page_digest(12)}},
      {"more pages", {page_digest(10), page_digest(11), page_digest(12)}},
      {"fewer pages", {page_digest(10)}},
      {"the same digests again", {page_digest(10), page_digest(11)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<testing::MemoryStorageState>();
    const Digest base = page_digest(999);
    auto branch = open_on_base(base);
    ASSERT_TRUE(branch.has_value());
    // This copy is kept across the change of base so that the end of the loop can check that it
    // still reads as before.
    const SparseBase first = jobs::sparse_base()(*branch).value();
    EXPECT_EQ(jobs::sparse_base()(*branch).value().pieces, first.pieces);
    // Page 1 is not held, so this read misses and brings the base along, which must agree with
    // what sparse_base answers.
    BranchPageRead miss = jobs::read_manifest_piece_with_base(1, page_digest(11))(*branch).value();
    // There are two layers: the outer optional tells whether a base was attached at all, the inner
    // Result whether reading it succeeded. Both must hold before the pieces are read.
    ASSERT_TRUE(miss.base.has_value() && miss.base->has_value());
    EXPECT_EQ((*miss.base)->pieces, first.pieces);

    const Digest selected = page_digest(998);
    // The new base is selected on the open branch, with no reopening in between, so digests
    // remembered from the first base have to give way here.
    ASSERT_EQ(branch->select_read_only_base(selected, c.pieces), true);
    const SparseBase after = jobs::sparse_base()(*branch).value();
    EXPECT_EQ(after.revision, selected);
    EXPECT_EQ(*after.pieces, c.pieces);
    // What was handed out before stays as it was for whoever still holds it.
    EXPECT_EQ(*first.pieces, (std::vector<Digest>{page_digest(10), page_digest(11)}));
  }
}

// A missed page and the pieces after it come back from one job. The pieces stop at the first the
// branch cannot serve (read again, and failing, when it is wanted); a page that failed answers as
// its read with the base does and brings none along.
TEST_F(DatabaseOwnerJobsTest, APageRunBringsThePiecesAfterThePageUntilOneCannotBeServed) {
  const Digest base = page_digest(999);
  // Opened and dropped before the base is written, as in open_on_base, which cannot serve here
  // because it writes only two pages.
  ASSERT_TRUE(open_ok().has_value());
  write_base(base, {page_digest(10), page_digest(11), page_digest(12), page_digest(13)});
  // Seeds 10, 12 and 13 are indexes 0, 2 and 3, which leaves index 1 as the only page of the base
  // that needs the remote.
  for (const std::uint64_t held : {10, 12, 13}) put_piece(page(held));
  auto branch = open_ok();
  ASSERT_TRUE(branch.has_value());
  // Index i goes with seed 10 + i, as in the base written above. Index 4 therefore asks for the
  // digest of seed 14, which the base does not have.
  const auto addresses = [](std::vector<std::uint64_t> indexes) {
    std::vector<PieceAddress> ahead;
    for (const std::uint64_t index : indexes) ahead.push_back({index, page_digest(10 + index)});
    return ahead;
  };
  struct Case {
    const char* name;
    std::uint64_t index;
    std::vector<std::uint64_t> ahead;
    std::vector<std::uint64_t> brought;
  };
  // In the third case, {2, 1, 3} brings index 2, stops at index 1, which is not held, and leaves
  // out index 3 although it is held. What comes back is thus a prefix of what was asked, never a
  // selection from it.
  const Case cases[] = {
      {"every piece held", 0, {2, 3}, {2, 3}},
      {"nothing asked ahead", 0, {}, {}},
      {"stopped by a piece the remote holds", 0, {2, 1, 3}, {2}},
      {"a piece the branch does not know stops it too", 0, {4, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BranchPageRunRead run =
        jobs::read_manifest_piece_run(c.index, page_digest(10 + c.index), addresses(c.ahead))(
            *branch)
            .value();
    EXPECT_EQ(run.page.page, page(10 + c.index));
    // The page itself was held, so no base comes with it, even when a piece ahead turned out to
    // need the remote.
    EXPECT_FALSE(run.page.base.has_value());
    std::vector<std::pair<Digest, PageBytes>> expected;
    for (const std::uint64_t index : c.brought) {
      expected.emplace_back(page_digest(10 + index), page(10 + index));
    }
    // The pairs are compared in order, so the pieces must come back in the order they were asked
    // for, each with its own digest.
    EXPECT_EQ(run.ahead, expected);
  }

  // Pages 2 and 3 are both held, so an empty `ahead` can only come from the failure of page 1
  // itself.
  BranchPageRunRead remote =
      jobs::read_manifest_piece_run(1, page_digest(11), addresses({2, 3}))(*branch).value();
  BranchPageRead alone = jobs::read_manifest_piece_with_base(1, page_digest(11))(*branch).value();
  ASSERT_FALSE(remote.page.page.has_value());
  EXPECT_EQ(remote.page.page.error(), alone.page.error());
  EXPECT_EQ(remote.page.base, alone.base);
  EXPECT_TRUE(remote.ahead.empty());

  ASSERT_TRUE(branch->close().has_value());
  // On a closed branch the job as a whole still succeeds, and `.value()` does not throw: the
  // refusal sits in the `page` field, where a caller has to look for it.
  BranchPageRunRead closed =
      jobs::read_manifest_piece_run(0, page_digest(10), addresses({2}))(*branch).value();
  expect_error(std::move(closed.page.page), ErrorKind::StorageUnavailable, "local branch is closed");
  EXPECT_TRUE(closed.ahead.empty());
}

// A page read with its base answers as the plain read does, and adds the base exactly when the
// page must come from the remote: a sparse miss then costs the capture one job, not two.
TEST_F(DatabaseOwnerJobsTest, APageReadCarriesTheBaseOnlyWhenThePageNeedsTheRemote) {
  const Digest base = page_digest(999);
  auto branch = open_on_base(base);
  ASSERT_TRUE(branch.has_value());
  // The base lists both pages, held or not, because it describes the revision and not what is
  // stored locally.
  const SparseBase sparse{base, {page_digest(10), page_digest(11)}};
  struct Case {
    const char* name;
    BranchJob<BranchPageRead> read;
    std::optional<PageBytes> page;  // none: RemoteReadRequired
  };
  Case cases[] = {
      {"held, by index", jobs::read_piece_with_base(0), page(10)},
      {"held, by digest", jobs::read_manifest_piece_with_base(0, page_digest(10)), page(10)},
      {"remote, by index", jobs::read_piece_with_base(1), std::nullopt},
      {"remote, by digest", jobs::read_manifest_piece_with_base(1, page_digest(11)),
       std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    BranchPageRead read = c.read(*branch).value();
    if (c.page) {
      EXPECT_EQ(read.page, *c.page);
      EXPECT_FALSE(read.base.has_value());
    } else {
      ASSERT_FALSE(read.page.has_value());
      // Both remote cases are compared with the plain read by index, so a read by digest must give
      // the same error as a read by index.
      EXPECT_EQ(read.page.error(), jobs::read_piece(1)(*branch).error());
      ASSERT_TRUE(read.base.has_value());
      EXPECT_EQ(*read.base, sparse);
    }
  }
  // A failure of any other kind comes alone.
  BranchPageRead beyond = jobs::read_piece_with_base(2)(*branch).value();
  expect_error(std::move(beyond.page), ErrorKind::Missing, "piece index 2");
  EXPECT_FALSE(beyond.base.has_value());
  ASSERT_TRUE(branch->close().has_value());
  // This same page brought the base while the branch was open. Once it is closed the refusal comes
  // first and nothing is attached.
  BranchPageRead closed = jobs::read_manifest_piece_with_base(1, page_digest(11))(*branch).value();
  expect_error(std::move(closed.page), ErrorKind::StorageUnavailable, "local branch is closed");
  EXPECT_FALSE(closed.base.has_value());
}

TEST_F(DatabaseOwnerJobsTest, AnAuxiliaryRecordIsDeletedOnlyWhenItExists) {
  // The record is put into storage before the branch opens, so it is there without any job having
  // written it.
  state->values["vfs/rollback-journal"] = {1};
  auto branch = open_ok();
  ASSERT_TRUE(branch.has_value());
  const std::size_t groups = state->groups.size();

  ASSERT_TRUE(jobs::delete_auxiliary_if_present(vfs_name("vfs/rollback-journal"))(*branch));
  EXPECT_FALSE(state->values.contains("vfs/rollback-journal"));
  // Deleting the existing record writes one group. The repeat below succeeds too but adds none, so
  // a delete with nothing to do costs no write.
  EXPECT_EQ(state->groups.size(), groups + 1);
  ASSERT_TRUE(jobs::delete_auxiliary_if_present(vfs_name("vfs/rollback-journal"))(*branch));
  EXPECT_EQ(state->groups.size(), groups + 1);
  expect_error(jobs::delete_auxiliary_if_present(vfs_name("branch/clock"))(*branch),
               ErrorKind::ContractViolation, "auxiliary access is restricted to the vfs namespace");
}

// The jobs run in the order a rebase needs: stage, begin, then settle the queue item by item. Each
// of the three ways to settle an item is used once, and settling the last one ends the rebase.
TEST_F(DatabaseOwnerJobsTest, ReplayJobsFollowARebaseFromStagedToItsLastItem) {
  auto branch = open_ok();
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(jobs::is_pristine()(*branch), true);
  testing::append_commits(*branch, {"a", "b", "c"});
  EXPECT_EQ(jobs::is_pristine()(*branch), false);
  EXPECT_EQ(jobs::rebase_present()(*branch), false);
  EXPECT_EQ(jobs::rebase_state()(*branch).value(), std::optional<RebaseState>());
  // The conflict is built on a branch with a frozen prefix. The sync test below gets its own from
  // the prepare job instead.
  ASSERT_TRUE(branch->freeze_prefix(std::nullopt).has_value());
  const RebaseState conflict = testing::conflict_on(*branch, remote);
  testing::stage_rebase(*branch, conflict, remote);

  // Staged: present, but nothing replays yet.
  EXPECT_EQ(jobs::rebase_present()(*branch), true);
  // Between staging and beginning, the two questions have different answers: a rebase is present
  // but no replay is in progress. Code that must wait for either has to ask the right one.
  EXPECT_EQ(jobs::replay_in_progress()(*branch), false);
  EXPECT_EQ(jobs::rebase_state()(*branch).value(), std::optional<RebaseState>(conflict));
  EXPECT_EQ(jobs::next_replay()(*branch).value(), std::optional<ReplayItem>());

  auto begun = jobs::begin_rebase(conflict)(*branch);
  ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
  // The commits are queued in the order they were appended, and the replay below works from the
  // front.
  EXPECT_EQ(begun->queued, (std::vector<TransactionId>{tx("a"), tx("b"), tx("c")}));
  EXPECT_EQ(jobs::replay_in_progress()(*branch), true);
  EXPECT_EQ(jobs::rebase_present()(*branch), true);
  EXPECT_EQ(jobs::rebase_state()(*branch).value(), branch->rebase_state());
  EXPECT_EQ(jobs::next_replay()(*branch).value(),
            std::optional<ReplayItem>(branch->replay_queue()[0]));

  // "a" cannot replay, "b" commits again, "c" needs no commit of its own.
  auto record = jobs::quarantine_replay(19, "Sqlite", "constraint failed")(*branch);
  // The record joins the recipe at the head of the queue with the code, class and message exactly
  // as they were passed in.
  ASSERT_TRUE(record.has_value()) << record.error().debug_string();
  EXPECT_EQ(*record, (QuarantineRecord{recipe("a"), "Sqlite", "constraint failed", 19, 0}));
  // Quarantining takes "a" off the queue, so the replay goes on with "b" instead of stopping at
  // the failure.
  EXPECT_EQ(jobs::next_replay()(*branch).value()->recipe.transaction_id(), "b");
  // The replayed commit is an ordinary append under the transaction identifier at the head of the
  // queue. It has to come before complete_replay_commit, which looks for it.
  ASSERT_TRUE(branch->append_commit(tx("b"), kWal, recipe("b"), images({{0, 7}}), 3));
  EXPECT_EQ(jobs::complete_replay_commit()(*branch).value().text(), "b");
  // The head is now "c", for which nothing was appended, so completing it is refused. The refusal
  // leaves the queue alone: the next call still settles "c".
  expect_error(jobs::complete_replay_commit()(*branch), ErrorKind::ContractViolation,
               "replay did not produce its expected commit");
  EXPECT_EQ(jobs::satisfy_replay_without_commit()(*branch).value().text(), "c");
  // No separate call finishes the rebase. With the queue empty, both flags drop and there is no
  // next item.
  EXPECT_EQ(jobs::replay_in_progress()(*branch), false);
  EXPECT_EQ(jobs::rebase_present()(*branch), false);
  EXPECT_EQ(jobs::next_replay()(*branch).value(), std::optional<ReplayItem>());

  // The record goes with a clear; its tombstone only when its horizon is no longer retained.
  EXPECT_EQ(jobs::clear_quarantines()(*branch), 1u);
  EXPECT_TRUE(branch->status()->quarantines.empty());
  // The argument is the list of revisions still retained. With the remote's revision in it, the
  // tombstone stays and the count is 0; with an empty list it is retired and the count is 1.
  EXPECT_EQ(jobs::retire_quarantine_tombstones({remote.revision})(*branch), 0u);
  EXPECT_EQ(jobs::retire_quarantine_tombstones({})(*branch), 1u);
  EXPECT_TRUE(branch->quarantine_tombstones().empty());
}

TEST_F(DatabaseOwnerJobsTest, SyncAndStagingJobsPrepareAConflictForReuse) {
  auto branch = open_ok();
  ASSERT_TRUE(branch.has_value());
  testing::append_commits(*branch, {"a"});
  // An appended commit alone freezes nothing; it is the prepare job below that sets a frozen
  // prefix.
  EXPECT_EQ(jobs::inspect_resync()(*branch).value().frozen_pending, false);

  auto prepared = jobs::prepare_sync_with_piece_source(std::nullopt, no_pieces())(*branch);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  // The outer check is for success, this one for an actual sync: the job can also succeed with
  // nothing prepared.
  ASSERT_TRUE(prepared->has_value());
  ASSERT_NE(branch->frozen_prefix(), nullptr);
  const Digest frozen = branch->frozen_prefix()->identifier;
  // The prepared sync carries the identifier of the frozen prefix, which is what inspect_conflict
  // takes further down.
  EXPECT_EQ((*prepared)->identifier(), frozen);
  EXPECT_EQ(jobs::inspect_resync()(*branch).value().frozen_pending, true);
  // Nothing is staged yet, so the answer is a success without a state. The same call after the
  // finish returns the conflict.
  EXPECT_EQ(jobs::inspect_conflict(frozen, std::nullopt)(*branch).value(),
            std::optional<RebaseState>());

  const RebaseState conflict = testing::conflict_on(*branch, remote);
  // A claim answers with the digests still to be fetched, here the whole list, since none of the
  // remote's pieces is held yet.
  EXPECT_EQ(jobs::claim_rebase_piece_batch(conflict.identifier, remote.pieces)(*branch),
            remote.pieces);
  EXPECT_EQ(jobs::stage_rebase_piece_batch(conflict.identifier, 0, remote.pages)(*branch), true);
  // The result tells whether there was a stage to abandon, so the repeat below succeeds with false
  // and is no error.
  EXPECT_EQ(jobs::abandon_rebase_stage(conflict.identifier)(*branch), true);
  EXPECT_EQ(jobs::abandon_rebase_stage(conflict.identifier)(*branch), false);
  // The staged pieces stayed resident: a new claim fetches nothing.
  EXPECT_EQ(jobs::claim_rebase_piece_batch(conflict.identifier, remote.pieces)(*branch),
            std::vector<Digest>{});
  // No page is staged after the second claim, because the pieces it needs are already resident. A
  // second finish answers false, so repeating the call does no harm.
  EXPECT_EQ(jobs::finish_rebase_stage(conflict)(*branch), true);
  EXPECT_EQ(jobs::finish_rebase_stage(conflict)(*branch), false);
  EXPECT_EQ(jobs::inspect_conflict(frozen, std::nullopt)(*branch).value(),
            std::optional<RebaseState>(conflict));
  // A resync would bring in a different remote state, so it is refused while the conflict stands
  // staged.
  expect_error(jobs::inspect_resync()(*branch), ErrorKind::ContractViolation,
               "another remote winner is already staged");
}

TEST_F(DatabaseOwnerJobsTest, ADemandBatchStaysCurrentWhileBackgroundBatchesAreSealed) {
  const Digest base = page_digest(999);
  auto branch = open_on_base(base);
  ASSERT_TRUE(branch.has_value());
  // The two generations share base and the middle fields and differ only in the last one, 3
  // against 4. That is the difference a background install must reject and a demand install must
  // accept.
  const PrefetchInstallGeneration fetched{base, 1, 2, 3};
  const PrefetchInstallGeneration later{base, 1, 2, 4};

  auto background = jobs::install_prefetch_batch(later, base_page_batch(fetched))(*branch);
  ASSERT_TRUE(background.has_value()) << background.error().debug_string();
  EXPECT_EQ(background->outcome, PrefetchInstallOutcome::Stale);
  // A stale batch is reported by its outcome, not as an error, and must leave nothing behind: page
  // 1 is still not held.
  EXPECT_FALSE(branch->resident_piece_digests()->contains(page_digest(11)));

  // The batch has the same contents and the same older generation as the one just refused, so only
  // the kind of install explains the different outcome.
  auto demand = jobs::install_prefetch_demand_batch(later, base_page_batch(fetched))(*branch);
  ASSERT_TRUE(demand.has_value()) << demand.error().debug_string();
  EXPECT_EQ(demand->outcome, PrefetchInstallOutcome::Installed);
  EXPECT_EQ(demand->installed, std::vector<std::uint64_t>{1});
  EXPECT_EQ(jobs::resident_base()(*branch).value().resident_pieces,
            (PieceSet{page_digest(10), page_digest(11)}));

  // Here the batch's generation matches exactly, so the background job accepts it. Its one piece
  // is already held by now, and the outcome is still Installed.
  auto again = jobs::install_prefetch_batch(fetched, base_page_batch(fetched))(*branch);
  ASSERT_TRUE(again.has_value()) << again.error().debug_string();
  EXPECT_EQ(again->outcome, PrefetchInstallOutcome::Installed);
}

}  // namespace
}  // namespace quillmere::database_owner_jobs_test
