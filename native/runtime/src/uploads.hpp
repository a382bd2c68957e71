// Parallel uploads of immutable bucket objects: a stream of objects drawn lazily from a source and
// put on a few worker threads, paced by a concurrency policy that sees every finished upload.
//
// One `write` is one attempt. Everything it creates (two channels, the workers
// "quillmere-runtime-immutable-write-{n}", the queue of prepared objects) lives for the call alone:
// every worker is joined before `write` returns, on every path, so the storage and the source are
// used by reference for the call only, and the storage's `put` runs on several threads at once.
// The calling thread alone touches the source, the policy and the counters.
//
// Results are deterministic: when several uploads fail, the error reported is that of the object
// first in source order; nothing is sent after the first recorded failure, uploads already sent
// still finish. No put is retried and nothing times out. After a failure some objects may be in
// the bucket and others not. An exception escaping a put is the failure "bucket immutable put
// panicked"; one escaping a worker otherwise ends the call with that exception once every worker
// is joined.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "concurrency.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "poisonable_mutex.hpp"
#include "seams.hpp"

namespace quillmere {

// One object to upload. Its bytes are never null; they are shared rather than owned where someone
// keeps them anyway (a publication plan keeps its records for a later attempt), so that a large
// record is put without a second copy.
struct ImmutableObject {
  ImmutableObject(BucketKey object_key, std::vector<std::uint8_t> owned)
      : key(std::move(object_key)),
        bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(owned))) {}
  ImmutableObject(BucketKey object_key, std::shared_ptr<const std::vector<std::uint8_t>> shared)
      : key(std::move(object_key)), bytes(std::move(shared)) {}

  BucketKey key;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;

  friend bool operator==(const ImmutableObject& a, const ImmutableObject& b) {
    return a.key == b.key && *a.bytes == *b.bytes;
  }
};

// The objects of one upload, in the order they are to be put. Called only from the thread that
// runs the upload.
class ImmutableObjectSource {
 public:
  virtual ~ImmutableObjectSource() = default;

  // The next object, nothing once the source is exhausted, or a failure. A failed call has
  // consumed its object.
  virtual Result<std::optional<ImmutableObject>> next_object() = 0;

  // Told once, before the first `next_object`, how many objects the upload keeps prepared at most
  // (queued plus in flight). A source whose objects are costly to make may prepare up to that many
  // ahead, provided it yields the same objects, in the same order, with the same failures at the
  // same positions. The default prepares nothing ahead.
  virtual void expect_lookahead(std::uint32_t) {}
};

// Uploads every object of a source into a bucket. Success means every object was put.
class ImmutableBatchWriter {
 public:
  virtual ~ImmutableBatchWriter() = default;
  virtual Status write(BucketStorage& storage, ImmutableObjectSource& source) = 0;
};

// The largest concurrency and pending-object maximum of any upload.
inline constexpr std::uint32_t kMaxUploadConcurrency = 128;

// ContractViolation "immutable write concurrency must be between 1 and 128" unless 1 to 128: the
// one check of a platform writer's concurrency, wherever a host names it.
Status check_write_concurrency(std::uint32_t write_concurrency);

// The limit of uploads in flight for a policy answer: the answer when it is a success of at least
// 1, else 1 (a failing answer is dropped, not reported); never above either maximum.
std::uint32_t safe_policy_limit(const Result<std::uint64_t>& answer,
                                std::uint32_t concurrency_maximum,
                                std::uint32_t pending_object_maximum);

// One upload attempt with `policy`: started before anything is drawn, shown every completion
// until the first failure, reset at the end on every path. At most `pending_object_maximum`
// objects are drawn ahead of their completion, and at most min(objects drawn at the start,
// concurrency maximum, pending-object maximum) workers start. Failures other than the puts' and
// the source's: InternalFailure "upload concurrency policy panicked" when the policy's `start` (or
// its `observe`, reported at that completion's position) throws; Unavailable "immutable write
// worker could not start: {}"; InternalFailure "immutable write executor stopped early", "...
// closed early" and "... omitted a completion" when the workers end behind the attempt's back.
Status execute_policy_attempt(BucketStorage& storage, ImmutableObjectSource& source,
                              ConcurrencyPolicy& policy, const MonotonicClock& clock,
                              std::uint32_t concurrency_maximum,
                              std::uint32_t pending_object_maximum);

// The host's choice of how an exchange paces its uploads: a concurrency policy, the clock that
// times each upload for it, and the two caps that bound whatever the policy answers.
//
// Copies share the policy, which sits behind one lock held for a whole `write`: writes through
// one options value (or its copies) run one after the other, and the policy is started afresh and
// reset around each. A failed constructor releases the policy.
class UploadOptions final : public ImmutableBatchWriter {
 public:
  // With the platform's monotonic clock, started now.
  static Result<UploadOptions> create(std::unique_ptr<ConcurrencyPolicy> policy,
                                      std::uint32_t concurrency_maximum,
                                      std::uint32_t pending_object_maximum);

  // Checks, in this order, each a ContractViolation: a concurrency maximum outside 1..=128
  // ("upload concurrency maximum must be between 1 and 128"), then a pending-object maximum
  // outside 1..=128 ("upload pending-object maximum must be between 1 and 128").
  static Result<UploadOptions> with_clock(std::unique_ptr<ConcurrencyPolicy> policy,
                                          std::uint32_t concurrency_maximum,
                                          std::uint32_t pending_object_maximum,
                                          std::shared_ptr<const MonotonicClock> clock);

  // One attempt under the policy lock. Unavailable "upload policy lock is poisoned" when an
  // earlier holder ended abnormally.
  Status write(BucketStorage& storage, ImmutableObjectSource& source) override;

  // The policy without its lock: only for a caller that knows no write runs meanwhile.
  ConcurrencyPolicy& policy() const { return *policy_->policy; }
  const MonotonicClock& clock() const { return *clock_; }
  // Most uploads in flight at once, whatever the policy answers.
  std::uint32_t concurrency_maximum() const { return concurrency_maximum_; }
  // Most objects prepared and not yet uploaded.
  std::uint32_t pending_object_maximum() const { return pending_object_maximum_; }

 private:
  struct LockedPolicy {
    PoisonableMutex mutex;
    std::unique_ptr<ConcurrencyPolicy> policy;
  };

  UploadOptions(std::unique_ptr<ConcurrencyPolicy> policy, std::uint32_t concurrency_maximum,
                std::uint32_t pending_object_maximum, std::shared_ptr<const MonotonicClock> clock);

  std::shared_ptr<LockedPolicy> policy_;
  std::shared_ptr<const MonotonicClock> clock_;
  std::uint32_t concurrency_maximum_;
  std::uint32_t pending_object_maximum_;
};

// The writer an exchange or a key rotation uses when the host gave no upload options: a fixed
// number of uploads in flight, 128 objects prepared ahead at most. Any thread may write through
// it, several at once; each write has its own policy and clock.
class PlatformImmutableBatchWriter final : public ImmutableBatchWriter {
 public:
  static constexpr std::uint32_t kPendingObjectMaximum = 128;

  // Refused as `check_write_concurrency` refuses.
  static Result<std::shared_ptr<PlatformImmutableBatchWriter>> create(
      std::uint32_t write_concurrency);

  Status write(BucketStorage& storage, ImmutableObjectSource& source) override;

  std::uint32_t write_concurrency() const { return write_concurrency_; }

 private:
  explicit PlatformImmutableBatchWriter(std::uint32_t write_concurrency)
      : write_concurrency_(write_concurrency) {}

  std::uint32_t write_concurrency_;
};

}  // namespace quillmere
