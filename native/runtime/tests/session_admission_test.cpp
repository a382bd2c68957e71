#include "session_admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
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

// Writer A sits inside its transaction between calls; writer B's call is in flight (in SQLite it
// would wait for A's lock). A barrier that only waited for B would hold back A's next call, the
// one that frees B. The quiet-step barrier gives up instead, at once or as soon as A's state says
// so, lowers the barrier and lets A's held call in; a transaction whose own call is in flight is
// waited for, since that call may end it.
TEST(SessionAdmission, AQuietStepGivesUpOnATransactionThatNoCallCanEnd) {
  struct Case {
    const char* name;
    bool inside_before_barrier;  // A entered its transaction before the barrier rose
  };
  for (const Case c : {Case{"already inside", true}, Case{"enters meanwhile", false}}) {
    SCOPED_TRACE(c.name);
    auto gate = SessionAdmission::create();
    SessionTransactionMark a;
    SessionTransactionMark b;
    std::optional<SessionCallPermit> b_call;
    std::thread([&] { b_call.emplace(*gate->enter(&b)); }).join();
    // A's call that began the transaction: its owner publishes "inside" before the reply.
    std::optional<SessionCallPermit> a_call;
    std::thread([&] { a_call.emplace(*gate->enter(&a)); }).join();
    gate->set_inside_transaction(a, true);
    if (c.inside_before_barrier) a_call.reset();

    Result<std::optional<SessionBarrier>> step = std::nullopt;
    std::thread exclusive([&] { step = gate->begin_barrier_unless_transaction_open(); });
    if (!c.inside_before_barrier) {
      SessionAdmissionProbe::wait_for_barrier(*gate);
      settle();
      EXPECT_TRUE(SessionAdmissionProbe::read(*gate).barrier) << "gave up on a running call";
      a_call.reset();
    }
    exclusive.join();
    ASSERT_TRUE(step.has_value());
    EXPECT_FALSE(step->has_value());
    EXPECT_FALSE(SessionAdmissionProbe::read(*gate).barrier);

    // A's next call (its COMMIT) is admitted at once; once A is outside and B done, the step
    // gets its barrier.
    std::thread([&] {
      auto commit = gate->enter(&a);
      ASSERT_TRUE(commit.has_value());
      gate->set_inside_transaction(a, false);
    }).join();
    b_call.reset();
    auto quiet = gate->begin_barrier_unless_transaction_open();
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->has_value());
  }
}

// Without other calls in flight the quiet step takes its barrier as any exclusive operation does,
// even beside an open transaction (the operation then refuses it itself); a connection that goes
// away while inside leaves nothing behind once it says it is outside.
TEST(SessionAdmission, AQuietStepWithoutCallsInFlightTakesTheBarrier) {
  auto gate = SessionAdmission::create();
  SessionTransactionMark a;
  gate->set_inside_transaction(a, true);
  {
    auto quiet = gate->begin_barrier_unless_transaction_open();
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->has_value());
  }
  gate->set_inside_transaction(a, false);
  SessionTransactionMark b;
  std::optional<SessionCallPermit> b_call;
  std::thread([&] { b_call.emplace(*gate->enter(&b)); }).join();
  std::atomic<bool> raised{false};
  std::thread exclusive([&] {
    auto quiet = gate->begin_barrier_unless_transaction_open();
    EXPECT_TRUE(quiet.has_value() && quiet->has_value());
    raised = true;
  });
  settle();
  EXPECT_FALSE(raised) << "a barrier beside a call in flight and no open transaction";
  b_call.reset();
  exclusive.join();
  EXPECT_TRUE(raised);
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
