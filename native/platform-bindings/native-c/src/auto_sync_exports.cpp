/*
 * Runs one automatic-sync cycle for a session when its scheduler says one is due, and reports the
 * scheduler's state as a fixed status record. A drive call asks the scheduler to start an attempt,
 * runs the cycle with neither the scheduler nor the outcome locked, hands the completion back to
 * the scheduler, stores the last outcome and then builds the record. A cycle tries a held
 * publication first, then new local changes, and only then compares the remote head and pulls.
 * Conflicts and failures inside a cycle become completions in the record, while failures around it
 * become errors of the export.
 */
#include "auto_sync_exports.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "call_frames.hpp"
#include "exchange_handles.hpp"
#include "export_frame.hpp"
#include "lib.hpp"
#include "library_buffers.hpp"
#include "publication.hpp"
#include "quillmere_runtime.h"
#include "rebase_prepare.hpp"
#include "record_steps.hpp"
#include "session_handles.hpp"
#include "step_counts.hpp"
#include "sync_policy_options.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kStatusLabel = "automatic-sync status";
constexpr std::string_view kPendingConflict = "remote advanced while local changes were pending";

// Null unless a test installs a probe. `run_captured_cycle` calls it inside its try block, so a
// probe that throws is recorded as a panicked attempt.
std::atomic<void (*)()> cycle_probe{nullptr};

// Builds an outcome with both detail lists empty; `pull` is the one path that fills them
// afterwards.
AutoSyncCycleOutcome ended(AutoSyncCompletion::Kind completion,
                           std::optional<Digest> revision = std::nullopt) {
  return AutoSyncCycleOutcome{{}, {}, AutoSyncCompletion{std::move(completion)},
                              std::move(revision)};
}

// The remote moved while the branch holds changes of its own: automatic sync never rebases them.
AutoSyncCycleOutcome pending_conflict(const Digest& head) {
  // The head travels twice: as text inside the completion for the scheduler, and as a digest that
  // becomes the last outcome's revision.
  return ended(AutoSyncCompletion::Conflicted{std::string(kPendingConflict), head.to_string()},
               head);
}

// A frozen prefix counts as a local change even when `pending_commits` is 0, so such a branch is
// not pulled over.
bool has_local_changes(const BranchStatus& status) {
  return status.pending_commits != 0 || status.frozen_prefix_id.has_value();
}

// The flag tells the scheduler that commits are still waiting after this publication: 2 pending
// commits give true, 0 gives false. Callers must pass a status read after the publication was
// recorded.
AutoSyncCycleOutcome published(const BranchStatus& status) {
  return ended(AutoSyncCompletion::Published{status.pending_commits != 0}, status.base_revision);
}

// The bound exchange of an open, followable session.
Result<std::shared_ptr<AbiExchange>> checked_exchange(AbiSession& session) {
  // The observation lock lasts only for this function. The returned shared pointer keeps the
  // exchange object alive for the rest of the cycle, and later steps take its own lock through
  // `lock_open`, which can still fail.
  auto locked = session.lock_for_observation();
  if (!locked) return std::unexpected(std::move(locked).error());
  if (locked->closed()) return fail(ErrorKind::ContractViolation, "session handle is closed");
  const SessionSlot& slot = locked->slot();
  if (slot.exact_revision) {
    return fail(ErrorKind::ReadOnlyRevision,
                "automatic synchronization is unavailable for an exact-revision session");
  }
  if (!slot.exchange_attachment) {
    return fail(ErrorKind::ContractViolation, "automatic synchronization requires a bound exchange");
  }
  return slot.exchange_attachment->exchange();
}

Result<BranchStatus> branch_status(AbiSession& session) {
  return session.with_session(
      [](const QuillmereSessionRuntime& runtime) { return runtime.status(); });
}

// Publishes `prepared` under the exchange's lifecycle lock, then records what the bucket took.
Result<AutoSyncCycleOutcome> publish(AbiSession& session, AbiExchange& exchange,
                                     const PreparedSync& prepared) {
  // The lambda bounds the exchange lock: it is released before `with_session_mut` below, so this
  // function does not hold it while it waits for the session.
  Result<PublicationOutcome> outcome = [&]() -> Result<PublicationOutcome> {
    auto locked = exchange.lock_open();
    if (!locked) return std::unexpected(std::move(locked).error());
    return locked->context()->exchange(prepared);
  }();
  if (!outcome) return std::unexpected(std::move(outcome).error());
  // Losing to another publisher is a normal outcome of the cycle, not an error. The conflict may
  // come without a remote head, and then both the text and the revision stay absent.
  if (const auto* conflict = std::get_if<SyncConflict>(&*outcome)) {
    std::optional<Digest> head;
    if (conflict->remote_head) head = conflict->remote_head->revision;
    std::optional<std::string> text;
    if (head) text = head->to_string();
    return ended(AutoSyncCompletion::Conflicted{conflict->reason, std::move(text)}, head);
  }
  const auto& publication = std::get<PublishedSync>(*outcome);
  // By now the remote has accepted the publication, so a failure here fails the cycle without
  // undoing it. A publication left held is picked up by the first step of `run_auto_sync_cycle`.
  auto applied = session.with_session_mut(
      [&](QuillmereSessionRuntime& runtime) { return runtime.apply_sync(publication); });
  if (!applied) return std::unexpected(std::move(applied).error());
  // Read again after the apply, because `published` needs the commits that remain, not those
  // counted before.
  auto status = branch_status(session);
  if (!status) return std::unexpected(std::move(status).error());
  return published(*status);
}

// Moves a branch without local changes onto `head`: a resync and its application, under the
// session's lease.
Result<AutoSyncCycleOutcome> pull(AbiSession& session, AbiExchange& exchange, const Digest& head) {
  // The exchange lock covers only the check that it is open and the construction of the preparer;
  // it is dropped before the lease is taken.
  auto preparer = [&]() -> Result<RebasePreparer> {
    auto locked = exchange.lock_open();
    if (!locked) return std::unexpected(std::move(locked).error());
    return RebasePreparer::with_platform_transfers(exchange.storage(), exchange.read_concurrency());
  }();
  if (!preparer) return std::unexpected(std::move(preparer).error());

  const step_counts::Scope counted(step_counts::Step::LeasePull);
  auto lease = session.lease();
  if (!lease) return std::unexpected(std::move(lease).error());
  auto runtime = lease->runtime_mut();
  if (!runtime) return std::unexpected(std::move(runtime).error());

  // The caller read its status without the lease, so the branch may have moved since. Both the
  // base revision and the local changes are checked again now that the lease is held.
  auto before = (*runtime)->status();
  if (!before) return std::unexpected(std::move(before).error());
  if (before->base_revision == head) return ended(AutoSyncCompletion::Unchanged{}, head);
  if (has_local_changes(*before)) return pending_conflict(head);

  auto prepared = preparer->prepare_resync(**runtime);
  if (!prepared) {
    const QuillmereRuntimeError& error = prepared.error();
    // The history the resync needs may be retained again by a later head.
    if (error.kind() == ErrorKind::HistoryRetired) {
      // Returned as a completion with its own kind, so it does not pass through
      // `classify_failed_attempt` as the other errors of this function do.
      return ended(AutoSyncCompletion::Failed{error.kind(), std::string(error.message())});
    }
    return std::unexpected(std::move(prepared).error());
  }
  // A second look after the preparation and before anything is applied: local changes found now
  // end the cycle as a conflict. It names the revision the resync was prepared for, which is what
  // the branch would have moved to, rather than `head`.
  auto staged = (*runtime)->status();
  if (!staged) return std::unexpected(std::move(staged).error());
  if (has_local_changes(*staged)) return pending_conflict(prepared->state.remote_revision);

  auto rebased = (*runtime)->apply_rebase(*prepared);
  if (!rebased) return std::unexpected(std::move(rebased).error());
  // The first list carries the replayed transaction ids and the second the quarantined ones. The
  // same order is kept in the record's two counts and in the encoded details.
  AutoSyncCycleOutcome outcome = ended(AutoSyncCompletion::Pulled{}, rebased->remote_revision);
  outcome.first_details = rebased->replayed_transaction_ids;
  outcome.second_details.reserve(rebased->quarantined.size());
  for (const QuarantineRecord& record : rebased->quarantined) {
    outcome.second_details.push_back(record.recipe.transaction_id());
  }
  return outcome;
}

// ---- The status record ------------------------------------------------------------------------

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // Most significant byte first, always eight bytes: 258 becomes six zero bytes, then 1, then 2.
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// The count comes first, then each text behind its byte length, so texts need no separator or
// escaping. A list holding only "ab" takes 8 + 8 + 2 = 18 bytes; an empty list takes 8.
void put_list(std::vector<std::uint8_t>& out, const std::vector<std::string>& texts) {
  put_u64(out, texts.size());
  for (const std::string& text : texts) {
    put_u64(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
  }
}

BufferV1 as_record(const BufferTriple& triple) {
  return BufferV1{triple.token, triple.data, triple.length};
}

// Registers `text` (nothing for an absent or empty one) and keeps its triple in `allocated`.
Result<BufferTriple> text_buffer(const std::optional<std::string>& text,
                                 std::vector<BufferTriple>& allocated) {
  if (!text || text->empty()) return BufferTriple{};
  auto buffer = allocate_buffer(std::vector<std::uint8_t>(text->begin(), text->end()));
  if (!buffer) return std::unexpected(std::move(buffer).error());
  // Noted at once, so that a later failure in `fill_status` still lets `abi_auto_sync_status`
  // discard this buffer.
  allocated.push_back(*buffer);
  return *buffer;
}

// Builds the whole record or returns an error. On an error the buffers made so far stay registered
// and listed in `allocated`, and discarding them is the caller's duty.
Result<AutoSyncStatusV1> fill_status(const AutoSyncStatus& status,
                                     const LastAutoSyncOutcome& outcome,
                                     std::vector<BufferTriple>& allocated) {
  AutoSyncStatusV1 record;
  write_blank_record(&record);

  std::optional<Digest> conflict_revision;
  if (status.conflict_remote_revision) {
    // Parsed before the first buffer is allocated, so malformed revision text fails with nothing
    // to discard.
    auto parsed = Digest::parse(*status.conflict_remote_revision);
    if (!parsed) {
      return fail(ErrorKind::ContractViolation, "{}: {}", parsed.error().field,
                  parsed.error().message);
    }
    conflict_revision = *parsed;
  }
  auto error_message = text_buffer(status.last_error, allocated);
  if (!error_message) return std::unexpected(std::move(error_message).error());
  auto conflict_message = text_buffer(status.conflict_reason, allocated);
  if (!conflict_message) return std::unexpected(std::move(conflict_message).error());
  BufferTriple details;
  // Details exist only after a pull. A pull that replayed and quarantined nothing still gets a
  // buffer of 20 bytes: the 4-byte tag and two zero counts of 8 bytes each.
  if (outcome.code == AutoSyncOutcomeCode::Pulled) {
    auto buffer = allocate_buffer(encode_pull_details(outcome.first_details,
                                                      outcome.second_details));
    if (!buffer) return std::unexpected(std::move(buffer).error());
    allocated.push_back(*buffer);
    details = *buffer;
  }

  const SyncPolicy& policy = status.policy;
  record.mode = policy.paused() ? 2 : 1;
  // Record states start at 1, so enum value 0 is stored as 1. The driver's accepted range of 1 to
  // 9 therefore corresponds to enum values 0 to 8, and reordering the enum changes what hosts
  // read.
  record.state = static_cast<std::uint32_t>(status.state) + 1;
  // The flag separates "due now" (flag 1, delay 0) from "nothing scheduled" (flag 0, delay 0),
  // which the delay alone cannot.
  record.due_present = status.due_ms ? 1 : 0;
  record.due_in_ms = status.due_ms.value_or(0);
  record.conflict_revision_present = conflict_revision ? 1 : 0;
  if (conflict_revision) write_digest(record.conflict_revision, *conflict_revision);
  record.consecutive_failures = status.consecutive_failures;
  record.outbound_debounce_ms = policy.outbound_debounce_ms();
  record.active_pull_interval_ms = policy.active_pull_interval_ms();
  record.idle_pull_interval_ms = policy.idle_pull_interval_ms();
  record.initial_retry_interval_ms = policy.initial_retry_interval_ms();
  record.maximum_retry_interval_ms = policy.maximum_retry_interval_ms();
  // The driver treats this number as its generation, so it has to change exactly when a cycle
  // starts.
  record.cycles_started = status.attempts;
  record.completions_kind0 = status.published_count;
  record.completions_kind1 = status.pulled_count;
  record.completions_kind2 = status.unchanged_count;
  record.conflicts_observed = status.conflicts;
  record.retryable_failures = status.failures;
  record.terminal_failures = status.stops;
  // The no-error marker is tested before the cast, since it does not stand for an `ErrorKind`; it
  // is reported as status 0.
  record.last_failure_status =
      status.last_error_kind == AutoSyncScheduler::kNoErrorKind
          ? 0
          : error_kind_status(static_cast<ErrorKind>(status.last_error_kind));
  record.last_failure_message = as_record(*error_message);
  record.conflict_detail = as_record(*conflict_message);
  record.last_outcome_kind = static_cast<std::uint32_t>(outcome.code);
  record.last_outcome_revision_present = outcome.revision ? 1 : 0;
  if (outcome.revision) write_digest(record.last_outcome_revision, *outcome.revision);
  record.pull_first_count = outcome.first_details.size();
  record.pull_second_count = outcome.second_details.size();
  record.pull_details = as_record(details);
  return record;
}

// The scheduler snapshot, then the last outcome, under their locks one after the other, and the
// record built from them.
Result<AutoSyncStatusV1> session_status_record(AbiSession& session) {
  // Both lambdas return copies, so the buffers are allocated and the record is filled after the
  // two locks are released.
  auto status = session.with_auto_sync(
      [](AutoSyncScheduler& scheduler) { return scheduler.status(); });
  if (!status) return std::unexpected(std::move(status).error());
  auto outcome = session.with_auto_sync_outcome(
      [](LastAutoSyncOutcome& last) { return last; });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return abi_auto_sync_status(*status, *outcome);
}

// ---- The exports --------------------------------------------------------------------------------

Status set_session_sync_policy(std::uint64_t token, const SyncPolicyV1* record) {
  // The record is parsed before the token is looked up, so a bad policy is reported even for an
  // unknown session.
  auto policy = parse_sync_policy(record);
  if (!policy) return std::unexpected(std::move(policy).error());
  // The call that ran the host's callback may hold the locks this one takes.
  QM_TRY_STATUS(refuse_callback_reentry());
  auto session = lookup_session(token);
  if (!session) return std::unexpected(std::move(session).error());
  // No lease and no slot lock: a policy is accepted while another call runs on the session.
  QM_TRY_STATUS((*session)->ensure_open());
  return (*session)->with_auto_sync(
      [&](AutoSyncScheduler& scheduler) { scheduler.set_policy(*policy); });
}

// Unlike the policy and drive calls, this one does not refuse to run inside a host callback. `out`
// receives the record only once it is complete, and the caller then owns the buffers it names and
// releases them by token.
Status auto_sync_status(std::uint64_t token, AutoSyncStatusV1* out, std::uint32_t out_size) {
  QM_TRY_STATUS(prepare_output(out, out_size, kStatusLabel));
  auto session = lookup_session(token);
  if (!session) return std::unexpected(std::move(session).error());
  auto record = session_status_record(**session);
  if (!record) return std::unexpected(std::move(record).error());
  *out = *record;
  return {};
}

// The cycle's outcome, whatever happened inside it.
AutoSyncCycleOutcome run_captured_cycle(std::uint64_t token) {
  // The scheduler has already counted a started attempt, so every path must yield a completion for
  // `finish`. Returned errors are classified and exceptions become a panicked attempt; nothing
  // thrown by the cycle gets past this function.
  try {
    if (auto* probe = cycle_probe.load(std::memory_order_acquire)) probe();
    auto outcome = run_auto_sync_cycle(token);
    if (outcome) return std::move(*outcome);
    return AutoSyncCycleOutcome{{}, {}, classify_failed_attempt(outcome.error()), std::nullopt};
  } catch (...) {
    return AutoSyncCycleOutcome{{}, {}, panicked_attempt(), std::nullopt};
  }
}

Status drive_auto_sync(std::uint64_t token, std::uint64_t elapsed_ms, AutoSyncStatusV1* out,
                       std::uint32_t out_size) {
  QM_TRY_STATUS(prepare_output(out, out_size, kStatusLabel));
  // A cycle takes the slot lock, a lease and exchange locks that the call which ran the host's
  // callback may hold.
  QM_TRY_STATUS(refuse_callback_reentry());
  auto session = lookup_session(token);
  if (!session) return std::unexpected(std::move(session).error());
  AbiSession& entry = **session;

  // A false answer means that no cycle runs now, and the call simply returns the current status.
  // The scheduler is locked for this step alone, so other calls can read it while the cycle runs.
  auto started = entry.with_auto_sync(
      [&](AutoSyncScheduler& scheduler) { return scheduler.start_attempt(elapsed_ms); });
  if (!started) return std::unexpected(std::move(started).error());
  if (*started) {
    step_counts::Cycle counted;
    AutoSyncCycleOutcome outcome = run_captured_cycle(token);
    counted.ended(outcome.completion.kind.index());
    // Taken before `finish`, because `last` reads the completion that is moved into the scheduler
    // there.
    LastAutoSyncOutcome last = outcome.last();
    QM_TRY_STATUS(entry.with_auto_sync([&](AutoSyncScheduler& scheduler) {
      scheduler.finish(std::move(outcome.completion));
    }));
    QM_TRY_STATUS(entry.with_auto_sync_outcome(
        [&](LastAutoSyncOutcome& stored) { stored = std::move(last); }));
  }
  // Reached whether or not a cycle ran. A cycle that failed still makes the export succeed, and
  // the host learns of the failure from the record.
  auto record = session_status_record(entry);
  if (!record) return std::unexpected(std::move(record).error());
  *out = *record;
  return {};
}

}  // namespace

// Seven completions map onto fewer codes: indexes 4 (retried) and 6 (stopped) both give `Failed`.
// The assertion catches an added or removed alternative but not a reordered one, so the table must
// be kept in step by hand.
LastAutoSyncOutcome AutoSyncCycleOutcome::last() const {
  // Indexed by the completion's alternative: published, pulled, up to date, deferred, retried,
  // conflict, stopped.
  static constexpr std::array<AutoSyncOutcomeCode, 7> kCodes = {
      AutoSyncOutcomeCode::Published, AutoSyncOutcomeCode::Pulled,
      AutoSyncOutcomeCode::UpToDate,  AutoSyncOutcomeCode::Deferred,
      AutoSyncOutcomeCode::Failed,    AutoSyncOutcomeCode::Conflict,
      AutoSyncOutcomeCode::Failed,
  };
  static_assert(std::variant_size_v<AutoSyncCompletion::Kind> == kCodes.size());
  return LastAutoSyncOutcome{first_details, second_details, revision,
                             kCodes[completion.kind.index()]};
}

// Performs at most one kind of work per cycle: record a held publication, publish new changes, or
// pull. An error returned here is turned into a completion by `run_captured_cycle`.
Result<AutoSyncCycleOutcome> run_auto_sync_cycle(std::uint64_t token) {
  auto session = lookup_session(token);
  if (!session) return std::unexpected(std::move(session).error());
  AbiSession& entry = **session;
  auto exchange = checked_exchange(entry);
  if (!exchange) return std::unexpected(std::move(exchange).error());

  // A publication an earlier apply left held is recorded before anything new is prepared; without
  // one, nothing holds the connections for it.
  auto recorded = entry.with_session_mut([](QuillmereSessionRuntime& runtime) -> Result<bool> {
    if (!runtime.holds_publication()) return false;
    return runtime.record_held_publication();
  });
  if (!recorded) return std::unexpected(std::move(recorded).error());
  // Recording the held publication is the whole cycle. Commits made since then show up in the
  // `Published` flag and wait for a later cycle.
  if (*recorded) {
    auto status = branch_status(entry);
    if (!status) return std::unexpected(std::move(status).error());
    return published(*status);
  }

  // An empty result means there is nothing to publish, and only then is the remote head read.
  auto prepared = entry.with_session_mut(
      [](QuillmereSessionRuntime& runtime) { return runtime.prepare_sync(std::nullopt); });
  if (!prepared) return std::unexpected(std::move(prepared).error());
  if (*prepared) return publish(entry, **exchange, **prepared);

  auto status = branch_status(entry);
  if (!status) return std::unexpected(std::move(status).error());
  // The lock ends with the lambda, which matters because `pull` locks the same exchange again.
  auto head = [&]() -> Result<std::optional<Digest>> {
    auto locked = (*exchange)->lock_open();
    if (!locked) return std::unexpected(std::move(locked).error());
    return locked->context()->current_head_revision();
  }();
  if (!head) return std::unexpected(std::move(head).error());
  // Without a remote head there is nothing to pull, so the branch's own base is reported as the
  // unchanged revision.
  if (!*head) return ended(AutoSyncCompletion::Unchanged{}, status->base_revision);
  if (status->base_revision == **head) return ended(AutoSyncCompletion::Unchanged{}, **head);
  if (has_local_changes(*status)) return pending_conflict(**head);
  return pull(entry, **exchange, **head);
}

// All or nothing: on success the tokens pass to the caller inside the record, and on failure every
// buffer allocated on the way is discarded.
Result<AutoSyncStatusV1> abi_auto_sync_status(const AutoSyncStatus& status,
                                              const LastAutoSyncOutcome& outcome) {
  std::vector<BufferTriple> allocated;
  auto record = fill_status(status, outcome, allocated);
  if (!record) discard_buffers(allocated);
  return record;
}

// A four-byte tag, then the two lists in order. With "ab" in the first list and an empty second
// one, the result is 4 + 18 + 8 = 30 bytes.
std::vector<std::uint8_t> encode_pull_details(const std::vector<std::string>& first,
                                              const std::vector<std::string>& second) {
  std::vector<std::uint8_t> out = {'B', 'R', 'A', '1'};
  put_list(out, first);
  put_list(out, second);
  return out;
}

// Passing null removes the probe. The release store pairs with the acquire load in
// `run_captured_cycle`, so whatever the test wrote before installing the probe is visible to it.
void set_auto_sync_cycle_probe_for_testing(void (*probe)()) {
  cycle_probe.store(probe, std::memory_order_release);
}

}  // namespace quillmere

using quillmere::AutoSyncStatusV1;
using quillmere::ErrorV1;
using quillmere::run_export;
using quillmere::SyncPolicyV1;

extern "C" {

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_set_sync_policy_v1(
    uint64_t session, const SyncPolicyV1* policy, ErrorV1* error) {
  return run_export(error, [&] { return quillmere::set_session_sync_policy(session, policy); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_auto_sync_status_v1(
    uint64_t session, AutoSyncStatusV1* out, uint32_t out_size, ErrorV1* error) {
  return run_export(error, [&] { return quillmere::auto_sync_status(session, out, out_size); });
}

// `elapsed_ms` goes to the scheduler unchanged, and the checks of `out` and `out_size` run inside
// the lambda, so their failures reach `error` by the same route as the others.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_drive_auto_sync_v1(
    uint64_t session, uint64_t elapsed_ms, AutoSyncStatusV1* out, uint32_t out_size,
    ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::drive_auto_sync(session, elapsed_ms, out, out_size);
  });
}

}  // extern "C"
