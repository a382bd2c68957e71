// Statements and batch transactions on a connection's state, in both profiles, against a real
// branch: what commits becomes a local commit that survives closing and reopening the branch, and
// what fails commits nothing, also when SQLite prepared a statement again because another
// connection had changed the schema.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "branch_fixtures.hpp"
#include "owner_session_state.hpp"
#include "recycled_vectors.hpp"
#include "session_state_fixtures.hpp"
#include "sql.hpp"
#include "statement_batch.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_session_state_statements_test {
namespace {

using testing::integers;
using testing::StateOwner;
using testing::StateSession;

SqliteBindings one(std::int64_t value) {
  return SqliteBindings::positional({SqliteValue::integer(value)});
}

// A statement as a recipe records it.
Statement recorded(std::string sql, const SqliteBindings& bindings) {
  auto parameters = encode_bindings(bindings);
  EXPECT_TRUE(parameters);
  return Statement{std::move(sql), parameters.value_or(std::vector<std::uint8_t>{})};
}

class SessionStateStatements : public ::testing::TestWithParam<SqliteEngineProfile> {};

Result<SqliteRows> transact(StateOwner& owner, std::vector<StatementCall> calls,
                            TransactionMode mode) {
  return owner.run([calls = std::move(calls), mode](SqliteSessionState& state) {
    return state.transact(calls, mode);
  });
}

TEST_P(SessionStateStatements, CommittedStatementsBecomeLocalCommitsThatSurviveAReopen) {
  StateSession session(GetParam());
  {
    auto owner = StateOwner::must_start(session.options());
    ASSERT_TRUE(owner);
    std::uint64_t commits = session.pending_commits();

    owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY)");
    EXPECT_EQ(session.pending_commits(), ++commits);
    owner->must("INSERT INTO t VALUES (?)", one(1));
    EXPECT_EQ(session.pending_commits(), ++commits);

    owner->must("BEGIN");
    owner->must("INSERT INTO t VALUES (?)", one(2));
    owner->must("INSERT INTO t VALUES (?)", one(3));
    EXPECT_EQ(session.pending_commits(), commits);  // nothing before COMMIT
    owner->must("COMMIT");
    EXPECT_EQ(session.pending_commits(), ++commits);

    std::int64_t next = 4;
    for (const TransactionMode mode :
         {TransactionMode::Deferred, TransactionMode::Immediate, TransactionMode::Exclusive}) {
      SCOPED_TRACE(static_cast<int>(mode));
      auto rows = transact(*owner,
                           {{"INSERT INTO t VALUES (?)", one(next)},
                            {"INSERT INTO t VALUES (?)", one(next + 1)},
                            {"SELECT count(*) FROM t", SqliteBindings::positional()}},
                           mode);
      ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
      EXPECT_EQ(integers(*rows), std::vector<std::int64_t>{next + 1});
      EXPECT_EQ(session.pending_commits(), ++commits);
      next += 2;
    }
    ASSERT_TRUE(owner->close());
  }

  session.reopen();
  EXPECT_EQ(session.query_image("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto reopened = StateOwner::must_start(session.options());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(integers(reopened->must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A bulk transaction leaves its statements' storage for the next one, but not past the session.
TEST_P(SessionStateStatements, StorageKeptForTheNextBulkTransactionIsFreedWhenTheSessionCloses) {
  StateSession session(GetParam());
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY)");
  const std::size_t bulk = RecycledVectors<Statement>::kMinimumBytes / sizeof(Statement) + 1;
  std::vector<StatementCall> calls;
  calls.reserve(bulk);
  for (std::size_t i = 0; i < bulk; ++i) {
    calls.push_back({"INSERT INTO t VALUES (?)", one(static_cast<std::int64_t>(i))});
  }
  auto rows = transact(*owner, std::move(calls), TransactionMode::Immediate);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  EXPECT_GT(RecycledVectors<Statement>::kept_bytes(), 0u);

  ASSERT_TRUE(owner->close());
  EXPECT_EQ(RecycledVectors<Statement>::kept_bytes(), 0u);
  EXPECT_EQ(RecycledVectors<StatementOutcome>::kept_bytes(), 0u);
}

TEST_P(SessionStateStatements, AFailedBatchRollsBackAndCommitsNothing) {
  StateSession session(GetParam());
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY)");
  owner->must("INSERT INTO t VALUES (1)");
  const std::uint64_t commits = session.pending_commits();

  auto failed = transact(*owner,
                         {{"INSERT INTO t VALUES (2)", SqliteBindings::positional()},
                          {"INSERT INTO t VALUES (1)", SqliteBindings::positional()}},
                         TransactionMode::Immediate);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(session.pending_commits(), commits);
  EXPECT_TRUE(owner->run([](SqliteSessionState& state) { return state.require_quiescent(); }));
  EXPECT_EQ(integers(owner->must("SELECT x FROM t")), std::vector<std::int64_t>{1});

  // A failed statement inside an open transaction leaves it open and usable.
  owner->must("BEGIN");
  EXPECT_FALSE(owner->execute("INSERT INTO t VALUES (1)").has_value());
  owner->must("INSERT INTO t VALUES (5)");
  owner->must("COMMIT");
  EXPECT_EQ(session.pending_commits(), commits + 1);
  EXPECT_EQ(integers(owner->must("SELECT x FROM t ORDER BY x")), (std::vector<std::int64_t>{1, 5}));
}

TEST_P(SessionStateStatements, AStatementAttachesALazyConnection) {
  StateSession session(GetParam());
  SharedConnectionOptions options = session.options();
  options.lazy_attach = true;
  auto owner = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(owner);
  auto pending = owner->run([](SqliteSessionState& state) -> Result<bool> {
    return std::holds_alternative<AttachmentPending>(state.attachment());
  });
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(*pending);
  auto rows = transact(*owner, {{"SELECT 41 + 1", SqliteBindings::positional()}},
                       TransactionMode::Deferred);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  EXPECT_EQ(integers(*rows), std::vector<std::int64_t>{42});
  EXPECT_TRUE(owner->run([](SqliteSessionState& state) -> Result<bool> { return state.attached(); })
                  .value_or(false));
}

// ---- Statements SQLite prepares again after another connection changed the schema ---------------

// The newest local commit's recipe; none when the branch holds no unpublished commit.
std::optional<Recipe> newest_recipe(const StateSession& session) {
  return session.on_branch([](LocalBranch& branch) -> Result<std::optional<Recipe>> {
    auto commits = branch.pending_commits();
    if (!commits) return std::unexpected(std::move(commits).error());
    if (commits->empty()) return std::nullopt;
    auto recipe = branch.read_recipe(commits->back());
    if (!recipe) return std::unexpected(std::move(recipe).error());
    return **recipe;
  });
}

// The newest local commit's recipe is `expected`, each statement observed and the last the commit.
void expect_newest_recipe(const StateSession& session, const std::vector<Statement>& expected) {
  const std::optional<Recipe> recipe = newest_recipe(session);
  ASSERT_TRUE(recipe.has_value());
  EXPECT_EQ(recipe->statements(), expected);
  ASSERT_TRUE(recipe->outcomes().has_value());
  const std::vector<StatementOutcome>& outcomes = *recipe->outcomes();
  ASSERT_EQ(outcomes.size(), expected.size());
  for (std::size_t i = 0; i + 1 < outcomes.size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<StatementOutcome::Observed>(outcomes[i].value))
        << i << ": " << outcomes[i].debug_string();
  }
  EXPECT_TRUE(outcomes.back().is_physical_commit());
}

// ---- Reads before a write ------------------------------------------------------------------------

// One statement of a read-then-write sequence: `busy_first`, it first meets another connection's
// exclusive lock, fails busy, and is run again once the lock is gone.
struct SequenceStep {
  std::string sql;
  SqliteBindings bindings;
  bool busy_first = false;
};

struct ReadThenWriteCase {
  std::string name;
  std::vector<SequenceStep> steps;
  // The newest local commit's statements afterwards.
  std::vector<Statement> recipe;
};

// A read in autocommit mode leaves nothing in the next transaction's recipe. Whether the read ran
// in autocommit mode, inside the transaction, or failed busy and ran again, the transaction that
// writes records each statement of its own, bindings and all, with an outcome each.
TEST_P(SessionStateStatements, AReadBeforeAWriteIsRecordedExactlyWhenItsTransactionKeepsIt) {
  const SqliteBindings none = SqliteBindings::positional();
  const std::string read = "SELECT v FROM t WHERE x = ?1";
  const std::string write = "INSERT INTO t VALUES (?1, 'new')";
  const std::vector<ReadThenWriteCase> cases = {
      {"a read then a write in autocommit mode",
       {{read, one(1)}, {write, one(2)}},
       {recorded(write, one(2))}},
      {"BEGIN, a read, a write, COMMIT",
       {{"BEGIN", none}, {read, one(1)}, {write, one(2)}, {"COMMIT", none}},
       {recorded("BEGIN", none), recorded(read, one(1)), recorded(write, one(2)),
        recorded("COMMIT", none)}},
      {"a read in autocommit mode that opens nothing, then a transaction",
       {{read, one(1)}, {"BEGIN", none}, {write, one(2)}, {read, one(2)}, {"COMMIT", none}},
       {recorded("BEGIN", none), recorded(write, one(2)), recorded(read, one(2)),
        recorded("COMMIT", none)}},
      {"a read in autocommit mode that fails busy and is retried, then a write",
       {{read, one(1), true}, {write, one(2)}},
       {recorded(write, one(2))}},
      {"BEGIN, a read that fails busy and is retried, a write, COMMIT",
       {{"BEGIN", none}, {read, one(1), true}, {write, one(2)}, {"COMMIT", none}},
       {recorded("BEGIN", none), recorded(read, one(1)), recorded(write, one(2)),
        recorded("COMMIT", none)}},
  };
  for (const ReadThenWriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    StateSession session(GetParam());
    auto owner = StateOwner::must_start(session.options());
    auto other = StateOwner::must_start(session.options());
    ASSERT_TRUE(owner && other);
    owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)");
    owner->must("INSERT INTO t VALUES (1, 'old')");
    const std::uint64_t commits = session.pending_commits();

    for (const SequenceStep& step : c.steps) {
      if (step.busy_first) {
        other->must("BEGIN EXCLUSIVE");
        auto busy = owner->execute(step.sql, step.bindings);
        other->must("ROLLBACK");
        // Another connection's exclusive lock keeps readers out only with a rollback journal; in
        // WAL mode the read simply ran.
        if (GetParam() == SqliteEngineProfile::WalExclusiveV1 && busy.has_value()) continue;
        ASSERT_FALSE(busy.has_value());
        const auto* detail = std::get_if<SqliteDetail>(&busy.error().detail());
        ASSERT_NE(detail, nullptr) << busy.error().debug_string();
        EXPECT_EQ(detail->primary_code, SQLITE_BUSY);
      }
      owner->must(step.sql, step.bindings);
    }

    EXPECT_EQ(session.pending_commits(), commits + 1);
    expect_newest_recipe(session, c.recipe);
    EXPECT_EQ(integers(owner->must("SELECT x FROM t ORDER BY x")),
              (std::vector<std::int64_t>{1, 2}));
  }
}

// Consecutive batches on one connection, a large one before a small one and a small one before a
// large one: each local commit's recipe holds its own statements and outcomes, none of an earlier
// batch's and none left empty, whatever room the capture made for the batch before.
TEST_P(SessionStateStatements, EachBatchCommitsARecipeOfOnlyItsOwnStatements) {
  StateSession session(GetParam());
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY)");
  std::int64_t next = 1;
  for (const std::size_t inserts : {std::size_t{5}, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(inserts);
    std::vector<StatementCall> calls;
    std::vector<Statement> expected{recorded("BEGIN IMMEDIATE", SqliteBindings::positional())};
    for (std::size_t i = 0; i < inserts; ++i, ++next) {
      calls.push_back({"INSERT INTO t VALUES (?1)", one(next)});
      expected.push_back(recorded("INSERT INTO t VALUES (?1)", one(next)));
    }
    expected.push_back(recorded("COMMIT", SqliteBindings::positional()));
    auto rows = transact(*owner, std::move(calls), TransactionMode::Immediate);
    ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();

    expect_newest_recipe(session, expected);
  }
}

// The calls as a host hands them over, no bindings as an empty slice.
StatementBatch host_batch(const std::vector<StatementCall>& calls) {
  StatementBatch batch;
  for (const StatementCall& call : calls) {
    const bool none = call.bindings.size() == 0 && !call.bindings.is_named();
    const std::vector<std::uint8_t> bindings =
        none ? std::vector<std::uint8_t>{} : encode_bindings(call.bindings).value();
    batch.add(call.sql, bindings);
  }
  return batch;
}

// Host batches one after another on one connection: a long batch of long texts and bindings,
// short ones after it, a batch that fails midway, named bindings. Each local commit's recipe
// holds exactly its own statements and outcomes, no text or byte of an earlier batch's.
TEST_P(SessionStateStatements, EachHostBatchCommitsARecipeOfExactlyItsOwnStatements) {
  StateSession session(GetParam());
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY, label TEXT)");

  const auto labelled = [](std::int64_t x, std::string label) -> StatementCall {
    return {"INSERT INTO t(x, label) VALUES (?, ?) -- a text longer than any that follows",
            SqliteBindings::positional(
                {SqliteValue::integer(x), SqliteValue::text(std::move(label))})};
  };
  const auto bare = [](std::int64_t x) -> StatementCall {
    return {"INSERT INTO t(x) VALUES (?)", one(x)};
  };
  const StatementCall remove{"DELETE FROM t WHERE x = 1", SqliteBindings::positional()};
  SqliteBindings::Named named;
  named.emplace(":x", SqliteValue::integer(900));
  named.emplace(":label", SqliteValue::text("named"));
  struct BatchCase {
    std::string name;
    std::vector<StatementCall> calls;
    bool commits;
  };
  std::vector<StatementCall> long_batch;
  for (std::int64_t x = 1; x <= 40; ++x) long_batch.push_back(labelled(x, std::string(300, 'a')));
  const std::vector<BatchCase> cases = {
      {"long", long_batch, true},
      {"short after long", {bare(100), bare(101), remove}, true},
      {"fails midway", {bare(200), labelled(201, "b"), bare(100)}, false},
      {"short after failed", {bare(300)}, true},
      {"named", {{"INSERT INTO t(x, label) VALUES (:x, :label)", SqliteBindings::named(named)}},
       true},
      {"longer again", {labelled(400, std::string(500, 'c')), bare(401)}, true},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t commits = session.pending_commits();
    const StatementBatch batch = host_batch(c.calls);
    auto rows = owner->run([&batch](SqliteSessionState& state) {
      return state.transact(batch, TransactionMode::Immediate);
    });
    EXPECT_EQ(rows.has_value(), c.commits);
    if (!c.commits) {
      EXPECT_EQ(session.pending_commits(), commits);
      continue;
    }
    ASSERT_EQ(session.pending_commits(), commits + 1);
    std::vector<Statement> expected{recorded("BEGIN IMMEDIATE", SqliteBindings::positional())};
    for (const StatementCall& call : c.calls) expected.push_back(recorded(call.sql, call.bindings));
    expected.push_back(recorded("COMMIT", SqliteBindings::positional()));
    expect_newest_recipe(session, expected);
  }
  EXPECT_EQ(integers(owner->must("SELECT count(*) FROM t")), std::vector<std::int64_t>{45});
}

// How many schema objects are called `name`, as `owner` sees the schema.
std::int64_t schema_objects(StateOwner& owner, const std::string& name) {
  const std::vector<std::int64_t> counted =
      integers(owner.must("SELECT count(*) FROM sqlite_schema WHERE name = '" + name + "'"));
  return counted.empty() ? -1 : counted.front();
}

// Two connections of one session over a table `t1(a)`: `stale` has read the schema and will not
// see what `changer` does to it until SQLite finds its next statement out of date, rolls that
// attempt back and prepares the statement again.
struct StaleSchemaSession {
  explicit StaleSchemaSession(SqliteEngineProfile profile, const std::vector<std::string>& setup)
      : session(profile),
        changer(StateOwner::must_start(session.options())),
        stale(StateOwner::must_start(session.options())) {
    if (!changer || !stale) return;
    changer->must("CREATE TABLE t1(a)");
    for (const std::string& sql : setup) changer->must(sql);
    stale->must("SELECT count(*) FROM t1");
  }

  bool started() const { return changer && stale; }

  StateSession session;
  std::optional<StateOwner> changer;
  std::optional<StateOwner> stale;
};

struct StaleSchemaCase {
  std::string name;
  std::vector<std::string> setup;  // by `changer`, before `stale` reads the schema
  std::string change;              // by `changer`, afterwards
  std::string statement;           // by `stale`
  bool writes;                     // the statement as prepared again changes the database
  std::string object;              // the schema object the statement names
  bool object_exists;              // whether that object exists afterwards
};

TEST_P(SessionStateStatements, AStatementPreparedAgainAfterAnotherConnectionsSchemaChangeCommits) {
  const std::vector<StaleSchemaCase> cases = {
      // Prepared again, these find nothing left to do.
      {"create index if not exists", {}, "CREATE INDEX i1 ON t1(a)",
       "CREATE INDEX IF NOT EXISTS i1 ON t1(a)", false, "i1", true},
      {"drop index if exists", {"CREATE INDEX i1 ON t1(a)"}, "DROP INDEX i1",
       "DROP INDEX IF EXISTS i1", false, "i1", false},
      {"drop table if exists", {"CREATE TABLE t2(b)"}, "DROP TABLE t2",
       "DROP TABLE IF EXISTS t2", false, "t2", false},
      {"create table if not exists as select", {}, "CREATE TABLE t2(b)",
       "CREATE TABLE IF NOT EXISTS t2 AS SELECT a FROM t1", false, "t2", true},
      // Prepared again, these do their work and commit it.
      {"drop index if exists, created meanwhile", {}, "CREATE INDEX i1 ON t1(a)",
       "DROP INDEX IF EXISTS i1", true, "i1", false},
      {"create index", {}, "CREATE TABLE t2(b)", "CREATE INDEX i2 ON t1(a)", true, "i2", true},
  };
  for (const StaleSchemaCase& c : cases) {
    SCOPED_TRACE(c.name);
    StaleSchemaSession connections(GetParam(), c.setup);
    ASSERT_TRUE(connections.started());
    StateOwner& changer = *connections.changer;
    StateOwner& stale = *connections.stale;
    StateSession& session = connections.session;
    changer.must(c.change);
    const std::uint64_t commits = session.pending_commits();

    auto ran = stale.execute(c.statement);
    EXPECT_TRUE(ran.has_value()) << ran.error().debug_string();
    if (!ran) continue;
    EXPECT_EQ(session.pending_commits(), commits + (c.writes ? 1 : 0));
    if (c.writes) {
      const std::optional<Recipe> recipe = newest_recipe(session);
      ASSERT_TRUE(recipe.has_value());
      ASSERT_EQ(recipe->statements().size(), 1u);
      EXPECT_EQ(recipe->statements().front().sql, c.statement);
      EXPECT_EQ(recipe->outcomes(),
                std::optional(std::vector{StatementOutcome::physical_commit()}));
    }
    EXPECT_EQ(schema_objects(changer, c.object), c.object_exists ? 1 : 0);
    EXPECT_EQ(schema_objects(stale, c.object), c.object_exists ? 1 : 0);

    // The statement's bracket is over: the next statement commits as usual.
    stale.must("INSERT INTO t1 VALUES (1)");
    EXPECT_EQ(session.pending_commits(), commits + (c.writes ? 2 : 1));
  }
}

struct GenuineRollbackCase {
  std::string name;
  std::vector<std::string> setup;  // by `changer`, before `stale` reads the schema
  std::string change;              // by `changer`, afterwards
  bool refuse_commits;             // `stale`'s commit callback answers Rollback
  std::vector<std::pair<std::string, bool>> steps;  // by `stale`: SQL, and whether it succeeds
};

// What `owner` sees of the database: the rows of t1 and the number of schema objects.
std::vector<std::int64_t> database_shape(StateOwner& owner) {
  std::vector<std::int64_t> shape = integers(owner.must("SELECT count(*) FROM t1"));
  for (const std::int64_t objects : integers(owner.must("SELECT count(*) FROM sqlite_schema"))) {
    shape.push_back(objects);
  }
  return shape;
}

Status refuse_commits(StateOwner& owner, bool refuse) {
  return owner.run([refuse](SqliteSessionState& state) -> Status {
    SqliteConnection* connection = state.connection();
    if (connection == nullptr) return fail(ErrorKind::StorageUnavailable, "no connection");
    if (!refuse) return connection->set_commit_hook(nullptr);
    return connection->set_commit_hook([] { return SqliteCommitDecision::Rollback; });
  });
}

TEST_P(SessionStateStatements, AGenuineRollbackAfterAnotherConnectionsSchemaChangeCommitsNothing) {
  const std::vector<GenuineRollbackCase> cases = {
      {"constraint failure rolling back an explicit transaction",
       {},
       "CREATE UNIQUE INDEX u1 ON t1(a)",
       false,
       {{"BEGIN", true},
        {"INSERT INTO t1 VALUES (1)", true},
        {"INSERT OR ROLLBACK INTO t1 VALUES (1)", false}}},
      {"rollback of a transaction with writes",
       {},
       "CREATE TABLE t2(b)",
       false,
       {{"BEGIN", true},
        {"CREATE INDEX i2 ON t1(a)", true},
        {"INSERT INTO t1 VALUES (1)", true},
        {"ROLLBACK", true}}},
      {"constraint failure of the statement prepared again",
       {"INSERT INTO t1 VALUES (1)"},
       "CREATE UNIQUE INDEX u1 ON t1(a)",
       false,
       {{"INSERT INTO t1 VALUES (1)", false}}},
      {"commit of the statement prepared again refused by the commit callback",
       {},
       "CREATE TABLE t2(b)",
       true,
       {{"CREATE INDEX i2 ON t1(a)", false}}},
  };
  for (const GenuineRollbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    StaleSchemaSession connections(GetParam(), c.setup);
    ASSERT_TRUE(connections.started());
    StateOwner& changer = *connections.changer;
    StateOwner& stale = *connections.stale;
    StateSession& session = connections.session;
    changer.must(c.change);
    const std::uint64_t commits = session.pending_commits();
    const std::vector<std::int64_t> shape = database_shape(changer);
    ASSERT_TRUE(refuse_commits(stale, c.refuse_commits));

    for (const auto& [sql, succeeds] : c.steps) {
      auto ran = stale.execute(sql);
      EXPECT_EQ(ran.has_value(), succeeds) << sql;
    }
    auto inside = stale.run([](SqliteSessionState& state) { return state.in_transaction(); });
    ASSERT_TRUE(inside.has_value()) << inside.error().debug_string();
    EXPECT_FALSE(*inside);
    EXPECT_EQ(session.pending_commits(), commits);
    EXPECT_EQ(database_shape(changer), shape);

    ASSERT_TRUE(refuse_commits(stale, false));
    stale.must("INSERT INTO t1 VALUES (2)");
    EXPECT_EQ(session.pending_commits(), commits + 1);
  }
}

// ---- Statements a batch repeats ---------------------------------------------------------------

// How many statements `owner`'s connection has asked SQLite to prepare.
std::uint64_t statements_prepared(StateOwner& owner) {
  auto count = owner.run([](SqliteSessionState& state) -> Result<std::uint64_t> {
    SqliteConnection* connection = state.connection();
    if (connection == nullptr) return fail(ErrorKind::StorageUnavailable, "no connection");
    return connection->statements_prepared();
  });
  EXPECT_TRUE(count.has_value());
  return count.value_or(0);
}

std::optional<std::int64_t> last_insert(StateOwner& owner) {
  auto rowid = owner.run([](SqliteSessionState& state) -> Result<std::optional<std::int64_t>> {
    SqliteConnection* connection = state.connection();
    if (connection == nullptr) return fail(ErrorKind::StorageUnavailable, "no connection");
    return connection->last_insert();
  });
  EXPECT_TRUE(rowid.has_value()) << rowid.error().debug_string();
  return rowid.value_or(std::nullopt);
}

// What a recipe records of its transaction: everything but its id.
auto recorded_parts(const std::optional<Recipe>& recipe) {
  EXPECT_TRUE(recipe.has_value());
  return recipe ? std::optional(std::tuple(recipe->statements(), recipe->outcomes(),
                                           recipe->context(), recipe->settings()))
                : std::nullopt;
}

// Makes `owner`'s connection prepare every statement afresh, as it does while a host authorizer
// judges them: this one allows everything, so what runs is what would run without it.
void prepare_every_statement(StateOwner& owner) {
  ASSERT_TRUE(owner.run([](SqliteSessionState& state) -> Status {
    SqliteConnection* connection = state.connection();
    if (connection == nullptr) return fail(ErrorKind::StorageUnavailable, "no connection");
    return connection->set_authorizer([](std::int32_t, std::string_view, std::string_view,
                                         std::string_view, std::string_view) {
      return SqliteAuthorizerDecision::Allow;
    });
  }));
}

// SQLite's changes() after the latest statement.
std::int64_t changes(StateOwner& owner) {
  auto counts = owner.run([](SqliteSessionState& state) -> Result<SqliteChangeCounts> {
    SqliteConnection* connection = state.connection();
    if (connection == nullptr) return fail(ErrorKind::StorageUnavailable, "no connection");
    return connection->change_counts();
  });
  EXPECT_TRUE(counts.has_value()) << counts.error().debug_string();
  return counts ? counts->changes : -1;
}

// Every local commit's recipe not yet published, each as `recorded_parts` gives it.
auto recorded_commits(const StateSession& session) {
  using Parts = decltype(recorded_parts(std::optional<Recipe>()));
  return session.on_branch([](LocalBranch& branch) -> Result<std::vector<Parts>> {
    auto commits = testing::outbox_with_recipes(branch);
    if (!commits) return std::unexpected(std::move(commits).error());
    std::vector<Parts> parts;
    for (const auto& commit : *commits) parts.push_back(recorded_parts(commit.recipe()));
    return parts;
  });
}

struct RepeatedTextCase {
  std::string name;
  std::string table;               // created before the batch
  std::vector<StatementCall> batch;
  std::uint64_t preparations;      // BEGIN and COMMIT included
  std::string shape;               // a query over what the batch left
};

// A batch prepares a text it repeats once for as long as the schema stays as it was, and what it
// records, returns and leaves is what running the same statements one by one, each prepared
// afresh, records, returns and leaves: after a schema change of its own inside the batch (one that
// makes the same text write another table included) the text is prepared again.
TEST_P(SessionStateStatements, ABatchPreparesARepeatedTextOnceWhileTheSchemaStaysTheSame) {
  const auto insert = [](std::int64_t x) -> StatementCall {
    return {"INSERT INTO t(x) VALUES (?1)", one(x)};
  };
  const auto plain = [](std::string sql) -> StatementCall {
    return {std::move(sql), SqliteBindings::positional()};
  };
  const std::vector<RepeatedTextCase> cases = {
      {"inserts and updates, then a query",
       "CREATE TABLE t(x INTEGER PRIMARY KEY, y)",
       {insert(1), {"UPDATE t SET y = ?1 * 10 WHERE x = ?1", one(1)}, insert(2),
        {"UPDATE t SET y = ?1 * 10 WHERE x = ?1", one(2)}, insert(3),
        {"UPDATE t SET y = ?1 * 10 WHERE x = ?1", one(3)}, plain("SELECT count(*) FROM t")},
       5,
       "SELECT x, coalesce(y, -1) FROM t ORDER BY x"},
      {"a column added between uses",
       "CREATE TABLE t(x INTEGER PRIMARY KEY)",
       {insert(1), plain("ALTER TABLE t ADD COLUMN y DEFAULT 7"), insert(2), insert(3)},
       5,
       "SELECT x, y FROM t ORDER BY x"},
      {"the table dropped and created again between uses",
       "CREATE TABLE t(x INTEGER PRIMARY KEY)",
       {insert(1), plain("DROP TABLE t"), plain("CREATE TABLE t(x INTEGER PRIMARY KEY, y DEFAULT 9)"),
        insert(2), insert(3)},
       6,
       "SELECT x, y FROM t ORDER BY x"},
      // The same text now writes the temp table.
      {"a temp table hiding the main one between uses",
       "CREATE TABLE t(x INTEGER PRIMARY KEY)",
       {insert(1), plain("CREATE TEMP TABLE t(x INTEGER PRIMARY KEY)"), insert(1)},
       5,
       "SELECT x FROM main.t UNION ALL SELECT -x FROM t"},
  };
  for (const RepeatedTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    StateSession batched(GetParam());
    StateSession stepped(GetParam());
    auto in_one_call = StateOwner::must_start(batched.options());
    auto one_by_one = StateOwner::must_start(stepped.options());
    ASSERT_TRUE(in_one_call && one_by_one);
    in_one_call->must(c.table);
    one_by_one->must(c.table);
    prepare_every_statement(*one_by_one);

    const std::uint64_t before = statements_prepared(*in_one_call);
    auto rows = transact(*in_one_call, c.batch, TransactionMode::Immediate);
    ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
    EXPECT_EQ(statements_prepared(*in_one_call) - before, c.preparations);

    SqliteRows stepped_rows;
    one_by_one->must("BEGIN IMMEDIATE");
    for (const StatementCall& call : c.batch) {
      stepped_rows.append(one_by_one->must(call.sql, call.bindings));
    }
    one_by_one->must("COMMIT");

    EXPECT_EQ(*rows, stepped_rows);
    EXPECT_EQ(last_insert(*in_one_call), last_insert(*one_by_one));
    EXPECT_EQ(recorded_parts(newest_recipe(batched)), recorded_parts(newest_recipe(stepped)));
    EXPECT_EQ(in_one_call->must(c.shape), one_by_one->must(c.shape));
  }
}

// One call after another on one connection, as an application runs them.
struct CallSequenceCase {
  std::string name;
  std::string table;               // created before the calls
  std::vector<StatementCall> calls;
  std::uint64_t preparations;      // asked of SQLite by the calls
};

// A connection prepares a text it runs again once, across calls, for as long as the schema it
// holds stands, its own commits of rows included; after every schema change of its own
// (committed, still open or rolled back) it prepares the text again. Each call returns, and the
// calls record and leave, what a connection preparing every statement afresh returns, records and
// leaves: rows, last insert row ID, change count, recipes and the database.
TEST_P(SessionStateStatements, AConnectionPreparesATextItRunsAgainOnceWhileItsSchemaStands) {
  const auto insert = [](std::int64_t x) -> StatementCall {
    return {"INSERT INTO t(x) VALUES (?1)", one(x)};
  };
  const auto replace = [](std::int64_t x) -> StatementCall {
    return {"INSERT OR REPLACE INTO t(x) VALUES (?1)", one(x)};
  };
  const auto update = [](std::int64_t x) -> StatementCall {
    return {"UPDATE t SET x = x + 100 WHERE x = ?1", one(x)};
  };
  const auto plain = [](std::string sql) -> StatementCall {
    return {std::move(sql), SqliteBindings::positional()};
  };
  const StatementCall count = plain("SELECT count(*), coalesce(max(x), 0) FROM t");
  const std::vector<CallSequenceCase> cases = {
      {"inserts, an update and a query in one transaction, then one more insert",
       "CREATE TABLE t(x INTEGER PRIMARY KEY, y)",
       {plain("BEGIN IMMEDIATE"), insert(1), insert(2), update(1), insert(3), update(9), count,
        count, plain("COMMIT"), insert(4), insert(5)},
       // BEGIN, INSERT, UPDATE, the query, COMMIT; the INSERTs in autocommit use the kept one.
       5},
      {"queries in autocommit, an insert between them",
       "CREATE TABLE t(x INTEGER PRIMARY KEY, y)",
       {count, count, insert(1), count, count, update(1), update(101)},
       // The query, INSERT, UPDATE: each kept across the commits between its uses.
       3},
      {"a column added, committed, between uses",
       "CREATE TABLE t(x INTEGER PRIMARY KEY)",
       {insert(1), insert(2), plain("ALTER TABLE t ADD COLUMN y DEFAULT 7"), insert(3), insert(4),
        plain("SELECT x, y FROM t ORDER BY x")},
       // INSERT, ALTER, INSERT again after it, the query.
       4},
      {"a column added inside the transaction, not yet committed, between uses",
       "CREATE TABLE t(x INTEGER PRIMARY KEY)",
       {plain("BEGIN"), insert(1), insert(2), plain("ALTER TABLE t ADD COLUMN y DEFAULT 7"),
        insert(3), insert(4), plain("SELECT x, y FROM t ORDER BY x"), plain("COMMIT")},
       6},
      {"a column added and rolled back between uses",
       "CREATE TABLE t(x INTEGER PRIMARY KEY)",
       {insert(1), plain("BEGIN"), insert(2), plain("ALTER TABLE t ADD COLUMN y DEFAULT 7"),
        insert(3), plain("ROLLBACK"), insert(4), insert(5), count},
       // INSERT, BEGIN, ALTER, INSERT again after it, ROLLBACK, INSERT again against the schema
       // the rollback restored, the query.
       7},
      // The rollback leaves the connection's last row ID at the temp table's 2, so only an
      // insert known to write the main table reports the main table's 2 as inserted.
      {"a temp table hiding the main one, rolled back between uses",
       "CREATE TABLE t(x INTEGER PRIMARY KEY)",
       {plain("BEGIN"), replace(1), plain("CREATE TEMP TABLE t(x INTEGER PRIMARY KEY)"),
        replace(2), plain("ROLLBACK"), replace(2), replace(3), plain("SELECT x FROM t ORDER BY x")},
       // BEGIN, INSERT, CREATE, INSERT into the temp table, ROLLBACK, INSERT into the main table
       // again, the query.
       7},
      {"the table dropped and created again between uses",
       "CREATE TABLE t(x INTEGER PRIMARY KEY)",
       {insert(1), plain("DROP TABLE t"), plain("CREATE TABLE t(x INTEGER PRIMARY KEY, y DEFAULT 9)"),
        insert(2), plain("BEGIN"), insert(3), insert(4), plain("COMMIT"),
        plain("SELECT x, y FROM t ORDER BY x")},
       // INSERT, DROP, CREATE, INSERT again after them, BEGIN, COMMIT, the query.
       7},
      // The same text now writes the temp table: its last insert row ID is that table's.
      {"a temp table hiding the main one between uses",
       "CREATE TABLE t(x INTEGER PRIMARY KEY)",
       {plain("BEGIN"), insert(1), insert(2), plain("CREATE TEMP TABLE t(x INTEGER PRIMARY KEY)"),
        insert(7), insert(8), plain("COMMIT"), plain("SELECT x FROM main.t UNION ALL SELECT -x FROM t")},
       6},
      {"a failed insert between uses",
       "CREATE TABLE t(x INTEGER PRIMARY KEY)",
       {plain("BEGIN"), insert(1), insert(1), insert(2), plain("COMMIT"), count},
       4},
  };
  for (const CallSequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    StateSession kept_session(GetParam());
    StateSession fresh_session(GetParam());
    auto kept = StateOwner::must_start(kept_session.options());
    auto fresh = StateOwner::must_start(fresh_session.options());
    ASSERT_TRUE(kept && fresh);
    kept->must(c.table);
    fresh->must(c.table);
    prepare_every_statement(*fresh);

    const std::uint64_t before = statements_prepared(*kept);
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE(i);
      const StatementCall& call = c.calls[i];
      auto kept_rows = kept->execute(call.sql, call.bindings);
      auto fresh_rows = fresh->execute(call.sql, call.bindings);
      ASSERT_EQ(kept_rows.has_value(), fresh_rows.has_value());
      if (kept_rows) {
        EXPECT_EQ(*kept_rows, *fresh_rows);
      } else {
        EXPECT_EQ(kept_rows.error().display(), fresh_rows.error().display());
      }
      EXPECT_EQ(last_insert(*kept), last_insert(*fresh));
      EXPECT_EQ(changes(*kept), changes(*fresh));
    }
    EXPECT_EQ(statements_prepared(*kept) - before, c.preparations);
    EXPECT_EQ(recorded_commits(kept_session), recorded_commits(fresh_session));
    EXPECT_EQ(kept->must("SELECT * FROM main.t ORDER BY 1"),
              fresh->must("SELECT * FROM main.t ORDER BY 1"));
  }
}

// Another connection's schema change between two calls: the statement kept from before it is
// prepared again by SQLite at its step, as a fresh preparation against the schema the connection
// still held would be, and once the connection has read the change the text is prepared anew.
TEST_P(SessionStateStatements, AKeptTextRunAfterAnotherConnectionsSchemaChangeSeesTheNewSchema) {
  const std::string query = "SELECT * FROM t1 ORDER BY a";
  const auto run = [&](bool keeps) -> std::pair<std::vector<SqliteRows>, std::uint64_t> {
    StaleSchemaSession connections(GetParam(),
                                   {"INSERT INTO t1 VALUES (1)", "INSERT INTO t1 VALUES (2)"});
    EXPECT_TRUE(connections.started());
    if (!connections.started()) return {};
    StateOwner& stale = *connections.stale;
    if (!keeps) prepare_every_statement(stale);
    const std::uint64_t before = statements_prepared(stale);
    std::vector<SqliteRows> results{stale.must(query), stale.must(query)};
    connections.changer->must("ALTER TABLE t1 ADD COLUMN b DEFAULT 5");
    results.push_back(stale.must(query));
    results.push_back(stale.must(query));
    return {std::move(results), statements_prepared(stale) - before};
  };
  const auto [kept, kept_preparations] = run(true);
  const auto [fresh, fresh_preparations] = run(false);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept, fresh);
  EXPECT_EQ(kept[2].columns, (std::vector<std::string>{"a", "b"}));
  const auto row = [](std::int64_t a) {
    return SqliteRow{SqliteValue::integer(a), SqliteValue::integer(5)};
  };
  EXPECT_EQ(kept[2].rows, (std::vector<SqliteRow>{row(1), row(2)}));
  // Kept, used twice, then prepared anew once the connection has read the change.
  EXPECT_EQ(kept_preparations, 2u);
  EXPECT_EQ(fresh_preparations, 4u);
}

// Once a host authorizer is installed it is asked about every statement, texts kept from before
// it included.
TEST_P(SessionStateStatements, AHostAuthorizerInstalledLaterJudgesAKeptText) {
  StateSession session(GetParam());
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY)");
  owner->must("BEGIN");
  owner->must("INSERT INTO t VALUES (?1)", one(1));
  owner->must("INSERT INTO t VALUES (?1)", one(2));
  auto inserts = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(owner->run([inserts](SqliteSessionState& state) -> Status {
    SqliteConnection* connection = state.connection();
    if (connection == nullptr) return fail(ErrorKind::StorageUnavailable, "no connection");
    return connection->set_authorizer(
        [inserts](std::int32_t action, std::string_view, std::string_view, std::string_view,
                  std::string_view) {
          if (action == SQLITE_INSERT) ++*inserts;
          return SqliteAuthorizerDecision::Allow;
        });
  }));
  owner->must("INSERT INTO t VALUES (?1)", one(3));
  owner->must("INSERT INTO t VALUES (?1)", one(4));
  owner->must("COMMIT");
  EXPECT_EQ(inserts->load(), 2);
  EXPECT_EQ(integers(owner->must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{1, 2, 3, 4}));
}

// Another connection's schema change, read by the batch's first statement, is never answered with
// a statement kept from before it.
TEST_P(SessionStateStatements, ABatchPreparesARepeatedTextAgainOnceItSeesAnotherConnectionsSchema) {
  StaleSchemaSession connections(GetParam(), {});
  ASSERT_TRUE(connections.started());
  StateOwner& stale = *connections.stale;
  connections.changer->must("ALTER TABLE t1 ADD COLUMN b DEFAULT 5");

  const std::uint64_t before = statements_prepared(stale);
  std::vector<StatementCall> batch;
  for (const std::int64_t a : {1, 2, 3}) batch.push_back({"INSERT INTO t1(a) VALUES (?1)", one(a)});
  auto rows = transact(stale, batch, TransactionMode::Deferred);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  // BEGIN, the first INSERT against the schema it held, the second against the one it then read
  // (kept for the third), COMMIT.
  EXPECT_EQ(statements_prepared(stale) - before, 4u);
  EXPECT_EQ(integers(stale.must("SELECT a * 10 + b FROM t1 ORDER BY a")),
            (std::vector<std::int64_t>{15, 25, 35}));
}

// A host's authorizer is asked about every statement of a batch, repeated texts included.
TEST_P(SessionStateStatements, AHostAuthorizerJudgesEveryStatementOfABatch) {
  StateSession session(GetParam());
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY)");
  auto inserts = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(owner->run([inserts](SqliteSessionState& state) -> Status {
    SqliteConnection* connection = state.connection();
    if (connection == nullptr) return fail(ErrorKind::StorageUnavailable, "no connection");
    return connection->set_authorizer(
        [inserts](std::int32_t action, std::string_view, std::string_view, std::string_view,
                  std::string_view) {
          if (action == SQLITE_INSERT) ++*inserts;
          return SqliteAuthorizerDecision::Allow;
        });
  }));
  std::vector<StatementCall> batch;
  for (const std::int64_t x : {1, 2, 3}) batch.push_back({"INSERT INTO t VALUES (?1)", one(x)});
  auto rows = transact(*owner, batch, TransactionMode::Immediate);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  EXPECT_EQ(inserts->load(), 3);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionStateStatements,
                         ::testing::Values(SqliteEngineProfile::WalExclusiveV1,
                                           SqliteEngineProfile::RollbackV1),
                         [](const ::testing::TestParamInfo<SqliteEngineProfile>& info) {
                           return info.param == SqliteEngineProfile::WalExclusiveV1
                                      ? std::string("Wal")
                                      : std::string("Rollback");
                         });

}  // namespace
}  // namespace quillmere::owner_session_state_statements_test
