#include "session_admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "expect_error.hpp"
#include "platform_thread.hpp"

namespace quillmere {

// Reads (and, for the overflow edge, sets) the gate's counters.
struct SessionAdmissionProbe {
  struct Counters {
    std::uint64_t active_calls;
    bool barrier;
    bool closed;
  };
  static Counters read(SessionAdmission& gate) {
    std::lock_guard lock(gate.mutex_);
    return {gate.active_calls_, gate.barrier_, gate.closed_};
  }
  static void set_active_calls(SessionAdmission& gate, std::uint64_t count) {
    std::lock_guard lock(gate.mutex_);
    gate.active_calls_ = count;
  }
  // The threads the gate counts as holding a permit, in no order.
  static std::vector<std::uint64_t> holders(SessionAdmission& gate) {
    std::lock_guard lock(gate.mutex_);
    return gate.permit_holders_;
  }
  // Whether the gate counts `mark`'s connection inside a transaction.
  static bool open_transaction(SessionAdmission& gate, const SessionTransactionMark& mark) {
    std::lock_guard lock(gate.mutex_);
    return std::ranges::find(gate.open_transactions_, &mark) != gate.open_transactions_.end();
  }
  // Returns once some thread has raised the barrier.
  static void wait_for_barrier(SessionAdmission& gate) {
    while (!read(gate).barrier) std::this_thread::yield();
  }
};

namespace session_admission_test {
namespace {

using testing::expect_error;

constexpr const char* kClosed = "quillmere session is closed";

// The outcome without the permit or barrier (which is dropped at once).
template <typename T>
Status as_status(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

// A pause that gives a wrongly admitted waiter time to show itself. Only the chance of catching a
// fault depends on it, never the verdict on a correct gate.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

TEST(SessionAdmission, BarrierWaitsForLivePermitsAndHoldsBackNewCalls) {
  auto gate = SessionAdmission::create();
  // Entered on other threads, so the test thread may raise the barrier itself later.
  std::vector<std::optional<SessionCallPermit>> permits(3);
  for (auto& permit : permits) {
    std::thread([&] { permit.emplace(*gate->enter()); }).join();
  }
  EXPECT_EQ(SessionAdmissionProbe::read(*gate).active_calls, 3u);

  std::atomic<bool> barrier_raised{false};
  std::optional<SessionBarrier> barrier;
  std::thread exclusive([&] {
    barrier.emplace(*gate->begin_barrier());
    barrier_raised = true;
  });
  SessionAdmissionProbe::wait_for_barrier(*gate);

  std::atomic<bool> late_call_admitted{false};
  std::thread late_call([&] {
    auto permit = gate->enter();
    EXPECT_TRUE(permit.has_value());
    late_call_admitted = true;
  });

  for (std::size_t dropped = 0; dropped < permits.size(); ++dropped) {
    settle();
    EXPECT_FALSE(barrier_raised) << "barrier returned with " << 3 - dropped << " permits alive";
    permits[dropped].reset();
  }
  exclusive.join();
  EXPECT_TRUE(barrier_raised);
  settle();
  EXPECT_FALSE(late_call_admitted);
  EXPECT_EQ(SessionAdmissionProbe::read(*gate).active_calls, 0u);

  barrier.reset();
  late_call.join();
  EXPECT_TRUE(late_call_admitted);
  const auto after = SessionAdmissionProbe::read(*gate);
  EXPECT_EQ(after.active_calls, 0u);
  EXPECT_FALSE(after.barrier);
}

// A call entered and ended on a thread of its own, which the gate then takes to hold `mark`'s
// transaction; `inside` as its owner published it after the call.
void call_on_own_thread(SessionAdmission& gate, SessionTransactionMark& mark, bool inside) {
  std::thread([&] {
    auto permit = gate.enter(&mark);
    ASSERT_TRUE(permit.has_value());
    gate.set_inside_transaction(mark, inside);
  }).join();
}

// Writer A sits inside its transaction between calls; writer B's call is in flight (in SQLite it
// would wait for A's lock). A local operation's turn holds back new work (C's call) but lets A's
// next call through, and takes its step once A's transaction ended and B's call returned; then
// the held call goes. A thread that holds an open transaction is let through too: its call on
// another connection may be what it needs before it can end that transaction.
TEST(SessionAdmission, ATurnHoldsNewWorkWhileOpenTransactionsEnd) {
  auto gate = SessionAdmission::create();
  SessionTransactionMark a;
  SessionTransactionMark b;
  SessionTransactionMark c;
  SessionTransactionMark d;
  std::optional<SessionCallPermit> b_call;
  std::thread([&] { b_call.emplace(*gate->enter(&b)); }).join();

  // A's thread stays alive, so that its identity still holds A's transaction.
  std::mutex mutex;
  std::condition_variable changed;
  int a_step = 0;  // 1: A is inside; 2: call on D; 3: A commits
  bool a_done = false;
  std::thread a_thread([&] {
    auto next = [&](int step) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return a_step >= step; });
    };
    {
      auto begin = gate->enter(&a);
      ASSERT_TRUE(begin.has_value());
      gate->set_inside_transaction(a, true);
    }
    next(2);
    EXPECT_TRUE(gate->enter(&d).has_value()) << "the transaction's thread was held back";
    next(3);
    {
      auto commit = gate->enter(&a);
      EXPECT_TRUE(commit.has_value()) << "the transaction's call was held back";
      gate->set_inside_transaction(a, false);
    }
    std::lock_guard lock(mutex);
    a_done = true;
    changed.notify_all();
  });
  auto advance = [&](int step) {
    std::lock_guard lock(mutex);
    a_step = step;
    changed.notify_all();
  };
  while (!SessionAdmissionProbe::open_transaction(*gate, a)) std::this_thread::yield();

  std::atomic<bool> stepped{false};
  std::optional<SessionBarrier> turn;
  std::thread step([&] {
    auto taken = gate->take_turn(std::chrono::hours(1));
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(taken->has_value()) << "the turn gave up before its bound";
    turn = std::move(*taken);
    stepped = true;
  });
  SessionAdmissionProbe::wait_for_barrier(*gate);

  std::atomic<bool> c_admitted{false};
  std::thread c_call([&] {
    EXPECT_TRUE(gate->enter(&c).has_value());
    c_admitted = true;
  });
  advance(2);
  advance(3);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return a_done; });
  }
  settle();
  EXPECT_FALSE(stepped) << "the turn began with a call in flight";
  EXPECT_FALSE(c_admitted) << "new work went in while the turn waited";
  b_call.reset();
  step.join();
  EXPECT_TRUE(stepped);
  settle();
  EXPECT_FALSE(c_admitted) << "new work went in during the step";
  turn.reset();
  c_call.join();
  EXPECT_TRUE(c_admitted);
  a_thread.join();
}

// A transaction that outlasts the bound: the turn gives up, the barrier drops and the held call
// goes on. The thread that holds an open transaction is refused at once, whatever the bound: only
// its own next call could end that transaction.
TEST(SessionAdmission, ATurnGivesUpAfterItsBoundOrAtOnceOnTheTransactionsThread) {
  auto gate = SessionAdmission::create();
  SessionTransactionMark a;
  call_on_own_thread(*gate, a, true);

  std::atomic<bool> held_admitted{false};
  std::thread held;
  std::thread step([&] {
    auto taken = gate->take_turn(std::chrono::milliseconds(100));
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(taken->has_value());
  });
  SessionAdmissionProbe::wait_for_barrier(*gate);
  held = std::thread([&] {
    EXPECT_TRUE(gate->enter().has_value());
    held_admitted = true;
  });
  step.join();
  held.join();
  EXPECT_TRUE(held_admitted);
  EXPECT_FALSE(SessionAdmissionProbe::read(*gate).barrier);
  call_on_own_thread(*gate, a, false);

  // The test thread's own transaction.
  {
    auto begin = gate->enter(&a);
    ASSERT_TRUE(begin.has_value());
    gate->set_inside_transaction(a, true);
  }
  auto refused = gate->take_turn(std::chrono::hours(1));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  EXPECT_FALSE(SessionAdmissionProbe::read(*gate).barrier);
  gate->set_inside_transaction(a, false);
  auto quiet = gate->take_turn(std::chrono::hours(1));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->has_value());
}

// An analytical snapshot's barrier on the thread that holds a transaction: with a call in flight
// (which may wait for that transaction) it gives up once its bound ran out instead of waiting for
// ever; with none in flight it pins at once. On another thread it waits for the call, however long.
TEST(SessionAdmission, ASnapshotBesideItsOwnTransactionWaitsOnlyItsBound) {
  auto gate = SessionAdmission::create();
  SessionTransactionMark a;
  SessionTransactionMark b;
  {
    auto begin = gate->enter(&a);
    ASSERT_TRUE(begin.has_value());
    gate->set_inside_transaction(a, true);
  }
  std::optional<SessionCallPermit> b_call;
  std::thread([&] { b_call.emplace(*gate->enter(&b)); }).join();

  auto given_up = gate->begin_barrier_beside_own_transaction(std::chrono::milliseconds(50));
  ASSERT_TRUE(given_up.has_value());
  EXPECT_FALSE(given_up->has_value());
  EXPECT_FALSE(SessionAdmissionProbe::read(*gate).barrier);

  std::atomic<bool> pinned{false};
  std::thread other([&] {
    auto barrier = gate->begin_barrier_beside_own_transaction(std::chrono::milliseconds(1));
    ASSERT_TRUE(barrier.has_value());
    EXPECT_TRUE(barrier->has_value()) << "another thread's snapshot gave up";
    pinned = true;
  });
  settle();
  EXPECT_FALSE(pinned);
  b_call.reset();
  other.join();

  auto at_once = gate->begin_barrier_beside_own_transaction(std::chrono::hours(1));
  ASSERT_TRUE(at_once.has_value());
  EXPECT_TRUE(at_once->has_value());
  at_once->reset();
  gate->set_inside_transaction(a, false);
}

// The same two writers beside a barrier that must wait rather than give up (close, an analytical
// snapshot): while it drains, A's next call (its COMMIT, which frees B) goes in; once every earlier
// call ended, the barrier holds back every call, a connection's inside its transaction too.
TEST(SessionAdmission, ADrainingBarrierAdmitsTheCallThatEndsATransaction) {
  auto gate = SessionAdmission::create();
  SessionTransactionMark a;
  SessionTransactionMark b;
  std::optional<SessionCallPermit> b_call;
  std::thread([&] { b_call.emplace(*gate->enter(&b)); }).join();
  gate->set_inside_transaction(a, true);

  std::atomic<bool> raised{false};
  std::optional<SessionBarrier> barrier;
  std::thread exclusive([&] {
    barrier.emplace(*gate->begin_barrier());
    raised = true;
  });
  SessionAdmissionProbe::wait_for_barrier(*gate);
  std::thread([&] {
    auto commit = gate->enter(&a);
    ASSERT_TRUE(commit.has_value()) << "the draining barrier held back the transaction's call";
    gate->set_inside_transaction(a, false);
  }).join();
  settle();
  EXPECT_FALSE(raised) << "the barrier rose with a call in flight";
  b_call.reset();
  exclusive.join();
  ASSERT_TRUE(raised);

  // Drained: A, outside now, and C, inside its own transaction, both wait for the barrier.
  SessionTransactionMark c;
  gate->set_inside_transaction(c, true);
  std::atomic<int> admitted{0};
  std::vector<std::thread> late;
  for (SessionTransactionMark* mark : {&a, &c}) {
    late.emplace_back([&, mark] {
      auto permit = gate->enter(mark);
      EXPECT_TRUE(permit.has_value());
      ++admitted;
    });
  }
  settle();
  EXPECT_EQ(admitted, 0) << "a call passed a drained barrier";
  barrier.reset();
  for (std::thread& thread : late) thread.join();
  EXPECT_EQ(admitted, 2);
  gate->set_inside_transaction(c, false);
}

TEST(SessionAdmission, BarriersDoNotNest) {
  auto gate = SessionAdmission::create();
  std::optional<SessionBarrier> first(*gate->begin_barrier());
  std::atomic<bool> second_raised{false};
  std::thread second([&] {
    auto barrier = gate->begin_barrier();
    EXPECT_TRUE(barrier.has_value());
    second_raised = true;
  });
  settle();
  EXPECT_FALSE(second_raised);
  first.reset();
  second.join();
  EXPECT_TRUE(second_raised);
  // The second barrier is gone again: calls are admitted.
  EXPECT_TRUE(gate->enter().has_value());
}

TEST(SessionAdmission, MarkClosedWakesEveryWaiterWithTheClosedError) {
  auto gate = SessionAdmission::create();
  std::optional<SessionBarrier> closing(*gate->begin_barrier());
  std::vector<Status> outcomes(3);
  std::vector<std::thread> waiters;
  waiters.emplace_back([&] { outcomes[0] = as_status(gate->enter()); });
  waiters.emplace_back([&] { outcomes[1] = as_status(gate->enter()); });
  waiters.emplace_back([&] { outcomes[2] = as_status(gate->begin_barrier()); });
  settle();
  gate->mark_closed();
  for (auto& waiter : waiters) waiter.join();
  for (const Status& outcome : outcomes) expect_error(outcome, ErrorKind::StorageUnavailable, kClosed);

  closing.reset();
  const auto after = SessionAdmissionProbe::read(*gate);
  EXPECT_TRUE(after.closed);
  EXPECT_TRUE(after.barrier);
  EXPECT_EQ(after.active_calls, 0u);
  // Later calls fail at once, the barrier included although the barrier flag is still up.
  expect_error(gate->enter(), ErrorKind::StorageUnavailable, kClosed);
  expect_error(gate->begin_barrier(), ErrorKind::StorageUnavailable, kClosed);
}

TEST(SessionAdmission, ReentryOnAThreadHoldingAPermitIsRefused) {
  auto gate = SessionAdmission::create();
  std::optional<SessionCallPermit> held(*gate->enter());
  expect_error(gate->enter(), ErrorKind::ContractViolation, "recursive session admission entry is refused");
  expect_error(gate->begin_barrier(), ErrorKind::ContractViolation,
               "recursive session admission entry is refused");
  EXPECT_EQ(SessionAdmissionProbe::read(*gate).active_calls, 1u);

  // Another thread is admitted; another gate admits this thread.
  std::thread([&] { EXPECT_TRUE(gate->enter().has_value()); }).join();
  auto other_gate = SessionAdmission::create();
  EXPECT_TRUE(other_gate->enter().has_value());

  // A permit handed to another thread and dropped there no longer counts against this one.
  std::thread([moved = std::move(*held)]() mutable { SessionCallPermit gone = std::move(moved); }).join();
  held.reset();
  EXPECT_EQ(SessionAdmissionProbe::read(*gate).active_calls, 0u);
  EXPECT_TRUE(gate->enter().has_value());
  EXPECT_TRUE(gate->begin_barrier().has_value());
}

TEST(SessionAdmission, DroppingPermitsInAnyOrderForgetsExactlyTheirThreads) {
  auto gate = SessionAdmission::create();
  constexpr std::size_t kThreads = 6;
  std::vector<std::optional<SessionCallPermit>> permits(kThreads);
  std::vector<std::uint64_t> entered(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      entered[i] = current_thread_identity();
      permits[i].emplace(*gate->enter());
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Neither the first nor the last listed goes first, and the last dropped is from the middle.
  constexpr std::size_t kOrder[kThreads] = {3, 0, 5, 1, 4, 2};
  std::vector<std::uint64_t> still_held = entered;
  for (const std::size_t dropped : kOrder) {
    permits[dropped].reset();
    std::erase(still_held, entered[dropped]);
    std::vector<std::uint64_t> listed = SessionAdmissionProbe::holders(*gate);
    std::ranges::sort(listed);
    std::ranges::sort(still_held);
    EXPECT_EQ(listed, still_held) << "after dropping permit " << dropped;
  }
  EXPECT_EQ(SessionAdmissionProbe::read(*gate).active_calls, 0u);
  EXPECT_TRUE(gate->begin_barrier().has_value());
}

TEST(SessionAdmission, AnActiveCallCountAtItsLimitIsRefused) {
  auto gate = SessionAdmission::create();
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
  SessionAdmissionProbe::set_active_calls(*gate, kLimit);
  expect_error(gate->enter(), ErrorKind::InternalFailure, "session active-call count overflowed");
  EXPECT_EQ(SessionAdmissionProbe::read(*gate).active_calls, kLimit);
  SessionAdmissionProbe::set_active_calls(*gate, 0);
}

TEST(SessionAdmission, APermitKeepsTheGateAliveAfterTheSessionLetsGo) {
  auto gate = SessionAdmission::create();
  std::weak_ptr<SessionAdmission> watched = gate;
  std::optional<SessionCallPermit> permit(*gate->enter());
  gate.reset();
  EXPECT_FALSE(watched.expired());
  permit.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace session_admission_test
}  // namespace quillmere
