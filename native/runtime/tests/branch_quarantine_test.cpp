// Quarantining the head of a replay queue, the diagnostic limit, clearing, tombstone retirement,
// the unreported copies and their acknowledgement, and loading quarantine state at open, including
// the one-time tombstone migration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "rebase_fixtures.hpp"

namespace quillmere::branch_quarantine_test {
namespace {

using testing::append_commits;
using testing::branch_options;
using testing::expect_error;
using testing::page_digest;
using testing::recipe;
using testing::remote_base;
using testing::RemoteBase;
using testing::tx;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;

// Turns encoded bytes into a string so that they can be compared with what state->text returns.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A record, its unreported copy and a queue item are each named from a prefix, a sequence and a
// transaction id, so the same pair gives three distinct names.
std::string record_name(std::uint64_t sequence, const std::string& id) {
  return branch_state::transaction_record_name("branch/quarantine/", sequence, id).text();
}
std::string unreported_name(std::uint64_t sequence, const std::string& id) {
  return branch_state::transaction_record_name("branch/quarantine-unreported/", sequence, id)
      .text();
}
// The name takes the id alone, without a sequence, so a transaction has one place for a tombstone
// however often it is written.
std::string tombstone_name(const std::string& id) {
  return branch_state::quarantine_tombstone_name(id).text();
}
std::string queue_name(std::uint64_t sequence, const std::string& id) {
  return branch_state::transaction_record_name("branch/rebase/queue/", sequence, id).text();
}

// All other options stay at the fixture's defaults, so a test using this differs from the rest in
// nothing but how many records are kept.
LocalBranchOptions limited(std::uint64_t limit) {
  LocalBranchOptions options = branch_options();
  options.quarantine_diagnostic_limit = limit;
  return options;
}

// Tests that need existing history open a branch first, put values straight into state->values
// with the write helpers, then open again so that the branch loads them. Those direct writes form
// no group, which is why group counts and last-group checks see just what the branch itself wrote.
class BranchQuarantineTest : public testing::MemoryBranchTest {
 protected:
  // A branch replaying `ids` on `remote` after a conflict.
  std::optional<LocalBranch> replaying(const std::vector<std::string>& ids,
                                       const LocalBranchOptions& options = branch_options()) {
    auto branch = open_ok(options);
    if (!branch) return std::nullopt;
    append_commits(*branch, ids);
    // The steps depend on their order: the commits are frozen before the conflict is made, the
    // conflict is what gets staged, and begin_rebase then starts the replay from it. These checks
    // are EXPECT rather than ASSERT because the function returns a value, and gtest's fatal
    // assertions need a void function.
    EXPECT_TRUE(branch->freeze_prefix(std::nullopt).has_value());
    conflict = testing::conflict_on(*branch, remote);
    testing::stage_rebase(*branch, *conflict, remote);
    EXPECT_TRUE(branch->begin_rebase(*conflict).has_value());
    return branch;
  }

  std::vector<std::string> names_of_last_group() const { return state->last_group_names(); }

  // Stores the record without a tombstone or an unreported copy; a test adds those itself when its
  // case needs them. The record is returned so that it can be compared with what the branch later
  // loads.
  QuarantineRecord write_record(std::uint64_t sequence, const std::string& id) {
    QuarantineRecord record{recipe(id), "Sqlite", "constraint failed", 19, sequence};
    state->values[record_name(sequence, id)] = rebase::encode_quarantine(record).value();
    return record;
  }
  // The horizon is the revision the tombstone is tied to: retirement deletes the tombstone once
  // that revision is no longer among the retained ones.
  void write_tombstone(const std::string& id, std::uint64_t sequence, const Digest& horizon) {
    state->values[tombstone_name(id)] =
        branch_state::encode_quarantine_tombstone({tx(id), horizon, sequence}).value();
  }

  // Kept as a member because a tombstone made during the replay takes this remote's revision as
  // its horizon, and tests compare against it.
  RemoteBase remote = remote_base("remote-1", {50});
  // Empty until replaying fills it; the quarantine group's name is built from its identifier.
  std::optional<RebaseState> conflict;
};

TEST_F(BranchQuarantineTest, QuarantineMovesTheHeadIntoARecordAndATombstoneInOneGroup) {
  auto branch = replaying({"a", "b", "c"});
  ASSERT_TRUE(branch);
  auto record = branch->quarantine_replay(19, "Sqlite", "constraint failed");
  ASSERT_TRUE(record.has_value()) << record.error().debug_string();
  EXPECT_EQ(*record, (QuarantineRecord{recipe("a"), "Sqlite", "constraint failed", 19, 0}));
  // The group is named after the conflict, not after the branch's operation counter, and
  // accordingly the names below contain no write of branch/clock.
  EXPECT_EQ(state->group_ids().back(), rebase::replay_quarantine_group(conflict->identifier, 0));
  // A plus marks a value written and a minus one deleted. Taking the queue item away in the group
  // that writes the record and tombstone means the transaction is not left both queued and
  // quarantined, or neither.
  EXPECT_EQ(names_of_last_group(),
            (std::vector<std::string>{"+" + record_name(0, "a"), "+" + tombstone_name("a"),
                                      "+" + unreported_name(0, "a"), "-" + queue_name(0, "a")}));
  EXPECT_EQ(state->text(record_name(0, "a")), text_of(rebase::encode_quarantine(*record).value()));
  EXPECT_EQ(state->text(unreported_name(0, "a")), state->text(record_name(0, "a")));
  // The horizon is the revision the replay stands on, not one from the branch's earlier base.
  EXPECT_EQ(branch->quarantine_tombstones().at("a"),
            (QuarantineTombstone{tx("a"), remote.revision, 0}));
  EXPECT_EQ(branch->replay_queue().front().recipe.transaction_id(), "b");
  // A quarantined transaction cannot come back as a commit.
  expect_error(branch->append_commit(tx("a"), kWal, recipe("a"), testing::images({{0, 3}}), 1),
               ErrorKind::ContractViolation, "only the next durable replay recipe may write");

  // An error code and a message are both optional, unlike the error name, which must be non-empty.
  ASSERT_TRUE(branch->quarantine_replay(std::nullopt, "ReplayNoWrite", ""));
  auto last = branch->quarantine_replay(-1, "ReplayMismatch", "other rows");
  ASSERT_TRUE(last.has_value());
  // The three items take sequences 0, 1 and 2 in queue order.
  EXPECT_EQ(last->sequence, 2u);
  // The last item ends the rebase in the same group.
  EXPECT_EQ(names_of_last_group().back(), "-branch/rebase/state.json");
  EXPECT_FALSE(branch->rebase_state().has_value());
  expect_error(branch->quarantine_replay(1, "Sqlite", "x"), ErrorKind::ContractViolation,
               "no replay transaction can be quarantined");
  // This is the same call that was refused above for not being the next replay recipe. With the
  // rebase over, that rule no longer applies and the quarantined id itself is what refuses the
  // commit.
  expect_error(branch->append_commit(tx("a"), kWal, recipe("a"), testing::images({{0, 3}}), 1),
               ErrorKind::IdentityCollision, "identity collision: a");

  // Reopening shows that the records, tombstones and unreported copies come back from storage and
  // not from the closed branch's memory.
  ASSERT_TRUE(branch->close());
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  const BranchStatus status = *reopened->status();
  ASSERT_EQ(status.quarantines.size(), 3u);
  EXPECT_EQ(status.quarantines[2], *last);
  EXPECT_EQ(status.quarantine_tombstone_count, 3u);
  EXPECT_FALSE(status.rebase_phase.has_value());
  EXPECT_EQ(reopened->unreported_quarantines(), status.quarantines);
}

TEST_F(BranchQuarantineTest, TheDiagnosticLimitTrimsOldRecordsInTheQuarantineGroup) {
  // second_group lists the writes and deletes made when "b" is quarantined after "a"; kept lists
  // the sequences of the records left afterwards.
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> second_group;
    std::vector<std::uint64_t> kept;
  };
  // With limit 1, writing record 1 pushes out record 0, so the same group deletes it. With limit 0
  // no record is written for either transaction, so there is none to delete. With limit 2 both fit
  // and nothing is trimmed.
  const std::vector<Case> cases = {
      {1,
       {"+" + record_name(1, "b"), "+" + tombstone_name("b"), "+" + unreported_name(1, "b"),
        "-" + queue_name(1, "b"), "-" + record_name(0, "a")},
       {1}},
      {0, {"+" + tombstone_name("b"), "+" + unreported_name(1, "b"), "-" + queue_name(1, "b")}, {}},
      {2,
       {"+" + record_name(1, "b"), "+" + tombstone_name("b"), "+" + unreported_name(1, "b"),
        "-" + queue_name(1, "b")},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    // Each case starts from an empty store, otherwise the tombstones of the case before would
    // collide with the same ids and raise the sequences.
    state = std::make_shared<testing::MemoryStorageState>();
    auto branch = replaying({"a", "b", "c"}, limited(c.limit));
    ASSERT_TRUE(branch);
    ASSERT_TRUE(branch->quarantine_replay(1, "Sqlite", "first"));
    auto second = branch->quarantine_replay(2, "Sqlite", "second");
    ASSERT_TRUE(second.has_value()) << second.error().debug_string();
    // The sequence advances to 1 even under limit 0, where no record of "a" exists to count from.
    EXPECT_EQ(second->sequence, 1u);
    EXPECT_EQ(names_of_last_group(), c.second_group);
    const BranchStatus status = *branch->status();
    std::vector<std::uint64_t> kept;
    for (const QuarantineRecord& record : status.quarantines) kept.push_back(record.sequence);
    EXPECT_EQ(kept, c.kept);
    // Both transactions keep their tombstones, and their reports, whatever the limit.
    EXPECT_EQ(branch->quarantine_tombstones().size(), 2u);
    EXPECT_EQ(branch->unreported_quarantines().size(), 2u);
  }
}

TEST_F(BranchQuarantineTest, AnUnreportedCopyStaysUntilItsReportIsAcknowledged) {
  // A branch from before the copies existed: its quarantine is not reported again.
  ASSERT_TRUE(open_ok());
  // No copy is written for "old", so it has nothing to report. Its record is also beyond limit 0,
  // so opening the branch trims it.
  write_record(0, "old");
  write_tombstone("old", 0, page_digest(1));
  {
    auto branch = replaying({"a", "b"}, limited(0));
    ASSERT_TRUE(branch);
    EXPECT_TRUE(branch->unreported_quarantines().empty());
    auto a = branch->quarantine_replay(19, "Sqlite", "constraint failed");
    auto b = branch->quarantine_replay(19, "Sqlite", "constraint failed");
    ASSERT_TRUE(a && b);
    // Without diagnostics kept, the copy still holds the whole record.
    EXPECT_TRUE(branch->status()->quarantines.empty());
    // The copies come back in sequence order and equal the records the quarantine calls returned.
    EXPECT_EQ(branch->unreported_quarantines(), (std::vector<QuarantineRecord>{*a, *b}));

    // Read before the call, because acknowledging spends this operation number and stores an
    // advanced clock.
    const std::uint64_t operation = stored_clock().next_operation;
    // No copy has sequence 99, so it is passed over without an error and the count covers just the
    // copy removed.
    EXPECT_EQ(branch->acknowledge_quarantine_reports({a->sequence, 99}), Result<std::uint64_t>(1));
    EXPECT_EQ(state->group_ids().back(), "branch-op-" + std::to_string(operation));
    EXPECT_EQ(names_of_last_group(),
              (std::vector<std::string>{"-" + unreported_name(a->sequence, "a"), "+branch/clock"}));
    const std::size_t groups = state->groups.size();
    // Acknowledging again is harmless: with no copy left to delete, the answer is 0 and no group
    // is written.
    EXPECT_EQ(branch->acknowledge_quarantine_reports({a->sequence}), Result<std::uint64_t>(0));
    EXPECT_EQ(state->groups.size(), groups);
    EXPECT_EQ(branch->unreported_quarantines(), std::vector<QuarantineRecord>{*b});
  }
  // The first branch has gone out of scope, so the copy of "b" is read from storage, with no
  // diagnostic record beside it under limit 0.
  auto reopened = open_ok(limited(0));
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->unreported_quarantines().size(), 1u);
  EXPECT_EQ(reopened->unreported_quarantines().front().recipe.transaction_id(), "b");
}

TEST_F(BranchQuarantineTest, AnUnreportedCopyKeepsItsSequenceFromBeingGivenAgain) {
  // Its record discarded and its tombstone retired, only the copy remains.
  ASSERT_TRUE(open_ok());
  const QuarantineRecord copy{recipe("z"), "Sqlite", "constraint failed", 19, 5};
  // Stored with neither a record nor a tombstone, so the copy is the sole trace of sequence 5.
  state->values[unreported_name(5, "z")] = rebase::encode_quarantine(copy).value();
  auto branch = replaying({"a"});
  ASSERT_TRUE(branch);
  // The highest sequence found is 5, so the next is 6. Starting from 0 again would let an
  // acknowledgement by sequence mean two different quarantines.
  EXPECT_EQ(branch->quarantine_replay(1, "Sqlite", "m")->sequence, 6u);
}

TEST_F(BranchQuarantineTest, ATransactionIsQuarantinedAtMostOnceAndSequencesNeverRepeat) {
  {
    // The branch is dropped in mid-replay, leaving "a" and "b" queued in storage. The open further
    // down resumes that replay with the tombstones written in between.
    auto branch = replaying({"a", "b"});
    ASSERT_TRUE(branch);
  }
  // Tombstones from earlier rebases: "b" was quarantined before, under sequence 7.
  write_tombstone("b", 7, page_digest(1));
  write_tombstone("x", 3, page_digest(1));
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  // An error without a name cannot be recorded.
  const std::size_t at_open = state->groups.size();
  // The refusal leaves the queue as it was: the next call still quarantines "a".
  expect_error(branch->quarantine_replay(1, "", "m"), ErrorKind::ContractViolation,
               "invalid wire record: quarantine error name must be non-empty");
  EXPECT_EQ(state->groups.size(), at_open);
  auto first = branch->quarantine_replay(1, "Sqlite", "m");
  ASSERT_TRUE(first.has_value());
  // The sequences already used are 7 and 3, and the new one follows the highest, not the latest
  // written.
  EXPECT_EQ(first->sequence, 8u);
  const std::size_t groups = state->groups.size();
  // "b" is now the head and already has a tombstone. The call fails before writing anything, so
  // "b" stays in the queue.
  expect_error(branch->quarantine_replay(1, "Sqlite", "m"), ErrorKind::IdentityCollision,
               "identity collision: b");
  EXPECT_EQ(state->groups.size(), groups);
  EXPECT_EQ(branch->replay_queue().size(), 1u);
}

TEST_F(BranchQuarantineTest, ClearingDiscardsEveryRecordInOneGroupAndKeepsTheTombstones) {
  {
    auto branch = open_ok();
    ASSERT_TRUE(branch);
    const std::uint64_t operation = stored_clock().next_operation;
    const std::size_t groups = state->groups.size();
    // With nothing to clear, the call writes no group and spends no operation number.
    EXPECT_EQ(branch->clear_quarantines(), Result<std::uint64_t>(0));
    EXPECT_EQ(state->groups.size(), groups);
    EXPECT_EQ(stored_clock().next_operation, operation);
  }
  for (std::uint64_t i = 0; i < 3; ++i) {
    const std::string id = "q" + std::to_string(i);
    write_record(i, id);
    write_tombstone(id, i, page_digest(1));
  }
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const std::uint64_t operation = stored_clock().next_operation;
  EXPECT_EQ(branch->clear_quarantines(), Result<std::uint64_t>(3));
  EXPECT_EQ(state->group_ids().back(), "branch-op-" + std::to_string(operation));
  EXPECT_EQ(names_of_last_group(),
            (std::vector<std::string>{"-" + record_name(0, "q0"), "-" + record_name(1, "q1"),
                                      "-" + record_name(2, "q2"), "+branch/clock"}));
  EXPECT_TRUE(branch->status()->quarantines.empty());
  EXPECT_EQ(branch->quarantine_tombstones().size(), 3u);
  ASSERT_TRUE(branch->close());

  // The next sequence still comes after the tombstones' even with no record left.
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->status()->quarantines.empty());
  ASSERT_TRUE(reopened->close());
  auto replay = replaying({"a"});
  ASSERT_TRUE(replay);
  // The tombstones hold sequences 0 to 2, so the replayed transaction gets 3.
  EXPECT_EQ(replay->quarantine_replay(1, "Sqlite", "m")->sequence, 3u);
}

TEST_F(BranchQuarantineTest, RetirementDeletesTombstonesWhoseHorizonLeftTheRetainedHistory) {
  ASSERT_TRUE(open_ok());
  const Digest old_horizon = page_digest(1);
  const Digest new_horizon = page_digest(2);
  write_tombstone("a", 0, old_horizon);
  write_tombstone("b", 1, new_horizon);
  write_tombstone("c", 2, old_horizon);
  const QuarantineRecord kept = write_record(2, "c");
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const std::size_t groups = state->groups.size();
  // The argument lists the revisions still retained. Both horizons are in it, so nothing is
  // deleted and no group is written.
  EXPECT_EQ(branch->retire_quarantine_tombstones({old_horizon, new_horizon}),
            Result<std::uint64_t>(0));
  EXPECT_EQ(state->groups.size(), groups);

  // Only new_horizon is retained now, so "a" and "c" go while "b" stays.
  EXPECT_EQ(branch->retire_quarantine_tombstones({new_horizon}), Result<std::uint64_t>(2));
  EXPECT_EQ(names_of_last_group(),
            (std::vector<std::string>{"-" + tombstone_name("a"), "-" + tombstone_name("c"),
                                      "+branch/clock"}));
  EXPECT_EQ(branch->quarantine_tombstones().size(), 1u);
  // The record keeps its diagnostics.
  EXPECT_EQ(branch->status()->quarantines, std::vector<QuarantineRecord>{kept});
  // An empty list retains nothing, so the last tombstone goes too.
  EXPECT_EQ(branch->retire_quarantine_tombstones({}), Result<std::uint64_t>(1));
  EXPECT_TRUE(branch->quarantine_tombstones().empty());
}

TEST_F(BranchQuarantineTest, OpenTrimsRecordsBeyondTheLimitInOneGroup) {
  ASSERT_TRUE(open_ok());
  for (std::uint64_t i = 0; i < 4; ++i) {
    const std::string id = "q" + std::to_string(i);
    write_record(i, id);
    write_tombstone(id, i, page_digest(1));
  }
  // Read before opening, since the trim at open uses this number for its group.
  const std::uint64_t operation = stored_clock().next_operation;
  auto branch = open_ok(limited(2));
  ASSERT_TRUE(branch);
  EXPECT_EQ(state->group_ids().back(), "branch-op-" + std::to_string(operation));
  // Four records against a limit of 2 leave an excess of two, taken from the lowest sequences: 0
  // and 1 go, 2 and 3 stay.
  EXPECT_EQ(names_of_last_group(),
            (std::vector<std::string>{"-" + record_name(0, "q0"), "-" + record_name(1, "q1"),
                                      "+branch/clock"}));
  const BranchStatus status = *branch->status();
  std::vector<std::uint64_t> kept;
  for (const QuarantineRecord& record : status.quarantines) kept.push_back(record.sequence);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(branch->quarantine_tombstones().size(), 4u);
}

TEST_F(BranchQuarantineTest, ABranchWithoutTombstonesIsMigratedOnceWhenItHasABase) {
  ASSERT_TRUE(open_ok());
  // The first open left this marker behind. Without it, the next open treats the records as not
  // yet given tombstones.
  state->values.erase("branch/quarantine-tombstones-v1");
  write_record(4, "b");
  write_record(2, "a");
  // A tombstone already present is kept as it is.
  write_tombstone("b", 4, page_digest(9));
  // A migrated tombstone takes its horizon from the branch's base, so with records present and no
  // base the open is refused.
  expect_error(open(), ErrorKind::Integrity, "quarantine history has no remote base");

  const Digest base = Digest::of(std::string("base"));
  write_base(base, {});
  const std::uint64_t operation = stored_clock().next_operation;
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  EXPECT_EQ(state->group_ids().back(), "branch-op-" + std::to_string(operation));
  // The group writes a tombstone for both records, including "b", which already had one. The
  // marker goes in the same group, so it is not set without the tombstones it vouches for.
  EXPECT_EQ(names_of_last_group(),
            (std::vector<std::string>{"+" + tombstone_name("a"), "+" + tombstone_name("b"),
                                      "+branch/quarantine-tombstones-v1", "+branch/clock"}));
  EXPECT_EQ(state->text("branch/quarantine-tombstones-v1"), "1");
  // The new tombstone takes the base as its horizon and the record's own sequence, while "b" below
  // keeps its earlier horizon, page_digest(9).
  EXPECT_EQ(branch->quarantine_tombstones().at("a"), (QuarantineTombstone{tx("a"), base, 2}));
  EXPECT_EQ(branch->quarantine_tombstones().at("b"),
            (QuarantineTombstone{tx("b"), page_digest(9), 4}));
  ASSERT_TRUE(branch->close());

  // The marker is present now, so this open migrates nothing and writes no group.
  const std::size_t groups = state->groups.size();
  ASSERT_TRUE(open_ok());
  EXPECT_EQ(state->groups.size(), groups);
}

TEST_F(BranchQuarantineTest, OpenRefusesQuarantineRecordsThatDisagree) {
  struct Case {
    std::string name;
    // Edits the stored values directly, between a good open and the one expected to fail.
    std::function<void(std::map<std::string, std::vector<std::uint8_t>>&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a record under another sequence",
       [](auto& values) {
         // The value moves to a name that says 5 while its contents still say 1.
         values[record_name(5, "a")] = values[record_name(1, "a")];
         values.erase(record_name(1, "a"));
       },
       "quarantine record name disagrees with its contents"},
      {"a record under another transaction",
       [](auto& values) { values[record_name(1, "z")] = values[record_name(1, "a")]; },
       "quarantine record name disagrees with its contents"},
      {"a record that does not decode",
       [](auto& values) {
         // An empty object is well-formed JSON but has none of the record's fields, so it is
         // refused for its shape.
         values[record_name(1, "a")] = {'{', '}'};
       },
       "invalid wire record: quarantine record has an invalid object shape"},
      {"a tombstone under another transaction",
       [](auto& values) { values[tombstone_name("z")] = values[tombstone_name("a")]; },
       "quarantine tombstone name disagrees with its contents"},
      {"an unreported copy under another sequence",
       [](auto& values) { values[unreported_name(4, "a")] = values[record_name(1, "a")]; },
       "unreported quarantine record name disagrees with its contents"},
      {"a marker of another byte",
       [](auto& values) { values["branch/quarantine-tombstones-v1"] = {'2'}; },
       "quarantine tombstone marker is invalid"},
      {"a marker with a byte more",
       [](auto& values) {
         // The first byte is right, so this case shows that the marker's length is checked as
         // well.
         values["branch/quarantine-tombstones-v1"] = {'1', '1'};
       },
       "quarantine tombstone marker is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<testing::MemoryStorageState>();
    ASSERT_TRUE(open_ok());
    write_record(1, "a");
    write_tombstone("a", 1, page_digest(1));
    // The undamaged values must open first, so that the refusal below can be put down to the
    // damage alone.
    ASSERT_TRUE(open_ok());
    c.damage(state->values);
    expect_error(open(), ErrorKind::Integrity, c.message);
  }
}

}  // namespace
}  // namespace quillmere::branch_quarantine_test
