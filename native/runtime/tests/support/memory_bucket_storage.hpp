// A whole bucket in memory, for tests that need a bucket but not a file system: objects written
// once (the same bytes again succeed, others are a Conflict), head and floor cells changed by
// compare-and-swap, and every put remembered in order. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "seams.hpp"

namespace quillmere::testing {

class MemoryBucketStorage : public BucketStorage {
 public:
  Result<std::vector<std::uint8_t>> get(const BucketKey& key) override;
  Status put(const BucketKey& key, std::span<const std::uint8_t> bytes) override;
  Result<bool> exists(const BucketKey& key) override;
  Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) override;
  Status remove(const BucketKey& key) override;
  Result<std::vector<std::uint8_t>> head_get() override;
  Result<bool> head_swap(std::optional<std::span<const std::uint8_t>> expected,
                         std::span<const std::uint8_t> replacement) override;
  Result<std::vector<std::uint8_t>> floor_get() override;
  Result<bool> floor_swap(std::optional<std::span<const std::uint8_t>> expected,
                          std::span<const std::uint8_t> replacement) override;
  void close() override {}
  BucketCounterSnapshot counters() override { return {}; }

  // The keys of every successful put, in the order they landed.
  std::vector<std::string> puts() const;
  std::map<std::string, std::vector<std::uint8_t>> objects() const;

 private:
  using Cell = std::optional<std::vector<std::uint8_t>>;
  Result<bool> swap(Cell& cell, std::optional<std::span<const std::uint8_t>> expected,
                    std::span<const std::uint8_t> replacement);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> objects_;
  std::vector<std::string> puts_;
  Cell head_;
  Cell floor_;
};

}  // namespace quillmere::testing
