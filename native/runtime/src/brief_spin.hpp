// Watching for a wake-up a little before sleeping on it.
//
// A job handed to an owner thread is often answered within microseconds (a page read), and the
// next one often follows as soon. A thread that sleeps for so short a wait pays twice for it: the
// kernel puts it to sleep, and waking it again, on a processor that has gone idle meanwhile (a
// virtual one above all), can take longer than the job itself. A waiter that first watches its
// condition for a short while (`kBriefSpin`) answers at once when the reply is quick, and sleeps
// as before when it is not. On a single processor watching would only hold up the thread it waits
// for, so a process that may run on only one goes straight to sleep.
#pragma once

#include <chrono>

namespace quillmere {

inline constexpr std::chrono::microseconds kBriefSpin{50};

// Whether this process may run on more than one processor, so that a waiter may watch; decided
// at the first call.
bool brief_spin_allowed();

// Tells the processor that this thread is waiting in a loop.
inline void relax_processor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls `ready` until it answers true or `kBriefSpin` has passed; answers its last answer.
template <typename Ready>
bool spin_briefly_until(Ready&& ready) {
  if (ready()) return true;
  if (!brief_spin_allowed()) return false;
  const auto until = std::chrono::steady_clock::now() + kBriefSpin;
  for (;;) {
    for (int round = 0; round < 32; ++round) {
      relax_processor();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace quillmere
