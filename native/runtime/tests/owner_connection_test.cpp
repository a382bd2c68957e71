// The connection handle on a real session: admitted calls on the connection-owner thread, the
// observed execution's commit report, the owned busy timeout, the reads that never attach, the
// initialization observation, the refusal of a job calling its own handle, and close.
#include "owner_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "concurrency.hpp"
#include "database_owner_jobs.hpp"
#include "owner_session.hpp"
#include "prefetch.hpp"
#include "prefetch_runtime.hpp"
#include "session_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_connection_test {
namespace {

using testing::expect_error;
using testing::integers;
using testing::must_connect;
using testing::must_connect_checkpointing;
using testing::must_execute;
using testing::owner_thread_count;
using testing::SessionDirectory;

constexpr const char* kRecursive = "recursive local-owner entry is refused";
constexpr const char* kSessionClosed = "quillmere session is closed";
constexpr const char* kOwnerClosed = "local owner is closed";

std::int64_t busy_timeout(const SqliteSessionRuntime& connection) {
  const std::vector<std::int64_t> values =
      integers(must_execute(connection, "PRAGMA busy_timeout").rows);
  return values.size() == 1 ? values[0] : -1;
}

bool pending_attachment(const SqliteSessionRuntime& connection) {
  auto pending = connection.inner()->call_unchecked([](SqliteSessionState& state) -> Result<bool> {
    return std::holds_alternative<AttachmentPending>(state.attachment());
  });
  EXPECT_TRUE(pending.has_value());
  return pending.value_or(false);
}

bool initialization_pending(const QuillmereSessionRuntime& session) {
  PoisonableMutex::Guard guard =
      session.initialization_observation()->mutex.lock_even_if_poisoned();
  return session.initialization_observation()->pending;
}

class ConnectionHandle : public ::testing::TestWithParam<SqliteEngineProfile> {};

// A session in `profile` with two connections of it; the first holds the table `table` creates.
struct TwoConnections {
  TwoConnections(SqliteEngineProfile profile, const std::string& table)
      : directory(profile),
        session(directory.must_open()),
        connection(must_connect(*session)),
        other(must_connect(*session)) {
    if (connection) must_execute(*connection, table);
  }

  SessionDirectory directory;
  std::unique_ptr<QuillmereSessionRuntime> session;
  std::optional<SqliteSessionRuntime> connection;
  std::optional<SqliteSessionRuntime> other;
};

INSTANTIATE_TEST_SUITE_P(Profiles, ConnectionHandle,
                         ::testing::Values(SqliteEngineProfile::RollbackV1,
                                           SqliteEngineProfile::WalExclusiveV1),
                         [](const auto& info) {
                           return info.param == SqliteEngineProfile::RollbackV1 ? "Rollback"
                                                                                : "Wal";
                         });

TEST(ConnectionHandleBusyTimeout, ValidationAcceptsUpToOneDay) {
  struct Case {
    std::uint64_t milliseconds;
    bool accepted;
  };
  for (const Case& c : {Case{0, true}, Case{5000, true}, Case{86'400'000, true},
                        Case{86'400'001, false}, Case{UINT64_MAX, false}}) {
    SCOPED_TRACE(c.milliseconds);
    auto validated = SqliteSessionRuntime::validate_owned_busy_timeout(c.milliseconds);
    if (c.accepted) {
      ASSERT_TRUE(validated.has_value());
      EXPECT_EQ(*validated, c.milliseconds);
    } else {
      expect_error(validated, ErrorKind::ContractViolation, "owned busy timeout exceeds one day");
    }
  }
}

TEST_P(ConnectionHandle, OwnedBusyTimeoutIsKeptAgainstAnotherAndReappliedAfterAReopen) {
  SessionDirectory directory(GetParam());
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);

  ASSERT_TRUE(connection->initialize_busy_timeout(5000).has_value());
  ASSERT_TRUE(connection->initialize_busy_timeout(5000).has_value());
  expect_error(connection->initialize_busy_timeout(6000), ErrorKind::ContractViolation,
               "connection already has a different owned busy timeout");
  EXPECT_EQ(busy_timeout(*connection), 5000);

  // SQLite closed and opened again on the capture, as a rebase does.
  ASSERT_TRUE(connection->inner()->call_unchecked([](SqliteSessionState& state) -> Status {
    QM_TRY_STATUS(state.close_connection_only());
    return state.open_captured_connection();
  }));
  EXPECT_EQ(busy_timeout(*connection), 5000);
  expect_error(connection->initialize_busy_timeout(6000), ErrorKind::ContractViolation,
               "connection already has a different owned busy timeout");
}

TEST(ConnectionHandleBusyTimeout, AboveOneDayIsRefusedBeforeAdmissionEvenOnAClosedSession) {
  SessionDirectory directory(SqliteEngineProfile::RollbackV1);
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(session->close().has_value());

  expect_error(connection->initialize_busy_timeout(86'400'001), ErrorKind::ContractViolation,
               "owned busy timeout exceeds one day");
  expect_error(connection->initialize_busy_timeout(86'400'000), ErrorKind::StorageUnavailable,
               kSessionClosed);
}

TEST_P(ConnectionHandle, ObservedExecutionReportsOnlyTheCallsOwnCommits) {
  SessionDirectory directory(GetParam());
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x INTEGER PRIMARY KEY)");

  const SqliteSessionRuntime& c = *connection;
  const auto one = [](std::int64_t value) {
    return SqliteBindings::positional({SqliteValue::integer(value)});
  };
  const auto none = [] { return SqliteBindings::positional(); };
  struct Case {
    const char* name;
    std::function<Result<ObservedRows>()> call;
    std::optional<bool> observed;  // none: the call fails
  };
  const std::vector<Case> cases = {
      {"SELECT", [&] { return c.execute_observed("SELECT count(*) FROM t", none()); }, false},
      {"autocommit INSERT", [&] { return c.execute_observed("INSERT INTO t VALUES (?)", one(1)); },
       true},
      {"BEGIN", [&] { return c.execute_observed("BEGIN", none()); }, false},
      {"INSERT inside BEGIN",
       [&] { return c.execute_observed("INSERT INTO t VALUES (?)", one(2)); }, false},
      {"COMMIT", [&] { return c.execute_observed("COMMIT", none()); }, true},
      {"failing INSERT", [&] { return c.execute_observed("INSERT INTO t VALUES (?)", one(1)); },
       std::nullopt},
      {"transaction that writes",
       [&] {
         return c.transact_observed(
             {{"INSERT INTO t VALUES (?)", one(3)}, {"INSERT INTO t VALUES (?)", one(4)}},
             TransactionMode::Immediate);
       },
       true},
      {"transaction that reads",
       [&] {
         return c.transact_observed({{"SELECT count(*) FROM t", none()}},
                                    TransactionMode::Deferred);
       },
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::uint64_t before = session->status()->pending_commits;
    auto result = test.call();
    if (!test.observed) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::Sqlite) << result.error().debug_string();
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().debug_string();
      EXPECT_EQ(result->observed, *test.observed);
    }
    EXPECT_EQ(session->status()->pending_commits, before + (test.observed.value_or(false) ? 1 : 0));
  }
  EXPECT_EQ(integers(must_execute(c, "SELECT count(*) FROM t").rows), std::vector<std::int64_t>{4});
  must_execute(c, "INSERT INTO t VALUES (10)");
  EXPECT_EQ(c.last_insert(), Result<std::optional<std::int64_t>>(10));
  must_execute(c, "SELECT 1");
  EXPECT_EQ(c.last_insert(), Result<std::optional<std::int64_t>>(std::nullopt));
}

// Holds an owner busy with a job until `release` runs, so that any job queued behind it waits.
template <typename State>
class HeldOwner {
 public:
  explicit HeldOwner(const OwnerClient<State>& client) {
    auto ticket = client.submit(OwnerLane::Foreground, [this](State&) -> Status {
      started_.count_down();
      released_.wait();
      return {};
    });
    EXPECT_TRUE(ticket.has_value());
    if (ticket) ticket_.emplace(std::move(*ticket));
    started_.wait();
  }
  ~HeldOwner() { release(); }
  void release() {
    if (!ticket_) return;
    released_.count_down();
    EXPECT_TRUE(std::move(*ticket_).wait().has_value());
    ticket_.reset();
  }

 private:
  std::latch started_{1};
  std::latch released_{1};
  std::optional<OwnerTicket<void>> ticket_;
};

// The transaction state is answered from what the connection's owner published after its latest
// job, and the commit counts around a statement from what the database owner published: neither
// waits for a busy owner, and neither is ever older than the caller's own last call. Should either
// need its owner again, the call waits behind the held job for good.
TEST_P(ConnectionHandle, TransactionStateAndCommitCountsAreReadWithoutWaitingForTheOwners) {
  SessionDirectory directory(GetParam());
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x INTEGER PRIMARY KEY)");

  struct Step {
    const char* sql;
    bool inside_after;
  };
  for (const Step& step : {Step{"BEGIN", true}, Step{"INSERT INTO t VALUES (1)", true},
                           Step{"COMMIT", false}, Step{"BEGIN IMMEDIATE", true},
                           Step{"ROLLBACK", false}}) {
    SCOPED_TRACE(step.sql);
    must_execute(*connection, step.sql);
    HeldOwner<SqliteSessionState> held(connection->inner()->client());
    EXPECT_EQ(connection->in_transaction(), Result<bool>(step.inside_after));
  }

  const std::uint64_t before = session->status()->pending_commits;
  // A rollback capture asks the branch for its page count at every bracket; a WAL capture does not.
  if (GetParam() == SqliteEngineProfile::WalExclusiveV1) {
    HeldOwner<LocalBranch> held(session->branch_client().owner_client());
    EXPECT_FALSE(must_execute(*connection, "SELECT 1").observed);
  }
  // Another connection's commit is published with the job that made it.
  auto other = must_connect(*session);
  ASSERT_TRUE(other);
  EXPECT_TRUE(must_execute(*other, "INSERT INTO t VALUES (2)").observed);
  EXPECT_EQ(session->status()->pending_commits, before + 1);
  EXPECT_FALSE(must_execute(*connection, "SELECT count(*) FROM t").observed);
  EXPECT_TRUE(must_execute(*connection, "INSERT INTO t VALUES (3)").observed);
}

// Makes `call` on a thread of its own while `connection`'s owner is held busy, so its job waits in
// the queue while the call waits for it, and checks that the call has not returned before the
// owner is let go. What the call lends its job is built inside `call`, so it lives only there.
void call_while_owner_is_held(const SqliteSessionRuntime& connection,
                              const std::function<void()>& call) {
  std::atomic<bool> returned = false;
  HeldOwner<SqliteSessionState> held(connection.inner()->client());
  std::thread caller([&] {
    call();
    returned = true;
  });
  // Time for the call to queue its job; the check below can only miss a fault, never invent one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  held.release();
  caller.join();
}

// A statement of an application transaction is borrowed from its caller by the owner's job: queued
// behind another job, it runs with the text and bindings its caller passed once the owner takes
// it, and the call returns only after that.
TEST_P(ConnectionHandle, AQueuedTransactionMutationRunsWithItsCallersStatement) {
  SessionDirectory directory(GetParam());
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  must_execute(*connection, "BEGIN");

  const std::string label(300, 'q');
  std::optional<Result<TransactionMutation>> mutated;
  call_while_owner_is_held(*connection, [&] {
    const std::string sql = "INSERT INTO t(id, v) VALUES (?, ?)";
    const SqliteBindings bindings =
        SqliteBindings::positional({SqliteValue::integer(7), SqliteValue::text(label)});
    mutated.emplace(connection->execute_mutation_in_transaction(sql, bindings));
  });
  ASSERT_TRUE(mutated && *mutated) << (mutated ? mutated->error().message() : "no call");
  ASSERT_TRUE((*mutated)->ran.has_value());
  EXPECT_EQ((*mutated)->ran->changes, 1);
  EXPECT_EQ((*mutated)->ran->last_insert_rowid, std::optional<std::int64_t>(7));
  const SqliteRows stored = must_execute(*connection, "SELECT v FROM t WHERE id = 7").rows;
  ASSERT_EQ(stored.rows.size(), 1U);
  EXPECT_EQ(stored.rows[0][0], SqliteValue::text(label));
  must_execute(*connection, "ROLLBACK");
}

// Every call that lends its statement to the owner's job: queued behind another job, the job
// runs with the text and bindings its caller built once the owner takes it, and the call returns
// only after that. Each case answers what the statement read or changed, so a job that read its
// text or bindings after they were gone shows a wrong answer or a sanitizer report.
TEST_P(ConnectionHandle, QueuedCallsRunWithTheStatementTheirCallersLent) {
  SessionDirectory directory(GetParam());
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  const std::string label(300, 'q');
  must_execute(*connection, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  must_execute(*connection, "INSERT INTO t(id, v) VALUES (1, '" + label + "')");

  // Each call runs `SELECT v FROM t WHERE id = ?` bound to 1, or inserts `label` with the next ID,
  // and gives the label it read or wrote back.
  using Lent = std::function<Result<std::string>(const SqliteSessionRuntime&, const std::string&,
                                                 const SqliteBindings&)>;
  const auto first_text = [](const SqliteRows& rows) -> Result<std::string> {
    if (rows.rows.size() != 1 || rows.rows[0].size() != 1) {
      return fail(ErrorKind::InternalFailure, "not one value");
    }
    const std::string* text = rows.rows[0][0].as_text();
    if (text == nullptr) return fail(ErrorKind::InternalFailure, "not a text");
    return *text;
  };
  const auto stored_label = [&](const SqliteSessionRuntime& on, std::int64_t id) {
    return first_text(must_execute(on, "SELECT v FROM t WHERE id = " + std::to_string(id)).rows);
  };
  struct Case {
    const char* name;
    bool reads;
    Lent call;
  };
  const std::vector<Case> cases = {
      {"query_observed_if_readonly", true,
       [&](const SqliteSessionRuntime& on, const std::string& sql,
           const SqliteBindings& bindings) -> Result<std::string> {
         auto ran = on.query_observed_if_readonly(sql, bindings);
         if (!ran) return std::unexpected(std::move(ran).error());
         if (!*ran) return fail(ErrorKind::InternalFailure, "not run");
         auto bytes = std::move((*ran)->rows).finish((*ran)->columns);
         if (!bytes) return std::unexpected(std::move(bytes).error());
         auto rows = decode_rows(*bytes);
         if (!rows) return std::unexpected(std::move(rows).error());
         return first_text(*rows);
       }},
      {"execute_observed", true,
       [&](const SqliteSessionRuntime& on, const std::string& sql,
           const SqliteBindings& bindings) -> Result<std::string> {
         auto ran = on.execute_observed(sql, bindings);
         if (!ran) return std::unexpected(std::move(ran).error());
         return first_text(ran->rows);
       }},
      {"execute_observed_if_readonly_is", true,
       [&](const SqliteSessionRuntime& on, const std::string& sql,
           const SqliteBindings& bindings) -> Result<std::string> {
         auto ran = on.execute_observed_if_readonly_is(true, sql, bindings);
         if (!ran) return std::unexpected(std::move(ran).error());
         if (!*ran) return fail(ErrorKind::InternalFailure, "not run");
         return first_text((*ran)->rows);
       }},
      {"execute_mutation_observed", false,
       [&](const SqliteSessionRuntime& on, const std::string& sql,
           const SqliteBindings& bindings) -> Result<std::string> {
         auto ran = on.execute_mutation_observed(sql, bindings);
         if (!ran) return std::unexpected(std::move(ran).error());
         if (ran->changes != 1 || !ran->last_insert_rowid) {
           return fail(ErrorKind::InternalFailure, "no row inserted");
         }
         return stored_label(on, *ran->last_insert_rowid);
       }},
      {"execute_mutation_observed_if_readonly_is", false,
       [&](const SqliteSessionRuntime& on, const std::string& sql,
           const SqliteBindings& bindings) -> Result<std::string> {
         auto ran = on.execute_mutation_observed_if_readonly_is(false, sql, bindings);
         if (!ran) return std::unexpected(std::move(ran).error());
         if (!*ran || (*ran)->changes != 1 || !(*ran)->last_insert_rowid) {
           return fail(ErrorKind::InternalFailure, "no row inserted");
         }
         return stored_label(on, *(*ran)->last_insert_rowid);
       }},
  };

  std::int64_t next_id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<std::string>> answer;
    const std::int64_t id = next_id++;
    call_while_owner_is_held(*connection, [&] {
      const std::string sql =
          c.reads ? "SELECT v FROM t WHERE id = ?" : "INSERT INTO t(id, v) VALUES (?, ?)";
      const SqliteBindings bindings =
          c.reads ? SqliteBindings::positional({SqliteValue::integer(1)})
                  : SqliteBindings::positional(
                        {SqliteValue::integer(id), SqliteValue::text(label)});
      answer.emplace(c.call(*connection, sql, bindings));
    });
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message() : "no call");
    EXPECT_EQ(**answer, label);
  }
}

TEST(ConnectionHandleLazyAttach, ReadsThatNeverAttachLeaveAPristineBranchAlone) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto connection = must_connect_checkpointing(*session, 1 << 20, 1 << 21);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(pending_attachment(*connection));

  EXPECT_EQ(connection->in_transaction(), Result<bool>(false));
  auto checkpoint = connection->checkpoint_status();
  ASSERT_TRUE(checkpoint.has_value());
  ASSERT_TRUE(checkpoint->has_value());
  EXPECT_EQ((*checkpoint)->wal_bytes, 0u);
  EXPECT_EQ((*checkpoint)->soft_limit, 1u << 20);
  EXPECT_EQ((*checkpoint)->forced_threshold, 1u << 21);
  EXPECT_EQ(connection->prefetch_status(), Result<std::optional<PrefetchStatus>>(std::nullopt));

  EXPECT_TRUE(pending_attachment(*connection));
  auto pristine = session->branch_client().call(database_owner_jobs::is_pristine());
  EXPECT_EQ(pristine, Result<bool>(true));
  EXPECT_EQ(session->status()->page_count, 0u);
  EXPECT_FALSE(initialization_pending(*session));
}

TEST(ConnectionHandleLazyAttach, ABootstrapIsReportedOnceThroughTheInitializationObservation) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(pending_attachment(*connection));

  // The first statement attaches, which writes the branch's first pages as a local commit: the
  // session's commit, not the statement's.
  const ObservedRows selected = must_execute(*connection, "SELECT 1");
  EXPECT_FALSE(selected.observed);
  EXPECT_FALSE(pending_attachment(*connection));
  EXPECT_GE(session->status()->pending_commits, 1u);
  EXPECT_TRUE(initialization_pending(*session));

  int notified = 0;
  const QuillmereRuntimeError refused(ErrorKind::Unavailable, "scheduler is busy");
  const auto failing = [&]() -> Status {
    ++notified;
    return fail(refused);
  };
  const auto succeeding = [&]() -> Status {
    ++notified;
    return {};
  };
  expect_error(connection->observe_initialization_commit(failing), refused.kind(),
               refused.message());
  EXPECT_TRUE(initialization_pending(*session));
  EXPECT_TRUE(connection->observe_initialization_commit(succeeding));
  EXPECT_TRUE(connection->observe_initialization_commit(succeeding));
  EXPECT_EQ(notified, 2);
  EXPECT_FALSE(initialization_pending(*session));

  // A second connection of the session finds the branch set up: nothing more to report.
  auto second = must_connect(*session);
  ASSERT_TRUE(second);
  EXPECT_FALSE(must_execute(*second, "SELECT 1").observed);
  EXPECT_TRUE(must_execute(*second, "CREATE TABLE t(x)").observed);
  EXPECT_FALSE(initialization_pending(*session));
}

TEST(ConnectionHandleObservation, APoisonedFlagIsReported) {
  InitializationObservation observation;
  try {
    PoisonableMutex::Guard guard = observation.mutex.lock_even_if_poisoned();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  expect_error(owner::observe_initialization_commit(observation, []() -> Status { return {}; }),
               ErrorKind::InternalFailure, "initialization observation lock was poisoned");
}

TEST(ConnectionHandleLazyAttach, AFailingFirstPendingCommitReadLeavesTheStatementUnrun) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(pending_attachment(*connection));
  ASSERT_TRUE(session->branch_client().call([](LocalBranch& branch) { return branch.close(); }));

  expect_error(connection->execute_observed("CREATE TABLE t(x)", SqliteBindings::positional()),
               ErrorKind::StorageUnavailable, "local branch is closed");
  expect_error(connection->transact_observed({{"CREATE TABLE t(x)", SqliteBindings::positional()}},
                                             TransactionMode::Deferred),
               ErrorKind::StorageUnavailable, "local branch is closed");
  // Running the statement would have attached first (and failed to, on a closed branch).
  EXPECT_TRUE(pending_attachment(*connection));
}

TEST_P(ConnectionHandle, InspectionsAttachAndRunThroughTheConnection) {
  SessionDirectory directory(GetParam());
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);

  auto info = connection->statement_info("SELECT ?1, ?2");
  ASSERT_TRUE(info.has_value()) << info.error().debug_string();
  EXPECT_EQ(info->parameter_count, 2u);
  EXPECT_TRUE(info->readonly);
  EXPECT_FALSE(pending_attachment(*connection));
  must_execute(*connection, "CREATE TABLE t(a, b)");
  auto metadata = connection->statement_metadata("SELECT a, b FROM t");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->rows.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(connection->statement_readonly("SELECT a FROM t"), Result<bool>(true));
  EXPECT_EQ(connection->statement_readonly("INSERT INTO t VALUES (1, 2)"), Result<bool>(false));
  auto pragma = connection->statement_pragma("PRAGMA user_version = 3");
  ASSERT_TRUE(pragma.has_value());
  EXPECT_EQ(*pragma, (std::optional<InspectedPragma>(InspectedPragma{"user_version", true})));
  EXPECT_EQ(connection->statement_pragma("SELECT 1"),
            Result<std::optional<InspectedPragma>>(std::nullopt));
  // Inspection leaves nothing behind: no transaction, no commit.
  EXPECT_EQ(connection->in_transaction(), Result<bool>(false));
  EXPECT_EQ(integers(must_execute(*connection, "SELECT count(*) FROM t").rows),
            std::vector<std::int64_t>{0});
}

TEST_P(ConnectionHandle, AStatementGatedOnItsReadOnlyFlagRunsOnlyWhenTheFlagMatches) {
  TwoConnections two(GetParam(), "CREATE TABLE t(x INTEGER PRIMARY KEY)");
  ASSERT_TRUE(two.connection && two.other);
  const SqliteSessionRuntime& c = *two.connection;
  const SqliteSessionRuntime& other = *two.other;
  const auto none = [] { return SqliteBindings::positional(); };
  const auto pending = [&] { return two.session->status()->pending_commits; };

  const std::uint64_t before = pending();
  auto inserted = c.execute_mutation_observed_if_readonly_is(false, "INSERT INTO t VALUES (7)",
                                                             none());
  ASSERT_TRUE(inserted.has_value()) << inserted.error().debug_string();
  ASSERT_TRUE(inserted->has_value());
  EXPECT_EQ((*inserted)->changes, 1);
  EXPECT_EQ((*inserted)->last_insert_rowid, std::optional<std::int64_t>(7));
  EXPECT_TRUE((*inserted)->ran.observed);
  EXPECT_EQ(pending(), before + 1);

  // A mismatched flag runs nothing: no row, no commit.
  const auto ran_nothing = [](const auto& answer) { return answer.has_value() && !*answer; };
  EXPECT_TRUE(ran_nothing(
      c.execute_mutation_observed_if_readonly_is(false, "SELECT count(*) FROM t", none())));
  EXPECT_TRUE(
      ran_nothing(c.execute_observed_if_readonly_is(true, "INSERT INTO t VALUES (8)", none())));
  EXPECT_EQ(pending(), before + 1);
  auto selected = c.execute_observed_if_readonly_is(true, "SELECT x FROM t", none());
  ASSERT_TRUE(selected.has_value() && selected->has_value());
  EXPECT_EQ(integers((*selected)->rows), std::vector<std::int64_t>{7});
  EXPECT_FALSE((*selected)->observed);

  // A flag that cannot be read fails as the inspection does; once another connection changed
  // the schema, the same text is judged afresh and runs.
  const std::string later = "INSERT INTO later VALUES (1)";
  auto unreadable = c.execute_mutation_observed_if_readonly_is(false, later, none());
  auto inspected = c.statement_readonly(later);
  ASSERT_FALSE(unreadable.has_value());
  ASSERT_FALSE(inspected.has_value());
  EXPECT_EQ(unreadable.error().debug_string(), inspected.error().debug_string());
  must_execute(other, "CREATE TABLE later(y)");
  auto ran_later = c.execute_mutation_observed_if_readonly_is(false, later, none());
  ASSERT_TRUE(ran_later.has_value()) << ran_later.error().debug_string();
  ASSERT_TRUE(ran_later->has_value());
  EXPECT_EQ((*ran_later)->changes, 1);
}

// A query whose rows are written into their buffer as SQLite steps it answers the buffer that the
// rows of the same query encode to, and the same commit observation; a mutation runs nothing, and
// a failure part-way through the rows hands none out and leaves the connection reading.
TEST_P(ConnectionHandle, AQueryWrittenAsItStepsGivesTheBufferItsRowsEncodeTo) {
  SessionDirectory directory(GetParam());
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  const SqliteSessionRuntime& c = *connection;
  must_execute(c, "CREATE TABLE t(id INTEGER PRIMARY KEY, label TEXT, half REAL, raw BLOB)");
  must_execute(c,
               "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 600) "
               "INSERT INTO t SELECT x, 'row ' || x, x * 0.5, "
               "CASE x % 3 WHEN 0 THEN NULL WHEN 1 THEN x'00ff' ELSE zeroblob(x) END FROM n");
  const auto none = [] { return SqliteBindings::positional(); };
  struct Case {
    const char* name;
    const char* sql;
    SqliteBindings bindings;
  };
  const Case cases[] = {
      {"every row and kind", "SELECT * FROM t ORDER BY id", none()},
      {"no rows", "SELECT id, label FROM t WHERE id < 0", none()},
      {"a bound range", "SELECT label AS name, raw FROM t WHERE id >= ? ORDER BY id LIMIT 100",
       SqliteBindings::positional({SqliteValue::integer(250)})},
      {"no table", "SELECT 1 AS one, 'two', NULL, 4.5, x'05'", none()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto values = c.execute_observed_if_readonly_is(true, row.sql, row.bindings);
    ASSERT_TRUE(values.has_value() && values->has_value());
    auto buffer = c.query_observed_if_readonly(row.sql, row.bindings);
    ASSERT_TRUE(buffer.has_value()) << buffer.error().debug_string();
    ASSERT_TRUE(buffer->has_value());
    EXPECT_EQ((*buffer)->observed, (*values)->observed);
    auto expected = encode_rows((*values)->rows);
    auto finished = std::move((*buffer)->rows).finish((*buffer)->columns);
    ASSERT_TRUE(expected.has_value() && finished.has_value());
    EXPECT_EQ(*finished, *expected);
  }

  const auto pending = [&] { return session->status()->pending_commits; };
  const std::uint64_t before = pending();
  auto mutation = c.query_observed_if_readonly("INSERT INTO t(label) VALUES ('x')", none());
  ASSERT_TRUE(mutation.has_value()) << mutation.error().debug_string();
  EXPECT_FALSE(mutation->has_value());
  EXPECT_EQ(pending(), before);

  auto failed = c.query_observed_if_readonly(
      "SELECT CASE WHEN id = 3 THEN CAST(x'ff' AS TEXT) ELSE label END FROM t ORDER BY id",
      none());
  expect_error(failed, ErrorKind::Integrity, "SQLite returned invalid UTF-8 text");
  EXPECT_EQ(integers(must_execute(c, "SELECT count(*) FROM t").rows),
            std::vector<std::int64_t>{600});
}

// The flag is read against the schema the connection holds. When another connection changed the
// schema since, SQLite prepares the statement anew at its first step and asks the authorizer
// again: a text read-only under the held schema that would now write runs nothing as a query,
// through either gated call, in autocommit and inside deferred and immediate transactions.
TEST_P(ConnectionHandle, AQueryThatSqlitePreparesAnewAsAWriteRunsNothing) {
  TwoConnections two(GetParam(), "CREATE TABLE t(x INTEGER PRIMARY KEY, y)");
  ASSERT_TRUE(two.connection && two.other);
  const SqliteSessionRuntime& c = *two.connection;
  const SqliteSessionRuntime& other = *two.other;
  const std::string trigger = "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END";
  struct Case {
    std::string sql;
    std::string held;    // what the schema holds when the connection reads it
    std::string change;  // what the other connection then changes
  };
  const Case cases[] = {
      {"DROP TRIGGER IF EXISTS tr", "", trigger},
      {"CREATE TRIGGER IF NOT EXISTS tr AFTER INSERT ON t BEGIN SELECT 1; END", trigger,
       "DROP TRIGGER tr"},
  };
  const auto schema = [&] {
    std::vector<std::string> names;
    for (const SqliteRow& row :
         must_execute(other, "SELECT name FROM sqlite_schema ORDER BY name").rows.rows) {
      names.push_back(*row.at(0).as_text());
    }
    return names;
  };
  const auto pending = [&] { return two.session->status()->pending_commits; };
  const auto none = [] { return SqliteBindings::positional(); };
  const auto whether_ran = [](const auto& answer) -> Result<bool> {
    if (!answer) return std::unexpected(answer.error());
    return answer->has_value();
  };
  for (const Case& row : cases) {
    for (const std::string opening : {"", "BEGIN DEFERRED", "BEGIN IMMEDIATE"}) {
      for (const bool buffered : {true, false}) {
        SCOPED_TRACE(row.sql + " / " + opening + (buffered ? " / buffered" : " / rows"));
        must_execute(other, "DROP TRIGGER IF EXISTS tr");
        if (!row.held.empty()) must_execute(other, row.held);
        must_execute(c, "SELECT count(*) FROM t");
        must_execute(other, row.change);
        const std::vector<std::string> changed = schema();
        const std::uint64_t commits = pending();
        if (!opening.empty()) must_execute(c, opening);

        const Result<bool> ran =
            buffered ? whether_ran(c.query_observed_if_readonly(row.sql, none()))
                     : whether_ran(c.execute_observed_if_readonly_is(true, row.sql, none()));
        ASSERT_TRUE(ran.has_value()) << ran.error().debug_string();
        EXPECT_FALSE(*ran);
        if (!opening.empty()) {
          EXPECT_EQ(c.in_transaction(), Result<bool>(true));
          must_execute(c, "COMMIT");
        }
        EXPECT_EQ(schema(), changed);
        EXPECT_EQ(pending(), commits);
      }
    }
  }
  // A read whose step prepares a PRAGMA of its own still runs.
  auto columns = c.query_observed_if_readonly("SELECT name FROM pragma_table_info('t')", none());
  ASSERT_TRUE(columns.has_value()) << columns.error().debug_string();
  EXPECT_TRUE(columns->has_value());
}

// A gated statement remembers its text's read-only flag instead of preparing it twice, but only
// while the schema it was judged against stands: a schema action of the connection itself (even
// before its transaction commits, and committed), and another connection's schema change or
// commit once this connection has read it each make the text judged afresh, also when the
// connection's own commit follows the read in the same statement. The connection's own commits
// of rows leave the schema, and the flag, as they were.
TEST_P(ConnectionHandle, ARememberedReadOnlyFlagIsForgottenWhenTheSchemaMayHaveChanged) {
  TwoConnections two(GetParam(), "CREATE TABLE t(x INTEGER PRIMARY KEY)");
  ASSERT_TRUE(two.connection && two.other);
  const SqliteSessionRuntime& c = *two.connection;
  const SqliteSessionRuntime& other = *two.other;
  const std::string query = "SELECT x FROM t";
  using Event = std::function<void()>;
  struct Case {
    const char* event;
    Event happen;
    bool kept;
  };
  const Case cases[] = {
      {"a read of its own", [&] { must_execute(c, "SELECT count(*) FROM t"); }, true},
      {"its own schema action, uncommitted",
       [&] {
         must_execute(c, "BEGIN");
         must_execute(c, "CREATE INDEX t_x ON t(x)");
       },
       false},
      {"its own commit", [&] { must_execute(c, "INSERT INTO t VALUES (NULL)"); }, true},
      {"its own transaction's commit",
       [&] {
         must_execute(c, "BEGIN");
         must_execute(c, "INSERT INTO t VALUES (NULL)");
         must_execute(c, "INSERT INTO t VALUES (NULL)");
         must_execute(c, "COMMIT");
       },
       true},
      {"its own schema action, committed",
       [&] { must_execute(c, "CREATE TABLE IF NOT EXISTS v(z)"); },
       false},
      {"another connection's commit, read by its own commit",
       [&] {
         must_execute(other, "INSERT INTO t VALUES (NULL)");
         must_execute(c, "INSERT INTO t VALUES (NULL)");
       },
       false},
      {"another connection's schema change, read by its own commit",
       [&] {
         must_execute(other, "CREATE TABLE IF NOT EXISTS w(z)");
         must_execute(c, "INSERT INTO t VALUES (NULL)");
       },
       false},
      {"another connection's schema change, read",
       [&] {
         must_execute(other, "CREATE TABLE u(y)");
         must_execute(c, "SELECT count(*) FROM t");
       },
       false},
      {"another connection's commit, read",
       [&] {
         must_execute(other, "INSERT INTO t VALUES (NULL)");
         must_execute(c, "SELECT count(*) FROM t");
       },
       false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.event);
    auto ran = c.execute_observed_if_readonly_is(true, query, SqliteBindings::positional());
    ASSERT_TRUE(ran.has_value() && ran->has_value());
    ASSERT_EQ(testing::remembered_readonly_flag(c, query), std::optional<bool>(true));
    row.happen();
    EXPECT_EQ(testing::remembered_readonly_flag(c, query),
              row.kept ? std::optional<bool>(true) : std::nullopt);
    if (c.in_transaction().value_or(false)) must_execute(c, "ROLLBACK");
  }
}

TEST_P(ConnectionHandle, CheckpointRunsOnlyInTheWalProfile) {
  SessionDirectory directory(GetParam());
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x)");
  auto checkpointed = connection->checkpoint();
  if (GetParam() == SqliteEngineProfile::RollbackV1) {
    expect_error(checkpointed, ErrorKind::ContractViolation,
                 "checkpoint is available only in WAL mode");
    EXPECT_EQ(connection->checkpoint_status(),
              Result<std::optional<CheckpointStatus>>(std::nullopt));
  } else {
    ASSERT_TRUE(checkpointed.has_value()) << checkpointed.error().debug_string();
    EXPECT_EQ(checkpointed->log_frames, 0);
  }
}

TEST(ConnectionHandlePrefetch, BeforeAttachingTheStatusComesFromTheOptions) {
  struct Case {
    const char* name;
    std::uint64_t background_target_bytes;
    bool background_policy;
    std::uint8_t state;
  };
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  for (const Case& c :
       {Case{"budget and policy", 4 * 65'536, true, 1}, Case{"policy without budget", 0, true, 0},
        Case{"budget without policy", 4 * 65'536, false, 0}}) {
    SCOPED_TRACE(c.name);
    auto prefetch = PrefetchOptions::create(
        nullptr,
        c.background_policy ? std::make_unique<SequentialBackgroundFetchPolicy>() : nullptr,
        std::make_unique<FixedConcurrencyPolicy>(FixedConcurrencyPolicy::create(2).value()),
        c.background_target_bytes, 64 * 65'536, 2, 64);
    ASSERT_TRUE(prefetch.has_value()) << prefetch.error().debug_string();
    SharedConnectionOptions options = session->shared_connection_options();
    options.prefetch = std::move(*prefetch);
    options.lazy_attach = true;
    auto connection = SqliteSessionRuntime::spawn_shared_captured(std::move(options));
    ASSERT_TRUE(connection.has_value());
    auto status = connection->prefetch_status();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->has_value());
    PrefetchStatus expected;
    expected.background_budget_bytes = c.background_target_bytes;
    expected.state = c.state;
    EXPECT_EQ(**status, expected);
  }
}

TEST(ConnectionHandleStart, AFailedAttachmentLeavesNoThread) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  const std::size_t before = owner_thread_count();
  SharedConnectionOptions options = session->shared_connection_options();
  options.wal_database.reset();
  expect_error(SqliteSessionRuntime::spawn_shared_captured(std::move(options)),
               ErrorKind::InternalFailure,
               "shared WAL connection has no database-scoped WAL state");
  EXPECT_EQ(owner_thread_count(), before);
}

TEST(ConnectionHandleRecursion, AJobCallingItsOwnHandleIsRefusedAtOnceBarrierOrNot) {
  SessionDirectory directory(SqliteEngineProfile::RollbackV1);
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  const SqliteSessionRuntime handle = *connection;

  const auto from_own_job = [&] {
    return connection->inner()->call_unchecked([handle](SqliteSessionState&) -> Status {
      expect_error(handle.execute_observed("SELECT 1", SqliteBindings::positional()),
                   ErrorKind::ContractViolation, kRecursive);
      expect_error(handle.in_transaction(), ErrorKind::ContractViolation, kRecursive);
      expect_error(handle.initialize_busy_timeout(10), ErrorKind::ContractViolation, kRecursive);
      expect_error(handle.close(), ErrorKind::ContractViolation, "local owner cannot join itself");
      return {};
    });
  };
  EXPECT_TRUE(from_own_job().has_value());
  {
    // With the session's barrier up, a call that waited at the gate would never return.
    auto guard = session->begin_local_operation_with_publication(std::nullopt);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(from_own_job().has_value());
  }
  EXPECT_TRUE(connection->inner()->is_open());
  EXPECT_FALSE(must_execute(*connection, "SELECT 1").observed);
}

TEST(ConnectionHandleClose, ClosingTwiceAfterwardsCallsAreRefused) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x)");
  const std::size_t running = owner_thread_count();

  ASSERT_TRUE(connection->close().has_value());
  EXPECT_FALSE(connection->inner()->is_open());
  EXPECT_EQ(owner_thread_count(), running - 1);
  EXPECT_TRUE(connection->close().has_value());
  expect_error(connection->execute_observed("SELECT 1", SqliteBindings::positional()),
               ErrorKind::StorageUnavailable, kOwnerClosed);
  expect_error(connection->in_transaction(), ErrorKind::StorageUnavailable, kOwnerClosed);

  // Once the session closed, its gate refuses first.
  auto other = must_connect(*session);
  ASSERT_TRUE(other);
  ASSERT_TRUE(session->close().has_value());
  EXPECT_FALSE(other->inner()->is_open());
  expect_error(other->execute_observed("SELECT 1", SqliteBindings::positional()),
               ErrorKind::StorageUnavailable, kSessionClosed);
  EXPECT_TRUE(other->close().has_value());
  EXPECT_TRUE(connection->close().has_value());
}

TEST(ConnectionHandleClose, ReleasingTheLastHandleShutsTheOwnerDown) {
  SessionDirectory directory(SqliteEngineProfile::RollbackV1);
  auto session = directory.must_open();
  const std::size_t idle = owner_thread_count();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x)");
  std::optional<SqliteSessionRuntime> copy = *connection;
  EXPECT_EQ(owner_thread_count(), idle + 1);
  EXPECT_EQ(session->connection_count(), Result<std::uint64_t>(1));

  connection.reset();
  EXPECT_EQ(owner_thread_count(), idle + 1);  // the copy keeps it
  std::weak_ptr<ConnectionOwner> inner = copy->inner();
  copy.reset();
  EXPECT_TRUE(inner.expired());
  EXPECT_EQ(owner_thread_count(), idle);
  EXPECT_EQ(session->connection_count(), Result<std::uint64_t>(0));
}

TEST(ConnectionHandleClose, ACloseRacingTheSessionsCloseSucceeds) {
  SessionDirectory directory(SqliteEngineProfile::RollbackV1);
  auto session = directory.must_open();
  auto first = must_connect(*session);
  auto second = must_connect(*session);
  ASSERT_TRUE(first && second);

  // The session's close shuts `first` down before `second`; a foreground job queued on `first`
  // holds it there, with the gate already closed.
  std::latch release(1);
  auto held = first->inner()->client().submit(OwnerLane::Foreground,
                                              [&release](SqliteSessionState&) -> Status {
                                                release.wait();
                                                return {};
                                              });
  ASSERT_TRUE(held.has_value());
  auto closing = std::async(std::launch::async, [&] { return session->close(); });
  // Once the barrier is up a call waits at the gate, and is refused when the close closes it.
  Result<bool> call = false;
  while ((call = second->in_transaction())) {
  }
  expect_error(call, ErrorKind::StorageUnavailable, kSessionClosed);

  EXPECT_TRUE(second->close().has_value());
  EXPECT_FALSE(second->inner()->is_open());
  release.count_down();
  EXPECT_TRUE(std::move(*held).wait().has_value());
  EXPECT_TRUE(closing.get().has_value());
  EXPECT_FALSE(first->inner()->is_open());
}

}  // namespace
}  // namespace quillmere::owner_connection_test
