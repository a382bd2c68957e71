// Beginning a rebase on a staged inbox, replaying its queue head by head, and reloading a rebase
// at open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "rebase_fixtures.hpp"
#include "wire_records_recipe.hpp"

namespace quillmere::branch_rebase_test {
namespace {

using testing::append_commits;
using testing::branch_options;
using testing::expect_error;
using testing::images;
using testing::page;
using testing::page_digest;
using testing::published;
using testing::recipe;
using testing::remote_base;
using testing::RemoteBase;
using testing::tx;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;

// Encoded records are byte vectors. As strings they compare directly with what state->text
// returns.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Keeps the order of its input, so comparing the result also checks the order in which
// transactions were queued or published.
std::vector<std::string> ids_of(const std::vector<TransactionId>& ids) {
  std::vector<std::string> texts;
  for (const TransactionId& id : ids) texts.push_back(id.text());
  return texts;
}

// The sequence is the one the commit had in the outbox, not its place in the queue. If "b" is
// dropped from "a", "b", "c", then "c" is still named with sequence 2.
std::string queue_record(std::uint64_t sequence, const std::string& id) {
  return branch_state::transaction_record_name("branch/rebase/queue/", sequence, id).text();
}

// Shares one remote base and one conflict rebase between the tests. The stored values live in the
// inherited state, outside any branch object, so a test can drop a branch and open another on the
// same records.
class BranchRebaseTest : public testing::MemoryBranchTest {
 protected:
  // A branch with commits `ids`, frozen, with a conflict rebase onto `remote` staged; the remote
  // holds the commits named in `remote_ids` with the same recipes.
  std::optional<LocalBranch> staged_conflict(const std::vector<std::string>& ids,
                                             const std::vector<std::string>& remote_ids) {
    // The order here matters: the commits must exist before they are frozen, and the prefix must
    // be frozen before the conflict is built, because a conflict rebase refers to the frozen job.
    // The function returns a value, so it uses EXPECT and an empty optional where a test body
    // would use ASSERT.
    auto branch = open_ok();
    if (!branch) return std::nullopt;
    append_commits(*branch, ids);
    EXPECT_TRUE(branch->freeze_prefix(std::nullopt).has_value());
    // The remote recipes are digests of the same recipes that append_commits is expected to use,
    // so a shared ID counts as already published. A shared ID with a different recipe would be an
    // identity collision instead.
    std::vector<RemoteRecipeDigest> recipes;
    for (const std::string& id : remote_ids) recipes.push_back(published(recipe(id)));
    // Kept in the fixture because the tests need the exact staged state again as the argument of
    // begin_rebase.
    conflict = testing::conflict_on(*branch, remote, recipes);
    testing::stage_rebase(*branch, *conflict, remote);
    return branch;
  }

  // Each name carries a sign, "+" for a record put and "-" for one deleted, in the order the group
  // applies them. The expectations below therefore check order as well as content.
  std::vector<std::string> names_of_last_group() const { return state->last_group_names(); }

  // The numbers are page seeds, and their order is the piece order: piece 0 is page(50) and piece
  // 2 is page(52).
  RemoteBase remote = remote_base("remote-1", {50, 51, 52});
  // Empty until staged_conflict has run, so a test may dereference it only after that call.
  std::optional<RebaseState> conflict;
};

TEST_F(BranchRebaseTest, BeginMovesOntoTheNewBaseAndQueuesWhatTheRemoteLacks) {
  // Planted before the branch opens, so that begin has a stored WAL to remove. It shows up as
  // "-vfs/wal" in the group checked below.
  state->values["vfs/wal"] = {1};
  auto branch = staged_conflict({"a", "b", "c"}, {"b"});
  ASSERT_TRUE(branch);
  // Read before begin, for two uses: the number is part of the begin group's ID, and the later
  // check shows that begin leaves the clock unchanged.
  const std::uint64_t operation = stored_clock().next_operation;
  auto begun = branch->begin_rebase(*conflict);
  ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
  // The outbox holds "a", "b" and "c" and the remote already has "b", so "b" is reported as
  // published and only "a" and "c" have to be replayed, in their old order.
  EXPECT_EQ(ids_of(begun->queued), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids_of(begun->published), std::vector<std::string>{"b"});

  EXPECT_EQ(state->group_ids().back(),
            "rebase-begin:" + conflict->identifier.to_string() + ":" + std::to_string(operation));
  // The whole move is one write group: the new base goes in, the old outbox, frozen job and WAL go
  // out, and the queue and replaying state are put last. The queue has records 0 and 2 with a gap
  // at 1, where "b" was dropped. No clock record is written.
  EXPECT_EQ(names_of_last_group(),
            (std::vector<std::string>{
                "+branch/base",
                "-" + branch_state::transaction_record_name("branch/outbox/", 0, "a").text(),
                "-" + branch_state::transaction_record_name("branch/outbox/", 1, "b").text(),
                "-" + branch_state::transaction_record_name("branch/outbox/", 2, "c").text(),
                "-branch/sync/frozen.json", "-vfs/wal", "+" + queue_record(0, "a"),
                "+" + queue_record(2, "c"), "+branch/rebase/state.json"}));
  EXPECT_EQ(stored_clock().next_operation, operation);

  // Rebuilt from the staged state by changing its phase. The stored record must equal its encoding
  // byte for byte, and the state held in memory must equal it too.
  const RebaseState replaying =
      rebase::with_rebase_phase(*conflict, RebasePhase::Replaying).value();
  EXPECT_EQ(state->text("branch/rebase/state.json"),
            text_of(rebase::encode_rebase_state(replaying).value()));
  // A queue record is a list of recipes that holds exactly one. The open test further down shows
  // that a list of two is refused.
  EXPECT_EQ(state->text(queue_record(0, "a")),
            text_of(wire_records::encode_recipes(std::vector<Recipe>{recipe("a")}).value()));
  EXPECT_EQ(branch->rebase_state(), replaying);
  EXPECT_EQ(branch->replay_queue().size(), 2u);
  EXPECT_EQ(branch->base_revision(), remote.revision);
  EXPECT_EQ(**branch->current_piece_digests(), remote.pieces);
  // The old commits have left the outbox even though "a" and "c" are not replayed yet. Until then
  // they exist only as queue items.
  EXPECT_TRUE(branch->pending_commits()->empty());
  EXPECT_EQ(branch->frozen_prefix(), nullptr);
  EXPECT_EQ(branch->status()->rebase_phase, RebasePhase::Replaying);
  // Only the new base's pieces are kept: the old commits' pieces are plain cache now.
  EXPECT_EQ(branch->protected_pieces(), PieceSet(remote.pieces.begin(), remote.pieces.end()));
  EXPECT_EQ(*branch->read_piece(2), page(52));

  // The same begin again is refused: the stored state is no longer the staged one.
  expect_error(branch->begin_rebase(*conflict), ErrorKind::ContractViolation,
               "rebase transition requires its staged inbox");
}

// The remote has none of the commits, so the queue is "a", "b", "c" with sequences 0, 1 and 2. The
// flag given to complete_first_replay says whether the head was replayed as a commit, and it must
// agree with what really happened: "a" and "c" commit, "b" does not.
TEST_F(BranchRebaseTest, OnlyTheQueueHeadMayCommitAndEachCompletionTakesOneItem) {
  auto branch = staged_conflict({"a", "b", "c"}, {});
  ASSERT_TRUE(branch);
  ASSERT_TRUE(branch->begin_rebase(*conflict));

  // The second item may not write before the first is done.
  expect_error(branch->append_commit(tx("b"), kWal, recipe("b"), images({{0, 7}}), 3),
               ErrorKind::ContractViolation, "only the next durable replay recipe may write");
  // "a" is the head but has not been committed, so claiming a commit is refused. The refusal
  // leaves the head in place, as the append of "a" right after it shows.
  expect_error(branch->complete_first_replay(true), ErrorKind::ContractViolation,
               "replay did not produce its expected commit");

  ASSERT_TRUE(branch->append_commit(tx("a"), kWal, recipe("a"), images({{0, 7}}), 3));
  // A commit made during a replay is written under its own kind of group ID, which tells it apart
  // from the begin and completion groups.
  EXPECT_TRUE(state->group_ids().back().starts_with("replay-txn:"));
  // The opposite mismatch: "a" now has a commit, so completing it as one that needed none is
  // refused.
  expect_error(branch->complete_first_replay(false), ErrorKind::ContractViolation,
               "satisfied replay unexpectedly produced a commit");
  // This ID is built from the rebase identifier, the item's sequence and its transaction ID, with
  // no operation number, so it can be worked out before the completion runs.
  const std::string done_a = rebase::replay_done_group(conflict->identifier, 0, "a");
  EXPECT_EQ(branch->complete_first_replay(true).value().text(), "a");
  EXPECT_EQ(state->group_ids().back(), done_a);
  // Only the queue record goes. The state record has to stay while items remain, because a queue
  // without a state is refused at open.
  EXPECT_EQ(names_of_last_group(), std::vector<std::string>{"-" + queue_record(0, "a")});

  // "b" needs no commit on the new base; "c" is the last.
  EXPECT_EQ(branch->complete_first_replay(false).value().text(), "b");
  ASSERT_TRUE(branch->append_commit(tx("c"), kWal, recipe("c"), images({{1, 8}}), 3));
  EXPECT_EQ(branch->complete_first_replay(true).value().text(), "c");
  // The last completion deletes the state in the same group as the last queue record. A replaying
  // state with an empty queue would not be accepted at the next open.
  EXPECT_EQ(names_of_last_group(),
            (std::vector<std::string>{"-" + queue_record(2, "c"), "-branch/rebase/state.json"}));
  EXPECT_FALSE(branch->rebase_state().has_value());
  EXPECT_FALSE(branch->status()->rebase_phase.has_value());
  // With no rebase left the message differs from the one for a head that has no commit yet.
  expect_error(branch->complete_first_replay(true), ErrorKind::ContractViolation,
               "no replay transaction is awaiting completion");

  // Replayed commits are ordinary outbox commits on the new base, and the rebase is gone for good.
  EXPECT_EQ(branch->pending_commits()->size(), 2u);
  // Two commits are pending, "a" and "c", since "b" was completed without one. The reopen then
  // reads everything from storage: piece 0 is still the page(7) that "a" wrote over the remote's
  // page(50).
  ASSERT_TRUE(branch->close());
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->rebase_state().has_value());
  EXPECT_EQ(reopened->pending_commits()->size(), 2u);
  EXPECT_EQ(*reopened->read_piece(0), page(7));
}

TEST_F(BranchRebaseTest, ARebaseWhoseOutboxIsAllPublishedLeavesNoRebase) {
  // The remote names the commits in the opposite order. The published list below still comes out
  // as "a", "b", which is the outbox order.
  auto branch = staged_conflict({"a", "b"}, {"b", "a"});
  ASSERT_TRUE(branch);
  auto begun = branch->begin_rebase(*conflict);
  ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
  EXPECT_TRUE(begun->queued.empty());
  EXPECT_EQ(ids_of(begun->published), (std::vector<std::string>{"a", "b"}));
  // Nothing is left to replay, so begin removes the state record instead of storing a replaying
  // one. The base still moves to the remote revision.
  EXPECT_EQ(names_of_last_group().back(), "-branch/rebase/state.json");
  EXPECT_FALSE(branch->rebase_state().has_value());
  EXPECT_FALSE(state->values.contains("branch/rebase/state.json"));
  EXPECT_EQ(branch->base_revision(), remote.revision);
  // With no rebase left, syncing starts afresh.
  EXPECT_EQ(*branch->freeze_prefix(std::nullopt), nullptr);
}

TEST_F(BranchRebaseTest, BeginIsRefusedWithoutItsStagedInboxOrWhenAnIdentityCollides) {
  auto branch = staged_conflict({"a", "b"}, {});
  ASSERT_TRUE(branch);
  // Counted after staging. The three refusals that follow must not add a write group.
  const std::size_t groups = state->groups.size();
  RebaseState altered = *conflict;
  // The epoch is one of the inputs the identifier is made from. Changing it alone makes the record
  // invalid, which is reported before any comparison with the staged state.
  altered.remote_epoch = 99;
  expect_error(branch->begin_rebase(altered), ErrorKind::ContractViolation,
               "invalid wire record: rebase identifier disagrees with its immutable inputs");
  // The phase is not part of the identifier, so this record is valid. It is refused because it is
  // not equal to the staged state.
  expect_error(
      branch->begin_rebase(rebase::with_rebase_phase(*conflict, RebasePhase::Replaying).value()),
      ErrorKind::ContractViolation, "rebase transition requires its staged inbox");
  // Valid and staged in phase, with the same remote, but made for another attempt. Begin accepts
  // only the rebase that was actually staged.
  const RebaseState other = testing::conflict_on(*branch, remote, {}, "attempt-2");
  expect_error(branch->begin_rebase(other), ErrorKind::ContractViolation,
               "rebase transition requires its staged inbox");
  EXPECT_EQ(state->groups.size(), groups);

  // The remote holds "b" with another recipe: nothing is written.
  state = std::make_shared<testing::MemoryStorageState>();
  // Opens on the new, empty storage. The rest of the test must use this branch, since the
  // fixture's state no longer belongs to the earlier one.
  auto fresh = open_ok();
  ASSERT_TRUE(fresh);
  append_commits(*fresh, {"a", "b"});
  ASSERT_TRUE(fresh->freeze_prefix(std::nullopt));
  // The remote's "b" has the same ID but a different recipe, so it can be neither skipped as
  // published nor queued for replay.
  const RebaseState clash =
      testing::conflict_on(*fresh, remote, {published(recipe("b", "DELETE FROM t"))});
  testing::stage_rebase(*fresh, clash, remote);
  const std::size_t before = state->groups.size();
  auto refused = fresh->begin_rebase(clash);
  expect_error(refused, ErrorKind::IdentityCollision, "identity collision: b");
  EXPECT_EQ(state->groups.size(), before);
  // After the refusal the rebase is still staged and both commits are still in the outbox.
  EXPECT_EQ(fresh->rebase_state()->phase, RebasePhase::Staged);
  EXPECT_EQ(fresh->pending_commits()->size(), 2u);
}

TEST_F(BranchRebaseTest, APreparedTransactionBlocksBeginAndAResyncNeedsNoFrozenJob) {
  auto branch = open_ok(branch_options(SqliteEngineProfile::RollbackV1));
  ASSERT_TRUE(branch);
  const RebaseState resync = testing::resync_on(*branch, remote);
  testing::stage_rebase(*branch, resync, remote);
  // Prepared after the rebase was staged, so staging itself is not in the way. Only begin is
  // blocked, and aborting the transaction lifts the block.
  ASSERT_TRUE(branch->prepare_commit(tx("p"), SqliteEngineProfile::RollbackV1, recipe("p"),
                                     images({{0, 1}}), 1));
  expect_error(branch->begin_rebase(resync), ErrorKind::ContractViolation,
               "a prepared transaction blocks rebase");
  ASSERT_TRUE(branch->abort_prepared(tx("p"), {}));
  // A resync needs no frozen job.
  auto begun = branch->begin_rebase(resync);
  ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
  // The aborted transaction never reached the outbox, so there is nothing to queue, yet the base
  // still moves to the remote's pieces.
  EXPECT_TRUE(begun->queued.empty());
  EXPECT_EQ(**branch->current_piece_digests(), remote.pieces);
}

TEST_F(BranchRebaseTest, AReplayingRebaseSurvivesAReopenAndResumesAtItsHead) {
  {
    auto branch = staged_conflict({"a", "b"}, {});
    ASSERT_TRUE(branch);
    ASSERT_TRUE(branch->begin_rebase(*conflict));
    // Completes "a" without a commit, which leaves "b" at the head. The branch then goes out of
    // scope without a close call, so the reopen has only the stored records to work from.
    ASSERT_TRUE(branch->complete_first_replay(false));
  }
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->rebase_state().has_value());
  EXPECT_EQ(reopened->rebase_state()->phase, RebasePhase::Replaying);
  ASSERT_EQ(reopened->replay_queue().size(), 1u);
  // The item comes back with its recipe and with sequence 1, its old outbox sequence, although it
  // is now first in the queue.
  EXPECT_EQ(reopened->replay_queue().front(), (ReplayItem{recipe("b"), 1}));
  EXPECT_EQ(reopened->protected_pieces(), PieceSet(remote.pieces.begin(), remote.pieces.end()));
  // Sync preparation stays blocked after a reopen as well, until the queue has been worked off.
  expect_error(reopened->freeze_prefix(std::nullopt), ErrorKind::ContractViolation,
               "active replay blocks sync preparation");
  ASSERT_TRUE(reopened->append_commit(tx("b"), kWal, recipe("b"), images({{0, 9}}), 3));
  EXPECT_EQ(reopened->complete_first_replay(true).value().text(), "b");
  EXPECT_FALSE(reopened->rebase_state().has_value());
}

TEST_F(BranchRebaseTest, OpenRefusesStoredRebaseRecordsThatDisagree) {
  // Both builders let their branch go out of scope, so the damage is done to stored values alone
  // and not to records an open branch still uses.
  const auto staged_copy = [&] {
    auto branch = staged_conflict({"a", "b"}, {});
    EXPECT_TRUE(branch);
  };
  const auto replaying_copy = [&] {
    auto branch = staged_conflict({"a", "b"}, {});
    ASSERT_TRUE(branch);
    ASSERT_TRUE(branch->begin_rebase(*conflict));
  };
  // One kind of damage: build leaves a valid store, damage changes it, and message is what the
  // following open must report.
  struct Case {
    std::string name;
    std::function<void()> build;
    std::function<void(testing::MemoryStorageState&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a queue without a state", replaying_copy,
       [](auto& s) { s.values.erase("branch/rebase/state.json"); },
       "replay queue exists without rebase state"},
      {"a replaying state without a queue", replaying_copy,
       [](auto& s) {
         // Both records have to go. With only the first one erased, the store would look like a
         // replay whose first item is done, which is a valid state to reopen.
         s.values.erase(queue_record(0, "a"));
         s.values.erase(queue_record(1, "b"));
       },
       "active rebase disagrees with the installed base"},
      {"a queue record of another transaction", replaying_copy,
       [](auto& s) {
         // The name says "a" but the recipe inside is for "z".
         s.values[queue_record(0, "a")] =
             wire_records::encode_recipes(std::vector<Recipe>{recipe("z")}).value();
       },
       "replay queue name disagrees with its recipe"},
      {"a queue record of two recipes", replaying_copy,
       [](auto& s) {
         // The first recipe matches the name, and the record is still refused because of the
         // second.
         s.values[queue_record(0, "a")] =
             wire_records::encode_recipes(std::vector<Recipe>{recipe("a"), recipe("z")}).value();
       },
       "replay queue name disagrees with its recipe"},
      {"a repeated transaction", replaying_copy,
       [](auto& s) { s.values[queue_record(5, "a")] = s.values[queue_record(0, "a")]; },
       "replay queue repeats a transaction ID"},
      {"a staged conflict without its frozen job", staged_copy,
       [](auto& s) { s.values.erase("branch/sync/frozen.json"); },
       "staged rebase disagrees with the local branch"},
      {"a staged rebase missing a remote piece", staged_copy,
       [](auto& s) { s.values.erase(branch_state::piece_name(page_digest(51)).text()); },
       "rebase inbox is missing a remote piece"},
      {"a state of another shape", staged_copy,
       [](auto& s) {
         // Two bytes that form an empty JSON object, so it is the missing fields and not the
         // syntax that is refused.
         s.values["branch/rebase/state.json"] = {'{', '}'};
       },
       "invalid wire record: rebase state has an invalid object shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty storage. This must come before build, or the damage of one case
    // would carry over into the next.
    state = std::make_shared<testing::MemoryStorageState>();
    c.build();
    c.damage(*state);
    expect_error(open(), ErrorKind::Integrity, c.message);
  }
}

}  // namespace
}  // namespace quillmere::branch_rebase_test
