// Backs memory ahead of its use on a helper thread, so that the first writes to a growing buffer
// find their pages already backed instead of waiting for the system to zero fresh memory. Backing
// never changes a byte (see `populate_for_writing`); it only moves that cost off the writer.
//
// Threads: one owner thread at a time calls `request` and `quiesce` (the WAL's mutation owner, or
// a caller holding the WAL state lock exclusively). The helper starts with the first request and
// ends with the object; when none can be started, requests are dropped and the writes fault their
// pages in as they did without it.
//
// Contract: a requested range must stay mapped until `quiesce` returned, or the object ended;
// whoever frees or moves the memory quiesces first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

namespace quillmere {

class MemoryBacker {
 public:
  MemoryBacker() = default;
  ~MemoryBacker();
  MemoryBacker(const MemoryBacker&) = delete;
  MemoryBacker& operator=(const MemoryBacker&) = delete;

  // Hands `range` to the helper, in place of a range it has not begun; returns at once.
  void request(std::span<std::uint8_t> range);
  // Returns once the helper touches no requested memory: a range not begun is dropped, one under
  // way is waited for.
  void quiesce();

  // Ranges the helper backed (tests).
  std::uint64_t backed_ranges() const;

 private:
  void run_helper();

  bool helper_failed_ = false;
  std::thread helper_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by `mutex_`.
  std::span<std::uint8_t> pending_;
  bool running_ = false;
  bool stopping_ = false;
  std::uint64_t backed_ranges_ = 0;
};

}  // namespace quillmere
