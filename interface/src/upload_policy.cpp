/*
 * Lets the engine ask a host for its concurrency limit through a checked copy of a C callback
 * table. Each question starts with a fresh error record and a limit of 0, calls the host, then
 * turns status and record into one result before the limit is looked at. A failure therefore
 * returns the error and drops any limit the host stored.
 */
#include "upload_policy.hpp"

#include "lib.hpp"

namespace quillmere {

Result<CallbackConcurrencyPolicy> CallbackConcurrencyPolicy::from_adapter(
    const ConcurrencyPolicyV1* record) {
  if (record == nullptr) return fail(ErrorKind::ContractViolation, "concurrency policy is null");
  // Size comes before the version and the callbacks, so a record of another layout is refused
  // before its later fields are read.
  if (record->size != kRecordSize<ConcurrencyPolicyV1>) {
    return fail(ErrorKind::ContractViolation, "concurrency policy has the wrong structure size");
  }
  if (record->version != kRuntimeAbiVersion) {
    return fail(ErrorKind::ContractViolation,
                "concurrency policy has an unsupported ABI version");
  }
  if (record->start == nullptr || record->observe == nullptr || record->reset == nullptr) {
    return fail(ErrorKind::ContractViolation, "concurrency policy is missing a required callback");
  }
  return CallbackConcurrencyPolicy(*record);
}

Status CallbackConcurrencyPolicy::host_result(std::uint32_t status, const HostErrorV1& error) {
  return quillmere::host_result(status, error, kPolicyResultTexts);
}

Result<std::uint64_t> CallbackConcurrencyPolicy::start() {
  HostErrorV1 error = fresh_host_error();
  std::uint64_t limit = 0;
  // The record is passed on by reference, and the callback runs before the conversion is entered,
  // so the conversion sees what the host wrote.
  QM_TRY_STATUS(host_result(record_.start(record_.user_data, &limit, &error), error));
  return limit;
}

Result<std::uint64_t> CallbackConcurrencyPolicy::observe(const TransferObservation& observation) {
  HostErrorV1 error = fresh_host_error();
  std::uint64_t limit = 0;
  const std::uint32_t status =
      record_.observe(record_.user_data, &limit, &error, host_observation(observation));
  QM_TRY_STATUS(host_result(status, error));
  return limit;
}

Result<std::uint64_t> CallbackConcurrencyPolicy::reset() {
  HostErrorV1 error = fresh_host_error();
  std::uint64_t limit = 0;
  QM_TRY_STATUS(host_result(record_.reset(record_.user_data, &limit, &error), error));
  return limit;
}

TransferObservationV1 host_observation(const TransferObservation& observation) noexcept {
  TransferObservationV1 record{};
  record.size = kRecordSize<TransferObservationV1>;
  record.version = kRuntimeAbiVersion;
  record.elapsed = observation.elapsed_ns;
  record.backlog = observation.backlogged != 0 ? 1 : 0;
  record.outcome = static_cast<std::uint32_t>(observation.outcome) + 1;
  return record;
}

}  // namespace quillmere
