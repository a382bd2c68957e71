// The explicit sync, rebase, branch-status and quarantine calls through the exports, on real
// sessions publishing to one directory bucket.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "exchange_handles.hpp"
#include "export_calls.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "scripted_bucket_storage.hpp"
#include "session_handle_fixtures.hpp"
#include "session_handles.hpp"
#include "sync_call_fixtures.hpp"
#include "wire_records_recipe.hpp"

namespace quillmere {

// Makes a session exact-revision, as a session pinned to one revision is.
struct SessionSyncProbe {
  // Writes the private flag directly, with no locking of its own. BranchStatusAndClearingRefusals
  // calls it while holding the lock from lock_for_observation, and sets the flag back to false
  // before the fixture ends the session.
  static void set_exact_revision(QuillmereSessionRuntime& session, bool exact) {
    session.exact_revision_ = exact;
  }
  // Plants the error that the runtime is to meet when it shuts down its temporary connection. It
  // takes the failure by value and moves it in, and like the setter above it is called with the
  // session's lock held.
  static void fail_temporary_shutdown(QuillmereSessionRuntime& session,
                                      QuillmereRuntimeError failure) {
    session.temporary_shutdown_failure_ = std::move(failure);
  }
};

}  // namespace quillmere

namespace quillmere::sync_exports_test {
namespace {

using testing::AppliedRebase;
using testing::call;
using testing::contract_report;
using testing::DirectoryBucket;
using testing::first_integers;
using testing::HostOpenOptions;
using testing::HostReport;
using testing::kAllPending;
using testing::kOk;
using testing::kZeroDigest;
using testing::must_apply;
using testing::must_apply_rebase;
using testing::must_execute;
using testing::must_open;
using testing::must_prepare;
using testing::must_prepare_rebase;
using testing::must_prepare_resync;
using testing::must_publish;
using testing::must_resync;
using testing::must_run;
using testing::must_status;
using testing::raw;
using testing::release_outcome;
using testing::release_prepared;
using testing::release_rebase;
using testing::take_reason;
using testing::Via;

// What an export reports when it is entered while a CallbackDepthScope is alive.
const HostReport kRecursive = contract_report("recursive Runtime Interface entry is refused");
// Expected in three places once A's scheduler lock is poisoned: from with_auto_sync itself, from
// an execution that ends in a conflict, and from closing the session.
const HostReport kSchedulerPoisoned{1, 0, 0, "automatic-sync state lock is poisoned"};

// Open options for client `client` over a fresh root.
struct ClientOptions : HostOpenOptions {
  // The record borrows the bytes of the member string, so the name is moved into `client` before
  // its address is taken. An object of this type has to stay in place, and alive, while its record
  // is in use: moving the string could leave the pointer on the old buffer.
  explicit ClientOptions(std::string name) {
    client = std::move(name);
    record.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    record.client_id_len = client.size();
  }
};

// Reads the whole table in id order, so a test can compare against an exact list and notice a
// missing, doubled or unexpected row.
std::vector<std::int64_t> ids(std::uint64_t session) {
  return first_integers(must_execute(Via::Session, session, "SELECT id FROM items ORDER BY id"));
}

// Each call adds one commit to the session's pending outbox, which the prefix counts and trailing
// counts in the tests rely on. The label is pasted into the SQL text unescaped, so it must not
// contain a single quote.
void insert(std::uint64_t session, int id, const std::string& label) {
  must_execute(Via::Session, session,
               "INSERT INTO items(id, label) VALUES (" + std::to_string(id) + ", '" + label + "')");
}

// A's table with one row published to the bucket, and B brought onto it by a resync.
class SyncCalls : public ::testing::Test {
 protected:
  // Both sessions end up with first.published_head as their base. From there a publication by
  // either one moves the bucket's head away from the other's base, which is what makes the other's
  // next execution a conflict.
  void SetUp() override {
    a = must_open(a_options);
    b = must_open(b_options);
    // The UNIQUE label, apart from the primary key, lets two rows with different ids clash.
    // AUniqueKeyClashQuarantinesTheLocalTransaction depends on it.
    must_execute(Via::Session, a,
                 "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE)");
    insert(a, 1, "a1");
    first = must_publish(a, bucket.exchange);
    const AppliedRebase pulled = must_resync(b, bucket.exchange);
    EXPECT_EQ(raw(pulled.record.revision), raw(first.published_head));
  }
  // A handle of 0 is skipped. A test that ends a session itself must therefore store 0 or a
  // reopened handle in the member, or the same handle would be ended twice.
  void TearDown() override {
    if (a != 0) testing::end_session(a);
    if (b != 0) testing::end_session(b);
  }

  // B's conflict against a head A moved: B's prepared sync and its conflict outcome.
  std::pair<std::uint64_t, SyncOutcomeV1> conflict_of_b(int a_id, int b_id,
                                                        const std::string& b_label = "b") {
    // A's label is made from its id, so a caller can provoke a clash by passing the same text for
    // B: with (10, 11, "a10") both rows carry the label a10. With (2, 3) the labels are a2 and b,
    // and the rows can live together.
    insert(a, a_id, "a" + std::to_string(a_id));
    moved = must_publish(a, bucket.exchange);
    insert(b, b_id, b_label);
    // B has not pulled A's new row, so this sync is frozen on first.published_head while the
    // bucket's head is already moved.published_head. The mismatch gives outcome kind 2 below. B's
    // insert has to come first, since preparing with nothing pending gives token 0.
    const std::uint64_t prepared = must_prepare(b);
    const SyncOutcomeV1 outcome = must_run(bucket.exchange, prepared);
    EXPECT_EQ(outcome.kind, 2u);
    // Both tokens pass to the caller, which releases the outcome and the prepared sync. The
    // conflict also carries a reason, which the callers fetch with take_reason.
    return {prepared, outcome};
  }

  DirectoryBucket bucket;
  ClientOptions a_options{"client-a"};
  ClientOptions b_options{"client-b"};
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  SyncOutcomeV1 first{};
  // Filled by conflict_of_b with A's publication, so that a test can compare the head B ran into
  // with the one A published.
  SyncOutcomeV1 moved{};
};

// Follows one full round: A freezes, publishes and applies; B runs into A's new head, rebases its
// row onto it and publishes; A then pulls B's row. Both tables must end with rows 1, 2 and 3.
TEST_F(SyncCalls, PublishesConflictsAndRebasesAcrossTwoSessions) {
  insert(a, 2, "a2");
  const std::uint64_t prepared_a = must_prepare(a);
  ASSERT_NE(prepared_a, 0u);
  // Read between preparing and executing, because the apply clears the frozen sync. The identifier
  // is fixed at the freeze, and the outcome has to carry the same one.
  const BranchStatusV1 frozen = must_status(a);
  ASSERT_EQ(frozen.frozen_sync_present, 1u);
  const SyncOutcomeV1 published = must_run(bucket.exchange, prepared_a);
  EXPECT_EQ(published.size, 216u);
  EXPECT_EQ(published.version, 1u);
  EXPECT_EQ(published.kind, 1u);
  EXPECT_NE(published.outcome, 0u);
  EXPECT_EQ(raw(published.sync_identifier), raw(frozen.frozen_sync_identifier));
  EXPECT_EQ(published.base_present, 1u);
  EXPECT_EQ(raw(published.base), raw(first.published_head));
  EXPECT_NE(raw(published.published_head), kZeroDigest);
  EXPECT_EQ(published.published_count, 1u);
  // A publication leaves the conflict half of the record empty: no remote head or epoch, and no
  // reason buffer for the host to release.
  EXPECT_EQ(published.remote_head_present + published.remote_epoch_present, 0u);
  EXPECT_EQ(published.reason.token, 0u);
  EXPECT_EQ(published.reason.data, nullptr);
  // Repeating an apply is not an error. The first call reports 1 because it moved the branch, and
  // the second reports 0 because the branch already has the outcome.
  EXPECT_EQ(must_apply(a, published.outcome), 1u);
  EXPECT_EQ(must_apply(a, published.outcome), 0u);

  // B still stands on the head from SetUp, while A has since published row 2, so B's execution
  // must report A's head and epoch as the remote ones.
  insert(b, 3, "b3");
  const std::uint64_t prepared_b = must_prepare(b);
  const SyncOutcomeV1 conflict = must_run(bucket.exchange, prepared_b);
  EXPECT_EQ(conflict.kind, 2u);
  EXPECT_EQ(conflict.remote_head_present, 1u);
  EXPECT_EQ(conflict.remote_epoch_present, 1u);
  EXPECT_EQ(raw(conflict.remote_head), raw(published.published_head));
  EXPECT_EQ(conflict.remote_epoch, published.published_epoch);
  // The mirror of the published case: on a conflict the publication fields are zero, so the host
  // has to look at the kind before it reads either half.
  EXPECT_EQ(raw(conflict.published_head), kZeroDigest);
  EXPECT_EQ(conflict.published_epoch, 0u);
  EXPECT_EQ(conflict.published_count, 0u);
  EXPECT_NE(conflict.reason.token, 0u);
  EXPECT_EQ(take_reason(conflict), "remote head is not the prepared base");

  const std::uint64_t rebase = must_prepare_rebase(b, bucket.exchange, prepared_b,
                                                   conflict.outcome);
  ASSERT_NE(rebase, 0u);
  // Preparing a rebase already changes B's stored branch state: the phase is 1 from here until the
  // rebase is applied.
  EXPECT_EQ(must_status(b).rebase_phase, 1u);
  const AppliedRebase rebased = must_apply_rebase(b, rebase);
  EXPECT_EQ(rebased.record.size, 104u);
  EXPECT_EQ(raw(rebased.record.revision), raw(published.published_head));
  EXPECT_EQ(rebased.record.replayed_count, 1u);
  EXPECT_EQ(rebased.record.quarantined, 0u);
  EXPECT_EQ(rebased.record.reserved, 0u);
  EXPECT_FALSE(rebased.detail.checked);
  // The counts in the fixed record and the lists in the detail buffer describe the same rebase, so
  // one replayed transaction must appear in both.
  EXPECT_EQ(rebased.detail.replayed.size(), 1u);
  EXPECT_TRUE(rebased.detail.already_published.empty());
  EXPECT_EQ(ids(b), (std::vector<std::int64_t>{1, 2, 3}));

  // B's replayed transaction is pending again and now publishes; A pulls it.
  must_publish(b, bucket.exchange);
  must_resync(a, bucket.exchange);
  EXPECT_EQ(ids(a), (std::vector<std::int64_t>{1, 2, 3}));

  // Nothing pending and already on the head: "BRQ1" and four zero counts.
  const AppliedRebase current = must_resync(a, bucket.exchange);
  // The four-byte tag plus four counts of eight bytes each: 4 + 4 * 8 = 36, with no entries after
  // them.
  EXPECT_EQ(current.detail_length, 36u);
  EXPECT_EQ(current.record.already_published_count + current.record.replayed_count +
                current.record.quarantined + current.record.trailing_count,
            0u);

  // Applying an outcome or a rebase does not use up its token. The host still owns each one and
  // releases it, in whatever order it likes.
  for (std::uint64_t token : {published.outcome, conflict.outcome}) release_outcome(token);
  for (std::uint64_t token : {prepared_a, prepared_b}) release_prepared(token);
  release_rebase(rebase);
}

// B is already on the bucket's head, so nothing has to be replayed. The two pending commits are
// reported as trailing, count 2, rather than as replayed, and they stay in the outbox.
TEST_F(SyncCalls, AnAlreadyCurrentResyncListsThePendingCommits) {
  insert(b, 5, "b5");
  insert(b, 6, "b6");
  const AppliedRebase current = must_resync(b, bucket.exchange);
  EXPECT_EQ(current.record.trailing_count, 2u);
  EXPECT_EQ(current.record.trailing_count, must_status(b).pending_local_commits);
  EXPECT_EQ(current.detail.trailing.size(), 2u);
  EXPECT_EQ(current.record.replayed_count, 0u);
}

TEST_F(SyncCalls, AUniqueKeyClashQuarantinesTheLocalTransaction) {
  // A publishes row 10 with label a10 and B holds row 11 with the same label. The ids differ, so
  // only the UNIQUE label stops B's insert when it is replayed on A's head, and the table ends
  // with rows 1 and 10.
  auto [prepared, conflict] = conflict_of_b(10, 11, "a10");
  (void)take_reason(conflict);
  const std::uint64_t rebase = must_prepare_rebase(b, bucket.exchange, prepared,
                                                   conflict.outcome);
  const AppliedRebase rebased = must_apply_rebase(b, rebase);
  ASSERT_EQ(rebased.record.quarantined, 1u);
  ASSERT_EQ(rebased.detail.quarantined.size(), 1u);
  const testing::BrqQuarantine& entry = rebased.detail.quarantined.front();
  EXPECT_TRUE(rebased.detail.checked);
  // The quarantine entry carries the transaction twice, as readable statements and as an encoded
  // recipe. The recipe is decoded here to show that both agree on the transaction id, the number
  // of statements and the first SQL text. The asserts come first because the later lines
  // dereference the optional and take the first element.
  ASSERT_TRUE(entry.recipe.has_value());
  auto recipes = wire_records::decode_recipes(*entry.recipe);
  ASSERT_TRUE(recipes.has_value());
  ASSERT_EQ(recipes->size(), 1u);
  EXPECT_EQ(recipes->front().transaction_id(), entry.transaction_id);
  ASSERT_EQ(recipes->front().statements().size(), entry.statements.size());
  EXPECT_EQ(recipes->front().statements().front().sql, entry.statements.front().sql);
  EXPECT_NE(entry.statements.front().sql.find("INSERT INTO items"), std::string::npos);
  EXPECT_FALSE(entry.error_message.empty());
  EXPECT_EQ(ids(b), (std::vector<std::int64_t>{1, 10}));

  EXPECT_EQ(must_status(b).quarantine_records, 1u);
  // The first clear removes the one record and the second finds none, which is success with 0 and
  // not an error. `cleared` starts at 99 so that a call that left its output unwritten would show.
  for (std::uint64_t expected : {1u, 0u}) {
    std::uint64_t cleared = 99;
    EXPECT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_session_clear_quarantines_v1(b, &cleared, e);
              }),
              kOk);
    EXPECT_EQ(cleared, expected);
  }
  EXPECT_EQ(must_status(b).quarantine_records, 0u);
  release_outcome(conflict.outcome);
  release_prepared(prepared);
  release_rebase(rebase);
}

TEST_F(SyncCalls, PrepareFreezesOnePrefixAtATime) {
  std::uint64_t* null_output = nullptr;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_prepare_sync_v1(a, kAllPending, null_output, e);
            }),
            contract_report("prepared-sync output is null"));
  // An empty outbox is not a failure: the call succeeds and gives token 0, so there is nothing to
  // release.
  EXPECT_EQ(must_prepare(a), 0u) << "nothing is pending";
  insert(a, 2, "a2");
  insert(a, 3, "a3");
  EXPECT_EQ(must_prepare(a, 0), 0u) << "a prefix of no commit";
  // Two commits are pending, so a prefix of 3 is out of range. The starting value 5 shows that a
  // refused call still writes 0 to its output, and no stale token is left for the host to use.
  std::uint64_t token = 5;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_prepare_sync_v1(a, 3, &token, e);
            }),
            contract_report("prefix count is outside the pending outbox"));
  EXPECT_EQ(token, 0u);

  // Freezes row 2's commit and leaves row 3's pending. A later prepare for all pending does not
  // widen that prefix: it returns another token for the same frozen sync, as the unchanged
  // identifier shows. An explicit count of 2 disagrees with the frozen count of 1 and is refused.
  const std::uint64_t one = must_prepare(a, 1);
  const BranchStatusV1 frozen = must_status(a);
  const std::uint64_t again = must_prepare(a);
  EXPECT_NE(again, one);
  EXPECT_EQ(raw(must_status(a).frozen_sync_identifier), raw(frozen.frozen_sync_identifier));
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_prepare_sync_v1(a, 2, &token, e);
            }),
            contract_report("another immutable sync prefix is already frozen"));

  // One prepared token can be executed more than once, and each run registers an outcome of its
  // own. The first run publishes and so moves the head away from the prepared base.
  const SyncOutcomeV1 first_run = must_run(bucket.exchange, one);
  const SyncOutcomeV1 second_run = must_run(bucket.exchange, one);
  EXPECT_NE(first_run.outcome, second_run.outcome);
  EXPECT_EQ(raw(first_run.sync_identifier), raw(frozen.frozen_sync_identifier));
  EXPECT_EQ(first_run.published_count, 1u);
  EXPECT_EQ(must_apply(a, first_run.outcome), 1u);
  // Of the two commits only the frozen one was published, so row 3 is still pending after the
  // apply.
  EXPECT_EQ(must_status(a).pending_local_commits, 1u);
  // The test does not fix what the second run reports, so a reason is taken only where the run
  // ended in a conflict. Both outcomes need their own release.
  for (const SyncOutcomeV1& run : {first_run, second_run}) {
    if (run.kind == 2) (void)take_reason(run);
    release_outcome(run.outcome);
  }
  release_prepared(one);
  release_prepared(again);
}

// The output is checked first, then the tokens and handles. Both handles are 0 in the loop, which
// would be refused by itself, so a message about the output shows which check came first.
TEST_F(SyncCalls, ExecuteChecksItsOutputBeforeAnyLookup) {
  const UploadOptionsV1* no_uploads = nullptr;
  struct Case {
    bool null_output;
    std::uint32_t size;
    const char* message;
  };
  // The size must match exactly: 216 is accepted, while one byte less and one byte more are both
  // refused.
  for (const Case& c : {Case{true, 216, "sync-outcome output is null"},
                        Case{false, 215, "sync-outcome output has the wrong structure size"},
                        Case{false, 217, "sync-outcome output has the wrong structure size"}}) {
    for (bool uploads : {false, true}) {
      SyncOutcomeV1 record;
      // Fills the record with a known byte, so that the check after the call can show that a
      // refused size leaves the caller's memory untouched. When the size is wrong the library
      // cannot know how much it may write.
      std::memset(&record, 0xAB, sizeof record);
      SyncOutcomeV1* output = c.null_output ? nullptr : &record;
      EXPECT_EQ(call([&](ErrorV1* e) {
                  return uploads ? quillmere_runtime_exchange_execute_with_uploads_v1(
                                       0, 0, no_uploads, output, c.size, e)
                                 : quillmere_runtime_exchange_execute_v1(0, 0, output, c.size, e);
                }),
                contract_report(c.message));
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
      EXPECT_TRUE(std::all_of(bytes, bytes + sizeof record, [](auto x) { return x == 0xAB; }));
    }
  }
  SyncOutcomeV1 record;
  // Once pointer and size are accepted, the record is reset before the tokens are checked. The
  // later refusal therefore leaves the same bytes as the init call, with none of the 0xAB fill
  // remaining.
  std::memset(&record, 0xAB, sizeof record);
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_exchange_execute_v1(bucket.exchange, 0, &record, 216, e);
            }),
            contract_report("prepared-sync token must be nonzero"));
  SyncOutcomeV1 blank;
  quillmere_runtime_sync_outcome_init_v1(&blank);
  EXPECT_EQ(std::memcmp(&record, &blank, sizeof record), 0);

  insert(a, 2, "a2");
  const std::uint64_t prepared = must_prepare(a);
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_exchange_execute_v1(987654321, prepared, &record, 216, e);
            }),
            contract_report("exchange handle is invalid or released"));
  // A second exchange over the same bucket, so that closing it leaves the fixture's own exchange
  // usable. A closed handle stays known until it is released, which is why it gets a different
  // message from an unknown one.
  const std::uint64_t closed = bucket.open_again();
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_exchange_close_v1(closed, e); }), kOk);
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_exchange_execute_v1(closed, prepared, &record, 216, e);
            }),
            contract_report("exchange handle is closed"));
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_exchange_release_v1(closed, e); }),
            kOk);

  // A bucket whose head cell is empty: a conflict without an observed head.
  DirectoryBucket empty;
  // The prepared sync is not tied to one exchange, so the same token can run against another
  // bucket. Its base is A's first head and this bucket has none. The presence flag of 0 tells the
  // host that the zero digest means no head was seen.
  const SyncOutcomeV1 conflict = must_run(empty.exchange, prepared);
  EXPECT_EQ(conflict.kind, 2u);
  EXPECT_EQ(conflict.remote_head_present, 0u);
  EXPECT_EQ(conflict.remote_epoch_present, 0u);
  EXPECT_EQ(raw(conflict.remote_head), kZeroDigest);
  EXPECT_EQ(take_reason(conflict), "remote head is not the prepared base");
  release_outcome(conflict.outcome);
  release_prepared(prepared);
}

TEST_F(SyncCalls, ApplySyncRefusesOtherSessionsAndConflicts) {
  auto [prepared, conflict] = conflict_of_b(2, 3);
  (void)take_reason(conflict);
  // Starts at 9 so that the zero written by each refused call can be seen.
  std::uint32_t applied = 9;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_apply_sync_v1(b, conflict.outcome, nullptr, e);
            }),
            contract_report("sync-apply output is null"));
  // A real session and an unknown handle get the same answer, so the outcome's owner is compared
  // with the handle before the session is looked up.
  for (std::uint64_t other : {a, std::uint64_t{987654321}}) {
    EXPECT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_session_apply_sync_v1(other, conflict.outcome, &applied,
                                                               e);
              }),
              contract_report("sync outcome belongs to another session handle"));
    EXPECT_EQ(applied, 0u);
  }
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_apply_sync_v1(b, conflict.outcome, &applied, e);
            }),
            contract_report("a conflict outcome cannot be applied"));
  release_outcome(conflict.outcome);
  release_prepared(prepared);
}

TEST_F(SyncCalls, PrepareRebaseChecksOwnershipBeforeTheSession) {
  auto [prepared_b, conflict_b] = conflict_of_b(2, 3);
  (void)take_reason(conflict_b);
  // A needs a prepared sync and a published outcome of its own. With them the table below can get
  // past both ownership checks and reach the check on the outcome's kind.
  insert(a, 4, "a4");
  const std::uint64_t prepared_a = must_prepare(a);
  const SyncOutcomeV1 published_a = must_run(bucket.exchange, prepared_a);
  ASSERT_EQ(published_a.kind, 1u);
  const std::uint64_t nobody = 987654321;

  struct Case {
    std::uint64_t session;
    std::uint64_t prepared;
    std::uint64_t outcome;
    const char* message;
  };
  // The first rows each get one check further: the prepared sync's owner, then the outcome's
  // owner, then the outcome's kind. The unknown session in the second row shows that ownership is
  // settled before the session is looked up. The last two rows pass a zero token in each position.
  const Case cases[] = {
      {a, prepared_b, conflict_b.outcome, "prepared sync belongs to another session handle"},
      {nobody, prepared_b, conflict_b.outcome, "prepared sync belongs to another session handle"},
      {a, prepared_a, conflict_b.outcome, "sync outcome belongs to another session handle"},
      {a, prepared_a, published_a.outcome, "rebase preparation requires a conflict outcome"},
      {b, prepared_b, 0, "sync-outcome token must be nonzero"},
      {b, 0, conflict_b.outcome, "prepared-sync token must be nonzero"},
  };
  for (const Case& c : cases) {
    std::uint64_t rebase = 5;
    EXPECT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_session_prepare_rebase_v1(
                    c.session, bucket.exchange, c.prepared, c.outcome, &rebase, e);
              }),
              contract_report(c.message));
    EXPECT_EQ(rebase, 0u);
  }
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_prepare_rebase_v1(
                  b, bucket.exchange, prepared_b, conflict_b.outcome, nullptr, e);
            }),
            contract_report("prepared-rebase output is null"));
  // None of the refused calls above has consumed or changed A's outcome: it still applies and
  // reports 1.
  EXPECT_EQ(must_apply(a, published_a.outcome), 1u);

  // A prepared rebase of B applied on A: refused, and B's branch keeps its staged rebase.
  const std::uint64_t rebase = must_prepare_rebase(b, bucket.exchange, prepared_b,
                                                   conflict_b.outcome);
  RebaseResultV1 result;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_apply_rebase_v1(a, rebase, &result, 104, e);
            }),
            contract_report("prepared rebase belongs to another session handle"));
  EXPECT_EQ(must_status(b).rebase_phase, 1u);
  must_apply_rebase(b, rebase);

  for (std::uint64_t token : {published_a.outcome, conflict_b.outcome}) release_outcome(token);
  for (std::uint64_t token : {prepared_a, prepared_b}) release_prepared(token);
  release_rebase(rebase);
}

TEST_F(SyncCalls, ApplyRebaseChecksItsOutputAndToken) {
  RebaseResultV1 untouched;
  std::memset(&untouched, 0xCD, sizeof untouched);
  RebaseResultV1 record = untouched;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_apply_rebase_v1(b, 1, nullptr, 104, e);
            }),
            contract_report("rebase-result output is null"));
  // Token 1 names no rebase here, but the message is about the size, so the size is checked before
  // the token. The record keeps its 0xCD bytes.
  for (std::uint32_t size : {103u, 105u}) {
    EXPECT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_session_apply_rebase_v1(b, 1, &record, size, e);
              }),
              contract_report("rebase-result output has the wrong structure size"));
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
  }
  RebaseResultV1 blank;
  quillmere_runtime_rebase_result_init_v1(&blank);
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_apply_rebase_v1(b, 0, &record, 104, e);
            }),
            contract_report("prepared-rebase token must be nonzero"));
  // With the size accepted, a refused token leaves the record as the init call leaves it, as with
  // the execute calls.
  EXPECT_EQ(std::memcmp(&record, &blank, sizeof record), 0);
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_apply_rebase_v1(b, 987654321, &record, 104, e);
            }),
            contract_report("prepared-rebase token is invalid or released"));

  // Having nothing to recover is success with token 0, which overwrites the starting value 5.
  std::uint64_t recovered = 5;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_recover_prepared_rebase_v1(b, &recovered, e);
            }),
            kOk);
  EXPECT_EQ(recovered, 0u) << "no rebase state is stored";
}

TEST_F(SyncCalls, ReleasesTakeZeroAndRefuseASecondRelease) {
  insert(a, 2, "a2");
  const std::uint64_t prepared = must_prepare(a);
  const SyncOutcomeV1 outcome = must_run(bucket.exchange, prepared);
  const std::uint64_t rebase = must_prepare_resync(b, bucket.exchange);
  struct Case {
    // The three release calls share one signature, so one loop can put each through the same
    // steps.
    std::function<std::uint32_t(std::uint64_t, ErrorV1*)> release;
    std::uint64_t token;
    const char* message;
  };
  const Case cases[] = {
      {quillmere_runtime_prepared_release_v1, prepared,
       "prepared-sync token is invalid or released"},
      {quillmere_runtime_outcome_release_v1, outcome.outcome,
       "sync-outcome token is invalid or released"},
      {quillmere_runtime_rebase_release_v1, rebase,
       "prepared-rebase token is invalid or released"},
  };
  for (const Case& c : cases) {
    // For each kind, releasing 0 does nothing and succeeds, the first release of the token
    // succeeds, and the second is refused. The loop uses up all three tokens, so the test has no
    // releases at its end.
    EXPECT_EQ(call([&](ErrorV1* e) { return c.release(0, e); }), kOk);
    EXPECT_EQ(call([&](ErrorV1* e) { return c.release(c.token, e); }), kOk);
    EXPECT_EQ(call([&](ErrorV1* e) { return c.release(c.token, e); }),
              contract_report(c.message));
  }
}

TEST_F(SyncCalls, EveryCallButTheReleasesIsRefusedInsideAStorageCallback) {
  insert(a, 2, "a2");
  const std::uint64_t prepared = must_prepare(a);
  const SyncOutcomeV1 outcome = must_run(bucket.exchange, prepared);
  std::uint64_t token = 0;
  std::uint32_t applied = 0;
  SyncOutcomeV1 record;
  RebaseResultV1 result;
  const std::uint64_t x = bucket.exchange;
  // The arguments name real handles and tokens where the setup has them. The rebase token 1 is
  // made up, and that call still gets the recursion message, so the refusal comes before the token
  // is looked up.
  const std::vector<std::function<std::uint32_t(ErrorV1*)>> calls = {
      [&](ErrorV1* e) { return quillmere_runtime_session_prepare_sync_v1(a, 1, &token, e); },
      [&](ErrorV1* e) { return quillmere_runtime_exchange_execute_v1(x, prepared, &record, 216, e); },
      [&](ErrorV1* e) {
        return quillmere_runtime_exchange_execute_with_uploads_v1(x, prepared, nullptr, &record,
                                                                  216, e);
      },
      [&](ErrorV1* e) {
        return quillmere_runtime_session_apply_sync_v1(a, outcome.outcome, &applied, e);
      },
      [&](ErrorV1* e) {
        return quillmere_runtime_session_prepare_rebase_v1(a, x, prepared, outcome.outcome,
                                                           &token, e);
      },
      [&](ErrorV1* e) { return quillmere_runtime_session_prepare_resync_v1(a, x, &token, e); },
      [&](ErrorV1* e) {
        return quillmere_runtime_session_recover_prepared_rebase_v1(a, &token, e);
      },
      [&](ErrorV1* e) { return quillmere_runtime_session_apply_rebase_v1(a, 1, &result, 104, e); },
  };
  {
    // While this object lives, the exports behave as if called from inside a storage callback. The
    // inner block ends it before the apply below, which would otherwise be refused too. That apply
    // reporting 1 also shows that the refused apply left the branch alone.
    CallbackDepthScope depth;
    for (const auto& refused : calls) EXPECT_EQ(call(refused), kRecursive);
    EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_outcome_release_v1(0, e); }), kOk);
  }
  EXPECT_EQ(must_apply(a, outcome.outcome), 1u);
  release_outcome(outcome.outcome);
  release_prepared(prepared);
}

TEST_F(SyncCalls, AFailedShutdownOfTheReplayConnectionDoesNotFailTheApply) {
  insert(a, 2, "a2");
  must_publish(a, bucket.exchange);
  insert(b, 3, "b3");
  // Reopened, B has no connection of its own: the replay runs on a temporary one.
  testing::end_session(b);
  b = must_open(b_options);
  const std::uint64_t prepared = must_prepare(b);
  const SyncOutcomeV1 conflict = must_run(bucket.exchange, prepared);
  ASSERT_EQ(conflict.kind, 2u);
  (void)take_reason(conflict);
  const std::uint64_t rebase = must_prepare_rebase(b, bucket.exchange, prepared,
                                                   conflict.outcome);
  {
    // The inner block gives the session's lock back before must_apply_rebase enters the same
    // session. The planted failure stays in the runtime until the replay's temporary connection is
    // shut down.
    auto session = lookup_session(b);
    ASSERT_TRUE(session.has_value());
    auto locked = (*session)->lock_for_observation();
    ASSERT_TRUE(locked.has_value());
    SessionSyncProbe::fail_temporary_shutdown(
        *locked->slot().runtime,
        QuillmereRuntimeError(ErrorKind::StorageUnavailable, "shutdown failed"));
  }
  const AppliedRebase rebased = must_apply_rebase(b, rebase);
  // The replay has done its work by the time the shutdown fails, so the apply reports success as
  // usual: one row replayed, the reserved field 0, and all three rows in the table.
  EXPECT_EQ(rebased.record.replayed_count, 1u);
  EXPECT_EQ(rebased.record.reserved, 0u);
  EXPECT_EQ(ids(b), (std::vector<std::int64_t>{1, 2, 3}));
  release_outcome(conflict.outcome);
  release_prepared(prepared);
  release_rebase(rebase);
}

TEST_F(SyncCalls, AConflictReachesTheSchedulerAndARebaseResolvesIt) {
  auto session = lookup_session(b);
  ASSERT_TRUE(session.has_value());
  // Copies the status out while with_auto_sync gives access to the scheduler, so the snapshots
  // taken before and after the rebase can be compared. If access fails, the expectation reports it
  // and an empty status is returned instead of dereferencing nothing.
  auto scheduler = [&] {
    auto status = (*session)->with_auto_sync([](AutoSyncScheduler& s) { return s.status(); });
    EXPECT_TRUE(status.has_value());
    return status ? *status : AutoSyncStatus{};
  };
  auto [prepared, conflict] = conflict_of_b(2, 3);
  (void)take_reason(conflict);
  // No apply has run yet: the execution alone has passed the conflict on to the scheduler of the
  // session that owns the prepared sync.
  const AutoSyncStatus conflicted = scheduler();
  EXPECT_EQ(conflicted.state, static_cast<std::uint8_t>(AutoSyncScheduler::State::ConflictPending));
  EXPECT_EQ(conflicted.conflicts, 1u);
  EXPECT_EQ(conflicted.conflict_reason, "remote head is not the prepared base");
  // The scheduler keeps the remote revision as text, so the raw bytes of A's published head go
  // through Digest to get the same form.
  Digest::Raw head;
  std::copy(std::begin(moved.published_head), std::end(moved.published_head), head.begin());
  EXPECT_EQ(conflicted.conflict_remote_revision, Digest::from_bytes(head).to_string());

  const std::uint64_t rebase = must_prepare_rebase(b, bucket.exchange, prepared,
                                                   conflict.outcome);
  must_apply_rebase(b, rebase);
  const AutoSyncStatus resolved = scheduler();
  EXPECT_NE(resolved.state, conflicted.state);
  EXPECT_FALSE(resolved.conflict_reason.has_value());
  release_outcome(conflict.outcome);
  release_prepared(prepared);
  release_rebase(rebase);
}

TEST_F(SyncCalls, ReleasingARebaseWhileItsApplyRunsLetsTheApplyFinish) {
  auto [prepared, conflict] = conflict_of_b(2, 3);
  (void)take_reason(conflict);
  const std::uint64_t rebase = must_prepare_rebase(b, bucket.exchange, prepared,
                                                   conflict.outcome);
  // Two signals put the release inside the apply: `replaying` says that the apply has reached its
  // replay, and `go_on` lets it continue.
  std::promise<void> replaying;
  std::promise<void> go_on;
  // A shared future can be copied, so the hook holds its own copy to wait on.
  std::shared_future<void> resume = go_on.get_future().share();
  {
    auto session = lookup_session(b);
    ASSERT_TRUE(session.has_value());
    auto locked = (*session)->lock_for_observation();
    ASSERT_TRUE(locked.has_value());
    // The hook runs on the applying thread. It refers to the local promise and sets it, which is
    // allowed once only, so it must run a single time and before this test returns.
    locked->slot().runtime->set_before_replay_for_testing([&replaying, resume] {
      replaying.set_value();
      resume.wait();
    });
  }
  RebaseResultV1 result{};
  // The launch policy matters: a deferred task would not start until get(), and the wait for the
  // replay below would never end.
  std::future<HostReport> applying = std::async(std::launch::async, [&] {
    return call([&](ErrorV1* e) {
      return quillmere_runtime_session_apply_rebase_v1(b, rebase, &result, sizeof result, e);
    });
  });
  replaying.get_future().wait();
  // The token goes away while the apply is held before its replay. The running apply keeps what it
  // needs and still finishes with one row replayed, so the token is not released again at the end.
  release_rebase(rebase);
  go_on.set_value();
  EXPECT_EQ(applying.get(), kOk);
  EXPECT_EQ(result.replayed_count, 1u);
  // This test calls the export directly instead of must_apply_rebase, so it has to release the
  // detail buffer itself.
  EXPECT_EQ(quillmere_runtime_buffer_release_v1(result.details.token, nullptr), 0u);
  EXPECT_EQ(ids(b), (std::vector<std::int64_t>{1, 2, 3}));
  release_outcome(conflict.outcome);
  release_prepared(prepared);
}

// ---- Branch status ------------------------------------------------------------------------------

// The record's bytes, read at the offsets a C host uses.
struct StatusBytes {
  // Copies exactly 160 bytes, the size the status call is given. The readers below do not check
  // their offsets, so each read must end within those bytes.
  explicit StatusBytes(const BranchStatusV1& record) { std::memcpy(bytes, &record, 160); }
  std::uint32_t u32(std::size_t at) const {
    // Copying into a local avoids alignment and aliasing trouble when reading a number out of a
    // byte array; the value is in the machine's own byte order.
    std::uint32_t value;
    std::memcpy(&value, bytes + at, 4);
    return value;
  }
  std::uint64_t u64(std::size_t at) const {
    std::uint64_t value;
    std::memcpy(&value, bytes + at, 8);
    return value;
  }
  testing::RawDigest digest(std::size_t at) const {
    testing::RawDigest value;
    std::memcpy(value.data(), bytes + at, 32);
    return value;
  }
  std::uint8_t bytes[160];
};

TEST_F(SyncCalls, BranchStatusAtItsOffsets) {
  ClientOptions fresh_options("client-c");
  const std::uint64_t fresh = must_open(fresh_options);
  // The offsets as the checks use them: 12 is the rebase phase, 24 the pending commits, 88 and 92
  // the presence flags for the base and the frozen sync, 96 the base digest and 128 the frozen
  // identifier. The digests take 32 bytes each, so 96 + 32 = 128 and 128 + 32 = 160, the end of
  // the record.
  const StatusBytes never(must_status(fresh));
  EXPECT_EQ(never.u32(0), 160u);
  EXPECT_EQ(never.u32(4), 1u);
  EXPECT_EQ(never.u32(8), 2u) << "write-ahead log";
  EXPECT_EQ(never.u32(12), 0u) << "no rebase";
  EXPECT_EQ(never.u64(24), 0u);
  EXPECT_EQ(never.u32(88), 0u);
  EXPECT_EQ(never.digest(96), kZeroDigest);
  EXPECT_EQ(never.u32(92), 0u);
  EXPECT_EQ(never.digest(128), kZeroDigest);
  // TearDown knows only A and B, so this third session is ended here.
  testing::end_session(fresh);

  insert(a, 2, "a2");
  const std::uint64_t prepared = must_prepare(a);
  const StatusBytes frozen(must_status(a));
  EXPECT_EQ(frozen.u64(24), 1u);
  EXPECT_EQ(frozen.u32(92), 1u);
  EXPECT_NE(frozen.digest(128), kZeroDigest);
  EXPECT_GT(frozen.u64(16), 0u) << "pages of the manifest";
  EXPECT_GT(frozen.u64(32), 0u) << "resident pieces";
  // These two totals are whole multiples of 65536. The one at offset 40 may also be 0, which is
  // why it has no lower bound here.
  EXPECT_EQ(frozen.u64(32) % 65536, 0u);
  EXPECT_EQ(frozen.u64(40) % 65536, 0u);
  EXPECT_GT(frozen.u64(48), 0u) << "local budget";
  EXPECT_EQ(frozen.u64(56), 0u) << "replay queue";
  const SyncOutcomeV1 outcome = must_run(bucket.exchange, prepared);
  EXPECT_EQ(raw(outcome.sync_identifier), frozen.digest(128));
  EXPECT_EQ(must_apply(a, outcome.outcome), 1u);
  // The apply clears the pending count, the frozen flag and the frozen identifier, and makes the
  // published head the branch's base.
  const StatusBytes applied(must_status(a));
  EXPECT_EQ(applied.u64(24), 0u);
  EXPECT_EQ(applied.u32(92), 0u);
  EXPECT_EQ(applied.digest(128), kZeroDigest);
  EXPECT_EQ(applied.u32(88), 1u);
  EXPECT_EQ(applied.digest(96), raw(outcome.published_head));

  const std::uint64_t staged = must_prepare_resync(b, bucket.exchange);
  EXPECT_EQ(StatusBytes(must_status(b)).u32(12), 1u) << "staged";
  release_rebase(staged);
  release_outcome(outcome.outcome);
  release_prepared(prepared);
}

TEST_F(SyncCalls, BranchStatusAndClearingRefusals) {
  BranchStatusV1 record;
  // A known fill and a copy of it show that the refused size 159 leaves the record untouched.
  std::memset(&record, 0xEE, sizeof record);
  const BranchStatusV1 before = record;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_branch_status_v1(a, &record, 159, e);
            }),
            contract_report("status output has the wrong structure size"));
  EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_branch_status_v1(a, nullptr, 160, e);
            }),
            contract_report("status output is null"));
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_clear_quarantines_v1(a, nullptr, e);
            }),
            contract_report("cleared-quarantine output is null"));

  std::uint64_t cleared = 7;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_clear_quarantines_v1(a, &cleared, e);
            }),
            kOk);
  EXPECT_EQ(cleared, 0u);

  auto session = lookup_session(a);
  ASSERT_TRUE(session.has_value());
  // Takes the lock for the one write and gives it back on return, so the export called between the
  // two uses can enter the session.
  auto set_exact = [&](bool exact) {
    auto locked = (*session)->lock_for_observation();
    ASSERT_TRUE(locked.has_value());
    SessionSyncProbe::set_exact_revision(*locked->slot().runtime, exact);
  };
  set_exact(true);
  cleared = 7;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_clear_quarantines_v1(a, &cleared, e);
            }),
            (HostReport{12, 0, 0, "exact-revision session cannot mutate local publication state"}));
  // The refusal has status 12 rather than a contract report, and it still sets the output to 0
  // over the starting value 7.
  EXPECT_EQ(cleared, 0u);
  set_exact(false);
}

// ---- Concurrency ------------------------------------------------------------------------------

// An exchange over the bucket whose head reads wait, once armed, until released.
class HeldHeadExchange {
 public:
  // Wraps the real directory storage in a scripted one, so every operation works on the fixture's
  // bucket and only head reads can be held. It is registered directly, since the scripted storage
  // has to be passed in as an object. The script refers to this object, which must outlive any
  // head read made through the exchange.
  explicit HeldHeadExchange(const DirectoryBucket& bucket) {
    auto inner = FilesystemBucketStorage::open(bucket.directory.path());
    EXPECT_TRUE(inner.has_value());
    auto scripted = std::make_shared<testing::ScriptedBucketStorage>(*inner);
    scripted->on_every_call(testing::ScriptedBucketStorage::Operation::HeadGet,
                            testing::ScriptedBucketStorage::Before{[this] {
                              // Before the test arms it, a head read passes straight through.
                              if (!armed.load()) return;
                              // Setting a promise twice throws, so only the first held read
                              // signals; later ones go on to the wait. After the release, a read
                              // no longer blocks.
                              if (!entered.exchange(true)) reached.set_value();
                              released.wait();
                            }});
    auto token = register_exchange(
        BucketStorageIdentity::directory(std::filesystem::canonical(bucket.directory.path())),
        scripted, nullptr, 16, 16);
    EXPECT_TRUE(token.has_value());
    exchange = *token;
  }
  ~HeldHeadExchange() {
    EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_exchange_close_v1(exchange, e); }),
              kOk);
    EXPECT_EQ(
        call([&](ErrorV1* e) { return quillmere_runtime_exchange_release_v1(exchange, e); }), kOk);
  }

  std::uint64_t exchange = 0;
  std::atomic<bool> armed{false};
  std::atomic<bool> entered{false};
  std::promise<void> reached;
  std::promise<void> release;
  // Built from `release`, so it must be declared after it: members are initialised in the order of
  // their declaration.
  std::shared_future<void> released{release.get_future().share()};
};

TEST_F(SyncCalls, APreparationHoldsTheSessionWhileBranchStatusWaits) {
  // Declared before the futures below. Locals are destroyed in reverse order and a future from
  // std::async waits for its task, so the exchange outlives the calls that use it.
  HeldHeadExchange held(bucket);
  insert(a, 2, "a2");
  must_publish(a, bucket.exchange);
  held.armed = true;

  std::uint64_t rebase = 0;
  std::future<HostReport> preparing = std::async(std::launch::async, [&] {
    return call([&](ErrorV1* e) {
      return quillmere_runtime_session_prepare_resync_v1(b, held.exchange, &rebase, e);
    });
  });
  // Waiting for the held head read, and then for the session to show as busy, makes sure that the
  // preparation really holds B before the other calls are tried.
  held.reached.get_future().wait();
  auto session = lookup_session(b);
  ASSERT_TRUE(session.has_value());
  testing::await_bookkeeping(**session, [](const testing::Bookkeeping& k) { return k.busy; });

  std::uint64_t prepared = 5;
  // A second preparation does not queue behind the first: it is refused at once as busy, with its
  // output set to 0.
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_prepare_sync_v1(b, kAllPending, &prepared, e);
            }),
            testing::kBusy);
  EXPECT_EQ(prepared, 0u);

  BranchStatusV1 status{};
  std::future<HostReport> observing = std::async(std::launch::async, [&] {
    return call([&](ErrorV1* e) {
      return quillmere_runtime_session_branch_status_v1(b, &status, sizeof status, e);
    });
  });
  // The status call waits its turn instead. Once it is counted as a waiter, a check with zero
  // timeout is enough to show that it has not returned, without any sleeping.
  testing::await_bookkeeping(**session, [](const testing::Bookkeeping& k) { return k.waiters > 0; });
  EXPECT_EQ(observing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  held.release.set_value();
  EXPECT_EQ(preparing.get(), kOk);
  EXPECT_EQ(observing.get(), kOk);
  EXPECT_NE(rebase, 0u);
  EXPECT_EQ(status.rebase_phase, 1u) << "reported once the resync was staged";
  release_rebase(rebase);
}

// ---- Uploads and the scheduler ----------------------------------------------------------------

struct CountingPolicy {
  // Atomic, so the callbacks can count from whichever thread they run on.
  std::atomic<int> starts{0};
  std::atomic<int> observations{0};
  std::atomic<int> successes{0};
};

TEST_F(SyncCalls, ExecuteWithUploadsDrivesTheHostPolicy) {
  CountingPolicy counts;
  QuillmereRuntimeConcurrencyPolicyV1 policy;
  quillmere_runtime_concurrency_policy_init_v1(&policy);
  // The callbacks are plain function pointers and their lambdas capture nothing, so this pointer
  // is their only way to the counters. The counters must live until the execution returns.
  policy.user_data = &counts;
  policy.start = [](void* user, std::uint64_t* limit, QuillmereRuntimeHostErrorV1*) {
    ++static_cast<CountingPolicy*>(user)->starts;
    *limit = 2;
    return 0u;
  };
  policy.observe = [](void* user, std::uint64_t* limit, QuillmereRuntimeHostErrorV1*,
                      QuillmereRuntimeTransferObservationV1 observation) {
    auto* c = static_cast<CountingPolicy*>(user);
    ++c->observations;
    if (observation.outcome == 1) ++c->successes;
    *limit = 2;
    return 0u;
  };
  policy.reset = [](void*, std::uint64_t* limit, QuillmereRuntimeHostErrorV1*) {
    *limit = 2;
    return 0u;
  };
  UploadOptionsV1 options;
  quillmere_runtime_upload_options_init_v1(&options);
  // Kind 3 goes with a policy supplied by the host, and the fixed limit is left at 0. The options
  // only point at the policy, so both have to stay alive during the call.
  options.policy_kind = 3;
  options.fixed_limit = 0;
  options.policy = &policy;

  BucketCounterSnapshotV1 before{}, after{};
  auto counters = [&](BucketCounterSnapshotV1& out) {
    EXPECT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_exchange_bucket_counters_v1(bucket.exchange, &out,
                                                                     sizeof out, e);
              }),
              kOk);
  };
  insert(a, 2, "a2");
  const std::uint64_t prepared = must_prepare(a);
  // SetUp has already used this exchange, so the counters do not start at zero. Snapshots on both
  // sides of the execution, with the preparation outside them, leave just what the execution
  // added.
  counters(before);
  SyncOutcomeV1 outcome{};
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_exchange_execute_with_uploads_v1(
                  bucket.exchange, prepared, &options, &outcome, sizeof outcome, e);
            }),
            kOk);
  counters(after);
  EXPECT_EQ(outcome.kind, 1u);
  EXPECT_EQ(counts.starts.load(), 1);
  // The policy must be told of each upload once. If one counter grew by 3 and the other by 1,
  // uploaded is 4 and there must be 4 observations, all of them successes.
  const std::uint64_t uploaded = (after.counters[1] - before.counters[1]) +
                                 (after.counters[2] - before.counters[2]);
  EXPECT_GT(uploaded, 0u);
  EXPECT_EQ(static_cast<std::uint64_t>(counts.observations.load()), uploaded);
  EXPECT_EQ(counts.successes.load(), counts.observations.load());
  EXPECT_EQ(must_apply(a, outcome.outcome), 1u);
  release_outcome(outcome.outcome);
  release_prepared(prepared);
}

TEST_F(SyncCalls, AppliesFinishWhenTheSchedulerLockIsPoisoned) {
  auto session = lookup_session(a);
  ASSERT_TRUE(session.has_value());
  insert(a, 2, "a2");
  const std::uint64_t prepared = must_prepare(a);
  const SyncOutcomeV1 outcome = must_run(bucket.exchange, prepared);
  // Poisoned only after the execution, so the outcome already exists and the apply alone has to
  // cope with the broken lock.
  AbiSessionProbe::poison_auto_sync(**session);

  EXPECT_EQ(must_apply(a, outcome.outcome), 1u);
  EXPECT_EQ(testing::host_report((*session)->with_auto_sync([](AutoSyncScheduler&) {})),
            kSchedulerPoisoned);

  // B moves the head: A's resync still applies and reports its record.
  must_resync(b, bucket.exchange);
  // B pulls A's row 2 before adding its own, so its publication succeeds and moves the head that A
  // then resyncs onto.
  insert(b, 3, "b3");
  const SyncOutcomeV1 published_b = must_publish(b, bucket.exchange);
  const std::uint64_t rebase = must_prepare_resync(a, bucket.exchange);
  const AppliedRebase applied = must_apply_rebase(a, rebase);
  EXPECT_EQ(raw(applied.record.revision), raw(published_b.published_head));
  EXPECT_EQ(ids(a), (std::vector<std::int64_t>{1, 2, 3}));

  // A conflict of A cannot reach its scheduler: that execution fails and registers nothing.
  insert(b, 5, "b5");
  must_publish(b, bucket.exchange);
  insert(a, 4, "a4");
  const std::uint64_t prepared_again = must_prepare(a);
  SyncOutcomeV1 refused{};
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_exchange_execute_v1(bucket.exchange, prepared_again,
                                                           &refused, sizeof refused, e);
            }),
            kSchedulerPoisoned);
  // No outcome was registered, so there is no token to release; the prepared sync is still A's and
  // is released below.
  EXPECT_EQ(refused.outcome, 0u);

  release_rebase(rebase);
  release_outcome(outcome.outcome);
  for (std::uint64_t token : {prepared, prepared_again}) release_prepared(token);
  // Closing reports the poisoned lock; the session is closed all the same.
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(a, e); }),
            kSchedulerPoisoned);
  EXPECT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_release_v1(a, e); }), kOk);
  // This handle has been closed and released here, so TearDown must skip it.
  a = 0;
}

}  // namespace
}  // namespace quillmere::sync_exports_test
