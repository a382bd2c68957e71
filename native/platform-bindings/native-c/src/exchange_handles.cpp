/*
 * Maps the host's numeric tokens to shared exchange entries and guards each entry's context with
 * its lifecycle lock. Opening builds a context and inserts an entry; later calls look it up, lock
 * it and test that the context is still present. Attached sessions are counted atomically, so they
 * can leave without that lock.
 */
#include "exchange_handles.hpp"

#include <limits>

namespace quillmere {

BucketStorageIdentity BucketStorageIdentity::adapter(const BucketAdapterV1& record) {
  const auto word = [](auto pointer) { return reinterpret_cast<std::uintptr_t>(pointer); };
  // Equality compares position by position, so two adapters with the same callbacks but different
  // user data are different namespaces.
  return BucketStorageIdentity(AdapterWords{
      word(record.user_data), word(record.get), word(record.put), word(record.exists),
      word(record.list), word(record.delete_object), word(record.head_get),
      word(record.head_swap), word(record.floor_get), word(record.floor_swap)});
}

std::optional<ExchangeContext>& LockedExchange::context() { return exchange_->context_; }

Result<LockedExchange> AbiExchange::lock(std::string_view what) {
  auto guard = lifecycle_.lock(what);
  if (!guard) return std::unexpected(std::move(guard).error());
  return LockedExchange(*this, std::move(*guard));
}

Result<LockedExchange> AbiExchange::lock_open(std::string_view what, std::string_view closed) {
  auto locked = lock(what);
  if (!locked) return locked;
  // Tested only once the lock is held, since a close may have run while this call waited.
  // Returning the failure drops `locked` and unlocks.
  if (!context_) return fail(ErrorKind::ContractViolation, "{}", closed);
  return locked;
}

Status AbiExchange::reserve_attachment() {
  auto locked = lock_open();
  if (!locked) return std::unexpected(std::move(locked).error());
  std::uint64_t count = attached_.load(std::memory_order_acquire);
  // Sessions detach without the lock, so the count can change under this loop. If it falls from 2
  // to 1 after the load, the exchange fails, reloads 1 and stores 2.
  do {
    // Wrapping to 0 would let close proceed with sessions attached.
    if (count == std::numeric_limits<std::uint64_t>::max()) {
      return fail(ErrorKind::InternalFailure, "exchange attachment count is exhausted");
    }
  } while (!attached_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
  return {};
}

ExchangeAttachment::~ExchangeAttachment() {
  // A moved-from attachment is null and must not lower the count again.
  if (exchange_) exchange_->release_attachment();
}

ExchangeRegistry& exchange_registry() {
  static ExchangeRegistry* registry = new ExchangeRegistry(kExchangeRegistryNames);
  return *registry;
}

Result<std::shared_ptr<AbiExchange>> lookup_exchange(std::uint64_t token) {
  return exchange_registry().lookup(token);
}

Result<std::uint64_t> register_exchange(BucketStorageIdentity identity,
                                        std::shared_ptr<BucketStorage> storage,
                                        std::unique_ptr<RetentionPolicy> retention,
                                        std::uint32_t read_concurrency,
                                        std::uint32_t write_concurrency) {
  // The storage is copied here because the entry below takes it too.
  auto context = ExchangeContext::with_platform_transfers(storage, std::move(retention),
                                                          read_concurrency, write_concurrency);
  if (!context) return std::unexpected(std::move(context).error());
  return exchange_registry().insert(std::make_shared<AbiExchange>(
      std::move(identity), std::move(storage), std::move(*context), read_concurrency));
}

Result<ExchangeAttachment> reserve_exchange_attachment(std::uint64_t token) {
  auto exchange = lookup_exchange(token);
  if (!exchange) return std::unexpected(std::move(exchange).error());
  // The attachment is built only after a successful reservation, so its destructor lowers only a
  // count that was raised.
  if (auto reserved = (*exchange)->reserve_attachment(); !reserved) {
    return std::unexpected(std::move(reserved).error());
  }
  return ExchangeAttachment(std::move(*exchange));
}

}  // namespace quillmere
