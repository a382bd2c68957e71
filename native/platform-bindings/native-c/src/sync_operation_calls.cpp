/*
 * Runs a sync as separate steps that a host drives by token: start freezes pending commits, an
 * exchange publishes them, and a completion applies the result to the session. The exchange and
 * completion steps look up the shared entry, mark the work active under its lifecycle lock, do the
 * slow work unlocked, then lock again to store how it ended. Tokens for the prepared sync and the
 * outcome go into the same registries the explicit sync calls use, so a step that fails after
 * registering one tries to withdraw it. Release marks the entry first and removes it and its
 * tokens afterwards.
 */
#include "sync_operation_calls.hpp"

#include <atomic>
#include <utility>
#include <variant>

#include "exchange_handles.hpp"
#include "export_arguments.hpp"
#include "record_steps.hpp"
#include "session_handles.hpp"
#include "sync_calls.hpp"

namespace quillmere {

namespace {

constexpr std::string_view kLifecycle = "sync-operation lifecycle";

// Null means no hook. The acquire load in probe pairs with the release store in the setter, so a
// thread that sees the hook also sees what was written before it was installed.
std::atomic<void (*)(SyncOperationProbePoint)> step_probe{nullptr};

void probe(SyncOperationProbePoint point) {
  if (auto* hook = step_probe.load(std::memory_order_acquire)) hook(point);
}

// The entry's lifecycle lock, refusing a released entry.
Result<PoisonableMutex::Guard> lock_live(AbiSyncOperation& entry) {
  // The flag is read under the lock that release sets it under. A caller that looked the entry up
  // before it was withdrawn still holds a valid pointer, and this check is what turns it away.
  auto guard = entry.lifecycle.lock(kLifecycle);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (entry.released) return fail(contract("sync-operation handle is released"));
  return guard;
}

// The result as the publication outcome it stands for; none for an empty operation.
std::optional<PublicationOutcome> outcome_of(const SyncOperationResult& result) {
  if (const auto* published = std::get_if<PublishedSync>(&result)) return *published;
  if (const auto* conflict = std::get_if<SyncConflict>(&result)) return *conflict;
  return std::nullopt;
}

// Removes `token` from `registry` when it is still there; the entry is dropped after unlocking.
template <typename Registry>
Status withdraw(Registry& registry, std::uint64_t token) {
  if (token == 0) return {};
  // Declared before the registry guard, so it is destroyed after it: the entry's destructor never
  // runs under the registry lock.
  std::optional<typename Registry::Map::mapped_type> dropped;
  auto locked = registry.lock();
  if (!locked) return std::unexpected(std::move(locked).error());
  auto& entries = locked->entries();
  // A missing token counts as success, because the host can release a prepared or outcome token
  // itself through the explicit release calls before the operation is released.
  if (auto it = entries.find(token); it != entries.end()) {
    dropped.emplace(std::move(it->second));
    entries.erase(it);
  }
  return {};
}

// Hands a failure that ended an exchange back to the operation, which clears its active mark;
// the failure itself.
QuillmereRuntimeError fail_exchange(AbiSyncOperation& entry, const SyncExchangeWork& work,
                                    QuillmereRuntimeError error) {
  // If this lock is poisoned, its error replaces the exchange's own and the operation is not told.
  // Otherwise finish_exchange must return a failure when given one, since error() is read without
  // a check.
  auto guard = entry.lifecycle.lock(kLifecycle);
  if (!guard) return std::move(guard).error();
  auto finished = entry.operation.finish_exchange(work, std::unexpected(std::move(error)));
  return std::move(finished).error();
}

// The work on the exchange, under its lifecycle lock; an exception becomes a failure there, so
// the exchange's lock is not poisoned by it.
Result<SyncOperationResult> run_exchange_work(const SyncExchangeWork& work,
                                              std::uint64_t exchange,
                                              std::optional<UploadOptions> writer) {
  auto handle = lookup_exchange(exchange);
  if (!handle) return std::unexpected(std::move(handle).error());
  auto locked = (*handle)->lock_open();
  if (!locked) return std::unexpected(std::move(locked).error());
  try {
    ExchangeContext& context = *locked->context();
    if (!writer) return work.execute(context);
    return work.execute_with_writer(context, std::make_shared<UploadOptions>(std::move(*writer)));
  } catch (...) {
    return fail(ErrorKind::InternalFailure, "sync-operation exchange panicked");
  }
}

// The completion on the owning session; a publication is applied under its slot lock.
Status run_completion_work(const SyncCompletionWork& work, std::uint64_t session) {
  // A thrown exception has to become a Status here, so that complete_sync_operation still reaches
  // finish_completion with the work it marked active.
  try {
    return with_session_mut(session, [&](QuillmereSessionRuntime& runtime) {
      return work.execute(runtime);
    });
  } catch (...) {
    return fail(ErrorKind::InternalFailure, "sync-operation completion panicked");
  }
}

}  // namespace

SyncOperationRegistry& sync_operation_registry() {
  static auto* registry = new SyncOperationRegistry(kSyncOperationRegistryNames);
  return *registry;
}

Result<std::shared_ptr<AbiSyncOperation>> lookup_sync_operation(std::uint64_t token) {
  return sync_operation_registry().lookup(token);
}

Result<SyncOutcomeV1> sync_operation_output(std::uint64_t token,
                                            const std::optional<PublicationOutcome>& outcome) {
  if (outcome) return abi_outcome(token, *outcome);
  SyncOutcomeV1 record;
  write_blank_record(&record);
  return record;
}

Result<std::uint64_t> start_sync_operation(std::uint64_t session,
                                           std::optional<std::uint64_t> count) {
  auto operation = with_session_mut(session, [&](QuillmereSessionRuntime& runtime) {
    return SyncOperation::start(runtime, count);
  });
  if (!operation) return std::unexpected(std::move(operation).error());
  // Even an operation with nothing to publish must start out incomplete; its exchange and
  // completion are still separate steps.
  if (std::holds_alternative<SyncOperationResult>(operation->poll())) {
    return fail(ErrorKind::InternalFailure, "new sync operation is unexpectedly complete");
  }
  std::uint64_t prepared_token = 0;
  // The prepared sync is copied, not moved, because the entry built below reads its own copy out
  // of the operation. With nothing prepared the token stays 0.
  if (const auto& prepared = operation->prepared()) {
    auto token = prepared_registry().insert(PreparedEntry{*prepared, session});
    if (!token) return std::unexpected(std::move(token).error());
    prepared_token = *token;
  }
  auto entry = std::make_shared<AbiSyncOperation>(session, std::move(*operation), prepared_token);
  auto token = sync_operation_registry().insert(std::move(entry));
  if (token) return token;
  // The operation was not registered, so nobody would learn the prepared token; take it back. If
  // that fails too, the withdrawal's error is the one returned.
  QM_TRY_STATUS(withdraw(prepared_registry(), prepared_token));
  return std::unexpected(std::move(token).error());
}

Result<SyncOutcomeV1> execute_sync_operation_exchange(std::uint64_t operation,
                                                      std::uint64_t exchange,
                                                      std::optional<UploadOptions> writer) {
  auto found = lookup_sync_operation(operation);
  if (!found) return std::unexpected(std::move(found).error());
  AbiSyncOperation& entry = **found;
  QM_TRY_STATUS(ensure_session_open(entry.session));

  // The lambda bounds the lock: it is released before the exchange starts, and from then on the
  // active mark keeps other steps out. Polls can still run meanwhile.
  auto work = [&]() -> Result<SyncExchangeWork> {
    auto guard = lock_live(entry);
    if (!guard) return std::unexpected(std::move(guard).error());
    return entry.operation.begin_exchange(SyncExchangeRequest{entry.prepared, entry.operation_id});
  }();
  if (!work) return std::unexpected(std::move(work).error());

  auto result = run_exchange_work(*work, exchange, std::move(writer));
  if (!result) return fail(fail_exchange(entry, *work, std::move(result).error()));

  std::optional<PublicationOutcome> outcome = outcome_of(*result);
  std::uint64_t outcome_token = 0;
  // Registered before the exchange is finished, so a failed registration can still be reported to
  // the operation as a failed exchange. An empty operation registers nothing and keeps token 0.
  if (outcome) {
    auto token = outcome_registry().insert(OutcomeEntry{*outcome, entry.session});
    if (!token) return fail(fail_exchange(entry, *work, std::move(token).error()));
    outcome_token = *token;
  }
  // The state change and the outcome token are stored under one lock, so a poll sees both or
  // neither. The released flag needs no check here, since release is refused while work is active.
  Status stored = [&]() -> Status {
    auto guard = entry.lifecycle.lock(kLifecycle);
    if (!guard) return std::unexpected(std::move(guard).error());
    auto finished = entry.operation.finish_exchange(*work, std::move(*result));
    if (!finished) return std::unexpected(std::move(finished).error());
    entry.outcome = outcome;
    entry.outcome_token = outcome_token;
    return {};
  }();
  // The entry never took the outcome token, so its release would not withdraw it; that has to
  // happen here.
  if (!stored) {
    QM_TRY_STATUS(withdraw(outcome_registry(), outcome_token));
    return std::unexpected(std::move(stored).error());
  }
  return sync_operation_output(outcome_token, outcome);
}

Result<SyncOutcomeV1> complete_sync_operation(std::uint64_t operation) {
  auto found = lookup_sync_operation(operation);
  if (!found) return std::unexpected(std::move(found).error());
  AbiSyncOperation& entry = **found;
  QM_TRY_STATUS(ensure_session_open(entry.session));

  std::optional<PublicationOutcome> outcome;
  std::uint64_t outcome_token = 0;
  auto start = [&]() -> Result<SyncCompletionStart> {
    auto guard = lock_live(entry);
    if (!guard) return std::unexpected(std::move(guard).error());
    // Copied under the lock, so the record can be built later without locking the entry again.
    outcome = entry.outcome;
    outcome_token = entry.outcome_token;
    return entry.operation.begin_completion(
        SyncExchangeRequest{entry.prepared, entry.operation_id}, entry.outcome);
  }();
  if (!start) return std::unexpected(std::move(start).error());
  // Already complete: the same record again, nothing applied.
  if (std::holds_alternative<SyncOperationResult>(*start)) {
    // For a conflict, abi_outcome puts the reason in a new library buffer on each call, so a
    // repeated record differs in its buffer.
    return sync_operation_output(outcome_token, outcome);
  }

  const auto& work = std::get<SyncCompletionWork>(*start);
  probe(SyncOperationProbePoint::Completion);
  // A failed apply does not return at once: it goes through finish_completion first, so the
  // operation learns of it before the caller does.
  Status applied = run_completion_work(work, entry.session);
  {
    auto guard = entry.lifecycle.lock(kLifecycle);
    if (!guard) return std::unexpected(std::move(guard).error());
    auto finished = entry.operation.finish_completion(work, std::move(applied));
    if (!finished) return std::unexpected(std::move(finished).error());
  }

  // The operation is complete and the branch has moved: a failed scheduler step must not turn it
  // into a failure the host would retry. A poisoned lock keeps answering every automatic-sync
  // call.
  if (std::holds_alternative<PublishedSync>(work.result)) {
    // The session may have been closed since the apply; then there is no scheduler to tell and the
    // step is skipped.
    if (auto session = lookup_session(entry.session)) {
      (void)(*session)->with_auto_sync([](AutoSyncScheduler& scheduler) {
        scheduler.conflict_resolved();
      });
    }
  }
  return sync_operation_output(outcome_token, outcome);
}

Result<SyncOperationStatusV1> poll_sync_operation(std::uint64_t operation) {
  auto found = lookup_sync_operation(operation);
  if (!found) return std::unexpected(std::move(found).error());
  probe(SyncOperationProbePoint::Poll);
  AbiSyncOperation& entry = **found;
  auto guard = lock_live(entry);
  if (!guard) return std::unexpected(std::move(guard).error());
  SyncOperationStatusV1 status;
  write_blank_record(&status);
  // Completion is asked first, so exchanged() only decides between the other two. A fresh
  // operation gives 1, one whose exchange finished gives 2, and a completed one gives 3.
  if (std::holds_alternative<SyncOperationResult>(entry.operation.poll())) {
    status.state = 3;
  } else {
    status.state = entry.operation.exchanged() ? 2 : 1;
  }
  // These are the tokens as the operation recorded them. One the host has already released by
  // itself is still reported here.
  status.prepared_present = entry.prepared_token != 0 ? 1 : 0;
  status.prepared_sync = entry.prepared_token;
  status.sync_outcome = entry.outcome_token;
  return status;
}

Status release_sync_operation(std::uint64_t operation) {
  auto found = lookup_sync_operation(operation);
  if (!found) return std::unexpected(std::move(found).error());
  AbiSyncOperation& entry = **found;
  std::uint64_t prepared_token = 0;
  std::uint64_t outcome_token = 0;
  {
    auto guard = lock_live(entry);
    if (!guard) return std::unexpected(std::move(guard).error());
    if (entry.operation.has_active_work()) return fail(contract("sync operation has active work"));
    // Set in the same locked section as the active-work check, so no step can begin in between. A
    // second release that already found the entry fails in lock_live.
    entry.released = true;
    // Moved into locals because the registries are locked only after the lifecycle lock is
    // released.
    prepared_token = std::exchange(entry.prepared_token, 0);
    outcome_token = std::exchange(entry.outcome_token, 0);
  }
  probe(SyncOperationProbePoint::Release);
  {
    std::shared_ptr<AbiSyncOperation> dropped;  // dropped after unlocking
    auto locked = sync_operation_registry().lock();
    if (!locked) return std::unexpected(std::move(locked).error());
    auto taken = locked->take(operation);
    // Only the one caller that set the released flag gets this far, so a token missing here is an
    // internal failure rather than a host's mistake.
    if (!taken) return fail(ErrorKind::InternalFailure, "sync-operation registry lost a live handle");
    dropped = std::move(*taken);
  }
  QM_TRY_STATUS(withdraw(prepared_registry(), prepared_token));
  return withdraw(outcome_registry(), outcome_token);
}

void set_sync_operation_probe_for_testing(void (*hook)(SyncOperationProbePoint)) {
  step_probe.store(hook, std::memory_order_release);
}

}  // namespace quillmere
