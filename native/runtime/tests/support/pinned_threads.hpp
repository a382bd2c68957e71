// Threads held to chosen processors, for tests of where a thread runs.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace quillmere::testing {

// The processors the calling thread may run on, in ascending order.
inline std::vector<int> usable_processors() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  std::vector<int> processors;
  if (sched_getaffinity(0, sizeof(usable), &usable) != 0) return processors;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &usable)) processors.push_back(processor);
  }
  return processors;
}

// Keeps the calling thread on `processor` from now on.
inline bool pin_this_thread(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Runs `step` on a thread of its own held to `processor`, and waits for it; false when the thread
// could not be held there (and `step` did not run).
template <typename Step>
bool run_on(int processor, Step&& step) {
  bool pinned = false;
  std::thread([&] {
    pinned = pin_this_thread(processor);
    if (pinned) step();
  }).join();
  return pinned;
}

}  // namespace quillmere::testing
