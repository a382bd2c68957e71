/*
 * Plays the branch's side of a replay in memory. Recipes enter through enqueue, the runner sees
 * the head through next_replay and has it run by the executor, and then completes, satisfies or
 * quarantines it, which removes it from the queue. The commit log ties the steps together:
 * SqliteReplayExecutor appends what the capture recorded, and complete_first checks the head
 * against it.
 */
#include "scripted_replay_port.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "captured_execution.hpp"
#include "sql.hpp"

namespace quillmere::testing {

// The call is logged before the hook can refuse it, so failed operations appear in calls() too.
// The log gets the text with arguments, the hook only the bare operation name.
std::optional<QuillmereRuntimeError> ScriptedReplayPort::enter(std::string call,
                                                               std::string_view operation) {
  calls_.push_back(std::move(call));
  if (before) return before(operation);
  return std::nullopt;
}

// Numbers are not reused when entries leave: two recipes queued first get 1 and 2, and one queued
// later gets 3 even if the queue has emptied.
void ScriptedReplayPort::enqueue(std::vector<Recipe> recipes) {
  for (Recipe& recipe : recipes) queue.push_back(ReplayItem{std::move(recipe), next_sequence_++});
}

Result<std::optional<RebaseState>> ScriptedReplayPort::rebase_state() {
  if (auto error = enter("rebase_state", "rebase_state")) return fail(std::move(*error));
  return state;
}

// Gives a copy and leaves the entry queued, so repeated calls give the same head until it is
// completed, satisfied or quarantined.
Result<std::optional<ReplayItem>> ScriptedReplayPort::next_replay() {
  if (auto error = enter("next_replay", "next_replay")) return fail(std::move(*error));
  if (queue.empty()) return std::optional<ReplayItem>();
  return std::optional<ReplayItem>(queue.front());
}

Result<bool> ScriptedReplayPort::has_pending_transaction(const TransactionId& transaction_id) {
  if (auto error = enter(fmt::format("has_pending_transaction({})", transaction_id.text()),
                         "has_pending_transaction")) {
    return fail(std::move(*error));
  }
  return std::any_of(commit_log.begin(), commit_log.end(), [&](const Recipe& recipe) {
    return recipe.transaction_id() == transaction_id.text();
  });
}

Result<bool> ScriptedReplayPort::execute_replay(const Recipe& recipe) {
  if (auto error =
          enter(fmt::format("execute_replay({})", recipe.transaction_id()), "execute_replay")) {
    return fail(std::move(*error));
  }
  if (!executor) return fail(ErrorKind::InternalFailure, "the test scripted no execution");
  return executor(recipe);
}

// Every check comes before the first change, so a refusal leaves the queue and state as they were.
// With `committed`, the log must hold the head's identifier exactly once; without it, not at all.
// If the log holds tx-1 once and the head is an equal tx-1 recipe, completing pops it, while
// satisfying is refused.
Result<TransactionId> ScriptedReplayPort::complete_first(bool committed) {
  if (!state || state->phase != RebasePhase::Replaying || queue.empty()) {
    return fail(ErrorKind::ContractViolation, "no replay transaction is awaiting completion");
  }
  const Recipe& head = queue.front().recipe;
  auto id = TransactionId::parse(head.transaction_id());
  if (!id) return fail(ErrorKind::Integrity, "replay transaction ID is invalid");
  const auto matching = std::count_if(commit_log.begin(), commit_log.end(), [&](const Recipe& r) {
    return r.transaction_id() == head.transaction_id();
  });
  if (committed) {
    const auto commit = std::find_if(commit_log.begin(), commit_log.end(), [&](const Recipe& r) {
      return r.transaction_id() == head.transaction_id();
    });
    // The count is tested first, so `commit` is dereferenced only when a match exists.
    if (matching != 1 || *commit != head) {
      return fail(ErrorKind::ContractViolation, "replay did not produce its expected commit");
    }
  } else if (matching != 0) {
    return fail(ErrorKind::ContractViolation, "satisfied replay unexpectedly produced a commit");
  }
  queue.pop_front();
  if (queue.empty()) state.reset();
  return std::move(id).value();
}

Result<TransactionId> ScriptedReplayPort::complete_replay_commit() {
  if (auto error = enter("complete_replay_commit", "complete_replay_commit")) {
    return fail(std::move(*error));
  }
  return complete_first(true);
}

Result<TransactionId> ScriptedReplayPort::satisfy_replay_without_commit() {
  if (auto error = enter("satisfy_replay_without_commit", "satisfy_replay_without_commit")) {
    return fail(std::move(*error));
  }
  return complete_first(false);
}

Result<QuarantineRecord> ScriptedReplayPort::quarantine_replay(bool has_sqlite_code,
                                                               std::uint32_t sqlite_extended_code,
                                                               std::string_view error_name,
                                                               std::string_view error_message) {
  if (auto error = enter(fmt::format("quarantine_replay({})", error_name), "quarantine_replay")) {
    return fail(std::move(*error));
  }
  if (queue.empty()) {
    return fail(ErrorKind::ContractViolation, "no replay transaction can be quarantined");
  }
  // The record copies the recipe before the pop destroys the queue entry. Without a SQLite code
  // the number passed in is ignored and error_code stays empty.
  QuarantineRecord record{
      .recipe = queue.front().recipe,
      .error_name = std::string(error_name),
      .error_message = std::string(error_message),
      .error_code = has_sqlite_code ? std::optional<std::int32_t>(
                                          static_cast<std::int32_t>(sqlite_extended_code))
                                    : std::nullopt,
      .sequence = next_quarantine_sequence++,
  };
  queue.pop_front();
  if (queue.empty()) state.reset();
  quarantine.push_back(record);
  return record;
}

// Only commits captured during this run are appended: if the capture held 3 before and 4 after,
// just the one at index 3 is added. Adding older ones again would break the single match
// complete_first requires. Commits are logged even when the run fails.
Result<bool> SqliteReplayExecutor::operator()(const Recipe& recipe) {
  const std::size_t known = vfs_.capture().commits().size();
  Result<bool> result = run(recipe);
  const auto& commits = vfs_.capture().commits();
  port_.commit_log.insert(port_.commit_log.end(),
                          commits.begin() + static_cast<std::ptrdiff_t>(known), commits.end());
  return result;
}

Result<bool> SqliteReplayExecutor::run(const Recipe& recipe) {
  if (connection_.rendered_settings() != recipe.settings()) {
    for (const std::string& setting : recipe.settings()) {
      if (auto applied = connection_.execute(setting, SqliteBindings::positional()); !applied) {
        return std::unexpected(std::move(applied).error());
      }
    }
    if (connection_.rendered_settings() != recipe.settings()) {
      return fail(ErrorKind::ReplayMismatch,
                  "replay connection did not reproduce the recipe's settings");
    }
  }
  auto id = TransactionId::parse(recipe.transaction_id());
  if (!id) return fail(ErrorKind::Integrity, "replay transaction ID is invalid");
  // Armed before the first statement, since complete_first looks the commit up by the recipe's
  // identifier.
  QM_TRY_STATUS(vfs_.capture_mut().arm_transaction_id(std::move(id).value()));

  const auto& statements = recipe.statements();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto bindings = decode_bindings(statements[i].params);
    if (!bindings) return std::unexpected(std::move(bindings).error());
    // With three statements the guard is on, on, off; a lone statement runs without it. Both flags
    // are cleared before the result is examined, so the rollback below does not run under them.
    connection_.hook_state().replay_guard = i + 1 < statements.size();
    connection_.set_legacy_replay(!recipe.is_checked());
    auto ran = execute_captured(connection_, vfs_, statements[i].sql, *bindings);
    connection_.hook_state().replay_guard = false;
    connection_.set_legacy_replay(false);
    if (!ran) {
      // The rollback's own result is dropped so that the statement's error is the one reported.
      if (auto open = connection_.in_transaction(); open && *open) {
        (void)rollback_captured(connection_, vfs_);
      }
      return std::unexpected(std::move(ran).error());
    }
  }

  auto open = connection_.in_transaction();
  if (!open) return std::unexpected(std::move(open).error());
  // Either sign is enough: SQLite still in a transaction, or a bracket still held by the capture.
  // The caller gets true only once the rollback has succeeded.
  const bool left_open = *open || vfs_.capture().bracket().has_value();
  if (left_open) QM_TRY_STATUS(rollback_captured(connection_, vfs_));
  return left_open;
}

}  // namespace quillmere::testing
