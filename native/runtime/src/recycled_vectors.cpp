/*
 * Keeps one process-wide list of pools; each pool enters it once through `remember`, when its
 * element type is first used.
 */
#include "recycled_vectors.hpp"

#include <mutex>
#include <vector>

namespace quillmere {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<recycled_vectors_detail::Releasable*> pools;
};

// Never destroyed, like the pools it lists.
Registry& registry() {
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

namespace recycled_vectors_detail {

void remember(Releasable& pool) {
  Registry& known = registry();
  std::lock_guard lock(known.mutex);
  known.pools.push_back(&pool);
}

}  // namespace recycled_vectors_detail

void release_recycled_vectors() {
  std::vector<recycled_vectors_detail::Releasable*> pools;
  {
    Registry& known = registry();
    std::lock_guard lock(known.mutex);
    // Copied so that no pool's `release`, which takes that pool's own mutex and frees its blocks,
    // runs under the registry lock.
    pools = known.pools;
  }
  for (recycled_vectors_detail::Releasable* pool : pools) pool->release();
}

}  // namespace quillmere
