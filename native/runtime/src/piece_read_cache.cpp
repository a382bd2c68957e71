#include "piece_read_cache.hpp"

#include <utility>

namespace quillmere {

std::optional<PageBytes> PieceReadCache::find(const Digest& digest) {
  std::shared_ptr<const PageBytes> held;
  {
    std::scoped_lock lock(mutex_);
    const auto found = index_.find(digest);
    if (found == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, found->second);
    held = found->second->second;
  }
  return *held;
}

void PieceReadCache::remember(const Digest& digest, const PageBytes& bytes) {
  if (capacity_ == 0) return;
  auto held = std::make_shared<const PageBytes>(bytes);
  std::scoped_lock lock(mutex_);
  if (index_.contains(digest)) return;
  order_.emplace_front(digest, std::move(held));
  index_.emplace(digest, order_.begin());
  if (order_.size() <= capacity_) return;
  index_.erase(order_.back().first);
  order_.pop_back();
}

std::size_t PieceReadCache::size() const {
  std::scoped_lock lock(mutex_);
  return order_.size();
}

}  // namespace quillmere
