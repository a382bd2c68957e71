/*
 * Converts a `StatementOutcome` to and from its wire form. Encoding has two routes that must stay
 * in step: `outcome_value` builds a value tree, while `write_outcome` writes the bytes directly
 * and therefore has to emit the keys in canonical order itself. Decoding reads the tag first,
 * since the tag decides which other keys may appear, then the observation and the reason, and
 * finally asks the finished outcome whether it is valid. Each decoding step passes the first
 * refusal straight up to the caller.
 */
#include "outcome_wire.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "wire_records.hpp"

namespace quillmere::outcome_wire {
namespace {

constexpr std::string_view kTag = "tag";
constexpr std::string_view kObservation = "observation";
constexpr std::string_view kReason = "reason";

constexpr std::string_view kPhysicalCommitTag = "physical_commit";
constexpr std::string_view kObservedTag = "observed";
constexpr std::string_view kNonReplayableTag = "non_replayable";

constexpr std::string_view kPhase = "phase";
constexpr std::string_view kPrimary = "primary";
constexpr std::string_view kExtended = "extended";
constexpr std::string_view kStepEntered = "step_entered";
constexpr std::string_view kInTransaction = "in_transaction";
constexpr std::string_view kReadonly = "readonly";

// The complete key set `decode_observation` demands. `readonly` belongs to it even when unset,
// because both encoders then write a null instead of leaving the key out.
constexpr std::string_view kObservationKeys[] = {kPhase,       kPrimary,       kExtended,
                                                 kStepEntered, kInTransaction, kReadonly};

using wire_records::refuse;

std::string_view phase_text(ExecutionPhase phase) {
  switch (phase) {
    case ExecutionPhase::Prepare:
      return "prepare";
    case ExecutionPhase::Bind:
      return "bind";
    case ExecutionPhase::Step:
      return "step";
  }
  // Reached only by a value outside the three enumerators; it keeps the function from running off
  // its end without a result.
  return "prepare";
}

WireValue flag(bool value) { return WireValue(WireValue::Integer{value ? 1 : 0}); }

WireValue observation_value(const ExecutionObservation& observation) {
  WireObject object;
  object.insert(std::string(kPhase), WireValue(std::string(phase_text(observation.phase))));
  object.insert(std::string(kPrimary), WireValue(WireValue::Integer{observation.primary}));
  object.insert(std::string(kExtended), WireValue(WireValue::Integer{observation.extended}));
  object.insert(std::string(kStepEntered), flag(observation.step_entered));
  object.insert(std::string(kInTransaction), flag(observation.in_transaction));
  // An unset `readonly` becomes null, which stays distinct from 0: null decodes back to an unset
  // optional, 0 to one holding false.
  object.insert(std::string(kReadonly),
                observation.readonly ? flag(*observation.readonly) : WireValue());
  return WireValue(std::move(object));
}

// The observation's keys in the order canonical JSON writes them, which `write_observation`
// relies on.
static_assert(kExtended < kInTransaction && kInTransaction < kPhase && kPhase < kPrimary &&
              kPrimary < kReadonly && kReadonly < kStepEntered);
// The same ordering for the outer object, on which `write_outcome` relies. Renaming a key so that
// it sorts elsewhere stops the build here instead of changing the bytes written.
static_assert(kObservation < kReason && kReason < kTag);

WireValue::Integer flag_integer(bool value) { return value ? 1 : 0; }

// The calls follow the sorted key order, not the order of the struct or of `observation_value`. A
// new field needs its place in this sequence, in the order assertion, in `kObservationKeys` and in
// the other encoder and the decoder.
void write_observation(const ExecutionObservation& observation, wire::Bytes& out) {
  CanonicalObjectWriter object(out);
  object.integer(kExtended, observation.extended);
  object.integer(kInTransaction, flag_integer(observation.in_transaction));
  object.text(kPhase, phase_text(observation.phase));
  object.integer(kPrimary, observation.primary);
  if (observation.readonly) {
    object.integer(kReadonly, flag_integer(*observation.readonly));
  } else {
    object.null(kReadonly);
  }
  object.integer(kStepEntered, flag_integer(observation.step_entered));
  object.finish();
}

// An integer holding 0 or 1; nothing else is a boolean on the wire.
std::optional<bool> wire_flag(const WireValue& value) {
  const WireValue::Integer* integer = value.as_integer();
  // The null test comes first because a value that is not an integer gives no pointer to read. The
  // integer 2 and a string both end as an empty optional, and the caller chooses the refusal text.
  if (integer == nullptr || (*integer != 0 && *integer != 1)) return std::nullopt;
  return *integer == 1;
}

WireResult<std::int32_t> error_code(const WireObject& object, std::string_view key) {
  auto value = wire_records::field(object, key);
  if (!value) return std::unexpected(std::move(value).error());
  const WireValue::Integer* integer = (*value)->as_integer();
  if (integer == nullptr) return refuse("error code must be an integer");
  // Checked before the narrowing cast, so 2147483648 is refused instead of turning into a
  // different code, while -2147483648 and 2147483647 still pass.
  if (*integer < std::numeric_limits<std::int32_t>::min() ||
      *integer > std::numeric_limits<std::int32_t>::max()) {
    return refuse("error code out of range");
  }
  return static_cast<std::int32_t>(*integer);
}

WireResult<bool> execution_state(const WireObject& object, std::string_view key) {
  auto value = wire_records::field(object, key);
  if (!value) return std::unexpected(std::move(value).error());
  std::optional<bool> state = wire_flag(**value);
  // Tests whether a flag was read, not what it says: a wire 0 gives an optional holding false,
  // which passes here and is returned as false.
  if (!state) return refuse("execution state must be boolean");
  return *state;
}

// Checks the key set first, then reads the fields one by one. The first refusal ends the decoding,
// so when several fields are bad, the reading order decides which message the caller sees: a bad
// phase is reported ahead of a bad error code.
WireResult<ExecutionObservation> decode_observation(const WireValue& value) {
  auto object = wire_records::exact_object(value, kObservationKeys, "execution observation");
  if (!object) return std::unexpected(std::move(object).error());
  ExecutionObservation observation;

  auto phase = wire_records::field(**object, kPhase);
  if (!phase) return std::unexpected(std::move(phase).error());
  auto phase_name = wire_records::string(**phase, "execution phase");
  if (!phase_name) return std::unexpected(std::move(phase_name).error());
  // These spellings mirror `phase_text`. A phase added there needs a branch here too, or outcomes
  // encoded with it would be refused as unknown.
  if (*phase_name == "prepare") {
    observation.phase = ExecutionPhase::Prepare;
  } else if (*phase_name == "bind") {
    observation.phase = ExecutionPhase::Bind;
  } else if (*phase_name == "step") {
    observation.phase = ExecutionPhase::Step;
  } else {
    return refuse("unknown execution phase");
  }

  auto primary = error_code(**object, kPrimary);
  if (!primary) return std::unexpected(std::move(primary).error());
  observation.primary = *primary;
  auto extended = error_code(**object, kExtended);
  if (!extended) return std::unexpected(std::move(extended).error());
  observation.extended = *extended;

  auto step_entered = execution_state(**object, kStepEntered);
  if (!step_entered) return std::unexpected(std::move(step_entered).error());
  observation.step_entered = *step_entered;
  auto in_transaction = execution_state(**object, kInTransaction);
  if (!in_transaction) return std::unexpected(std::move(in_transaction).error());
  observation.in_transaction = *in_transaction;

  auto readonly = wire_records::field(**object, kReadonly);
  if (!readonly) return std::unexpected(std::move(readonly).error());
  // Null skips the assignment, leaving the optional as the fresh observation holds it. Any other
  // value has to be the integer 0 or 1.
  if (!(*readonly)->is_null()) {
    std::optional<bool> flag_value = wire_flag(**readonly);
    if (!flag_value) return refuse("readonly must be null or boolean");
    observation.readonly = *flag_value;
  }
  return observation;
}

}  // namespace

WireValue outcome_value(const StatementOutcome& outcome) {
  WireObject object;
  if (const auto* observed = std::get_if<StatementOutcome::Observed>(&outcome.value)) {
    object.insert(std::string(kObservation), observation_value(observed->observation));
    object.insert(std::string(kTag), WireValue(std::string(kObservedTag)));
  } else if (const auto* refused = std::get_if<StatementOutcome::NonReplayable>(&outcome.value)) {
    object.insert(std::string(kObservation), observation_value(refused->observation));
    object.insert(std::string(kReason), WireValue(refused->reason));
    object.insert(std::string(kTag), WireValue(std::string(kNonReplayableTag)));
  } else {
    // The physical commit is what remains after the other two alternatives are ruled out; it
    // carries no observation, so the tag is its only key.
    object.insert(std::string(kTag), WireValue(std::string(kPhysicalCommitTag)));
  }
  return WireValue(std::move(object));
}

void write_outcome(const StatementOutcome& outcome, wire::Bytes& out) {
  CanonicalObjectWriter object(out);
  if (const auto* observed = std::get_if<StatementOutcome::Observed>(&outcome.value)) {
    // `object.key` supplies the buffer the nested object is written into, so the observation has
    // to be written out whole before the next key of the outer object begins.
    write_observation(observed->observation, object.key(kObservation));
    object.text(kTag, kObservedTag);
  } else if (const auto* refused = std::get_if<StatementOutcome::NonReplayable>(&outcome.value)) {
    write_observation(refused->observation, object.key(kObservation));
    object.text(kReason, refused->reason);
    object.text(kTag, kNonReplayableTag);
  } else {
    object.text(kTag, kPhysicalCommitTag);
  }
  object.finish();
}

WireResult<StatementOutcome> decode_outcome(const WireValue& value) {
  const WireObject* object = value.as_object();
  if (object == nullptr) return refuse("predicate must be an object");
  // Read before any check of the key set, because the permitted keys depend on it: one for a
  // physical commit, two for an observed outcome, three for a non-replayable one.
  auto tag_value = wire_records::field(*object, kTag);
  if (!tag_value) return std::unexpected(std::move(tag_value).error());
  auto tag = wire_records::string(**tag_value, "predicate tag");
  if (!tag) return std::unexpected(std::move(tag).error());

  if (*tag == kPhysicalCommitTag) {
    auto shape = wire_records::exact_object(value, {kTag}, "physical commit");
    if (!shape) return std::unexpected(std::move(shape).error());
    return StatementOutcome::physical_commit();
  }
  const bool observed = *tag == kObservedTag;
  // Past this line `observed` alone tells the two remaining tags apart: false can only mean
  // non-replayable.
  if (!observed && *tag != kNonReplayableTag) return refuse("unknown statement predicate");

  // The reason is part of the demanded keys only for a non-replayable outcome, so an observed one
  // that carries a reason does not match its shape.
  auto shape =
      observed
          ? wire_records::exact_object(value, {kTag, kObservation}, "statement predicate")
          : wire_records::exact_object(value, {kTag, kObservation, kReason}, "statement predicate");
  if (!shape) return std::unexpected(std::move(shape).error());

  auto observation_field = wire_records::field(*object, kObservation);
  if (!observation_field) return std::unexpected(std::move(observation_field).error());
  auto observation = decode_observation(**observation_field);
  if (!observation) return std::unexpected(std::move(observation).error());

  StatementOutcome outcome;
  if (observed) {
    outcome = StatementOutcome::observed(*observation);
  } else {
    auto reason_field = wire_records::field(*object, kReason);
    if (!reason_field) return std::unexpected(std::move(reason_field).error());
    auto reason = wire_records::string(**reason_field, "refusal reason");
    if (!reason) return std::unexpected(std::move(reason).error());
    outcome = StatementOutcome::non_replayable(*observation, std::string(*reason));
  }
  // Fields that are each well formed can still form a combination the outcome type rejects. This
  // runs last because it needs the assembled outcome, and it covers both tags that carry an
  // observation.
  if (!outcome.valid()) return refuse("invalid execution predicate");
  return outcome;
}

}  // namespace quillmere::outcome_wire
