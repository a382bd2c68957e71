// `CallbackBucketStorage`: the engine's `BucketStorage` over a host's `BucketAdapterV1` table.
//
// The adapter holds a copy of the host's record and nothing else: it keeps no state, takes no
// lock and never releases anything of the host's. Every operation may run on several threads at
// once (the exchange's caller and its transfer workers), so the host's callbacks must tolerate
// that; `user_data` and the callbacks must stay valid as long as the exchange that uses the
// storage exists. Each callback runs with `CALLBACK_DEPTH` raised on the calling thread.
//
// A failure is the first of: the emit context's recorded failure, the error record's header, the
// host's status, the checks of the answer. The adapter's own refusals are ContractViolation; the
// kinds the host reports pass through unchanged. Nothing is retried.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "runtime_records.hpp"
#include "seams.hpp"

namespace quillmere {

class CallbackBucketStorage final : public BucketStorage {
 public:
  // Checks, each a ContractViolation: null "bucket adapter is null", size "bucket adapter has the
  // wrong structure size", version "bucket adapter has an unsupported ABI version", a null
  // required callback (every one but cell_pair_get) "bucket adapter is missing a required
  // callback". The record is copied; the host may discard its struct afterwards.
  static Result<CallbackBucketStorage> from_adapter(const BucketAdapterV1* record);

  // The host's status and error record, with the bucket adapter's texts.
  static Status host_result(std::uint32_t status, const HostErrorV1& error);

  Result<std::vector<std::uint8_t>> get(const BucketKey& key) override;
  Status put(const BucketKey& key, std::span<const std::uint8_t> bytes) override;
  // The flag is preset to all bits set; only 0 and 1 are answers.
  Result<bool> exists(const BucketKey& key) override;
  // The host's keys, proven UTF-8 valid bucket keys, strictly ascending and under the prefix.
  Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) override;
  Status remove(const BucketKey& key) override;
  Result<std::vector<std::uint8_t>> head_get() override;
  Result<bool> head_swap(std::optional<std::span<const std::uint8_t>> expected,
                         std::span<const std::uint8_t> replacement) override;
  Result<std::vector<std::uint8_t>> floor_get() override;
  Result<bool> floor_swap(std::optional<std::span<const std::uint8_t>> expected,
                          std::span<const std::uint8_t> replacement) override;
  // Nothing, without calling the host, when the table has no cell_pair_get.
  Result<std::optional<BucketCellPair>> cell_pair_get() override;
  // Succeeds at once: the table has no close callback.
  void close() override {}
  // The sixteen values the host left, even if it overwrote the header.
  BucketCounterSnapshot counters() override;

 private:
  using CellSwap = decltype(BucketAdapterV1::head_swap);
  using CellGet = decltype(BucketAdapterV1::head_get);

  explicit CallbackBucketStorage(const BucketAdapterV1& record) : record_(record) {}

  // The common body of head_get and floor_get; `name` is "head-get" or "floor-get".
  Result<std::vector<std::uint8_t>> cell_get(CellGet callback, std::string_view name);
  // The common body of head_swap and floor_swap.
  Result<bool> cell_swap(CellSwap callback, std::optional<std::span<const std::uint8_t>> expected,
                         std::span<const std::uint8_t> replacement);

  BucketAdapterV1 record_;
};

}  // namespace quillmere
