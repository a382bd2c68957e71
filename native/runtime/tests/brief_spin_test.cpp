// Watching a condition before sleeping on it: only for an answerer whose work goes on on another
// processor, and within a budget that follows how often watches are answered.
#include "brief_spin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pinned_threads.hpp"

namespace quillmere::brief_spin_test {
namespace {

using std::chrono::nanoseconds;
using testing::pin_this_thread;
using testing::run_on;
using testing::usable_processors;

// Asks for the next watch while watching is spent or the answerer does not run: nothing for as
// many waits as lie between retries, then one retry of a whole budget.
void expect_one_retry_period(WatchBudget& budget, bool answerer_running) {
  const std::uint32_t between = budget.waits_between_retries();
  for (std::uint32_t wait = 1; wait < between; ++wait) {
    ASSERT_EQ(budget.next_watch(answerer_running), nanoseconds(0)) << wait << " of " << between;
  }
  EXPECT_EQ(budget.next_watch(answerer_running), WatchBudget::kFull);
}

TEST(WatchBudget, FollowsHowOftenWatchesAreAnsweredNotTheLastOne) {
  WatchBudget budget;
  // A slow answer now and then among many quick ones stops no watch.
  for (int round = 0; round < 1000; ++round) {
    budget.answered();
    budget.answered();
    budget.answered();
    budget.ran_out();
    ASSERT_EQ(budget.next_watch(true), WatchBudget::kFull) << round;
  }
  EXPECT_EQ(budget.waits_between_retries(), WatchBudget::kWaitsBetweenRetries);

  // Watches that keep running out spend it within a few dozen; then nobody watches but for the
  // retries, which come more rarely the more of them run out.
  int failed = 0;
  while (budget.worth_watching()) {
    budget.ran_out();
    ASSERT_LT(++failed, 64);
  }
  EXPECT_GT(failed, 4);  // not the last watch alone
  EXPECT_GT(budget.waits_between_retries(), WatchBudget::kWaitsBetweenRetries);
  expect_one_retry_period(budget, true);
  for (int retry = 0; retry < 40; ++retry) budget.ran_out();
  EXPECT_EQ(budget.waits_between_retries(), WatchBudget::kMostWaitsBetweenRetries);
  expect_one_retry_period(budget, true);

  // Answered retries bring watching back, and retries come often again.
  budget.answered();
  EXPECT_EQ(budget.waits_between_retries(), WatchBudget::kWaitsBetweenRetries);
  int answered = 1;
  while (!budget.worth_watching()) {
    budget.answered();
    ASSERT_LT(++answered, 64);
  }
  EXPECT_EQ(budget.next_watch(true), WatchBudget::kFull);
}

TEST(WatchBudget, AnAnswererWhoseWorkDoesNotGoOnElsewhereIsNeverWatchedFor) {
  WatchBudget whole;
  WatchBudget spent;
  while (spent.worth_watching()) spent.ran_out();
  for (int wait = 0; wait < 2 * static_cast<int>(WatchBudget::kMostWaitsBetweenRetries); ++wait) {
    ASSERT_EQ(whole.next_watch(false), nanoseconds(0)) << wait;
    ASSERT_EQ(spent.next_watch(false), nanoseconds(0)) << wait;
  }
  // Skipping spends nothing: the answerer running again is watched for with the whole budget.
  EXPECT_EQ(whole.next_watch(true), WatchBudget::kFull);
}

TEST(WatchUntil, AsksOnceWithoutAWatchAndTeachesTheBudgetHowAWatchEnded) {
  WatchBudget budget;
  int asked = 0;
  // The answerer is asleep: one look, no watch, the budget untouched.
  WatchResult result = watch_until(budget, false, [&] { return ++asked < 0; });
  EXPECT_FALSE(result.seen);
  EXPECT_FALSE(result.watched);
  EXPECT_EQ(asked, 1);
  // Watches that run out teach the budget until it is spent.
  int watches = 0;
  while (budget.worth_watching()) {
    asked = 0;
    result = watch_until(budget, true, [&] { return ++asked < 0; });
    EXPECT_TRUE(result.watched);
    EXPECT_FALSE(result.seen);
    EXPECT_GT(asked, 1);
    ASSERT_LT(++watches, 64);
  }
  // Spent: the next wait is granted no watch.
  asked = 0;
  EXPECT_FALSE(watch_until(budget, true, [&] { return ++asked < 0; }).watched);
  EXPECT_EQ(asked, 1);
  // A watch that sees its answer (a retry here) teaches the budget too.
  WatchBudget fresh;
  asked = 0;
  result = watch_until(fresh, true, [&] { return ++asked == 2; });
  EXPECT_TRUE(result.seen);
  EXPECT_TRUE(result.watched);
  // An answerer that falls asleep during the watch ends it, and the budget learns nothing.
  int looks = 0;
  asked = 0;
  result = watch_until(fresh, [&] { return ++looks == 1; }, [&] { return ++asked < 0; });
  EXPECT_FALSE(result.seen);
  EXPECT_EQ(looks, 2);
  for (int wait = 0; wait < 8; ++wait) ASSERT_EQ(fresh.next_watch(true), WatchBudget::kFull);
  // A condition that already holds is no watch at all.
  asked = 0;
  result = watch_until(fresh, false, [&] { return ++asked > 0; });
  EXPECT_TRUE(result.seen);
  EXPECT_FALSE(result.watched);
  EXPECT_EQ(asked, 1);
}

// A watch for an answerer whose processor is still waking up counts its grant from the
// answerer's start: an answer that comes a little after one grant, once the answerer has started,
// is seen. Without that, the watch ends at one grant and never sees it. The answer is given a
// little after one grant and seen within the next, so a waiter preempted longer than that at the
// wrong moment may miss it: attempts go on for up to two seconds, since under ThreadSanitizer or
// a loaded machine most watches find their watcher preempted. A watch for an answerer that never
// starts still ends, and teaches the budget that it ran out.
TEST(WatchUntil, AWatchForAnAnswererStillStartingCountsFromItsStart) {
  using std::chrono::steady_clock;
  bool seen = false;
  const auto give_up = steady_clock::now() + std::chrono::seconds(2);
  while (!seen && steady_clock::now() < give_up) {
    WatchBudget budget;
    const auto began = steady_clock::now();
    bool started = false;
    const auto starting = [&] {
      if (!started) started = steady_clock::now() - began > WatchBudget::kFull * 11 / 10;
      return !started;
    };
    seen = watch_until(budget, [] { return true; }, [&] { return started; }, starting).seen;
  }
  EXPECT_TRUE(seen);

  WatchBudget budget;
  int watches = 0;
  while (budget.worth_watching()) {
    const WatchResult result =
        watch_until(budget, [] { return true; }, [] { return false; }, [] { return true; });
    EXPECT_TRUE(result.watched);
    EXPECT_FALSE(result.seen);
    ASSERT_LT(++watches, 64);
  }
}

// A watcher that loses its processor during the watch (here it sleeps, as a preempted one would
// wait) learns that watching does not pay there, whether or not the answer came meanwhile: such
// watches spend the budget as watches that run out do.
TEST(WatchUntil, AWatcherThatLosesItsProcessorLearnsThatWatchingDoesNotPay) {
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered" : "not answered");
    WatchBudget budget;
    int watches = 0;
    while (budget.worth_watching()) {
      int asked = 0;
      const WatchResult result = watch_until(budget, true, [&] {
        if (++asked == 40) std::this_thread::sleep_for(kWatcherPreempted * 100);
        return answer && asked > 40;
      });
      EXPECT_TRUE(result.watched);
      // A busy machine may take the processor away before the staged pause, ending the watch
      // before the answer; only an answer that never came must never be seen.
      if (!answer) {
        EXPECT_FALSE(result.seen);
      }
      ASSERT_LT(++watches, 64);
    }
  }
}

TEST(RunningMark, OnlyAThreadRunningOnAnotherProcessorIsWorthWatching) {
  const std::vector<int> processors = usable_processors();
  ASSERT_FALSE(processors.empty());
  RunningMark mark;
  EXPECT_FALSE(mark.running_elsewhere());  // never ran: asleep

  // Marked by a thread held to the same processor as the watcher: it could only run once the
  // watcher stops, so it is not watched for; once it sleeps, neither.
  std::thread([&] {
    ASSERT_TRUE(pin_this_thread(processors[0]));
    mark.running();
    EXPECT_FALSE(mark.running_elsewhere());
    mark.asleep();
    EXPECT_FALSE(mark.running_elsewhere());
  }).join();

  if (processors.size() < 2) GTEST_SKIP() << "one processor: no other to run on";
  // Marked on one processor and read from another while the marking thread still runs there.
  std::atomic<bool> marked = false;
  std::atomic<bool> seen = false;
  std::thread answerer([&] {
    ASSERT_TRUE(pin_this_thread(processors[1]));
    mark.running();
    marked = true;
    while (!seen) std::this_thread::yield();
    mark.asleep();
  });
  std::thread([&] {
    ASSERT_TRUE(pin_this_thread(processors[0]));
    while (!marked) std::this_thread::yield();
    EXPECT_TRUE(mark.running_elsewhere());
    seen = true;
  }).join();
  answerer.join();
  EXPECT_FALSE(mark.running_elsewhere());
}

// A thread asleep until a job comes, once a job is queued for it, is about to run: watched for
// from any processor, unless it only ever ran on the watcher's own (as every thread of a process
// held to one processor does). Marked and read from threads held to one processor each.
TEST(RunningMark, AThreadWokenForAJobIsAboutToRunWhereverItMayRun) {
  const std::vector<int> processors = usable_processors();
  if (processors.size() < 2) GTEST_SKIP() << "one processor: no other to run on";
  const auto on = [](int processor, auto&& step) { ASSERT_TRUE(run_on(processor, step)); };
  const auto seen_from = [&](const RunningMark& mark, int processor) {
    bool elsewhere = false;
    on(processor, [&] { elsewhere = mark.running_elsewhere(); });
    return elsewhere;
  };

  RunningMark roaming;  // ran on both processors
  on(processors[0], [&] { roaming.running(); });
  on(processors[1], [&] { roaming.running(); });
  on(processors[1], [&] { roaming.asleep_until_woken(); });
  EXPECT_FALSE(seen_from(roaming, processors[0]));
  roaming.woken();
  EXPECT_TRUE(seen_from(roaming, processors[0]));
  EXPECT_TRUE(seen_from(roaming, processors[1]));

  RunningMark held;  // only ever ran on the first processor
  on(processors[0], [&] { held.running(); });
  on(processors[0], [&] { held.asleep_until_woken(); });
  held.woken();
  EXPECT_FALSE(seen_from(held, processors[0]));
  EXPECT_TRUE(seen_from(held, processors[1]));
  // Seen on a second processor, it may run anywhere from then on.
  on(processors[1], [&] { held.running(); });
  on(processors[1], [&] { held.asleep_until_woken(); });
  held.woken();
  EXPECT_TRUE(seen_from(held, processors[0]));
}

// A thread woken for a job is starting until it says that it runs; a thread that sleeps on a
// starting one's answer is starting too, and one asleep with nothing to wake it is not.
TEST(RunningMark, AThreadWokenForAJobStartsOnceItRuns) {
  RunningMark owner;
  RunningMark waiter;
  EXPECT_FALSE(owner.starting());
  owner.running();
  owner.asleep_until_woken();
  EXPECT_FALSE(owner.starting());
  owner.woken();
  EXPECT_TRUE(owner.starting());
  EXPECT_FALSE(owner.is_asleep());
  waiter.waiting_on(owner);
  EXPECT_TRUE(waiter.starting());
  owner.running();
  EXPECT_FALSE(owner.starting());
  waiter.waiting_on(owner);
  EXPECT_FALSE(waiter.starting());
  owner.asleep();
  EXPECT_FALSE(owner.starting());
}

// A thread that sleeps on another thread's answer goes on where that thread's work goes on.
TEST(RunningMark, AThreadWaitingOnAnotherGoesOnWhereThatOneDoes) {
  const std::vector<int> processors = usable_processors();
  if (processors.size() < 2) GTEST_SKIP() << "one processor: no other to run on";
  RunningMark answerer;
  RunningMark waiter;
  ASSERT_TRUE(run_on(processors[1], [&] { answerer.running(); }));
  waiter.waiting_on(answerer);
  ASSERT_TRUE(run_on(processors[0], [&] { EXPECT_TRUE(waiter.running_elsewhere()); }));
  // The chain runs on the reader's own processor.
  ASSERT_TRUE(run_on(processors[1], [&] { EXPECT_FALSE(waiter.running_elsewhere()); }));
  answerer.asleep();
  waiter.waiting_on(answerer);
  EXPECT_TRUE(waiter.is_asleep());
  EXPECT_FALSE(waiter.running_elsewhere());
}

// A caller whose answerer sleeps on a second owner that runs on another processor watches while
// the chain goes on, and how those watches end teaches the budget of the caller's own leg only:
// neither the second owner's budgets nor the first owner's budget for other owners.
TEST(WatchedAnswerer, ACallerWatchesThroughAChainOnItsOwnLegsBudget) {
  const std::vector<int> processors = usable_processors();
  if (processors.size() < 2) GTEST_SKIP() << "one processor: no other to run on";
  WatchedAnswerer connection;
  WatchedAnswerer database;
  ASSERT_TRUE(run_on(processors[1], [&] { database.mark.running(); }));
  connection.mark.waiting_on(database.mark);
  ASSERT_TRUE(run_on(processors[0], [&] {
    int asked = 0;
    const WatchResult answered = connection.watch_until([&] { return ++asked == 3; });
    EXPECT_TRUE(answered.watched);
    EXPECT_TRUE(answered.seen);
    int watches = 0;
    while (connection.caller_watches.worth_watching()) {
      const WatchResult late = connection.watch_until([] { return false; });
      EXPECT_TRUE(late.watched);
      ASSERT_LT(++watches, 64);
    }
    // Spent for callers: the next caller sleeps at once.
    EXPECT_FALSE(connection.watch_until([] { return false; }).watched);
  }));
  EXPECT_TRUE(connection.owner_watches.worth_watching());
  EXPECT_TRUE(database.caller_watches.worth_watching());
  EXPECT_TRUE(database.owner_watches.worth_watching());
  // The chain's second owner falls asleep: the first one's work then goes on nowhere.
  database.mark.asleep();
  connection.mark.waiting_on(database.mark);
  ASSERT_TRUE(run_on(processors[0], [&] { EXPECT_FALSE(connection.mark.running_elsewhere()); }));
}

}  // namespace
}  // namespace quillmere::brief_spin_test
