// Reading many bucket objects in one call: the interface every remote reader uses for its
// multi-object reads, and its platform implementation on the bounded batch executor.
//
// `read` answers one byte string per key, in the order of the keys; a key asked twice gets its
// own copy and is read once. An absent object fails with the storage's Missing; when several
// reads fail the failure is that of the key first in the request. Implementations are shared by
// reference count between copies of a reader and the users of an exchange and may be called from
// several threads at once. The platform reader starts its workers per call and joins them before
// it returns, so the storage is used by reference only for the call; the storage's `get` then runs
// on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "seams.hpp"
#include "transfer.hpp"

namespace quillmere {

class ImmutableBatchReader {
 public:
  virtual ~ImmutableBatchReader() = default;
  virtual Result<std::vector<std::vector<std::uint8_t>>> read(BucketStorage& storage,
                                                              std::span<const BucketKey> keys) = 0;
};

// ContractViolation "immutable read concurrency must be between 1 and 256" unless 1 to 256.
Status check_read_concurrency(std::size_t read_concurrency);

// Reads each batch on up to `read_concurrency` workers, never more than the distinct keys.
class PlatformImmutableBatchReader final : public ImmutableBatchReader {
 public:
  // Refused as `check_read_concurrency` refuses.
  static Result<std::shared_ptr<PlatformImmutableBatchReader>> create(
      std::size_t read_concurrency);

  // Internal failures: "immutable batch reader has an invalid concurrency limit", and Unavailable
  // "transfer worker could not start: {}" when the system refuses a thread.
  Result<std::vector<std::vector<std::uint8_t>>> read(BucketStorage& storage,
                                                      std::span<const BucketKey> keys) override;

  std::size_t read_concurrency() const { return read_concurrency_; }

 private:
  explicit PlatformImmutableBatchReader(std::size_t read_concurrency)
      : read_concurrency_(read_concurrency) {}

  std::size_t read_concurrency_;
};

// The batch executor's view of a bucket for one batch: key texts are checked before the storage
// sees them, since the executor passes texts, not keys.
class BucketStorageReadAdapter final : public ImmutableReadAdapter {
 public:
  explicit BucketStorageReadAdapter(BucketStorage& storage) : storage_(storage) {}

  // InternalFailure "bucket key is not a portable relative name" for a text that is no bucket
  // key, without calling the storage; otherwise the storage's answer unchanged.
  Result<std::vector<std::uint8_t>> get(std::string_view key) override;

 private:
  BucketStorage& storage_;
};

}  // namespace quillmere
