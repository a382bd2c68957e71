/*
 * Drives two handle types over a thread-owned DummyState, ConnectionOwnerInner and BranchOwner,
 * through closing, dropping and re-entry. Each test shares an EventLog with its state, so the
 * exact order of "close", "dropped" and the job entries shows what ran on the owner and in which
 * order. Where timing matters, a Gate holds the owner inside a blocker job while the test queues
 * work or starts a close behind it. The gate must be opened before anything waits for a queued
 * reply or joins the closer.
 */
#include "owner_handles.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "expect_error.hpp"
#include "owner_fixtures.hpp"

namespace quillmere::owner_handles_test {
namespace {

using testing::DummyState;
using testing::EventLog;
using testing::Gate;
using testing::expect_error;
using testing::logging_job;
using testing::occupy_owner;
using testing::spawn_dummy;
using testing::wait_until_closed;

using Events = std::vector<std::string>;
using Connection = ConnectionOwnerInner<DummyState>;

constexpr const char* kClosed = "local owner is closed";

// The caller keeps its own reference to the log, so events can still be read after the owner and
// its state are gone. Without an admission argument the handle gets a null one.
std::shared_ptr<Connection> start_connection(std::shared_ptr<EventLog> log,
                                             std::shared_ptr<SessionAdmission> admission = nullptr) {
  auto spawned = spawn_dummy(std::move(log));
  EXPECT_TRUE(spawned.has_value());
  return std::make_shared<Connection>(std::move(*spawned), std::move(admission));
}

BranchOwner<DummyState> start_branch_owner(std::shared_ptr<EventLog> log) {
  auto spawned = spawn_dummy(std::move(log), std::string(kDatabaseOwnerThreadName));
  EXPECT_TRUE(spawned.has_value());
  return BranchOwner<DummyState>(std::move(*spawned));
}

TEST(ConnectionOwnerInner, ClosingTwiceClosesOnceAndLaterCallsAreRefused) {
  auto log = std::make_shared<EventLog>();
  auto admission = SessionAdmission::create();
  auto connection = start_connection(log, admission);
  EXPECT_EQ(connection->admission(), admission);
  // This call fills the log before the close, so "call" has to come ahead of "close" and
  // "dropped".
  EXPECT_TRUE(connection->call_unchecked(logging_job("call")).has_value());

  EXPECT_TRUE(connection->close_unchecked().has_value());
  EXPECT_EQ(log->events(), (Events{"call", "close", "dropped"}));
  // A repeated close reports success, not the closed error that a late job gets, and must add no
  // second "close" event.
  EXPECT_TRUE(connection->close_unchecked().has_value());
  expect_error(connection->call_unchecked(logging_job("late")), ErrorKind::StorageUnavailable, kClosed);
  connection.reset();
  EXPECT_EQ(log->events(), (Events{"call", "close", "dropped"}));
}

// Runs the same failing close twice: once through close_unchecked, which must hand the error back,
// and once through the last reference going away, which has no caller to report to. The events
// must match in both passes, so a failed close still drops the state.
TEST(ConnectionOwnerInner, CloseReportsTheStatesCloseFailureWhileTheLastDropSwallowsIt) {
  const QuillmereRuntimeError failure(ErrorKind::Sqlite, "database is locked", SqliteDetail{5, 5});
  for (bool explicit_close : {true, false}) {
    SCOPED_TRACE(explicit_close ? "close_unchecked" : "last reference dropped");
    auto log = std::make_shared<EventLog>();
    auto connection = start_connection(log);
    // Plants the failure from a job because the state belongs to the owner; the close that follows
    // returns it.
    ASSERT_TRUE(connection->call_unchecked([&](DummyState& state) -> Status {
      state.close_error = failure;
      return {};
    }));
    if (explicit_close) {
      auto closed = connection->close_unchecked();
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(closed.error(), failure);
    }
    connection.reset();
    EXPECT_EQ(log->events(), (Events{"close", "dropped"}));
  }
}

TEST(ConnectionOwnerInner, AForegroundCallQueuedBeforeTheCloseStillGetsItsReply) {
  auto log = std::make_shared<EventLog>();
  auto connection = start_connection(log);
  Gate release;
  auto blocker = occupy_owner(connection->client(), release);
  // The blocker occupies the owner, so this job is accepted but can't start until the gate opens.
  // It is therefore still pending when the close begins.
  auto queued = *connection->client().submit(OwnerLane::Foreground, [](DummyState& state) -> Result<std::string> {
    state.log->add("queued call");
    return std::string("served");
  });
  Status closed;
  // The close has to run on a second thread: it waits for the owner, which is stuck until this
  // thread opens the gate.
  std::thread closer([&] { closed = connection->close_unchecked(); });
  // Without this wait, the close below could get in first and block on an owner that only this
  // thread can release.
  wait_until_closed(connection->client());
  // Closing: the slot is empty already, so a second close returns at once.
  EXPECT_TRUE(connection->close_unchecked().has_value());
  release.open();
  // The join also makes it safe to read closed, which the other thread writes.
  closer.join();
  EXPECT_TRUE(closed.has_value());
  // An error would turn into an empty string here and fail the comparison with "served".
  EXPECT_EQ(std::move(queued).wait().value_or(""), "served");
  EXPECT_EQ(log->events(), (Events{"blocker", "queued call", "close", "dropped"}));
  expect_error(connection->call_unchecked(logging_job("late")), ErrorKind::StorageUnavailable, kClosed);
}

TEST(BranchOwner, ACallFromInsideADatabaseOwnerJobIsRefusedAndNeverRuns) {
  auto log = std::make_shared<EventLog>();
  auto owner = start_branch_owner(log);
  const BranchOwnerClient<DummyState> client = owner.client;
  // The outer job returns the inner call's error message as its own successful value, which
  // carries the refusal out to the test thread. Had the inner job run, "inner ran" would show up
  // in the log.
  auto outer = owner.client.call([client](DummyState& state) -> Result<std::string> {
    auto inner = client.call(logging_job("inner ran"));
    state.log->add("outer");
    if (inner) return std::string("inner accepted");
    return inner.error().message();
  });
  EXPECT_EQ(outer.value_or(""), "recursive local-owner entry is refused");
  EXPECT_TRUE(owner.inner->close().has_value());
  EXPECT_EQ(log->events(), (Events{"outer", "close", "dropped"}));
}

TEST(BranchOwner, TheDropAfterTheSessionsCloseFindsNothingToDo) {
  auto log = std::make_shared<EventLog>();
  {
    // The inner scope destroys the owner before the log is read, so anything its destructor did
    // would be among the events compared below.
    auto owner = start_branch_owner(log);
    EXPECT_TRUE(owner.inner->close().has_value());
    EXPECT_TRUE(owner.inner->close().has_value());
  }
  EXPECT_EQ(log->events(), (Events{"close", "dropped"}));
  EXPECT_EQ(log->count("close"), 1u);
}

// A close asked for on the owner's own thread cannot join; the loop stays where a later close from
// another thread finds it, so the final job still runs and the thread is still joined.
TEST(BranchOwner, ACloseRefusedOnTheOwnersThreadLeavesTheOwnerForALaterClose) {
  auto log = std::make_shared<EventLog>();
  auto owner = start_branch_owner(log);
  // The job captures this copy, while the test still holds others. Releasing the job's reference
  // is thus not the last drop, and only the explicit close is exercised.
  std::shared_ptr<BranchOwnerInner<DummyState>> inner = owner.inner;
  auto refused = owner.client.call([inner](DummyState&) -> Status { return inner->close(); });
  expect_error(refused, ErrorKind::ContractViolation, "local owner cannot join itself");
  // A served job proves that the refused close did not leave the owner closed to new work.
  EXPECT_TRUE(owner.client.call(logging_job("still served")).has_value());

  EXPECT_TRUE(owner.inner->close().has_value());
  EXPECT_EQ(log->events(), (Events{"still served", "close", "dropped"}));
  expect_error(owner.client.call(logging_job("late")), ErrorKind::StorageUnavailable, kClosed);
}

// The last handle released by a job of its own owner: the owner cannot be joined from there, so it
// stops by itself: it refuses new jobs, discards its maintenance lane, finishes its foreground
// lane with the state's close and drops its state.
TEST(ConnectionOwnerInner, TheLastHandleDroppedOnTheOwnersThreadStopsTheOwner) {
  auto log = std::make_shared<EventLog>();
  auto connection = start_connection(log);
  // A separate client is needed because the test goes on submitting after it has given up its
  // connection handle.
  const OwnerClient<DummyState> client = connection->client();
  Gate release;
  auto blocker = occupy_owner(client, release);
  // The job holds a copy of the handle and waits behind the blocker. Once the test resets its own
  // reference, the job's copy is the last one, so the final release happens on the owner's thread.
  auto releases_handle = *client.submit(OwnerLane::Foreground, [held = connection](DummyState& state) -> Status {
    state.log->add("last handle job");
    return {};
  });
  connection.reset();
  // Both jobs are queued while the gate is shut, so they are already waiting when the last handle
  // goes. One sits in each lane to show their different fates: the foreground job runs, the
  // maintenance job is answered with an error.
  auto queued_foreground = *client.submit(OwnerLane::Foreground, logging_job("queued foreground"));
  auto queued_maintenance = *client.submit(OwnerLane::Maintenance, logging_job("queued maintenance"));
  release.open();

  EXPECT_TRUE(std::move(releases_handle).wait().has_value());
  EXPECT_TRUE(std::move(queued_foreground).wait().has_value());
  expect_error(std::move(queued_maintenance).wait(), ErrorKind::StorageUnavailable,
               "local owner stopped before completing the submitted operation");
  // No close call joins the owner in this test, so the log has to be awaited; comparing at once
  // could miss "close" or "dropped".
  log->wait_for("dropped");
  EXPECT_EQ(log->events(), (Events{"blocker", "last handle job", "queued foreground", "close", "dropped"}));
  expect_error(client.call(OwnerLane::Foreground, logging_job("late")), ErrorKind::StorageUnavailable, kClosed);
}

}  // namespace
}  // namespace quillmere::owner_handles_test
