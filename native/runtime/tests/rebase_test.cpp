// The guards a replay puts on the branch's commits, and the group identifiers of commits.
#include "rebase.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution_outcome.hpp"

namespace quillmere::rebase_test {
namespace {

Statement statement(const std::string& sql) { return Statement{sql, {}}; }

// A checked recipe of `sqls`, every statement observed except the last, the physical commit.
Recipe checked(const std::string& id, const std::vector<std::string>& sqls,
               std::optional<std::string> context = std::nullopt,
               std::int32_t first_outcome = 0) {
  std::vector<Statement> statements;
  std::vector<StatementOutcome> outcomes;
  // The position decides the outcome, not the SQL: the last statement gets the physical commit
  // even when it is an INSERT. So {"BEGIN", "INSERT 1"} gives INSERT 1 a commit outcome, where a
  // longer recipe with the same start has an observed one.
  for (std::size_t i = 0; i < sqls.size(); ++i) {
    statements.push_back(statement(sqls[i]));
    if (i + 1 == sqls.size()) {
      outcomes.push_back(StatementOutcome::physical_commit());
    } else {
      ExecutionObservation observed;
      observed.phase = ExecutionPhase::Step;
      // SQLite keeps the primary result code in the low eight bits of an extended one: 19 stays
      // 19, and 2067 (0x813) would also give 19. In a recipe of one statement `first_outcome` goes
      // unused, as that statement is the commit.
      observed.primary = (i == 0 ? first_outcome : 0) & 0xFF;
      observed.extended = i == 0 ? first_outcome : 0;
      observed.step_entered = true;
      observed.readonly = false;
      observed.in_transaction = true;
      outcomes.push_back(StatementOutcome::observed(observed));
    }
  }
  return Recipe::checked(id, statements, outcomes, std::move(context)).value();
}

// The guards read only the phase and the identifier, which they do not check against the rest.
RebaseState state(RebasePhase phase, char identifier = 'a') {
  // The character is repeated to the 64 digits of a digest, so it must be a hexadecimal digit for
  // the parse to give a value. The other fields are the same on every call; two states differ in
  // phase and identifier alone.
  return RebaseState{.identifier = Digest::parse(std::string(64, identifier)).value(),
                     .kind = RebaseKind::Resync,
                     .remote_revision = Digest::of(std::string("remote")),
                     .attempt_nonce = TransactionId::parse("nonce").value(),
                     .phase = phase};
}

TEST(ReplayGuards, OnlyAReplayingRebaseGuardsAndOnlyTheQueueHeadMayWrite) {
  const std::vector<ReplayItem> queue = {{checked("t1", {"INSERT 1", "COMMIT"}), 4},
                                         {checked("t2", {"INSERT 2", "COMMIT"}), 5}};
  const Recipe head = queue[0].recipe;
  const Recipe second = queue[1].recipe;
  // An absent message means that the guard lets the recipe through; a present one is the exact
  // refusal expected. With no rebase, or one that is only staged, the second item passes although
  // it is not at the head.
  struct Case {
    std::string name;
    std::optional<RebaseState> state;
    std::vector<ReplayItem> queue;
    std::string id;
    Recipe recipe;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"no rebase", std::nullopt, queue, "t2", second, std::nullopt},
      {"staged", state(RebasePhase::Staged), queue, "t2", second, std::nullopt},
      {"the head", state(RebasePhase::Replaying), queue, "t1", head, std::nullopt},
      {"the second item", state(RebasePhase::Replaying), queue, "t2", second,
       "only the next durable replay recipe may write"},
      {"the head with another setting", state(RebasePhase::Replaying), queue, "t1",
       Recipe(head).with_settings({"PRAGMA foreign_keys='1'"}).value(),
       "only the next durable replay recipe may write"},
      {"an empty queue", state(RebasePhase::Replaying), {}, "t1", head,
       "active replay has no queued transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status allowed = rebase::require_allowed_replay(c.state, c.queue, c.id, c.recipe);
    if (!c.message) {
      EXPECT_TRUE(allowed.has_value()) << allowed.error().debug_string();
      continue;
    }
    ASSERT_FALSE(allowed.has_value());
    EXPECT_EQ(allowed.error().message(), *c.message);
    // Among the refused cases only the empty queue is an Integrity error, as a replay with nothing
    // queued contradicts its own state; a recipe that is not the head is the caller's
    // ContractViolation.
    EXPECT_EQ(allowed.error().kind(), c.queue.empty() ? ErrorKind::Integrity
                                                      : ErrorKind::ContractViolation);
  }
}

// This guard is looser than the write guard in two ways: a recipe that stops early passes, and so
// does one with other settings. Context, transaction ID, statements and the outcomes before the
// last must still agree with the head.
TEST(ReplayGuards, PreparedCommitMayBeACheckedPrefixOfTheHead) {
  // The first outcome is 19 rather than 0 so that a prepared recipe with another result for BEGIN
  // can be told apart. For {"BEGIN", "INSERT 1"}, BEGIN matches 19 to 19, while INSERT 1 is a
  // commit against the head's observed 0 and still passes.
  const Recipe head = checked("t1", {"BEGIN", "INSERT 1", "INSERT 2", "COMMIT"}, "note", 19);
  const std::vector<ReplayItem> queue = {{head, 0}};
  struct Case {
    std::string name;
    Recipe prepared;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"the whole head", head, true},
      {"its first statements, the last outcome differing",
       checked("t1", {"BEGIN", "INSERT 1"}, "note", 19), true},
      {"other settings", Recipe(head).with_settings({"PRAGMA foreign_keys='1'"}).value(), true},
      {"another first outcome", checked("t1", {"BEGIN", "INSERT 1"}, "note", 0), false},
      {"another statement", checked("t1", {"BEGIN", "INSERT 9"}, "note", 19), false},
      {"more statements than the head",
       checked("t1", {"BEGIN", "INSERT 1", "INSERT 2", "INSERT 3", "COMMIT"}, "note", 19), false},
      {"another context", checked("t1", {"BEGIN", "INSERT 1"}, std::nullopt, 19), false},
      {"without outcomes", Recipe::create("t1", {statement("BEGIN")}).value(), false},
      {"another transaction", checked("t9", {"BEGIN", "INSERT 1"}, "note", 19), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status allowed = rebase::require_allowed_replay_prefix(state(RebasePhase::Replaying), queue,
                                                           c.prepared.transaction_id(), c.prepared);
    EXPECT_EQ(allowed.has_value(), c.allowed);
    if (!allowed) {
      EXPECT_EQ(allowed.error(), QuillmereRuntimeError(ErrorKind::ContractViolation,
                                                       "only the next checked replay prefix may prepare"));
    }
  }
  EXPECT_TRUE(rebase::require_allowed_replay_prefix(state(RebasePhase::Staged), {}, "t1", head));
  EXPECT_EQ(rebase::require_allowed_replay_prefix(state(RebasePhase::Replaying), {}, "t1", head)
                .error()
                .message(),
            "active replay has no queued transaction");
}

TEST(CommitGroupIds, ReplayedCommitsAreNamedByTheRebaseAndTheTransaction) {
  using rebase::CommitPath;
  // Without a running replay the identifier is the path's prefix and the plain transaction ID; a
  // rebase that is only staged counts as none.
  EXPECT_EQ(rebase::transaction_group_id(std::nullopt, CommitPath::Append, "t1")->text(), "txn:t1");
  EXPECT_EQ(rebase::transaction_group_id(state(RebasePhase::Staged), CommitPath::Promote, "t1")
                ->text(),
            "commit:t1");

  const std::string replayed =
      rebase::transaction_group_id(state(RebasePhase::Replaying), CommitPath::Append, "t1")->text();
  // The hashed name is the path word, the rebase identifier and the transaction ID with a zero
  // byte between them: 3 + 1 + 64 + 1 + 2 = 71 bytes for t1. The zero bytes are pushed singly
  // because text appended as a C string would end at the first of them.
  std::string named = "txn";
  named.push_back('\0');
  named += std::string(64, 'a');
  named.push_back('\0');
  named += "t1";
  EXPECT_EQ(replayed, "replay-txn:" + Digest::of(std::string_view(named)).to_string());

  // Changes with the rebase identifier and the transaction, with nothing else of the state.
  RebaseState other_remote = state(RebasePhase::Replaying);
  other_remote.remote_revision = Digest::of(std::string("elsewhere"));
  EXPECT_EQ(rebase::transaction_group_id(other_remote, CommitPath::Append, "t1")->text(), replayed);
  EXPECT_NE(rebase::transaction_group_id(state(RebasePhase::Replaying, 'b'), CommitPath::Append,
                                         "t1")
                ->text(),
            replayed);
  EXPECT_NE(rebase::transaction_group_id(state(RebasePhase::Replaying), CommitPath::Append, "t2")
                ->text(),
            replayed);
  EXPECT_TRUE(rebase::transaction_group_id(state(RebasePhase::Replaying), CommitPath::Promote, "t1")
                  ->text()
                  .starts_with("replay-commit:"));

  // Promote has the longer of the two local prefixes, "commit:" against "txn:", so an ID of the
  // greatest length is tried where the group identifier gets longest.
  const std::string longest(TransactionId::kMaxBytes, 'x');
  EXPECT_TRUE(rebase::transaction_group_id(std::nullopt, CommitPath::Promote, longest).has_value());
  auto refused = rebase::transaction_group_id(std::nullopt, CommitPath::Append, "bad id");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), QuillmereRuntimeError(ErrorKind::InternalFailure,
                                                   "local group_id is not a portable token"));
}

}  // namespace
}  // namespace quillmere::rebase_test
