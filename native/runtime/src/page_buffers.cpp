/*
 * Recycles page-sized vectors through one process-wide stack behind a mutex. A take moves out the
 * buffer returned last, or allocates when none is kept.
 */
#include "page_buffers.hpp"

#include <mutex>
#include <utility>

namespace quillmere {
namespace {

struct KeptBuffers {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> buffers;
};

// Never destroyed, so that a page dropped while the process exits still finds it.
KeptBuffers& kept() {
  static KeptBuffers* const buffers = new KeptBuffers;
  return *buffers;
}

}  // namespace

std::vector<std::uint8_t> take_page_buffer() {
  {
    KeptBuffers& pool = kept();
    std::lock_guard lock(pool.mutex);
    if (!pool.buffers.empty()) {
      std::vector<std::uint8_t> buffer = std::move(pool.buffers.back());
      pool.buffers.pop_back();
      return buffer;
    }
  }
  return std::vector<std::uint8_t>(kPageBufferBytes);
}

void give_back_page_buffer(std::vector<std::uint8_t>& buffer) {
  // Declared before the lock, so a buffer turned away because the pool is full is freed only after
  // the mutex is released.
  std::vector<std::uint8_t> given = std::exchange(buffer, {});
  if (given.size() != kPageBufferBytes) return;
  KeptBuffers& pool = kept();
  std::lock_guard lock(pool.mutex);
  if (pool.buffers.size() < kKeptPageBuffers) pool.buffers.push_back(std::move(given));
}

}  // namespace quillmere
