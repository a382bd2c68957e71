/*
 * Runs one helper thread over a single slot: `request` overwrites the slot, `run_helper` empties
 * it and populates the range with the mutex released, and `quiesce` clears the slot and waits out
 * a range under way. One condition variable carries both new work and completion.
 */
#include "memory_backer.hpp"

#include <system_error>
#include <utility>

#include "huge_pages.hpp"
#include "platform_thread.hpp"

namespace quillmere {

MemoryBacker::~MemoryBacker() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_ = {};
  }
  changed_.notify_all();
  helper_.join();
}

void MemoryBacker::request(std::span<std::uint8_t> range) {
  if (range.empty() || helper_failed_) return;
  if (!helper_.joinable()) {
    try {
      helper_ = start_named_thread("quillmere_back", [this] {
        // Backing is never urgent: the writer it serves should not wait for a core behind it.
        stop_preempting_wakers();
        run_helper();
      });
    } catch (const std::system_error&) {
      helper_failed_ = true;
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    pending_ = range;
  }
  changed_.notify_all();
}

void MemoryBacker::quiesce() {
  std::unique_lock lock(mutex_);
  pending_ = {};
  changed_.wait(lock, [this] { return !running_; });
}

std::uint64_t MemoryBacker::backed_ranges() const {
  std::lock_guard lock(mutex_);
  return backed_ranges_;
}

void MemoryBacker::run_helper() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return !pending_.empty() || stopping_; });
    if (stopping_) return;
    const std::span<std::uint8_t> range = std::exchange(pending_, {});
    // Set under the same lock that emptied the slot, so `quiesce` cannot find an empty slot and an
    // idle helper while this range is still to be touched.
    running_ = true;
    lock.unlock();
    (void)populate_for_writing(range);
    lock.lock();
    running_ = false;
    ++backed_ranges_;
    changed_.notify_all();
  }
}

}  // namespace quillmere
