// A connection's state attaching to a real branch on its own connection-owner thread: the
// bootstrap of an empty write-ahead-log branch, the phases, the reopen after a close of SQLite
// alone, the initialization steps and the quiescence check.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "owner_session_state.hpp"
#include "session_state_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_session_state_attach_test {
namespace {

using testing::error_message;
using testing::integers;
using testing::registered_capture_vfs_names;
using testing::StateOwner;
using testing::StateSession;

// The two engine profiles under test. Several expectations depend on the choice: an empty WAL
// branch receives a bootstrap commit at its first writable attachment, and a rollback-journal
// branch does not.
constexpr SqliteEngineProfile kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr SqliteEngineProfile kRollback = SqliteEngineProfile::RollbackV1;

// An initializer whose body the test sets between opens; it counts its runs.
struct InitializerScript {
  // The counter is atomic because the initializer runs on the connection's owner thread while the
  // test reads it from its own. The body is a plain function object, so it may only be replaced
  // while no job is running.
  std::atomic<int> runs{0};
  std::function<Status(InitializerConnection&)> body;
};

// The options own the initializer, while the test needs to steer it after handing them over. Both
// therefore share the script through a shared_ptr.
class ScriptedInitializer final : public ConnectionInitializer {
 public:
  explicit ScriptedInitializer(std::shared_ptr<InitializerScript> script)
      : script_(std::move(script)) {}
  Status initialize(InitializerConnection& connection) override {
    // Counted before the body runs, so a run that fails is included. An empty body counts as
    // success.
    ++script_->runs;
    return script_->body ? script_->body(connection) : Status{};
  }

 private:
  std::shared_ptr<InitializerScript> script_;
};

// Takes the options by value and returns them, so a test can set further fields before it starts
// the owner.
SharedConnectionOptions with_initializer(SharedConnectionOptions options,
                                         const std::shared_ptr<InitializerScript>& script) {
  options.initializer = std::make_unique<ScriptedInitializer>(script);
  return options;
}

// Leaves the transaction open on purpose. It serves as a complete initializer body that breaks the
// autocommit rule, and as the first step of one that fails halfway.
Status begin_transaction(InitializerConnection& connection) {
  auto begun = connection.execute("BEGIN", SqliteBindings::positional());
  if (!begun) return std::unexpected(std::move(begun).error());
  return {};
}

// Reads one value from the state on its owner thread.
template <typename T>
T read(StateOwner& owner, std::function<T(SqliteSessionState&)> reader) {
  // The job refers to `reader` by reference, which works because run hands back its result before
  // this function returns. If the job fails, the failure is recorded and a default T is returned,
  // so T must be default constructible.
  auto value = owner.run([&](SqliteSessionState& state) -> Result<T> { return reader(state); });
  EXPECT_TRUE(value.has_value());
  return value ? *value : T{};
}

// Turns a setting into text so that tests can compare it directly: a cache_size of -3000 becomes
// "-3000". The bracketed results mark an answer that is not a single row, or a value that is
// neither integer nor text, and cannot be confused with a setting.
std::string pragma_value(StateOwner& owner, const std::string& name) {
  const SqliteRows rows = owner.must("PRAGMA " + name);
  if (rows.rows.size() != 1 || rows.rows[0].empty()) return "<none>";
  const SqliteValue& value = rows.rows[0][0];
  if (value.as_integer() != nullptr) return std::to_string(*value.as_integer());
  if (value.as_text() != nullptr) return *value.as_text();
  return "<other>";
}

// ---- Bootstrap -------------------------------------------------------------------------------

TEST(SessionStateAttach, FirstWritableWalAttachmentBootstrapsAnEmptyBranchOnce) {
  StateSession session(kWal);
  ASSERT_EQ(session.pending_commits(), 0u);
  ASSERT_EQ(session.page_count(), 0u);

  // The attachment itself writes the bootstrap: the branch goes from no commits and no pages to
  // one commit before any statement has run.
  auto first = StateOwner::must_start(session.options());
  ASSERT_TRUE(first);
  EXPECT_EQ(session.pending_commits(), 1u);
  EXPECT_GT(session.page_count(), 0u);
  EXPECT_EQ(read<std::uint64_t>(
                *first, [](SqliteSessionState& state) { return state.initialization_commits(); }),
            1u);
  EXPECT_TRUE(session.initialization_pending());
  // The bootstrap commit is a database already in WAL format.
  EXPECT_EQ(session.query_image("PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  {
    // The flag is cleared by hand so that the second attachment would be seen raising it again.
    // The inner scope gives the lock back before that attachment starts, which could otherwise
    // wait for it forever.
    PoisonableMutex::Guard guard =
        session.initialization_observation->mutex.lock_even_if_poisoned();
    session.initialization_observation->pending = false;
  }
  // The branch is no longer empty, so this connection commits nothing and reports 0 initialization
  // commits of its own.
  auto second = StateOwner::must_start(session.options());
  ASSERT_TRUE(second);
  EXPECT_EQ(session.pending_commits(), 1u);
  EXPECT_EQ(read<std::uint64_t>(
                *second, [](SqliteSessionState& state) { return state.initialization_commits(); }),
            0u);
  EXPECT_FALSE(session.initialization_pending());

  first->must("CREATE TABLE t(x)");
  first->must("INSERT INTO t VALUES (7)");
  EXPECT_EQ(integers(second->must("SELECT x FROM t")), std::vector<std::int64_t>{7});
  // One bootstrap commit, one for the table and one for the row.
  EXPECT_EQ(session.pending_commits(), 3u);
}

TEST(SessionStateAttach, RollbackProfileNeverBootstrapsNorNeedsWalState) {
  StateSession session(kRollback);
  SharedConnectionOptions options = session.options();
  // The session provides no WAL state for this profile, and the attachment below must succeed
  // without it.
  ASSERT_EQ(options.wal_database, nullptr);
  ASSERT_EQ(options.wal_index, nullptr);
  auto owner = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(owner);
  EXPECT_EQ(session.pending_commits(), 0u);
  EXPECT_EQ(session.page_count(), 0u);
  EXPECT_EQ(read<std::uint64_t>(
                *owner, [](SqliteSessionState& state) { return state.initialization_commits(); }),
            0u);
  EXPECT_FALSE(session.initialization_pending());

  owner->must("CREATE TABLE t(x)");
  // The first commit on the branch is the application's own statement, whereas the WAL profile
  // would already have had its bootstrap.
  EXPECT_EQ(session.pending_commits(), 1u);
}

TEST(SessionStateAttach, WalOptionsWithoutTheSessionsSharedStateAreRefused) {
  struct Case {
    std::string name;
    std::function<void(SharedConnectionOptions&)> strip;
    std::string message;
  };
  // Each case removes one of the two shared objects and leaves the other, so each check is reached
  // separately. Resetting the pointer affects only this copy of the options.
  const std::vector<Case> cases = {
      {"no WAL state", [](SharedConnectionOptions& o) { o.wal_database.reset(); },
       "shared WAL connection has no database-scoped WAL state"},
      {"no WAL index", [](SharedConnectionOptions& o) { o.wal_index.reset(); },
       "shared WAL connection has no database-scoped WAL-index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateSession session(kWal);
    // Taken after the session exists and before the start, so the comparison at the end shows
    // whether the refused attachment left a VFS registered.
    const std::vector<std::string> registered = registered_capture_vfs_names();
    SharedConnectionOptions options = session.options();
    c.strip(options);
    auto started = StateOwner::start(std::move(options));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), ErrorKind::InternalFailure);
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_EQ(registered_capture_vfs_names(), registered);
  }
}

TEST(SessionStateAttach, ReadOnlyConnectionsRefuseWritesAndHaveNoCheckpointRuntime) {
  StateSession session(kWal);
  SharedConnectionOptions writer_options = session.options();
  // The reader below asks for checkpoints in the same way. Only the writer gets a runtime, so the
  // difference comes from the read-only options and not from a missing request.
  writer_options.checkpoint = CheckpointOptions{};
  auto writer = StateOwner::must_start(std::move(writer_options));
  ASSERT_TRUE(writer);
  EXPECT_TRUE(read<bool>(
      *writer, [](SqliteSessionState& state) { return state.checkpoint_runtime().has_value(); }));
  writer->must("CREATE TABLE t(x)");
  writer->must("INSERT INTO t VALUES (1)");
  const std::uint64_t commits = session.pending_commits();

  // The writer has to come first, because a read-only connection cannot attach to a WAL branch
  // that is still empty.
  SharedConnectionOptions reader_options = session.options();
  reader_options.read_only = true;
  reader_options.may_write = false;
  reader_options.checkpoint = CheckpointOptions{};
  auto reader = StateOwner::must_start(std::move(reader_options));
  ASSERT_TRUE(reader);
  EXPECT_FALSE(read<bool>(
      *reader, [](SqliteSessionState& state) { return state.checkpoint_runtime().has_value(); }));
  EXPECT_EQ(integers(reader->must("SELECT x FROM t")), std::vector<std::int64_t>{1});
  // Uses execute and not must, since the refusal is the expected outcome. The commit count must
  // stay where it was.
  auto refused = reader->execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ReadOnlyRevision);
  EXPECT_EQ(session.pending_commits(), commits);
}

TEST(SessionStateAttach, ASessionThatMayNotWriteNeverBootstraps) {
  // The counterpart of the first bootstrap test: the branch is just as empty, but these options
  // must leave it with no commit, no page and no pending flag.
  StateSession session(kWal);
  SharedConnectionOptions options = session.options();
  options.read_only = true;
  options.may_write = false;
  // SQLite cannot switch an empty read-only database to WAL, so the attachment fails; what
  // matters is that it wrote nothing on the way.
  (void)StateOwner::start(std::move(options));
  EXPECT_EQ(session.pending_commits(), 0u);
  EXPECT_EQ(session.page_count(), 0u);
  EXPECT_FALSE(session.initialization_pending());
}

// Leaves `mutex` poisoned, as a holder that unwound would.
void poison(PoisonableMutex& mutex) {
  // The guard is still alive when the exception is thrown, so it is destroyed during unwinding,
  // and that is what poisons the mutex. The handler has nothing left to do except keep the
  // exception from the test.
  try {
    auto guard = mutex.lock("test");
    throw std::runtime_error("holder unwound");
  } catch (const std::runtime_error&) {
  }
}

TEST(SessionStateAttach, PoisonedSessionLocks) {
  {
    SCOPED_TRACE("materialization lock");
    // This lock guards the attachment's work, so poisoning it is an error. The refusal comes
    // before the bootstrap, as the commit count of 0 shows.
    StateSession session(kWal);
    poison(*session.materialization_lock);
    auto started = StateOwner::start(session.options());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), ErrorKind::InternalFailure);
    EXPECT_EQ(started.error().message(), "SQLite materialization lock was poisoned");
    EXPECT_EQ(session.pending_commits(), 0u);
  }
  {
    // The flag is only ever raised, so a poisoned lock is used all the same.
    SCOPED_TRACE("initialization observation lock");
    StateSession session(kWal);
    poison(session.initialization_observation->mutex);
    auto owner = StateOwner::must_start(session.options());
    ASSERT_TRUE(owner);
    EXPECT_TRUE(session.initialization_pending());
  }
}

// ---- Phases ----------------------------------------------------------------------------------

TEST(SessionStateAttach, ASecondAttachmentChangesNothing) {
  StateSession session(kWal);
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  // The connection and the VFS name are compared within one job, before and after the call. The
  // count of 1 below shows that the bootstrap was not repeated either.
  auto same = owner->run([](SqliteSessionState& state) -> Result<bool> {
    SqliteConnection* before = state.connection();
    auto name = state.storage().vfs_name();
    QM_TRY_STATUS(state.ensure_attached());
    return state.attached() && state.connection() == before && state.storage().vfs_name() == name;
  });
  ASSERT_TRUE(same.has_value()) << same.error().debug_string();
  EXPECT_TRUE(*same);
  EXPECT_EQ(session.pending_commits(), 1u);
}

TEST(SessionStateAttach, AFailedFirstAttachmentClosesTheStateForGood) {
  StateSession session(kWal);
  auto script = std::make_shared<InitializerScript>();
  script->body = [](InitializerConnection&) -> Status {
    return fail(ErrorKind::ContractViolation, "initializer refused the connection");
  };
  const std::vector<std::string> registered = registered_capture_vfs_names();
  SharedConnectionOptions options = with_initializer(session.options(), script);
  // With a lazy attachment the owner starts successfully and the failure happens in a later job.
  // An eager one would fail the start itself and leave no state to question.
  options.lazy_attach = true;
  auto owner = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(owner);

  auto attached = owner->run([](SqliteSessionState& state) { return state.ensure_attached(); });
  EXPECT_EQ(error_message(attached), "initializer refused the connection");
  EXPECT_EQ(registered_capture_vfs_names(), registered);

  // Three different ways into the state. Each must give the same refusal, whether it tries to
  // attach, runs a statement or only checks for quiescence.
  const std::vector<std::pair<std::string, std::function<Status(SqliteSessionState&)>>> later = {
      {"ensure_attached", [](SqliteSessionState& s) { return s.ensure_attached(); }},
      {"execute",
       [](SqliteSessionState& s) -> Status {
         auto rows = s.execute("SELECT 1", SqliteBindings::positional());
         if (!rows) return std::unexpected(std::move(rows).error());
         return {};
       }},
      {"require_quiescent", [](SqliteSessionState& s) { return s.require_quiescent(); }},
  };
  for (const auto& [name, call] : later) {
    SCOPED_TRACE(name);
    auto refused = owner->run(call);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::StorageUnavailable);
    EXPECT_EQ(refused.error().message(), "SQLite attachment requires close and reopen");
  }
  // The later calls were refused before any new open was tried, so the initializer ran for the
  // first attachment only.
  EXPECT_EQ(script->runs, 1);
}

TEST(SessionStateAttach, AfterClosingSqliteAloneOnlyAnExplicitReopenAttaches) {
  for (const SqliteEngineProfile profile : {kWal, kRollback}) {
    SCOPED_TRACE(profile.name());
    StateSession session(profile);
    SharedConnectionOptions options = session.options();
    // A distinctive value, so that it can be told apart from the 10 that the application assigns
    // below.
    options.owned_busy_timeout = 4321;
    auto owner = StateOwner::must_start(std::move(options));
    ASSERT_TRUE(owner);
    owner->must("CREATE TABLE t(x)");
    // Assigned by the application after the open: the reopen must keep it.
    owner->must("PRAGMA cache_size=-3000");
    // This assignment is not kept. The reopen applies the owned timeout again, so 4321 comes back,
    // while the cache size stays at the application's -3000.
    owner->must("PRAGMA busy_timeout=10");

    ASSERT_TRUE(
        owner->run([](SqliteSessionState& state) { return state.close_connection_only(); }));
    // Closing SQLite alone moves the state to the closed phase, removes the connection and clears
    // the mark that the timeout was applied. Without that last step the new connection would not
    // get its timeout.
    EXPECT_TRUE(read<bool>(*owner, [](SqliteSessionState& state) {
      return std::holds_alternative<AttachmentClosed>(state.attachment()) &&
             state.connection() == nullptr && !state.busy_timeout_applied();
    }));
    // A statement does not reopen SQLite by itself, unlike the first statement on a lazy
    // connection that has not attached yet.
    auto refused = owner->execute("INSERT INTO t VALUES (1)");
    EXPECT_EQ(error_message(refused), "SQLite attachment requires close and reopen");

    ASSERT_TRUE(
        owner->run([](SqliteSessionState& state) { return state.open_captured_connection(); }));
    EXPECT_EQ(pragma_value(*owner, "busy_timeout"), "4321");
    EXPECT_EQ(pragma_value(*owner, "cache_size"), "-3000");
    // Counted after the reopen, so the single added commit belongs to the INSERT below and not to
    // the opening.
    const std::uint64_t commits = session.pending_commits();
    owner->must("INSERT INTO t VALUES (1)");
    EXPECT_EQ(session.pending_commits(), commits + 1);
  }
}

TEST(SessionStateAttach, AReopenRefusesAStateThatStillHasSqlite) {
  StateSession session(kRollback);
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  // A success is turned into an error, so the test fails if an open connection is ever replaced.
  // The checks run within the job, where the pointer from before the call can be compared.
  auto refused = owner->run([](SqliteSessionState& state) -> Result<bool> {
    SqliteConnection* before = state.connection();
    Status reopened = state.open_captured_connection_under({});
    if (reopened) return fail(ErrorKind::InternalFailure, "reopened over an open connection");
    EXPECT_EQ(reopened.error().message(), "replacement SQLite connection is already present");
    return state.connection() == before && state.attached();
  });
  ASSERT_TRUE(refused.has_value()) << refused.error().debug_string();
  EXPECT_TRUE(*refused);
  // The refused reopen must leave the original connection usable.
  owner->must("SELECT 1");
}

// ---- Initialization steps ----------------------------------------------------------------------

TEST(SessionStateInitialization, InitializerOutcomesLeaveSqliteInAutocommitMode) {
  struct Case {
    std::string name;
    std::function<Status(InitializerConnection&)> body;
    std::optional<std::string> message;  // none: success
  };
  // The cases cover success with and without an effect, an initializer that returns with a
  // transaction open, one that fails inside a transaction, and one that writes the main database.
  const std::vector<Case> cases = {
      {"does nothing", [](InitializerConnection&) -> Status { return {}; }, std::nullopt},
      {"assigns a setting",
       [](InitializerConnection& c) -> Status {
         auto rows = c.execute("PRAGMA cache_size=-777", SqliteBindings::positional());
         if (!rows) return std::unexpected(std::move(rows).error());
         return {};
       },
       std::nullopt},
      {"leaves a transaction open", begin_transaction,
       "connection initializer must leave SQLite in autocommit mode"},
      {"fails inside a transaction",
       [](InitializerConnection& c) -> Status {
         QM_TRY_STATUS(begin_transaction(c));
         return fail(ErrorKind::Conflict, "initializer gave up");
       },
       "initializer gave up"},
      {"writes the main database",
       [](InitializerConnection& c) -> Status {
         auto rows = c.execute("CREATE TABLE sneaky(x)", SqliteBindings::positional());
         if (!rows) return std::unexpected(std::move(rows).error());
         return {};
       },
       "connection initializer cannot mutate the main database"},
  };
  StateSession session(kWal);
  // All cases share one attached connection. The script is still empty when the owner starts, so
  // the opening run succeeds, and each case must leave the connection fit for the next one.
  auto script = std::make_shared<InitializerScript>();
  auto owner = StateOwner::must_start(with_initializer(session.options(), script));
  ASSERT_TRUE(owner);
  const std::uint64_t commits = session.pending_commits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script->body = c.body;
    const int runs = script->runs;
    auto ran = owner->run([](SqliteSessionState& state) { return state.run_initializer(); });
    if (c.message) {
      ASSERT_FALSE(ran.has_value());
      // Looks for the text within the message, so a refusal that SQLite reports with words of its
      // own around it matches too.
      EXPECT_NE(ran.error().message().find(*c.message), std::string::npos)
          << ran.error().debug_string();
    } else {
      EXPECT_TRUE(ran.has_value()) << ran.error().debug_string();
    }
    EXPECT_EQ(script->runs, runs + 1);
    // Checked after success and failure alike: no open transaction, no active capture, and the
    // authorizer's initializer mode switched off again. If that mode stayed on, later statements
    // would be judged by the initializer's rules.
    auto settled = owner->run([](SqliteSessionState& state) -> Result<bool> {
      auto inside = state.connection()->in_transaction();
      if (!inside) return std::unexpected(std::move(inside).error());
      return !*inside && !state.storage().capture_active() &&
             !state.connection()->authorizer_state().initializer_active;
    });
    ASSERT_TRUE(settled.has_value()) << settled.error().debug_string();
    EXPECT_TRUE(*settled);
  }
  // The setting from the second case survives the failures that follow it, so cleaning up after a
  // failed run does not undo earlier settings.
  EXPECT_EQ(pragma_value(*owner, "cache_size"), "-777");
  EXPECT_EQ(session.pending_commits(), commits);
}

TEST(SessionStateInitialization, AnInitializerThatFailsAnOpenRunsAgainAtTheNextOpen) {
  StateSession session(kRollback);
  auto script = std::make_shared<InitializerScript>();
  auto owner = StateOwner::must_start(with_initializer(session.options(), script));
  ASSERT_TRUE(owner);
  EXPECT_EQ(script->runs, 1);

  // The opening run had an empty body and succeeded. From here the script breaks the autocommit
  // rule, so the reopen fails although the first open did not.
  script->body = begin_transaction;
  auto reopened = owner->run([](SqliteSessionState& state) -> Status {
    QM_TRY_STATUS(state.close_connection_only());
    return state.open_captured_connection();
  });
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(reopened.error().message(),
            "connection initializer must leave SQLite in autocommit mode");
  EXPECT_EQ(script->runs, 2);
  // The failed reopen falls back to the closed phase without a connection. This differs from a
  // failed first attachment in that an explicit reopen may be tried again.
  EXPECT_TRUE(read<bool>(*owner, [](SqliteSessionState& state) {
    return state.connection() == nullptr &&
           std::holds_alternative<AttachmentClosed>(state.attachment());
  }));

  // An empty body succeeds, so the next open goes through. The third run shows that the
  // initializer belongs to each open and is not skipped after a failure.
  script->body = nullptr;
  ASSERT_TRUE(
      owner->run([](SqliteSessionState& state) { return state.open_captured_connection(); }));
  EXPECT_EQ(script->runs, 3);
  owner->must("CREATE TABLE t(x)");
}

TEST(SessionStateInitialization, TheOwnedBusyTimeoutIsAppliedOncePerOpenConnection) {
  StateSession session(kRollback);
  SharedConnectionOptions options = session.options();
  options.owned_busy_timeout = 2500;
  auto owner = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(owner);
  EXPECT_EQ(pragma_value(*owner, "busy_timeout"), "2500");

  owner->must("PRAGMA busy_timeout=7");
  // The timeout was already applied to this connection, so the call succeeds without doing
  // anything and the application's 7 remains.
  ASSERT_TRUE(
      owner->run([](SqliteSessionState& state) { return state.apply_owned_busy_timeout(); }));
  EXPECT_EQ(pragma_value(*owner, "busy_timeout"), "7");

  // A new connection starts without the mark, so the owned 2500 replaces the 7. Close and reopen
  // happen in one job, so no statement can run between them.
  ASSERT_TRUE(owner->run([](SqliteSessionState& state) -> Status {
    QM_TRY_STATUS(state.close_connection_only());
    return state.open_captured_connection();
  }));
  EXPECT_EQ(pragma_value(*owner, "busy_timeout"), "2500");
}

TEST(SessionStateInitialization, ConnectionSettingsStopAtTheFirstFailure) {
  StateSession session(kWal);
  SharedConnectionOptions options = session.options();
  // The lazy start gives a state without SQLite, which the first two checks need. The same owner
  // is attached afterwards for the third.
  options.lazy_attach = true;
  auto owner = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(owner);

  // Without SQLite only the empty list succeeds.
  EXPECT_TRUE(
      owner->run([](SqliteSessionState& state) { return state.apply_connection_settings({}); }));
  auto unattached = owner->run([](SqliteSessionState& state) {
    return state.apply_connection_settings({"PRAGMA cache_size=-1234"});
  });
  EXPECT_EQ(error_message(unattached), "SQLite is not attached");

  ASSERT_TRUE(owner->run([](SqliteSessionState& state) { return state.ensure_attached(); }));
  auto applied = owner->run([](SqliteSessionState& state) -> Result<bool> {
    // The list is applied in order and stops at the refused page_size. The cache size before it
    // stays in force, as the last check shows, so a failure does not roll back the settings
    // already made.
    Status settings =
        state.apply_connection_settings({"PRAGMA cache_size=-1234", "PRAGMA page_size=4096"});
    EXPECT_EQ(error_message(settings), "library-owned PRAGMA page_size cannot be invoked");
    // The authorizer's initializer mode must be off again even though the list ended in an error.
    return !state.connection()->authorizer_state().initializer_active;
  });
  ASSERT_TRUE(applied.has_value());
  EXPECT_TRUE(*applied);
  EXPECT_EQ(pragma_value(*owner, "cache_size"), "-1234");
}

// ---- Quiescence ------------------------------------------------------------------------------

TEST(SessionStateAttach, QuiescenceRequiresAutocommitAndAnAttachableState) {
  StateSession session(kWal);
  SharedConnectionOptions options = session.options();
  options.lazy_attach = true;
  auto owner = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(owner);
  // Every call submits a new job, so each check sees the state as the statements before it left
  // it.
  const auto quiescent = [&] {
    return owner->run([](SqliteSessionState& state) { return state.require_quiescent(); });
  };

  // A connection that has not attached yet has no transaction that could be open, so it counts as
  // quiescent. The CREATE TABLE that follows is what attaches it.
  EXPECT_TRUE(quiescent());  // never attached
  owner->must("CREATE TABLE t(x)");
  EXPECT_TRUE(quiescent());
  owner->must("BEGIN");
  owner->must("INSERT INTO t VALUES (1)");
  auto inside = quiescent();
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(inside.error().message(), "local synchronization requires SQLite autocommit mode");
  owner->must("COMMIT");
  EXPECT_TRUE(quiescent());

  // Autocommit alone is not enough. No transaction is open here, but the closed phase is refused
  // with its own message.
  ASSERT_TRUE(owner->run([](SqliteSessionState& state) { return state.close_connection_only(); }));
  EXPECT_EQ(error_message(quiescent()), "SQLite attachment requires close and reopen");
}

TEST(SessionStateAttach, AnAmbiguousPrefetchInstallationRefusesWorkBeforeAttaching) {
  StateSession session(kWal);
  SharedConnectionOptions options = session.options();
  options.lazy_attach = true;
  auto owner = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(owner);
  auto refused = owner->run([](SqliteSessionState& state) -> Result<bool> {
    // Set while the attachment is still pending, so the refusals below can be shown to come before
    // any attempt to attach.
    state.mark_prefetch_ambiguous();
    auto rows = state.execute("CREATE TABLE t(x)", SqliteBindings::positional());
    EXPECT_EQ(error_message(rows),
              "ambiguous local prefetch installation requires close and reopen");
    EXPECT_EQ(error_message(state.require_quiescent()),
              "ambiguous local prefetch installation requires close and reopen");
    // The phase is still pending after both refusals. Had the CREATE TABLE attached first, the
    // bootstrap would have left a commit on this empty WAL branch, and the count below would not
    // be 0.
    return std::holds_alternative<AttachmentPending>(state.attachment());
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(*refused);
  EXPECT_EQ(session.pending_commits(), 0u);
}

}  // namespace
}  // namespace quillmere::owner_session_state_attach_test
