// Stepwise sync operations at the runtime interface: the registry entry of one operation
// (`AbiSyncOperation` in `SYNC_OPERATIONS`) and the steps the exports run on it. The state machine
// is `SyncOperation`; this layer adds the locking between the steps, the registrations of its
// prepared sync and outcome in `PREPARED` and `OUTCOMES`, and the clean-up on release.
//
// The entry's lifecycle lock is held only while a step reads or changes the entry, never during
// the exchange with the bucket or the apply on the session: the operation's active marks stand in
// for it, so a second exchange, completion or release meanwhile is refused, not queued. The
// lifecycle lock is never held together with a session's slot lock or an exchange's lifecycle
// lock; the registry locks are taken alone or after it was released.
//
// A conflict that a stepwise exchange meets is not handed to the session's automatic sync, and
// completing one changes nothing there: the automatic cycle meets such a conflict itself. Only
// completing a publication resolves the scheduler's conflict state.
//
// Any thread may call any step; different operations are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "error.hpp"
#include "poisonable_mutex.hpp"
#include "publication.hpp"
#include "runtime_records.hpp"
#include "sync_operation.hpp"
#include "token_registry.hpp"
#include "upload_options.hpp"

namespace quillmere {

// One operation as the registry keeps it.
struct AbiSyncOperation {
  AbiSyncOperation(std::uint64_t session, SyncOperation operation, std::uint64_t prepared_token)
      : session(session),
        operation(std::move(operation)),
        prepared(this->operation.prepared()),
        operation_id(this->operation.id()),
        prepared_token(prepared_token) {}

  const std::uint64_t session;
  PoisonableMutex lifecycle;  // "sync-operation lifecycle"
  // Guarded by `lifecycle`.
  std::optional<PublicationOutcome> outcome;  // none until an exchange gave one
  SyncOperation operation;
  std::optional<PreparedSync> prepared;  // as it stood at start; none: nothing to publish
  std::uint64_t operation_id;
  std::uint64_t prepared_token;     // 0: none
  std::uint64_t outcome_token = 0;  // 0: none
  bool released = false;
};

using SyncOperationRegistry = TokenRegistry<std::shared_ptr<AbiSyncOperation>>;

// `SYNC_OPERATIONS`: created on first use and never destroyed.
SyncOperationRegistry& sync_operation_registry();

// "sync-operation handle must be nonzero", "sync-operation handle is invalid or released",
// "sync-operation registry lock is poisoned".
Result<std::shared_ptr<AbiSyncOperation>> lookup_sync_operation(std::uint64_t token);

// Freezes the first `count` pending commits of session `session` (all without a count) and
// registers the operation; its token. A failure leaves no entry and no registration.
Result<std::uint64_t> start_sync_operation(std::uint64_t session,
                                           std::optional<std::uint64_t> count);

// The exchange step on exchange `exchange`, through `writer` when given (else the exchange's own).
// A failure leaves the operation awaiting its exchange with nothing active.
Result<SyncOutcomeV1> execute_sync_operation_exchange(std::uint64_t operation,
                                                      std::uint64_t exchange,
                                                      std::optional<UploadOptions> writer);

// The completion step: applies a publication to the owning session once; a repeated call gives
// the same record and applies nothing.
Result<SyncOutcomeV1> complete_sync_operation(std::uint64_t operation);

// Phase (1 awaiting exchange, 2 exchanged, 3 complete) and tokens.
Result<SyncOperationStatusV1> poll_sync_operation(std::uint64_t operation);

// Marks the operation released and withdraws it and its registrations; "sync operation has
// active work" while an exchange or completion runs.
Status release_sync_operation(std::uint64_t operation);

// The outcome record of `token` and `outcome`, or the empty record when there is no outcome.
Result<SyncOutcomeV1> sync_operation_output(std::uint64_t token,
                                            const std::optional<PublicationOutcome>& outcome);

// Test hook, none by default: runs on the calling thread at `Poll` before the entry is locked, at
// `Completion` once the completion is marked active and before it runs, at `Release` once the
// entry is marked released and before it is withdrawn.
enum class SyncOperationProbePoint { Poll, Completion, Release };
void set_sync_operation_probe_for_testing(void (*probe)(SyncOperationProbePoint));

}  // namespace quillmere
