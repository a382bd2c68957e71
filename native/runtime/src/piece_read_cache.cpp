/*
 * Keeps entries in a list ordered by use, with an index of iterators into it; both change under
 * one mutex, so they hold the same digests.
 */
#include "piece_read_cache.hpp"

#include <utility>

namespace quillmere {

std::optional<SharedPage> PieceReadCache::find(const Digest& digest) {
  std::scoped_lock lock(mutex_);
  const auto found = index_.find(digest);
  if (found == index_.end()) return std::nullopt;
  // Splicing relinks the node without moving it, so the iterator in `index_` stays valid.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->second;
}

bool PieceReadCache::contains(const Digest& digest) const {
  std::scoped_lock lock(mutex_);
  return index_.contains(digest);
}

void PieceReadCache::remember(const Digest& digest, SharedPage bytes) {
  if (capacity_ == 0) return;
  std::scoped_lock lock(mutex_);
  if (index_.contains(digest)) return;
  order_.emplace_front(digest, std::move(bytes));
  index_.emplace(digest, order_.begin());
  if (order_.size() <= capacity_) return;
  // Erased first, because the key is read from the node popped next.
  index_.erase(order_.back().first);
  order_.pop_back();
}

std::size_t PieceReadCache::size() const {
  std::scoped_lock lock(mutex_);
  return order_.size();
}

}  // namespace quillmere
