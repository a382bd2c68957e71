// Replay on a connection: the state as the replay runner's port, the execution of one recipe under
// capture with its settings, commit guard and outcome checks, one replay run with the connection's
// own settings restored afterwards, the resumption of an interrupted replay and the suspension of
// a connection while a replay is incomplete.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "captured_execution.hpp"
#include "database_owner_jobs.hpp"
#include "owner_session_state.hpp"
#include "replay_runner.hpp"

namespace quillmere {

namespace {

using owner::not_attached;

std::optional<std::int32_t> primary_code(const QuillmereRuntimeError& error) {
  if (const auto* detail = std::get_if<SqliteDetail>(&error.detail())) return detail->primary_code;
  return std::nullopt;
}

// A settings statement may also meet a damaged database image, which a later run may not.
bool transient_settings_code(std::int32_t primary) {
  return primary == 11 || environmental_sqlite_code(primary);  // 11: SQLITE_CORRUPT
}

// A failure the recipe itself may have recorded: a SQLite error that is not transient.
bool recipe_failure(const QuillmereRuntimeError& error) {
  if (error.kind() != ErrorKind::Sqlite) return false;
  const std::optional<std::int32_t> primary = primary_code(error);
  return !primary || !environmental_sqlite_code(*primary);
}

// Arms or disarms the connection's commit guard and legacy recording for one statement.
void guard_statement(SqliteConnection& connection, bool guard, bool legacy) {
  connection.hook_state().replay_guard = guard;
  connection.set_legacy_replay(legacy);
}

}  // namespace

// ---- The port's branch side -------------------------------------------------------------------

Result<std::optional<RebaseState>> SqliteSessionState::rebase_state() {
  return storage_.branch_read(database_owner_jobs::rebase_state());
}

Result<std::optional<ReplayItem>> SqliteSessionState::next_replay() {
  return storage_.branch_read(database_owner_jobs::next_replay());
}

Result<bool> SqliteSessionState::has_pending_transaction(const TransactionId& transaction_id) {
  return storage_.branch_read(database_owner_jobs::has_pending_transaction(transaction_id));
}

Result<TransactionId> SqliteSessionState::complete_replay_commit() {
  return storage_.branch_call(database_owner_jobs::complete_replay_commit());
}

Result<TransactionId> SqliteSessionState::satisfy_replay_without_commit() {
  return storage_.branch_call(database_owner_jobs::satisfy_replay_without_commit());
}

Result<QuarantineRecord> SqliteSessionState::quarantine_replay(bool has_sqlite_code,
                                                               std::uint32_t sqlite_extended_code,
                                                               std::string_view error_name,
                                                               std::string_view error_message) {
  const std::optional<std::int32_t> code =
      has_sqlite_code ? std::optional<std::int32_t>(static_cast<std::int32_t>(sqlite_extended_code))
                      : std::nullopt;
  return storage_.branch_call(database_owner_jobs::quarantine_replay(code, std::string(error_name),
                                                                     std::string(error_message)));
}

// ---- Execution --------------------------------------------------------------------------------

Result<bool> SqliteSessionState::execute_replay(const Recipe& recipe) {
  if (recipe.context()) {
    return fail(ErrorKind::ReplayMismatch, "unreplayable connection context: {}",
                *recipe.context());
  }
  if (const auto& outcomes = recipe.outcomes()) {
    for (std::size_t i = 0; i < outcomes->size(); ++i) {
      const StatementOutcome& outcome = (*outcomes)[i];
      if (std::holds_alternative<StatementOutcome::NonReplayable>(outcome.value)) {
        return fail(ErrorKind::ReplayMismatch, "statement {}: expected={}; actual=not executed", i,
                    outcome.debug_string());
      }
    }
  }
  // Checked before SQLite is reopened for the recipe: without a capture nothing it commits could
  // become a local commit, and the reopen would only fail for want of a capture VFS.
  if (!storage_.captured()) {
    return fail(ErrorKind::ContractViolation, "durable replay requires captured SQLite I/O");
  }
  QM_TRY_STATUS(adopt_recipe_settings(recipe));
  owned_settings_active_ = false;

  std::vector<SqliteBindings> bindings;
  bindings.reserve(recipe.statements().size());
  for (const Statement& statement : recipe.statements()) {
    auto decoded = decode_bindings(statement.params);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    bindings.push_back(std::move(*decoded));
  }
  auto transaction_id = TransactionId::parse(recipe.transaction_id());
  if (!transaction_id) return fail(ErrorKind::Integrity, "replay transaction ID is invalid");
  const auto arm = [&](auto& vfs) {
    return vfs.capture_mut().arm_transaction_id(std::move(transaction_id).value());
  };
  if (RegisteredWalVfs* wal = storage_.wal()) {
    QM_TRY_STATUS(arm(*wal));
  } else if (RegisteredRollbackVfs* rollback = storage_.rollback()) {
    QM_TRY_STATUS(arm(*rollback));
  }

  const Status ran = run_replay_statements(recipe, bindings);
  if (!connection_) return fail(not_attached());
  if (ran) {
    auto rolled_back = roll_back_replay();
    if (!rolled_back) {
      return fail(ErrorKind::InternalFailure, "incomplete replay rollback failed: {}",
                  rolled_back.error().message());
    }
    return *rolled_back;
  }
  if (auto rolled_back = roll_back_replay(); !rolled_back) {
    return fail(ErrorKind::InternalFailure, "replay rollback failed after {}: {}",
                ran.error().message(), rolled_back.error().message());
  }
  return std::unexpected(ran.error());
}

Status SqliteSessionState::adopt_recipe_settings(const Recipe& recipe) {
  if (connection_ && !connection_->context_note() &&
      connection_->rendered_settings() == recipe.settings()) {
    return {};
  }
  QM_TRY_STATUS(close_connection_only());
  QM_TRY_STATUS(open_captured_connection_under({}));
  if (Status applied = apply_connection_settings(recipe.settings()); !applied) {
    const QuillmereRuntimeError& error = applied.error();
    const std::optional<std::int32_t> primary = primary_code(error);
    if (error.kind() == ErrorKind::Sqlite && (!primary || !transient_settings_code(*primary))) {
      return fail(ErrorKind::ReplayMismatch, "replay could not apply the recipe's settings: {}",
                  error.message());
    }
    return applied;
  }
  if (connection_ && connection_->rendered_settings() != recipe.settings()) {
    return fail(ErrorKind::ReplayMismatch,
                "replay connection did not reproduce the recipe's settings");
  }
  return {};
}

Status SqliteSessionState::run_replay_statements(const Recipe& recipe,
                                                 const std::vector<SqliteBindings>& bindings) {
  const std::vector<Statement>& statements = recipe.statements();
  const std::optional<std::vector<StatementOutcome>>& outcomes = recipe.outcomes();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!connection_) return fail(not_attached());
    SqliteConnection& connection = *connection_;
    const bool last = i + 1 == statements.size();
    // A commit before the recipe's last statement would make a transaction the recipe never
    // committed; the guard vetoes it and remembers doing so.
    guard_statement(connection, !last, !recipe.is_checked());
    Result<SqliteRows> ran =
        owner::execute_through(connection, storage_, statements[i].sql, bindings[i]);
    guard_statement(connection, false, false);
    if (last) {
      if (!ran) return std::unexpected(std::move(ran).error());
      break;
    }
    if (!ran && !recipe_failure(ran.error())) return std::unexpected(std::move(ran).error());

    const ExecutionObservation& observation = connection.observation();
    std::optional<StatementOutcome> expected;
    bool reproduced = false;
    if (outcomes) {
      expected = (*outcomes)[i];
      const auto* observed = std::get_if<StatementOutcome::Observed>(&expected->value);
      reproduced = observed != nullptr && observed->observation == observation;
    } else {
      reproduced = ran.has_value();
    }
    const bool guard_tripped = connection.hook_state().guard_refused_commit;
    if (reproduced && !guard_tripped && !connection.uncertainty().description()) {
      auto inside = connection.in_transaction();
      if (!inside) return std::unexpected(std::move(inside).error());
      reproduced = *inside;
    } else {
      reproduced = false;
    }
    if (!reproduced) {
      return fail(ErrorKind::ReplayMismatch,
                  "statement {}: expected={}; actual={}; commit_guard={}", i,
                  expected ? expected->debug_string() : std::string("none"),
                  observation.debug_string(), guard_tripped);
    }
  }
  return {};
}

Result<bool> SqliteSessionState::roll_back_replay() {
  if (!connection_) return fail(not_attached());
  auto inside = connection_->in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  if (!*inside && !storage_.capture_active()) return false;
  QM_TRY_STATUS(owner::rollback_active_connection(*connection_, storage_));
  return true;
}

// ---- Runs ---------------------------------------------------------------------------------------

Result<RebaseResult> SqliteSessionState::run_replay(
    const std::vector<TransactionId>& published_transaction_ids, bool connections_reset) {
  std::optional<std::vector<std::string>> own_settings;
  if (owned_settings_active_ && connection_) own_settings = connection_->rendered_settings();

  Result<RebaseResult> result =
      ReplayRunner::run(*this, published_transaction_ids, connections_reset);

  if (own_settings) {
    // A replayed statement may have changed a setting of SQLite's own connection.
    if (owned_settings_active_ && connection_ &&
        connection_->rendered_settings() != *own_settings) {
      owned_settings_active_ = false;
    }
    connection_settings_ = std::move(*own_settings);
  }
  if (!owned_settings_active_ && connection_) {
    bool reopen = result.has_value();
    if (!reopen) {
      // While the replay is incomplete the connection keeps the recipe's settings: the
      // suspension that follows closes it, and the reattachment replays on.
      auto replaying = storage_.branch_read(database_owner_jobs::replay_in_progress());
      reopen = replaying && !*replaying;
    }
    if (reopen && close_connection_only()) (void)open_captured_connection();
  }
  return result;
}

Status SqliteSessionState::resume_active_replay() {
  auto replaying = storage_.branch_read(database_owner_jobs::replay_in_progress());
  if (!replaying) return std::unexpected(std::move(replaying).error());
  if (!*replaying) return {};
  auto ran = run_replay({}, false);
  if (!ran) return std::unexpected(std::move(ran).error());
  return {};
}

Status SqliteSessionState::suspend_for_incomplete_replay(
    std::shared_ptr<SqliteMaterializationLock> lock) {
  if (read_only_ || !attached()) return {};
  auto replaying = storage_.branch_read(database_owner_jobs::replay_in_progress());
  // A replay whose state cannot be read counts as incomplete: nothing may run on a half-replayed
  // branch.
  if (replaying && !*replaying) return {};

  Status result;
  // A soft checkpoint already queued finds itself stale.
  if (checkpoint_runtime_) result = checkpoint_runtime_->retire_commands();
  if (result) result = close_connection_only();
  if (connection_) {
    attachment_ = AttachmentBroken{};
  } else {
    attachment_ = AttachmentSuspended{std::move(lock)};
  }
  return result;
}

Status SqliteSessionState::reopen_if_closed() {
  if (!std::holds_alternative<AttachmentClosed>(attachment_)) return {};
  return open_captured_connection();
}

}  // namespace quillmere
