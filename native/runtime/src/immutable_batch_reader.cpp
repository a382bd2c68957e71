/*
 * Runs a multi-object read on the batch executor and translates between its terms and the
 * runtime's: keys go in as texts, and failures come back as runtime errors. `read` wraps the
 * storage in a `BucketStorageReadAdapter`, whose `get` parses each text back into a key before it
 * calls the storage.
 */
#include "immutable_batch_reader.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmere {

Status check_read_concurrency(std::size_t read_concurrency) {
  if (read_concurrency < 1 || read_concurrency > kMaxReadConcurrency) {
    return fail(ErrorKind::ContractViolation, "immutable read concurrency must be between 1 and {}",
                kMaxReadConcurrency);
  }
  return {};
}

Result<std::shared_ptr<PlatformImmutableBatchReader>> PlatformImmutableBatchReader::create(
    std::size_t read_concurrency) {
  QM_TRY_STATUS(check_read_concurrency(read_concurrency));
  return std::shared_ptr<PlatformImmutableBatchReader>(
      new PlatformImmutableBatchReader(read_concurrency));
}

Result<std::vector<std::vector<std::uint8_t>>> PlatformImmutableBatchReader::read(
    BucketStorage& storage, std::span<const BucketKey> keys) {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const BucketKey& key : keys) texts.push_back(key.text());
  // The workers call this stack object by reference, so they must be joined before `read` returns.
  BucketStorageReadAdapter adapter(storage);
  auto outcome =
      execute_native_read_batch(adapter, PreparedReadBatch::create(texts), read_concurrency_);
  if (outcome) return std::move(outcome->values);
  return std::visit(
      [](auto&& failure) -> Result<std::vector<std::vector<std::uint8_t>>> {
        using Failure = std::decay_t<decltype(failure)>;
        // `create` has already refused such a limit, so arriving here is an internal fault and not
        // the caller's ContractViolation.
        if constexpr (std::is_same_v<Failure, TransferBatchError::InvalidConcurrency>) {
          return fail(ErrorKind::InternalFailure,
                      "immutable batch reader has an invalid concurrency limit");
        } else if constexpr (std::is_same_v<Failure, TransferBatchError::WorkerStart>) {
          return fail(ErrorKind::Unavailable, "transfer worker could not start: {}", failure.text);
        } else {
          // The remaining failures carry a runtime error, passed on with its kind so that a caller
          // can still recognise Missing.
          return fail(std::move(failure.error));
        }
      },
      std::move(outcome.error().failure));
}

Result<std::vector<std::uint8_t>> BucketStorageReadAdapter::get(std::string_view key) {
  auto parsed = BucketKey::parse(key);
  if (!parsed) {
    return fail(ErrorKind::InternalFailure, "bucket key is not a portable relative name");
  }
  return storage_.get(*parsed);
}

}  // namespace quillmere
