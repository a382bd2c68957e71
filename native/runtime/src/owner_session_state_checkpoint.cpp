// The WAL checkpoint policy of a connection. SQLite never checkpoints on its own here (the profile
// turns automatic checkpoints off), so the state copies the WAL back into the main file and
// truncates it: before a writing statement once the WAL reached the forced threshold, in a
// maintenance job it queues for itself once a statement left the WAL at or above the soft limit,
// and when the host asks. A checkpoint changes no data and makes no local commit; its page writes
// are verified by the WAL capture. The command generation lets a queued soft job see that a later
// checkpoint, a close or a suspension already took its place.
#include <fmt/format.h>

#include <utility>
#include <variant>

#include "captured_execution.hpp"
#include "owner_session_state.hpp"

namespace quillmere {

namespace {

using owner::not_attached;

QuillmereRuntimeError wal_only() {
  return QuillmereRuntimeError(ErrorKind::ContractViolation,
                               "checkpoint is available only in WAL mode");
}

QuillmereRuntimeError open_transaction() {
  return QuillmereRuntimeError(ErrorKind::ContractViolation,
                               "checkpoint requires no open transaction");
}

// Another connection's read transaction keeps the WAL in use: the statement goes on and a later
// checkpoint tries again.
bool sqlite_busy(const QuillmereRuntimeError& error) {
  const auto* detail = std::get_if<SqliteDetail>(&error.detail());
  return detail != nullptr && detail->primary_code == SQLITE_BUSY;
}

}  // namespace

// ---- Measurements -------------------------------------------------------------------------------

Result<std::uint64_t> SqliteSessionState::wal_bytes() {
  if (std::holds_alternative<AttachmentPending>(attachment_)) return 0;
  if (RegisteredWalVfs* wal = storage_.wal()) return wal->capture().wal_bytes();
  return fail(ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture");
}

Result<bool> SqliteSessionState::checkpoint_quiescent() {
  if (!connection_) return fail(not_attached());
  auto inside = connection_->in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  return !*inside && !storage_.capture_active();
}

// ---- Checkpoints --------------------------------------------------------------------------------

Result<CheckpointReport> SqliteSessionState::run_checkpoint_once() {
  if (!connection_) return fail(not_attached());
  RegisteredWalVfs* wal = storage_.wal();
  if (wal == nullptr) return fail(wal_only());
  return checkpointer_->run(*connection_, *wal);
}

Result<WalCheckpointFrames> SqliteSessionState::run_policy_checkpoint() {
  auto before = wal_bytes();
  if (!before) return std::unexpected(std::move(before).error());
  auto report = run_checkpoint_once();
  if (!report) {
    // At the counter's limit the failure still reaches the caller; only the count is lost.
    if (checkpoint_runtime_) (void)checkpoint_runtime_->record_failure();
    return std::unexpected(std::move(report).error());
  }
  auto after = wal_bytes();
  if (!after) return std::unexpected(std::move(after).error());
  if (!checkpoint_runtime_) {
    return fail(ErrorKind::InternalFailure, "policy checkpoint has no runtime");
  }
  QM_TRY_STATUS(checkpoint_runtime_->complete(report->verified_pages, *before, *after));
  return report->frames;
}

Result<WalCheckpointFrames> SqliteSessionState::checkpoint_manual() {
  return with_prefetch_foreground([](SqliteSessionState& state) -> Result<WalCheckpointFrames> {
    QM_TRY_STATUS(state.require_prefetch_healthy());
    if (state.read_only_) {
      return fail(ErrorKind::ReadOnlyRevision,
                  "exact-revision session cannot mutate local publication state");
    }
    if (state.storage_.wal() == nullptr) return fail(wal_only());
    auto quiescent = state.checkpoint_quiescent();
    if (!quiescent) return std::unexpected(std::move(quiescent).error());
    if (!*quiescent) return fail(open_transaction());
    if (!state.checkpoint_runtime_) {
      auto report = state.run_checkpoint_once();
      if (!report) return std::unexpected(std::move(report).error());
      return report->frames;
    }
    QM_TRY_STATUS(state.checkpoint_runtime_->begin_manual());
    return state.run_policy_checkpoint();
  });
}

// ---- Around a statement -------------------------------------------------------------------------

Result<bool> SqliteSessionState::statement_reads_only(std::string_view sql,
                                                      const SqliteBindings& bindings) {
  const auto readonly = [](SqliteConnection& connection, std::string_view text) {
    return connection.statement_readonly(text);
  };
  if (RegisteredWalVfs* wal = storage_.wal()) {
    return metadata_captured_with(*connection_, *wal, sql, bindings, readonly);
  }
  if (RegisteredRollbackVfs* rollback = storage_.rollback()) {
    return metadata_captured_with(*connection_, *rollback, sql, bindings, readonly);
  }
  return connection_->statement_readonly(sql);
}

Status SqliteSessionState::checkpoint_before_statement(std::string_view sql,
                                                       const SqliteBindings& bindings) {
  if (!checkpoint_runtime_) return {};
  // Inside a transaction nothing is checkpointed, so the WAL's size, read under the database's
  // lock, is not needed. Asked first only where reading the size cannot fail, so that the
  // refusals keep their order.
  const bool wal_size_readable =
      std::holds_alternative<AttachmentPending>(attachment_) || storage_.wal() != nullptr;
  if (wal_size_readable) {
    if (auto quiescent = checkpoint_quiescent(); quiescent && !*quiescent) return {};
  }
  auto wal = wal_bytes();
  if (!wal) return std::unexpected(std::move(wal).error());
  auto quiescent = checkpoint_quiescent();
  if (!quiescent) return std::unexpected(std::move(quiescent).error());
  if (!*quiescent || *wal < checkpoint_runtime_->forced_threshold()) return {};
  if (!connection_) return fail(not_attached());

  auto reads_only = statement_reads_only(sql, bindings);
  if (!reads_only) return std::unexpected(std::move(reads_only).error());
  // A read-only BEGIN still opens a transaction that may write.
  if (*reads_only && transaction_command(sql) != TransactionCommand::Begin) return {};

  auto started = checkpoint_runtime_->begin_forced_checkpoint(*wal, true);
  if (!started) return std::unexpected(std::move(started).error());
  if (!*started) return {};
  auto checkpointed = run_policy_checkpoint();
  if (checkpointed || sqlite_busy(checkpointed.error())) return {};
  QuillmereRuntimeError failure = std::move(checkpointed).error();
  // The connection's context is no longer what replay of its later statements would reproduce.
  if (connection_) {
    connection_->note_context_if_absent(fmt::format("checkpoint failed after preparing {}: {}",
                                                    captured_execution::quoted_sql(sql),
                                                    failure.message()));
  }
  return fail(std::move(failure));
}

Status SqliteSessionState::observe_checkpoint_safe_point(bool committed) {
  if (!checkpoint_runtime_) return {};
  const bool pending_on_entry = checkpoint_runtime_->soft_scheduled();
  auto wal = wal_bytes();
  if (!wal) return std::unexpected(std::move(wal).error());
  auto quiescent = checkpoint_quiescent();
  if (!quiescent) return std::unexpected(std::move(quiescent).error());

  CheckpointRuntime& runtime = *checkpoint_runtime_;
  const bool above = *wal >= runtime.soft_limit();
  // A statement that committed nothing cannot have grown the WAL: over the limit, it leaves the
  // flag as the last commit or checkpoint set it.
  if (committed || !above) runtime.set_checkpoint_wanted(above);
  if (pending_on_entry || !*quiescent || !runtime.checkpoint_wanted()) return {};

  runtime.set_soft_scheduled(true);
  const std::uint64_t generation = runtime.command_generation();
  QM_TRY_STATUS(queue_soft_checkpoint(generation));
  if (!runtime.soft_scheduled()) return {};
  return runtime.soft_submitted(generation);
}

Status SqliteSessionState::queue_soft_checkpoint(std::uint64_t generation) {
  if (!queue_ || !queue_->is_owner()) {
    checkpoint_runtime_->set_soft_scheduled(false);
    return std::unexpected(owner_errors::internal_maintenance_off_owner());
  }
  // Behind every foreground job already queued, and behind any that arrives before it runs.
  const Status queued = queue_->submit_internal_maintenance(
      [generation](SqliteSessionState& state) { state.run_soft_checkpoint(generation); });
  // An owner shutting down drops its maintenance lane anyway: nothing to schedule.
  if (!queued) checkpoint_runtime_->set_soft_scheduled(false);
  return {};
}

void SqliteSessionState::run_soft_checkpoint(std::uint64_t generation) {
  auto wal = wal_bytes();
  if (!wal) return;
  auto quiescent = checkpoint_quiescent();
  if (!quiescent || !checkpoint_runtime_) return;
  CheckpointRuntime& runtime = *checkpoint_runtime_;
  if (generation != runtime.command_generation()) {
    (void)runtime.record_stale_command();
    return;
  }
  runtime.set_soft_scheduled(false);
  if (!*quiescent || !runtime.checkpoint_wanted()) return;
  if (*wal < runtime.soft_limit()) {
    runtime.set_checkpoint_wanted(false);
    return;
  }
  (void)run_policy_checkpoint();
}

}  // namespace quillmere
