#include "brief_spin.hpp"

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace quillmere {

namespace {

// The processors this process may run on: a process held to one processor gains nothing from
// watching, whatever the machine has.
unsigned usable_processors() {
#if defined(__linux__)
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof(usable), &usable) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&usable));
  }
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace

bool brief_spin_allowed() {
  static const bool allowed = usable_processors() > 1;
  return allowed;
}

}  // namespace quillmere
