// The stepwise sync exports: start an operation on a session, exchange it on an exchange (with the
// exchange's own uploads or the host's upload options), poll it, complete it and release it.
//
// Start, the exchanges and complete are refused from inside a host storage callback after their
// argument checks, as the explicit sync calls are: the call that ran the callback may hold the
// very locks they would wait for. Poll and release take only the operation's own lock, which is
// never held across a callback, so they stay open there. Every export, poll included, runs under
// the panic boundary.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "call_frames.hpp"
#include "export_frame.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "record_steps.hpp"
#include "runtime_records.hpp"
#include "sync_operation_calls.hpp"
#include "upload_options.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kOutcomeLabel = "sync-operation outcome";

Status start(std::uint64_t session, std::uint64_t commit_count, std::uint64_t* operation_out) {
  if (operation_out == nullptr) {
    return fail(ErrorKind::ContractViolation, "sync-operation output is null");
  }
  *operation_out = 0;
  QM_TRY_STATUS(refuse_callback_reentry());
  std::optional<std::uint64_t> count;
  if (commit_count != std::numeric_limits<std::uint64_t>::max()) count = commit_count;
  auto token = start_sync_operation(session, count);
  if (!token) return std::unexpected(std::move(token).error());
  *operation_out = *token;
  return {};
}

Status exchange(std::uint64_t operation, std::uint64_t exchange, bool with_uploads,
                const UploadOptionsV1* upload_options, SyncOutcomeV1* outcome,
                std::uint32_t outcome_size) {
  QM_TRY_STATUS(prepare_output(outcome, outcome_size, kOutcomeLabel));
  // Without uploads there is no record, and no record parses to none.
  auto uploads = parse_upload_options(with_uploads ? upload_options : nullptr);
  if (!uploads) return std::unexpected(std::move(uploads).error());
  QM_TRY_STATUS(refuse_callback_reentry());
  auto record = execute_sync_operation_exchange(operation, exchange, std::move(*uploads));
  if (!record) return std::unexpected(std::move(record).error());
  *outcome = *record;
  return {};
}

Status poll(std::uint64_t operation, SyncOperationStatusV1* status, std::uint32_t status_size) {
  QM_TRY_STATUS(prepare_output(status, status_size, "sync-operation status"));
  auto polled = poll_sync_operation(operation);
  if (!polled) return std::unexpected(std::move(polled).error());
  *status = *polled;
  return {};
}

Status complete(std::uint64_t operation, SyncOutcomeV1* outcome, std::uint32_t outcome_size) {
  QM_TRY_STATUS(prepare_output(outcome, outcome_size, kOutcomeLabel));
  QM_TRY_STATUS(refuse_callback_reentry());
  auto record = complete_sync_operation(operation);
  if (!record) return std::unexpected(std::move(record).error());
  *outcome = *record;
  return {};
}

}  // namespace
}  // namespace quillmere

using quillmere::ErrorV1;
using quillmere::run_export;
using quillmere::SyncOperationStatusV1;
using quillmere::SyncOutcomeV1;
using quillmere::UploadOptionsV1;

extern "C" {

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_start_sync_v1(uint64_t session,
                                                                       uint64_t commit_count,
                                                                       uint64_t* operation_out,
                                                                       ErrorV1* error) {
  return run_export(error, [&] { return quillmere::start(session, commit_count, operation_out); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_exchange_v1(
    uint64_t operation, uint64_t exchange, SyncOutcomeV1* outcome, uint32_t outcome_size,
    ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::exchange(operation, exchange, false, nullptr, outcome, outcome_size);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_exchange_with_uploads_v1(
    uint64_t operation, uint64_t exchange, const UploadOptionsV1* upload_options,
    SyncOutcomeV1* outcome, uint32_t outcome_size, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::exchange(operation, exchange, true, upload_options, outcome, outcome_size);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_poll_v1(
    uint64_t operation, SyncOperationStatusV1* status, uint32_t status_size, ErrorV1* error) {
  return run_export(error, [&] { return quillmere::poll(operation, status, status_size); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_complete_v1(
    uint64_t operation, SyncOutcomeV1* outcome, uint32_t outcome_size, ErrorV1* error) {
  return run_export(error, [&] { return quillmere::complete(operation, outcome, outcome_size); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_release_v1(uint64_t operation,
                                                                           ErrorV1* error) {
  return run_export(error, [&] { return quillmere::release_sync_operation(operation); });
}

}  // extern "C"
