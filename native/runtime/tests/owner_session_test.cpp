// The session runtime on a real branch: connects with their refusals, the registry and its count,
// local operations (drain, quiescence, the barrier, the held publication), close in its order, a
// poisoned registry, and the piece source over the database owner.
#include "owner_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint_runner.hpp"
#include "concurrency.hpp"
#include "owner_analytical_snapshot.hpp"
#include "owner_piece_source.hpp"
#include "prefetch.hpp"
#include "session_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere {

// Reaches the runtime's registry and held publication directly, so that a test can set up or read
// states without going through the public calls. The locks are taken with lock_even_if_poisoned,
// which keeps the probe usable after a test has poisoned a mutex.
struct SessionRuntimeProbe {
  static void poison_registry(QuillmereSessionRuntime& session) {
    try {
      // The guard lives inside the try block, so the throw below unwinds it while the exception is
      // in flight. That is what poisons the mutex. Declared outside the try, it would be released
      // normally after the catch.
      PoisonableMutex::Guard guard = session.connections_.mutex.lock_even_if_poisoned();
      throw std::runtime_error("a registry holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  static void exhaust_identities(QuillmereSessionRuntime& session) {
    PoisonableMutex::Guard guard = session.connections_.mutex.lock_even_if_poisoned();
    // With the counter at the largest 64-bit value, the next registration that needs a fresh
    // identifier is refused. This lasts for the rest of the session's life, so tests do it after
    // the connects that must succeed.
    session.connections_.registry.next_id_ = std::numeric_limits<std::uint64_t>::max();
  }
  // Gives back a copy made under the lock and leaves the publication held, so looking does not
  // change what a later operation records.
  static std::optional<HeldPublication> held(QuillmereSessionRuntime& session) {
    PoisonableMutex::Guard guard = session.held_publication_.mutex.lock_even_if_poisoned();
    return session.held_publication_.publication;
  }
};

namespace owner_session_test {
namespace {

using testing::expect_error;
using testing::integers;
using testing::must_connect;
using testing::must_connect_checkpointing;
using testing::must_execute;
using testing::owner_thread_count;
using testing::SessionDirectory;
using Probe = SessionRuntimeProbe;

constexpr const char* kSessionClosed = "quillmere session is closed";
constexpr const char* kRegistryPoisoned = "session connection registry was poisoned";

// A publication the tests hold: recording it appends its id to `recorded`, or fails with
// `failure`.
struct TestPublication {
  int id = 0;
  // Held publications are compared through this equality, so two of them with the same id count as
  // the same publication even when their recording functions differ.
  bool operator==(const TestPublication&) const = default;
};

// Shared between the test and the recording functions, which the runtime calls with the branch.
// The mutex covers the list because the two sides may be on different threads.
struct Recordings {
  std::mutex mutex;
  std::vector<int> recorded;
  std::optional<QuillmereRuntimeError> failure;

  std::vector<int> taken() {
    std::lock_guard lock(mutex);
    // Swaps in an empty list, so a call reports only what was recorded since the previous one. An
    // empty result later in a test therefore means nothing new was recorded.
    return std::exchange(recorded, {});
  }
};

HeldPublication publication(int id, const std::shared_ptr<Recordings>& recordings) {
  // The lambda owns a share of the recordings, so they outlive a publication that stays held in
  // the session after the test's own pointer has gone.
  return HeldPublication::hold(TestPublication{id},
                               [recordings](LocalBranch&, const TestPublication& held) -> Status {
                                 std::lock_guard lock(recordings->mutex);
                                 // The failure is checked before the append, so a refused
                                 // recording leaves no id behind and the tests can tell a refusal
                                 // from a success by the list alone.
                                 if (recordings->failure) return fail(*recordings->failure);
                                 recordings->recorded.push_back(held.id);
                                 return {};
                               });
}

bool holds(QuillmereSessionRuntime& session, int id) {
  std::optional<HeldPublication> held = Probe::held(session);
  // The empty recording function is never run here; only the id takes part in the comparison. The
  // result is false when nothing is held.
  return held && *held == HeldPublication::hold(
                              TestPublication{id},
                              [](LocalBranch&, const TestPublication&) -> Status { return {}; });
}

// A reader connection of the session, registered as analytical.
std::optional<SqliteSessionRuntime> must_open_reader(QuillmereSessionRuntime& session) {
  SharedConnectionOptions options = session.shared_connection_options();
  options.read_only = true;
  auto reader = SqliteSessionRuntime::spawn_shared_captured(std::move(options));
  // A non-fatal check followed by an explicit return, because the fatal ASSERT macros cannot be
  // used in a function that returns a value. Callers assert on the optional instead.
  EXPECT_TRUE(reader.has_value()) << reader.error().debug_string();
  if (!reader) return std::nullopt;
  // The second argument registers the reader as analytical, which keeps it out of the connection
  // count while local operations and close still reach it.
  EXPECT_TRUE(session.register_connection(*reader, true).has_value());
  return std::move(*reader);
}

// ---- Connect
// -------------------------------------------------------------------------------------

TEST(SessionConnect, RefusalsLeaveNoConnectionRunning) {
  SessionDirectory directory(SqliteEngineProfile::RollbackV1);
  auto session = directory.must_open();
  // Counted with the session already open, so this is the level a refused connect has to fall back
  // to, not zero.
  const std::size_t threads = owner_thread_count();
  struct Case {
    const char* name;
    // The connect is stored as a function and not run here, so that the last case changes the
    // registry only when its turn comes.
    std::function<Result<SqliteSessionRuntime>()> connect;
    ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"checkpointing on the rollback profile",
       [&] {
         return session->connect_with_prefetch_options(true, CheckpointOptions(), nullptr,
                                                       std::nullopt);
       },
       ErrorKind::ContractViolation, "checkpointing is available only for the WAL engine profile"},
      {"prefetch without a remote",
       [&] {
         // These options must be valid by themselves, since their value is taken unchecked below.
         // The expected refusal then comes from the connect, which finds no remote, and not from
         // building the options.
         auto prefetch = PrefetchOptions::create(
             nullptr, nullptr,
             std::make_unique<FixedConcurrencyPolicy>(FixedConcurrencyPolicy::create(2).value()), 0,
             64 * 65'536, 2, 64);
         return session->connect_with_prefetch_options(true, std::nullopt, nullptr,
                                                       std::move(prefetch).value());
       },
       ErrorKind::ContractViolation, "prefetch requires a sparse remote source"},
      {"owned busy timeout above one day",
       [&] {
         // One day is 24 * 60 * 60 * 1000 = 86,400,000 milliseconds, so this is the smallest value
         // over the limit. The next test shows that the limit itself is accepted.
         return session->connect_with_owned_busy_timeout(true, std::nullopt, nullptr, std::nullopt,
                                                         86'400'001);
       },
       ErrorKind::ContractViolation, "owned busy timeout exceeds one day"},
      {"identifiers exhausted",
       [&] {
         // This case stays last because the exhausted counter is not restored, and any case after
         // it would run against a registry that can no longer give out identifiers.
         Probe::exhaust_identities(*session);
         return session->connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt);
       },
       ErrorKind::InternalFailure, "session connection identity space is exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(c.connect(), c.kind, c.message);
    // The count is compared after each refusal, so a thread left behind is reported under the name
    // of the case that leaked it.
    EXPECT_EQ(owner_thread_count(), threads);
    EXPECT_EQ(session->connection_count(), Result<std::uint64_t>(0));
  }
}

TEST(SessionConnect, AnOwnedBusyTimeoutOfOneDayIsApplied) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto connection = session->connect_with_owned_busy_timeout(true, std::nullopt, nullptr,
                                                             std::nullopt, 86'400'000);
  ASSERT_TRUE(connection.has_value()) << connection.error().debug_string();
  // Asks SQLite itself for the timeout, which shows that the value reached the database connection
  // and was not just stored in the runtime.
  EXPECT_EQ(integers(must_execute(*connection, "PRAGMA busy_timeout").rows),
            std::vector<std::int64_t>{86'400'000});
  // An owned timeout is fixed once set: 5000 differs from 86,400,000, so the later request is
  // refused and does not overwrite it.
  expect_error(connection->initialize_busy_timeout(5000), ErrorKind::ContractViolation,
               "connection already has a different owned busy timeout");
}

TEST(SessionConnect, AConnectRacingCloseEitherSucceedsAndIsClosedOrIsRefused) {
  SessionDirectory directory(SqliteEngineProfile::RollbackV1);
  auto session = directory.must_open();
  // Keeps the handles of the successful connects alive until the session has closed. If they were
  // dropped earlier, their being closed would say nothing about what the session's close did.
  struct Outcome {
    std::vector<SqliteSessionRuntime> connected;
    std::vector<QuillmereRuntimeError> refused;
  };
  // Three parties arrive: the two connectors and the test thread. Close therefore cannot run
  // before both connectors are ready to start.
  std::latch started(3);
  auto connector = [&] {
    Outcome outcome;
    started.arrive_and_wait();
    // The only way out of the loop is a refusal, so the test finishes only if close makes later
    // connects fail.
    for (;;) {
      auto connection =
          session->connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt);
      if (!connection) {
        outcome.refused.push_back(connection.error());
        return outcome;
      }
      outcome.connected.push_back(std::move(*connection));
    }
  };
  auto first = std::async(std::launch::async, connector);
  auto second = std::async(std::launch::async, connector);
  started.arrive_and_wait();
  // Gives some connects time to succeed before the close. The checks below also hold if none did,
  // so the delay affects coverage and not correctness.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(session->close().has_value());

  for (auto* outcome_future : {&first, &second}) {
    Outcome outcome = outcome_future->get();
    ASSERT_EQ(outcome.refused.size(), 1u);
    EXPECT_EQ(outcome.refused[0].kind(), ErrorKind::StorageUnavailable);
    EXPECT_EQ(outcome.refused[0].message(), kSessionClosed);
    // A connect that won the race must still have been seen by close. One that slipped in between
    // the refusal check and the shutdown would show up here as open.
    for (const SqliteSessionRuntime& connection : outcome.connected) {
      EXPECT_FALSE(connection.inner()->is_open());
    }
  }
  // Zero includes the database owner as well as the connection owners.
  EXPECT_EQ(owner_thread_count(), 0u);
}

// ---- Registry
// ------------------------------------------------------------------------------------

TEST(SessionRegistry, ClosedConnectionsAndReadersAreNotCounted) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto closed = must_connect(*session);
  auto released = must_connect(*session);
  auto kept = must_connect(*session);
  ASSERT_TRUE(closed && released && kept);
  must_execute(*kept, "CREATE TABLE t(x)");
  auto reader = must_open_reader(*session);
  auto idle_reader = must_open_reader(*session);
  ASSERT_TRUE(reader && idle_reader);
  {
    std::lock_guard lock(session->analytical_readers()->mutex);
    // Puts a copy of the handle in the idle pool, as a returned reader would be, so that close has
    // both a pooled reader and one still in use to deal with.
    session->analytical_readers()->idle.push_back(*idle_reader);
  }
  // Five connections are registered, but the two readers are analytical, which leaves 5 - 2 = 3.
  EXPECT_EQ(session->connection_count(), Result<std::uint64_t>(3));

  ASSERT_TRUE(closed->close().has_value());
  EXPECT_EQ(session->connection_count(), Result<std::uint64_t>(2));
  // Dropping the last handle is enough to leave the count, without an explicit close. The registry
  // does not keep a connection alive by itself.
  released.reset();
  EXPECT_EQ(session->connection_count(), Result<std::uint64_t>(1));
  {
    // Local operations reach the readers too.
    auto guard = session->begin_local_operation_with_publication(std::nullopt);
    ASSERT_TRUE(guard.has_value()) << guard.error().debug_string();
    // The connections come in the order they were registered, and the closed and the released one
    // have gone. The surrounding block ends the operation before the session is closed.
    EXPECT_EQ(guard->connections(), (std::vector<std::shared_ptr<ConnectionOwner>>{
                                        kept->inner(), reader->inner(), idle_reader->inner()}));
  }

  ASSERT_TRUE(session->close().has_value());
  EXPECT_FALSE(kept->inner()->is_open());
  // The readers are shut down even though they are not counted, and also when the test still holds
  // a handle to them.
  EXPECT_FALSE(reader->inner()->is_open());
  EXPECT_FALSE(idle_reader->inner()->is_open());
  {
    std::lock_guard lock(session->analytical_readers()->mutex);
    // The closed flag stays set in the pool after it has been emptied, beside the check that no
    // idle reader is left.
    EXPECT_TRUE(session->analytical_readers()->closed);
    EXPECT_TRUE(session->analytical_readers()->idle.empty());
  }
  EXPECT_EQ(session->connection_count(), Result<std::uint64_t>(0));
}

// ---- Local operations
// ------------------------------------------------------------------------------

// The real checkpoint, held at its start until the test lets it go.
class GatedCheckpointRunner final : public CheckpointRunner {
 public:
  // Signals that the checkpoint has begun, blocks the owner until the test releases it, then does
  // the real work. `finished` is set only after that work, so a true value means the checkpoint
  // really completed.
  Result<CheckpointReport> run(SqliteConnection& connection, RegisteredWalVfs& vfs) override {
    started.count_down();
    release.wait();
    auto report = SqliteCheckpointRunner().run(connection, vfs);
    finished = true;
    return report;
  }

  // The latches work once, so a runner serves a single checkpoint. A second run would count
  // `started` below zero, which std::latch does not allow.
  std::latch started{1};
  std::latch release{1};
  std::atomic<bool> finished{false};
};

TEST(SessionLocalOperation, DrainsAQueuedSoftCheckpointFirst) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  // Any WAL at all is above the soft limit; the forced threshold is never reached.
  auto connection = must_connect_checkpointing(*session, 1, std::uint64_t{1} << 40);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x)");
  // The CREATE TABLE is itself a write above the soft limit. Its checkpoint work is finished here,
  // before the gated runner goes in, since a leftover checkpoint would otherwise stop at the gate
  // during setup.
  ASSERT_TRUE(connection->checkpoint().has_value());
  ASSERT_TRUE(connection->inner()->client().call(OwnerLane::Maintenance,
                                                 [](SqliteSessionState&) -> Status { return {}; }));
  auto gated = std::make_unique<GatedCheckpointRunner>();
  // Taken before the pointer is moved into the job. The move changes the owner and not the
  // object's address, so the reference stays good for as long as the connection keeps this runner.
  GatedCheckpointRunner& runner = *gated;
  ASSERT_TRUE(connection->inner()->call_unchecked(
      [gated = std::move(gated)](SqliteSessionState& state) mutable -> Status {
        state.set_checkpointer(std::move(gated));
        return {};
      }));

  // A foreground job writes (which queues a soft checkpoint behind it) and then holds the owner,
  // so that the local operation's jobs queue up behind both.
  std::latch inserted(1);
  std::latch release(1);
  auto held = connection->inner()->client().submit(
      OwnerLane::Foreground, [&](SqliteSessionState& state) -> Status {
        auto rows = state.execute("INSERT INTO t VALUES (1)", SqliteBindings::positional());
        // Counted down before the result is examined, so a failed insert is reported through the
        // job's status and does not leave the test waiting forever.
        inserted.count_down();
        release.wait();
        if (!rows) return std::unexpected(std::move(rows).error());
        return {};
      });
  ASSERT_TRUE(held.has_value());
  inserted.wait();
  // Runs on its own thread because the call blocks until the queued work is drained, and it is the
  // test thread that has to open both latches.
  auto operation = std::async(std::launch::async, [&] {
    return session->begin_local_operation_with_publication(std::nullopt);
  });
  // Gives the operation time to queue its jobs behind the held one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.count_down();
  ASSERT_TRUE(std::move(*held).wait().has_value());

  // The soft checkpoint runs next, and the operation waits for it.
  runner.started.wait();
  // The checkpoint is known to have started and is still gated, so a timeout here means the
  // operation is waiting for it and has not returned early.
  EXPECT_EQ(operation.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  runner.release.count_down();
  auto guard = operation.get();
  ASSERT_TRUE(guard.has_value()) << guard.error().debug_string();
  // Read straight after the guard arrives: the guard may be handed out only once the checkpoint
  // has completed.
  EXPECT_TRUE(runner.finished);
  auto status = guard->connections().at(0)->call_unchecked(
      [](SqliteSessionState& state) { return state.checkpoint_status(); });
  ASSERT_TRUE(status.has_value() && status->has_value());
  // The drain left no soft checkpoint pending and an empty log, so the operation starts from a
  // branch with no WAL content outstanding.
  EXPECT_FALSE((*status)->soft_pending);
  EXPECT_EQ((*status)->wal_bytes, 0u);
}

TEST(SessionLocalOperation, RefusesAConnectionInsideATransactionAndLowersTheBarrier) {
  SessionDirectory directory(SqliteEngineProfile::RollbackV1);
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x)");
  // An explicit BEGIN takes SQLite out of autocommit mode, even before anything has been written.
  must_execute(*connection, "BEGIN");
  expect_error(session->begin_local_operation_with_publication(std::nullopt),
               ErrorKind::ContractViolation,
               "local synchronization requires SQLite autocommit mode");
  expect_error(session->clear_quarantines(), ErrorKind::ContractViolation,
               "local synchronization requires SQLite autocommit mode");
  // The refused operations must have let statements through again. If the barrier had stayed up,
  // this insert would wait and the test would hang.
  must_execute(*connection, "INSERT INTO t VALUES (1)");
  EXPECT_TRUE(must_execute(*connection, "COMMIT").observed);
  // The guard is a temporary that is dropped at the end of this statement, so the operation on the
  // next line can begin.
  EXPECT_TRUE(session->begin_local_operation_with_publication(std::nullopt).has_value());
  EXPECT_EQ(session->clear_quarantines(), Result<std::uint64_t>(0));
}

TEST(SessionLocalOperation, HoldsAConcurrentExecuteUntilTheGuardDrops) {
  SessionDirectory directory(SqliteEngineProfile::RollbackV1);
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x)");

  auto guard = session->begin_local_operation_with_publication(std::nullopt);
  ASSERT_TRUE(guard.has_value());
  std::atomic<bool> done{false};
  // The insert needs a thread of its own because it blocks for as long as the guard is alive.
  auto insert = std::async(std::launch::async, [&] {
    auto rows =
        connection->execute_observed("INSERT INTO t VALUES (1)", SqliteBindings::positional());
    // Set only after the execute returns, so false means that the call is still being held.
    done = true;
    return rows;
  });
  // The status and the count take no admission: they answer during the operation.
  EXPECT_TRUE(session->status().has_value());
  EXPECT_EQ(session->connection_count(), Result<std::uint64_t>(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  // The one pending commit is the CREATE TABLE. It becomes two below, once the held insert has
  // been let through.
  EXPECT_EQ(session->status()->pending_commits, 1u);

  // Assigning an error destroys the guard stored in the result, which ends the operation while the
  // variable stays in scope. It has to come before the get below, which would otherwise wait for
  // an insert that cannot proceed.
  guard = std::unexpected(QuillmereRuntimeError(ErrorKind::InternalFailure, "dropped"));
  auto inserted = insert.get();
  ASSERT_TRUE(inserted.has_value()) << inserted.error().debug_string();
  EXPECT_TRUE(inserted->observed);
  EXPECT_EQ(session->status()->pending_commits, 2u);
}

TEST(SessionLocalOperation, APassedPublicationIsHeldOnlyWhenTheOperationFailedBeforeRecording) {
  SessionDirectory directory(SqliteEngineProfile::RollbackV1);
  auto session = directory.must_open();
  auto recordings = std::make_shared<Recordings>();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x)");

  // A success records nothing it was passed: the caller records it.
  auto guard = session->begin_local_operation_with_publication(publication(1, recordings));
  ASSERT_TRUE(guard.has_value());
  // Nothing was held beforehand, so the operation had no earlier publication to record, and the
  // one passed in is not reported as recorded.
  EXPECT_FALSE(guard->recorded_publication());
  guard = std::unexpected(QuillmereRuntimeError(ErrorKind::InternalFailure, "dropped"));
  EXPECT_FALSE(Probe::held(*session));

  // A failure at quiescence holds it; a different one passed later does not replace it.
  must_execute(*connection, "BEGIN");
  EXPECT_FALSE(session->begin_local_operation_with_publication(publication(2, recordings)));
  EXPECT_TRUE(holds(*session, 2));
  // The first held publication wins: id 3 is dropped while 2 waits. Passing 2 again also fails,
  // because the transaction is still open, and leaves the same one in place.
  EXPECT_FALSE(session->begin_local_operation_with_publication(publication(3, recordings)));
  EXPECT_TRUE(holds(*session, 2));
  EXPECT_FALSE(session->begin_local_operation_with_publication(publication(2, recordings)));
  EXPECT_TRUE(holds(*session, 2));
  must_execute(*connection, "COMMIT");
  // Three operations have failed by now, and none of them got as far as recording anything.
  EXPECT_EQ(recordings->taken(), std::vector<int>{});

  // The next operation records the held one first.
  EXPECT_EQ(session->record_held_publication(), Result<bool>(true));
  EXPECT_EQ(recordings->taken(), std::vector<int>{2});
  EXPECT_EQ(session->record_held_publication(), Result<bool>(false));

  // A failure at the recording itself loses the held publication and keeps none passed.
  must_execute(*connection, "BEGIN");
  // The slot was emptied above, so id 4 can be held now. The commit then clears the way for the
  // next operation to reach the recording step.
  EXPECT_FALSE(session->begin_local_operation_with_publication(publication(4, recordings)));
  must_execute(*connection, "COMMIT");
  const QuillmereRuntimeError refused(ErrorKind::Conflict, "branch refused the publication");
  recordings->failure = refused;
  // The operation records the held 4 before it does anything with 5. The refusal therefore
  // concerns 4, and afterwards neither of them is held.
  expect_error(session->begin_local_operation_with_publication(publication(5, recordings)),
               refused.kind(), refused.message());
  EXPECT_FALSE(Probe::held(*session));
  EXPECT_EQ(recordings->taken(), std::vector<int>{});
}

TEST(SessionLocalOperation, WithoutConnectionsAHeldPublicationIsStillRecorded) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto recordings = std::make_shared<Recordings>();
  {
    auto connection = must_connect(*session);
    ASSERT_TRUE(connection);
    must_execute(*connection, "BEGIN");
    EXPECT_FALSE(session->begin_local_operation_with_publication(publication(7, recordings)));
    // Closing the connection takes its open transaction with it. Publication 7 stays with the
    // session and not with the connection, so it survives.
    ASSERT_TRUE(connection->close().has_value());
  }
  EXPECT_EQ(session->connection_count(), Result<std::uint64_t>(0));
  // Clearing quarantines is a local operation too, so it records the held publication first, even
  // with no connection to quiesce and no quarantine to clear.
  EXPECT_EQ(session->clear_quarantines(), Result<std::uint64_t>(0));
  EXPECT_EQ(recordings->taken(), std::vector<int>{7});
}

TEST(SessionLocalOperation, OnAClosedSessionThePassedPublicationIsHeldAndNeverRecorded) {
  SessionDirectory directory(SqliteEngineProfile::RollbackV1);
  auto session = directory.must_open();
  auto recordings = std::make_shared<Recordings>();
  ASSERT_TRUE(session->close().has_value());
  expect_error(session->begin_local_operation_with_publication(publication(9, recordings)),
               ErrorKind::StorageUnavailable, kSessionClosed);
  // The refusal still hands the publication over to the session, where it stays: the second close
  // below succeeds without recording it.
  EXPECT_TRUE(holds(*session, 9));
  EXPECT_TRUE(session->close().has_value());
  EXPECT_EQ(recordings->taken(), std::vector<int>{});
}

// ---- Close -------------------------------------------------------------------------------------

TEST(SessionClose, ClosingTwiceAndWhatAClosedSessionAnswers) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto recordings = std::make_shared<Recordings>();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x)");
  must_execute(*connection, "BEGIN");
  // Fails because of the open transaction, which leaves publication 1 held for the close to deal
  // with.
  EXPECT_FALSE(session->begin_local_operation_with_publication(publication(1, recordings)));

  // The open transaction is rolled back by the connection's close; the held publication is
  // recorded before the database owner goes.
  ASSERT_TRUE(session->close().has_value());
  EXPECT_EQ(recordings->taken(), std::vector<int>{1});
  EXPECT_EQ(owner_thread_count(), 0u);
  EXPECT_TRUE(session->close().has_value());

  // The message differs from those below: the status is refused by the database owner, the other
  // calls by the session itself.
  expect_error(session->status(), ErrorKind::StorageUnavailable, "local owner is closed");
  expect_error(session->connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt),
               ErrorKind::StorageUnavailable, kSessionClosed);
  expect_error(session->begin_local_operation_with_publication(std::nullopt),
               ErrorKind::StorageUnavailable, kSessionClosed);
  expect_error(session->register_connection(*connection, false), ErrorKind::StorageUnavailable,
               kSessionClosed);
  EXPECT_EQ(session->connection_count(), Result<std::uint64_t>(0));

  // The storage is free again, and the committed table is there.
  auto reopened = directory.must_open();
  auto again = must_connect(*reopened);
  ASSERT_TRUE(again);
  EXPECT_EQ(integers(must_execute(*again, "SELECT count(*) FROM t").rows),
            std::vector<std::int64_t>{0});
}

TEST(SessionClose, APoisonedRegistryIsReportedAfterEverythingWasShutDown) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto first = must_connect(*session);
  ASSERT_TRUE(first);
  must_execute(*first, "CREATE TABLE t(x)");
  must_execute(*first, "INSERT INTO t VALUES (1)");
  auto second = must_connect(*session);
  auto reader = must_open_reader(*session);
  ASSERT_TRUE(second && reader);
  {
    std::lock_guard lock(session->analytical_readers()->mutex);
    session->analytical_readers()->idle.push_back(*reader);
  }
  // The four are the database owner, the two connections and the reader.
  EXPECT_EQ(owner_thread_count(), 4u);

  Probe::poison_registry(*session);
  // The registry is refused as a whole once poisoned: counting, connecting and local operations
  // all report the same error instead of working on a state that may be half changed.
  expect_error(session->connection_count(), ErrorKind::InternalFailure, kRegistryPoisoned);
  expect_error(session->connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt),
               ErrorKind::InternalFailure, kRegistryPoisoned);
  expect_error(session->begin_local_operation_with_publication(std::nullopt),
               ErrorKind::InternalFailure, kRegistryPoisoned);

  // The error comes back only after the shutdown has been carried through, as the checks below
  // show. Returning early would leave four threads running and the storage in use.
  expect_error(session->close(), ErrorKind::InternalFailure, kRegistryPoisoned);
  EXPECT_EQ(owner_thread_count(), 0u);
  EXPECT_FALSE(first->inner()->is_open());
  EXPECT_FALSE(second->inner()->is_open());
  EXPECT_FALSE(reader->inner()->is_open());
  expect_error(first->execute_observed("SELECT 1", SqliteBindings::positional()),
               ErrorKind::StorageUnavailable, kSessionClosed);
  // The poisoned registry is reported by the first close alone; closing again succeeds.
  EXPECT_TRUE(session->close().has_value());

  auto reopened = directory.open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
  auto again = must_connect(**reopened);
  ASSERT_TRUE(again);
  // The row was committed before the registry was poisoned, so it must survive the faulty
  // shutdown.
  EXPECT_EQ(integers(must_execute(*again, "SELECT x FROM t").rows), std::vector<std::int64_t>{1});
}

// ---- Piece source ------------------------------------------------------------------------------

TEST(BranchPieceSource, ReadsResidentPiecesOnTheDatabaseOwner) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto connection = must_connect(*session);
  ASSERT_TRUE(connection);
  must_execute(*connection, "CREATE TABLE t(x)");
  // Reads the first piece on the owner to obtain bytes that the branch really holds. Their digest
  // is then the key for the lookups below.
  auto page =
      session->branch_client().call([](LocalBranch& branch) { return branch.read_piece(0); });
  ASSERT_TRUE(page.has_value()) << page.error().debug_string();

  auto source = std::make_shared<BranchPieceSource>(session->branch_client());
  EXPECT_EQ(source->read_piece(Digest::of(*page)),
            Result<std::optional<std::vector<std::uint8_t>>>(*page));
  std::vector<std::uint8_t> other = *page;
  // Flipping one bit gives a digest of the right form for content the branch does not hold. The
  // answer is an empty optional, not an error.
  other[100] ^= 1;
  EXPECT_EQ(source->read_piece(Digest::of(other)),
            Result<std::optional<std::vector<std::uint8_t>>>(std::nullopt));
  // The read waits for a job on the owner's thread, so issued from that thread it could never
  // finish. It is refused instead.
  auto from_owner = session->branch_client().call([&](LocalBranch&) -> Status {
    expect_error(source->read_piece(Digest::of(*page)), ErrorKind::ContractViolation,
                 "recursive local-owner entry is refused");
    return {};
  });
  EXPECT_TRUE(from_owner.has_value());
  // Several at once: each as its own read gives it, in order.
  const std::vector<Digest> several = {Digest::of(*page), Digest::of(other), Digest::of(*page)};
  EXPECT_EQ(source->read_pieces(several),
            (std::vector<PreparedPieceSource::PieceRead>{*page, std::nullopt, *page}));

  ASSERT_TRUE(session->close().has_value());
  // After close the answer is an error and not an empty optional, so a caller cannot mistake a
  // closed owner for a piece that is absent.
  expect_error(source->read_piece(Digest::of(*page)), ErrorKind::StorageUnavailable,
               "local owner is closed");
  const auto closed = source->read_pieces(several);
  // The size is checked first, because the loop below would pass without testing anything on an
  // empty result. A failed batch still gives one answer for each digest.
  ASSERT_EQ(closed.size(), several.size());
  for (const auto& read : closed) {
    expect_error(read, ErrorKind::StorageUnavailable, "local owner is closed");
  }
}

// ---- Analytical snapshots ----------------------------------------------------------------------

TEST(SessionAnalyticalReaders, PooledReadersNeedNoIdentityAndNewOnesAreRefusedOnceTheyRanOut) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  auto writer = must_connect(*session);
  ASSERT_TRUE(writer);
  must_execute(*writer, "CREATE TABLE t(x)");
  {
    // Starts two readers, which go back to the idle pool when the snapshot is dropped at the end
    // of this block.
    auto two = session->open_analytical_read_snapshot(2);
    ASSERT_TRUE(two.has_value()) << two.error().debug_string();
  }
  Probe::exhaust_identities(*session);
  {
    // A single reader is taken from the pool. It already has its identifier, so the exhausted
    // counter does not matter.
    auto pooled = session->open_analytical_read_snapshot(1);
    ASSERT_TRUE(pooled.has_value()) << pooled.error().debug_string();
    ASSERT_TRUE(pooled->close().has_value());
  }
  const std::size_t threads = owner_thread_count();
  // Three readers are needed and the pool has two, so one new reader would need an identifier, and
  // the whole request is refused.
  expect_error(session->open_analytical_read_snapshot(3), ErrorKind::InternalFailure,
               "session connection identity space is exhausted");
  // The two pooled readers it had taken were shut down and none was started.
  EXPECT_EQ(owner_thread_count(), threads - 2);
  // Declared after the session, so the lock is released before the session is destroyed at the end
  // of the test.
  std::lock_guard lock(session->analytical_readers()->mutex);
  EXPECT_TRUE(session->analytical_readers()->idle.empty());
}

}  // namespace
}  // namespace owner_session_test
}  // namespace quillmere
