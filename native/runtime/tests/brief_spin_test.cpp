// Watching a condition before sleeping on it: only for an answerer that runs on another
// processor, and within a budget that failing watches shrink and answered ones restore.
#include "brief_spin.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quillmere::brief_spin_test {
namespace {

using std::chrono::nanoseconds;

// Asks for the next watch while watching is spent or the answerer does not run: nothing for as
// many waits as lie between retries, then one retry of a whole budget.
void expect_one_retry_period(WatchBudget& budget, bool answerer_running) {
  const std::uint32_t between = budget.waits_between_retries();
  for (std::uint32_t wait = 1; wait < between; ++wait) {
    ASSERT_EQ(budget.next_watch(answerer_running), nanoseconds(0)) << wait << " of " << between;
  }
  EXPECT_EQ(budget.next_watch(answerer_running), WatchBudget::kFull);
}

TEST(WatchBudget, FailingWatchesShrinkItUntilSpentAndAnsweredOnesRestoreIt) {
  WatchBudget budget;
  EXPECT_EQ(budget.next_watch(true), WatchBudget::kFull);
  budget.ran_out();
  EXPECT_EQ(budget.next_watch(true), WatchBudget::kFull / 2);
  EXPECT_EQ(budget.waits_between_retries(), 2 * WatchBudget::kWaitsBetweenRetries);
  budget.answered();
  EXPECT_EQ(budget.next_watch(true), WatchBudget::kFull);
  EXPECT_EQ(budget.waits_between_retries(), WatchBudget::kWaitsBetweenRetries);
  budget.answered();  // never above full
  EXPECT_EQ(budget.next_watch(true), WatchBudget::kFull);

  // Halved until below the least worth watching: spent, so nobody watches but for the retries,
  // which come more rarely the more watches ran out.
  nanoseconds last = WatchBudget::kFull;
  while (last >= WatchBudget::kLeast) {
    budget.ran_out();
    last /= 2;
  }
  EXPECT_GT(budget.waits_between_retries(), WatchBudget::kWaitsBetweenRetries);
  expect_one_retry_period(budget, true);
  // The retry was answered: watching resumes, grows back to full with every answer, and retries
  // come often again.
  budget.answered();
  EXPECT_EQ(budget.waits_between_retries(), WatchBudget::kWaitsBetweenRetries);
  nanoseconds granted = budget.next_watch(true);
  EXPECT_GT(granted, nanoseconds(0));
  while (granted < WatchBudget::kFull) {
    budget.answered();
    const nanoseconds grown = budget.next_watch(true);
    ASSERT_GT(grown, granted);
    granted = grown;
  }
  EXPECT_EQ(granted, WatchBudget::kFull);

  // However many watches run out, retries still come.
  for (int failed = 0; failed < 40; ++failed) budget.ran_out();
  EXPECT_EQ(budget.waits_between_retries(), WatchBudget::kMostWaitsBetweenRetries);
  expect_one_retry_period(budget, true);
}

TEST(WatchBudget, AnAnswererThatIsNotRunningIsWatchedForOnlyByTheRetries) {
  WatchBudget budget;
  for (int period = 0; period < 3; ++period) expect_one_retry_period(budget, false);
  // Skipping spends nothing: the answerer running again is watched for with the whole budget.
  EXPECT_EQ(budget.next_watch(true), WatchBudget::kFull);
}

TEST(WatchUntil, AsksOnceWithoutAWatchAndTeachesTheBudgetHowAWatchEnded) {
  WatchBudget budget;
  int asked = 0;
  // The answerer is asleep: one look, no watch, the budget untouched.
  EXPECT_FALSE(watch_until(budget, false, [&] { return ++asked < 0; }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(budget.next_watch(true), WatchBudget::kFull);
  // A watch that runs out halves the budget.
  asked = 0;
  EXPECT_FALSE(watch_until(budget, true, [&] { return ++asked < 0; }));
  EXPECT_GT(asked, 1);
  EXPECT_EQ(budget.next_watch(true), WatchBudget::kFull / 2);
  // A watch that sees its answer restores it.
  asked = 0;
  EXPECT_TRUE(watch_until(budget, true, [&] { return ++asked == 2; }));
  EXPECT_EQ(budget.next_watch(true), WatchBudget::kFull);
  // An answerer that falls asleep during the watch ends it, and the budget stays whole.
  int looks = 0;
  asked = 0;
  EXPECT_FALSE(watch_until(budget, [&] { return ++looks == 1; }, [&] { return ++asked < 0; }));
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(budget.next_watch(true), WatchBudget::kFull);
  // A condition that already holds is no watch at all.
  asked = 0;
  EXPECT_TRUE(watch_until(budget, false, [&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 1);
}

// Keeps the calling thread on `processor` from now on.
bool pin_this_thread(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

std::vector<int> usable_processors() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  std::vector<int> processors;
  if (sched_getaffinity(0, sizeof(usable), &usable) != 0) return processors;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &usable)) processors.push_back(processor);
  }
  return processors;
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

}  // namespace
}  // namespace quillmere::brief_spin_test
