#include "manual_clock.hpp"

#include <limits>

namespace quillmere::testing {

std::uint64_t ManualMonotonicClock::now_ns() const { return now_.load(std::memory_order_acquire); }

void ManualMonotonicClock::advance(std::uint64_t ns) {
  // Saturates like the platform clock, so the reading never goes backwards.
  std::uint64_t current = now_.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    if (__builtin_add_overflow(current, ns, &next)) next = std::numeric_limits<std::uint64_t>::max();
  } while (!now_.compare_exchange_weak(current, next, std::memory_order_acq_rel));
}

}  // namespace quillmere::testing
