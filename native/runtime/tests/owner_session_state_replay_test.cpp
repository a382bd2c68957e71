// Replay on a connection against a real branch: a writer commits local transactions, the branch is
// rebased through its own rebase operations onto a remote revision that shares the writer's first
// commit and adds a row of its own, and a second connection replays the queue as the runner's
// port: execution under capture, settings, the commit guard, outcome checks, quarantine, the
// attachment that resumes a replay and the suspension of a connection while one is incomplete.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "branch_fixtures.hpp"
#include "connection_owner_jobs.hpp"
#include "database_owner_jobs.hpp"
#include "owner_session_state.hpp"
#include "replay_fixtures.hpp"
#include "session_state_fixtures.hpp"
#include "sqlite3.h"
#include "wal_session.hpp"

namespace quillmere::owner_session_state_replay_test {
namespace {

using testing::integers;
using testing::no_params;
using testing::StateOwner;
using testing::StateSession;

// Used both for the session and for the commits that prepare() appends straight to its branch, so
// the two name the same engine profile.
constexpr SqliteEngineProfile kWal = SqliteEngineProfile::WalExclusiveV1;

// Crafted recipes never pass through a connection's capture, so the encoded parameters that go
// with the SQL have to be supplied here, even for a statement that binds nothing.
Statement statement(const std::string& sql) { return Statement{sql, no_params()}; }

// An initializer that installs `authorizer` on every SQLite connection it is run on.
class AuthorizingInitializer final : public ConnectionInitializer {
 public:
  explicit AuthorizingInitializer(SqliteAuthorizerCallback authorizer)
      : authorizer_(std::move(authorizer)) {}
  // Hands the authorizer over without moving from it, so the initializer can be run again on a
  // later SQLite connection.
  Status initialize(InitializerConnection& connection) override {
    return connection.set_authorizer(authorizer_);
  }

 private:
  SqliteAuthorizerCallback authorizer_;
};

// Each test first calls prepare(), which leaves the branch in the middle of a replay, and then
// opens connections from the session's options to run the queue by hand, through run_replay or by
// attaching. GoogleTest builds a new fixture for each test; a test that loops over cases calls
// fresh() between them.
class ReplayOnConnectionTest : public ::testing::Test {
 protected:
  // branch_ holds a client from construction on and fresh() only replaces it, so it can be
  // dereferenced without a check.
  const OwnerClient<LocalBranch>& branch() const { return *branch_; }

  // The writer creates t and u (the commit the remote shares), then runs `local`; `crafted`
  // recipes are appended as further local commits; the branch is rebased onto the remote, which
  // holds row (100, 'remote') besides the shared commit. The queue, head first.
  std::vector<TransactionId> prepare(const std::function<void(StateOwner&)>& local,
                                     const std::vector<Recipe>& crafted = {}) {
    {
      // The writer lives only in this block: it is gone before crafted commits are appended and
      // before the rebase begins.
      auto writer = StateOwner::must_start(session_->options());
      if (!writer) return {};
      // Both tables go into one batch and so into one local commit. The shared count of 2 given to
      // begin_replay below depends on that; two separate statements would make it 3.
      auto created = writer->run([](SqliteSessionState& state) {
        return state.transact({{"CREATE TABLE t(x, v)", SqliteBindings::positional()},
                               {"CREATE TABLE u(k UNIQUE)", SqliteBindings::positional()}},
                              TransactionMode::Deferred);
      });
      EXPECT_TRUE(created.has_value()) << created.error().debug_string();
      // Has to be taken after the tables exist and before `local` runs: the remote is built from
      // this image and must hold the tables but none of the rows that are to be replayed.
      shared_image = testing::branch_image(branch()).value();
      local(*writer);
    }
    // The recipes are not executed here. Each is attached to a commit with made-up page images,
    // which allows recipes that no connection would have recorded.
    for (const Recipe& recipe : crafted) {
      // Read again for each recipe, since the commit appended just before belongs to the branch by
      // then.
      const std::uint64_t pages = session_->page_count();
      // The commit takes the recipe's own transaction ID, so the ID in the queue and the one in
      // the recipe are the same.
      session_->on_branch(
          database_owner_jobs::append_commit(TransactionId::parse(recipe.transaction_id()).value(),
                                             kWal, recipe, testing::images({{0, 7}}), pages));
    }
    // The value 100 stays clear of the rows that tests write locally, so it shows in a query's
    // result whether the remote's row is there.
    const testing::RemoteRevision remote = testing::remote_revision(
        session_->directory, shared_image, "INSERT INTO t VALUES (100, 'remote')");
    // The bootstrap of the empty branch and the tables: what the remote shares.
    auto queued = testing::begin_replay(branch(), remote, 2);
    EXPECT_TRUE(queued.has_value()) << queued.error().debug_string();
    // A failure yields an empty queue here, as it does when the writer cannot start, so the size
    // check that callers make stops the test.
    return queued.value_or(std::vector<TransactionId>{});
  }

  // A connection that attaches without replaying.
  SharedConnectionOptions replayer_options() const {
    SharedConnectionOptions options = session_->options();
    // With this left on, attaching would work through the queue and leave nothing for the test to
    // step through or to hand to run_replay.
    options.resume_replay_on_attach = false;
    return options;
  }

  // A new session on a new branch, for the next case of a table.
  void fresh() {
    // The client has to be renewed together with the session, since the old one refers to the
    // previous session's branch. Connections of the previous case must be gone by now; the loops
    // ensure it by declaring them inside the loop body.
    session_ = std::make_unique<StateSession>(kWal);
    branch_ = session_->options().branch_owner;
  }

  // Declared before branch_, whose initializer reads it. Members are destroyed in reverse order,
  // so the client goes before the session.
  std::unique_ptr<StateSession> session_ = std::make_unique<StateSession>(kWal);
  std::optional<OwnerClient<LocalBranch>> branch_ = session_->options().branch_owner;
  // The database with t and u and no rows, overwritten by each prepare().
  std::vector<std::uint8_t> shared_image;
};

// Keeps the queue's order, so comparing the result with the IDs a run reports checks the order of
// replay as well as the set.
std::vector<std::string> texts(const std::vector<TransactionId>& ids) {
  std::vector<std::string> result;
  for (const TransactionId& id : ids) result.push_back(id.text());
  return result;
}

TEST_F(ReplayOnConnectionTest, AConnectionAttachingWhileAReplayIsActiveReplaysTheQueue) {
  const auto queued = prepare([](StateOwner& writer) {
    writer.must("INSERT INTO t VALUES (1, 'a')");
    writer.must("INSERT INTO t VALUES (2, 'b')");
    writer.must("BEGIN");
    writer.must("INSERT INTO t VALUES (3, 'c')");
    writer.must("INSERT INTO t VALUES (4, 'd')");
    writer.must("COMMIT");
  });
  // Two inserts in autocommit mode and one explicit transaction: four rows, but three commits and
  // so three queue entries.
  ASSERT_EQ(queued.size(), 3u);
  ASSERT_TRUE(testing::replaying(branch()));

  // Held by the test: the attachment, and with it the replay, waits for it.
  auto held = session_->materialization_lock->lock("SQLite materialization");
  ASSERT_TRUE(held);
  // Starting has to happen on another thread, since it blocks on the lock this test holds. Without
  // std::launch::async the future could be deferred: wait_for would then not report a timeout, and
  // nothing would run until get().
  auto started =
      std::async(std::launch::async, [&] { return StateOwner::start(session_->options()); });
  // A timeout is the expected answer. A slow machine cannot make this check fail wrongly, because
  // the start cannot finish while the lock is held.
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(testing::replaying(branch()));
  // Must come before get(), or the two threads would wait for each other forever.
  held->release();
  auto replayer = started.get();
  ASSERT_TRUE(replayer.has_value()) << replayer.error().debug_string();

  EXPECT_FALSE(testing::replaying(branch()));
  // Replay leaves the transactions as pending local commits with their old IDs in their old order,
  // now on top of the remote's row.
  EXPECT_EQ(testing::pending_transaction_ids(branch()), texts(queued));
  EXPECT_TRUE(testing::quarantines(branch()).empty());
  EXPECT_EQ(integers(replayer->must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{1, 2, 3, 4, 100}));
}

TEST_F(ReplayOnConnectionTest, AnEntryWhoseCommitExistsIsCompletedWithoutExecutingAgain) {
  const auto queued = prepare([](StateOwner& writer) {
    writer.must("INSERT INTO t VALUES (1, 'a')");
    writer.must("INSERT INTO t VALUES (2, 'b')");
  });
  ASSERT_EQ(queued.size(), 2u);
  auto replayer = StateOwner::must_start(replayer_options());
  ASSERT_TRUE(replayer);
  // The head's replay committed, and then the run was cut short before the entry was removed.
  auto executed = replayer->run([](SqliteSessionState& state) -> Result<bool> {
    // Does only the first half of an entry's work. Without complete_replay_commit the entry stays
    // at the head of the queue although its commit is already there.
    auto head = state.next_replay();
    if (!head) return std::unexpected(std::move(head).error());
    return state.execute_replay((*head)->recipe);
  });
  ASSERT_TRUE(executed.has_value()) << executed.error().debug_string();
  EXPECT_FALSE(*executed);
  EXPECT_TRUE(testing::replaying(branch()));

  auto result = replayer->run(connection_owner_jobs::run_replay({}, false));
  ASSERT_TRUE(result.has_value()) << result.error().debug_string();
  // The head is reported as replayed too, although this run only had to complete it.
  EXPECT_EQ(result->replayed_transaction_ids, texts(queued));
  EXPECT_FALSE(testing::replaying(branch()));
  // t has no unique column, so a second execution would not fail but would show up as a second row
  // with x = 1.
  EXPECT_EQ(integers(replayer->must("SELECT count(*) FROM t WHERE x = 1")),
            std::vector<std::int64_t>{1});
  // Rows 1 and 2 from the queue and row 100 from the remote.
  EXPECT_EQ(integers(replayer->must("SELECT count(*) FROM t")), std::vector<std::int64_t>{3});
}

TEST_F(ReplayOnConnectionTest, RecipesThatCannotReplayAreQuarantinedAndTheRunGoesOn) {
  // Builds a recipe with one INSERT for each outcome given, numbered from 20: two outcomes give
  // rows 20 and 21. The statement and outcome lists thus have equal lengths.
  auto checked = [](const std::string& id, std::vector<StatementOutcome> outcomes,
                    std::optional<std::string> context) {
    std::vector<Statement> statements;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      statements.push_back(statement("INSERT INTO t VALUES (" + std::to_string(20 + i) + ", 'q')"));
    }
    return Recipe::checked(id, std::move(statements), std::move(outcomes), std::move(context))
        .value();
  };
  // Describes a statement that got as far as stepping and was not read-only, the observation that
  // goes with the non-replayable outcome below.
  ExecutionObservation stepped;
  stepped.phase = ExecutionPhase::Step;
  stepped.step_entered = true;
  stepped.readonly = false;
  // Only the two ends of the message are compared, which leaves out the rendered observation in
  // the middle. An empty message_end matches any message.
  struct Case {
    std::string name;
    Recipe recipe;
    std::string message_start;
    std::string message_end;
  };
  // In the first case there is no BEGIN, so the INSERT of row 10 would commit by itself while row
  // 11 is still to come; the commit guard refuses that. The other two carry their obstacle in the
  // recipe: a connection context, and an outcome marked as non-replayable.
  const std::vector<Case> cases = {
      {"a commit before the last statement",
       Recipe::create("guarded", {statement("INSERT INTO t VALUES (10, 'q')"),
                                  statement("INSERT INTO t VALUES (11, 'q')")})
           .value(),
       "statement 0: expected=none; actual=", "; commit_guard=true"},
      {"a connection context",
       checked("context", {StatementOutcome::physical_commit()}, "a TEMP schema change"),
       "unreplayable connection context: a TEMP schema change", ""},
      {"a statement that could not be replayed",
       checked("unreplayable",
               {StatementOutcome::non_replayable(stepped, "host failed"),
                StatementOutcome::physical_commit()},
               std::nullopt),
       "statement 0: expected=", "; actual=not executed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The crafted recipe is appended after the local insert, so queued[0] is a sound entry and
    // queued[1] the one to be quarantined.
    const auto queued = prepare(
        [](StateOwner& writer) { writer.must("INSERT INTO t VALUES (1, 'before')"); }, {c.recipe});
    ASSERT_EQ(queued.size(), 2u);
    auto replayer = StateOwner::must_start(replayer_options());
    ASSERT_TRUE(replayer);
    auto result = replayer->run(connection_owner_jobs::run_replay({}, false));
    ASSERT_TRUE(result.has_value()) << result.error().debug_string();
    EXPECT_EQ(result->replayed_transaction_ids, std::vector<std::string>{queued[0].text()});
    ASSERT_EQ(result->quarantined.size(), 1u);
    const QuarantineRecord& record = result->quarantined[0];
    // The record keeps the whole recipe, not just its ID.
    EXPECT_EQ(record.recipe, c.recipe);
    EXPECT_EQ(record.error_name, "replay_mismatch");
    EXPECT_TRUE(record.error_message.starts_with(c.message_start)) << record.error_message;
    EXPECT_TRUE(record.error_message.ends_with(c.message_end)) << record.error_message;
    EXPECT_EQ(record.error_code, std::nullopt);
    EXPECT_EQ(testing::quarantines(branch()).size(), 1u);
    // Quarantine takes the entry off the queue as well, so the replay ends instead of stopping at
    // it.
    EXPECT_FALSE(testing::replaying(branch()));
    // Nothing of the quarantined recipe was kept.
    EXPECT_EQ(integers(replayer->must("SELECT x FROM t ORDER BY x")),
              (std::vector<std::int64_t>{1, 100}));
  }
}

TEST_F(ReplayOnConnectionTest, ARecordedConstraintFailureReplaysTheSameFailureAndGoesOn) {
  const auto queued = prepare([](StateOwner& writer) {
    // This commit is replayed first and puts the 1 back into u, so the duplicate in the next entry
    // meets the same constraint again.
    writer.must("INSERT INTO u VALUES (1)");
    writer.must("BEGIN");
    // Uses execute because the failure is wanted. The constraint failure undoes only this
    // statement; the transaction stays open and its recipe covers the failure together with what
    // follows.
    auto duplicate = writer.execute("INSERT INTO u VALUES (1)");
    // ASSERT leaves only this lambda, not the test. The transaction would then never commit, and
    // the queue size check below would stop the test.
    ASSERT_FALSE(duplicate.has_value());
    writer.must("INSERT INTO t VALUES (5, 'after the failure')");
    writer.must("COMMIT");
  });
  ASSERT_EQ(queued.size(), 2u);
  auto replayer = StateOwner::must_start(replayer_options());
  ASSERT_TRUE(replayer);
  auto result = replayer->run(connection_owner_jobs::run_replay({}, false));
  ASSERT_TRUE(result.has_value()) << result.error().debug_string();
  EXPECT_EQ(result->replayed_transaction_ids, texts(queued));
  EXPECT_TRUE(result->quarantined.empty());
  EXPECT_EQ(integers(replayer->must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{5, 100}));
}

TEST_F(ReplayOnConnectionTest, SqliteIsReopenedOnlyForOtherSettingsAndGivesBackItsOwnAfterwards) {
  const auto queued = prepare([](StateOwner& writer) {
    writer.must("INSERT INTO t VALUES (1, 'a')");
    // Changes no data and so makes no commit: three statements give two queue entries, and the
    // setting travels in the second one's recipe.
    writer.must("PRAGMA foreign_keys = 1");
    writer.must("INSERT INTO t VALUES (2, 'b')");
  });
  ASSERT_EQ(queued.size(), 2u);
  auto replayer = StateOwner::must_start(replayer_options());
  ASSERT_TRUE(replayer);

  // The head runs the connection's own (empty) settings: SQLite stays open, so its count of
  // changes goes on. The second recipe carries foreign_keys: SQLite is opened afresh for it.
  auto counts = replayer->run([](SqliteSessionState& state) -> Result<std::vector<int>> {
    std::vector<int> changes;
    // The handle is fetched again for each reading, since opening SQLite afresh replaces it and an
    // old pointer would dangle.
    changes.push_back(sqlite3_total_changes(state.connection()->handle()));
    for (int i = 0; i < 2; ++i) {
      auto head = state.next_replay();
      if (!head) return std::unexpected(std::move(head).error());
      // Checks the test's own premise: without recorded settings there would be no reason to
      // reopen, and the counts below would prove nothing.
      if (i == 1 && (*head)->recipe.settings().empty()) {
        return fail(ErrorKind::InternalFailure, "the second recipe carries no settings");
      }
      auto executed = state.execute_replay((*head)->recipe);
      if (!executed) return std::unexpected(std::move(executed).error());
      // Takes the entry off the queue, so the next round's next_replay returns the second recipe.
      auto completed = state.complete_replay_commit();
      if (!completed) return std::unexpected(std::move(completed).error());
      changes.push_back(sqlite3_total_changes(state.connection()->handle()));
    }
    return changes;
  });
  ASSERT_TRUE(counts.has_value()) << counts.error().debug_string();
  // sqlite3_total_changes counts from the opening of a connection, and each recipe inserts one
  // row. With a first reading of n the readings are n, n + 1 and then 1, as a new connection
  // starts from zero; had SQLite stayed open, the last would be n + 2.
  EXPECT_EQ((*counts)[1], (*counts)[0] + 1);
  EXPECT_EQ((*counts)[2], 1);
  // Stepping by hand leaves the last recipe's setting in force. A whole run_replay gives the
  // connection its own settings back, as the test AfterARunTheConnectionRunsItsOwnSettingsAgain
  // checks.
  EXPECT_EQ(integers(replayer->must("PRAGMA foreign_keys")), std::vector<std::int64_t>{1});
}

// The page cache the library gives every connection is no setting: a recipe written under it
// carries none and replays under it, and one written under a cache its connection chose replays
// with exactly the recorded settings and that cache.
TEST_F(ReplayOnConnectionTest, TheLibrarysPageCacheEntersNoRecipeAndARecordedCacheReplaysExactly) {
  const auto queued = prepare([](StateOwner& writer) {
    writer.must("INSERT INTO t VALUES (1, 'a')");
    writer.must("PRAGMA cache_size = -2000");
    writer.must("INSERT INTO t VALUES (2, 'b')");
  });
  ASSERT_EQ(queued.size(), 2u);
  auto replayer = StateOwner::must_start(replayer_options());
  ASSERT_TRUE(replayer);
  // SQLite reads a negative cache_size as KiB and a positive one as pages, hence the minus sign.
  const std::vector<std::int64_t> library_cache = {-SqliteConnection::kDefaultPageCacheKib};
  EXPECT_EQ(integers(replayer->must("PRAGMA cache_size")), library_cache);

  // What one recipe recorded and what the connection ran with, sampled between execute_replay and
  // complete_replay_commit.
  struct Replayed {
    std::vector<std::string> recipe_settings;
    std::vector<std::string> connection_settings;
    std::int64_t cache = 0;
  };
  auto replayed = replayer->run([](SqliteSessionState& state) -> Result<std::vector<Replayed>> {
    std::vector<Replayed> seen;
    for (std::size_t i = 0; i < 2; ++i) {
      auto head = state.next_replay();
      // next_replay can also succeed without an entry, when the queue is empty, so both the result
      // and what it holds are checked before the recipe is used.
      if (!head || !*head) return fail(ErrorKind::InternalFailure, "the queue ended early");
      auto executed = state.execute_replay((*head)->recipe);
      if (!executed) return std::unexpected(std::move(executed).error());
      // Asked on the raw handle, not through a statement of the state, so the reading takes place
      // inside the replay step with its settings still in force.
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(state.connection()->handle(), "PRAGMA cache_size", -1, &statement,
                         nullptr);
      const bool row = sqlite3_step(statement) == SQLITE_ROW;
      // The column has to be read before sqlite3_finalize, which ends the life of the row. The 0
      // for a missing row matches neither expected cache size.
      seen.push_back({(*head)->recipe.settings(), state.connection()->rendered_settings(),
                      row ? sqlite3_column_int64(statement, 0) : 0});
      sqlite3_finalize(statement);
      auto completed = state.complete_replay_commit();
      if (!completed) return std::unexpected(std::move(completed).error());
    }
    return seen;
  });
  ASSERT_TRUE(replayed.has_value()) << replayed.error().debug_string();
  EXPECT_TRUE((*replayed)[0].recipe_settings.empty());
  EXPECT_TRUE((*replayed)[0].connection_settings.empty());
  EXPECT_EQ((*replayed)[0].cache, library_cache[0]);
  // A recipe holds the setting in rendered form, with the value quoted, not the text the writer
  // typed.
  const std::vector<std::string> recorded = {"PRAGMA cache_size='-2000'"};
  EXPECT_EQ((*replayed)[1].recipe_settings, recorded);
  EXPECT_EQ((*replayed)[1].connection_settings, recorded);
  EXPECT_EQ((*replayed)[1].cache, -2000);
}

TEST_F(ReplayOnConnectionTest, AfterARunTheConnectionRunsItsOwnSettingsAgain) {
  const auto queued = prepare([](StateOwner& writer) {
    writer.must("PRAGMA foreign_keys = 1");
    writer.must("INSERT INTO t VALUES (2, 'b')");
  });
  ASSERT_EQ(queued.size(), 1u);
  auto replayer = StateOwner::must_start(replayer_options());
  ASSERT_TRUE(replayer);
  // A setting of the replaying connection's own that differs from the recipe's, so the run has
  // something to put aside and bring back.
  replayer->must("PRAGMA cache_size = 123");
  auto result = replayer->run(connection_owner_jobs::run_replay({}, false));
  ASSERT_TRUE(result.has_value()) << result.error().debug_string();
  EXPECT_EQ(result->replayed_transaction_ids, texts(queued));
  // Neither side leaks: the recipe's foreign_keys is off again, and the connection's cache_size of
  // 123 is back.
  EXPECT_EQ(integers(replayer->must("PRAGMA foreign_keys")), std::vector<std::int64_t>{0});
  EXPECT_EQ(integers(replayer->must("PRAGMA cache_size")), std::vector<std::int64_t>{123});
  EXPECT_TRUE(replayer
                  ->run([](SqliteSessionState& state) -> Result<bool> {
                    return state.owned_settings_active();
                  })
                  .value());
}

TEST_F(ReplayOnConnectionTest, SettingsTheConnectionCannotApplyQuarantineOrStopTheRun) {
  // The INSERT and its outcome would replay without trouble, so only the setting decides what
  // happens to this recipe.
  const Recipe with_settings =
      Recipe::checked("settings", {statement("INSERT INTO t VALUES (30, 's')")},
                      {StatementOutcome::physical_commit()}, std::nullopt)
          .value()
          .with_settings({"PRAGMA cache_size='77'"})
          .value();
  struct Case {
    std::string name;
    std::function<SqliteAuthorizerDecision()> decide;
    bool quarantined;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a setting SQLite refuses to prepare", [] { return SqliteAuthorizerDecision::Deny; }, true,
       "replay could not apply the recipe's settings: "},
      {"a setting SQLite ignores", [] { return SqliteAuthorizerDecision::Ignore; }, true,
       "replay connection did not reproduce the recipe's settings"},
      {"a setting whose check fails outside SQLite",
       []() -> SqliteAuthorizerDecision { throw std::runtime_error("authorizer failed"); }, false,
       "application SQLite authorizer panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // No local work here: the crafted recipe is the whole queue.
    ASSERT_EQ(prepare([](StateOwner&) {}, {with_settings}).size(), 1u);
    SharedConnectionOptions options = replayer_options();
    options.initializer = std::make_unique<AuthorizingInitializer>(
        [decide = c.decide](std::int32_t action, std::string_view, std::string_view value,
                            std::string_view, std::string_view) {
          return action == SQLITE_PRAGMA && value == "77" ? decide()
                                                          : SqliteAuthorizerDecision::Allow;
        });
    auto replayer = StateOwner::must_start(std::move(options));
    ASSERT_TRUE(replayer);
    auto result = replayer->run(connection_owner_jobs::run_replay({}, false));
    if (!c.quarantined) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.message);
      // The entry is neither removed nor quarantined, so a later run can still take it.
      EXPECT_TRUE(testing::replaying(branch()));
      EXPECT_TRUE(testing::quarantines(branch()).empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().debug_string();
    ASSERT_EQ(result->quarantined.size(), 1u);
    EXPECT_EQ(result->quarantined[0].error_name, "replay_mismatch");
    EXPECT_TRUE(result->quarantined[0].error_message.starts_with(c.message))
        << result->quarantined[0].error_message;
    EXPECT_FALSE(testing::replaying(branch()));
  }
}

TEST_F(ReplayOnConnectionTest, DurableReplayRequiresACapture) {
  const auto queued =
      prepare([](StateOwner& writer) { writer.must("INSERT INTO t VALUES (1, 'a')"); });
  ASSERT_EQ(queued.size(), 1u);
  SharedConnectionOptions options = replayer_options();
  // Nothing below runs an SQL statement through the state, so the connection stays unattached and
  // has no capture to record the replayed commit.
  options.lazy_attach = true;
  auto never_attached = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(never_attached);
  auto executed = never_attached->run([](SqliteSessionState& state) -> Result<bool> {
    auto head = state.next_replay();
    if (!head) return std::unexpected(std::move(head).error());
    return state.execute_replay((*head)->recipe);
  });
  testing::expect_error(executed, ErrorKind::ContractViolation,
                        "durable replay requires captured SQLite I/O");
  // The refusal leaves the queue as it was.
  EXPECT_TRUE(testing::replaying(branch()));
}

TEST_F(ReplayOnConnectionTest, AFailedResumptionSuspendsAndTheNextStatementReattachesAndReplays) {
  const auto queued = prepare([](StateOwner& writer) {
    writer.must("INSERT INTO t VALUES (1, 'a')");
    writer.must("INSERT INTO t VALUES (2, 'b')");
  });
  ASSERT_EQ(queued.size(), 2u);
  // Shared with the authorizer, which outlives this statement inside the connection; atomic, so
  // the test can flip it whichever thread the authorizer is called on.
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  SharedConnectionOptions options = session_->options();
  // Puts off the attachment, and the replay that comes with it, until the first statement.
  // Otherwise the refused insert would already make must_start fail.
  options.lazy_attach = true;
  options.initializer = std::make_unique<AuthorizingInitializer>(
      [refuse](std::int32_t action, std::string_view, std::string_view, std::string_view,
               std::string_view) {
        // Only inserts are refused. The SELECT below inserts nothing itself, so its failure can
        // only come from the replay that has to run before it.
        if (action == SQLITE_INSERT && refuse->load()) throw std::runtime_error("not now");
        return SqliteAuthorizerDecision::Allow;
      });
  auto connection = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(connection);

  auto first = connection->execute("SELECT count(*) FROM t");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "application SQLite authorizer panicked");
  // Only the index of the active alternative is taken out of the state. Comparing it with the
  // index of a variant built from the expected alternative avoids relying on their order.
  const auto phase = [&] {
    return connection
        ->run([](SqliteSessionState& state) -> Result<std::size_t> {
          return state.attachment().index();
        })
        .value();
  };
  EXPECT_TRUE(phase() == AttachmentState(AttachmentSuspended{}).index());
  EXPECT_TRUE(testing::replaying(branch()));

  // Nothing else is done to recover: the next statement finds the connection suspended, attaches
  // again and replays both entries before it reads.
  refuse->store(false);
  EXPECT_EQ(integers(connection->must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{1, 2, 100}));
  EXPECT_TRUE(phase() == AttachmentState(AttachmentAttached{}).index());
  EXPECT_FALSE(testing::replaying(branch()));
  EXPECT_EQ(testing::pending_transaction_ids(branch()), texts(queued));
}

TEST_F(ReplayOnConnectionTest, SuspensionLeavesReadersAndUnattachedConnectionsAlone) {
  ASSERT_EQ(
      prepare([](StateOwner& writer) { writer.must("INSERT INTO t VALUES (1, 'a')"); }).size(), 1u);
  // The three connections differ only in how they are attached: one read-only, one not yet
  // attached, one attached for writing. Only the last can be suspended.
  SharedConnectionOptions reader_options = replayer_options();
  reader_options.read_only = true;
  SharedConnectionOptions lazy_options = replayer_options();
  lazy_options.lazy_attach = true;
  auto reader = StateOwner::must_start(std::move(reader_options));
  auto lazy = StateOwner::must_start(std::move(lazy_options));
  auto writer = StateOwner::must_start(replayer_options());
  ASSERT_TRUE(reader && lazy && writer);

  const auto suspend_and_phase = [&](StateOwner& owner) {
    // The call succeeds even where it leaves the connection as it is, so the phase has to be
    // looked at separately.
    EXPECT_TRUE(owner.run(
        connection_owner_jobs::suspend_for_incomplete_replay(session_->materialization_lock)));
    return owner
        .run([](SqliteSessionState& state) -> Result<std::size_t> {
          return state.attachment().index();
        })
        .value();
  };
  EXPECT_EQ(suspend_and_phase(*reader), AttachmentState(AttachmentAttached{}).index());
  EXPECT_EQ(suspend_and_phase(*lazy), AttachmentState(AttachmentPending{}).index());
  EXPECT_EQ(suspend_and_phase(*writer), AttachmentState(AttachmentSuspended{}).index());
  // Suspending does not touch the queue. The writer was opened with resume_replay_on_attach off,
  // yet the statement below, which reattaches it after the suspension, replays the entry.
  EXPECT_TRUE(testing::replaying(branch()));
  // The suspended writer replays as it reattaches.
  EXPECT_EQ(integers(writer->must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{1, 100}));
  EXPECT_FALSE(testing::replaying(branch()));
}

}  // namespace
}  // namespace quillmere::owner_session_state_replay_test
