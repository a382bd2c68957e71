// The rebase exports: prepare a rebase from a conflict or a resync from the remote head, recover
// the rebase a restart left staged (or the report of quarantines no result has named), apply a
// prepared rebase, release its token; and the two calls that observe and tidy the local branch,
// branch status and quarantine clearing.
//
// Preparation fetches and stages remote pieces for as long as that takes, holding the exchange's
// lifecycle lock and the session's lease: slot-access calls on the session are refused meanwhile,
// branch status and clearing wait. Recover and apply run under the slot lock; an apply also holds
// its entry's capability lock, so two applies of one token run one after the other. Every call but
// the release, branch status and clearing is refused from inside a host storage callback after its
// argument checks; branch status and clearing follow the observation rule of the session (they
// never wait inside a callback).
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "call_frames.hpp"
#include "exchange_handles.hpp"
#include "export_arguments.hpp"
#include "export_frame.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "rebase_prepare.hpp"
#include "record_steps.hpp"
#include "runtime_records.hpp"
#include "session_handles.hpp"
#include "step_counts.hpp"
#include "sync_calls.hpp"

namespace quillmere {
namespace {

// Runs `body(preparer, runtime)` under exchange `exchange`'s lifecycle lock and session `session`'s
// lease, and registers the prepared rebase it gives.
template <typename Body>
Status prepare_under_lease(std::uint64_t session, std::uint64_t exchange, std::uint64_t* rebase_out,
                           Body&& body) {
  auto handle = lookup_exchange(exchange);
  if (!handle) return std::unexpected(std::move(handle).error());
  auto locked = (*handle)->lock_open();
  if (!locked) return std::unexpected(std::move(locked).error());
  auto preparer =
      RebasePreparer::with_platform_transfers((*handle)->storage(), (*handle)->read_concurrency());
  if (!preparer) return std::unexpected(std::move(preparer).error());
  const step_counts::Scope counted(step_counts::Step::LeaseRebase);
  auto lease = lease_session(session);
  if (!lease) return std::unexpected(std::move(lease).error());
  auto runtime = lease->runtime_mut();
  if (!runtime) return std::unexpected(std::move(runtime).error());
  Result<PreparedRebase> prepared = body(*preparer, **runtime);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  auto token =
      rebase_registry().insert(std::make_shared<RebaseEntry>(session, std::move(*prepared)));
  if (!token) return std::unexpected(std::move(token).error());
  *rebase_out = *token;
  return {};
}

Status prepare_rebase(std::uint64_t session, std::uint64_t exchange, std::uint64_t prepared,
                      std::uint64_t outcome, std::uint64_t* rebase_out) {
  if (rebase_out == nullptr) return fail(contract("prepared-rebase output is null"));
  *rebase_out = 0;
  QM_TRY_STATUS(refuse_callback_reentry());
  auto prepared_entry = prepared_registry().lookup(prepared);
  if (!prepared_entry) return std::unexpected(std::move(prepared_entry).error());
  if (prepared_entry->session != session) {
    return fail(contract("prepared sync belongs to another session handle"));
  }
  auto outcome_entry = outcome_registry().lookup(outcome);
  if (!outcome_entry) return std::unexpected(std::move(outcome_entry).error());
  if (outcome_entry->session != session) {
    return fail(contract("sync outcome belongs to another session handle"));
  }
  const auto* conflict = std::get_if<SyncConflict>(&outcome_entry->outcome);
  if (conflict == nullptr) return fail(contract("rebase preparation requires a conflict outcome"));
  return prepare_under_lease(
      session, exchange, rebase_out,
      [&](const RebasePreparer& preparer, QuillmereSessionRuntime& runtime) {
        return preparer.prepare_rebase(runtime, prepared_entry->prepared, *conflict);
      });
}

Status prepare_resync(std::uint64_t session, std::uint64_t exchange, std::uint64_t* rebase_out) {
  if (rebase_out == nullptr) return fail(contract("prepared-rebase output is null"));
  *rebase_out = 0;
  QM_TRY_STATUS(refuse_callback_reentry());
  return prepare_under_lease(
      session, exchange, rebase_out,
      [](const RebasePreparer& preparer, QuillmereSessionRuntime& runtime) {
        return preparer.prepare_resync(runtime);
      });
}

// The staged rebase; else, with no rebase stored, the report of the quarantines awaiting one;
// else nothing.
Result<std::shared_ptr<RebaseEntry>> recovered_entry(std::uint64_t session,
                                                     QuillmereSessionRuntime& runtime) {
  auto recovered = runtime.recover_prepared_rebase();
  if (!recovered) return std::unexpected(std::move(recovered).error());
  if (*recovered) return std::make_shared<RebaseEntry>(session, std::move(**recovered));
  auto due = runtime.quarantine_report_due();
  if (!due) return std::unexpected(std::move(due).error());
  if (*due) return std::make_shared<RebaseEntry>(session);
  return nullptr;
}

Status recover_prepared_rebase(std::uint64_t session, std::uint64_t* rebase_out) {
  if (rebase_out == nullptr) return fail(contract("prepared-rebase output is null"));
  *rebase_out = 0;
  QM_TRY_STATUS(refuse_callback_reentry());
  auto recovered = with_session_mut(session, [&](QuillmereSessionRuntime& runtime) {
    return recovered_entry(session, runtime);
  });
  if (!recovered) return std::unexpected(std::move(recovered).error());
  if (!*recovered) return {};
  auto token = rebase_registry().insert(std::move(*recovered));
  if (!token) return std::unexpected(std::move(token).error());
  *rebase_out = *token;
  return {};
}

// Applies the entry's rebase, or gives its report, which moves nothing.
Result<RebaseResult> apply_entry(std::uint64_t session, RebaseEntry& entry) {
  return with_session_mut(session, [&](QuillmereSessionRuntime& runtime) {
    if (!entry.prepared) return runtime.report_quarantines();
    return runtime.apply_rebase_reporting(*entry.prepared);
  });
}

Status apply_rebase(std::uint64_t session, std::uint64_t rebase, RebaseResultV1* result,
                    std::uint32_t result_size) {
  QM_TRY_STATUS(prepare_output(result, result_size, "rebase-result"));
  if (rebase == 0) return fail(contract("prepared-rebase token must be nonzero"));
  QM_TRY_STATUS(refuse_callback_reentry());
  auto entry = rebase_registry().lookup(rebase);
  if (!entry) return std::unexpected(std::move(entry).error());
  if ((*entry)->session != session) {
    return fail(contract("prepared rebase belongs to another session handle"));
  }
  auto capability = (*entry)->capability.lock("prepared-rebase capability");
  if (!capability) return std::unexpected(std::move(capability).error());

  auto applied = apply_entry(session, **entry);
  if (!applied) return std::unexpected(std::move(applied).error());
  // The branch has moved and the result cannot be had again: a failed scheduler step must not
  // discard it. A poisoned lock keeps answering every automatic-sync call. A report moved nothing
  // and resolves no conflict.
  if ((*entry)->prepared) {
    if (auto again = lookup_session(session)) {
      (void)(*again)->with_auto_sync([](AutoSyncScheduler& scheduler) {
        scheduler.conflict_resolved();
      });
    }
  }
  auto record = abi_rebase_result(*applied);
  if (!record) return std::unexpected(std::move(record).error());
  *result = *record;
  return {};
}

Status release_rebase(std::uint64_t rebase) {
  if (rebase == 0) return {};
  std::shared_ptr<RebaseEntry> dropped;  // an apply running on it keeps its own reference
  auto locked = rebase_registry().lock();
  if (!locked) return std::unexpected(std::move(locked).error());
  auto taken = locked->take(rebase);
  if (!taken) return std::unexpected(std::move(taken).error());
  dropped = std::move(*taken);
  return {};
}

// ---- Branch status and quarantines -----------------------------------------------------------

std::uint32_t profile_code(SqliteEngineProfile profile) {
  return profile == SqliteEngineProfile::RollbackV1 ? 1 : 2;
}

void fill_branch_status(BranchStatusV1& record, const BranchStatus& status) {
  record.engine_profile = profile_code(status.engine_profile);
  if (status.rebase_phase) {
    record.rebase_phase = *status.rebase_phase == RebasePhase::Staged ? 1 : 2;
  }
  record.page_count = status.page_count;
  record.pending_local_commits = status.pending_commits;
  record.resident_piece_bytes = status.resident_bytes;
  record.protected_piece_bytes = status.protected_bytes;
  record.local_budget_bytes = status.local_budget_bytes;
  record.replay_queue_length = status.replay_queue_length;
  record.quarantine_record_limit = status.quarantine_diagnostic_limit;
  record.quarantine_tombstones = status.quarantine_tombstone_count;
  record.quarantine_records = status.quarantines.size();
  if (status.base_revision) {
    record.base_present = 1;
    write_digest(record.base_revision, *status.base_revision);
  }
  if (status.frozen_prefix_id) {
    record.frozen_sync_present = 1;
    write_digest(record.frozen_sync_identifier, *status.frozen_prefix_id);
  }
}

Status session_branch_status(std::uint64_t session, BranchStatusV1* output, std::uint32_t size) {
  QM_TRY_STATUS(prepare_output(output, size, "status"));
  auto status = with_idle_session(
      session, [](QuillmereSessionRuntime& runtime) { return runtime.status(); });
  if (!status) return std::unexpected(std::move(status).error());
  fill_branch_status(*output, *status);
  return {};
}

Status clear_quarantines(std::uint64_t session, std::uint64_t* cleared_out) {
  if (cleared_out == nullptr) return fail(contract("cleared-quarantine output is null"));
  *cleared_out = 0;
  auto cleared = with_idle_session(
      session, [](QuillmereSessionRuntime& runtime) { return runtime.clear_quarantines(); });
  if (!cleared) return std::unexpected(std::move(cleared).error());
  *cleared_out = *cleared;
  return {};
}

}  // namespace
}  // namespace quillmere

using quillmere::BranchStatusV1;
using quillmere::ErrorV1;
using quillmere::RebaseResultV1;
using quillmere::run_export;

extern "C" {

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_prepare_rebase_v1(
    uint64_t session, uint64_t exchange, uint64_t prepared, uint64_t outcome,
    uint64_t* rebase_out, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::prepare_rebase(session, exchange, prepared, outcome, rebase_out);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_prepare_resync_v1(uint64_t session,
                                                                           uint64_t exchange,
                                                                           uint64_t* rebase_out,
                                                                           ErrorV1* error) {
  return run_export(error,
                    [&] { return quillmere::prepare_resync(session, exchange, rebase_out); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_recover_prepared_rebase_v1(
    uint64_t session, uint64_t* rebase_out, ErrorV1* error) {
  return run_export(error,
                    [&] { return quillmere::recover_prepared_rebase(session, rebase_out); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_apply_rebase_v1(
    uint64_t session, uint64_t rebase, RebaseResultV1* result, uint32_t result_size,
    ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::apply_rebase(session, rebase, result, result_size);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_rebase_release_v1(uint64_t rebase,
                                                                   ErrorV1* error) {
  return run_export(error, [&] { return quillmere::release_rebase(rebase); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_branch_status_v1(
    uint64_t session, BranchStatusV1* status, uint32_t status_size, ErrorV1* error) {
  return run_export(error,
                    [&] { return quillmere::session_branch_status(session, status, status_size); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_clear_quarantines_v1(
    uint64_t session, uint64_t* cleared_out, ErrorV1* error) {
  return run_export(error, [&] { return quillmere::clear_quarantines(session, cleared_out); });
}

}  // extern "C"
