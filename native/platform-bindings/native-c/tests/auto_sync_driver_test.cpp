// The automatic-sync driver through its exports: starts and their refusals, the handle's life,
// the worker's drive calls and observer calls on real sparse sessions over a shared directory
// bucket, pause, wake, resume and stop against a running cycle, the failure that ends a worker,
// and the translation of a failed export into an error.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auto_sync_driver.hpp"
#include "auto_sync_exports.hpp"
#include "auto_sync_fixtures.hpp"
#include "export_calls.hpp"
#include "lib.hpp"
#include "library_buffers.hpp"
#include "quillmere_runtime.h"

namespace quillmere::auto_sync_driver_test {
namespace {

using testing::await_driver;
using testing::Client;
using testing::default_policy;
using testing::drive;
using testing::DriverStatus;
using testing::driver_status;
using testing::Gate;
using testing::kDriverMustStop;
using testing::kDriverReleased;
using testing::kDriverStopped;
using testing::kOk;
using testing::kRecursiveEntry;
using testing::kSessionHasDriver;
using testing::pause_driver;
using testing::Read;
using testing::refused;
using testing::release_driver;
using testing::Reply;
using testing::resume_driver;
using testing::set_policy;
using testing::start_driver;
using testing::status_of;
using testing::stop_driver;
using testing::wake_driver;
using testing::Via;

// A default-constructed Reply is what an accepted call must equal, so one comparison checks both
// that the status is success and that no message was left.
constexpr Reply kAccepted{};
// 24 × 60 × 60 × 1000. This is also the largest value the policy accepts for an interval, so one
// millisecond more would make set_policy refuse the record.
constexpr std::uint64_t kDayMs = 86'400'000;

// Every interval a day long: after its first cycle the worker sleeps until told otherwise.
SyncPolicyV1 sleepy_policy() {
  // Only the debounce and the two pull intervals are stretched; the mode and the retry intervals
  // keep their defaults. The first cycle of a fresh session is still due at once, because its
  // delay starts at 0 whatever the intervals are.
  SyncPolicyV1 policy = default_policy();
  policy.outbound_debounce_ms = kDayMs;
  policy.active_pull_interval_ms = kDayMs;
  policy.idle_pull_interval_ms = kDayMs;
  return policy;
}

// Records what the worker hands its observer, releasing the buffers as the owner must; `during`
// runs inside the observer call first.
struct Observer {
  // Runs on the driver's worker thread, with the Observer itself passed through user_data. The
  // Observer must therefore outlive the worker: tests declare it before their Driver, so the
  // Driver is destroyed first and has stopped the worker by then.
  static void observe(void* user_data, const AutoSyncStatusV1* status) {
    auto* self = static_cast<Observer*>(user_data);
    Read read;
    std::memcpy(read.record.bytes.data(), status, read.record.bytes.size());
    char name[32] = {};
    // The name has to be read here, because pthread_self() must be the worker. Linux keeps at most
    // 15 characters and a terminator, so 32 bytes are enough.
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Called before the mutex is taken, so a hook may block on a gate or call back into the driver
    // while the test thread still uses calls(). As the read is recorded only afterwards, a call
    // counted in `seen` is one whose hook has finished.
    if (self->during) self->during();
    testing::take_buffers(read);
    std::lock_guard lock(self->mutex);
    // The read and the thread name change under the same lock, so a test that has returned from
    // await_calls sees both, together with whatever `during` wrote before them.
    self->seen.push_back(read);
    self->thread_name = name;
    self->changed.notify_all();
  }
  // Blocks without a time limit until `count` observer calls have been recorded. The result is a
  // copy, so the caller can go on reading it while the worker appends more.
  std::vector<Read> await_calls(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen.size() >= count; });
    return seen;
  }
  // A momentary count. A result of 0 only means something once the drive call in question is known
  // to be over, so tests first wait for drive_calls or pause the driver.
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return seen.size();
  }

  // Must be set before the driver starts, since the worker reads it without the mutex.
  std::function<void()> during;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Read> seen;
  std::string thread_name;
};

// A driver that is stopped and released when the test ends, whatever it checked.
struct Driver {
  Driver() = default;
  // A copy would hold the same handle, and both destructors would stop and release it.
  Driver(const Driver&) = delete;
  // Stop comes first because release is refused until the driver has been stopped. The replies are
  // dropped: the test may already have stopped the driver itself, and a repeated stop is accepted
  // anyway.
  ~Driver() {
    if (handle == 0) return;
    (void)stop_driver(handle);
    (void)release_driver(handle);
  }
  // The handle is written straight into the member. A refused start writes 0 there, which leaves
  // the destructor nothing to do.
  Reply start(std::uint64_t session, Observer* observer = nullptr) {
    if (observer == nullptr) return start_driver(session, &handle);
    return start_driver(session, &handle, &Observer::observe, observer);
  }
  // Stops and releases; the handle is forgotten.
  void end() {
    // Unlike the destructor, this makes both replies part of the test. Clearing the handle
    // afterwards keeps the destructor from using it again.
    EXPECT_EQ(stop_driver(handle), kAccepted);
    EXPECT_EQ(release_driver(handle), kAccepted);
    handle = 0;
  }
  std::uint64_t handle = 0;
};

class AutoSyncDriverTest : public testing::SharedBucketTest {};

// ---- Start and the handle's life ----------------------------------------------------------------

TEST_F(AutoSyncDriverTest, StartIsRefusedWhereNoDriverCanRunAndLeavesNoHandle) {
  auto manual = client("manual");
  SyncPolicyV1 policy = default_policy();
  // Mode 2 is the manual policy; default_policy() has the automatic one, mode 1.
  policy.mode = 2;
  ASSERT_EQ(set_policy(manual->session, policy), kOk);
  testing::HostOpenOptions plain;
  const std::uint64_t unbound = testing::must_open(plain);
  auto closed = client("closed");
  // The session is closed but not released, so its handle still resolves. That is what separates
  // the "requires an open session" refusal from the "invalid or released" one further down the
  // table.
  testing::end_connection(closed->connection);
  closed->connection = 0;
  ASSERT_EQ(quillmere_runtime_session_close_v1(closed->session, nullptr), 0u);

  struct Case {
    const char* name;
    std::uint64_t session;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"manual policy", manual->session,
       refused("automatic-sync driver requires automatic sync policy")},
      {"unbound session", unbound,
       refused("automatic-sync driver requires a remote-bound session")},
      {"closed session", closed->session,
       refused("automatic-sync driver requires an open session")},
      {"session 0", 0, refused("session handle must be nonzero")},
      {"unknown session", std::numeric_limits<std::uint64_t>::max(),
       refused("session handle is invalid or released")},
  };
  for (const Case& c : cases) {
    // Seeded with a value that is not 0, so that a refused start has to be seen writing 0 over it.
    std::uint64_t out = 77;
    EXPECT_EQ(start_driver(c.session, &out), c.reply) << c.name;
    EXPECT_EQ(out, 0u) << c.name;
  }
  // The manual session would be refused for its policy too; getting the null message shows that
  // the output pointer is checked before the policy.
  EXPECT_EQ(start_driver(manual->session, nullptr),
            refused("automatic-sync driver output is null"));
  testing::end_session(unbound);
}

TEST_F(AutoSyncDriverTest, ASessionHasOneDriverUntilItIsReleased) {
  auto bound = client("bound");
  ASSERT_EQ(set_policy(bound->session, sleepy_policy()), kOk);
  Driver first;
  ASSERT_EQ(first.start(bound->session), kAccepted);
  ASSERT_NE(first.handle, 0u);
  const DriverStatus running = driver_status(first.handle);
  EXPECT_EQ(running.session, bound->session);

  // The session's place is taken from the first start until the release. Stopping does not free
  // it, so the same start is refused again below, after the stop.
  std::uint64_t out = 77;
  EXPECT_EQ(start_driver(bound->session, &out), refused(kSessionHasDriver));
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(release_driver(first.handle), refused(kDriverMustStop));
  EXPECT_EQ(stop_driver(first.handle), kAccepted);
  EXPECT_EQ(stop_driver(first.handle), kAccepted) << "stop again";
  EXPECT_EQ(driver_status(first.handle).state, 3u);
  EXPECT_EQ(start_driver(bound->session, &out), refused(kSessionHasDriver))
      << "stopped but not released";
  EXPECT_EQ(release_driver(first.handle), kAccepted);

  // Every call with the released handle, and with handle 0.
  const std::uint64_t gone = first.handle;
  // The handle has been released by hand, so the Driver must forget it. The old value stays in
  // `gone` for the calls that follow.
  first.handle = 0;
  using Call = std::function<Reply(std::uint64_t)>;
  // The exports share one signature and go in as they are. Status fills a record as well, so a
  // lambda reduces it to its reply.
  const std::vector<std::pair<const char*, Call>> calls = {
      {"pause", pause_driver},   {"resume", resume_driver},
      {"wake", wake_driver},     {"stop", stop_driver},
      {"release", release_driver},
      {"status", [](std::uint64_t h) { return driver_status(h).reply; }},
  };
  for (const auto& [name, call] : calls) {
    // Two different refusals are expected: a nonzero handle that is no longer registered counts as
    // released, while 0 is turned down as a value that can never be a handle.
    EXPECT_EQ(call(gone), refused(kDriverReleased)) << name;
    EXPECT_EQ(call(0), refused("automatic-sync driver handle must be nonzero")) << name;
  }

  Driver second;
  // That this start is accepted shows the release, and not the stop, made room for a new driver on
  // the session.
  ASSERT_EQ(second.start(bound->session), kAccepted);
  EXPECT_GT(second.handle, gone) << "handles are never reused";
}

TEST_F(AutoSyncDriverTest, AnExhaustedHandleSpaceStartsNothing) {
  auto bound = client("bound");
  // Moves the process-wide handle counter to its last value, where no further handle can be given
  // out. The refusal carries status 1, which call_error maps to an internal failure, because the
  // caller did nothing wrong.
  set_next_driver_handle_for_testing(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t out = 77;
  EXPECT_EQ(start_driver(bound->session, &out),
            (Reply{1, "automatic-sync driver handle space is exhausted"}));
  EXPECT_EQ(out, 0u);
  // The counter outlives this test, so it is moved off the maximum again. Setting 2^40 also makes
  // the next handle predictable, and the second start checks that exact value.
  set_next_driver_handle_for_testing(std::uint64_t{1} << 40);
  Driver driver;
  EXPECT_EQ(driver.start(bound->session), kAccepted) << "nothing was left registered";
  EXPECT_EQ(driver.handle, std::uint64_t{1} << 40);
}

// ---- The worker ---------------------------------------------------------------------------------

TEST_F(AutoSyncDriverTest, AFreshSessionIsDrivenAtOnceAndAWakeMakesExactlyOneMoreCall) {
  auto bound = client("bound");
  // With day-long intervals, every drive call after the first cycle has to come from something the
  // test does, which is what makes exact counts possible.
  ASSERT_EQ(set_policy(bound->session, sleepy_policy()), kOk);
  Observer observer;
  Driver driver;
  ASSERT_EQ(driver.start(bound->session, &observer), kAccepted);

  const std::vector<Read> first = observer.await_calls(1);
  // A new session has a delay of 0, so the first drive call starts a cycle. The bucket has not
  // changed since the session's base, so it ends up to date, outcome 1, and waits for the idle
  // pull interval of one day.
  EXPECT_EQ(first[0].record.cycles(), 1u);
  EXPECT_EQ(first[0].record.outcome(), 1u);
  EXPECT_EQ(first[0].record.state(), 5u);
  EXPECT_EQ(first[0].record.delay(), kDayMs);
  // "quillmere-auto-sync-" alone has 20 characters, so the cut to 15 leaves "quillmere-auto-" and
  // the handle's digits never show in the thread name.
  EXPECT_EQ(observer.thread_name,
            std::string("quillmere-auto-sync-").append(std::to_string(driver.handle)).substr(0, 15))
      << "cut to what the system keeps";
  // drive_calls goes up only after the observer has returned, so the observer call seen above does
  // not yet prove that the first drive call is over. Waiting here keeps the wake from overlapping
  // it.
  await_driver(driver.handle, [](const DriverStatus& s) { return s.drive_calls == 1; });

  EXPECT_EQ(wake_driver(driver.handle), kAccepted);
  // Waits for at least 2 and not exactly 2: if a surplus third call came quickly, an exact
  // condition could be missed and the wait would not end. The pause then freezes the counter, and
  // the exact comparison follows.
  await_driver(driver.handle, [](const DriverStatus& s) { return s.drive_calls >= 2; });
  EXPECT_EQ(pause_driver(driver.handle), kAccepted);
  const DriverStatus paused = driver_status(driver.handle);
  EXPECT_EQ(paused.state, 2u);
  EXPECT_EQ(paused.drive_calls, 2u) << "one wake, one drive call";
  EXPECT_EQ(paused.wake_requests, 1u);
  EXPECT_EQ(observer.calls(), 1u) << "a drive call that started no cycle is not observed";
  EXPECT_EQ(status_of(bound->session).record.cycles(), 1u);
  driver.end();
}

TEST_F(AutoSyncDriverTest, ADeferredCycleIsNotObservedAndALaterOneIs) {
  auto bound = client("bound");
  ASSERT_EQ(set_policy(bound->session, sleepy_policy()), kOk);
  // The transaction must be open before the driver starts, because the first drive call comes at
  // once and has to find it.
  testing::must_execute(Via::Connection, bound->connection, "BEGIN");
  testing::must_execute(Via::Connection, bound->connection, "INSERT INTO t VALUES (1, 'open')");
  Observer observer;
  Driver driver;
  ASSERT_EQ(driver.start(bound->session, &observer), kAccepted);
  await_driver(driver.handle, [](const DriverStatus& s) { return s.drive_calls == 1; });
  // The deferred cycle counts as started, cycles 1, but ends with outcome 6 and is not handed to
  // the observer. The status is read from the session itself, since no observer call delivers it.
  const Read deferred = status_of(bound->session);
  EXPECT_EQ(deferred.record.cycles(), 1u);
  EXPECT_EQ(deferred.record.outcome(), 6u);
  EXPECT_EQ(observer.calls(), 0u);

  // The order matters. The commit ends what deferred the cycle, setting the policy brings the
  // day-long delay back to 0, and the wake makes the sleeping worker look. Without the policy call
  // the wake would find nothing due.
  testing::must_execute(Via::Connection, bound->connection, "COMMIT");
  ASSERT_EQ(set_policy(bound->session, sleepy_policy()), kOk);  // due at once again
  EXPECT_EQ(wake_driver(driver.handle), kAccepted);
  const std::vector<Read> seen = observer.await_calls(1);
  // The first record the observer sees already says 2 cycles, which is the deferred one and this
  // one.
  EXPECT_EQ(seen[0].record.cycles(), 2u);
  EXPECT_EQ(seen[0].record.outcome(), 2u) << "the commit was published";
  driver.end();
}

TEST_F(AutoSyncDriverTest, AConflictedSessionSleepsUntilWokenOrResumedAndStopsOnStop) {
  auto first = client("first");
  auto second = client("second");
  // Both sessions run their first cycle before writing, so both build on the same base and the
  // second publication is bound to lose.
  settle(*first);
  settle(*second);
  first->insert(1);
  second->insert(2);
  // 30 is the elapsed time reported to the drive call, equal to the default debounce, so no real
  // waiting is needed. The first session publishes; the second then finds a head that is not its
  // base and ends in state 7, conflicted.
  ASSERT_EQ(drive(first->session, 30).record.outcome(), 2u);
  ASSERT_EQ(drive(second->session, 30).record.state(), 7u);

  Observer observer;
  Driver driver;
  ASSERT_EQ(driver.start(second->session, &observer), kAccepted);
  // A conflicted session has no delay at all, so the worker finds nothing to wait for and makes no
  // drive call of its own. Pausing first makes the 0 a settled count.
  EXPECT_EQ(pause_driver(driver.handle), kAccepted);
  EXPECT_EQ(driver_status(driver.handle).drive_calls, 0u) << "nothing was due";

  EXPECT_EQ(wake_driver(driver.handle), kAccepted);
  // The wake is accepted and counted while paused, but it is only kept. The resume below turns it
  // into the first drive call.
  const DriverStatus woken = driver_status(driver.handle);
  EXPECT_EQ(woken.wake_requests, 1u);
  EXPECT_EQ(woken.drive_calls, 0u) << "a wake waits for resume";
  EXPECT_EQ(resume_driver(driver.handle), kAccepted);
  await_driver(driver.handle, [](const DriverStatus& s) { return s.drive_calls == 1; });
  EXPECT_EQ(wake_driver(driver.handle), kAccepted);
  await_driver(driver.handle, [](const DriverStatus& s) { return s.drive_calls == 2; });
  EXPECT_EQ(pause_driver(driver.handle), kAccepted);
  EXPECT_EQ(driver_status(driver.handle).drive_calls, 2u);
  // Both drive calls returned without starting a cycle, so the conflict is untouched and the
  // observer has nothing to report.
  EXPECT_EQ(status_of(second->session).record.state(), 7u) << "still conflicted";
  EXPECT_EQ(observer.calls(), 0u);

  EXPECT_EQ(stop_driver(driver.handle), kAccepted) << "a paused driver stops";
  const DriverStatus stopped = driver_status(driver.handle);
  EXPECT_EQ(stopped.state, 3u);
  EXPECT_EQ(stopped.failure_status, 0u);
  // Once stopped, a driver still takes status, a repeated stop and its release; the calls that
  // would steer the worker are refused.
  for (auto call : {pause_driver, resume_driver, wake_driver}) {
    EXPECT_EQ(call(driver.handle), refused(kDriverStopped));
  }
  driver.end();
}

TEST_F(AutoSyncDriverTest, PauseReturnsOnlyAfterTheRunningCallAndItsObserver) {
  auto bound = client("bound");
  ASSERT_EQ(set_policy(bound->session, sleepy_policy()), kOk);
  Gate gate;
  std::atomic<bool> observer_done{false};
  Observer observer;
  // Holds the first drive call open inside its observer, so the test decides when that call ends.
  observer.during = [&] {
    gate.wait();
    observer_done = true;
  };
  Driver driver;
  ASSERT_EQ(driver.start(bound->session, &observer), kAccepted);
  gate.await_reached();

  bool done_when_paused = false;
  DriverStatus after;
  // Pause blocks until the running drive call has returned, and that call waits for the gate. On
  // the test's own thread it would never get as far as opening the gate. The plain variables
  // written here are read only after the join.
  std::thread pausing([&] {
    EXPECT_EQ(pause_driver(driver.handle), kAccepted);
    done_when_paused = observer_done.load();
    after = driver_status(driver.handle);
  });
  // The state turns to 2 as soon as the pause is requested, while the pausing call itself is still
  // waiting for the worker.
  await_driver(driver.handle, [](const DriverStatus& s) { return s.state == 2; });
  EXPECT_EQ(driver_status(driver.handle).drive_calls, 0u) << "the call is still running";
  gate.open();
  pausing.join();
  EXPECT_TRUE(done_when_paused);
  // The status was taken right after pause returned, so the held call was already counted: 0 while
  // the observer was blocked, 1 now.
  EXPECT_EQ(after.drive_calls, 1u);
  driver.end();
}

TEST_F(AutoSyncDriverTest, AnObserverMayReadAndWakeItsDriverButNotPauseStopOrReleaseIt) {
  auto bound = client("bound");
  ASSERT_EQ(set_policy(bound->session, sleepy_policy()), kOk);
  // Used the other way round from the pause test: here the worker waits for the test. The observer
  // may run before start_driver has returned, so it must not use the handle until it has been
  // stored.
  Gate known;
  std::atomic<std::uint64_t> handle{0};
  std::vector<Reply> replies;
  DriverStatus inside;
  Observer observer;
  observer.during = [&] {
    // Only the first observer call fills the results. A later one leaves them alone, so the test
    // thread can read them without a lock after await_calls(1).
    if (!replies.empty()) return;
    known.wait();
    const std::uint64_t self = handle.load();
    // Pause and stop wait for the running drive call, which here is the caller itself, so they
    // would wait for their own return. Release does not wait and is refused only because the
    // driver has not been stopped. Wake just leaves a request behind.
    replies = {pause_driver(self), stop_driver(self), release_driver(self), wake_driver(self)};
    inside = driver_status(self);
  };
  Driver driver;
  ASSERT_EQ(driver.start(bound->session, &observer), kAccepted);
  // The handle is stored before the gate opens; the other order could let the observer read 0.
  handle = driver.handle;
  known.open();
  observer.await_calls(1);
  EXPECT_EQ(replies, (std::vector<Reply>{refused(kRecursiveEntry), refused(kRecursiveEntry),
                                         refused(kDriverMustStop), kAccepted}));
  EXPECT_EQ(inside.reply, kAccepted);
  EXPECT_EQ(inside.state, 1u);
  EXPECT_EQ(inside.wake_requests, 1u);
  // The drive call whose observer is running is not counted until the observer has returned.
  EXPECT_EQ(inside.drive_calls, 0u);
  // The worker went on and served the wake.
  const DriverStatus served =
      await_driver(driver.handle, [](const DriverStatus& s) { return s.drive_calls >= 2; });
  EXPECT_EQ(served.state, 1u);

  // Inside a host storage callback the same two are refused on any thread.
  {
    // Makes this thread look as if it were inside a host callback. The scope has to end before
    // driver.end(), whose stop would otherwise be refused in the same way.
    CallbackDepthScope depth;
    EXPECT_EQ(pause_driver(driver.handle), refused(kRecursiveEntry));
    EXPECT_EQ(stop_driver(driver.handle), refused(kRecursiveEntry));
  }
  driver.end();
}

TEST_F(AutoSyncDriverTest, AReleaseRacingAStopIsRefusedAtOnceAndSucceedsAfterIt) {
  auto bound = client("bound");
  ASSERT_EQ(set_policy(bound->session, sleepy_policy()), kOk);
  Gate gate;
  std::atomic<std::uint64_t> handle{0};
  DriverStatus inside;
  Observer observer;
  // If release waited for the worker while holding the registry, this status call would wait for
  // the registry in turn and neither would go on. The gate keeps the worker in that position while
  // the release is tried.
  observer.during = [&] {
    gate.wait();
    inside = driver_status(handle.load());  // needs the registry that release would hold
  };
  Driver driver;
  ASSERT_EQ(driver.start(bound->session, &observer), kAccepted);
  handle = driver.handle;
  gate.await_reached();

  Reply stopped;
  // Stop sets state 3 at once and then waits for the worker, which is held at the gate, so it
  // needs a thread of its own.
  std::thread stopping([&] { stopped = stop_driver(driver.handle); });
  await_driver(driver.handle, [](const DriverStatus& s) { return s.state == 3; });
  EXPECT_EQ(release_driver(driver.handle), refused(kDriverMustStop));
  gate.open();
  stopping.join();
  EXPECT_EQ(stopped, kAccepted);
  EXPECT_EQ(inside.reply, kAccepted);
  EXPECT_EQ(inside.state, 3u);
  EXPECT_EQ(release_driver(driver.handle), kAccepted);
  // Already released above, so the destructor must not try again.
  driver.handle = 0;
}

// Ends the session's connection, then closes the session.
void close_session(Client& client) {
  testing::end_connection(client.connection);
  client.connection = 0;
  // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper; the
  // calling test goes on with the failure recorded.
  ASSERT_EQ(quillmere_runtime_session_close_v1(client.session, nullptr), 0u);
}

TEST_F(AutoSyncDriverTest, AClosedSessionEndsTheWorkerAsStopped) {
  auto bound = client("bound");
  ASSERT_EQ(set_policy(bound->session, sleepy_policy()), kOk);
  Driver driver;
  ASSERT_EQ(driver.start(bound->session), kAccepted);
  // The first drive call must be over before the session is closed, so that the call that meets
  // the closed session is the second one, brought on by the wake.
  await_driver(driver.handle, [](const DriverStatus& s) { return s.drive_calls == 1; });
  close_session(*bound);
  EXPECT_EQ(wake_driver(driver.handle), kAccepted);
  const DriverStatus ended =
      await_driver(driver.handle, [](const DriverStatus& s) { return s.state == 3; });
  EXPECT_EQ(ended.drive_calls, 2u);
  // A closed session is an ordinary end: the state is 3 and not 4, with no failure status and no
  // message buffer.
  EXPECT_EQ(ended.failure_status, 0u);
  EXPECT_EQ(ended.message_token, 0u);
  EXPECT_EQ(wake_driver(driver.handle), refused(kDriverStopped));
  EXPECT_EQ(release_driver(driver.handle), refused(kDriverMustStop))
      << "a worker that ended by itself is joined by stop";
  driver.end();
}

TEST_F(AutoSyncDriverTest, AReleasedSessionFailsTheWorkerWithTheDriveExportsError) {
  auto bound = client("bound");
  ASSERT_EQ(set_policy(bound->session, sleepy_policy()), kOk);
  Driver driver;
  ASSERT_EQ(driver.start(bound->session), kAccepted);
  await_driver(driver.handle, [](const DriverStatus& s) { return s.drive_calls == 1; });
  close_session(*bound);
  ASSERT_EQ(quillmere_runtime_session_release_v1(bound->session, nullptr), 0u);
  // The handle was released by hand, so the client must not keep it.
  bound->session = 0;

  EXPECT_EQ(wake_driver(driver.handle), kAccepted);
  const DriverStatus failed =
      await_driver(driver.handle, [](const DriverStatus& s) { return s.state == 4; });
  // The session was released and not merely closed, so the drive export itself fails. Its status,
  // 18, and its message become the driver's failure as they are.
  EXPECT_EQ(failed.failure_status, 18u);
  EXPECT_EQ(failed.message, "session handle is invalid or released");
  EXPECT_EQ(failed.drive_calls, 2u) << "the failed call counts";
  for (auto call : {pause_driver, resume_driver, wake_driver}) {
    EXPECT_EQ(call(driver.handle), refused(kDriverStopped));
  }
  // Each status hands out a buffer of its own.
  AutoSyncDriverStatusV1 one;
  AutoSyncDriverStatusV1 two;
  ASSERT_EQ(quillmere_auto_sync_driver_status_v1(driver.handle, &one, 64, nullptr), 0u);
  ASSERT_EQ(quillmere_auto_sync_driver_status_v1(driver.handle, &two, 64, nullptr), 0u);
  // Each status call allocates a new message buffer, which its caller owns. Releasing one
  // therefore leaves the other valid, and both have to be released here.
  EXPECT_NE(one.failure_message.token, two.failure_message.token);
  EXPECT_NE(one.failure_message.token, 0u);
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(one.failure_message.token, nullptr), 0u);
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(two.failure_message.token, nullptr), 0u);

  // Stopping a failed driver is accepted and is still needed before the release, but it does not
  // turn state 4 into 3.
  EXPECT_EQ(stop_driver(driver.handle), kAccepted);
  EXPECT_EQ(driver_status(driver.handle).state, 4u) << "a failure stays";
  driver.end();
}

// ---- Records and errors -------------------------------------------------------------------------

TEST(AutoSyncDriverRecord, StatusOutputIsCheckedNullFirstThenSizeThenTheHandle) {
  EXPECT_EQ(quillmere_auto_sync_driver_status_size_v1(), 64u);
  AutoSyncDriverStatusV1 record;
  // The fill pattern makes sure that the zeros found below were written by the init call. Bytes 0
  // to 7 hold the size and the version; everything from byte 8 on must be 0.
  std::memset(&record, 0xAB, sizeof record);
  quillmere_auto_sync_driver_status_init_v1(&record);
  EXPECT_EQ(record.size, 64u);
  EXPECT_EQ(record.version, 1u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  for (std::size_t at = 8; at < sizeof record; ++at) EXPECT_EQ(bytes[at], 0u) << at;
  // Initialising a null record must simply return.
  quillmere_auto_sync_driver_status_init_v1(nullptr);

  // One byte too few and one too many: the size has to match exactly, so a larger record is
  // refused as well.
  for (std::uint32_t size : {63u, 65u}) {
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
                return quillmere_auto_sync_driver_status_v1(1, &record, size, e);
              }),
              refused("automatic-sync driver status output has the wrong structure size"));
    EXPECT_EQ(bytes[0], 0xAB) << "a refused output is left alone";
  }
  // All three arguments are wrong at once, and only the null output is reported, which fixes its
  // place at the front.
  EXPECT_EQ(testing::call_reply([&](ErrorV1* e) {
              return quillmere_auto_sync_driver_status_v1(0, nullptr, 63, e);
            }),
            refused("automatic-sync driver status output is null"));
  const DriverStatus unknown = driver_status(0);
  EXPECT_EQ(unknown.reply, refused("automatic-sync driver handle must be nonzero"));
  // With a proper output, the handle is refused only after the record has been initialised, so the
  // header is there and the rest is 0.
  EXPECT_EQ(unknown.size, 64u);
  EXPECT_EQ(unknown.state, 0u);
  EXPECT_EQ(unknown.session, 0u);
}

// An error record as a runtime export would leave it.
ErrorV1 error_record(std::uint32_t status, std::uint64_t token, const std::uint8_t* data,
                     std::uint64_t length) {
  // The fields are set independently of each other, so a test can build combinations that are
  // malformed, such as a length without a pointer.
  ErrorV1 record;
  quillmere_runtime_error_init_v1(&record);
  record.status = status;
  record.message_buffer = token;
  record.message_data = data;
  record.message_len = length;
  return record;
}

// The text goes into a real library buffer, so its token can be released. Ownership passes to the
// record, and call_error is expected to release it.
ErrorV1 owned_message(std::uint32_t status, const std::vector<std::uint8_t>& bytes) {
  auto buffer = allocate_buffer(bytes);
  EXPECT_TRUE(buffer);
  return error_record(status, buffer->token, buffer->data, buffer->length);
}

TEST(AutoSyncDriverCallError, StatusesMapToKindsAndMessagesAreCheckedAndReleased) {
  struct KindCase {
    std::uint32_t status;
    ErrorKind kind;
  };
  // Each listed status has its own kind; 1, 22, 26 and the unknown 9999 all end as an internal
  // failure.
  const std::vector<KindCase> kinds = {
      {2, ErrorKind::Missing},           {7, ErrorKind::Unavailable},
      {18, ErrorKind::ContractViolation}, {19, ErrorKind::IdentityCollision},
      {20, ErrorKind::Sqlite},           {21, ErrorKind::ExecutionEngine},
      {23, ErrorKind::StorageUnsupported}, {24, ErrorKind::BucketNotFound},
      {25, ErrorKind::InvalidArgument},  {1, ErrorKind::InternalFailure},
      {22, ErrorKind::InternalFailure},  {26, ErrorKind::InternalFailure},
      {9999, ErrorKind::InternalFailure},
  };
  for (const KindCase& c : kinds) {
    // A fresh buffer for each case, because call_error uses up the one it is given. The second
    // release answering 18 shows that the token is gone.
    const ErrorV1 record = owned_message(c.status, {'b', 'o', 'o', 'm'});
    const QuillmereRuntimeError error = call_error("automatic-sync drive", c.status, record);
    EXPECT_EQ(error.kind(), c.kind) << c.status;
    EXPECT_EQ(error.message(), "boom") << c.status;
    EXPECT_EQ(quillmere_runtime_buffer_release_v1(record.message_buffer, nullptr), 18u)
        << "the message buffer was released";
  }

  // Not a library buffer: it only gives the malformed cases a pointer that is not null.
  const std::uint8_t text[] = {'a', 'b', 'c'};
  const std::string invalid = "automatic-sync drive failed and its error message was invalid: ";
  struct MessageCase {
    const char* name;
    ErrorV1 record;
    std::string message;
  };
  // Pointer, length and token must be all present or all absent. A message that breaks this,
  // cannot be released or is not UTF-8 (the byte 0xFF never occurs in it) replaces the text but
  // not the kind, which still follows from status 7. All absent is valid and gives the text with
  // the code.
  const std::vector<MessageCase> messages = {
      {"empty", error_record(7, 0, nullptr, 0), "automatic-sync drive failed with code 7"},
      {"length without pointer", error_record(7, 5, nullptr, 3),
       invalid + "Runtime Interface returned a malformed owned buffer"},
      {"length without token", error_record(7, 0, text, 3),
       invalid + "Runtime Interface returned a malformed owned buffer"},
      {"token without length", error_record(7, 5, nullptr, 0),
       invalid + "Runtime Interface returned a malformed empty buffer"},
      {"pointer without length", error_record(7, 0, text, 0),
       invalid + "Runtime Interface returned a malformed empty buffer"},
      {"token never handed out",
       error_record(7, std::numeric_limits<std::uint64_t>::max(), text, 3),
       invalid + "Runtime Interface buffer release failed with code 18"},
      {"not UTF-8", owned_message(7, {'a', 0xFF, 'b'}),
       invalid + "Runtime Interface returned a non-UTF-8 error message"},
  };
  for (const MessageCase& c : messages) {
    const QuillmereRuntimeError error = call_error("automatic-sync drive", 7, c.record);
    EXPECT_EQ(error.kind(), ErrorKind::Unavailable) << c.name;
    EXPECT_EQ(error.message(), c.message) << c.name;
  }
  // This relies on the non-UTF-8 case staying last in the table; it is the only one that owns a
  // real buffer.
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(messages.back().record.message_buffer, nullptr),
            18u)
      << "an invalid text's buffer is released too";
}

TEST(AutoSyncDriverTiming, OnlyValidFlagsAndStatesAreTaken) {
  AutoSyncStatusV1 record;
  quillmere_runtime_auto_sync_status_init_v1(&record);
  record.mode = 1;
  record.state = 5;
  record.due_present = 1;
  record.due_in_ms = 250;
  record.cycles_started = 3;
  // The fields in order are whether a delay is present, the delay of 250, 3 cycles, mode 1 and
  // state 5.
  EXPECT_EQ(timing_from_status(record), (DriverTiming{true, 250, 3, 1, 5}));
  struct Case {
    std::uint32_t due_present;
    std::uint32_t state;
    const char* message;  // null: accepted
  };
  // The flag may be 0 or 1 and the state 1 to 9. The ends 1 and 9 are accepted, 0 and 10 are
  // refused, and the flag of 2 comes with a valid state so that only the flag can be at fault.
  const std::vector<Case> cases = {
      {0, 1, nullptr},
      {1, 9, nullptr},
      {2, 3, "Runtime Interface returned an invalid automatic-sync delay flag"},
      {0, 0, "Runtime Interface returned an invalid automatic-sync state"},
      {0, 10, "Runtime Interface returned an invalid automatic-sync state"},
  };
  for (const Case& c : cases) {
    record.due_present = c.due_present;
    record.state = c.state;
    auto timing = timing_from_status(record);
    if (c.message == nullptr) {
      EXPECT_TRUE(timing) << c.state;
      continue;
    }
    ASSERT_FALSE(timing) << c.message;
    EXPECT_EQ(timing.error().kind(), ErrorKind::InternalFailure);
    EXPECT_EQ(timing.error().message(), c.message);
  }
}

TEST(AutoSyncDriverTiming, ReleasingARecordTriesEveryBufferAndReportsTheFirstFailure) {
  AutoSyncStatusV1 record;
  quillmere_runtime_auto_sync_status_init_v1(&record);
  EXPECT_TRUE(release_auto_sync_status(record)) << "no buffers";
  auto message = allocate_buffer({'x'});
  auto details = allocate_buffer({'y'});
  record.last_failure_message = BufferV1{message->token, message->data, message->length};
  // The failing token sits between two real ones, so the test can tell whether the release goes on
  // after a failure.
  record.conflict_detail = BufferV1{std::numeric_limits<std::uint64_t>::max(), nullptr, 1};
  record.pull_details = BufferV1{details->token, details->data, details->length};
  const Status released = release_auto_sync_status(record);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message(), "Runtime Interface buffer release failed with code 18");
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(details->token, nullptr), 18u)
      << "the buffer after the failure was released too";
}

}  // namespace
}  // namespace quillmere::auto_sync_driver_test
