/*
 * Checks the JSON form of statement outcomes in both directions. Encoding runs from a
 * StatementOutcome through `outcome_value` and `canonical_json` to bytes, which are compared with
 * literal text. Decoding runs from parsed JSON through `decode_outcome`, whose refusals are
 * compared as text, message included. The round-trip test joins the two and also holds the direct
 * writer `write_outcome` to the same bytes. The refusal table starts from one good observation and
 * alters it, so a changed message or a changed order of checks shows up as a named case.
 */
#include "outcome_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_fixtures.hpp"

namespace quillmere::outcome_wire_test {
namespace {

using namespace record_fixtures;

// Takes the route through a value tree and turns the bytes into text, so that a mismatch prints as
// readable JSON.
std::string written(const StatementOutcome& outcome) {
  return text_of(canonical_json(outcome_wire::outcome_value(outcome)));
}

// The six observation fields of a successful step, as raw JSON, for tests to alter one at a time.
RawFields stepped_observation() {
  // Each value is JSON source text and not a C++ value, so a string carries its own quotes and a
  // case can put a value of the wrong type in its place. Flags are the numbers 0 and 1, not true
  // and false.
  return {{"extended", "0"}, {"in_transaction", "1"}, {"phase", "\"step\""},
          {"primary", "0"},  {"readonly", "0"},       {"step_entered", "1"}};
}

// Wraps the fields in an otherwise correct observed outcome, so that a refusal can come from
// nothing but the observation.
std::string observed_with(const RawFields& observation) {
  return json_object({{"observation", json_object(observation)}, {"tag", "\"observed\""}});
}

// Literal text pins what a round trip can't: a key renamed in both the writer and the reader would
// still round-trip. Keys come out in alphabetical order at both levels, without whitespace.
TEST(OutcomeWire, WritesTheDocumentedBytes) {
  const std::string observed = written(StatementOutcome::observed(stepped()));
  EXPECT_EQ(
      observed,
      "{\"observation\":{\"extended\":0,\"in_transaction\":1,\"phase\":\"step\",\"primary\":0,"
      "\"readonly\":0,\"step_entered\":1},\"tag\":\"observed\"}");
  // The observation object takes 90 bytes, the text before it 15 and the tag with the closing
  // brace 18: 123 in all, so there is no room for a trailing newline or terminator.
  EXPECT_EQ(observed.size(), 123u);
  EXPECT_EQ(written(StatementOutcome::physical_commit()), "{\"tag\":\"physical_commit\"}");

  // Before preparation there is no readonly flag: it is written as null, negative codes keep
  // their sign.
  const ExecutionObservation unprepared{ExecutionPhase::Prepare, 1, 1, false, std::nullopt, false};
  // The reason lands between the observation and the tag because the keys are sorted, and the
  // absent flag keeps its key: leaving it out would be a different object shape, which the decoder
  // refuses.
  EXPECT_EQ(
      written(StatementOutcome::non_replayable(unprepared, "syntax error")),
      "{\"observation\":{\"extended\":1,\"in_transaction\":0,\"phase\":\"prepare\",\"primary\":1,"
      "\"readonly\":null,\"step_entered\":0},\"reason\":\"syntax error\","
      "\"tag\":\"non_replayable\"}");
}

TEST(OutcomeWire, EveryValidOutcomeRoundTripsByteForByte) {
  // The list covers the three outcome kinds, the prepare, bind and step phases, and a readonly
  // flag that is absent, true and false. The last reason holds quotes, which JSON must escape, and
  // a two-byte UTF-8 character.
  const std::vector<StatementOutcome> outcomes = {
      StatementOutcome::physical_commit(),
      StatementOutcome::observed(stepped()),
      StatementOutcome::observed(stepped(19, 2067, false)),  // constraint failure, unique
      StatementOutcome::observed(stepped(0, 0, true)),
      StatementOutcome::non_replayable(
          ExecutionObservation{ExecutionPhase::Prepare, 0, 0, false, std::nullopt, false}, "r"),
      StatementOutcome::non_replayable(
          ExecutionObservation{ExecutionPhase::Bind, 25, 25, false, true, true}, "bind range"),
      StatementOutcome::non_replayable(
          ExecutionObservation{ExecutionPhase::Step, 5, 261, true, false, false},
          "busy outside a transaction \"quoted\" \xc3\xa9"),
  };
  for (const StatementOutcome& outcome : outcomes) {
    // Checked first because the decoder also applies the validity rule: an invalid sample would
    // fail below for a reason that has nothing to do with the wire form.
    ASSERT_TRUE(outcome.valid()) << outcome.debug_string();
    const wire::Bytes bytes = canonical_json(outcome_wire::outcome_value(outcome));
    auto decoded = outcome_wire::decode_outcome(decode_canonical_json(bytes).value());
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, outcome);
    // Equality of the objects alone would miss a field that the comparison overlooks; encoding the
    // decoded outcome again must give the same bytes.
    EXPECT_EQ(canonical_json(outcome_wire::outcome_value(*decoded)), bytes);
    wire::Bytes in_place;
    // The second writer fills a byte buffer directly instead of going through a value tree. The
    // two must agree, or the bytes of an outcome would depend on which path wrote it.
    outcome_wire::write_outcome(outcome, in_place);
    EXPECT_EQ(text_of(in_place), text_of(bytes));
  }
}

TEST(OutcomeWire, RefusesEveryMalformedValueWithItsOwnMessage) {
  const RawFields observation = stepped_observation();
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // The numeric cases sit one step outside the signed 32-bit range: 2147483648 is its maximum plus
  // one and -2147483649 its minimum minus one. A primary of -1 fits the range, so it gets past
  // that check and is refused by the validity rule instead. In the last case the primary alone
  // would give "error code must be an integer"; the phase message shows that the phase is looked
  // at first.
  const std::vector<Case> cases = {
      {"array", "[]", refused("predicate must be an object")},
      {"no tag, other keys right", json_object({{"observation", json_object(observation)}}),
       refused("missing tag")},
      {"tag not a string", json_object({{"tag", "1"}}), refused("predicate tag must be a string")},
      {"tag in another case",
       json_object({{"observation", json_object(observation)}, {"tag", "\"Observed\""}}),
       refused("unknown statement predicate")},
      {"physical commit with an observation",
       json_object({{"observation", json_object(observation)}, {"tag", "\"physical_commit\""}}),
       refused("physical commit has an invalid object shape")},
      {"observed without observation", json_object({{"tag", "\"observed\""}}),
       refused("statement predicate has an invalid object shape")},
      {"observed with a reason",
       json_object({{"observation", json_object(observation)},
                    {"reason", "\"x\""},
                    {"tag", "\"observed\""}}),
       refused("statement predicate has an invalid object shape")},
      {"non-replayable without reason",
       json_object({{"observation", json_object(observation)}, {"tag", "\"non_replayable\""}}),
       refused("statement predicate has an invalid object shape")},
      {"observation not an object", json_object({{"observation", "[]"}, {"tag", "\"observed\""}}),
       refused("execution observation must be an object")},
      {"observation missing readonly", observed_with(with_field(observation, "readonly", {})),
       refused("execution observation has an invalid object shape")},
      {"observation with an extra key", observed_with(with_field(observation, "sql", "\"x\"")),
       refused("execution observation has an invalid object shape")},
      {"phase not a string", observed_with(with_field(observation, "phase", "2")),
       refused("execution phase must be a string")},
      {"phase in capitals", observed_with(with_field(observation, "phase", "\"Step\"")),
       refused("unknown execution phase")},
      {"primary as text", observed_with(with_field(observation, "primary", "\"0\"")),
       refused("error code must be an integer")},
      {"primary above 32 bits", observed_with(with_field(observation, "primary", "2147483648")),
       refused("error code out of range")},
      {"extended below 32 bits", observed_with(with_field(observation, "extended", "-2147483649")),
       refused("error code out of range")},
      {"step_entered 2", observed_with(with_field(observation, "step_entered", "2")),
       refused("execution state must be boolean")},
      {"step_entered null", observed_with(with_field(observation, "step_entered", "null")),
       refused("execution state must be boolean")},
      {"in_transaction as text", observed_with(with_field(observation, "in_transaction", "\"1\"")),
       refused("execution state must be boolean")},
      {"readonly 2", observed_with(with_field(observation, "readonly", "2")),
       refused("readonly must be null or boolean")},
      {"reason not a string",
       json_object({{"observation", json_object(observation)},
                    {"reason", "5"},
                    {"tag", "\"non_replayable\""}}),
       refused("refusal reason must be a string")},
      // The wire checks pass; the validity rule of outcomes refuses.
      {"empty reason",
       json_object({{"observation", json_object(observation)},
                    {"reason", "\"\""},
                    {"tag", "\"non_replayable\""}}),
       refused("invalid execution predicate")},
      {"observed outside a transaction",
       observed_with(with_field(observation, "in_transaction", "0")),
       refused("invalid execution predicate")},
      {"negative primary code", observed_with(with_field(observation, "primary", "-1")),
       refused("invalid execution predicate")},
      {"stepped without readonly", observed_with(with_field(observation, "readonly", "null")),
       refused("invalid execution predicate")},
      // The first fault in reading order is reported.
      {"bad phase and bad primary",
       observed_with(with_field(with_field(observation, "phase", "\"run\""), "primary", "\"x\"")),
       refused("unknown execution phase")},
  };
  for (const Case& c : cases) {
    // `outcome` here is the fixture function that renders a result as text. Comparing the whole
    // text proves which check refused: a case caught by another check fails even though it was
    // refused.
    EXPECT_EQ(outcome(outcome_wire::decode_outcome(parse_json(c.json))), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::outcome_wire_test
