// A MonotonicClock that moves only when a test moves it, so transfer timings are exact.
#pragma once

#include <atomic>
#include <cstdint>

#include "concurrency.hpp"

namespace quillmere::testing {

class ManualMonotonicClock final : public MonotonicClock {
 public:
  explicit ManualMonotonicClock(std::uint64_t start_ns = 0) : now_(start_ns) {}

  std::uint64_t now_ns() const override;

  // Moves the clock forward, saturating; safe while other threads read it.
  void advance(std::uint64_t ns);

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace quillmere::testing
