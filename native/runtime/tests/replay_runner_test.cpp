// The replay runner over a port double: the calls it makes for each kind of queue entry, how it
// sorts failures into "stop the run" and "quarantine", the branch states it refuses, and, with
// recipes captured on one real SQLite database and replayed onto another, the whole round trip.
#include "replay_runner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "captured_execution.hpp"
#include "support/recording_capture.hpp"
#include "support/scripted_replay_port.hpp"
#include "support/sqlite_test_db.hpp"

namespace quillmere::replay_runner_test {
namespace {

using testing::error_message;
using testing::no_bindings;
using testing::ScriptedReplayPort;
using testing::SqliteReplayExecutor;
using testing::TestCaptureVfs;
using Calls = std::vector<std::string>;

std::vector<std::uint8_t> no_params() { return encode_bindings(no_bindings()).value(); }

Recipe plain_recipe(const std::string& id, const std::vector<std::string>& sql) {
  std::vector<Statement> statements;
  for (const std::string& text : sql) statements.push_back(Statement{text, no_params()});
  return Recipe::create(id, std::move(statements)).value();
}

// One statement that committed on its own.
Recipe checked_recipe(const std::string& id, const std::string& sql) {
  return Recipe::checked(id, {Statement{sql, no_params()}}, {StatementOutcome::physical_commit()},
                         std::nullopt)
      .value();
}

// Unwraps the parse result, so it is only for well-formed identifiers. The test of an invalid
// identifier passes a raw string to checked_recipe instead.
TransactionId tx(const std::string& id) { return TransactionId::parse(id).value(); }

// A fresh state is built first and then moved to the Replaying phase, since the run refuses a
// rebase that is still staged. The revision text is hashed, so equal strings give equal remote
// revisions.
RebaseState replaying(const std::string& revision) {
  return rebase::with_rebase_phase(
             rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt,
                                       Digest::of(revision), 0, {}, {}, tx("attempt"))
                 .value(),
             RebasePhase::Replaying)
      .value();
}

// SQLite keeps the primary code in the low byte of the extended one: 2067 & 0xFF is 19, a
// constraint failure, and 261 & 0xFF is 5, busy. Passing another kind lets a test combine, say, a
// replay mismatch with a SQLite code.
QuillmereRuntimeError sqlite_error(std::int32_t extended, ErrorKind kind = ErrorKind::Sqlite) {
  return QuillmereRuntimeError(
      kind, fmt::format("execute SQLite statement failed with SQLite code {}: boom", extended),
      SqliteDetail{extended & 0xFF, extended});
}

// The calls of one pass that executes the entry and completes it.
Calls executed_pass(const std::string& id) {
  // The branch is asked for the commit twice. The first answer catches a commit left by an earlier
  // run, and the second decides whether the execution really produced one, whatever the executor
  // returned.
  return {"rebase_state",
          "next_replay",
          "has_pending_transaction(" + id + ")",
          "execute_replay(" + id + ")",
          "has_pending_transaction(" + id + ")",
          "complete_replay_commit"};
}

Calls concat(std::vector<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A port whose branch has three queued recipes and an executor that commits each of them.
struct CommittingPort : ScriptedReplayPort {
  // The executor stands for a successful replay: it logs the commit and returns false, meaning no
  // transaction was left open. The lambda captures this, so a copied port would still write to the
  // log of the original.
  CommittingPort() {
    state = replaying("remote-1");
    enqueue({checked_recipe("tx-1", "INSERT INTO t VALUES (1)"),
             checked_recipe("tx-2", "INSERT INTO t VALUES (2)"),
             checked_recipe("tx-3", "INSERT INTO t VALUES (3)")});
    executor = [this](const Recipe& recipe) -> Result<bool> {
      commit_log.push_back(recipe);
      return false;
    };
  }
};

TEST(ReplayRunner, CommittingRecipesAreCompletedInQueueOrder) {
  CommittingPort port;
  auto result = ReplayRunner::run(port, {tx("published-1"), tx("published-2")}, true);
  ASSERT_TRUE(result) << error_message(result);

  EXPECT_EQ(result->published_transaction_ids,
            (std::vector<std::string>{"published-1", "published-2"}));
  EXPECT_EQ(result->replayed_transaction_ids, (std::vector<std::string>{"tx-1", "tx-2", "tx-3"}));
  EXPECT_TRUE(result->quarantined.empty());
  EXPECT_TRUE(result->pending_transaction_ids.empty());
  EXPECT_EQ(result->remote_revision, Digest::of("remote-1"));
  EXPECT_TRUE(result->connections_reset);
  // The run reads the rebase state once before its first pass and again at the start of each pass.
  // The closing pair is the pass that finds neither a rebase nor an entry, which is how a finished
  // queue looks.
  EXPECT_EQ(port.calls(), concat({{"rebase_state"},
                                  executed_pass("tx-1"),
                                  executed_pass("tx-2"),
                                  executed_pass("tx-3"),
                                  {"rebase_state", "next_replay"}}));
  // No separate call ends the rebase; completing the last queued entry clears the state as part of
  // the same step.
  EXPECT_FALSE(port.state.has_value());
}

TEST(ReplayRunner, EntryWhoseCommitAlreadyExistsIsCompletedWithoutExecuting) {
  CommittingPort port;
  // Logging the commit before the run imitates an earlier run that stopped after the commit but
  // before completing the entry. Executing the recipe again would apply its writes twice.
  port.commit_log.push_back(port.queue.front().recipe);
  auto result = ReplayRunner::run(port, {}, false);
  ASSERT_TRUE(result) << error_message(result);
  EXPECT_EQ(result->replayed_transaction_ids, (std::vector<std::string>{"tx-1", "tx-2", "tx-3"}));
  EXPECT_FALSE(result->connections_reset);
  // Call 0 is the state read that opens the run, so the range from 1 up to 5 holds the four calls
  // of the first pass.
  const Calls first_pass(port.calls().begin() + 1, port.calls().begin() + 5);
  EXPECT_EQ(first_pass, (Calls{"rebase_state", "next_replay", "has_pending_transaction(tx-1)",
                               "complete_replay_commit"}));
}

TEST(ReplayRunner, RecipeOfProfilePragmasIsSatisfiedWithoutExecuting) {
  ScriptedReplayPort port;
  port.state = replaying("remote-1");
  port.enqueue(
      {plain_recipe("tx-1", {"pragma Page_Size = 65536", "PRAGMA MAIN.synchronous = FULL"}),
       plain_recipe("tx-2", {"PRAGMA page_size=65536", "PRAGMA foreign_keys=ON"})});
  port.executor = [&](const Recipe& recipe) -> Result<bool> {
    port.commit_log.push_back(recipe);
    return false;
  };
  auto result = ReplayRunner::run(port, {}, false);
  ASSERT_TRUE(result) << error_message(result);
  EXPECT_EQ(result->replayed_transaction_ids, (std::vector<std::string>{"tx-1", "tx-2"}));
  // The commit check still comes first for the satisfied recipe. Its pass then ends with
  // satisfy_replay_without_commit and never reaches execute_replay.
  EXPECT_EQ(port.calls(),
            concat({{"rebase_state", "rebase_state", "next_replay", "has_pending_transaction(tx-1)",
                     "satisfy_replay_without_commit"},
                    executed_pass("tx-2"),
                    {"rebase_state", "next_replay"}}));
}

TEST(OwnedProfileRecipe, OnlyUncheckedRecipesOfProfilePragmasQualify) {
  struct Case {
    std::vector<std::string> sql;
    bool owned;
  };
  const std::vector<Case> cases = {
      {{"PRAGMA page_size=65536"}, true},
      {{"  pragma PAGE_SIZE = 65536", "PRAGMA main.Synchronous = FULL"}, true},
      {{"\xc2\xa0\n PRAGMA journal_mode=WAL"}, true},  // Unicode white space before it
      {{"PRAGMA\tmmap_size(0)"}, true},
      {{"PRAGMA wal_autocheckpoint"}, true},
      {{"PRAGMA temp.locking_mode = NORMAL"}, true},
      {{"PRAGMA  \xe2\x80\x83 page_size \xe2\x80\x83=1"}, true},  // em spaces around the name
      {{"PRAGMA page_size=65536", "PRAGMA foreign_keys=ON"}, false},
      {{"PRAGMA cache_size=10"}, false},
      {{"PRAGMA main . page_size=1"}, false},  // no trimming after the schema's dot
      {{"PRAGMA\vpage_size=1"}, false},        // a vertical tab does not end the first word
      {{"PRAGMAS page_size=1"}, false},
      {{"SELECT 1"}, false},
      {{""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.front());
    EXPECT_EQ(owned_profile_recipe(plain_recipe("tx-1", c.sql)), c.owned);
  }
  EXPECT_FALSE(owned_profile_recipe(checked_recipe("tx-1", "PRAGMA page_size=65536")));
}

TEST(ReplayRunner, ExecutionFailuresEitherStopTheRunOrQuarantineTheEntry) {
  enum class Expect { Stop, Quarantine, Complete };
  struct Case {
    const char* name;
    QuillmereRuntimeError error;
    // When set, the executor logs the commit and then still reports the error, as happens when a
    // write lands but a later step fails.
    bool commit_appears;
    Expect expect;
    // The extended SQLite code expected in the quarantine record. It is not looked at in rows that
    // stop or complete.
    std::optional<std::int32_t> code;
  };
  const QuillmereRuntimeError mismatch(ErrorKind::ReplayMismatch,
                                       "replay connection did not reproduce the recipe's settings");
  // An environmental code is decisive, so a mismatch carrying code 5 stops the run. A mismatch
  // otherwise goes to quarantine even if a commit appeared, while an ordinary SQLite error is
  // forgiven once the commit exists. Extended codes are judged by their low byte: 778 & 0xFF is
  // 10, an I/O error, so it stops the run just as plain 10 does.
  std::vector<Case> cases = {
      {"constraint", sqlite_error(2067), false, Expect::Quarantine, 2067},
      {"constraint with a commit", sqlite_error(2067), true, Expect::Complete, std::nullopt},
      {"SQLite error without codes", QuillmereRuntimeError(ErrorKind::Sqlite, "odd"), false,
       Expect::Quarantine, std::nullopt},
      {"mismatch", mismatch, false, Expect::Quarantine, std::nullopt},
      {"mismatch with a commit", mismatch, true, Expect::Quarantine, std::nullopt},
      {"mismatch with a constraint code", sqlite_error(1555, ErrorKind::ReplayMismatch), false,
       Expect::Quarantine, 1555},
      {"mismatch with a busy code", sqlite_error(5, ErrorKind::ReplayMismatch), false, Expect::Stop,
       std::nullopt},
      {"busy recovery", sqlite_error(261), false, Expect::Stop, std::nullopt},
      {"write I/O error", sqlite_error(778), false, Expect::Stop, std::nullopt},
      {"another kind",
       QuillmereRuntimeError(ErrorKind::StorageUnavailable, "local branch is closed"), false,
       Expect::Stop, std::nullopt},
  };
  // These primary codes, among them busy, locked, out of memory, I/O error and disk full, describe
  // the machine and not the recipe. They stop the run even though a commit appears, because the
  // same recipe may well succeed later.
  for (const std::int32_t code : {5, 6, 7, 9, 10, 13, 14, 15}) {
    cases.push_back({"environmental", sqlite_error(code), true, Expect::Stop, std::nullopt});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << ": " << c.error.message());
    ScriptedReplayPort port;
    port.state = replaying("remote-1");
    port.enqueue({checked_recipe("tx-1", "INSERT INTO t VALUES (1)"),
                  checked_recipe("tx-2", "INSERT INTO t VALUES (2)")});
    port.executor = [&](const Recipe& recipe) -> Result<bool> {
      // The second recipe succeeds in each case, so its presence in the results shows whether the
      // run went on after the first one failed.
      if (recipe.transaction_id() == "tx-2") {
        port.commit_log.push_back(recipe);
        return false;
      }
      if (c.commit_appears) port.commit_log.push_back(recipe);
      return fail(c.error);
    };

    auto result = ReplayRunner::run(port, {}, false);
    if (c.expect == Expect::Stop) {
      ASSERT_FALSE(result);
      // A stop hands back the executor's error unchanged and leaves both entries queued in their
      // old order, so that a later run can start again at tx-1.
      EXPECT_EQ(result.error(), c.error);
      ASSERT_EQ(port.queue.size(), 2u);
      EXPECT_EQ(port.queue.front().recipe.transaction_id(), "tx-1");
      EXPECT_TRUE(port.quarantine.empty());
      continue;
    }
    ASSERT_TRUE(result) << error_message(result);
    if (c.expect == Expect::Complete) {
      EXPECT_EQ(result->replayed_transaction_ids, (std::vector<std::string>{"tx-1", "tx-2"}));
      EXPECT_TRUE(result->quarantined.empty());
      continue;
    }
    // An entry is reported either as replayed or as quarantined, not as both, and the one behind
    // it is still processed.
    EXPECT_EQ(result->replayed_transaction_ids, std::vector<std::string>{"tx-2"});
    ASSERT_EQ(result->quarantined.size(), 1u);
    const QuarantineRecord& record = result->quarantined[0];
    EXPECT_EQ(record.recipe.transaction_id(), "tx-1");
    // The record keeps the failure in stored form: the code text of the error kind, the unmodified
    // message and, if SQLite supplied one, the extended code.
    EXPECT_EQ(record.error_name, std::string(error_kind_code(c.error.kind())));
    EXPECT_EQ(record.error_message, c.error.message());
    EXPECT_EQ(record.error_code, c.code);
    EXPECT_EQ(result->quarantined, port.quarantine);
  }
}

TEST(ReplayRunner, MismatchIsQuarantinedWithoutAskingForTheCommit) {
  CommittingPort port;
  port.executor = [&](const Recipe& recipe) -> Result<bool> {
    // The commit is logged on purpose. If the runner asked for it after the mismatch, it would
    // find one and might complete an entry that ran under the wrong settings.
    port.commit_log.push_back(recipe);
    return fail(ErrorKind::ReplayMismatch,
                "replay connection did not reproduce the recipe's settings");
  };
  ASSERT_TRUE(ReplayRunner::run(port, {}, false));
  // Call 0 opens the run, so the range from 1 up to 6 holds five calls. The pass goes straight
  // from execute_replay to the quarantine without a second has_pending_transaction.
  const Calls first_pass(port.calls().begin() + 1, port.calls().begin() + 6);
  EXPECT_EQ(first_pass, (Calls{"rebase_state", "next_replay", "has_pending_transaction(tx-1)",
                               "execute_replay(tx-1)", "quarantine_replay(replay_mismatch)"}));
}

TEST(ReplayRunner, RecipesThatProduceNoCommitAreQuarantinedUnderTheirOwnNames) {
  ScriptedReplayPort port;
  port.state = replaying("remote-1");
  port.enqueue(
      {checked_recipe("tx-1", "BEGIN"), checked_recipe("tx-2", "UPDATE t SET v = 1 WHERE 0")});
  // The executor's result tells whether a transaction is still open. True for tx-1 leads to
  // ReplayIncompleteTransaction; false for tx-2 without a logged commit leads to ReplayNoWrite.
  port.executor = [](const Recipe& recipe) -> Result<bool> {
    return recipe.transaction_id() == "tx-1";
  };

  auto result = ReplayRunner::run(port, {}, false);
  ASSERT_TRUE(result) << error_message(result);
  EXPECT_TRUE(result->replayed_transaction_ids.empty());
  ASSERT_EQ(result->quarantined.size(), 2u);
  // No error object exists in these two cases, so the runner supplies names and messages of its
  // own and leaves the code empty.
  EXPECT_EQ(result->quarantined[0].error_name, "ReplayIncompleteTransaction");
  EXPECT_EQ(result->quarantined[0].error_message,
            "recipe completed without closing its transaction");
  EXPECT_EQ(result->quarantined[0].error_code, std::nullopt);
  EXPECT_EQ(result->quarantined[1].error_name, "ReplayNoWrite");
  EXPECT_EQ(result->quarantined[1].error_message,
            "recipe completed without producing a local commit");
  // Quarantining the last entry finishes the rebase just as completing it would.
  EXPECT_FALSE(port.state.has_value());
}

// A port that reports the completion of an entry other than the one it was asked about.
struct MisreportingPort : CommittingPort {
  // The real completion runs first and its failure is passed on, so the only thing wrong is the
  // returned identifier. The runner must compare that identifier with the entry it was working on.
  Result<TransactionId> complete_replay_commit() override {
    QM_TRY_STATUS(CommittingPort::complete_replay_commit());
    return tx("tx-9");
  }
};

TEST(ReplayRunner, BranchStatesTheRunCannotWorkWithAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ScriptedReplayPort&)> arrange;
    ErrorKind kind;
    std::string message;
  };
  // The kind depends on when the problem shows. A rebase that is absent or staged at the opening
  // read is a caller's mistake, hence ContractViolation; once the run is under way, contradictory
  // state counts as damaged data and gives Integrity.
  const std::vector<Case> cases = {
      {"no rebase", [](ScriptedReplayPort& port) { port.state.reset(); },
       ErrorKind::ContractViolation, "no durable replay is active"},
      {"a staged rebase", [](ScriptedReplayPort& port) { port.state->phase = RebasePhase::Staged; },
       ErrorKind::ContractViolation, "no durable replay is active"},
      {"a rebase without a queue", [](ScriptedReplayPort& port) { port.queue.clear(); },
       ErrorKind::Integrity, "active replay has no queued transaction"},
      {"a queue whose rebase vanished",
       [](ScriptedReplayPort& port) {
         // The hook runs ahead of each port operation, and returning nullopt lets the operation
         // proceed. Read 1 opens the run and read 2 belongs to the first pass, so the state
         // disappears while all three entries are still queued.
         port.before =
             [&port, reads = 0](
                 std::string_view operation) mutable -> std::optional<QuillmereRuntimeError> {
           if (operation == "rebase_state" && ++reads == 2) port.state.reset();
           return std::nullopt;
         };
       },
       ErrorKind::Integrity, "replay queue has no active rebase"},
      {"a remote revision that changed between passes",
       [](ScriptedReplayPort& port) {
         // The revision changes while tx-1 executes. No state read follows within that pass, so
         // the change surfaces at the start of the next one, where remote-2 no longer matches the
         // revision the run began with.
         port.executor = [&port](const Recipe& recipe) -> Result<bool> {
           port.commit_log.push_back(recipe);
           port.state->remote_revision = Digest::of("remote-2");
           return false;
         };
       },
       ErrorKind::Integrity, "durable replay identity changed while running"},
      {"a phase that went back to staged",
       [](ScriptedReplayPort& port) {
         port.before = [&port](std::string_view operation) -> std::optional<QuillmereRuntimeError> {
           // The queue starts with three entries, so a size of 2 means tx-1 is done. The opening
           // read and the first pass still see the Replaying phase, and only the second pass finds
           // it staged.
           if (operation == "rebase_state" && port.queue.size() == 2) {
             port.state->phase = RebasePhase::Staged;
           }
           return std::nullopt;
         };
       },
       ErrorKind::Integrity, "durable replay identity changed while running"},
      {"an invalid transaction identifier",
       [](ScriptedReplayPort& port) {
         // A recipe accepts this text as its identifier, so the check happens only when the runner
         // parses the identifier of the queued entry.
         port.queue.front().recipe = checked_recipe("-not-a-token", "INSERT INTO t VALUES (1)");
       },
       ErrorKind::Integrity, "replay transaction ID is invalid"},
      {"a failing port operation",
       [](ScriptedReplayPort& port) {
         port.before = [](std::string_view operation) -> std::optional<QuillmereRuntimeError> {
           // Only the commit lookup fails. Its error has to leave the run with kind and message
           // intact, neither rewrapped nor treated as a reason for quarantine.
           if (operation != "has_pending_transaction") return std::nullopt;
           return QuillmereRuntimeError(ErrorKind::StorageUnavailable, "local branch is closed");
         };
       },
       ErrorKind::StorageUnavailable, "local branch is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a port that would succeed means that the arranged change is the only cause of
    // the refusal.
    CommittingPort port;
    c.arrange(port);
    auto result = ReplayRunner::run(port, {}, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }

  MisreportingPort misreporting;
  auto result = ReplayRunner::run(misreporting, {}, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(result.error().message(), "replay completion removed another transaction");
}

// Recipes captured on one database (the local branch as it was) and replayed onto another (the
// new base), both real SQLite databases on the default VFS.
class ReplayOntoNewBaseTest : public ::testing::Test {
 protected:
  // The UNIQUE column lets a row that was fine on the origin collide on the base, and the integer
  // key records insertion order.
  static constexpr const char* kSchema = "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE)";

  // Both databases get the same table, but only the base holds the row 'remote', so the two
  // histories have diverged before any replay. These statements run outside capture and therefore
  // do not become recipes.
  void SetUp() override {
    origin_.emplace(open("origin.db"));
    base_.emplace(open("base.db"));
    for (SqliteConnection* connection : {&*origin_, &*base_}) {
      ASSERT_TRUE(connection->execute(kSchema, no_bindings()));
    }
    ASSERT_TRUE(base_->execute("INSERT INTO t(k) VALUES ('remote')", no_bindings()));
    port_.state = replaying("remote-1");
    port_.executor = SqliteReplayExecutor(*base_, base_vfs_, port_);
  }

  // GoogleTest's fatal assertions need a function that returns void. Since there is no connection
  // to return after a failure, the error is reported first and the process then aborts.
  SqliteConnection open(const std::string& name) {
    auto connection = SqliteConnection::open_with_access(
        SqliteConfig{directory_.file(name), std::nullopt}, false, false);
    if (!connection) {
      ADD_FAILURE() << error_message(connection);
      std::abort();
    }
    return std::move(*connection);
  }

  // Runs statements on the origin under capture and queues what it committed.
  void capture_on_origin(const std::vector<std::string>& sql) {
    // Statements run one at a time on the same connection, so a BEGIN and its COMMIT may be
    // separate list items and still form one captured transaction.
    for (const std::string& text : sql) {
      auto ran = execute_captured(*origin_, origin_vfs_, text, no_bindings());
      ASSERT_TRUE(ran) << text << ": " << error_message(ran);
    }
  }
  // Queues everything captured so far. The capture keeps its list afterwards, so calling this
  // twice would queue the same recipes again.
  void queue_origin_commits() { port_.enqueue(origin_vfs_.capture().commits()); }

  std::vector<std::string> base_keys() {
    // Ordering by id returns the keys in the order they were inserted, which lets the tests check
    // replay order as well as content.
    auto rows = base_->execute("SELECT k FROM t ORDER BY id", no_bindings());
    EXPECT_TRUE(rows) << error_message(rows);
    std::vector<std::string> keys;
    if (rows) {
      for (const SqliteRow& row : rows->rows) keys.push_back(*row.at(0).as_text());
    }
    return keys;
  }

  // The directory is declared first and so destroyed last, after the connections that have files
  // open in it. The counter callbacks below capture this and build the file path when they are
  // called.
  testing::TempDirectory directory_;
  std::optional<SqliteConnection> origin_;
  std::optional<SqliteConnection> base_;
  TestCaptureVfs origin_vfs_{
      [this] { return testing::database_change_counter(directory_.file("origin.db")); }};
  TestCaptureVfs base_vfs_{
      [this] { return testing::database_change_counter(directory_.file("base.db")); }};
  ScriptedReplayPort port_;
};

TEST_F(ReplayOntoNewBaseTest, CapturedTransactionsReplayAsEqualRecipes) {
  capture_on_origin({"INSERT INTO t(k) VALUES ('a')", "BEGIN", "INSERT INTO t(k) VALUES ('b')",
                     "UPDATE t SET k = 'c' WHERE k = 'b'", "COMMIT", "PRAGMA foreign_keys=ON",
                     "DELETE FROM t WHERE k = 'a'"});
  queue_origin_commits();
  const std::vector<Recipe>& captured = origin_vfs_.capture().commits();
  ASSERT_EQ(captured.size(), 3u);
  EXPECT_EQ(captured[2].settings(), std::vector<std::string>{"PRAGMA foreign_keys='ON'"});

  auto result = ReplayRunner::run(port_, {}, false);
  ASSERT_TRUE(result) << error_message(result);
  // Completion requires each replayed commit's recipe to equal the queued one.
  std::vector<std::string> ids;
  for (const Recipe& recipe : captured) ids.push_back(recipe.transaction_id());
  EXPECT_EQ(result->replayed_transaction_ids, ids);
  // The recipes captured anew on the base equal the originals although the base has different
  // content, because a recipe describes statements and outcomes and not row positions.
  EXPECT_EQ(port_.commit_log, captured);
  // The base starts with 'remote'; replay adds 'a', adds 'b' and renames it to 'c', then deletes
  // 'a', leaving 'remote' and 'c'.
  EXPECT_EQ(base_keys(), (std::vector<std::string>{"remote", "c"}));
}

TEST_F(ReplayOntoNewBaseTest, BusyDatabaseStopsTheRunAndALaterRunResumes) {
  capture_on_origin({"INSERT INTO t(k) VALUES ('a')", "INSERT INTO t(k) VALUES ('b')"});
  queue_origin_commits();
  sqlite3* other = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(directory_.file("base.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, so the replayed insert on the other connection
  // fails with SQLite code 5.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto busy = ReplayRunner::run(port_, {}, false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), ErrorKind::Sqlite);
  // The pointer check comes first because std::get throws if the error carries a different kind of
  // detail.
  ASSERT_NE(std::get_if<SqliteDetail>(&busy.error().detail()), nullptr);
  EXPECT_EQ(std::get<SqliteDetail>(busy.error().detail()).primary_code, 5);
  ASSERT_EQ(port_.queue.size(), 2u);
  EXPECT_EQ(port_.queue.front().recipe.transaction_id(), "tx-1");
  EXPECT_TRUE(port_.quarantine.empty());
  // The failed attempt must not leave a capture bracket open, or the next run would begin inside
  // the remains of this one.
  EXPECT_FALSE(base_vfs_.capture().bracket().has_value());

  // Releasing the lock is the only change before the second run. It uses the same port and queue,
  // and since tx-1 never committed, it is executed anew and not skipped.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(other);
  auto resumed = ReplayRunner::run(port_, {}, false);
  ASSERT_TRUE(resumed) << error_message(resumed);
  EXPECT_EQ(resumed->replayed_transaction_ids, (std::vector<std::string>{"tx-1", "tx-2"}));
  EXPECT_EQ(base_keys(), (std::vector<std::string>{"remote", "a", "b"}));
}

TEST_F(ReplayOntoNewBaseTest, ConstraintFailureIsQuarantinedWithItsCodeAndTheRunGoesOn) {
  // The origin has no row 'remote', so the first insert commits there, and it violates the UNIQUE
  // column only when replayed on the base.
  capture_on_origin({"INSERT INTO t(k) VALUES ('remote')", "INSERT INTO t(k) VALUES ('b')"});
  queue_origin_commits();

  auto result = ReplayRunner::run(port_, {}, false);
  ASSERT_TRUE(result) << error_message(result);
  ASSERT_EQ(result->quarantined.size(), 1u);
  const QuarantineRecord& record = result->quarantined[0];
  // The record keeps the complete recipe as captured, so nothing the user wrote is lost when it
  // cannot be applied.
  EXPECT_EQ(record.recipe, origin_vfs_.capture().commits()[0]);
  EXPECT_EQ(record.error_name, "sqlite_error");
  EXPECT_EQ(record.error_code, std::optional<std::int32_t>(2067));
  // Only the stable part of SQLite's message is matched, as the full text also holds the
  // surrounding wording.
  EXPECT_NE(record.error_message.find("UNIQUE constraint failed"), std::string::npos)
      << record.error_message;
  EXPECT_EQ(result->replayed_transaction_ids, std::vector<std::string>{"tx-2"});
  EXPECT_EQ(base_keys(), (std::vector<std::string>{"remote", "b"}));
}

TEST_F(ReplayOntoNewBaseTest, RecipesWithoutACommitAreQuarantinedAndLeaveSqliteIdle) {
  // No row has id 999, so the first recipe succeeds without changing anything. The second opens a
  // transaction and never closes it, so its insert is still uncommitted when the statements end.
  port_.enqueue({plain_recipe("tx-7", {"UPDATE t SET k = 'z' WHERE id = 999"}),
                 plain_recipe("tx-8", {"BEGIN", "INSERT INTO t(k) VALUES ('q')"})});

  auto result = ReplayRunner::run(port_, {}, false);
  ASSERT_TRUE(result) << error_message(result);
  ASSERT_EQ(result->quarantined.size(), 2u);
  EXPECT_EQ(result->quarantined[0].error_name, "ReplayNoWrite");
  EXPECT_EQ(result->quarantined[1].error_name, "ReplayIncompleteTransaction");
  // By the end of the run the open transaction is gone along with its row 'q'. Otherwise a later
  // recipe would run inside it and could commit the quarantined insert.
  EXPECT_FALSE(base_->in_transaction().value());
  EXPECT_FALSE(base_vfs_.capture().bracket().has_value());
  EXPECT_EQ(base_keys(), std::vector<std::string>{"remote"});
}

}  // namespace
}  // namespace quillmere::replay_runner_test
