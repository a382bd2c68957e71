// Watching for a wake-up a little before sleeping on it, only while watching pays.
//
// A job handed to an owner thread is often answered within microseconds (a page read), and the
// next one often follows as soon. A thread that sleeps for so short a wait pays twice for it: the
// kernel puts it to sleep, and waking it again, on a processor that has gone idle meanwhile, can
// take longer than the job itself. A waiter that first watches its condition answers at once when
// the answer is quick. But watching pays only while the thread that will answer runs on another
// processor: a watcher whose answerer sleeps, or waits for the very processor the watcher holds
// (the common case on a machine whose other processors are busy with other work, and the only
// case in a process held to one processor), only delays the answer it waits for. So the choice is
// made at every wait, from what the process sees then:
// - each answering thread has a mark that says where its work goes on (`RunningMark`): on the
//   processor it runs on; from the moment a job is queued for it while it sleeps, on whichever
//   processor the system finds for it (it is about to run), or on the only one it ever ran on;
//   where the thread it waits for runs, while it sleeps on another thread's answer; nowhere once
//   it sleeps with nothing to wake it. A waiter whose answerer's work goes on nowhere, or on the
//   waiter's own processor, sleeps at once. A caller that has just woken an owner may therefore
//   watch for its reply, and the owner, finding its caller still running, watches for the next
//   job in turn, so that a stream of calls runs without wake-ups. Until a woken thread runs, its
//   processor may still be waking up, so a watch for it counts from its start;
// - a budget follows how often recent watches were answered (`WatchBudget`): while enough of them
//   are, every watch may take the whole budget, so a few slow answers among many quick ones stop
//   nothing; once too few are, nobody watches but for rare retries, which find out whether
//   watching pays again. A watch during which the watcher lost its processor did not pay, even
//   when answered: on a processor shared with other work, or with the thread it waits for, the
//   watch takes time that work needs.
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

// Where one thread's work goes on, as that thread last said, or as a thread that queued a job for
// it while it slept said. Only that thread marks it, but for `woken`; any thread may read it.
class RunningMark {
 public:
  // The thread runs now (it woke up or took a job), on the processor it is on now.
  void running() {
    const int processor = current_processor();
    note_processor(processor);
    store(processor, false);
  }
  // The thread is about to sleep with nothing under way: its work goes on nowhere until a job
  // comes.
  void asleep() { store(kUnknownProcessor, true); }
  // The same, for a thread that sleeps until a job is queued for it (`woken`). While it has only
  // ever run on one processor, it will most likely run there again: in a process held to one
  // processor it can run nowhere else, and a waiter on that processor must not watch for it.
  // Once seen on a second processor, it may run wherever the system finds it one.
  void asleep_until_woken() {
    store(roams_.load(std::memory_order_relaxed) ? kUnknownProcessor
                                                 : only_seen_on_.load(std::memory_order_relaxed),
          true);
  }
  // A job was queued for the thread while it slept: it is about to run, from now on, and starts
  // once it says that it runs. Called only while the thread sleeps, under the lock it sleeps
  // with.
  void woken() {
    state_.store((state_.load(std::memory_order_relaxed) & ~kAsleepBit) | kStartingBit,
                 std::memory_order_relaxed);
  }
  // The thread is about to sleep until `answerer` answers it: its work goes on where the
  // answerer's does, or nowhere.
  void waiting_on(const RunningMark& answerer) {
    const int answering = answerer.state_.load(std::memory_order_relaxed);
    if (answering & kAsleepBit) {
      asleep();
    } else {
      state_.store(answering, std::memory_order_relaxed);
    }
  }
  // Whether the thread's work goes on nowhere (or the thread never said that it runs).
  bool is_asleep() const { return state_.load(std::memory_order_relaxed) & kAsleepBit; }
  // Whether the thread was woken for a job and has not run yet (or sleeps on one that has not):
  // the wake-up of its processor may still be under way.
  bool starting() const { return state_.load(std::memory_order_relaxed) & kStartingBit; }
  // Whether watching for this thread can pay: its work goes on, and not on the caller's
  // processor (which it could only have once the caller stopped watching).
  bool running_elsewhere() const {
    const int state = state_.load(std::memory_order_relaxed);
    if (state & kAsleepBit) return false;
    const int processor = (state >> kProcessorShift) + kUnknownProcessor;
    return processor == kUnknownProcessor || processor != current_processor();
  }

 private:
  static constexpr int kAsleepBit = 1;
  static constexpr int kStartingBit = 2;
  static constexpr int kProcessorShift = 2;

  // The processor the thread was first seen on, until it is seen on another. Atomic only so
  // that a mark handed from thread to thread (a reply channel's receiver) stays well defined.
  void note_processor(int processor) {
    if (processor == kUnknownProcessor || roams_.load(std::memory_order_relaxed)) return;
    const int seen = only_seen_on_.load(std::memory_order_relaxed);
    if (seen == kUnknownProcessor) {
      only_seen_on_.store(processor, std::memory_order_relaxed);
    } else if (processor != seen) {
      roams_.store(true, std::memory_order_relaxed);
    }
  }

  void store(int processor, bool asleep) {
    state_.store(((processor - kUnknownProcessor) << kProcessorShift) | (asleep ? kAsleepBit : 0),
                 std::memory_order_relaxed);
  }

  // The processor (offset so that kUnknownProcessor is 0) above the starting and asleep bits.
  std::atomic<int> state_{kAsleepBit};
  std::atomic<int> only_seen_on_{kUnknownProcessor};
  std::atomic<bool> roams_{false};
};

// The running mark of the calling thread, when it is a thread that others watch for (an owner
// thread), else none. Such a thread that sleeps anywhere, not only on its own queue (waiting for
// another owner's reply, say), says so on its mark first, so that its own waiters know where its
// work goes on meanwhile.
RunningMark* this_thread_mark();
// Makes `mark` (none with nullptr) the calling thread's own from now on.
void set_this_thread_mark(RunningMark* mark);

// How long the watches of one kind of wait may last, and whether they are worth granting, learnt
// from how often recent watches were answered. Shared by every thread that waits that way; its
// counters are hints, so updates that race lose nothing that matters.
class WatchBudget {
 public:
  // Long enough to cover the wake-up of an idle processor, so that a thread woken for a job
  // can be watched for.
  static constexpr std::chrono::nanoseconds kFull{50'000};
  // The share of recent watches that were answered, in 1/kWhole: every ending moves it
  // 1/2^kFollowShift of the way to whole (answered) or to nothing (ran out), so it follows the
  // last few dozen watches rather than the last one.
  static constexpr std::uint32_t kWhole = 1u << 16;
  static constexpr int kFollowShift = 4;
  // Watching goes on while at least this share of watches is answered.
  static constexpr std::uint32_t kWorthWatching = kWhole / 4;
  // While too few watches are answered, one wait in so many watches anyway, for kFull: that is
  // how a process whose threads stopped watching finds out that watching pays again. Every retry
  // that runs out doubles the wait between retries, up to kMostWaitsBetweenRetries; an answered
  // watch brings it back to kWaitsBetweenRetries.
  static constexpr std::uint32_t kWaitsBetweenRetries = 64;
  static constexpr std::uint32_t kMostWaitsBetweenRetries = 4096;

  // The time the next watch may take; zero when the waiter should sleep at once. An answerer
  // whose work does not go on elsewhere is never watched for.
  std::chrono::nanoseconds next_watch(bool answerer_running) {
    if (!answerer_running) return std::chrono::nanoseconds(0);
    if (worth_watching()) return kFull;
    const std::uint32_t skipped = skipped_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (skipped < waits_between_retries()) return std::chrono::nanoseconds(0);
    skipped_.store(0, std::memory_order_relaxed);
    return kFull;
  }

  // A watch saw its answer.
  void answered() {
    const std::uint32_t share = answered_share_.load(std::memory_order_relaxed);
    answered_share_.store(share + ((kWhole - share) >> kFollowShift), std::memory_order_relaxed);
    if (waits_between_retries() != kWaitsBetweenRetries) {
      retry_after_.store(kWaitsBetweenRetries, std::memory_order_relaxed);
    }
  }

  // A watch ran out; once too few are answered, retries come more rarely with each.
  void ran_out() {
    const std::uint32_t share = answered_share_.load(std::memory_order_relaxed);
    answered_share_.store(share - (share >> kFollowShift), std::memory_order_relaxed);
    if (!worth_watching()) {
      retry_after_.store(std::min(waits_between_retries() * 2, kMostWaitsBetweenRetries),
                         std::memory_order_relaxed);
    }
  }

  // Whether enough recent watches were answered for the next to be granted.
  bool worth_watching() const {
    return answered_share_.load(std::memory_order_relaxed) >= kWorthWatching;
  }

  // How many waits without a watch come before the next retry.
  std::uint32_t waits_between_retries() const {
    return retry_after_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint32_t> answered_share_{kWhole};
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
};

// A gap this long between two looks at the clock while watching means that the watcher lost its
// processor meanwhile, to another thread of the process (perhaps the very one it waits for) or to
// another process. Watching then does not pay, whether or not the answer came: the watch takes
// the processor that the answer, or other work of the process, needs.
inline constexpr std::chrono::nanoseconds kWatcherPreempted{10'000};

// An answerer that is never still starting.
struct NeverStarting {
  bool operator()() const { return false; }
};

// Calls `ready` until it answers true or the watch `budget` grants has passed; answers its last
// answer. A waiter whose answerer's work does not go on elsewhere (`answerer_running`, asked again
// as the watch goes on) is granted no watch, so it asks `ready` once; an answerer that falls
// asleep during the watch ends it, since no answer can come before it wakes. The grant counts from
// when the answerer has started (`answerer_starting` no longer true), but no later than one more
// grant: a job queued for a sleeping owner first waits for the owner's processor to wake up,
// which on an idle processor can take about as long as the job, and a watch that ran out then
// would put the waiter to sleep, and the owner with it, at the head of a stream of calls. A
// watcher that finds it lost its processor during the watch (`kWatcherPreempted`) ends the watch
// at once. How a watch that ran its time, or lost its processor, ended teaches `budget`.
template <typename Running, typename Ready, typename Starting = NeverStarting>
  requires std::predicate<Running&> && std::predicate<Starting&>
WatchResult watch_until(WatchBudget& budget, Running&& answerer_running, Ready&& ready,
                        Starting answerer_starting = {}) {
  if (ready()) return {.seen = true};
  const bool running = answerer_running();
  const std::chrono::nanoseconds granted = budget.next_watch(running);
  if (granted.count() == 0) return {};
  const auto began = std::chrono::steady_clock::now();
  const auto latest = began + 2 * granted;
  auto until = began + granted;
  auto looked = began;
  for (;;) {
    for (int round = 0; round < 32; ++round) {
      relax_processor();
      if (ready()) {
        if (std::chrono::steady_clock::now() - looked > kWatcherPreempted) {
          budget.ran_out();
        } else {
          budget.answered();
        }
        return {.seen = true, .watched = true};
      }
    }
    if (running && !answerer_running()) return {.watched = true};
    const auto now = std::chrono::steady_clock::now();
    if (answerer_starting()) until = std::min(latest, now + granted);
    if (now >= until || now - looked > kWatcherPreempted) {
      budget.ran_out();
      return {.watched = true};
    }
    looked = now;
  }
}

// The same for an answerer whose state does not change during the watch.
template <typename Ready>
WatchResult watch_until(WatchBudget& budget, bool answerer_running, Ready&& ready) {
  return watch_until(budget, [answerer_running] { return answerer_running; },
                     std::forward<Ready>(ready));
}

// A thread that answers waiters, and the budgets of the watches for its answers: one for callers,
// one for other owner threads, whose jobs wait on it in the middle of a chain. Each leg learns
// from its own watches, so that one whose answers come slowly spends no other's.
struct WatchedAnswerer {
  RunningMark mark;
  WatchBudget caller_watches;
  WatchBudget owner_watches;
  wait_counts::Role role = wait_counts::Role::OtherOwner;  // what its waits are counted as

  // Watches for `ready` while this thread's work goes on elsewhere, within the budget of the
  // calling thread's leg.
  template <typename Ready>
  WatchResult watch_until(Ready&& ready) {
    WatchBudget& budget = this_thread_mark() != nullptr ? owner_watches : caller_watches;
    return quillmere::watch_until(
        budget, [this] { return mark.running_elsewhere(); }, std::forward<Ready>(ready),
        [this] { return mark.starting(); });
  }
};

}  // namespace quillmere
