// The explicit sync exports: prepare a sync on a session, execute it on an exchange (with the
// exchange's own uploads or the host's upload options), apply a published outcome, and the two
// releases.
//
// Prepare and apply run under the session's slot lock and are refused while a long local
// operation holds the session; execute holds the exchange's lifecycle lock for the whole exchange.
// Every call but the releases is refused from inside a host storage callback after its argument
// checks: the call that ran the callback may hold the very locks this one would wait for.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "call_frames.hpp"
#include "export_arguments.hpp"
#include "export_frame.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "record_steps.hpp"
#include "runtime_records.hpp"
#include "session_handles.hpp"
#include "sync_calls.hpp"
#include "upload_options.hpp"

namespace quillmere {
namespace {

Status prepare_sync(std::uint64_t session, std::uint64_t commit_count,
                    std::uint64_t* prepared_out) {
  if (prepared_out == nullptr) return fail(contract("prepared-sync output is null"));
  *prepared_out = 0;
  QM_TRY_STATUS(refuse_callback_reentry());
  std::optional<std::uint64_t> count;
  if (commit_count != std::numeric_limits<std::uint64_t>::max()) count = commit_count;
  auto prepared = with_session_mut(session, [&](QuillmereSessionRuntime& runtime) {
    return runtime.prepare_sync(count);
  });
  if (!prepared) return std::unexpected(std::move(prepared).error());
  if (!*prepared) return {};
  auto token = prepared_registry().insert(PreparedEntry{std::move(**prepared), session});
  if (!token) return std::unexpected(std::move(token).error());
  *prepared_out = *token;
  return {};
}

Status execute_sync(std::uint64_t exchange, std::uint64_t prepared, bool with_uploads,
                    const UploadOptionsV1* upload_options, SyncOutcomeV1* outcome,
                    std::uint32_t outcome_size) {
  QM_TRY_STATUS(prepare_output(outcome, outcome_size, "sync-outcome"));
  // Without uploads there is no record, and no record parses to none.
  auto uploads = parse_upload_options(with_uploads ? upload_options : nullptr);
  if (!uploads) return std::unexpected(std::move(uploads).error());
  QM_TRY_STATUS(refuse_callback_reentry());
  auto record = execute_prepared(exchange, prepared, std::move(*uploads));
  if (!record) return std::unexpected(std::move(record).error());
  *outcome = *record;
  return {};
}

Status apply_sync(std::uint64_t session, std::uint64_t outcome, std::uint32_t* applied_out) {
  if (applied_out == nullptr) return fail(contract("sync-apply output is null"));
  *applied_out = 0;
  QM_TRY_STATUS(refuse_callback_reentry());
  auto entry = outcome_registry().lookup(outcome);
  if (!entry) return std::unexpected(std::move(entry).error());
  if (entry->session != session) {
    return fail(contract("sync outcome belongs to another session handle"));
  }
  const auto* published = std::get_if<PublishedSync>(&entry->outcome);
  if (published == nullptr) return fail(contract("a conflict outcome cannot be applied"));

  auto applied = with_session_mut(session, [&](QuillmereSessionRuntime& runtime) {
    return runtime.apply_sync(*published);
  });
  if (!applied) return std::unexpected(std::move(applied).error());
  // The branch has moved: a failed scheduler step must not turn a finished apply into a failure
  // the host would retry. A poisoned lock keeps answering every automatic-sync call.
  if (auto again = lookup_session(session)) {
    (void)(*again)->with_auto_sync([](AutoSyncScheduler& scheduler) {
      scheduler.conflict_resolved();
    });
  }
  *applied_out = *applied ? 1 : 0;
  return {};
}

template <typename Registry>
Status release_sync_token(Registry& registry, std::uint64_t token) {
  if (token == 0) return {};
  std::optional<typename Registry::Map::mapped_type> dropped;  // dropped after unlocking
  auto locked = registry.lock();
  if (!locked) return std::unexpected(std::move(locked).error());
  auto taken = locked->take(token);
  if (!taken) return std::unexpected(std::move(taken).error());
  dropped.emplace(std::move(*taken));
  return {};
}

}  // namespace
}  // namespace quillmere

using quillmere::ErrorV1;
using quillmere::run_export;
using quillmere::SyncOutcomeV1;
using quillmere::UploadOptionsV1;

extern "C" {

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_prepare_sync_v1(uint64_t session,
                                                                         uint64_t commit_count,
                                                                         uint64_t* prepared_out,
                                                                         ErrorV1* error) {
  return run_export(error,
                    [&] { return quillmere::prepare_sync(session, commit_count, prepared_out); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_execute_v1(uint64_t exchange,
                                                                     uint64_t prepared,
                                                                     SyncOutcomeV1* outcome,
                                                                     uint32_t outcome_size,
                                                                     ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::execute_sync(exchange, prepared, false, nullptr, outcome, outcome_size);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_execute_with_uploads_v1(
    uint64_t exchange, uint64_t prepared, const UploadOptionsV1* upload_options,
    SyncOutcomeV1* outcome, uint32_t outcome_size, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::execute_sync(exchange, prepared, true, upload_options, outcome, outcome_size);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_apply_sync_v1(uint64_t session,
                                                                       uint64_t outcome,
                                                                       uint32_t* applied_out,
                                                                       ErrorV1* error) {
  return run_export(error, [&] { return quillmere::apply_sync(session, outcome, applied_out); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_outcome_release_v1(uint64_t outcome,
                                                                    ErrorV1* error) {
  return run_export(
      error, [&] { return quillmere::release_sync_token(quillmere::outcome_registry(), outcome); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_prepared_release_v1(uint64_t prepared,
                                                                     ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::release_sync_token(quillmere::prepared_registry(), prepared);
  });
}

}  // extern "C"
