#include "brief_spin.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

namespace quillmere {

namespace {

thread_local RunningMark* own_mark = nullptr;

}  // namespace

RunningMark* this_thread_mark() { return own_mark; }

void set_this_thread_mark(RunningMark* mark) { own_mark = mark; }

int current_processor() {
#if defined(__linux__)
  // Read from the kernel's per-thread area where the C library registered one: a few
  // nanoseconds, cheap enough for every wait.
  const int processor = ::sched_getcpu();
  if (processor >= 0) return processor;
#endif
  return kUnknownProcessor;
}

}  // namespace quillmere
