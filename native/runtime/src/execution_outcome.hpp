// What a checked recipe says about each of its statements, so that replay can tell whether it
// reproduced the first execution. `ExecutionObservation` is what SQLite reported for one statement,
// `StatementOutcome` the verdict recorded for it, and `CaptureOutcomes` the outcomes of one open
// transaction bracket, which a capture turns into the checked recipe at the physical commit.
//
// Observations and outcomes are plain values. A `CaptureOutcomes` belongs to one capture and is
// used only on its connection's owner thread; its two observer flags are shared with the
// connection's hooks and read atomically. A failed `record` or `complete` changes nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace quillmere {

struct Statement;
class Recipe;

// A flag that SQLite's commit or rollback hook raises and a capture reads.
using ObserverFlag = std::shared_ptr<std::atomic<bool>>;

// The last phase of a statement that was reached.
enum class ExecutionPhase : std::uint8_t { Prepare = 0, Bind = 1, Step = 2 };

std::string_view execution_phase_name(ExecutionPhase phase);

struct ExecutionObservation {
  ExecutionPhase phase = ExecutionPhase::Prepare;
  // Result codes of the phase's last call; 0 when it succeeded (SQLITE_ROW and SQLITE_DONE count
  // as success).
  std::int32_t primary = 0;
  std::int32_t extended = 0;
  bool step_entered = false;
  // Absent until the statement is prepared.
  std::optional<bool> readonly;
  // SQLite was inside a transaction after the call.
  bool in_transaction = false;

  // The codes are consistent with each other and with the phase.
  bool well_formed() const;
  // Replay can be held to this result: a step inside a transaction that ended in success or in
  // one of the errors that leave the transaction as it was.
  bool replayable() const;
  // A step that met SQLITE_BUSY inside a transaction and so changed nothing.
  bool busy_without_effect() const;

  std::string debug_string() const;
  bool operator==(const ExecutionObservation&) const = default;
};

struct StatementOutcome {
  struct Observed {
    ExecutionObservation observation;
    bool operator==(const Observed&) const = default;
  };
  // The statement during which the transaction physically committed.
  struct PhysicalCommit {
    bool operator==(const PhysicalCommit&) const = default;
  };
  // The statement ran, but replay cannot be held to its result; `reason` says why.
  struct NonReplayable {
    ExecutionObservation observation;
    std::string reason;
    bool operator==(const NonReplayable&) const = default;
  };

  std::variant<Observed, PhysicalCommit, NonReplayable> value;

  static StatementOutcome observed(ExecutionObservation observation) {
    return {Observed{observation}};
  }
  static StatementOutcome physical_commit() { return {PhysicalCommit{}}; }
  static StatementOutcome non_replayable(ExecutionObservation observation, std::string reason) {
    return {NonReplayable{observation, std::move(reason)}};
  }

  bool is_physical_commit() const { return std::holds_alternative<PhysicalCommit>(value); }
  bool valid() const;

  std::string debug_string() const;
  bool operator==(const StatementOutcome&) const = default;
};

// The outcomes of one transaction bracket. Fresh for every bracket: no settings, no outcomes kept
// (a legacy bracket until the first checked statement), no context, no observers, guard off,
// revision 0. At most one entry is pending, and only the last.
class CaptureOutcomes {
 public:
  // One entry per recorded statement; absent while the statement is pending.
  using Entries = std::vector<std::optional<StatementOutcome>>;

  // Called before a checked statement is appended; `prior` is how many statements the bracket
  // already holds. The settings of the bracket's first checked statement are kept, later ones
  // dropped; likewise the first context note.
  Status record(std::size_t prior, std::optional<std::string> context,
                std::vector<std::string> settings);
  // Completes the pending last entry.
  Status complete(StatementOutcome outcome);
  // The committed transaction's recipe: the completed outcomes with `PhysicalCommit` in place of
  // the pending last entry, or a plain recipe for a legacy bracket. Changes nothing.
  Result<Recipe> recipe(std::string transaction_id, std::vector<Statement> statements) const;
  // The same recipe, built from the entries themselves rather than a copy: a bulk transaction
  // holds one per row. Success or failure, the bracket keeps no entries afterwards until
  // `restore_taken` gives a refused commit's back.
  Result<Recipe> take_recipe(std::string transaction_id, std::vector<Statement> statements);
  // Puts back the entries `take_recipe` moved into `recipe`, its last pending again, so the
  // physical commit can be tried once more.
  void restore_taken(const Recipe& recipe);
  // Room for `count` more entries: now when outcomes are kept, else once the first checked
  // statement starts keeping them.
  void expect(std::size_t count);
  // A capture withdrew the last recorded statement: drops its entry, when outcomes are kept.
  void unrecord_last();

  bool keeps_outcomes() const { return kept_.has_value(); }
  // The entries as they stand, built for inspection.
  std::optional<Entries> outcomes() const;
  const std::vector<std::string>& settings() const { return settings_; }
  const std::optional<std::string>& context() const { return context_; }

  const ObserverFlag& rollback_observer() const { return rollback_observer_; }
  // Assigned only when it differs: the same flag comes again with every statement.
  void set_rollback_observer(const ObserverFlag& flag) {
    if (rollback_observer_ != flag) rollback_observer_ = flag;
  }
  const ObserverFlag& commit_observer() const { return commit_observer_; }
  void set_commit_observer(const ObserverFlag& flag) {
    if (commit_observer_ != flag) commit_observer_ = flag;
  }
  bool replay_guard() const { return replay_guard_; }
  void set_replay_guard(bool on) { replay_guard_ = on; }

  // Advanced by every successful `record` and `complete` and every `unrecord_last`, so a capture
  // can tell whether the outcomes changed since it last looked.
  std::uint64_t revision() const { return revision_; }

 private:
  Status refuse_unless_one_pending_per_statement(std::size_t statements) const;
  Result<Recipe> checked_recipe(std::string transaction_id, std::vector<Statement> statements,
                                std::vector<StatementOutcome> outcomes) const;

  std::vector<std::string> settings_;
  // The entries in the form a checked recipe holds them: a pending last entry is already the
  // `PhysicalCommit` that stands in its place there, so the recipe can take the vector whole.
  std::optional<std::vector<StatementOutcome>> kept_;
  bool last_pending_ = false;
  std::optional<std::string> context_;
  ObserverFlag rollback_observer_;
  ObserverFlag commit_observer_;
  bool replay_guard_ = false;
  std::uint64_t revision_ = 0;
  // Entries reserved when outcomes start being kept.
  std::size_t expected_ = 0;
};

}  // namespace quillmere
