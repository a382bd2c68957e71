// The canonical-JSON form of one `StatementOutcome`, as each statement of a checked recipe carries
// it under "outcome". Canonical JSON has no booleans, so every flag is the integer 0 or 1.
//
//   {"tag":"physical_commit"}
//   {"observation":OBS,"tag":"observed"}
//   {"observation":OBS,"reason":"...","tag":"non_replayable"}
//   OBS = {"extended":i32,"in_transaction":0|1,"phase":"prepare"|"bind"|"step","primary":i32,
//          "readonly":null|0|1,"step_entered":0|1}
//
// Pure functions: any thread may call them. A refused value yields one `InvalidRecord` and nothing
// else.
#pragma once

#include "canonical_json.hpp"
#include "execution_outcome.hpp"
#include "wire.hpp"

namespace quillmere::outcome_wire {

// Cannot fail.
WireValue outcome_value(const StatementOutcome& outcome);
// Appends the bytes `canonical_json(outcome_value(outcome))` spells, without building the value.
void write_outcome(const StatementOutcome& outcome, wire::Bytes& out);

// Accepts exactly the values `outcome_value` writes for valid outcomes.
WireResult<StatementOutcome> decode_outcome(const WireValue& value);

}  // namespace quillmere::outcome_wire
