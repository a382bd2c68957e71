// Read services: a pool of reader threads kept alive while one caller reads several batches of
// bucket objects in a row, so a long staging pays for thread start-up once.
//
// `ImmutableReadServiceRunner::run` opens a service, calls the body once on the calling thread,
// closes the service, joins every worker and only then returns, on every path; the body's
// exception, or a worker's, continues in the caller after the join. With one worker (the
// concurrency or the bound is 1) the body gets a `SerialReadService` that reads on the calling
// thread and no thread starts; otherwise workers named "quillmere_runtime-immutable-read-{n}"
// serve the reads. A service may be used only by the thread running the body, only during `run`.
//
// Every read answers one byte string per request key, in request order, reading each distinct key
// once; the bound counts distinct keys. When reads fail, the error returned is that of the key
// first in the request. A failed read leaves the service ready for the next one. No time-outs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "seams.hpp"

namespace quillmere {

// The distinct keys in order of first appearance, and for each request key its index among them.
struct NormalizedKeys {
  std::vector<BucketKey> keys;
  std::vector<std::size_t> positions;
};
NormalizedKeys normalize_keys(std::span<const BucketKey> request);

class ImmutableReadService {
 public:
  virtual ~ImmutableReadService() = default;
  // ContractViolation "immutable read batch exceeds its preparation-scoped bound" for more
  // distinct keys than the bound; otherwise the bytes or the first failing key's error.
  virtual Result<std::vector<std::vector<std::uint8_t>>> read(std::span<const BucketKey> keys) = 0;
};

using ReadServiceBody = std::function<Status(ImmutableReadService&)>;

class ImmutableReadServiceRunner {
 public:
  virtual ~ImmutableReadServiceRunner() = default;
  // ContractViolation "immutable read service requires a positive batch bound" for a bound of 0.
  virtual Status run(BucketStorage& storage, std::size_t bound, const ReadServiceBody& body) = 0;

  // `run` for a body that returns a value.
  template <typename T, typename Body>
  Result<T> run_for(BucketStorage& storage, std::size_t bound, Body&& body) {
    std::optional<T> value;
    QM_TRY_STATUS(run(storage, bound, [&](ImmutableReadService& service) -> Status {
      Result<T> result = body(service);
      if (!result) return fail(std::move(result).error());
      value.emplace(std::move(*result));
      return {};
    }));
    return std::move(*value);
  }
};

// Reads the distinct keys one after another on the calling thread, stopping at the first failure.
class SerialReadService final : public ImmutableReadService {
 public:
  SerialReadService(BucketStorage& storage, std::size_t bound) : storage_(storage), bound_(bound) {}
  Result<std::vector<std::vector<std::uint8_t>>> read(std::span<const BucketKey> keys) override;

 private:
  BucketStorage& storage_;
  std::size_t bound_;
};

class PlatformImmutableReadServiceRunner final : public ImmutableReadServiceRunner {
 public:
  // `concurrency` (1 to 256) is checked by whoever builds the runner.
  explicit PlatformImmutableReadServiceRunner(std::size_t concurrency)
      : concurrency_(concurrency) {}
  Status run(BucketStorage& storage, std::size_t bound, const ReadServiceBody& body) override;

 private:
  std::size_t concurrency_;
};

// The threaded body of `run`: `workers` reader threads, Unavailable "immutable read worker could
// not start: {}" (the body not called) when one cannot start.
Status run_native(BucketStorage& storage, std::size_t workers, std::size_t bound,
                  const ReadServiceBody& body);

}  // namespace quillmere
