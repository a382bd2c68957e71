// `CallbackConcurrencyPolicy`: the engine's `ConcurrencyPolicy` over a host's
// `ConcurrencyPolicyV1` table, selected by upload options of policy kind 3.
//
// The adapter holds a copy of the host's record and nothing else; whatever the policy learns lives
// with the host. It takes no lock and does not raise `CALLBACK_DEPTH`: the thread running an
// upload batch and its transfer workers may call the host, which must tolerate that. `user_data`
// and the callbacks must stay valid while uploads that use the policy can run; dropping the
// adapter calls nothing (the table has no destroy callback).
#pragma once

#include <cstdint>

#include "concurrency.hpp"
#include "error.hpp"
#include "runtime_records.hpp"

namespace quillmere {

class CallbackConcurrencyPolicy final : public ConcurrencyPolicy {
 public:
  // Checks, each a ContractViolation: null "concurrency policy is null", size "concurrency policy
  // has the wrong structure size", version "concurrency policy has an unsupported ABI version",
  // a null callback "concurrency policy is missing a required callback".
  static Result<CallbackConcurrencyPolicy> from_adapter(const ConcurrencyPolicyV1* record);

  // The host's status and error record, with the policy's texts.
  static Status host_result(std::uint32_t status, const HostErrorV1& error);

  // Each answers the limit the host stored, 0 when it stored none; the transfer code that asked
  // bounds it.
  Result<std::uint64_t> start() override;
  Result<std::uint64_t> observe(const TransferObservation& observation) override;
  Result<std::uint64_t> reset() override;

 private:
  explicit CallbackConcurrencyPolicy(const ConcurrencyPolicyV1& record) : record_(record) {}

  ConcurrencyPolicyV1 record_;
};

// The host's view of one finished transfer: outcomes 1 to 3 for the engine's 0 to 2.
TransferObservationV1 host_observation(const TransferObservation& observation) noexcept;

}  // namespace quillmere
