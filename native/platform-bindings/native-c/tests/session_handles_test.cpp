/*
 * Drives a registered session from several threads and compares every answer with an exact
 * host-visible report of code and message. A test opens a RegisteredSession, brings it into some
 * state (leased, poisoned, closed, its slot lock held, a callback or connection call under way)
 * and then makes a call on its own thread or through on_other_thread, because the answer can
 * depend on who asks. AbiSessionProbe reads the session's bookkeeping, and await_bookkeeping holds
 * a test back until another thread has reached the wanted state, so the order of events does not
 * rest on sleeping.
 */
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

// The answer to a thread that asks for a lease from inside its own connection call, or that holds
// the slot lock and asks for it again outside a callback.
const HostReport kRecursiveEntry{18, 0, 0, "recursive Runtime Interface entry is refused"};
// The callback counterpart of kRecursiveEntry. A callback alone does not bring it on for
// lock_for_observation, which succeeds there while the slot is free; with_idle_session gets it in
// a callback in each state tried here.
const HostReport kRecursiveObservation{18, 0, 0,
                                       "recursive observation from a storage callback is refused"};
// A poisoned slot lock and a poisoned bookkeeping lock give this same report, so a test has to
// know which one it poisoned.
const HostReport kPoisoned{1, 0, 0, "engine lifecycle lock is poisoned"};
// A default report is what host_report yields for a successful result, so success and refusal are
// compared in the same way.
const HostReport kSuccess{};

// The answer of `call` on a thread of its own.
template <typename Call>
auto on_other_thread(Call call) {
  // The explicit policy forces a second thread. The default one may defer the call until get() and
  // run it on the asking thread, which would turn an other-thread case into an own-thread one.
  // get() also rethrows whatever `call` threw.
  return std::async(std::launch::async, std::move(call)).get();
}

std::uint64_t local_commits(AbiSession& session) {
  auto commits = session.with_auto_sync(
      [](AutoSyncScheduler& scheduler) { return scheduler.local_commits(); });
  // A failed access reads as UINT64_MAX, which matches no count expected here, so it cannot pass
  // for zero commits.
  return commits ? *commits : UINT64_MAX;
}

// Fits both with_session_mut and with_idle_session, and serves where a test cares whether the
// operation was let in, not about the count.
Result<std::uint64_t> count_connections(QuillmereSessionRuntime& runtime) {
  return runtime.connection_count();
}

// Ends the test program when a thread that should have finished has not: the threads are stuck
// on each other and would hang the suite.
void expect_finishes(std::future<void>& done, const char* what) {
  // The future must belong to a launched thread: a deferred one answers future_status::deferred at
  // once and would be taken for stuck.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish: the threads deadlocked";
    // Returning would not free the suite, since the destructor of a future from std::async waits
    // for its thread and would hang in turn.
    std::abort();
  }
  // Rethrows an exception that ended the thread, so it is not lost.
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
  // Each result is reduced to a report before the lambda returns, so a lock or admission granted
  // to one case has ended before the next case starts.
  auto run = [&](const char* call) -> HostReport {
    const std::string name(call);
    if (name == "lease") return host_report(lease_session(open.token));
    if (name == "admit") return host_report(try_admit_connection_call(open.token, false));
    if (name == "admit closed_ok") return host_report(try_admit_connection_call(open.token, true));
    if (name == "with_session") {
      return host_report(with_session(open.token, [](const QuillmereSessionRuntime&) -> Status {
        return {};
      }));
    }
    if (name == "ensure_session_open") return host_report(ensure_session_open(open.token));
    if (name == "observe") return host_report(open.session->lock_for_observation());
    // A misspelt name in the table throws instead of passing for a success.
    throw std::logic_error(name);
  };
  // Outside a callback only the leaseholder hears the own-thread refusal. Inside one both threads
  // do: {"lease", true} expects kBusyOwnThread even from a thread that holds no lease.
  const Case cases[] = {
      {"lease", false, kBusy, kBusyOwnThread},
      {"with_session", false, kBusy, kBusyOwnThread},
      {"lease", true, kBusyOwnThread, kBusyOwnThread},
      {"with_session", true, kBusyOwnThread, kBusyOwnThread},
      // None looks at the lease: a connection call meets the runtime's gate instead, which holds
      // it back only while a step of the lease runs; status-like calls answer while one is out.
      {"admit", false, kSuccess, kSuccess},
      {"admit closed_ok", false, kSuccess, kSuccess},
      {"admit", true, kSuccess, kSuccess},
      {"ensure_session_open", false, kSuccess, kSuccess},
      {"observe", false, kSuccess, kSuccess},
      {"observe", true, kSuccess, kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + (c.callback ? " in a callback" : ""));
    // The callback scope is opened inside the lambda, on the thread that makes the call, and ends
    // with it; the leasing thread opens its own below.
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
  // The refusals must leave the lease's mark alone, and every admission must have been given back:
  // three rows admit, each on two threads, so six were counted and six removed.
  const Bookkeeping after = AbiSessionProbe::read(*open.session);
  EXPECT_TRUE(after.busy);
  EXPECT_EQ(after.active_connection_calls, 0u);
}

TEST(SessionLease, EndingTheLeaseClearsTheMark) {
  RegisteredSession open;
  {
    auto lease = lease_session(open.token);
    ASSERT_TRUE(lease.has_value());
    auto runtime = lease->runtime_mut();
    ASSERT_TRUE(runtime.has_value());
    EXPECT_TRUE((*runtime)->connection_count().has_value());
  }
  // Leaving the block destroyed the lease, and that alone has to clear the mark; no explicit call
  // ends it.
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);
  EXPECT_EQ(host_report(with_session_mut(open.token, count_connections)), kSuccess);
  EXPECT_EQ(host_report(lease_session(open.token)), kSuccess);
}

// Two connections, each its own thread: A inside its transaction (BEGIN IMMEDIATE), B's BEGIN in
// SQLite's busy handler for A's lock. A lease is taken at once beside them, and its step (a local
// operation) waits for A's transaction while A's COMMIT and then B's statements go in; a call that
// starts new work (C's) waits for the step and then runs. No call is refused.
TEST(SessionLease, ItsStepWaitsForOpenTransactionsWhoseCallsGoOn) {
  RegisteredSession open;
  const auto connect = [&] {
    // Connections are made before the lease is taken, while nothing keeps the session from being
    // idle.
    return open.session->with_idle_session([](QuillmereSessionRuntime& runtime) {
      // The long busy timeout lets B's BEGIN IMMEDIATE sit in SQLite's busy handler instead of
      // failing while A still holds the write lock.
      return runtime.connect_with_owned_busy_timeout(false, std::nullopt, nullptr, std::nullopt,
                                                     60'000);
    });
  };
  auto a = connect();
  auto b = connect();
  auto c = connect();
  ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
  // Acts as a host's connection call does: the admission lasts for one statement and ends with the
  // lambda, so an open transaction has no call counted between its statements.
  const auto run = [&](const SqliteSessionRuntime& connection, std::string_view sql) {
    auto admission = try_admit_connection_call(open.token, false);
    if (!admission) return host_report(admission);
    return host_report(connection.execute_observed(sql, SqliteBindings::positional()));
  };
  ASSERT_EQ(run(*a, "CREATE TABLE t(x)"), kSuccess);
  ASSERT_EQ(run(*a, "BEGIN IMMEDIATE"), kSuccess);
  auto b_writes = std::async(std::launch::async, [&] {
    // Elements of a braced list are evaluated left to right, so B's three statements run in
    // transaction order.
    std::vector<HostReport> reports{run(*b, "BEGIN IMMEDIATE"), run(*b, "INSERT INTO t VALUES (2)"),
                                    run(*b, "COMMIT")};
    return reports;
  });
  // A has no call running at this point, so a count of 1 is B's BEGIN, which cannot finish until A
  // lets go of the write lock.
  await_bookkeeping(*open.session,
                    [](const Bookkeeping& b) { return b.active_connection_calls == 1; });

  auto lease = lease_session(open.token);
  ASSERT_TRUE(lease.has_value()) << lease.error().debug_string();
  auto runtime = lease->runtime_mut();
  ASSERT_TRUE(runtime.has_value());
  // However slowly this machine runs the transactions, the step waits for them.
  (*runtime)->set_turn_bound_for_testing(std::chrono::hours(1));
  std::atomic<bool> stepped{false};
  // The step needs a thread of its own, because this one must go on to run the COMMIT that the
  // step waits for.
  auto step = std::async(std::launch::async, [&] {
    auto recorded = (*runtime)->record_held_publication();
    stepped = true;
    return host_report(recorded);
  });
  ASSERT_EQ(run(*a, "INSERT INTO t VALUES (1)"), kSuccess);
  // The flag is set only after the step has returned, so the check holds both when the step is
  // already waiting and when its thread has not started yet.
  EXPECT_FALSE(stepped.load()) << "the step ran beside an open transaction";
  // Ends the transaction the step waits for and frees the write lock, so B's BEGIN can return from
  // the busy handler.
  ASSERT_EQ(run(*a, "COMMIT"), kSuccess);
  EXPECT_EQ(b_writes.get(), std::vector<HostReport>(3, kSuccess));
  // This may arrive while the step waits, while it runs or after it; success is the answer in each
  // case.
  EXPECT_EQ(run(*c, "INSERT INTO t VALUES (3)"), kSuccess);
  EXPECT_EQ(step.get(), kSuccess);
}

// A transaction that outlasts the step's bound: the step gives up with the refusal of a local
// operation beside an open transaction, and the calls it held go on.
TEST(SessionLease, ItsStepGivesUpBesideATransactionThatOutlastsTheBound) {
  RegisteredSession open;
  const auto connect = [&] {
    return open.session->with_idle_session([](QuillmereSessionRuntime& runtime) {
      return runtime.connect_with_prefetch_options(false, std::nullopt, nullptr, std::nullopt);
    });
  };
  auto idle = connect();
  auto other = connect();
  ASSERT_TRUE(idle.has_value() && other.has_value());
  // Unlike the helper in the test above, this takes no admission and goes straight to the
  // connection.
  const auto run = [](const SqliteSessionRuntime& connection, std::string_view sql) {
    return host_report(connection.execute_observed(sql, SqliteBindings::positional()));
  };
  // The thread that ran BEGIN is gone afterwards, so the transaction stays open with no call in
  // progress.
  ASSERT_EQ(on_other_thread([&] { return run(*idle, "BEGIN"); }), kSuccess);

  // Held in an optional so that reset() can end the lease at a chosen point. The lease is moved
  // out of `taken`, whose end therefore does not end it.
  std::optional<SessionLease> lease;
  {
    auto taken = lease_session(open.token);
    ASSERT_TRUE(taken.has_value());
    lease.emplace(std::move(*taken));
  }
  auto runtime = lease->runtime_mut();
  ASSERT_TRUE(runtime.has_value());
  (*runtime)->set_turn_bound_for_testing(std::chrono::milliseconds(50));
  // The transaction stays open until the ROLLBACK further down, which comes after this step is
  // joined, so the step can only run out its 50 ms bound.
  auto step = std::async(std::launch::async,
                         [&] { return host_report((*runtime)->record_held_publication()); });
  // Held back while the step waits, if it began already; never refused.
  EXPECT_EQ(run(*other, "SELECT 1"), kSuccess);
  // Joining here also keeps the lease alive until the step has returned, since the step works on
  // the runtime reached through it.
  EXPECT_EQ(step.get(),
            (HostReport{18, 0, 0, "local synchronization requires SQLite autocommit mode"}));
  lease.reset();
  EXPECT_EQ(on_other_thread([&] { return run(*idle, "ROLLBACK"); }), kSuccess);
  // The same operation now succeeds, which shows that the step that gave up left nothing behind to
  // block a later one.
  EXPECT_EQ(host_report(with_session_mut(open.token, [](QuillmereSessionRuntime& session) {
              return session.record_held_publication();
            })),
            kSuccess);
}

TEST(SessionLease, IdleSessionCallsRunOnceTheLeaseEnds) {
  RegisteredSession open;
  std::optional<SessionLease> lease;
  {
    auto taken = lease_session(open.token);
    ASSERT_TRUE(taken.has_value());
    lease.emplace(std::move(*taken));
  }
  auto counted = std::async(std::launch::async, [&] {
    return host_report(with_idle_session(open.token, count_connections));
  });
  // The call must be registered as a waiter before the lease ends. Otherwise it could find the
  // session free and pass without ever having waited.
  await_bookkeeping(*open.session, [](const Bookkeeping& b) { return b.waiters == 1; });
  lease.reset();
  EXPECT_EQ(counted.get(), kSuccess);
}

TEST(SessionLease, IdleSessionCallsThatWouldWaitForThemselvesAreRefused) {
  RegisteredSession open;
  auto lease = lease_session(open.token);
  ASSERT_TRUE(lease.has_value());
  // A host callback, the leaseholder, and a thread inside a connection call.
  EXPECT_EQ(on_other_thread([&] {
              CallbackDepthScope depth;
              return host_report(with_idle_session(open.token, count_connections));
            }),
            kRecursiveObservation);
  // Waiting would never end here, because the thread that would wait is the one that has to end
  // the lease.
  EXPECT_EQ(host_report(with_idle_session(open.token, count_connections)), kBusyOwnThread);
  // A thread with an admission of its own is turned away at once instead of joining the waiters.
  // It is not the leaseholder, so it hears kBusy.
  EXPECT_EQ(on_other_thread([&] {
              auto admission = try_admit_connection_call(open.token, false);
              EXPECT_TRUE(admission.has_value() && admission->has_value());
              return host_report(with_idle_session(open.token, count_connections));
            }),
            kBusy);
}

TEST(SessionLease, RefusedToAThreadInsideAConnectionCall) {
  RegisteredSession open;
  auto admission = try_admit_connection_call(open.token, false);
  // The result has two layers: the outer says whether the call was refused, the inner whether an
  // admission was handed out. On a closed session the two can differ.
  ASSERT_TRUE(admission.has_value() && admission->has_value());
  EXPECT_EQ(host_report(lease_session(open.token)), kRecursiveEntry);
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);
  // Nested connection calls of the thread are still admitted.
  EXPECT_TRUE(try_admit_connection_call(open.token, false).has_value());
  // The nested admission above was a temporary and is already gone, so ending this one takes the
  // thread out of its last connection call and it may lease.
  ASSERT_TRUE((*admission)->end().has_value());
  EXPECT_EQ(host_report(lease_session(open.token)), kSuccess);
}

TEST(SessionLease, AFailedLeaseLeavesTheSessionUnleased) {
  RegisteredSession open;
  AbiSessionProbe::poison_slot(*open.session);
  EXPECT_EQ(host_report(lease_session(open.token)), kPoisoned);
  const Bookkeeping after = AbiSessionProbe::read(*open.session);
  // No lease object came out of the failure, so nothing could clear the mark later; a mark left
  // set would keep the session busy for good.
  EXPECT_FALSE(after.busy);
  // An admission does not depend on the poisoned slot lock, whereas with_session below does and
  // reports the poison.
  EXPECT_EQ(host_report(open.session->try_admit_connection_call(false)), kSuccess);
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
  // Runs the checks one after another and answers with the first that fails, so a case with two
  // conditions shows which one wins. For "closed and poisoned", ensure_open gives kClosed before
  // active_local_operation is asked.
  const auto refusal = [](AbiSession& session) -> HostReport {
    auto locked = session.lock_for_observation();
    if (!locked) return host_report(locked.error());
    auto open_session = locked->ensure_open();
    if (!open_session) return host_report(open_session);
    return host_report(locked->active_local_operation());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisteredSession open;
    // Declared after the session, so the lease ends before the fixture is torn down.
    std::optional<SessionLease> lease;
    if (c.leased) {
      auto taken = lease_session(open.token);
      ASSERT_TRUE(taken.has_value()) << taken.error().debug_string();
      lease.emplace(std::move(*taken));
    }
    if (c.closed) {
      ASSERT_TRUE(open.close().has_value());
    }
    // Poison goes in last, on top of the state that the lease or the close has set up.
    if (c.poisoned) AbiSessionProbe::poison_bookkeeping(*open.session);
    EXPECT_EQ(on_other_thread([&] { return refusal(*open.session); }), c.other_thread);
    EXPECT_EQ(refusal(*open.session), c.this_thread);
  }
}

TEST(SessionLease, AMovedLeaseIsEmptyAndTheOtherEndsIt) {
  RegisteredSession open;
  auto lease = lease_session(open.token);
  ASSERT_TRUE(lease.has_value());
  {
    SessionLease moved(std::move(*lease));
    // The moved-from lease is used on purpose: it has to report that it is empty instead of
    // reaching a runtime it no longer holds.
    EXPECT_EQ(host_report(lease->runtime_mut()),
              (HostReport{1, 0, 0, "session-runtime lease is empty"}));
    ASSERT_TRUE(moved.runtime_mut().has_value());
  }
  // `lease` is still in scope, so it was the end of `moved` that cleared the mark.
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);
  EXPECT_EQ(host_report(with_session_mut(open.token, count_connections)), kSuccess);
}

TEST(ConnectionCallAdmission, NestedAdmissionsAreCountedAndRemovedOneByOne) {
  RegisteredSession open;
  auto outer = open.session->try_admit_connection_call(false);
  auto inner = open.session->try_admit_connection_call(false);
  ASSERT_TRUE(outer.has_value() && inner.has_value());
  auto other = std::async(std::launch::async, [&] {
    return open.session->try_admit_connection_call(false).has_value();
  });
  ASSERT_TRUE(other.get());  // admitted, and ended with its thread's call
  // Admissions and threads are counted apart: the two nested admissions of this thread read as 2
  // calls but 1 caller, and the other thread has left a trace in neither.
  Bookkeeping read = AbiSessionProbe::read(*open.session);
  EXPECT_EQ(read.active_connection_calls, 2u);
  EXPECT_EQ(read.callers, 1u);
  EXPECT_EQ(read.calls_of_current_thread, 2u);

  ASSERT_TRUE((*inner)->end().has_value());
  read = AbiSessionProbe::read(*open.session);
  EXPECT_EQ(read.active_connection_calls, 1u);
  EXPECT_EQ(read.callers, 1u);
  ASSERT_TRUE((*inner)->end().has_value());  // a second end does nothing
  // Still 1: if the second end counted, it would take off the outer call, which is still running.
  EXPECT_EQ(AbiSessionProbe::read(*open.session).active_connection_calls, 1u);

  // Destroying an admission ends it just as end() does, and the caller entry goes with the
  // thread's last call.
  outer->reset();
  read = AbiSessionProbe::read(*open.session);
  EXPECT_EQ(read.active_connection_calls, 0u);
  EXPECT_EQ(read.callers, 0u);
}

TEST(ClosedSession, RefusesEverythingButClosedOkAdmissions) {
  RegisteredSession open;
  ASSERT_TRUE(open.close().has_value());
  auto closed_ok = try_admit_connection_call(open.token, true);
  ASSERT_TRUE(closed_ok.has_value());
  // With closed_ok a closed session is a success that carries no admission, so callers must look
  // at the inner optional before using it.
  EXPECT_FALSE(closed_ok->has_value());
  EXPECT_EQ(host_report(try_admit_connection_call(open.token, false)), kClosed);
  EXPECT_EQ(host_report(lease_session(open.token)), kClosed);
  EXPECT_EQ(host_report(ensure_session_open(open.token)), kClosed);
  EXPECT_EQ(host_report(with_session_mut(open.token, count_connections)), kClosed);
  EXPECT_EQ(host_report(with_idle_session(open.token, count_connections)), kClosed);
  // The lambda returns by value, so this is a copy that can be inspected after the call has ended.
  auto scheduler = open.session->with_auto_sync([](AutoSyncScheduler& s) { return s; });
  ASSERT_TRUE(scheduler.has_value());
  EXPECT_TRUE(scheduler->closed());
  EXPECT_EQ(scheduler->state(), AutoSyncScheduler::State::Closed);
  EXPECT_FALSE(scheduler->due_ms().has_value());
  // The status still reads the slot.
  auto locked = open.session->lock_for_observation();
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE(locked->closed());
  // Closing empties the slot of its runtime but leaves the slot readable, so code that reaches it
  // must check for a runtime first.
  EXPECT_FALSE(locked->slot().runtime);
}

TEST(ClosedSession, WaitersThatWakeOnAClosedSessionAreRefused) {
  RegisteredSession open;
  // Closing holds the slot lock; a lease that began after the close looked for one waits for it.
  auto closing = open.session->lock_for_observation();
  ASSERT_TRUE(closing.has_value());
  ASSERT_TRUE(closing->active_local_operation().has_value());
  auto leaser = std::async(std::launch::async, [&] { return host_report(lease_session(open.token)); });
  // A lease marks the session busy before it has the slot lock. The mark therefore shows that the
  // leaser is under way although `closing` still holds that lock.
  await_bookkeeping(*open.session, [](const Bookkeeping& b) { return b.busy; });
  auto idle = std::async(std::launch::async, [&] {
    return host_report(with_idle_session(open.token, count_connections));
  });
  await_bookkeeping(*open.session, [](const Bookkeeping& b) { return b.waiters == 1; });
  // The closed state must be set before the lock is released, so that both waiting threads wake to
  // a closed session and not to a usable one.
  ClosedSlotParts parts = closing->mark_closed();
  closing->release();
  EXPECT_EQ(idle.get(), kClosed);
  EXPECT_EQ(leaser.get(), kClosed);
  // The leaser had already set the mark, so its refusal has to take it back.
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);
  // mark_closed handed the runtime over without closing it, so whoever holds the parts has to do
  // that, here once the slot lock is free.
  ASSERT_TRUE(parts.runtime);
  EXPECT_TRUE(parts.runtime->close().has_value());
}

TEST(StorageCallback, ObservationRefusesASlotHeldByAnyThread) {
  RegisteredSession open;
  std::promise<void> held;
  std::promise<void> release;
  // The two promises bracket the holder: `held` says that the slot is locked before the first
  // refusal is asked for, and `release` keeps it locked until both answers are in. The lock is
  // taken and let go on the same thread.
  auto holder = std::async(std::launch::async, [&] {
    auto locked = open.session->lock_for_observation();
    held.set_value();
    release.get_future().wait();
    return host_report(locked);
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
  {
    auto locked = open.session->lock_for_observation();
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ(host_report(open.session->lock_for_observation()), kRecursiveEntry);
    EXPECT_EQ(host_report(lease_session(open.token)), kRecursiveEntry);
    // From here the thread both holds the slot and is inside a callback, and the callback decides
    // the answer: the call that gave kRecursiveEntry above now gives kRecursiveObservation.
    CallbackDepthScope depth;
    EXPECT_EQ(host_report(open.session->lock_for_observation()), kRecursiveObservation);
    EXPECT_EQ(host_report(with_idle_session(open.token, count_connections)),
              kRecursiveObservation);
  }
  EXPECT_FALSE(AbiSessionProbe::read(*open.session).busy);
}

// A session call's operation runs after the slot lock is let go: an analytical snapshot or a sync
// step waiting at the runtime's gate must not keep a call that ends a transaction (a
// default-connection call looks its connection up under the slot lock) from reaching the gate.
TEST(SessionCalls, AnOperationRunsWithoutTheSlotLock) {
  RegisteredSession open;
  auto call = with_session(open.token, [&](const QuillmereSessionRuntime&) -> Status {
    // on_other_thread waits for its answer, so if the session call still held the slot lock, this
    // line would block instead of yielding false.
    auto locked = on_other_thread([&] { return open.session->lock_for_observation().has_value(); });
    EXPECT_TRUE(locked);
    return {};
  });
  EXPECT_TRUE(call.has_value());
}

TEST(StorageCallback, IdleSessionCallsRefuseWhileConnectionCallsRun) {
  RegisteredSession open;
  auto running = std::async(std::launch::async, [&] {
    return open.session->try_admit_connection_call(false);
  }).get();
  ASSERT_TRUE(running.has_value() && running->has_value());
  EXPECT_EQ(on_other_thread([&] {
              CallbackDepthScope depth;
              return host_report(with_idle_session(open.token, count_connections));
            }),
            kRecursiveObservation);
  // The same call on the same session runs outside a callback, with `running` still in scope, so
  // it is the callback that makes the difference above.
  EXPECT_EQ(host_report(with_idle_session(open.token, count_connections)), kSuccess);
}

TEST(InitializationObservation, ReportsOnceThroughTheHeldSessionAfterTheOperation) {
  RegisteredSession open;
  // Fetched once under the slot lock and used afterwards without it.
  auto observation = [&] {
    auto locked = open.session->lock_for_observation();
    return locked.value().slot().runtime->initialization_observation();
  }();
  observation->raise();
  ASSERT_TRUE(with_session(open.token, [](const QuillmereSessionRuntime&) -> Status {
                return {};
              }).has_value());
  // One raise is reported once: the first call brings the count from 0 to 1, and the next finds
  // nothing raised and leaves it at 1.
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
  // An exception thrown inside with_auto_sync poisons the scheduler's lock, which is how the
  // notification is made to fail below.
  try {
    (void)open.session->with_auto_sync(
        [](AutoSyncScheduler&) -> int { throw std::runtime_error("scheduler failed"); });
  } catch (const std::runtime_error&) {
  }
  const HostReport poisoned{1, 0, 0, "automatic-sync state lock is poisoned"};
  // Counting the connections itself succeeds; the report comes from the notification that follows
  // it.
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
    // The block lets go of the slot lock before the threads start. The raise gives the call below
    // something to report when its operation ends.
    auto locked = open.session->lock_for_observation();
    locked.value().slot().runtime->initialization_observation()->raise();
  }
  std::promise<void> registry_held;
  // This thread plays the release. The threads would deadlock if the call, on its way out, wanted
  // SESSIONS while this one held it and waited for the slot lock.
  auto released = std::async(std::launch::async, [&] {
    std::promise<void> ready;
    auto call = std::async(std::launch::async, [&] {
      return with_session(open.token, [&](const QuillmereSessionRuntime&) -> Status {
        ready.set_value();
        registry_held.get_future().wait();
        return {};
      });
    });
    // Once `ready` is set the call has looked its session up, so locking the registry cannot hold
    // up that lookup.
    ready.get_future().wait();
    {
      auto registry = session_registry().lock();
      // An EXPECT, since an ASSERT would return before registry_held is set and leave the call
      // waiting for it.
      EXPECT_TRUE(registry.has_value());
      registry_held.set_value();
      // Asked for with the registry still locked, in the order a release takes the two.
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
  // A nonzero token that names no session gets a message of its own, apart from the one for zero.
  EXPECT_EQ(host_report(notify_auto_sync_commit(open.token + 1'000'000)),
            (HostReport{18, 0, 0, "session handle is invalid or released"}));
  ASSERT_TRUE(notify_auto_sync_commit(open.token).has_value());
  // It takes no session lock: it counts while a lease is out and after close.
  auto lease = lease_session(open.token);
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(on_other_thread([&] { return notify_auto_sync_commit(open.token); }).has_value());
  // One commit was counted before the lease and one from another thread while it was out.
  EXPECT_EQ(local_commits(*open.session), 2u);
}

TEST(AbiSession, TheSchedulerIsEnabledAsTheSessionIsCreated) {
  RegisteredSession enabled(true);
  RegisteredSession disabled(false);
  auto read = [](AbiSession& session) {
    return session.with_auto_sync([](AutoSyncScheduler& s) { return s; }).value();
  };
  // An enabled session starts out scheduled and due at 0 before any commit is made. A disabled one
  // has no due time at all, which is nullopt and not 0.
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
