// Storage of the large per-row vectors of a bulk transaction (its batch of calls, its recipe
// statements and their outcomes), kept from one transaction for the next.
//
// Touching memory the system maps afresh costs far more than writing it again, and the allocator
// hands large freed blocks straight back to the system, so a session loading one bulk
// transaction after another would meet fresh memory in every one. `take` hands out an empty
// vector in storage that `give_back` kept; each element type has its own pool.
//
// What is kept, and when it goes: only storage of at least kMinimumBytes (smaller blocks come
// quickly from the allocator's own caches) and at most kMaximumBytes; at most kKeptBlocks blocks
// and kMaximumBytes in all per element type, a block given back to a full pool displacing a
// smaller one. Storage not kept is freed at once; kept storage lasts until a session closes
// (`release_recycled_vectors`), so a process holds none once its sessions are gone.
//
// Nothing of one transaction reaches the next: a vector's elements are destroyed when it is
// given back, and storage past a vector's size is never read.
//
// Threads: any thread may take or give back (a recipe dies on another thread than the one that
// filled it); one mutex per element type guards the kept blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmere {

// Frees the storage every pool keeps; pools given storage later keep it again.
void release_recycled_vectors();

namespace recycled_vectors_detail {

// A pool of one element type.
class Releasable {
 public:
  virtual void release() = 0;

 protected:
  ~Releasable() = default;
};

// Makes a whole pool known to `release_recycled_vectors`; pools live as long as the process.
void remember(Releasable& pool);

}  // namespace recycled_vectors_detail

template <typename T>
class RecycledVectors {
 public:
  static constexpr std::size_t kMinimumBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaximumBytes = std::size_t{32} << 20;
  static constexpr std::size_t kKeptBlocks = 2;

  // An empty vector with room for at least `count` elements: the smallest kept block that holds
  // them, or fresh storage when none does or they need less than kMinimumBytes.
  static std::vector<T> take(std::size_t count) {
    std::vector<T> taken;
    const bool bulk = count >= kMinimumBytes / sizeof(T);
    if (bulk) {
      Pool& pool = pool_of_type();
      std::lock_guard lock(pool.mutex);
      auto best = pool.blocks.end();
      for (auto block = pool.blocks.begin(); block != pool.blocks.end(); ++block) {
        if (block->capacity() >= count &&
            (best == pool.blocks.end() || block->capacity() < best->capacity())) {
          best = block;
        }
      }
      if (best != pool.blocks.end()) {
        taken = std::move(*best);
        pool.blocks.erase(best);
      }
    }
    // Fresh bulk storage gets an eighth to spare, so that it still holds the next, somewhat
    // larger transaction; room never written costs no page.
    taken.reserve(bulk && taken.capacity() < count ? count + count / 8 : count);
    return taken;
  }

  // Room for `count` elements in all: a vector that must grow moves its elements into what
  // `take(count)` gives.
  static void reserve(std::vector<T>& vector, std::size_t count) {
    if (vector.capacity() >= count) return;
    std::vector<T> grown = take(count);
    grown.insert(grown.end(), std::make_move_iterator(vector.begin()),
                 std::make_move_iterator(vector.end()));
    vector = std::move(grown);
  }

  // `vector.push_back(value)`, growing as that would, but into kept storage where some fits: a
  // transaction that learns its size row by row reuses the storage of the one before.
  static void push_back(std::vector<T>& vector, T value) {
    if (vector.size() == vector.capacity()) {
      reserve(vector, std::max<std::size_t>(16, vector.capacity() * 2));
    }
    vector.push_back(std::move(value));
  }

  // Empties `vector` (its elements destroyed now) and keeps its storage when the bounds allow;
  // `vector` is left without storage either way.
  static void give_back(std::vector<T>& vector) {
    std::vector<T> block = std::exchange(vector, {});
    const std::size_t bytes = block.capacity() * sizeof(T);
    if (bytes < kMinimumBytes || bytes > kMaximumBytes) return;
    block.clear();
    std::vector<std::vector<T>> dropped;  // freed once the lock is released
    Pool& pool = pool_of_type();
    std::lock_guard lock(pool.mutex);
    pool.blocks.push_back(std::move(block));
    // The largest blocks stay, as many as the bounds allow.
    std::sort(pool.blocks.begin(), pool.blocks.end(),
              [](const std::vector<T>& a, const std::vector<T>& b) {
                return a.capacity() > b.capacity();
              });
    while (pool.blocks.size() > kKeptBlocks || kept_bytes(pool) > kMaximumBytes) {
      dropped.push_back(std::move(pool.blocks.back()));
      pool.blocks.pop_back();
    }
  }

  // The bytes of storage kept now.
  static std::size_t kept_bytes() {
    Pool& pool = pool_of_type();
    std::lock_guard lock(pool.mutex);
    return kept_bytes(pool);
  }

 private:
  struct Pool final : recycled_vectors_detail::Releasable {
    std::mutex mutex;
    std::vector<std::vector<T>> blocks;

    void release() override {
      std::vector<std::vector<T>> dropped;  // freed once the lock is released
      std::lock_guard lock(mutex);
      dropped.swap(blocks);
    }
  };

  static std::size_t kept_bytes(const Pool& pool) {
    std::size_t bytes = 0;
    for (const std::vector<T>& block : pool.blocks) bytes += block.capacity() * sizeof(T);
    return bytes;
  }

  // Never destroyed, so a vector given back while the process exits still finds its pool.
  static Pool& pool_of_type() {
    static Pool* const pool = [] {
      auto* made = new Pool;
      recycled_vectors_detail::remember(*made);
      return made;
    }();
    return *pool;
  }
};

}  // namespace quillmere
