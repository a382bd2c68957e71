#include "brief_spin.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

namespace quillmere {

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
