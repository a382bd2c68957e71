// The branch's side of a sync: freezing the unpublished prefix, preparing its publication,
// acknowledging it, and installing or selecting a base.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "rebase_fixtures.hpp"

namespace quillmere::branch_sync_test {
namespace {

using testing::append_commits;
using testing::branch_options;
using testing::expect_error;
using testing::images;
using testing::page;
using testing::page_digest;
using testing::recipe;
using testing::tx;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;

// Lets the encoded bytes of a record be compared with `state->text`, so a mismatch prints as
// readable text.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The tests drive a branch through its public calls and then inspect `state`, the in-memory
// storage behind it. Its `groups` keep the writes in order, so a test can tell both that a call
// wrote and which records shared one group.
class BranchSyncTest : public testing::MemoryBranchTest {
 protected:
  // Puts and deletes both carry a name, so the generic visitor takes either and the list keeps the
  // order inside the group. It doesn't say which kind an entry was; a test that cares must look at
  // `state->values` as well. `at` throws if the group doesn't exist.
  std::vector<std::string> names_of(std::size_t group) const {
    std::vector<std::string> names;
    for (const LocalOperation& operation : state->groups.at(group).operations) {
      std::visit([&](const auto& op) { names.push_back(op.name.text()); }, operation.operation);
    }
    return names;
  }
  // A source that holds no piece but isn't null, which is enough to pass the null check of
  // `prepare_sync_with_piece_source` in tests that read no piece through it.
  std::shared_ptr<PreparedPieceSource> source() {
    return std::make_shared<testing::MapPieceSource>(std::map<Digest, std::vector<std::uint8_t>>{});
  }
};

TEST_F(BranchSyncTest, FreezingTwiceWritesOneGroupAndLaterCommitsStayBehindThePrefix) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  // Nothing pending: nothing frozen, nothing written.
  const std::size_t groups_at_open = state->groups.size();
  // The dereference takes the value out of the result: the call succeeds and yields a null prefix.
  // An empty outbox is a normal answer here, not an error.
  EXPECT_EQ(*branch->freeze_prefix(std::nullopt), nullptr);
  EXPECT_EQ(*branch->prepare_sync_with_piece_source(std::nullopt, source()), std::nullopt);
  // An explicit count is checked against the outbox, so asking for 1 of 0 commits fails where
  // `std::nullopt` succeeded a moment ago.
  expect_error(branch->freeze_prefix(1), ErrorKind::ContractViolation,
               "prefix count is outside the pending outbox");
  EXPECT_EQ(state->groups.size(), groups_at_open);

  append_commits(*branch, {"a", "b"});
  // Zero is within range even with two commits pending, and freezes nothing. The group ID checked
  // below confirms that it used no operation number.
  EXPECT_EQ(*branch->freeze_prefix(0), nullptr);
  // Read before the freeze, because the group is named after the number the clock holds at that
  // moment, and the same group then stores the clock advanced by one.
  const std::uint64_t operation = stored_clock().next_operation;
  auto frozen = branch->freeze_prefix(std::nullopt);
  ASSERT_TRUE(frozen.has_value()) << frozen.error().debug_string();
  ASSERT_NE(*frozen, nullptr);
  EXPECT_EQ((*frozen)->snapshot.commits.size(), 2u);
  EXPECT_EQ(state->group_ids().back(), "branch-op-" + std::to_string(operation));
  // The marker and the clock travel in one group, so storage can't end up with the marker but an
  // operation number that would be handed out again.
  EXPECT_EQ(names_of(state->groups.size() - 1),
            (std::vector<std::string>{"branch/sync/frozen.json", "branch/clock"}));
  EXPECT_EQ(stored_clock().next_operation, operation + 1);
  EXPECT_EQ(state->text("branch/sync/frozen.json"),
            text_of(commit::encode_frozen_prefix(**frozen).value()));

  const std::size_t groups = state->groups.size();
  // Both sides are shared pointers, so this compares addresses: a repeated freeze returns the very
  // same object, whether the count is left out or is the 2 already frozen.
  EXPECT_EQ(*branch->freeze_prefix(std::nullopt), *frozen);
  EXPECT_EQ(*branch->freeze_prefix(2), *frozen);
  // One commit would be a valid prefix of the outbox, but a prefix of two is already frozen and
  // can't be narrowed.
  expect_error(branch->freeze_prefix(1), ErrorKind::ContractViolation,
               "another immutable sync prefix is already frozen");
  EXPECT_EQ(state->groups.size(), groups);

  // The last argument is the number of pages already there, so "c" adds page 2 with the content
  // `page(102)` instead of overwriting page 0.
  append_commits(*branch, {"c"}, 2);
  EXPECT_EQ(branch->status()->pending_commits, 3u);
  EXPECT_EQ(branch->status()->frozen_prefix_id, (*frozen)->identifier);
  // With a prefix frozen, `std::nullopt` no longer means the whole outbox: three commits are
  // pending and the frozen two still come back.
  EXPECT_EQ(*branch->freeze_prefix(std::nullopt), *frozen);

  // A reopen rebuilds the same prefix from the outbox.
  ASSERT_TRUE(branch->close());
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  ASSERT_NE(reopened->frozen_prefix(), nullptr);
  // Compared by value this time, since the reopened branch has built an object of its own.
  EXPECT_EQ(*reopened->frozen_prefix(), **frozen);
}

TEST_F(BranchSyncTest, APrefixOfTheOutboxFreezesThePagesAfterItsOwnCommits) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  append_commits(*branch, {"a", "b", "c"});
  // Each commit adds one page, so the manifest after two of the three is pages 100 and 101. Page
  // 102 belongs to "c" and must not appear, although it is part of the live database.
  auto snapshot = branch->snapshot_prefix(2);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->piece_digests, (std::vector<Digest>{page_digest(100), page_digest(101)}));
  auto frozen = branch->freeze_prefix(2);
  ASSERT_TRUE(frozen.has_value());
  EXPECT_EQ((*frozen)->snapshot, *snapshot);
  EXPECT_EQ((*frozen)->snapshot.commits.back().transaction_id(), "b");
}

// The recipes are most of what a large prefix weighs: the outbox, the prefix frozen from it (after
// a reopen too) and its prepared publication hold none of them, only their records' digests.
TEST_F(BranchSyncTest, TheFrozenPrefixAndItsPublicationHoldNoRecipe) {
  // Run before and after a reopen. The assertions inside return from the lambda alone, so a
  // failure here doesn't stop the rest of the test.
  const auto expect_outbox_recipes = [](const LocalBranch& branch) {
    ASSERT_NE(branch.frozen_prefix(), nullptr);
    const std::vector<LocalCommit>& frozen = branch.frozen_prefix()->snapshot.commits;
    const std::span<const LocalCommit> outbox = branch.pending_commits().value();
    ASSERT_EQ(frozen.size(), 2u);
    ASSERT_EQ(outbox.size(), 3u);
    for (std::size_t i = 0; i < outbox.size(); ++i) {
      EXPECT_FALSE(outbox[i].holds_recipe()) << i;
      EXPECT_TRUE(outbox[i].record_digest().has_value()) << i;
      // The outbox has three commits and the prefix two, so the last one has no frozen counterpart
      // to compare with.
      if (i < frozen.size()) {
        EXPECT_EQ(frozen[i], outbox[i]) << i;
      }
    }
  };
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  append_commits(*branch, {"a", "b", "c"});
  auto prepared = branch->prepare_sync_with_piece_source(2, source());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  ASSERT_TRUE(prepared->has_value());
  expect_outbox_recipes(*branch);
  // Compares addresses: the prepared publication refers to the snapshot of the frozen prefix and
  // doesn't carry a second copy of it.
  EXPECT_EQ(&(*prepared)->snapshot(), &branch->frozen_prefix()->snapshot);

  ASSERT_TRUE(branch->close());
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  expect_outbox_recipes(*reopened);
}

TEST_F(BranchSyncTest, PreparedSyncReadsOnlyTheFrozenImageAndCarriesTheBranchIdentity) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  append_commits(*branch, {"a", "b"});
  // The source is chosen to differ from the snapshot both ways: it lacks page 101, which the
  // snapshot names, and holds page 7, which the snapshot doesn't.
  std::map<Digest, std::vector<std::uint8_t>> held{{page_digest(100), page(100)},
                                                   {page_digest(7), page(7)}};
  auto prepared = branch->prepare_sync_with_piece_source(
      std::nullopt, std::make_shared<testing::MapPieceSource>(held));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  ASSERT_TRUE(prepared->has_value());
  const PreparedSync& sync = **prepared;
  ASSERT_NE(branch->frozen_prefix(), nullptr);
  EXPECT_EQ(sync.identifier(), branch->frozen_prefix()->identifier);
  EXPECT_EQ(sync.snapshot(), branch->frozen_prefix()->snapshot);
  EXPECT_EQ(sync.client_id(), "client-a");
  EXPECT_EQ(sync.engine_profile(), kWal);
  EXPECT_FALSE(sync.interrupted_resolution().has_value());
  EXPECT_EQ(*sync.read_local_piece(page_digest(100)), std::optional(page(100)));
  // A piece of the snapshot that the source lacks is a successful read of nothing, so the caller
  // can tell it from a failure.
  EXPECT_EQ(*sync.read_local_piece(page_digest(101)), std::nullopt);
  // The source could supply this piece, yet the read is refused: membership in the snapshot
  // decides, not what happens to be held locally.
  expect_error(sync.read_local_piece(page_digest(7)), ErrorKind::ContractViolation,
               "piece is outside the immutable sync snapshot");

  // Preparing again reuses the frozen prefix; a missing piece source is refused after freezing.
  auto again = branch->prepare_sync_with_piece_source(std::nullopt, source());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->identifier(), sync.identifier());
  expect_error(branch->prepare_sync_with_piece_source(std::nullopt, nullptr),
               ErrorKind::ContractViolation, "prepared sync requires a piece source");
  EXPECT_NE(branch->frozen_prefix(), nullptr);
}

TEST_F(BranchSyncTest, APreparedTransactionBlocksFreezing) {
  auto branch = open_ok(branch_options(SqliteEngineProfile::RollbackV1));
  ASSERT_TRUE(branch);
  // The transaction is prepared but not promoted, so the outbox is still empty. Without the
  // prepared transaction the freeze below would return a null prefix; the error shows that this
  // check comes before that answer.
  ASSERT_TRUE(branch->prepare_commit(tx("p"), SqliteEngineProfile::RollbackV1, recipe("p"),
                                     images({{0, 1}}), 1));
  expect_error(branch->freeze_prefix(std::nullopt), ErrorKind::ContractViolation,
               "a prepared transaction blocks sync preparation");
  expect_error(branch->prepare_sync_with_piece_source(std::nullopt, source()),
               ErrorKind::ContractViolation, "a prepared transaction blocks sync preparation");
}

TEST_F(BranchSyncTest, AcknowledgingMovesTheBaseOnceAndKeepsLaterCommitsAndTheLivePages) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  append_commits(*branch, {"a", "b"});
  // Holds its own reference, because the branch drops the prefix when it is acknowledged and the
  // test passes the same prefix again afterwards.
  const std::shared_ptr<const FrozenPrefix> frozen = *branch->freeze_prefix(std::nullopt);
  append_commits(*branch, {"c"}, 2);
  // Pages 100, 101 and 102. Acknowledging moves the line between base and outbox, so this list
  // must come out unchanged.
  const std::vector<Digest> live = **branch->current_piece_digests();
  const Digest published = Digest::of(std::string("revision-1"));

  const std::uint64_t clock = stored_clock().next_operation;
  auto acknowledged = branch->acknowledge_frozen_prefix(*frozen, published);
  ASSERT_TRUE(acknowledged.has_value()) << acknowledged.error().debug_string();
  EXPECT_TRUE(*acknowledged);
  // The group is named after the published revision and not after an operation number, which is
  // why the clock is absent from the group and unchanged below.
  EXPECT_EQ(state->group_ids().back(), "publish-" + published.to_string());
  EXPECT_EQ(
      names_of(state->groups.size() - 1),
      (std::vector<std::string>{
          "branch/base", branch_state::transaction_record_name("branch/outbox/", 0, "a").text(),
          branch_state::transaction_record_name("branch/outbox/", 1, "b").text(),
          "branch/sync/frozen.json"}));
  EXPECT_EQ(stored_clock().next_operation, clock);
  EXPECT_EQ(branch->base_revision(), published);
  EXPECT_EQ(branch->base_piece_digests(), frozen->snapshot.piece_digests);
  ASSERT_EQ(branch->pending_commits()->size(), 1u);
  EXPECT_EQ(branch->pending_commits()->front().transaction_id(), "c");
  EXPECT_EQ(**branch->current_piece_digests(), live);
  EXPECT_EQ(branch->frozen_prefix(), nullptr);
  // The published commits' pieces stay resident, no longer protected.
  EXPECT_EQ(branch->protected_pieces(), PieceSet{page_digest(102)});
  EXPECT_EQ(*branch->read_piece(0), page(100));

  // The same outcome again: acknowledged before, nothing written.
  const std::size_t groups = state->groups.size();
  // Nothing is frozen any more, but this revision is already the base, so the repeat returns false
  // instead of an error. A caller that lost the first answer can therefore ask again.
  EXPECT_EQ(branch->acknowledge_frozen_prefix(*frozen, published), Result<bool>(false));
  EXPECT_EQ(state->groups.size(), groups);
  // Another revision doesn't match the base, so the call falls through to the ordinary demand for
  // a frozen prefix.
  expect_error(branch->acknowledge_frozen_prefix(*frozen, Digest::of(std::string("other"))),
               ErrorKind::ContractViolation, "no immutable sync prefix is frozen");

  // The new base survives a reopen and the remaining commit can be published in turn.
  ASSERT_TRUE(branch->close());
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->base_revision(), published);
  EXPECT_EQ(**reopened->current_piece_digests(), live);
  auto next = reopened->freeze_prefix(std::nullopt);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(*reopened->acknowledge_frozen_prefix(**next, Digest::of(std::string("revision-2"))));
  EXPECT_TRUE(reopened->pending_commits()->empty());
}

TEST_F(BranchSyncTest, AcknowledgementOfAnotherPrefixIsRefusedBeforeAnythingIsWritten) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  append_commits(*branch, {"a", "b"});
  // The prefix of a first freeze, kept after a restart froze only "a".
  const FrozenPrefix whole = **branch->freeze_prefix(std::nullopt);
  ASSERT_TRUE(branch->close());
  // Removes the marker behind the branch's back while the clock keeps its advanced value, so the
  // next freeze gets a fresh operation number and a group ID not used before.
  state->values.erase("branch/sync/frozen.json");
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  const std::size_t groups = state->groups.size();
  expect_error(reopened->acknowledge_frozen_prefix(whole, Digest::of(std::string("r"))),
               ErrorKind::ContractViolation, "no immutable sync prefix is frozen");
  ASSERT_TRUE(reopened->freeze_prefix(1));
  expect_error(reopened->acknowledge_frozen_prefix(whole, Digest::of(std::string("r"))),
               ErrorKind::ContractViolation, "sync job identity disagrees with frozen prefix");
  // The one extra group is the freeze of "a"; neither refused acknowledgement added any.
  EXPECT_EQ(state->groups.size(), groups + 1);
  EXPECT_EQ(reopened->pending_commits()->size(), 2u);
}

TEST_F(BranchSyncTest, InstallingTheRemoteHeadNeedsAPristineBranch) {
  // A cached piece does not make the branch any less pristine.
  ASSERT_TRUE(open_ok());
  put_piece(page(9));
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  ASSERT_TRUE(branch->is_pristine());
  const Digest head = Digest::of(std::string("head"));
  const std::vector<Digest> pages = {page_digest(1), page_digest(2)};
  const std::uint64_t clock = stored_clock().next_operation;
  EXPECT_EQ(branch->install_base(head, pages), Result<bool>(true));
  EXPECT_EQ(state->group_ids().back(), "branch-op-" + std::to_string(clock));
  EXPECT_EQ(names_of(state->groups.size() - 1),
            (std::vector<std::string>{"branch/base", "branch/clock"}));
  // The page count comes from the installed manifest, before any of its pieces is local. Reading
  // one then reports the index and digest the caller has to fetch.
  EXPECT_EQ(*branch->page_count(), 2u);
  expect_error(branch->read_piece(1), ErrorKind::RemoteReadRequired,
               "remote piece required at index 1: " + page_digest(2).to_string());

  const std::size_t groups = state->groups.size();
  // Three outcomes once a base exists: the same revision and manifest return false, the same
  // revision with other pages is an integrity failure, and another revision is refused because the
  // branch is no longer pristine.
  EXPECT_EQ(branch->install_base(head, pages), Result<bool>(false));
  expect_error(branch->install_base(head, {page_digest(1)}), ErrorKind::Integrity,
               "installed base manifest disagrees with revision");
  expect_error(branch->install_base(Digest::of(std::string("other")), pages),
               ErrorKind::ContractViolation, "remote base installation requires a pristine branch");
  EXPECT_EQ(state->groups.size(), groups);

  // Without a base but with a local commit the branch is no longer pristine.
  state = std::make_shared<testing::MemoryStorageState>();
  auto used = open_ok();
  ASSERT_TRUE(used);
  append_commits(*used, {"a"});
  expect_error(used->install_base(head, pages), ErrorKind::ContractViolation,
               "remote base installation requires a pristine branch");
}

TEST_F(BranchSyncTest, SelectingAReadOnlyBaseDeletesAuxiliaryRecordsAndNeedsNoUnpublishedState) {
  // Stored before the first open, which still initializes the branch: records under `vfs/` don't
  // count as branch state that lacks an identity.
  state->values["vfs/a"] = {1};
  state->values["vfs/b"] = {2};
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const Digest first = Digest::of(std::string("first"));
  const Digest second = Digest::of(std::string("second"));
  EXPECT_EQ(branch->select_read_only_base(first, {page_digest(1)}), Result<bool>(true));
  // The auxiliary records go in the same group that moves the base, so storage doesn't keep files
  // of one revision beside the base of another.
  EXPECT_EQ(names_of(state->groups.size() - 1),
            (std::vector<std::string>{"branch/base", "branch/clock", "vfs/a", "vfs/b"}));
  EXPECT_FALSE(state->values.contains("vfs/a"));
  EXPECT_EQ(branch->select_read_only_base(first, {page_digest(1)}), Result<bool>(false));
  expect_error(branch->select_read_only_base(first, {page_digest(2)}), ErrorKind::Integrity,
               "read-only base disagrees with local branch state");
  // Unlike `install_base`, selection may replace an existing base as long as nothing unpublished
  // depends on it.
  EXPECT_EQ(branch->select_read_only_base(second, {page_digest(2)}), Result<bool>(true));
  EXPECT_EQ(**branch->current_piece_digests(), std::vector<Digest>{page_digest(2)});

  append_commits(*branch, {"a"}, 1);
  expect_error(branch->select_read_only_base(first, {page_digest(1)}), ErrorKind::ContractViolation,
               "read-only revision selection requires no unpublished local state");
  // Even the current base with its own manifest is refused now: the commit has added a page, so
  // the live pages no longer equal the base.
  expect_error(branch->select_read_only_base(second, {page_digest(2)}), ErrorKind::Integrity,
               "read-only base disagrees with local branch state");
}

TEST_F(BranchSyncTest, AReceiptAlreadyRecordedIsAnIntegrityFailureAndChangesNothing) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  append_commits(*branch, {"a"});
  ASSERT_TRUE(branch->freeze_prefix(std::nullopt));
  ASSERT_TRUE(branch->close());
  // The marker and the clock go back to before the freeze, as if restored from an old copy; the
  // storage still holds the freeze's receipt.
  state->values.erase("branch/sync/frozen.json");
  // One commit is stored, so the commit counter stays at 1. The operation counter steps back by
  // one, which makes the next freeze choose the group ID already used by the first.
  write_clock(1, stored_clock().next_operation - 1);
  auto restored = open_ok();
  ASSERT_TRUE(restored);
  expect_error(restored->freeze_prefix(std::nullopt), ErrorKind::Integrity,
               "sync preparation receipt has no visible marker");
  EXPECT_EQ(restored->frozen_prefix(), nullptr);
}

}  // namespace
}  // namespace quillmere::branch_sync_test
