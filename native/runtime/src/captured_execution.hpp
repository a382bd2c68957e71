// Runs SQL on a connection whose file traffic goes to a capture, keeping SQLite and the capture in
// step. Before each statement it opens the capture's transaction bracket when none is open and
// records the statement there; after it ran, it decides what the recipe must say about it (an
// observed outcome, a non-replayable outcome with a reason, or nothing), marks the bracket
// rollback-only when the statement's effect became uncertain, and ends the bracket as soon as
// SQLite is back in autocommit mode. It also hands the connection's hook flags and replay guard to
// the capture and brackets each statement for the prefetch of a sparse database.
//
// Nothing is kept between calls: the state lives in the `SqliteConnection` and in the capture
// behind the shim. Everything runs on the connection's owner thread. The SQLite transaction and the
// capture's bracket must agree when a statement starts; a disagreement is reported, never repaired.
// A statement that fails inside a transaction leaves the bracket open (rollback-only when its
// effect is uncertain) and the connection usable. A failure recorded by the shim during a statement
// wins over whatever SQLite reported, so no caller ever sees rows that rest on a failed capture.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "execution_outcome.hpp"
#include "prepared_statement_cache.hpp"
#include "seams.hpp"
#include "sql.hpp"
#include "sqlite_connection.hpp"
#include "statement_batch.hpp"
#include "statement_hint.hpp"
#include "statement_text_facts.hpp"
#include "unicode_space.hpp"

namespace quillmere {

// The capture VFS shim of one connection, as captured execution uses it. Both shims (WAL and
// rollback journal) provide it; it is called directly, never through a table.
template <typename Vfs>
concept SqliteCaptureVfs = requires(Vfs& vfs, StatementHint hint, bool flag) {
  // The shim's capture, for queries and for changes.
  { vfs.capture() } -> std::convertible_to<const TransactionCapture&>;
  { vfs.capture_mut() } -> std::convertible_to<TransactionCapture&>;
  // The first error a VFS callback recorded since the last take or clear, leaving none.
  { vfs.take_error() } -> std::same_as<std::optional<QuillmereRuntimeError>>;
  vfs.clear_error();
  // The capture's open bracket can no longer commit.
  { vfs.rollback_only() } -> std::same_as<bool>;
  // An error is recorded and every recorded failure was a failed read or size query of a managed
  // file, or a write refused for lack of capacity.
  { vfs.failed_only_reading() } -> std::same_as<bool>;
  // The capture's sparse remote carries a prefetch runtime.
  { vfs.prefetch_active() } -> std::same_as<bool>;
  { vfs.begin_prefetch_statement(std::move(hint)) } -> std::same_as<Status>;
  // `flag`: the statement was handed to the prefetch and is not read-only.
  { vfs.end_prefetch_statement(flag) } -> std::same_as<Status>;
  // From here on, pages read directly from the bucket wait for the statement's end.
  vfs.hold_fetched_pages();
  // Installs the pages the statement read directly from the bucket, in one group, and stops
  // holding them.
  { vfs.install_fetched_pages() } -> std::same_as<Status>;
};

// Runs one statement under capture and returns its rows. With `kept`, a statement it keeps for
// the text is used instead of a fresh preparation, recorded alike. With a `sink`, the rows go to
// it as SQLite yields them (`SqliteConnection::run_bound`). With `recorded`, the recipe entry the
// caller built already for this very SQL and bindings (`recipe_statement`'s result) is recorded.
// With `facts`, those of this very SQL (`StatementTextFacts::of`) stand in for judging it again.
template <SqliteCaptureVfs Vfs>
Result<SqliteRows> execute_captured(SqliteConnection& connection, Vfs& vfs, std::string_view sql,
                                    const SqliteBindings& bindings,
                                    PreparedStatementCache* kept = nullptr,
                                    SqliteRowSink* sink = nullptr,
                                    std::optional<Statement> recorded = std::nullopt,
                                    const StatementTextFacts* facts = nullptr);

// Rolls back SQLite's open transaction under capture. The ROLLBACK itself is not recorded.
template <SqliteCaptureVfs Vfs>
Status rollback_captured(SqliteConnection& connection, Vfs& vfs);

// BEGIN in the given mode, each call in order, COMMIT; each runs through `execute_captured` and
// so is recorded like any statement. At the first failure the transaction is rolled back (also
// under capture) and that failure returned. Requires SQLite in autocommit mode.
template <SqliteCaptureVfs Vfs>
Result<SqliteRows> transact_captured(SqliteConnection& connection, Vfs& vfs,
                                     const std::vector<StatementCall>& calls, TransactionMode mode);
// The same, each call decoded from the batch into one reused call just before it runs; a call
// that cannot be decoded fails the batch like a failed statement.
template <SqliteCaptureVfs Vfs>
Result<SqliteRows> transact_captured(SqliteConnection& connection, Vfs& vfs,
                                     const StatementBatch& calls, TransactionMode mode);

// Runs an inspection of the connection (`statement_info`, `statement_metadata`, ...) on a
// statement inside the capture's bracket, so that what its preparation does to the connection is
// judged like an executed statement. It leaves no trace in the recipe unless it failed, or changed
// a connection setting inside an open transaction. `inspect(connection, sql)` returns Result<T>.
template <SqliteCaptureVfs Vfs, typename Inspect>
auto metadata_captured_with(SqliteConnection& connection, Vfs& vfs, std::string_view sql,
                            const SqliteBindings& bindings, Inspect&& inspect)
    -> decltype(inspect(connection, sql));

template <SqliteCaptureVfs Vfs>
Result<SqliteStatementInfo> statement_info_captured(SqliteConnection& connection, Vfs& vfs,
                                                    std::string_view sql,
                                                    const SqliteBindings& bindings);

template <SqliteCaptureVfs Vfs>
Result<StatementDescription> statement_metadata_captured(SqliteConnection& connection, Vfs& vfs,
                                                         std::string_view sql,
                                                         const SqliteBindings& bindings);

namespace captured_execution {

// A commit of a rollback-only transaction that SQLite nevertheless carried out.
QuillmereRuntimeError internal();

// The recipe statement of one call: its SQL text and its bindings in the "BRB1" form. SQL or bound
// text that is not UTF-8 is refused: a recipe holding it could never be read back. When `recent`
// (a text recorded before) holds the same bytes as `sql`, the entry shares its block: the rows of
// a bulk load through single statements then keep one copy of their text.
Result<Statement> recipe_statement(std::string_view sql, const SqliteBindings& bindings,
                                   const SharedText* recent = nullptr);

// The SQL text between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_sql(std::string_view sql);

// The note on a statement whose capture or storage failed.
std::string capture_failure_note(const QuillmereRuntimeError& vfs_error);

}  // namespace captured_execution

// ---- Implementation ---------------------------------------------------------------------------

namespace captured_execution_detail {

inline constexpr std::string_view kGuardRejectedCommit =
    "replay commit guard rejected a nonterminal commit";
inline constexpr std::string_view kUnsupportedState =
    "unsupported execution phase, error, or transaction state";

// Keeps the first of several failures.
inline void keep_first(std::optional<QuillmereRuntimeError>& slot, const Status& status) {
  if (!status && !slot) slot = status.error();
}

// The pages a statement reads directly wait for one install at its end. A way out that returns
// before that install still makes it (its failure gives way to the one being returned): a page
// left held would reach the branch only with a later statement or the close.
template <SqliteCaptureVfs Vfs>
class HeldPageReads {
 public:
  explicit HeldPageReads(Vfs& vfs) : vfs_(&vfs) { vfs.hold_fetched_pages(); }
  HeldPageReads(const HeldPageReads&) = delete;
  HeldPageReads& operator=(const HeldPageReads&) = delete;
  ~HeldPageReads() {
    if (vfs_ != nullptr) (void)vfs_->install_fetched_pages();
  }
  Status install() { return std::exchange(vfs_, nullptr)->install_fetched_pages(); }

 private:
  Vfs* vfs_;
};

}  // namespace captured_execution_detail

template <SqliteCaptureVfs Vfs>
Result<SqliteRows> execute_captured(SqliteConnection& connection, Vfs& vfs, std::string_view sql,
                                    const SqliteBindings& bindings, PreparedStatementCache* kept,
                                    SqliteRowSink* sink, std::optional<Statement> recorded,
                                    const StatementTextFacts* facts) {
  using captured_execution_detail::keep_first;
  TransactionCapture& capture = vfs.capture_mut();

  // Bracket and recording.
  auto sqlite_in_transaction = connection.in_transaction();
  if (!sqlite_in_transaction) return std::unexpected(std::move(sqlite_in_transaction).error());
  const bool bracket_open = capture.active();
  if (bracket_open != *sqlite_in_transaction) {
    return fail(ErrorKind::InternalFailure, "SQLite transaction and capture bracket disagree");
  }
  auto statement = recorded ? Result<Statement>(std::move(*recorded))
                           : captured_execution::recipe_statement(
                                 sql, bindings, capture.last_recorded_sql());
  if (!statement) return std::unexpected(std::move(statement).error());
  if (!bracket_open) QM_TRY_STATUS(capture.begin());
  // The statement moves into the bracket: a bulk transaction holds one per row. Withdrawing it,
  // which is rare, builds it again to name the entry.
  if (connection.legacy_replay()) {
    QM_TRY_STATUS(capture.record(std::move(*statement)));
  } else {
    QM_TRY_STATUS(capture.record_checked_under(std::move(*statement), connection.context_note(),
                                               connection.rendered_settings()));
  }
  const auto unrecord_statement = [&]() -> Status {
    auto recorded = captured_execution::recipe_statement(sql, bindings);
    if (!recorded) return std::unexpected(std::move(recorded).error());
    return capture.unrecord_last(*recorded);
  };
  HookState& hooks = connection.hook_state();
  capture.set_replay_guard(hooks.replay_guard);
  capture.set_rollback_observer(hooks.rollback_observed);
  capture.set_commit_observer(hooks.commit_observed);
  vfs.clear_error();
  // SQLite's commit hook must refuse to commit what the capture can no longer commit.
  hooks.rollback_only = vfs.rollback_only();
  // What the text alone decides, judged here unless the caller judged this very text already.
  std::optional<StatementTextFacts> judged_here;
  const StatementTextFacts& text_facts =
      facts ? *facts : judged_here.emplace(StatementTextFacts::of(sql));
  const TransactionCommand command = text_facts.command;
  const bool commit_of_rollback_only = command == TransactionCommand::Commit && vfs.rollback_only();
  bool prefetch_active = vfs.prefetch_active();

  // Execution. The data version before it tells whether a commit of this statement was the only
  // change the connection saw meanwhile.
  const std::uint32_t version_before = connection.data_version();
  connection.reset_statement_state();
  captured_execution_detail::HeldPageReads held_reads(vfs);
  bool handed_to_prefetch = false;
  bool read_only = false;
  Result<SqliteRows> result = [&]() -> Result<SqliteRows> {
    QM_TRY_STATUS(text_facts.allowed);
    // Nothing since `version_before` was read could move the data version.
    auto prepared =
        kept ? kept->prepare(connection, sql, version_before) : connection.prepare_one(sql);
    if (!prepared) return std::unexpected(std::move(prepared).error());
    auto write_target = connection.bind_prepared(*prepared, bindings);
    if (!write_target) return std::unexpected(std::move(write_target).error());
    read_only = connection.statement_is_readonly().value_or(false);

    std::vector<std::string> plan;
    if (prefetch_active && command != TransactionCommand::Begin) {
      plan = connection.statement_plan(sql, prepared->statement(), bindings);
      // A probe of the plan prepares the statement again; the statement itself stands bound.
      connection.observe(SQLITE_OK, ExecutionPhase::Bind, false);
    }
    // The probe's own file traffic does not count against the statement.
    vfs.clear_error();

    Status before_step;
    if (prefetch_active) {
      handed_to_prefetch = true;
      before_step = vfs.begin_prefetch_statement(
          StatementHint(trim_white_space(sql), read_only, std::move(plan)));
    }
    if (before_step) {
      if (command == TransactionCommand::Rollback) {
        before_step = capture.mark_rollback_only();
      } else if (commit_of_rollback_only) {
        before_step = fail(ErrorKind::ContractViolation, "rollback-only transaction cannot commit");
      }
    }
    if (!before_step) {
      connection.uncertainty().host = before_step.error().message();
      QM_TRY_STATUS(connection.finish_observed(std::move(*prepared)));
      return std::unexpected(std::move(before_step).error());
    }
    return connection.run_bound(std::move(*prepared), *write_target, sink);
  }();
  // A statement that never got bound was never handed to the prefetch.
  if (!connection.statement_bound()) prefetch_active = false;

  // Outcome.
  const bool only_reads_failed = vfs.failed_only_reading();
  const std::optional<QuillmereRuntimeError> vfs_error = vfs.take_error();
  const bool signaled = capture.transaction_signaled();
  // A statement that stepped to its end past the commit point has committed.
  if (result && signaled) connection.discount_own_commit(version_before);
  std::optional<QuillmereRuntimeError> secondary;

  if (connection.statement_bound() && commit_of_rollback_only) {
    if (!signaled) keep_first(secondary, unrecord_statement());
    const Status rolled_back = rollback_captured(connection, vfs);
    keep_first(secondary, held_reads.install());
    if (prefetch_active) {
      keep_first(secondary, vfs.end_prefetch_statement(handed_to_prefetch && !read_only));
    }
    if (result) return fail(captured_execution::internal());
    if (vfs_error) return fail(*vfs_error);
    if (secondary) return fail(std::move(*secondary));
    if (!rolled_back) return std::unexpected(rolled_back.error());
    return result;
  }

  if (!connection.legacy_replay()) {
    std::optional<std::string> note;
    if (vfs_error) {
      note = captured_execution::capture_failure_note(*vfs_error);
    } else {
      note = connection.uncertainty().description();
    }
    const ExecutionObservation observation = connection.observation();
    const bool guard_refused = hooks.guard_refused_commit;
    const bool sqlite_result = result.has_value() || result.error().kind() == ErrorKind::Sqlite;

    std::optional<StatementOutcome> outcome;
    bool unrecord = false;
    if (observation.replayable() && !note && sqlite_result && !guard_refused) {
      outcome = StatementOutcome::observed(observation);
    } else {
      const std::string reason =
          note ? *note
               : std::string(guard_refused ? captured_execution_detail::kGuardRejectedCommit
                                           : captured_execution_detail::kUnsupportedState);
      const bool context_change = connection.take_context_change_attempted();
      if (result) {
        outcome = StatementOutcome::non_replayable(observation, reason);
      } else {
        const ExecutionUncertainty& uncertainty = connection.uncertainty();
        if ((vfs_error && !only_reads_failed) || (context_change && !signaled) ||
            uncertainty.callback || uncertainty.result_conversion || uncertainty.cleanup) {
          connection.note_context_if_absent(reason);
        }
        if (observation.busy_without_effect() && result.error().kind() == ErrorKind::Sqlite &&
            !note && !guard_refused) {
          // SQLite gave up before the statement had any effect.
          if (context_change) {
            outcome = StatementOutcome::non_replayable(observation, reason);
          } else if (!signaled) {
            unrecord = true;
          }
        } else {
          outcome = StatementOutcome::non_replayable(observation, reason);
        }
      }
    }

    // Once signaled, the capture has already made this statement the recipe's physical commit.
    if (!signaled) {
      bool secondary_now = false;
      if (unrecord) {
        const Status removed = unrecord_statement();
        secondary_now = !removed.has_value();
        keep_first(secondary, removed);
      } else if (outcome) {
        const Status completed = capture.complete_statement(std::move(*outcome));
        secondary_now = !completed.has_value();
        keep_first(secondary, completed);
      }
      if (vfs_error || connection.uncertainty().cleanup || secondary_now) {
        auto inside = connection.in_transaction();
        if (!inside) return std::unexpected(std::move(inside).error());
        if (*inside) QM_TRY_STATUS(capture.mark_rollback_only());
      }
    }
  }

  // Ending.
  if (signaled) {
    keep_first(secondary, capture.end(true));
  } else if (auto inside = connection.in_transaction(); !inside) {
    if (!secondary) secondary = std::move(inside).error();
  } else if (!*inside) {
    keep_first(secondary,
               capture.end(result.has_value() && command != TransactionCommand::Rollback));
  }
  keep_first(secondary, held_reads.install());
  if (prefetch_active) {
    keep_first(secondary, vfs.end_prefetch_statement(handed_to_prefetch && !read_only));
  }

  if (vfs_error) return fail(*vfs_error);
  if (secondary) return fail(std::move(*secondary));
  return result;
}

template <SqliteCaptureVfs Vfs>
Status rollback_captured(SqliteConnection& connection, Vfs& vfs) {
  TransactionCapture& capture = vfs.capture_mut();
  if (!capture.active()) QM_TRY_STATUS(capture.begin());
  QM_TRY_STATUS(capture.mark_rollback_only());
  vfs.clear_error();
  Status rolled_back;
  if (auto ran = connection.execute("ROLLBACK", SqliteBindings::positional()); !ran) {
    rolled_back = std::unexpected(std::move(ran).error());
  }
  const std::optional<QuillmereRuntimeError> vfs_error = vfs.take_error();

  Status settled;
  if (auto inside = connection.in_transaction(); !inside) {
    settled = std::unexpected(std::move(inside).error());
  } else if (!*inside && capture.active()) {
    settled = capture.end(false);
  }
  // When the ROLLBACK failed SQLite is still inside its transaction, and the bracket stays open
  // and rollback-only.
  if (vfs_error) return fail(*vfs_error);
  if (!rolled_back) return rolled_back;
  return settled;
}

namespace captured_execution_detail {

// One call of a batch as it is about to run: the call (valid until the next one is asked for) and,
// when its source has it already, its recipe entry.
struct CallToRun {
  const StatementCall* call;
  std::optional<Statement> recorded;
};

// BEGIN, `count` calls each given by `call_at(i)` (a Result<CallToRun>), COMMIT; see
// `transact_captured`.
template <SqliteCaptureVfs Vfs, typename CallAt>
Result<SqliteRows> transact_captured_calls(SqliteConnection& connection, Vfs& vfs,
                                           std::size_t count, CallAt&& call_at,
                                           TransactionMode mode) {
  const SqliteBindings none = SqliteBindings::positional();
  auto inside = connection.in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  if (*inside) {
    return fail(ErrorKind::ContractViolation, "managed transact requires SQLite autocommit mode");
  }
  const std::string_view mode_text = mode == TransactionMode::Immediate   ? "IMMEDIATE"
                                     : mode == TransactionMode::Exclusive ? "EXCLUSIVE"
                                                                          : "DEFERRED";
  auto begun = execute_captured(connection, vfs, "BEGIN " + std::string(mode_text), none);
  if (!begun) return std::unexpected(std::move(begun).error());
  // Every call and the COMMIT.
  vfs.capture_mut().expect_statements(count + 1);

  // Best effort: the caller gets the failure that stopped the batch, not the rollback's.
  const auto roll_back = [&] {
    if (auto open = connection.in_transaction(); open && *open) {
      (void)execute_captured(connection, vfs, "ROLLBACK", none);
    }
  };
  // Kept statements stand reset between uses, so COMMIT and ROLLBACK end the transaction as they
  // would without them.
  PreparedStatementCache& kept = connection.kept_statements();
  LastJudgedText judged;
  SqliteRows rows;
  for (std::size_t i = 0; i < count; ++i) {
    Result<CallToRun> next = call_at(i);
    if (!next) {
      roll_back();
      return std::unexpected(std::move(next).error());
    }
    const StatementCall& call = *next->call;
    auto ran = execute_captured(connection, vfs, call.sql, call.bindings, &kept, nullptr,
                                std::move(next->recorded), &judged.facts_of(call.sql));
    if (!ran) {
      roll_back();
      return std::unexpected(std::move(ran).error());
    }
    // Most calls of a bulk load return nothing, and appending nothing changes nothing.
    if (!ran->columns.empty() || !ran->rows.empty()) rows.append(std::move(ran).value());
  }
  auto committed = execute_captured(connection, vfs, "COMMIT", none);
  if (!committed) {
    roll_back();
    return std::unexpected(std::move(committed).error());
  }
  return rows;
}

}  // namespace captured_execution_detail

template <SqliteCaptureVfs Vfs>
Result<SqliteRows> transact_captured(SqliteConnection& connection, Vfs& vfs,
                                     const std::vector<StatementCall>& calls,
                                     TransactionMode mode) {
  return captured_execution_detail::transact_captured_calls(
      connection, vfs, calls.size(),
      [&](std::size_t i) -> Result<captured_execution_detail::CallToRun> {
        return captured_execution_detail::CallToRun{&calls[i], std::nullopt};
      },
      mode);
}

template <SqliteCaptureVfs Vfs>
Result<SqliteRows> transact_captured(SqliteConnection& connection, Vfs& vfs,
                                     const StatementBatch& calls, TransactionMode mode) {
  // The statement holds its texts and blobs in place only while it runs, so the next call may
  // overwrite them.
  StatementCall current;
  return captured_execution_detail::transact_captured_calls(
      connection, vfs, calls.size(),
      [&](std::size_t i) -> Result<captured_execution_detail::CallToRun> {
        QM_TRY_STATUS(calls.decode(i, current));
        auto recorded = calls.recipe_entry(i, current);
        if (!recorded) return std::unexpected(std::move(recorded).error());
        return captured_execution_detail::CallToRun{&current, std::move(*recorded)};
      },
      mode);
}

template <SqliteCaptureVfs Vfs, typename Inspect>
auto metadata_captured_with(SqliteConnection& connection, Vfs& vfs, std::string_view sql,
                            const SqliteBindings& bindings, Inspect&& inspect)
    -> decltype(inspect(connection, sql)) {
  TransactionCapture& capture = vfs.capture_mut();
  auto built = captured_execution::recipe_statement(sql, bindings);
  if (!built) return std::unexpected(std::move(built).error());
  const Statement statement = std::move(built).value();
  const bool was_open = capture.active();
  if (!was_open) QM_TRY_STATUS(capture.begin());
  const std::vector<std::string> settings_before = connection.rendered_settings();
  // Always the checked form: an inspection has an outcome even during a legacy replay.
  QM_TRY_STATUS(
      capture.record_checked_under(statement, connection.context_note(), settings_before));
  vfs.clear_error();
  connection.hook_state().rollback_only = vfs.rollback_only();

  auto inspected = inspect(connection, sql);

  const bool only_reads_failed = vfs.failed_only_reading();
  const std::optional<QuillmereRuntimeError> vfs_error = vfs.take_error();
  const bool signaled = capture.transaction_signaled();
  std::optional<QuillmereRuntimeError> failure = vfs_error;
  if (!failure && !inspected) failure = inspected.error();

  if (failure) {
    const std::string reason = fmt::format("metadata preparation for {} failed: {}",
                                           captured_execution::quoted_sql(sql), failure->display());
    const bool context_change = connection.take_context_change_attempted();
    if (context_change || (vfs_error && !only_reads_failed))
      connection.note_context_if_absent(reason);
    if (!signaled) {
      QM_TRY_STATUS(capture.complete_statement(
          StatementOutcome::non_replayable(connection.observation(), reason)));
    }
    if (vfs_error || connection.uncertainty().cleanup) QM_TRY_STATUS(capture.mark_rollback_only());
    if (!was_open) QM_TRY_STATUS(capture.end(signaled));
    return fail(std::move(*failure));
  }

  if (signaled) {
    if (!was_open) QM_TRY_STATUS(capture.end(true));
    return inspected;
  }
  if (was_open && connection.rendered_settings() != settings_before) {
    // A PRAGMA assignment settles its setting when it is prepared, so replay must know of it.
    QM_TRY_STATUS(capture.complete_statement(StatementOutcome::non_replayable(
        connection.observation(),
        fmt::format("metadata preparation for {} changed a connection setting",
                    captured_execution::quoted_sql(sql)))));
    return inspected;
  }
  QM_TRY_STATUS(capture.unrecord_last(statement));
  if (!was_open) QM_TRY_STATUS(capture.end(true));
  return inspected;
}

template <SqliteCaptureVfs Vfs>
Result<SqliteStatementInfo> statement_info_captured(SqliteConnection& connection, Vfs& vfs,
                                                    std::string_view sql,
                                                    const SqliteBindings& bindings) {
  return metadata_captured_with(
      connection, vfs, sql, bindings,
      [](SqliteConnection& c, std::string_view text) { return c.statement_info(text); });
}

template <SqliteCaptureVfs Vfs>
Result<StatementDescription> statement_metadata_captured(SqliteConnection& connection, Vfs& vfs,
                                                         std::string_view sql,
                                                         const SqliteBindings& bindings) {
  return metadata_captured_with(
      connection, vfs, sql, bindings,
      [](SqliteConnection& c, std::string_view text) { return c.statement_metadata(text); });
}

}  // namespace quillmere
