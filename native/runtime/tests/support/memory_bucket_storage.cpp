/*
 * Holds objects in an ordered map and the head and floor in two optional cells, with one mutex
 * held for the whole of each operation, so threads see whole steps. A put that succeeds also adds
 * its key to a log, even when it repeats bytes already stored. Both cells change through one
 * shared swap routine and lie outside the object map, so listing and removing objects leave them
 * alone.
 */
#include "memory_bucket_storage.hpp"

#include <algorithm>

namespace quillmere::testing {

Result<std::vector<std::uint8_t>> MemoryBucketStorage::get(const BucketKey& key) {
  std::lock_guard lock(mutex_);
  auto found = objects_.find(key.text());
  if (found == objects_.end()) return fail(ErrorKind::Missing, "object is absent: {}", key.text());
  return found->second;
}

Status MemoryBucketStorage::put(const BucketKey& key, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // An existing entry is left untouched, so a refused put changes nothing and is not logged. With
  // {1, 2} stored, putting {1, 2} succeeds and {1, 2, 3} is a Conflict, as the comparison covers
  // length too.
  auto [found, inserted] = objects_.try_emplace(key.text(), bytes.begin(), bytes.end());
  if (!inserted && !std::equal(found->second.begin(), found->second.end(), bytes.begin(),
                               bytes.end())) {
    return fail(ErrorKind::Conflict, "object already exists with other bytes: {}", key.text());
  }
  puts_.push_back(key.text());
  return {};
}

Result<bool> MemoryBucketStorage::exists(const BucketKey& key) {
  std::lock_guard lock(mutex_);
  return objects_.contains(key.text());
}

Result<std::vector<BucketKey>> MemoryBucketStorage::list(const BucketPrefix& prefix) {
  std::lock_guard lock(mutex_);
  std::vector<BucketKey> keys;
  for (const auto& [key, bytes] : objects_) {
    if (key.starts_with(prefix.text())) keys.push_back(BucketKey::parse(key).value());
  }
  return keys;
}

Status MemoryBucketStorage::remove(const BucketKey& key) {
  std::lock_guard lock(mutex_);
  // Removing an absent key also succeeds. The put log keeps the key, and a later put may store
  // different bytes under it.
  objects_.erase(key.text());
  return {};
}

Result<std::vector<std::uint8_t>> MemoryBucketStorage::head_get() {
  std::lock_guard lock(mutex_);
  if (!head_) return fail(ErrorKind::Missing, "head is absent");
  return *head_;
}

Result<std::vector<std::uint8_t>> MemoryBucketStorage::floor_get() {
  std::lock_guard lock(mutex_);
  if (!floor_) return fail(ErrorKind::Missing, "floor is absent");
  return *floor_;
}

Result<bool> MemoryBucketStorage::head_swap(std::optional<std::span<const std::uint8_t>> expected,
                                            std::span<const std::uint8_t> replacement) {
  return swap(head_, expected, replacement);
}

Result<bool> MemoryBucketStorage::floor_swap(std::optional<std::span<const std::uint8_t>> expected,
                                             std::span<const std::uint8_t> replacement) {
  return swap(floor_, expected, replacement);
}

Result<bool> MemoryBucketStorage::swap(Cell& cell,
                                       std::optional<std::span<const std::uint8_t>> expected,
                                       std::span<const std::uint8_t> replacement) {
  std::lock_guard lock(mutex_);
  // No expectation matches only an unset cell, while an empty span matches only a cell set to zero
  // bytes. A mismatch answers false, not an error.
  const bool matches =
      expected ? cell && std::equal(cell->begin(), cell->end(), expected->begin(), expected->end())
               : !cell;
  if (!matches) return false;
  cell.emplace(replacement.begin(), replacement.end());
  return true;
}

std::vector<std::string> MemoryBucketStorage::puts() const {
  std::lock_guard lock(mutex_);
  return puts_;
}

std::map<std::string, std::vector<std::uint8_t>> MemoryBucketStorage::objects() const {
  std::lock_guard lock(mutex_);
  return objects_;
}

}  // namespace quillmere::testing
