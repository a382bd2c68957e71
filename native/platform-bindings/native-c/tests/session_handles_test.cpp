#include "session_handles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "session_handle_fixtures.hpp"

namespace quillmere::session_handles_test {
namespace {

using testing::await_bookkeeping;
using testing::Bookkeeping;
using testing::host_report;
using testing::HostReport;
using testing::kBusy;
using testing::kBusyOwnThread;
using testing::kClosed;
using testing::RegisteredSession;

const HostReport kRecursiveEntry{18, 0, 0, "recursive Runtime Interface entry is refused"};
const HostReport kRecursiveObservation{18, 0, 0,
                                       "recursive observation from a storage callback is refused"};
const HostReport kPoisoned{1, 0, 0, "engine lifecycle lock is poisoned"};
const HostReport kSuccess{};

// The answer of `call` on a thread of its own.
template <typename Call>
auto on_other_thread(Call call) {
  return std::async(std::launch::async, std::move(call)).get();
}

std::uint64_t local_commits(AbiSession& session) {
  auto commits = session.with_auto_sync(
      [](AutoSyncScheduler& scheduler) { return scheduler.local_commits(); });
  return commits ? *commits : UINT64_MAX;
}

Result<std::uint64_t> count_connections(QuillmereSessionRuntime& runtime) {
  return runtime.connection_count();
}

// Ends the test program when a thread that should have finished has not: the threads are stuck
// on each other and would hang the suite.
void expect_finishes(std::future<void>& done, const char* what) {
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish: the threads deadlocked";
    std::abort();
  }
  done.get();
}

TEST(SessionLease, RefusalsWhileLeasedDependOnTheAskingThread) {
  RegisteredSession open;
  auto lease = lease_session(open.token);
  ASSERT_TRUE(lease.has_value()) << lease.error().debug_string();

  struct Case {
    const char* call;
    bool callback;  // inside a host storage callback
    HostReport other_thread;
    HostReport leasing_thread;
  };
  auto run = [&](const char* call) -> HostReport {
    const std::string name(call);
    if (name == "lease") return host_report(lease_session(open.token));
    if (name == "admit") return host_report(try_admit_connection_call(open.token, false, false));
    if (name == "admit closed_ok") {
      return host_report(try_admit_connection_call(open.token, true, false));
    }
    if (name == "with_session") {
      return host_report(with_session(open.token, [](const QuillmereSessionRuntime&) -> Status {
        return {};
      }));
    }
    if (name == "ensure_session_open") return host_report(ensure_session_open(open.token));
    if (name == "observe") return host_report(open.session->lock_for_observation());
    throw std::logic_error(name);
  };
  const Case cases[] = {
      {"lease", false, kBusy, kBusyOwnThread},
      {"admit", false, kBusy, kBusyOwnThread},
      {"admit closed_ok", false, kBusy, kBusyOwnThread},
      {"with_session", false, kBusy, kBusyOwnThread},
      {"lease", true, kBusyOwnThread, kBusyOwnThread},
      {"admit", true, kBusyOwnThread, kBusyOwnThread},
      {"with_session", true, kBusyOwnThread, kBusyOwnThread},
      // Neither looks at the lease: status-like calls answer while one is out.
      {"ensure_session_open", false, kSuccess, kSuccess},
      {"observe", false, kSuccess, kSuccess},
      {"observe", true, kSuccess, kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + (c.callback ? " in a callback" : ""));
    EXPECT_EQ(on_other_thread([&] {
                std::optional<CallbackDepthScope> depth;
                if (c.callback) depth.emplace();
                return run(c.call);
              }),
              c.other_thread);
    std::optional<CallbackDepthScope> depth;
    if (c.callback) depth.emplace();
    EXPECT_EQ(run(c.call), c.leasing_thread);
  }
  EXPECT_TRUE(AbiSessionProbe::read(*open.session).busy);
}

TEST(SessionLease, EndingTheLeasePutsTheRuntimeBack) {
  RegisteredSession open;
  {
    auto lease = lease_session(open.token);
    ASSERT_TRUE(lease.has_value());
    auto runtime = lease->runtime_mut();
    ASSERT_TRUE(runtime.has_value());
    EXPECT_TRUE((*runtime)->connection_count().has_value());
    auto locked = open.session->lock_for_observation();
    ASSERT_TRUE(locked.has_value());
    EXPECT_FALSE(locked->slot().runtime);
  }
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);
  EXPECT_EQ(host_report(with_session_mut(open.token, count_connections)), kSuccess);
  EXPECT_EQ(host_report(lease_session(open.token)), kSuccess);
}

TEST(SessionLease, WaitsForRunningConnectionCallsAndRefusesNewOnes) {
  RegisteredSession open;
  auto first = open.session->try_admit_connection_call(false, false);
  auto second = open.session->try_admit_connection_call(false, false);
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(second.has_value() && second->has_value());

  std::atomic<bool> leased{false};
  auto leaser = std::async(std::launch::async, [&] {
    auto lease = lease_session(open.token);
    leased = lease.has_value();
    return host_report(lease);
  });
  await_bookkeeping(*open.session, [](const Bookkeeping& b) { return b.busy; });
  // Started while the lease waits: refused, and not counted.
  EXPECT_EQ(on_other_thread([&] { return host_report(open.session->try_admit_connection_call(
                                     false, false)); }),
            kBusy);
  EXPECT_EQ(AbiSessionProbe::read(*open.session).active_connection_calls, 2u);

  ASSERT_TRUE((*first)->end().has_value());
  EXPECT_EQ(AbiSessionProbe::read(*open.session).active_connection_calls, 1u);
  EXPECT_FALSE(leased.load());
  ASSERT_TRUE((*second)->end().has_value());
  EXPECT_EQ(leaser.get(), kSuccess);
  const Bookkeeping after = AbiSessionProbe::read(*open.session);
  EXPECT_FALSE(after.busy);  // the lease ended with its thread's call
  EXPECT_EQ(after.active_connection_calls, 0u);
}

// Connection A sits inside its transaction; B's BEGIN, an admitted connection call, waits in
// SQLite's busy handler for A's lock. A lease that waited for B would refuse A's COMMIT, the call
// that frees B, until B's busy timeout (60 s here) ran out. It answers at once with the refusal
// every local operation under a lease gives such a connection, and B then gets its lock as soon
// as A commits.
TEST(SessionLease, GivesUpAtOnceBesideATransactionThatNoCallCanEnd) {
  RegisteredSession open;
  const auto connect = [&] {
    return open.session->with_idle_session([](QuillmereSessionRuntime& runtime) {
      return runtime.connect_with_owned_busy_timeout(false, std::nullopt, nullptr, std::nullopt,
                                                     60'000);
    });
  };
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a.has_value() && b.has_value());
  const auto run = [](const SqliteSessionRuntime& connection, std::string_view sql) {
    return host_report(connection.execute_observed(sql, SqliteBindings::positional()));
  };
  ASSERT_EQ(run(*a, "CREATE TABLE t(x)"), kSuccess);
  ASSERT_EQ(run(*a, "BEGIN IMMEDIATE"), kSuccess);

  std::atomic<bool> b_began{false};
  auto writer = std::async(std::launch::async, [&] {
    auto admission = open.session->try_admit_connection_call(false, false);
    EXPECT_TRUE(admission.has_value() && admission->has_value());
    HostReport began = run(*b, "BEGIN IMMEDIATE");
    b_began = true;
    return began;
  });
  await_bookkeeping(*open.session,
                    [](const Bookkeeping& b) { return b.active_connection_calls == 1; });
  EXPECT_EQ(host_report(lease_session(open.token)),
            (HostReport{18, 0, 0, "local synchronization requires SQLite autocommit mode"}));
  EXPECT_FALSE(b_began.load());
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);

  ASSERT_EQ(run(*a, "COMMIT"), kSuccess);
  EXPECT_EQ(writer.get(), kSuccess);
  ASSERT_EQ(run(*b, "COMMIT"), kSuccess);
  EXPECT_EQ(host_report(lease_session(open.token)), kSuccess);
}

TEST(SessionLease, WaitingCallsRunOnceTheLeaseEnds) {
  RegisteredSession open;
  std::optional<SessionLease> lease;
  {
    auto taken = lease_session(open.token);
    ASSERT_TRUE(taken.has_value());
    lease.emplace(std::move(*taken));
  }
  auto admitted = std::async(std::launch::async, [&] {
    auto admission = try_admit_connection_call(open.token, false, true);
    return admission.has_value() && admission->has_value();
  });
  auto counted = std::async(std::launch::async, [&] {
    return host_report(with_idle_session(open.token, count_connections));
  });
  await_bookkeeping(*open.session, [](const Bookkeeping& b) { return b.waiters == 2; });
  lease.reset();
  EXPECT_TRUE(admitted.get());
  EXPECT_EQ(counted.get(), kSuccess);
  EXPECT_EQ(AbiSessionProbe::read(*open.session).active_connection_calls, 0u);
}

TEST(SessionLease, WaitingAdmissionsThatWouldWaitForThemselvesAreRefused) {
  RegisteredSession open;
  auto lease = lease_session(open.token);
  ASSERT_TRUE(lease.has_value());
  // The leaseholder, a host callback, and a thread inside a connection call the lease waits for.
  EXPECT_EQ(host_report(try_admit_connection_call(open.token, false, true)), kBusyOwnThread);
  EXPECT_EQ(on_other_thread([&] {
              CallbackDepthScope depth;
              return host_report(try_admit_connection_call(open.token, false, true));
            }),
            kBusyOwnThread);
  EXPECT_EQ(on_other_thread([&] {
              CallbackDepthScope depth;
              return host_report(with_idle_session(open.token, count_connections));
            }),
            kRecursiveObservation);
  EXPECT_EQ(host_report(with_idle_session(open.token, count_connections)), kBusyOwnThread);
}

TEST(SessionLease, ThreadsTheLeaseWaitsForAreRefusedInsteadOfWaiting) {
  RegisteredSession open;
  // Inside a connection call that a lease waits for.
  auto admission = open.session->try_admit_connection_call(false, false);
  ASSERT_TRUE(admission.has_value() && admission->has_value());
  auto leaser = std::async(std::launch::async, [&] { return host_report(lease_session(open.token)); });
  await_bookkeeping(*open.session, [](const Bookkeeping& b) { return b.busy; });
  EXPECT_EQ(host_report(open.session->try_admit_connection_call(false, true)), kBusy);
  EXPECT_EQ(host_report(with_idle_session(open.token, count_connections)), kBusy);
  admission->reset();
  EXPECT_EQ(leaser.get(), kSuccess);

  // Holding the slot lock that a lease waits for. The lease's future leaves the operation
  // unwaited: the lease can only finish once the slot lock is free.
  std::future<HostReport> pending;
  auto call = with_session(open.token, [&](const QuillmereSessionRuntime&) -> Status {
    pending = std::async(std::launch::async, [&] { return host_report(lease_session(open.token)); });
    await_bookkeeping(*open.session, [](const Bookkeeping& b) { return b.busy; });
    EXPECT_EQ(host_report(open.session->try_admit_connection_call(false, true)), kBusy);
    return {};
  });
  EXPECT_TRUE(call.has_value());
  EXPECT_EQ(pending.get(), kSuccess);
}

TEST(SessionLease, RefusedToAThreadInsideAConnectionCall) {
  RegisteredSession open;
  auto admission = try_admit_connection_call(open.token, false, false);
  ASSERT_TRUE(admission.has_value() && admission->has_value());
  EXPECT_EQ(host_report(lease_session(open.token)), kRecursiveEntry);
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);
  // Nested connection calls of the thread are still admitted.
  EXPECT_TRUE(try_admit_connection_call(open.token, false, false).has_value());
  ASSERT_TRUE((*admission)->end().has_value());
  EXPECT_EQ(host_report(lease_session(open.token)), kSuccess);
}

TEST(SessionLease, AFailedLeaseLeavesTheSessionUnleased) {
  RegisteredSession open;
  AbiSessionProbe::poison_slot(*open.session);
  EXPECT_EQ(host_report(lease_session(open.token)), kPoisoned);
  const Bookkeeping after = AbiSessionProbe::read(*open.session);
  EXPECT_FALSE(after.busy);
  EXPECT_EQ(host_report(open.session->try_admit_connection_call(false, false)), kSuccess);
  EXPECT_EQ(host_report(with_session(open.token, [](const QuillmereSessionRuntime&) -> Status {
              return {};
            })),
            kPoisoned);
}

// Closed wins over a poisoned bookkeeping lock, which wins over a lease; an open, idle session
// passes. Each case on a session of its own, since poison stays.
TEST(SessionSlot, OpenAndIdleRefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    bool leased;
    bool closed;
    bool poisoned;
    HostReport other_thread;
    HostReport this_thread;  // the leaseholder's, when leased
  };
  const Case cases[] = {
      {"open and idle", false, false, false, kSuccess, kSuccess},
      {"leased", true, false, false, kBusy, kBusyOwnThread},
      {"poisoned", false, false, true, kPoisoned, kPoisoned},
      {"leased and poisoned", true, false, true, kPoisoned, kPoisoned},
      {"closed", false, true, false, kClosed, kClosed},
      {"closed and poisoned", false, true, true, kClosed, kClosed},
  };
  const auto refusal = [](AbiSession& session) -> HostReport {
    auto locked = session.lock_for_observation();
    if (!locked) return host_report(locked.error());
    return host_report(locked->ensure_open_and_idle());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisteredSession open;
    std::optional<SessionLease> lease;
    if (c.leased) {
      auto taken = lease_session(open.token);
      ASSERT_TRUE(taken.has_value()) << taken.error().debug_string();
      lease.emplace(std::move(*taken));
    }
    if (c.closed) {
      ASSERT_TRUE(open.close().has_value());
    }
    if (c.poisoned) AbiSessionProbe::poison_bookkeeping(*open.session);
    EXPECT_EQ(on_other_thread([&] { return refusal(*open.session); }), c.other_thread);
    EXPECT_EQ(refusal(*open.session), c.this_thread);
  }
}

TEST(SessionLease, AMovedLeaseIsEmptyAndTheOtherPutsTheRuntimeBack) {
  RegisteredSession open;
  auto lease = lease_session(open.token);
  ASSERT_TRUE(lease.has_value());
  {
    SessionLease moved(std::move(*lease));
    EXPECT_EQ(host_report(lease->runtime_mut()),
              (HostReport{1, 0, 0, "session-runtime lease is empty"}));
    ASSERT_TRUE(moved.runtime_mut().has_value());
  }
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);
  EXPECT_EQ(host_report(with_session_mut(open.token, count_connections)), kSuccess);
}

TEST(ConnectionCallAdmission, NestedAdmissionsAreCountedAndRemovedOneByOne) {
  RegisteredSession open;
  auto outer = open.session->try_admit_connection_call(false, false);
  auto inner = open.session->try_admit_connection_call(false, false);
  ASSERT_TRUE(outer.has_value() && inner.has_value());
  auto other = std::async(std::launch::async, [&] {
    return open.session->try_admit_connection_call(false, false).has_value();
  });
  ASSERT_TRUE(other.get());  // admitted, and ended with its thread's call
  Bookkeeping read = AbiSessionProbe::read(*open.session);
  EXPECT_EQ(read.active_connection_calls, 2u);
  EXPECT_EQ(read.callers, 1u);
  EXPECT_EQ(read.calls_of_current_thread, 2u);

  ASSERT_TRUE((*inner)->end().has_value());
  read = AbiSessionProbe::read(*open.session);
  EXPECT_EQ(read.active_connection_calls, 1u);
  EXPECT_EQ(read.callers, 1u);
  ASSERT_TRUE((*inner)->end().has_value());  // a second end does nothing
  EXPECT_EQ(AbiSessionProbe::read(*open.session).active_connection_calls, 1u);

  outer->reset();
  read = AbiSessionProbe::read(*open.session);
  EXPECT_EQ(read.active_connection_calls, 0u);
  EXPECT_EQ(read.callers, 0u);
}

TEST(ClosedSession, RefusesEverythingButClosedOkAdmissions) {
  RegisteredSession open;
  ASSERT_TRUE(open.close().has_value());
  auto closed_ok = try_admit_connection_call(open.token, true, false);
  ASSERT_TRUE(closed_ok.has_value());
  EXPECT_FALSE(closed_ok->has_value());
  EXPECT_EQ(host_report(try_admit_connection_call(open.token, false, false)), kClosed);
  EXPECT_EQ(host_report(try_admit_connection_call(open.token, false, true)), kClosed);
  EXPECT_EQ(host_report(lease_session(open.token)), kClosed);
  EXPECT_EQ(host_report(ensure_session_open(open.token)), kClosed);
  EXPECT_EQ(host_report(with_session_mut(open.token, count_connections)), kClosed);
  EXPECT_EQ(host_report(with_idle_session(open.token, count_connections)), kClosed);
  auto scheduler = open.session->with_auto_sync([](AutoSyncScheduler& s) { return s; });
  ASSERT_TRUE(scheduler.has_value());
  EXPECT_TRUE(scheduler->closed());
  EXPECT_EQ(scheduler->state(), AutoSyncScheduler::State::Closed);
  EXPECT_FALSE(scheduler->due_ms().has_value());
  // The status still reads the slot.
  auto locked = open.session->lock_for_observation();
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE(locked->closed());
  EXPECT_FALSE(locked->slot().runtime);
}

TEST(ClosedSession, WaitersThatWakeOnAClosedSessionAreRefused) {
  RegisteredSession open;
  // Closing holds the slot lock; a lease that began after the close looked for one waits for it.
  auto closing = open.session->lock_for_observation();
  ASSERT_TRUE(closing.has_value());
  ASSERT_TRUE(closing->active_local_operation().has_value());
  auto leaser = std::async(std::launch::async, [&] { return host_report(lease_session(open.token)); });
  await_bookkeeping(*open.session, [](const Bookkeeping& b) { return b.busy; });
  auto idle = std::async(std::launch::async, [&] {
    return host_report(with_idle_session(open.token, count_connections));
  });
  auto admission = std::async(std::launch::async, [&] {
    return host_report(try_admit_connection_call(open.token, false, true));
  });
  await_bookkeeping(*open.session, [](const Bookkeeping& b) { return b.waiters == 2; });
  ClosedSlotParts parts = closing->mark_closed();
  closing->release();
  EXPECT_EQ(idle.get(), kClosed);
  EXPECT_EQ(admission.get(), kClosed);
  EXPECT_EQ(leaser.get(), kClosed);
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);
  ASSERT_TRUE(parts.runtime);
  EXPECT_TRUE(parts.runtime->close().has_value());
}

TEST(StorageCallback, ObservationRefusesASlotHeldByAnyThread) {
  RegisteredSession open;
  std::promise<void> held;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return host_report(with_session(open.token, [&](const QuillmereSessionRuntime&) -> Status {
      held.set_value();
      release.get_future().wait();
      return {};
    }));
  });
  held.get_future().wait();
  EXPECT_EQ(on_other_thread([&] {
              CallbackDepthScope depth;
              return host_report(open.session->lock_for_observation());
            }),
            kRecursiveObservation);
  EXPECT_EQ(on_other_thread([&] {
              CallbackDepthScope depth;
              return host_report(with_idle_session(open.token, count_connections));
            }),
            kRecursiveObservation);
  release.set_value();
  EXPECT_EQ(holder.get(), kSuccess);

  // The thread that holds the slot lock is refused deterministically, whether or not it is inside
  // a host callback, instead of locking a mutex it already holds.
  auto inside = with_session(open.token, [&](const QuillmereSessionRuntime&) -> Result<int> {
    EXPECT_EQ(host_report(open.session->lock_for_observation()), kRecursiveEntry);
    EXPECT_EQ(host_report(lease_session(open.token)), kRecursiveEntry);
    CallbackDepthScope depth;
    EXPECT_EQ(host_report(open.session->lock_for_observation()), kRecursiveObservation);
    EXPECT_EQ(host_report(with_idle_session(open.token, count_connections)),
              kRecursiveObservation);
    return 7;
  });
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside, 7);
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);
}

TEST(StorageCallback, IdleSessionCallsRefuseWhileConnectionCallsRun) {
  RegisteredSession open;
  auto running = std::async(std::launch::async, [&] {
    return open.session->try_admit_connection_call(false, false);
  }).get();
  ASSERT_TRUE(running.has_value() && running->has_value());
  EXPECT_EQ(on_other_thread([&] {
              CallbackDepthScope depth;
              return host_report(with_idle_session(open.token, count_connections));
            }),
            kRecursiveObservation);
  EXPECT_EQ(host_report(with_idle_session(open.token, count_connections)), kSuccess);
}

TEST(SessionCalls, ConnectionAdmissionNeverWaitsForARunningSessionCall) {
  // A session-level statement waiting in SQLite's busy handler for a secondary connection's
  // transaction holds the slot lock; that connection's COMMIT must still be admitted.
  RegisteredSession open;
  auto call = with_session(open.token, [&](const QuillmereSessionRuntime&) -> Status {
    std::promise<void> committed;
    auto finished = committed.get_future();
    std::jthread secondary([&] {
      auto admission = try_admit_connection_call(open.token, false, false);
      EXPECT_TRUE(admission.has_value());
      committed.set_value();
    });
    expect_finishes(finished, "the secondary connection's admission");
    return {};
  });
  EXPECT_TRUE(call.has_value());
}

TEST(InitializationObservation, ReportsOnceThroughTheHeldSessionAfterTheOperation) {
  RegisteredSession open;
  auto observation = [&] {
    auto locked = open.session->lock_for_observation();
    return locked.value().slot().runtime->initialization_observation();
  }();
  observation->raise();
  ASSERT_TRUE(with_session(open.token, [](const QuillmereSessionRuntime&) -> Status {
                return {};
              }).has_value());
  EXPECT_EQ(local_commits(*open.session), 1u);
  ASSERT_TRUE(with_session_mut(open.token, count_connections).has_value());
  EXPECT_EQ(local_commits(*open.session), 1u);

  // The operation's error wins; the observation still ran.
  observation->raise();
  auto failed = with_idle_session(open.token, [](QuillmereSessionRuntime&) -> Result<int> {
    return fail(ErrorKind::Conflict, "operation failed");
  });
  EXPECT_EQ(host_report(failed), (HostReport{6, 0, 0, "operation failed"}));
  EXPECT_EQ(local_commits(*open.session), 2u);

  // A failed notification fails a successful call, drops its value and keeps the flag raised.
  observation->raise();
  try {
    (void)open.session->with_auto_sync(
        [](AutoSyncScheduler&) -> int { throw std::runtime_error("scheduler failed"); });
  } catch (const std::runtime_error&) {
  }
  const HostReport poisoned{1, 0, 0, "automatic-sync state lock is poisoned"};
  EXPECT_EQ(host_report(with_session_mut(open.token, count_connections)), poisoned);
  EXPECT_EQ(host_report(notify_auto_sync_commit(open.token)), poisoned);
  auto locked = observation->mutex.lock("initialization observation");
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE(observation->pending);
}

TEST(InitializationObservation, NeverWaitsForTheSessionRegistry) {
  // A release takes SESSIONS, then the slot lock; the observation of a call holding the slot
  // lock must not need SESSIONS.
  RegisteredSession open;
  {
    auto locked = open.session->lock_for_observation();
    locked.value().slot().runtime->initialization_observation()->raise();
  }
  std::promise<void> registry_held;
  auto released = std::async(std::launch::async, [&] {
    std::promise<void> ready;
    auto call = std::async(std::launch::async, [&] {
      return with_session(open.token, [&](const QuillmereSessionRuntime&) -> Status {
        ready.set_value();
        registry_held.get_future().wait();
        return {};
      });
    });
    ready.get_future().wait();
    {
      auto registry = session_registry().lock();
      EXPECT_TRUE(registry.has_value());
      registry_held.set_value();
      auto slot = open.session->lock_for_observation();
      EXPECT_TRUE(slot.has_value());
    }
    EXPECT_TRUE(call.get().has_value());
  });
  std::future<void> done = std::move(released);
  expect_finishes(done, "the release racing the call");
  EXPECT_EQ(local_commits(*open.session), 1u);
}

TEST(NotifyAutoSyncCommit, CountsByTokenAndRefusesBadTokens) {
  RegisteredSession open;
  EXPECT_EQ(host_report(notify_auto_sync_commit(0)),
            (HostReport{18, 0, 0, "session handle must be nonzero"}));
  EXPECT_EQ(host_report(notify_auto_sync_commit(open.token + 1'000'000)),
            (HostReport{18, 0, 0, "session handle is invalid or released"}));
  ASSERT_TRUE(notify_auto_sync_commit(open.token).has_value());
  // It takes no session lock: it counts while a lease is out and after close.
  auto lease = lease_session(open.token);
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(on_other_thread([&] { return notify_auto_sync_commit(open.token); }).has_value());
  EXPECT_EQ(local_commits(*open.session), 2u);
}

TEST(AbiSession, TheSchedulerIsEnabledAsTheSessionIsCreated) {
  RegisteredSession enabled(true);
  RegisteredSession disabled(false);
  auto read = [](AbiSession& session) {
    return session.with_auto_sync([](AutoSyncScheduler& s) { return s; }).value();
  };
  EXPECT_EQ(read(*enabled.session).state(), AutoSyncScheduler::State::Scheduled);
  EXPECT_EQ(read(*enabled.session).due_ms(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(read(*disabled.session).state(), AutoSyncScheduler::State::Disabled);
  EXPECT_EQ(read(*disabled.session).due_ms(), std::nullopt);
  auto locked = enabled.session->lock_for_observation();
  ASSERT_TRUE(locked.has_value());
  EXPECT_FALSE(locked->slot().exact_revision);
}

}  // namespace
}  // namespace quillmere::session_handles_test
