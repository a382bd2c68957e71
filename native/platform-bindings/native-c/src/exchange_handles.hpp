// The runtime interface's record of one exchange handle (`AbiExchange`), the registry `EXCHANGES`
// and the attachments of sparse sessions.
//
// An exchange is a bucket storage with the `ExchangeContext` that reads, publishes to and
// maintains it. The entry is shared: the registry holds one reference, each call that looked the
// handle up holds another for its duration, and so does each attached sparse session. Its
// lifecycle lock guards the context and is held for the whole of every operation on the exchange,
// bucket transfers and host callbacks included, so one handle performs one operation at a time;
// different handles run in parallel. Closing takes the context out (the handle is closed from
// then on) and closes the storage; the identity and the storage reference stay until release.
//
// Lock order: the registry lock is released before a lifecycle lock is taken, except by release,
// which checks the handle closed while it still holds the registry; two lifecycle locks are taken
// in ascending handle order. No lifecycle lock is held together with a session's locks.
//
// Any thread may call. A lifecycle lock that an exception unwound through stays poisoned: every
// later call on that handle fails "exchange lifecycle lock is poisoned".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "error.hpp"
#include "exchange_context.hpp"
#include "poisonable_mutex.hpp"
#include "runtime_records.hpp"
#include "seams.hpp"
#include "token_registry.hpp"

namespace quillmere {

// Which bucket namespace an exchange serves: the canonical absolute root of a directory bucket,
// or a host adapter's user data with the addresses of its nine storage callbacks. Two exchanges
// over one namespace are equal; a directory never equals an adapter.
class BucketStorageIdentity {
 public:
  using AdapterWords = std::array<std::uintptr_t, 10>;

  // `canonical` must already be canonical: symbolic links and relative parts resolved.
  static BucketStorageIdentity directory(std::filesystem::path canonical) {
    return BucketStorageIdentity(std::move(canonical));
  }
  // The counters and cell-pair callbacks are not part of it.
  static BucketStorageIdentity adapter(const BucketAdapterV1& record);

  bool operator==(const BucketStorageIdentity&) const = default;

 private:
  explicit BucketStorageIdentity(std::filesystem::path path) : value_(std::move(path)) {}
  explicit BucketStorageIdentity(AdapterWords words) : value_(words) {}

  std::variant<std::filesystem::path, AdapterWords> value_;
};

class AbiExchange;

// An exchange's lifecycle lock, held; unlocks when dropped.
class LockedExchange {
 public:
  // Present while the handle is open.
  std::optional<ExchangeContext>& context();
  AbiExchange& exchange() { return *exchange_; }

 private:
  friend class AbiExchange;
  LockedExchange(AbiExchange& exchange, PoisonableMutex::Guard guard)
      : exchange_(&exchange), guard_(std::move(guard)) {}

  AbiExchange* exchange_;
  PoisonableMutex::Guard guard_;
};

class AbiExchange {
 public:
  AbiExchange(BucketStorageIdentity identity, std::shared_ptr<BucketStorage> storage,
              ExchangeContext context, std::uint32_t read_concurrency)
      : identity_(std::move(identity)),
        storage_(std::move(storage)),
        read_concurrency_(read_concurrency),
        context_(std::move(context)) {}
  AbiExchange(const AbiExchange&) = delete;
  AbiExchange& operator=(const AbiExchange&) = delete;

  const BucketStorageIdentity& identity() const { return identity_; }
  const std::shared_ptr<BucketStorage>& storage() const { return storage_; }
  // The read concurrency of the open options, given to each sparse session that attaches.
  std::uint32_t read_concurrency() const { return read_concurrency_; }
  // Sparse sessions reading through this exchange now; readable without the lifecycle lock.
  std::uint64_t attached_sessions() const { return attached_.load(std::memory_order_acquire); }

  // The lifecycle lock; InternalFailure "{what} lock is poisoned". Blocks while an operation on
  // this handle runs.
  Result<LockedExchange> lock(std::string_view what = "exchange lifecycle");
  // The lock and the open check: ContractViolation "exchange handle is closed".
  Result<LockedExchange> lock_open(std::string_view what = "exchange lifecycle",
                                   std::string_view closed = "exchange handle is closed");

  // Under the lock and only while open, one more attached session; see
  // `reserve_exchange_attachment`.
  Status reserve_attachment();

  // Test hook: the count as if that many sessions were attached.
  void set_attached_for_testing(std::uint64_t count) {
    attached_.store(count, std::memory_order_release);
  }

 private:
  friend class LockedExchange;
  friend class ExchangeAttachment;

  void release_attachment() { attached_.fetch_sub(1, std::memory_order_acq_rel); }

  const BucketStorageIdentity identity_;
  const std::shared_ptr<BucketStorage> storage_;
  const std::uint32_t read_concurrency_;
  std::atomic<std::uint64_t> attached_{0};

  PoisonableMutex lifecycle_;
  std::optional<ExchangeContext> context_;  // guarded by `lifecycle_`
};

// One sparse session's hold on an exchange: while it lives, the exchange cannot be closed or
// released, and its storage stays open for the session's reads. Dropping it lowers the count.
class ExchangeAttachment {
 public:
  ExchangeAttachment(ExchangeAttachment&& other) noexcept
      : exchange_(std::exchange(other.exchange_, nullptr)) {}
  // Gives back the attachment held before, if any.
  ExchangeAttachment& operator=(ExchangeAttachment&& other) noexcept {
    ExchangeAttachment released(std::move(*this));
    exchange_ = std::exchange(other.exchange_, nullptr);
    return *this;
  }
  ExchangeAttachment(const ExchangeAttachment&) = delete;
  ~ExchangeAttachment();

  const std::shared_ptr<BucketStorage>& storage() const { return exchange_->storage(); }
  std::uint32_t read_concurrency() const { return exchange_->read_concurrency(); }
  // The exchange entry itself, for the session's automatic sync.
  const std::shared_ptr<AbiExchange>& exchange() const { return exchange_; }

 private:
  friend Result<ExchangeAttachment> reserve_exchange_attachment(std::uint64_t token);
  explicit ExchangeAttachment(std::shared_ptr<AbiExchange> exchange)
      : exchange_(std::move(exchange)) {}

  std::shared_ptr<AbiExchange> exchange_;
};

using ExchangeRegistry = TokenRegistry<std::shared_ptr<AbiExchange>>;

// `EXCHANGES`: created on first use and never destroyed.
ExchangeRegistry& exchange_registry();

// "exchange handle must be nonzero", "exchange handle is invalid or released", "exchange registry
// lock is poisoned". The registry lock is released before it returns.
Result<std::shared_ptr<AbiExchange>> lookup_exchange(std::uint64_t token);

// Builds the context over `storage` and registers the exchange; its token. Failures: the
// context's concurrency checks, "exchange token space is exhausted", "exchange registry lock is
// poisoned", "exchange handle collision". The storage is left open whatever happens: whether a
// failed registration closes it is the caller's choice.
Result<std::uint64_t> register_exchange(BucketStorageIdentity identity,
                                        std::shared_ptr<BucketStorage> storage,
                                        std::unique_ptr<RetentionPolicy> retention,
                                        std::uint32_t read_concurrency,
                                        std::uint32_t write_concurrency);

// Attaches a sparse session to the open exchange `token`: looks it up, takes its lifecycle lock
// (InternalFailure "exchange lifecycle lock is poisoned"), refuses a closed one ("exchange handle
// is closed") and raises its count (InternalFailure "exchange attachment count is exhausted" at
// the largest u64). A refusal counts nothing.
Result<ExchangeAttachment> reserve_exchange_attachment(std::uint64_t token);

}  // namespace quillmere
