// Watching for a wake-up a little before sleeping on it, only while watching pays.
//
// A job handed to an owner thread is often answered within microseconds (a page read), and the
// next one often follows as soon. A thread that sleeps for so short a wait pays twice for it: the
// kernel puts it to sleep, and waking it again, on a processor that has gone idle meanwhile, can
// take longer than the job itself. A waiter that first watches its condition answers at once when
// the answer is quick. But watching pays only while the thread that will answer runs on another
// processor: a watcher whose answerer sleeps, or waits for the very processor the watcher holds
// (the common case on a machine whose other processors are busy with other work), only delays
// the answer it waits for. So the choice is made at every wait, from what the process sees then:
// - the answering thread marks itself running, with its processor, and clears the mark before it
//   sleeps (`RunningMark`); a waiter whose answerer is not running elsewhere sleeps at once;
// - a budget learns from how recent watches ended (`WatchBudget`): a watch that saw its answer
//   restores it, one that ran out halves it, and once it is spent nobody watches until a later
//   retry watches anyway and sees whether watching pays again.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <utility>

#include "wait_counts.hpp"

namespace quillmere {

// The processor the calling thread runs on; kUnknownProcessor when the system cannot say.
inline constexpr int kUnknownProcessor = -2;
int current_processor();

// Whether one thread is running, and where, as that thread last said. Only that thread marks it;
// any thread may read it.
class RunningMark {
 public:
  // The thread runs now (it woke up or took a job), on the processor it is on now.
  void running() { processor_.store(current_processor(), std::memory_order_relaxed); }
  // The thread is about to sleep.
  void asleep() { processor_.store(kAsleep, std::memory_order_relaxed); }
  // Whether the thread last said that it sleeps (or never said that it runs).
  bool is_asleep() const { return processor_.load(std::memory_order_relaxed) == kAsleep; }
  // Whether watching for this thread can pay: it runs, and not on the caller's processor (which
  // it could only have once the caller stopped watching).
  bool running_elsewhere() const {
    const int processor = processor_.load(std::memory_order_relaxed);
    if (processor == kAsleep) return false;
    return processor == kUnknownProcessor || processor != current_processor();
  }

 private:
  static constexpr int kAsleep = -1;
  std::atomic<int> processor_{kAsleep};
};

// The running mark of the calling thread, when it is a thread that others watch for (an owner
// thread), else none. Such a thread that sleeps anywhere, not only on its own queue (waiting for
// another owner's reply, say), marks itself asleep first, so that its own waiters stop watching.
RunningMark* this_thread_mark();
// Makes `mark` (none with nullptr) the calling thread's own from now on.
void set_this_thread_mark(RunningMark* mark);

// How long the watches of one kind of wait may last, learnt from how the recent ones ended.
// Shared by every thread that waits that way; its counters are hints, so updates that race
// lose nothing that matters.
class WatchBudget {
 public:
  static constexpr std::chrono::nanoseconds kFull{50'000};
  // A budget halved below this is spent: watches that keep running out stop.
  static constexpr std::chrono::nanoseconds kLeast{2'000};
  // While watching is spent or its answerer does not run, one wait in so many watches anyway,
  // for kFull, long enough to cover a sleeping answerer's wake-up: that is how a process whose
  // threads stopped watching, or never began, finds out that watching pays again. Every watch
  // that runs out doubles the wait between retries, up to kMostWaitsBetweenRetries; one that
  // sees its answer brings it back to kWaitsBetweenRetries.
  static constexpr std::uint32_t kWaitsBetweenRetries = 64;
  static constexpr std::uint32_t kMostWaitsBetweenRetries = 4096;

  // The time the next watch may take; zero when the waiter should sleep at once.
  std::chrono::nanoseconds next_watch(bool answerer_running) {
    const std::int64_t budget = budget_ns_.load(std::memory_order_relaxed);
    if (answerer_running && budget > 0) return std::chrono::nanoseconds(budget);
    const std::uint32_t skipped = skipped_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (skipped < waits_between_retries()) return std::chrono::nanoseconds(0);
    skipped_.store(0, std::memory_order_relaxed);
    return kFull;
  }

  // A watch saw its answer: the budget doubles back towards full, and retries come often again.
  void answered() {
    const std::int64_t budget = budget_ns_.load(std::memory_order_relaxed);
    if (budget != kFull.count()) {
      budget_ns_.store(std::min(std::max(budget, kLeast.count()) * 2, kFull.count()),
                       std::memory_order_relaxed);
    }
    if (waits_between_retries() != kWaitsBetweenRetries) {
      retry_after_.store(kWaitsBetweenRetries, std::memory_order_relaxed);
    }
  }

  // A watch ran out: the budget halves, and is spent once below kLeast; retries come more
  // rarely.
  void ran_out() {
    const std::int64_t halved = budget_ns_.load(std::memory_order_relaxed) / 2;
    budget_ns_.store(halved < kLeast.count() ? 0 : halved, std::memory_order_relaxed);
    retry_after_.store(std::min(waits_between_retries() * 2, kMostWaitsBetweenRetries),
                       std::memory_order_relaxed);
  }

  // How many waits without a watch come before the next retry.
  std::uint32_t waits_between_retries() const {
    return retry_after_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> budget_ns_{kFull.count()};
  std::atomic<std::uint32_t> skipped_{0};
  std::atomic<std::uint32_t> retry_after_{kWaitsBetweenRetries};
};

// Tells the processor that this thread is waiting in a loop.
inline void relax_processor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How a wait's watch went: whether the condition held, and whether a watch was granted at all.
struct WatchResult {
  bool seen = false;
  bool watched = false;
  explicit operator bool() const { return seen; }
};

// Calls `ready` until it answers true or the watch `budget` grants has passed; answers its last
// answer. A waiter whose answerer is not running (`answerer_running`, asked again as the watch
// goes on) is granted no watch (but for a retry), so it asks `ready` once; an answerer that falls
// asleep during the watch ends it, since no answer can come before it wakes. How a watch that ran
// its time ended teaches `budget`.
template <typename Running, typename Ready>
  requires std::predicate<Running&>
WatchResult watch_until(WatchBudget& budget, Running&& answerer_running, Ready&& ready) {
  if (ready()) return {.seen = true};
  const bool running = answerer_running();
  const std::chrono::nanoseconds granted = budget.next_watch(running);
  if (granted.count() == 0) return {};
  const auto until = std::chrono::steady_clock::now() + granted;
  for (;;) {
    for (int round = 0; round < 32; ++round) {
      relax_processor();
      if (ready()) {
        budget.answered();
        return {.seen = true, .watched = true};
      }
    }
    if (running && !answerer_running()) return {.watched = true};
    if (std::chrono::steady_clock::now() >= until) {
      budget.ran_out();
      return {.watched = true};
    }
  }
}

// The same for an answerer whose state does not change during the watch.
template <typename Ready>
WatchResult watch_until(WatchBudget& budget, bool answerer_running, Ready&& ready) {
  return watch_until(budget, [answerer_running] { return answerer_running; },
                     std::forward<Ready>(ready));
}

// A thread that answers waiters, and the budget of the watches for its answers.
struct WatchedAnswerer {
  RunningMark mark;
  WatchBudget watches;
  wait_counts::Role role = wait_counts::Role::OtherOwner;  // what its waits are counted as

  // Watches for `ready` while this thread runs elsewhere, within the budget.
  template <typename Ready>
  WatchResult watch_until(Ready&& ready) {
    return quillmere::watch_until(
        watches, [this] { return mark.running_elsewhere(); }, std::forward<Ready>(ready));
  }
};

}  // namespace quillmere
