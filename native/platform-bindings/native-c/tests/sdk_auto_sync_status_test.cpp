// The automatic-sync policy checks and the status decoder, "BRA1" pull details included: every
// rule in the order the decoder applies it.
#include "application_sdk/integrator/auto_sync.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace quillmere::application_sdk::integrator::sdk_auto_sync_status_test {
namespace {

// Most significant byte first: the shift runs from 56 down to 0, so 2 becomes seven zero bytes
// followed by 0x02.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// Builds well-formed pull details, which the cases then damage. After the four magic bytes comes
// the replayed list, then the quarantined one, each as a 64-bit count followed by a 64-bit length
// and the raw bytes for every item. Two empty lists give 4 + 8 + 8 = 20 bytes; bra1({"t1"}, {})
// gives 4 + 8 + 8 + 2 + 8 = 30.
std::vector<std::uint8_t> bra1(const std::vector<std::string>& replayed,
                               const std::vector<std::string>& quarantined) {
  std::vector<std::uint8_t> out{'B', 'R', 'A', '1'};
  for (const auto* list : {&replayed, &quarantined}) {
    put_u64(out, list->size());
    for (const std::string& item : *list) {
      put_u64(out, item.size());
      out.insert(out.end(), item.begin(), item.end());
    }
  }
  return out;
}

// The baseline that every refusal case damages, so it has to pass all the rules itself. The timers
// keep both ordering rules: idle 1000 is not below active 200, and maximum retry 30000 is not
// below initial 250. A baseline that failed a rule would hide the later rules behind that refusal.
QuillmereRuntimeAutoSyncStatusV1 valid_record() {
  QuillmereRuntimeAutoSyncStatusV1 record = fresh_auto_sync_status();
  record.mode = 1;
  record.state = 3;  // Scheduled
  record.outbound_debounce_ms = 30;
  record.active_pull_interval_ms = 200;
  record.idle_pull_interval_ms = 1000;
  record.initial_retry_interval_ms = 250;
  record.maximum_retry_interval_ms = 30000;
  return record;
}

// Everything the decoder takes, owned in one place so that a case can change the record and the
// three byte buffers together. Default-constructed it is accepted, as the bare input in the next
// test shows.
struct Input {
  QuillmereRuntimeAutoSyncStatusV1 record = valid_record();
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> reason;
  std::vector<std::uint8_t> details;
};

Expected<SyncStatus> decode(const Input& in) {
  return decode_auto_sync_fields(in.record, in.message, in.reason, in.details);
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Most cases break one rule of an otherwise valid input. The order of the rules shows in the cases
// that break two at once, where the expected message belongs to the rule that is applied first.
TEST(AutoSyncStatus, EachRuleRefusesInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(Input&)> breaks;
    const char* message;
  };
  const Case cases[] = {
      {"due flag 2", [](Input& in) { in.record.due_present = 2; },
       "quillmere Runtime returned invalid automatic-sync status flags"},
      {"reserved word", [](Input& in) { in.record.reserved2 = 1; },
       "quillmere Runtime returned invalid automatic-sync status flags"},
      {"flags before outcome", [](Input& in) {
         // The outcome kind is unknown as well, so getting the flags message shows that the
         // reserved words are looked at before the outcome.
         in.record.reserved = 1;
         in.record.last_outcome_kind = 7;
       }, "quillmere Runtime returned invalid automatic-sync status flags"},
      {"outcome 7", [](Input& in) { in.record.last_outcome_kind = 7; },
       "quillmere Runtime returned an unknown automatic-sync outcome"},
      {"absent nonzero attempt revision", [](Input& in) {
         // The revision is not marked present, yet its last byte is set, so a check of the leading
         // bytes alone would miss it. Mode 9 is also invalid and must not be the answer, because
         // the revision comes before the mode.
         in.record.last_outcome_revision[31] = 1;
         in.record.mode = 9;
       }, "quillmere Runtime returned an absent nonzero attempt revision"},
      {"pull details short", [](Input& in) {
         // Kind 3 is the outcome that may carry pull details. Two bytes cannot hold the four-byte
         // magic, so the answer is truncation and not a wrong magic.
         in.record.last_outcome_kind = 3;
         in.details = {'B', 'R'};
       }, "encoded rebase details are truncated"},
      {"pull details magic", [](Input& in) {
         in.record.last_outcome_kind = 3;
         in.details = bra1({}, {});
         // Only the last magic byte changes. The two empty lists behind it stay well formed and
         // agree with the zero counts, which leaves the magic as the one thing to refuse.
         in.details[3] = '2';
       }, "encoded pull details have invalid magic"},
      {"pull details trailing byte", [](Input& in) {
         in.record.last_outcome_kind = 3;
         in.details = bra1({"t1"}, {});
         in.details.push_back(0);
         // The count is set to match the single replayed item, so the extra byte is the only thing
         // wrong.
         in.record.pull_first_count = 1;
       }, "encoded pull details have trailing bytes"},
      {"pull details against counts", [](Input& in) {
         in.record.last_outcome_kind = 3;
         in.details = bra1({"t1"}, {"t2"});
         // The details decode cleanly, but the second count is left unset while the quarantined
         // list holds one item. Both lists have to agree with their own count.
         in.record.pull_first_count = 1;
       }, "quillmere Runtime returned pull details that contradict its counts"},
      {"pull details without a pull", [](Input& in) {
         // Kind 2 is not a pull. Even details with two empty lists are refused here, because their
         // 20 bytes are present at all.
         in.record.last_outcome_kind = 2;
         in.details = bra1({}, {});
       }, "quillmere Runtime returned pull details without a pull"},
      {"counts without a pull", [](Input& in) { in.record.pull_second_count = 1; },
       "quillmere Runtime returned pull details without a pull"},
      {"mode 3", [](Input& in) { in.record.mode = 3; },
       "quillmere Runtime returned an unknown automatic-sync mode"},
      {"state 0", [](Input& in) { in.record.state = 0; },
       "quillmere Runtime returned an unknown automatic-sync state"},
      {"state 10", [](Input& in) { in.record.state = 10; },
       "quillmere Runtime returned an unknown automatic-sync state"},
      {"reported policy", [](Input& in) { in.record.maximum_retry_interval_ms = 1; },
       "sync maximum retry interval must be at least the initial retry interval"},
      {"error message not UTF-8", [](Input& in) {
         // Status 4 is a known error code, so the code check cannot answer first. 0xC3 opens a
         // two-byte UTF-8 sequence and 0x28 is not a continuation byte.
         in.record.last_failure_status = 4;
         in.message = {0xC3, 0x28};
       }, "quillmere Runtime returned a non-UTF-8 automatic-sync error"},
      {"conflict reason not UTF-8", [](Input& in) { in.reason = {0xFF}; },
       "quillmere Runtime returned a non-UTF-8 conflict reason"},
      {"unnamed error code", [](Input& in) { in.record.last_failure_status = 22; },
       "quillmere Runtime returned an unknown automatic-sync error"},
      {"message without a code", [](Input& in) { in.message = bytes("lost"); },
       "quillmere Runtime returned an automatic-sync error without an error code"},
      {"absent nonzero conflict revision", [](Input& in) { in.record.conflict_revision[0] = 1; },
       "quillmere Runtime returned an absent nonzero conflict revision"},
  };
  // Each case gets its own Input, so no damage carries over to the next. The assertion ends the
  // whole test at the first input that is wrongly accepted, and the trace names the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    c.breaks(in);
    auto decoded = decode(in);
    ASSERT_FALSE(decoded);
    // The complete error is compared with the one contract() builds from the message, not the text
    // alone.
    EXPECT_EQ(decoded.error(), contract(c.message));
  }
}

// Fills every optional part with values that differ from each other, so a field decoded into the
// wrong place shows up.
TEST(AutoSyncStatus, ARecordDecodesWhole) {
  Input in;
  in.record.state = 7;  // Conflict
  in.record.due_present = 1;
  in.record.due_in_ms = 1234;
  in.record.last_outcome_kind = 3;
  in.record.last_outcome_revision_present = 1;
  // One revision is marked in its first byte and the other in its last, so swapping the two or
  // reversing the bytes would fail below.
  in.record.last_outcome_revision[0] = 0x42;
  in.record.conflict_revision_present = 1;
  in.record.conflict_revision[31] = 0x24;
  in.record.last_failure_status = 4;
  in.record.consecutive_failures = 2;
  in.record.cycles_started = 10;
  in.record.terminal_failures = 70;
  // The counts have to equal the list lengths in the details, two replayed and one quarantined, or
  // the decoder refuses the record.
  in.record.pull_first_count = 2;
  in.record.pull_second_count = 1;
  in.message = bytes("bucket offline");
  in.reason = bytes("remote head moved");
  in.details = bra1({"tx-a", "tx-b"}, {"tx-c"});
  auto status = decode(in);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->state, SyncState::Conflict);
  EXPECT_EQ(sync_state_name(status->state), "Conflict");
  // Mode 1 is the mode that decodes to a policy that is not manual.
  EXPECT_FALSE(status->policy.manual);
  EXPECT_EQ(status->policy.idle_pull_interval_ms, 1000U);
  EXPECT_EQ(status->due_in_ms, 1234U);
  EXPECT_EQ(status->last_outcome, 3U);
  ASSERT_TRUE(status->attempt_revision);
  EXPECT_EQ((*status->attempt_revision)[0], 0x42);
  ASSERT_TRUE(status->conflict_revision);
  EXPECT_EQ((*status->conflict_revision)[31], 0x24);
  EXPECT_EQ(status->conflict_reason, "remote head moved");
  // The error is put together from two inputs: status 4 supplies the code and its name, and the
  // message buffer supplies the text.
  EXPECT_EQ(status->last_error, (SyncError{4, "storage_unavailable", "bucket offline"}));
  // The counters keep the record's order at both ends: cycles_started comes first and
  // terminal_failures last.
  EXPECT_EQ(status->counters.front(), 10U);
  EXPECT_EQ(status->counters.back(), 70U);
  EXPECT_EQ(status->consecutive_failures, 2U);
  EXPECT_EQ(status->replayed_transactions, (std::vector<std::string>{"tx-a", "tx-b"}));
  EXPECT_EQ(status->quarantined_transactions, (std::vector<std::string>{"tx-c"}));

  // Nothing optional: no due time (its value unread), no error, no reason.
  Input bare;
  bare.record.due_in_ms = 99;
  status = decode(bare);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->due_in_ms);
  EXPECT_FALSE(status->last_error);
  EXPECT_FALSE(status->conflict_reason);
  EXPECT_TRUE(status->replayed_transactions.empty());
}

// Each case changes a default policy, so the ordering cases also depend on the defaults. An idle
// interval of 100 is refused because the default active interval is larger, and an initial retry
// of 40,000 because it exceeds the default maximum.
TEST(AutoSyncStatus, PolicyTimersAreCheckedInOrder) {
  struct Case {
    std::function<void(SyncPolicy&)> change;
    const char* message;  // nullptr: accepted
  };
  // The first row sits on both ends of the allowed range, 1 and 86,400,000 milliseconds (24
  // hours), and must pass. The second is one millisecond over.
  const Case cases[] = {
      {[](SyncPolicy& p) { p.outbound_debounce_ms = 1; p.idle_pull_interval_ms = 86'400'000; }, nullptr},
      {[](SyncPolicy& p) { p.outbound_debounce_ms = 86'400'001; },
       "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      // The range check comes before the ordering rule.
      {[](SyncPolicy& p) { p.idle_pull_interval_ms = 0; },
       "sync idle pull interval must be between 1 and 86400000 milliseconds"},
      {[](SyncPolicy& p) { p.retry_max_ms = 0; },
       "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
      {[](SyncPolicy& p) { p.idle_pull_interval_ms = 100; },
       "sync idle pull interval must be at least the active pull interval"},
      {[](SyncPolicy& p) { p.retry_initial_ms = 40'000; },
       "sync maximum retry interval must be at least the initial retry interval"},
  };
  for (const Case& c : cases) {
    SyncPolicy policy;
    policy.manual = true;  // a manual policy is checked all the same
    c.change(policy);
    auto valid = policy.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(valid);
    } else {
      // On an unexpected success this stops the test before the error of a successful result is
      // read.
      ASSERT_FALSE(valid) << c.message;
      EXPECT_EQ(valid.error(), contract(c.message));
    }
  }
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_auto_sync_status_test
