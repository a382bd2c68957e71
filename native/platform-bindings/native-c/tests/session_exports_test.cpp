/*
 * Calls the runtime's C entry points for sessions and connections as a host would, and checks the
 * status, the error codes, the message and the output that come back. Each answer is turned into
 * one comparable report, and the message buffer is released on the way. The tests follow handles
 * from open and connect to close and release: a handle must be closed before its release, and a
 * session's connections must be released before the session itself. Some tests reach below the C
 * interface through the session lookup, to read a stored plan, hold a lease or a lock, or provoke
 * a failure that no plain call would cause.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "connection_handles.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "session_fixtures.hpp"
#include "session_handle_fixtures.hpp"
#include "session_handles.hpp"
#include "temp_directory.hpp"
#include "test_host.h"

namespace quillmere::session_exports_test {
namespace {

using testing::HostReport;
using testing::owner_thread_count;
using testing::TempDirectory;

// The status and the error record of one call, as the host reads them.
struct Answer {
  std::uint32_t status = 0;
  ErrorV1 error{};

  HostReport report() const {
    std::string message;
    // Without message data the report carries an empty text, so such an answer can equal a plain
    // success.
    if (error.message_data != nullptr) {
      message.assign(reinterpret_cast<const char*>(error.message_data), error.message_len);
    }
    return {status, error.primary_code, error.extended_code, message};
  }
};

// Runs one entry point with a freshly initialised error record. The report copies the message into
// a string of its own before the buffer is released, so the two steps must stay in this order.
template <typename Call>
HostReport call(Call body) {
  Answer answer;
  quillmere_runtime_error_init_v1(&answer.error);
  answer.status = body(&answer.error);
  HostReport report = answer.report();
  (void)quillmere_runtime_buffer_release_v1(answer.error.message_buffer, nullptr);
  return report;
}

// Comparing whole reports means that a success must also leave no error code and no message
// behind.
const HostReport kOk{};
}  // namespace
}  // namespace quillmere::session_exports_test

namespace quillmere::session_exports_test {
namespace {
// A refused contract has status 18 with both codes 0. Where a test passes no error record, or does
// not compare the text, it checks for the bare 18.
HostReport contract(std::string message) { return {18, 0, 0, std::move(message)}; }

// Open options over a fresh root.
struct Options {
  // Profile 2 is the WAL one and 1 the rollback one, as the mismatch message further down shows.
  // The initialiser must run first, because the lines after it fill in the record it prepares.
  explicit Options(std::uint32_t profile = 2) {
    quillmere_runtime_open_options_init_v1(&record);
    set_root(directory.path().string());
    record.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    record.client_id_len = client.size();
    record.engine_profile = profile;
  }
  void set_root(std::string path) {
    // The path is stored first and the pointer is then taken from the member, since the parameter
    // is gone when the call returns.
    root = std::move(path);
    record.root = reinterpret_cast<const std::uint8_t*>(root.data());
    record.root_len = root.size();
  }

  TempDirectory directory;
  std::string root;
  std::string client = "client-1";
  OpenOptionsV1 record{};
};

// A failed open is recorded without ending the test and leaves the handle at its initial 0.
std::uint64_t must_open(const Options& options) {
  std::uint64_t handle = 0;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_open_v1(&options.record, &handle, e);
            }),
            kOk);
  return handle;
}

std::uint64_t must_connect(std::uint64_t session) {
  AttachmentOptionsV1 attachment;
  quillmere_runtime_attachment_options_init_v1(&attachment);
  std::uint64_t handle = 0;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_connect_v1(session, &attachment, nullptr, &handle,
                                                          e);
            }),
            kOk);
  return handle;
}

HostReport close_session(std::uint64_t s) {
  return call([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(s, e); });
}
HostReport release_session(std::uint64_t s) {
  return call([&](ErrorV1* e) { return quillmere_runtime_session_release_v1(s, e); });
}
HostReport close_connection(std::uint64_t c) {
  return call([&](ErrorV1* e) { return quillmere_runtime_connection_close_v1(c, e); });
}
HostReport release_connection(std::uint64_t c) {
  return call([&](ErrorV1* e) { return quillmere_runtime_connection_release_v1(c, e); });
}
HostReport count(std::uint64_t s, std::uint64_t* value) {
  return call(
      [&](ErrorV1* e) { return quillmere_runtime_session_connection_count_v1(s, value, e); });
}
// The default of 24 is the size the library itself reports in the record. A test can pass another
// value to provoke the size refusal.
HostReport status(std::uint64_t s, SessionStatusV1* record, std::uint32_t size = 24) {
  return call([&](ErrorV1* e) { return quillmere_runtime_session_status_v1(s, record, size, e); });
}

// The close has to come first, since releasing an open session is refused. The session's
// connections must already be released.
void end_session(std::uint64_t s) {
  EXPECT_EQ(close_session(s), kOk);
  EXPECT_EQ(release_session(s), kOk);
}

// Reads the plan straight from the session's slot. The copy to return is made while the lock is
// held, so the caller may keep it after the session has moved on.
std::optional<DefaultConnectionPlan> plan_of(std::uint64_t token) {
  auto session = lookup_session(token);
  EXPECT_TRUE(session.has_value());
  auto locked = (*session)->lock_for_observation();
  EXPECT_TRUE(locked.has_value());
  return locked->slot().default_plan;
}

TEST(SessionOpen, PrologueRefusalsLeaveTheOutputZero) {
  Options options;
  AttachmentOptionsV1 attachment;
  quillmere_runtime_attachment_options_init_v1(&attachment);
  // The output starts at 7, so finding 0 afterwards proves that the refused call wrote to it and
  // that no stale value can pass for a handle. The 7 is set again before each further case.
  std::uint64_t handle = 7;

  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_open_v1(&options.record, nullptr, e); }),
            contract("open handle output is null"));
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_open_v1(nullptr, &handle, e); }),
            contract("open options are null"));
  EXPECT_EQ(handle, 0u);
  handle = 7;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_open_configured_v1(&options.record, nullptr,
                                                                  &handle, e);
            }),
            contract("attachment options are null"));
  EXPECT_EQ(handle, 0u);

  // The copy differs from valid options only in its declared size, so that size alone causes the
  // refusal.
  OpenOptionsV1 short_record = options.record;
  short_record.size = 120;
  handle = 7;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_open_v1(&short_record, &handle, e);
            }).status,
            18u);
  EXPECT_EQ(handle, 0u);
  // A null error record still gets the status.
  EXPECT_EQ(quillmere_runtime_session_open_v1(&options.record, nullptr, nullptr), 18u);
}

TEST(SessionOpen, PlansFollowTheFormAndTheProfile) {
  Options plain;
  const std::uint64_t session = must_open(plain);
  ASSERT_NE(session, 0u);
  auto plan = plan_of(session);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->checkpoint.has_value());
  // The limits are 64 MiB and 128 MiB, so the forced threshold is twice the soft one.
  EXPECT_EQ(plan->checkpoint->soft_limit(), 67'108'864u);
  EXPECT_EQ(plan->checkpoint->forced_threshold(), 134'217'728u);
  EXPECT_TRUE(plan->wal_validation);
  // Opening a session only stores the plan. No connection has been made yet at this point.
  EXPECT_FALSE(plan->open_attempted);
  EXPECT_FALSE(plan->prefetch_options.has_value());

  Options configured;
  AttachmentOptionsV1 attachment;
  quillmere_runtime_attachment_options_init_v1(&attachment);
  // The flags are cleared after the initialiser has set its defaults, and the resulting plan has
  // no checkpoint although the profile is the same as above.
  attachment.flags = 0;
  std::uint64_t configured_session = 0;
  ASSERT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_open_configured_v1(
                  &configured.record, &attachment, &configured_session, e);
            }),
            kOk);
  EXPECT_FALSE(plan_of(configured_session)->checkpoint.has_value());

  // The rollback profile gets no checkpoint plan even from the plain form of open.
  Options rollback(1);
  const std::uint64_t rollback_session = must_open(rollback);
  EXPECT_FALSE(plan_of(rollback_session)->checkpoint.has_value());

  // Every kind of handle comes from one counter: none repeats, none is 0.
  const std::uint64_t connection = must_connect(session);
  std::vector<std::uint64_t> handles{session, configured_session, rollback_session, connection};
  // Sorting puts equal handles side by side for the search below and the smallest in front, so one
  // test against 0 covers all four.
  std::ranges::sort(handles);
  EXPECT_EQ(std::ranges::adjacent_find(handles), handles.end());
  EXPECT_NE(handles.front(), 0u);

  // The connection goes first, because its session cannot be released while the handle is still
  // held.
  EXPECT_EQ(close_connection(connection), kOk);
  EXPECT_EQ(release_connection(connection), kOk);
  for (std::uint64_t s : {session, configured_session, rollback_session}) end_session(s);
}

// Ties the C test host to a scope, so it is freed even when a fatal assertion leaves the test
// early.
struct Host {
  Host() { test_host_init(&host); }
  ~Host() { test_host_free(&host); }
  TestHost host;
};

TEST(SessionOpen, TakesTheHostLocalAdapterOverOnlyWhenItIsValid) {
  Host host;
  Options options;
  LocalAdapterV1 table;
  test_host_local_table(&host.host, &table);
  LocalAdapterV1 wrong = table;
  // One byte short of the 64 that a valid table declares.
  wrong.size = 63;
  const LocalAdapterV1 before = wrong;
  std::uint64_t handle = 7;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_open_with_local_v1(&options.record, &wrong,
                                                                  &handle, e);
            }),
            contract("local adapter has the wrong structure size"));
  // A refused table must stay exactly as it was, byte for byte, since the host still owns it.
  EXPECT_EQ(std::memcmp(&wrong, &before, sizeof before), 0);
  EXPECT_EQ(handle, 0u);

  // A branch created in the rollback profile.
  Options rollback(1);
  ASSERT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_open_with_local_v1(&rollback.record, &table,
                                                                  &handle, e);
            }),
            kOk);
  // After a take-over the host's table is blank apart from its size and version, so the host can
  // no longer use or release the adapter through it.
  LocalAdapterV1 empty{};
  empty.size = 64;
  empty.version = 1;
  EXPECT_EQ(std::memcmp(&table, &empty, sizeof table), 0);
  end_session(handle);
  // Ending the session closes and destroys the adapter once each.
  EXPECT_EQ(host.host.close_calls, 1u);
  EXPECT_EQ(host.host.destroy_calls, 1u);

  // Opened again in the other profile: refused after the take-over, which releases the table.
  test_host_local_table(&host.host, &table);
  // These options have a fresh root of their own, so the rollback identity reported below must
  // come from the storage behind the host's adapter.
  Options wal(2);
  handle = 7;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_open_with_local_v1(&wal.record, &table, &handle,
                                                                  e);
            }),
            (HostReport{17, 0, 0,
                        "durable identity mismatch for engine_profile: expected "
                        "wal-exclusive-v1, found rollback-v1"}));
  EXPECT_EQ(handle, 0u);
  // The counters run on from the first session, so 2 means one more close and destroy, this time
  // made by the failed open.
  EXPECT_EQ(host.host.close_calls, 2u);
  EXPECT_EQ(host.host.destroy_calls, 2u);
}

TEST(SessionLifeCycle, ClosesAndReleasesInTheHostsOrder) {
  Options options;
  // Taken before the open, so that the count after the close can be compared with it.
  const std::size_t threads_before = owner_thread_count();
  const std::uint64_t session = must_open(options);
  const std::uint64_t first = must_connect(session);
  const std::uint64_t second = must_connect(session);
  std::uint64_t n = 0;
  EXPECT_EQ(count(session, &n), kOk);
  EXPECT_EQ(n, 2u);

  EXPECT_EQ(release_session(session), contract("session handle must be closed before release"));
  EXPECT_EQ(release_connection(first),
            contract("connection handle must be closed before release"));
  EXPECT_EQ(close_connection(first), kOk);
  // Closing again is a success and changes nothing, so a host may repeat it.
  EXPECT_EQ(close_connection(first), kOk);
  EXPECT_EQ(count(session, &n), kOk);
  // Only open connections count. The first is closed but its handle is not released yet.
  EXPECT_EQ(n, 1u);

  // The session closes although the second connection is still open. Only the release insists that
  // the connections are gone.
  EXPECT_EQ(close_session(session), kOk);
  EXPECT_EQ(close_session(session), kOk);
  SessionStatusV1 record{};
  // The status stays readable on a closed session until its handle is released, unlike the
  // connection count and connect, which answer closed.
  EXPECT_EQ(status(session, &record), kOk);
  EXPECT_EQ(record.size, 24u);
  EXPECT_EQ(record.version, 1u);
  EXPECT_EQ(record.open, 0u);
  EXPECT_EQ(record.closed, 1u);
  EXPECT_EQ(record.exact_revision, 0u);
  n = 9;
  // The refused call still sets its output, turning the 9 into 0.
  EXPECT_EQ(count(session, &n), testing::kClosed);
  EXPECT_EQ(n, 0u);
  AttachmentOptionsV1 attachment;
  quillmere_runtime_attachment_options_init_v1(&attachment);
  std::uint64_t handle = 9;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_connect_v1(session, &attachment, nullptr, &handle,
                                                          e);
            }),
            testing::kClosed);
  EXPECT_EQ(handle, 0u);
  // No owner thread of the session is left, and its root opens again at once.
  EXPECT_EQ(owner_thread_count(), threads_before);
  // The old session handle is closed but not yet released, and that does not keep the root
  // occupied.
  const std::uint64_t again = must_open(options);
  EXPECT_NE(again, 0u);

  EXPECT_EQ(release_session(session),
            contract("connection handles must be released before session handle"));
  // A connection can still be closed after its session, and both handles must then be released
  // before the session's own.
  EXPECT_EQ(close_connection(second), kOk);
  EXPECT_EQ(release_connection(first), kOk);
  EXPECT_EQ(release_connection(first), contract("connection handle is invalid or released"));
  EXPECT_EQ(release_connection(second), kOk);
  EXPECT_EQ(release_session(session), kOk);
  // A released handle is unknown, which is a different answer from the success that a repeated
  // close gives before the release.
  EXPECT_EQ(close_session(session), contract("session handle is invalid or released"));
  end_session(again);
}

TEST(SessionLifeCycle, StatusChecksItsRecordFirst) {
  Options options;
  const std::uint64_t session = must_open(options);
  // One below and one above the right size of 24, since a record that is too large is refused as
  // well.
  for (std::uint32_t size : {23u, 25u}) {
    SessionStatusV1 record;
    // The pattern makes a stray write visible. The first byte and the `closed` field are looked at
    // after the refusal.
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(status(session, &record, size),
              contract("session status output has the wrong structure size"));
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&record)[0], 0xAB);
    EXPECT_EQ(record.closed, 0xABABABABu);
    EXPECT_EQ(quillmere_runtime_session_status_v1(session, &record, size, nullptr), 18u);
  }
  EXPECT_EQ(status(session, nullptr), contract("session status output is null"));
  end_session(session);
}

// A connection closes during a lease as any of its calls runs then; the session waits for the end.
TEST(SessionLifeCycle, CloseDuringALeaseIsBusyAndCallbacksMayNotCloseOrRelease) {
  Options options;
  const std::uint64_t session = must_open(options);
  const std::uint64_t connection = must_connect(session);
  const std::uint64_t closed_during_lease = must_connect(session);
  {
    auto lease = lease_session(session);
    ASSERT_TRUE(lease.has_value());
    // Both closes run on another thread, and get() waits for them while this thread still holds
    // the lease. The order of the two is not fixed, and the expected answers do not depend on it.
    auto busy = std::async(std::launch::async, [&] {
      return std::pair(close_session(session), close_connection(closed_during_lease));
    }).get();
    EXPECT_EQ(busy.first, testing::kBusy);
    EXPECT_EQ(busy.second, kOk);
    SessionStatusV1 record{};
    EXPECT_EQ(status(session, &record), kOk);
    // The refused close must not have started closing the session.
    EXPECT_EQ(record.open, 1u);
  }
  {
    // From here to the end of the block this thread counts as being inside a storage callback.
    CallbackDepthScope depth;
    const HostReport recursive_close = contract("recursive close from a storage callback is refused");
    const HostReport recursive_entry = contract("recursive Runtime Interface entry is refused");
    // The invalid token 0 and a live session get the same answers, so the callback check comes
    // before the handle is looked up.
    for (std::uint64_t token : {std::uint64_t{0}, session}) {
      EXPECT_EQ(close_session(token), recursive_close);
      EXPECT_EQ(release_session(token), recursive_entry);
    }
    EXPECT_EQ(close_connection(connection), recursive_close);
    EXPECT_EQ(release_connection(connection), recursive_entry);
    EXPECT_EQ(release_connection(0), recursive_entry);
    std::uint64_t handle = 0;
    AttachmentOptionsV1 attachment;
    quillmere_runtime_attachment_options_init_v1(&attachment);
    EXPECT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_session_connect_v1(session, &attachment, nullptr,
                                                            &handle, e);
              }),
              recursive_entry);
  }
  // The same calls succeed outside the callback, so the refusals above left the handles untouched.
  EXPECT_EQ(close_connection(connection), kOk);
  EXPECT_EQ(release_connection(connection), kOk);
  // This one was closed during the lease, so only its release is left to do.
  EXPECT_EQ(release_connection(closed_during_lease), kOk);
  end_session(session);
}

TEST(SessionLifeCycle, TwoThreadsClosingOneConnectionCloseItOnce) {
  Options options;
  const std::uint64_t session = must_open(options);
  for (int round = 0; round < 4; ++round) {
    const std::uint64_t connection = must_connect(session);
    // Both threads spin on this flag and start together, which brings the two closes as near to
    // each other as possible. Four rounds give the race several chances.
    std::atomic<bool> go{false};
    auto closer = [&] {
      while (!go.load()) std::this_thread::yield();
      return close_connection(connection);
    };
    auto a = std::async(std::launch::async, closer);
    auto b = std::async(std::launch::async, closer);
    go = true;
    // The thread that comes second also gets a success, as with a repeated close on one thread.
    EXPECT_EQ(a.get(), kOk);
    EXPECT_EQ(b.get(), kOk);
    std::uint64_t n = 9;
    EXPECT_EQ(count(session, &n), kOk);
    // Counting the one connection down twice would show here as something other than 0.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(release_connection(connection), kOk);
  }
  end_session(session);
}

// The token must name a live session, since neither lookup is checked. The shared pointer keeps
// the observation usable after the session lock is dropped on return.
std::shared_ptr<InitializationObservation> observation_of(std::uint64_t token) {
  auto session = lookup_session(token);
  auto locked = (*session)->lock_for_observation();
  return locked->slot().runtime->initialization_observation();
}

TEST(SessionLifeCycle, AConnectWhoseObservationFailsStillHandsOutItsConnection) {
  Options options;
  const std::uint64_t session = must_open(options);
  // The raised flag gives the connect below something to pass on to automatic sync, whose lock the
  // next step poisons.
  observation_of(session)->raise();
  auto entry = lookup_session(session);
  // The exception passes through the call while it holds the automatic-sync lock, which leaves
  // that lock poisoned for later users.
  try {
    (void)(*entry)->with_auto_sync(
        [](AutoSyncScheduler&) -> int { throw std::runtime_error("scheduler failed"); });
  } catch (const std::runtime_error&) {
  }
  // The connection already exists when the observation fails. Reporting an error here would leave
  // the host without a handle to close it by.
  const std::uint64_t connection = must_connect(session);
  EXPECT_NE(connection, 0u);
  {
    // The flag stays raised for the next call to report.
    auto observation = observation_of(session);
    auto locked = observation->mutex.lock("initialization observation");
    ASSERT_TRUE(locked.has_value());
    EXPECT_TRUE(observation->pending);
  }
  EXPECT_EQ(close_connection(connection), kOk);
  EXPECT_EQ(release_connection(connection), kOk);
  // The poisoned automatic-sync lock is reported, and the session is closed all the same.
  EXPECT_EQ(close_session(session), (HostReport{1, 0, 0, "automatic-sync state lock is poisoned"}));
  // Releasing an open session is refused, so this success shows that the close took effect despite
  // its error.
  EXPECT_EQ(release_session(session), kOk);
}

TEST(SessionLifeCycle, AReleaseNeverWaitsForTheSlotWhileHoldingTheRegistry) {
  Options options;
  const std::uint64_t session = must_open(options);
  // With the flag raised, the connect below needs the automatic-sync lock and has to wait for the
  // holder.
  observation_of(session)->raise();
  auto entry = lookup_session(session);
  // `held` tells the test that the lock is taken, and `let_go` lets the holder give it up.
  std::promise<void> held;
  std::promise<void> let_go;
  auto holder = std::async(std::launch::async, [&] {
    return (*entry)->with_auto_sync([&](AutoSyncScheduler&) {
      held.set_value();
      let_go.get_future().wait();
    });
  });
  // The connect must not start before the lock is held, or it could finish without ever waiting.
  held.get_future().wait();
  std::atomic<bool> connected{false};
  auto connect = std::async(std::launch::async, [&] {
    const std::uint64_t c = must_connect(session);
    connected = true;
    return c;
  });
  // This runs beside the blocked connect and may itself have to wait for the session's slot.
  auto release = std::async(std::launch::async, [&] { return release_session(session); });
  // Meanwhile every lookup still answers: the release is not holding the registry.
  EXPECT_TRUE(lookup_session(session).has_value());
  EXPECT_FALSE(connected.load());
  // This must come before the results are collected, as the holder and the connect cannot finish
  // until then.
  let_go.set_value();
  ASSERT_TRUE(holder.get().has_value());
  const std::uint64_t connection = connect.get();
  // The release ends in the ordinary refusal, since the session was never closed, so the handle
  // stays good for the clean-up below.
  EXPECT_EQ(release.get(), contract("session handle must be closed before release"));
  EXPECT_EQ(close_connection(connection), kOk);
  EXPECT_EQ(release_connection(connection), kOk);
  end_session(session);
}

}  // namespace
}  // namespace quillmere::session_exports_test
