/*
 * Decides which SQLite results can be replayed and collects one outcome per captured statement
 * until a recipe is built from them. A capture starts as legacy and becomes checked at its first
 * recorded statement, which is when the kept list comes into being. Each record adds a pending
 * entry that complete must fill before the next record. The last statement is left pending, and
 * its entry goes into the recipe as the physical commit. Taking a recipe moves the entries out,
 * and restore_taken puts them back.
 */
#include "execution_outcome.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "domain.hpp"
#include "huge_pages.hpp"
#include "recycled_vectors.hpp"

namespace quillmere {
namespace {

// SQLite primary result codes an outcome can be held to.
constexpr std::int32_t kSqliteOk = 0;
constexpr std::int32_t kSqliteError = 1;
// Not among the replayable codes; busy_without_effect tests for it separately.
constexpr std::int32_t kSqliteBusy = 5;
constexpr std::int32_t kSqliteReadonly = 8;
constexpr std::int32_t kSqliteConstraint = 19;
constexpr std::int32_t kSqliteMismatch = 20;
constexpr std::int32_t kSqliteRange = 25;

// Shared by replayable and busy_without_effect, so both reject a malformed observation before
// looking at its code.
bool completed_step_in_transaction(const ExecutionObservation& observation) {
  return observation.well_formed() && observation.phase == ExecutionPhase::Step &&
         observation.in_transaction;
}

std::string optional_bool_debug(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

}  // namespace

std::string_view execution_phase_name(ExecutionPhase phase) {
  switch (phase) {
    case ExecutionPhase::Prepare:
      return "Prepare";
    case ExecutionPhase::Bind:
      return "Bind";
    case ExecutionPhase::Step:
      return "Step";
  }
  // Reached only by a value outside the enumeration.
  return "Prepare";
}

// The low byte of the extended code must be the primary code: extended 2067 goes with primary 19,
// as 2067 & 0xFF is 19. The unsigned cast also rejects negative primaries, since -1 becomes
// 4294967295. A step counts as entered exactly in the Step phase, and readonly must then be known.
bool ExecutionObservation::well_formed() const {
  return static_cast<std::uint32_t>(primary) <= 255 && extended >= 0 && (extended & 0xFF) == primary &&
         step_entered == (phase == ExecutionPhase::Step) && (!step_entered || readonly.has_value());
}

// Only the primary code is weighed, so each extended form of a listed code is accepted with it.
bool ExecutionObservation::replayable() const {
  if (!completed_step_in_transaction(*this)) return false;
  switch (primary) {
    case kSqliteOk:
    case kSqliteError:
    case kSqliteReadonly:
    case kSqliteConstraint:
    case kSqliteMismatch:
    case kSqliteRange:
      return true;
    default:
      return false;
  }
}

bool ExecutionObservation::busy_without_effect() const {
  return completed_step_in_transaction(*this) && primary == kSqliteBusy;
}

std::string ExecutionObservation::debug_string() const {
  return fmt::format(
      "ExecutionObservation {{ phase: {}, primary: {}, extended: {}, step_entered: {}, readonly: {}, "
      "in_transaction: {} }}",
      execution_phase_name(phase), primary, extended, step_entered, optional_bool_debug(readonly),
      in_transaction);
}

// An observed outcome must be replayable. Any other well-formed observation has to be given as
// NonReplayable with a reason.
bool StatementOutcome::valid() const {
  if (const auto* observed = std::get_if<Observed>(&value)) return observed->observation.replayable();
  if (const auto* refused = std::get_if<NonReplayable>(&value)) {
    return refused->observation.well_formed() && !refused->reason.empty();
  }
  return true;
}

std::string StatementOutcome::debug_string() const {
  if (const auto* observed = std::get_if<Observed>(&value)) {
    return fmt::format("Observed({})", observed->observation.debug_string());
  }
  if (const auto* refused = std::get_if<NonReplayable>(&value)) {
    return fmt::format("NonReplayable {{ observation: {}, reason: {:?} }}",
                       refused->observation.debug_string(), refused->reason);
  }
  return "PhysicalCommit";
}

Status CaptureOutcomes::record(std::size_t prior, std::optional<std::string> context,
                               std::vector<std::string> settings) {
  const bool starts_checked = !kept_.has_value();
  // The count of prior statements matters only at the first record: 2 earlier statements refuse
  // the switch to checked, while later calls ignore the argument. Both refusals come before any
  // member changes.
  if (starts_checked && prior != 0) {
    return contract_violation("checked capture cannot follow legacy statements");
  }
  // Only the last entry can be pending: every entry before it was completed before it was added.
  if (!starts_checked && last_pending_) {
    return contract_violation("preceding statement is incomplete");
  }
  if (starts_checked) {
    // Settings are taken from the first checked statement alone; those passed with later ones are
    // dropped.
    kept_.emplace(RecycledVectors<StatementOutcome>::take(expected_));
    prefer_huge_pages(*kept_);
    settings_ = std::move(settings);
  }
  // The physical commit is a placeholder. Only last_pending_ tells it from a completed entry, so
  // the two must change together.
  RecycledVectors<StatementOutcome>::push_back(*kept_, StatementOutcome::physical_commit());
  last_pending_ = true;
  // The first context given is kept, even if it arrives after statements that had none.
  if (!context_) context_ = std::move(context);
  ++revision_;
  return {};
}

Status CaptureOutcomes::complete(StatementOutcome outcome) {
  if (!kept_ || kept_->empty()) {
    return contract_violation("no checked statement is pending");
  }
  // A refused outcome leaves the entry pending, so complete can be called again with a valid one.
  if (!last_pending_ || !outcome.valid()) {
    return contract_violation("invalid statement completion");
  }
  kept_->back() = std::move(outcome);
  last_pending_ = false;
  ++revision_;
  return {};
}

std::optional<CaptureOutcomes::Entries> CaptureOutcomes::outcomes() const {
  if (!kept_) return std::nullopt;
  Entries entries(kept_->begin(), kept_->end());
  // Shows the pending entry as empty instead of exposing its placeholder. A set flag implies at
  // least one entry, so back() is valid.
  if (last_pending_) entries.back().reset();
  return entries;
}

// For 3 statements there must be 3 entries with the third still pending. Callers check kept_
// first, as it is dereferenced here.
Status CaptureOutcomes::refuse_unless_one_pending_per_statement(std::size_t statements) const {
  if (kept_->size() != statements || !last_pending_) {
    return contract_violation("physical commit requires one pending terminal event");
  }
  return {};
}

Result<Recipe> CaptureOutcomes::checked_recipe(std::string transaction_id,
                                               std::vector<Statement> statements,
                                               std::vector<StatementOutcome> outcomes) const {
  // Keeps the rule's message and drops the field name.
  const auto rebuilt = [](const ValidationError& error) {
    return std::unexpected(QuillmereRuntimeError(ErrorKind::ContractViolation, error.message));
  };
  // A legacy capture yields a plain recipe, and the outcomes argument is ignored.
  if (!kept_) {
    auto plain = Recipe::create(std::move(transaction_id), std::move(statements));
    if (!plain) return rebuilt(plain.error());
    return std::move(*plain);
  }
  auto checked = Recipe::checked(std::move(transaction_id), std::move(statements),
                                 std::move(outcomes), context_);
  if (!checked) return rebuilt(checked.error());
  auto with_settings = std::move(*checked).with_settings(settings_);
  if (!with_settings) return rebuilt(with_settings.error());
  return std::move(*with_settings);
}

Result<Recipe> CaptureOutcomes::recipe(std::string transaction_id,
                                       std::vector<Statement> statements) const {
  if (!kept_) return checked_recipe(std::move(transaction_id), std::move(statements), {});
  QM_TRY_STATUS(refuse_unless_one_pending_per_statement(statements.size()));
  // Copies the entries, so the capture is unchanged and can give the same recipe again.
  return checked_recipe(std::move(transaction_id), std::move(statements), *kept_);
}

Result<Recipe> CaptureOutcomes::take_recipe(std::string transaction_id,
                                            std::vector<Statement> statements) {
  if (!kept_) return checked_recipe(std::move(transaction_id), std::move(statements), {});
  QM_TRY_STATUS(refuse_unless_one_pending_per_statement(statements.size()));
  // The list is about to be emptied, and an empty list can't have a pending entry. kept_ itself
  // stays set, so the capture remains checked.
  last_pending_ = false;
  return checked_recipe(std::move(transaction_id), std::move(statements),
                        std::exchange(*kept_, {}));
}

void CaptureOutcomes::restore_taken(const Recipe& recipe) {
  if (!kept_ || !recipe.outcomes()) return;
  *kept_ = *recipe.outcomes();
  // take_recipe hands out entries only while the last is pending, so a non-empty list goes back in
  // that state.
  last_pending_ = !kept_->empty();
}

void CaptureOutcomes::expect(std::size_t count) {
  if (kept_) {
    // The count is of further statements: with 4 kept and 3 expected, room is reserved for 7.
    RecycledVectors<StatementOutcome>::reserve(*kept_, kept_->size() + count);
    prefer_huge_pages(*kept_);
  } else {
    // A bracket is legacy until its first checked statement, often the first of those expected.
    expected_ = count;
  }
}

void CaptureOutcomes::unrecord_last() {
  if (kept_ && !kept_->empty()) {
    // Emptying the list doesn't return the capture to legacy, so the next record neither checks
    // the prior count nor replaces the settings.
    kept_->pop_back();
    // Only the last entry could be pending.
    last_pending_ = false;
  }
  // Advances even when there was no entry to remove.
  ++revision_;
}

}  // namespace quillmere
