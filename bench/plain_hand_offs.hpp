// The baseline of the owner chain: a caller hands each call to a first thread, which hands a step
// of it on to a second thread and waits for it, as a point read past the page cache goes from the
// caller to its connection owner and on to the database owner. Here the threads only sleep on a
// mutex and a condition variable, and never watch. Each of the three does the same fixed work per
// call (kStepWork, a few microseconds), so on one processor a call costs that work and four
// switches; what it costs beyond that on more processors is the price of the hand-offs there
// (waking a thread on a processor that went idle, above all).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "bench_support.hpp"

namespace quillmere::bench {

// One request and its answer between two threads.
class HandOffSlot {
 public:
  // Hands a request over and sleeps until it is answered.
  void ask() {
    std::unique_lock lock(mutex_);
    requested_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answered_; });
    answered_ = false;
  }
  // Sleeps until a request comes; false once the slot is closed.
  bool take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return requested_ || closed_; });
    if (!requested_) return false;
    requested_ = false;
    return true;
  }
  void answer() {
    const std::lock_guard lock(mutex_);
    answered_ = true;
    changed_.notify_all();
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool answered_ = false;
  bool closed_ = false;
};

// A fixed amount of work: a chain of dependent multiplications, a few microseconds long.
inline void step_work() {
  constexpr int kStepWork = 4000;
  static volatile std::uint64_t sink = 0;
  std::uint64_t state = sink;
  for (int turn = 0; turn < kStepWork; ++turn) state = state * 6364136223846793005ULL + 1;
  sink = state;
}

struct HandOffFigures {
  std::uint64_t calls = 0;
  double wall = 0;  // seconds in calls, pauses left out
  double cpu = 0;   // the process's CPU seconds meanwhile, pauses included
};

// `calls` calls through the chain, calling `pause` after every `calls_between_pauses`.
template <typename Pause>
HandOffFigures plain_hand_offs(std::uint64_t calls, std::uint64_t calls_between_pauses,
                               Pause&& pause) {
  HandOffSlot first;
  HandOffSlot second;
  std::jthread second_thread([&] {
    while (second.take()) {
      step_work();
      second.answer();
    }
  });
  std::jthread first_thread([&] {
    while (first.take()) {
      step_work();
      second.ask();
      first.answer();
    }
  });
  HandOffFigures figures{.calls = calls};
  const double cpu = process_cpu_seconds();
  for (std::uint64_t call = 0; call < calls; ++call) {
    const Clock::time_point start = Clock::now();
    step_work();
    first.ask();
    figures.wall += seconds_since(start);
    if ((call + 1) % calls_between_pauses == 0) pause();
  }
  figures.cpu = process_cpu_seconds() - cpu;
  first.close();
  second.close();
  return figures;
}

}  // namespace quillmere::bench
