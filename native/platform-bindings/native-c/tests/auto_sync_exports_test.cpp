// Automatic sync through the exports a host calls: the policy, the 304-byte status record read at
// its byte offsets, and the drive call running cycles on real sparse sessions that share one
// directory bucket behind a scripted wrapper (faults, hooks), with a convergence run of three
// sessions driven by threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auto_sync_exports.hpp"
#include "auto_sync_fixtures.hpp"
#include "exchange_handles.hpp"
#include "export_calls.hpp"
#include "lib.hpp"
#include "library_buffers.hpp"
#include "next_resource_override.hpp"
#include "quillmere_runtime.h"
#include "rebase_prepare.hpp"
#include "scripted_bucket_storage.hpp"
#include "session_handles.hpp"
#include "temp_directory.hpp"

namespace quillmere::auto_sync_exports_test {
namespace {

using testing::call;
using testing::contract_report;
using testing::HostReport;
using testing::kOk;
using testing::ScriptedBucketStorage;
using testing::TempDirectory;
using testing::Via;
using Op = ScriptedBucketStorage::Operation;
using testing::Client;
using testing::default_policy;
using testing::drive;
using testing::Gate;
using testing::Read;
using testing::Record;
using testing::set_policy;
using testing::status_of;

class AutoSyncTest : public testing::SharedBucketTest {};

std::vector<std::uint8_t> pull_details(const std::vector<std::string>& first,
                                       const std::vector<std::string>& second) {
  // The expected bytes come from the library's own encoder, so the tests compare what the details
  // say without spelling out their layout.
  return encode_pull_details(first, second);
}

// ---- Policy and status ----------------------------------------------------------------------------

TEST_F(AutoSyncTest, AFreshBoundSessionIsDueAtOnceAndAnUnboundOneIsDisabled) {
  auto bound = client("bound");
  const Read fresh = status_of(bound->session);
  ASSERT_EQ(fresh.report, kOk);
  const Record& r = fresh.record;
  // Bytes 0 and 4 hold the record's size and version, the header that stays in place even when a
  // call fails.
  EXPECT_EQ(r.u32(0), 304u);
  EXPECT_EQ(r.u32(4), 1u);
  EXPECT_EQ(r.mode(), 1u);
  EXPECT_EQ(r.state(), 3u);
  EXPECT_EQ(r.has_delay(), 1u);
  EXPECT_EQ(r.delay(), 0u);
  EXPECT_EQ(r.has_conflict_revision(), 0u);
  EXPECT_EQ(r.consecutive_failures(), 0u);
  // The policy is echoed from byte 40 as five 64-bit values: debounce, active pull, idle pull,
  // first retry and maximum retry. The last one starts at 40 + 8 × 4 = 72, so the counters checked
  // next begin at 80.
  const std::uint64_t defaults[] = {30, 200, 1000, 250, 30000};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r.u64(40 + 8 * i), defaults[i]) << i;
  for (std::size_t at = 80; at <= 128; at += 8) EXPECT_EQ(r.u64(at), 0u) << at;
  EXPECT_EQ(r.last_error_status(), 0u);
  EXPECT_TRUE(r.zero_from(140)) << "no revision, no buffers, outcome 0, no details";

  testing::HostOpenOptions plain;
  const std::uint64_t unbound = testing::must_open(plain);
  // Without a bucket there is nothing to synchronise with: the state is 2 and no delay is present,
  // even though the default policy is automatic.
  const Read disabled = status_of(unbound);
  EXPECT_EQ(disabled.record.state(), 2u);
  EXPECT_EQ(disabled.record.has_delay(), 0u);
  // Nothing is due, so nothing runs however long the caller waited.
  const Read driven = drive(unbound, 1'000'000);
  EXPECT_EQ(driven.report, kOk);
  EXPECT_EQ(driven.record.cycles(), 0u);
  testing::end_session(unbound);
}

TEST_F(AutoSyncTest, ManualModeHoldsEveryCycleAndCommitsOnlyCount) {
  auto bound = client("bound");
  testing::HostOpenOptions plain;
  const std::uint64_t unbound = testing::must_open(plain);
  SyncPolicyV1 manual = default_policy();
  // Mode 2 is manual. The bound session turns to state 1 for it, while the unbound one accepts the
  // policy and still reports state 2.
  manual.mode = 2;
  ASSERT_EQ(set_policy(bound->session, manual), kOk);
  ASSERT_EQ(set_policy(unbound, manual), kOk);
  EXPECT_EQ(status_of(bound->session).record.state(), 1u);
  EXPECT_EQ(status_of(bound->session).record.mode(), 2u);
  EXPECT_EQ(status_of(unbound).record.state(), 2u);

  const Record before = status_of(bound->session).record;
  // The commit counter is read from the scheduler itself, since the status record does not show
  // it. The insert must raise it by one and still leave every byte of the record as it was, so no
  // cycle becomes due.
  const std::uint64_t commits = bound->scheduler([](auto& s) { return s.local_commits(); });
  bound->insert(1);
  EXPECT_EQ(bound->scheduler([](auto& s) { return s.local_commits(); }), commits + 1);
  EXPECT_EQ(status_of(bound->session).record.bytes, before.bytes);
  EXPECT_EQ(drive(bound->session, 1'000'000).record.cycles(), 0u);
  testing::end_session(unbound);
}

TEST(AutoSyncPolicy, RecordsAreRefusedBeforeTheSessionIsLookedAt) {
  SyncPolicyV1 policy = default_policy();
  struct Case {
    const char* name;
    std::function<void(SyncPolicyV1&)> change;
    std::string message;
  };
  // Each case breaks one field of a valid policy. The two interval cases sit just outside the
  // range, at 0 and at one millisecond over a day.
  const std::vector<Case> cases = {
      {"short record", [](SyncPolicyV1& p) { p.size = 48; },
       "sync policy has the wrong structure size"},
      {"version", [](SyncPolicyV1& p) { p.version = 2; },
       "sync policy has an unsupported ABI version"},
      {"reserved", [](SyncPolicyV1& p) { p.reserved = 1; },
       "sync policy reserved field must be zero"},
      {"mode", [](SyncPolicyV1& p) { p.mode = 3; }, "sync policy mode is unknown"},
      {"debounce 0", [](SyncPolicyV1& p) { p.outbound_debounce_ms = 0; },
       "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {"retry above a day", [](SyncPolicyV1& p) { p.maximum_retry_interval_ms = 86'400'001; },
       "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
  };
  for (const Case& c : cases) {
    SyncPolicyV1 bad = policy;
    c.change(bad);
    // Handle 0 would be refused too, so each message about the record shows that the record was
    // checked first. Only the valid policy at the end gets as far as the handle.
    EXPECT_EQ(set_policy(0, bad), contract_report(c.message)) << c.name;
  }
  EXPECT_EQ(call([](ErrorV1* e) { return quillmere_runtime_session_set_sync_policy_v1(0, nullptr, e); }),
            contract_report("sync policy is null"));
  EXPECT_EQ(set_policy(0, policy), contract_report("session handle must be nonzero"));
}

TEST_F(AutoSyncTest, StatusOutputsAreCheckedNullFirstThenSize) {
  auto bound = client("bound");
  for (std::uint32_t size : {303u, 305u}) {
    Record record;
    // The pattern shows whether a refused call wrote to the output: the first byte would become
    // part of the size.
    record.bytes.fill(0xAB);
    EXPECT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_session_auto_sync_status_v1(
                    bound->session, reinterpret_cast<AutoSyncStatusV1*>(record.bytes.data()),
                    size, e);
              }),
              contract_report("automatic-sync status output has the wrong structure size"));
    EXPECT_EQ(record.bytes[0], 0xAB) << "a refused output is left alone";
    EXPECT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_session_drive_auto_sync_v1(
                    bound->session, 0, reinterpret_cast<AutoSyncStatusV1*>(record.bytes.data()),
                    size, e);
              }),
              contract_report("automatic-sync status output has the wrong structure size"));
  }
  // The size is wrong here as well, so the null message shows which check comes first.
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_auto_sync_status_v1(bound->session, nullptr, 303, e);
            }),
            contract_report("automatic-sync status output is null"));
  const Read unknown = status_of(0);
  EXPECT_EQ(unknown.report, contract_report("session handle must be nonzero"));
  // The handle is refused after the output has been initialised, so the caller finds a valid
  // header followed by zeros and no stale buffers to release.
  EXPECT_EQ(unknown.record.u32(0), 304u);
  EXPECT_TRUE(unknown.record.zero_from(8));
}

TEST_F(AutoSyncTest, SetPolicyAndDriveAreRefusedInsideAHostCallbackButStatusIsNot) {
  auto bound = client("bound");
  // Declared after the client, so it is destroyed first and the client is taken down outside the
  // simulated callback.
  CallbackDepthScope depth;
  EXPECT_EQ(set_policy(bound->session, default_policy()),
            contract_report("recursive Runtime Interface entry is refused"));
  // The record checks come first.
  SyncPolicyV1 bad = default_policy();
  bad.size = 48;
  EXPECT_EQ(set_policy(bound->session, bad),
            contract_report("sync policy has the wrong structure size"));
  const Read refused = drive(bound->session, 0);
  EXPECT_EQ(refused.report, contract_report("recursive Runtime Interface entry is refused"));
  // A refused drive call still leaves an initialised record, with zeros from byte 8 on.
  EXPECT_TRUE(refused.record.zero_from(8));
  // Status only reads, so it is allowed inside a callback. Its cycle count also shows that the
  // refused drive call started nothing.
  EXPECT_EQ(status_of(bound->session).report, kOk);
  EXPECT_EQ(status_of(bound->session).record.cycles(), 0u);
}

TEST_F(AutoSyncTest, CommitsAfterAnIdleCycleBringTheDebounceAndNeverLengthenIt) {
  auto bound = client("bound");
  const Read idle = settle(*bound);
  ASSERT_EQ(idle.record.outcome(), 1u);
  EXPECT_EQ(idle.record.state(), 5u);
  // After an up-to-date cycle the next one is due after the idle pull interval, 1000 by default.
  EXPECT_EQ(idle.record.delay(), 1000u);

  bound->insert(1);
  EXPECT_EQ(status_of(bound->session).record.state(), 3u);
  // A commit takes the shorter of the remaining delay and the debounce: min(1000, 30) = 30. After
  // 20 more milliseconds 10 are left, and the second commit keeps them, as min(10, 30) = 10. A
  // steady stream of commits therefore cannot put off the publication.
  EXPECT_EQ(status_of(bound->session).record.delay(), 30u);
  EXPECT_EQ(drive(bound->session, 20).record.delay(), 10u);
  bound->insert(2);
  EXPECT_EQ(status_of(bound->session).record.delay(), 10u);
}

// ---- Drive ------------------------------------------------------------------------------------------

TEST_F(AutoSyncTest, ElapsedTimeRunsTheCycleOnlyOnceTheDelayIsSpent) {
  auto bound = client("bound");
  ASSERT_EQ(settle(*bound).record.cycles(), 1u);
  EXPECT_EQ(drive(bound->session, 0).record.cycles(), 1u) << "0 never brings a delay down";
  // The caller reports the time that has passed and the scheduler subtracts it: 1000 − 999 leaves
  // 1. The next call reports 5, more than is left, and the cycle runs.
  const Read waiting = drive(bound->session, 999);
  EXPECT_EQ(waiting.record.cycles(), 1u);
  EXPECT_EQ(waiting.record.delay(), 1u);
  const Read ran = drive(bound->session, 5);
  EXPECT_EQ(ran.record.cycles(), 2u);
  EXPECT_EQ(ran.record.up_to_date(), 2u);
}

TEST_F(AutoSyncTest, AFirstCycleOnAnUnchangedBucketIsUpToDateOnItsBase) {
  auto bound = client("bound");
  const Read read = settle(*bound);
  EXPECT_EQ(read.report, kOk);
  EXPECT_EQ(read.record.outcome(), 1u);
  ASSERT_EQ(read.record.has_outcome_revision(), 1u);
  // The digest of the outcome revision starts at byte 232. For an up-to-date cycle it names the
  // base the branch already has.
  EXPECT_EQ(read.record.digest_hex(232), bound->branch().base_revision->to_string());
  EXPECT_TRUE(read.details.empty());
}

TEST(AutoSyncOverAnEmptyBucket, NoHeadIsUpToDateWithoutARevision) {
  // Uses a directory of its own, because the shared fixture's bucket already has a head. Being
  // declared before the client, the directory outlives it.
  TempDirectory bucket;
  Client bound(bucket.path(), "bound");
  const Read read = drive(bound.session, 0);
  EXPECT_EQ(read.record.outcome(), 1u);
  EXPECT_EQ(read.record.state(), 5u);
  // Without a head there is no revision to name, so the flag is 0 although the cycle succeeded.
  EXPECT_EQ(read.record.has_outcome_revision(), 0u);
}

TEST_F(AutoSyncTest, CommitsArePublishedAndAnotherSessionPullsThem) {
  auto writer = client("writer");
  auto reader = client("reader");
  ASSERT_EQ(settle(*writer).record.outcome(), 1u);
  ASSERT_EQ(settle(*reader).record.outcome(), 1u);

  // Two commits go out in a single publication: the published counter rises by 1 and no commit is
  // left pending.
  writer->insert(1);
  writer->insert(2);
  const Read published = drive(writer->session, 30);
  ASSERT_EQ(published.record.outcome(), 2u) << published.last_error;
  EXPECT_EQ(published.record.published(), 1u);
  EXPECT_EQ(published.record.state(), 3u);
  EXPECT_EQ(published.record.delay(), 200u) << "nothing left: the active pull interval";
  EXPECT_EQ(writer->branch().pending_commits, 0u);
  EXPECT_EQ(published.record.digest_hex(232), writer->branch().base_revision->to_string());

  // 1000 is the idle delay the reader was left with after settling, so this call spends it exactly
  // and the cycle pulls.
  const Read pulled = drive(reader->session, 1000);
  ASSERT_EQ(pulled.record.outcome(), 3u) << pulled.last_error;
  EXPECT_EQ(pulled.record.pulled(), 1u);
  EXPECT_EQ(pulled.record.first_count(), 0u);
  EXPECT_EQ(pulled.record.second_count(), 0u);
  EXPECT_EQ(pulled.details, pull_details({}, {})) << "the buffer exists, ending in a zero count";
  EXPECT_EQ(pulled.record.digest_hex(232), writer->branch().base_revision->to_string());
  EXPECT_EQ(reader->ids(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(reader->branch().base_revision, writer->branch().base_revision);
  // A status read later reports the same details again.
  EXPECT_EQ(status_of(reader->session).details, pull_details({}, {}));
}

TEST_F(AutoSyncTest, ALostPublicationRaceIsAConflictWithTheExchangesMessage) {
  auto first = client("first");
  auto second = client("second");
  settle(*first);
  settle(*second);
  // Both sessions commit on the same base. Whoever publishes second has prepared against a head
  // that has moved on since.
  first->insert(1);
  second->insert(2);
  ASSERT_EQ(drive(first->session, 30).record.outcome(), 2u);
  const Read lost = drive(second->session, 30);
  EXPECT_EQ(lost.record.outcome(), 4u);
  EXPECT_EQ(lost.record.state(), 7u);
  // A conflict leaves no delay, so time alone never brings another cycle.
  EXPECT_EQ(lost.record.has_delay(), 0u);
  EXPECT_EQ(lost.record.conflicts(), 1u);
  EXPECT_EQ(lost.conflict, "remote head is not the prepared base");
  ASSERT_EQ(lost.record.has_conflict_revision(), 1u);
  // The conflict revision, at byte 144, and the outcome revision, at byte 232, both name the head
  // that won the race.
  EXPECT_EQ(lost.record.digest_hex(144), first->branch().base_revision->to_string());
  EXPECT_EQ(lost.record.digest_hex(232), first->branch().base_revision->to_string());
  EXPECT_EQ(second->ids(), (std::vector<std::int64_t>{2})) << "no automatic rebase";
  // The 2 cycles are the one from settling and the lost one; even 1,000,000 milliseconds bring no
  // third.
  EXPECT_EQ(drive(second->session, 1'000'000).record.cycles(), 2u) << "halted until resolved";

  // Setting the policy again clears the conflict and makes a cycle due at once.
  ASSERT_EQ(set_policy(second->session, default_policy()), kOk);
  const Read reset = status_of(second->session);
  EXPECT_EQ(reset.record.state(), 3u);
  EXPECT_EQ(reset.record.has_delay(), 1u);
  EXPECT_EQ(reset.record.delay(), 0u);
  EXPECT_EQ(reset.record.has_conflict_revision(), 0u);
  EXPECT_TRUE(reset.conflict.empty());
  EXPECT_EQ(reset.record.outcome(), 4u) << "the last outcome stays";
}

TEST_F(AutoSyncTest, ARemoteMoveWhileCommitsArePendingIsAConflictOnTheHead) {
  auto writer = client("writer");
  auto local = client("local");
  settle(*writer);
  settle(*local);
  writer->insert(1);
  ASSERT_EQ(drive(writer->session, 30).record.outcome(), 2u);
  const std::string head = writer->branch().base_revision->to_string();

  // The commit lands after the prepare step found nothing to publish: while the head is read.
  std::atomic<bool> armed{true};
  local->scripted->on_every_call(Op::HeadGet, ScriptedBucketStorage::Before{[&] {
    if (armed.exchange(false)) local->insert(7);
  }});
  // The session has no commits when the cycle starts, so it goes the way of a pull. By the time
  // the new head is known there is a local commit, and the pull must not replace the base beneath
  // it. Hence a different message from the one for a lost publication.
  const Read conflict = drive(local->session, 1000);
  EXPECT_EQ(conflict.record.outcome(), 4u) << conflict.last_error;
  EXPECT_EQ(conflict.conflict, "remote advanced while local changes were pending");
  EXPECT_EQ(conflict.record.digest_hex(144), head);
  EXPECT_EQ(conflict.record.digest_hex(232), head);
  EXPECT_EQ(conflict.record.state(), 7u);
  // Neither side was lost or mixed: the local row is still there and the writer's row 1 has not
  // come in.
  EXPECT_EQ(local->ids(), (std::vector<std::int64_t>{7}));
}

TEST_F(AutoSyncTest, AnOpenTransactionDefersTheCycle) {
  auto bound = client("bound");
  testing::must_execute(Via::Connection, bound->connection, "BEGIN");
  testing::must_execute(Via::Connection, bound->connection, "INSERT INTO t VALUES (1, 'open')");
  const Read deferred = drive(bound->session, 0);
  EXPECT_EQ(deferred.record.outcome(), 6u) << deferred.last_error;
  EXPECT_EQ(deferred.record.state(), 3u);
  // The next try comes after the debounce of 30. Waiting for a transaction is no failure, so
  // retries, stops, consecutive failures and the last error all stay at 0.
  EXPECT_EQ(deferred.record.delay(), 30u);
  EXPECT_EQ(deferred.record.retries() + deferred.record.stops(), 0u);
  EXPECT_EQ(deferred.record.consecutive_failures(), 0u);
  EXPECT_EQ(deferred.record.last_error_status(), 0u);
  // Ends the transaction before the client is taken down.
  testing::must_execute(Via::Connection, bound->connection, "COMMIT");
}

TEST_F(AutoSyncTest, AnUnavailableBucketIsRetriedWithDoublingDelays) {
  auto bound = client("bound");
  bound->scripted->on_every_call(
      Op::HeadGet, ScriptedBucketStorage::Fail{{ErrorKind::Unavailable, "bucket is unreachable"}});
  // The first cycle is due at once, so it needs no elapsed time. Each later call reports exactly
  // the delay the previous one returned, just enough to start the next try.
  std::uint64_t elapsed = 0;
  // The delay starts at the first retry interval and doubles with each failure in a row: 250, 250
  // × 2, 250 × 4. The maximum of 30000 is not reached here.
  for (std::uint64_t expected : {250u, 500u, 1000u}) {
    const Read read = drive(bound->session, elapsed);
    ASSERT_EQ(read.record.outcome(), 5u);
    EXPECT_EQ(read.record.state(), 6u);
    EXPECT_EQ(read.record.delay(), expected);
    EXPECT_EQ(read.record.last_error_status(), error_kind_status(ErrorKind::Unavailable));
    EXPECT_EQ(read.last_error, "bucket is unreachable");
    elapsed = expected;
  }
  const Read third = status_of(bound->session);
  EXPECT_EQ(third.record.consecutive_failures(), 3u);
  EXPECT_EQ(third.record.retries(), 3u);
}

TEST_F(AutoSyncTest, ARetiredHistoryDuringAPullIsRetried) {
  auto writer = client("writer");
  auto reader = client("reader");
  settle(*writer);
  settle(*reader);
  writer->insert(1);
  ASSERT_EQ(drive(writer->session, 30).record.outcome(), 2u);
  // Every object read fails while the pull reads the remote history.
  std::atomic<bool> retired_history{true};
  // The condition is asked at each object read: an error makes that read fail, an empty optional
  // lets it through. It is set on the reader's storage only, so the writer had published normally.
  reader->scripted->on_every_call(Op::Get, ScriptedBucketStorage::FailWhen{[&] {
    std::optional<QuillmereRuntimeError> failure;
    if (retired_history.load()) failure.emplace(ErrorKind::HistoryRetired, "revision was retired");
    return failure;
  }});
  const Read retired = drive(reader->session, 1000);
  retired_history.store(false);
  EXPECT_EQ(retired.record.outcome(), 5u);
  EXPECT_EQ(retired.record.state(), 6u);
  // A retired history counts as a passing failure: the cycle ends in state 6 with one retry, and
  // not in state 8, where automatic sync is stopped.
  EXPECT_EQ(retired.record.last_error_status(), error_kind_status(ErrorKind::HistoryRetired));
  EXPECT_EQ(retired.record.retries(), 1u);
  EXPECT_TRUE(reader->ids().empty()) << "the branch stays on its old base";
}

TEST_F(AutoSyncTest, AHeldPublicationIsRecordedAsPublished) {
  auto bound = client("bound");
  settle(*bound);
  bound->insert(1);
  // From here to the exchange the test does by hand what a publishing cycle does, but leaves out
  // the apply. The bucket then has the new revision while the session still sits on the old base.
  auto entry = *lookup_session(bound->session);
  auto prepared = entry->with_session_mut(
      [](QuillmereSessionRuntime& runtime) { return runtime.prepare_sync(std::nullopt); });
  // Two layers are checked: that the preparation succeeded, and that it found something to
  // publish.
  ASSERT_TRUE(prepared && *prepared);
  auto exchange = *lookup_exchange(bound->exchange);
  auto outcome = exchange->lock_open()->context()->exchange(**prepared);
  ASSERT_TRUE(outcome);
  // Refers into `outcome`, which therefore has to stay alive until the last comparison below.
  const auto& publication = std::get<PublishedSync>(*outcome);
  // An open transaction refuses the apply, which keeps the publication held.
  testing::must_execute(Via::Connection, bound->connection, "BEGIN");
  // In SQLite a plain BEGIN takes no lock until the first statement, so the read makes the
  // transaction really active.
  testing::must_execute(Via::Connection, bound->connection, "SELECT 1 FROM t");
  auto applied = entry->with_session_mut(
      [&](QuillmereSessionRuntime& runtime) { return runtime.apply_sync(publication); });
  ASSERT_FALSE(applied);
  testing::must_execute(Via::Connection, bound->connection, "COMMIT");

  const Read read = drive(bound->session, 1000);
  // The cycle finishes the held publication and makes no second one: the outcome is published, and
  // the revision is the very one exchanged by hand above.
  EXPECT_EQ(read.record.outcome(), 2u) << read.last_error;
  EXPECT_EQ(read.record.published(), 1u);
  EXPECT_EQ(read.record.digest_hex(232), publication.revision.to_string());
  EXPECT_EQ(bound->branch().base_revision, publication.revision);
  EXPECT_EQ(bound->branch().pending_commits, 0u);
}

void throw_in_cycle() { throw std::runtime_error("cycle broke"); }

TEST_F(AutoSyncTest, AnExceptionInTheCycleStopsAutomaticSync) {
  auto bound = client("bound");
  // The probe is a process-wide hook, so it is cleared right after the one drive call, before any
  // check could leave the test with it still set.
  set_auto_sync_cycle_probe_for_testing(&throw_in_cycle);
  const Read stopped = drive(bound->session, 0);
  set_auto_sync_cycle_probe_for_testing(nullptr);
  // The export itself succeeds. The exception is caught within the cycle and shows only in the
  // record, as outcome 5 with an internal failure.
  EXPECT_EQ(stopped.report, kOk);
  EXPECT_EQ(stopped.record.outcome(), 5u);
  // State 8 is final for the scheduler: no delay brings another cycle, as the drive call with
  // 1,000,000 milliseconds shows. Setting the policy again clears the error and makes a cycle due.
  EXPECT_EQ(stopped.record.state(), 8u);
  EXPECT_EQ(stopped.record.stops(), 1u);
  EXPECT_EQ(stopped.last_error, "automatic synchronization panicked");
  EXPECT_EQ(stopped.record.last_error_status(), error_kind_status(ErrorKind::InternalFailure));
  EXPECT_EQ(drive(bound->session, 1'000'000).record.cycles(), 1u);

  ASSERT_EQ(set_policy(bound->session, default_policy()), kOk);
  const Read reset = status_of(bound->session);
  EXPECT_EQ(reset.record.state(), 3u);
  EXPECT_EQ(reset.record.delay(), 0u);
  EXPECT_EQ(reset.record.last_error_status(), 0u);
  EXPECT_TRUE(reset.last_error.empty());
  EXPECT_EQ(drive(bound->session, 0).record.outcome(), 1u);
}

TEST_F(AutoSyncTest, AClosedSessionReportsClosedAndStartsNoCycle) {
  auto bound = client("bound");
  settle(*bound);
  testing::end_connection(bound->connection);
  bound->connection = 0;
  ASSERT_EQ(call([&](ErrorV1* e) { return quillmere_runtime_session_close_v1(bound->session, e); }),
            kOk);
  const Read read = drive(bound->session, 1'000'000);
  // Driving a closed session is not an error: the call succeeds and reports state 9, which lets a
  // driver end quietly. Setting a policy on the same handle is refused.
  EXPECT_EQ(read.report, kOk);
  EXPECT_EQ(read.record.state(), 9u);
  EXPECT_EQ(read.record.cycles(), 1u);
  EXPECT_EQ(read.record.outcome(), 1u) << "the last outcome as it was";
  EXPECT_EQ(set_policy(bound->session, default_policy()),
            contract_report("session handle is closed"));
}

TEST_F(AutoSyncTest, TwoDriversRunOneCycleAndAPolicySetMeanwhileWaitsForItsEnd) {
  auto bound = client("bound");
  Gate gate;
  std::atomic<bool> armed{true};
  // Parks the first drive call in its first head read, with the cycle running. The flag lets later
  // head reads through without touching the gate.
  bound->scripted->on_every_call(Op::HeadGet, ScriptedBucketStorage::Before{[&] {
    if (armed.exchange(false)) gate.wait();
  }});
  Read first;
  std::thread driver([&] { first = drive(bound->session, 0); });
  gate.await_reached();

  // Does not wait for the running cycle. It returns at once with state 4, and the count of 1 shows
  // that a cycle is counted when it starts.
  const Read second = drive(bound->session, 0);
  EXPECT_EQ(second.report, kOk);
  EXPECT_EQ(second.record.state(), 4u);
  EXPECT_EQ(second.record.cycles(), 1u);
  SyncPolicyV1 manual = default_policy();
  manual.mode = 2;
  ASSERT_EQ(set_policy(bound->session, manual), kOk);
  // The new mode is visible immediately, but the state stays 4 for as long as the cycle runs.
  EXPECT_EQ(status_of(bound->session).record.state(), 4u);
  EXPECT_EQ(status_of(bound->session).record.mode(), 2u);

  gate.open();
  driver.join();
  EXPECT_EQ(first.record.cycles(), 1u);
  EXPECT_EQ(first.record.outcome(), 1u);
  EXPECT_EQ(first.record.state(), 1u) << "the new policy applies once the cycle ends";
}

TEST_F(AutoSyncTest, AFailingStatusLeavesTheHeaderAndRegistersNoBuffer) {
  auto writer = client("writer");
  auto reader = client("reader");
  settle(*writer);
  settle(*reader);
  writer->insert(1);
  drive(writer->session, 30);
  ASSERT_EQ(drive(reader->session, 1000).record.outcome(), 3u);
  // A conflict seen by an explicit exchange adds a message buffer beside the pull details.
  reader->scheduler([](AutoSyncScheduler& s) { s.observe_conflict(std::nullopt, "lost"); });

  auto first = allocate_buffer({1});
  auto second = allocate_buffer({2});
  ASSERT_TRUE(first && second);
  // The setup needs two neighbouring tokens, n and n + 1. With n freed and the counter set back to
  // n, the message buffer gets n and the details then ask for n + 1, which is still taken.
  ASSERT_EQ(second->token, first->token + 1);
  ASSERT_TRUE(release_buffer(first->token));
  Read failed;
  {
    // The message takes the freed token; the details collide with the one still held.
    testing_support::NextResourceOverride next(first->token);
    failed = status_of(reader->session);
  }
  EXPECT_EQ(failed.report.status, 1u);
  EXPECT_EQ(failed.report.message, "buffer token collision");
  EXPECT_EQ(failed.record.u32(0), 304u);
  EXPECT_TRUE(failed.record.zero_from(8));
  EXPECT_FALSE(release_buffer(first->token)) << "the message buffer was discarded";
  // The clash must not cost the earlier holder its buffer, so this token is still there to be
  // released.
  EXPECT_TRUE(release_buffer(second->token));
}

TEST_F(AutoSyncTest, AConflictRevisionThatIsNoDigestFailsTheStatus) {
  auto bound = client("bound");
  settle(*bound);
  // The scheduler takes any text as a conflict revision; it is parsed only when the status record
  // is built, so this is where the failure appears.
  bound->scheduler(
      [](AutoSyncScheduler& s) { s.observe_conflict(std::string("not-a-digest"), "lost"); });
  const Read failed = status_of(bound->session);
  EXPECT_EQ(failed.report.status, 18u);
  // Only the separator is checked: the message puts a context in front of the parser's own text,
  // whose wording is not fixed here.
  EXPECT_NE(failed.report.message.find(": "), std::string::npos) << failed.report.message;
  EXPECT_TRUE(failed.record.zero_from(8));
  EXPECT_TRUE(failed.conflict.empty());
}

// ---- Convergence --------------------------------------------------------------------------------

// What a host does about a conflict: the frozen prefix exchanged again, a rebase prepared over its
// conflict and applied, and the scheduler told.
void rebase_after_conflict(Client& client) {
  auto entry = *lookup_session(client.session);
  auto exchange = *lookup_exchange(client.exchange);
  // Preparing, exchanging and applying all happen under this one lease, so the prefix that was
  // prepared is still the session's own when the result is applied.
  auto lease = entry->lease();
  ASSERT_TRUE(lease) << lease.error().debug_string();
  QuillmereSessionRuntime& runtime = **lease->runtime_mut();
  auto prepared = runtime.prepare_sync(std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().debug_string();
  // An empty result means there is nothing to publish, and then only the scheduler has to be told.
  if (*prepared) {
    auto outcome = exchange->lock_open()->context()->exchange(**prepared);
    ASSERT_TRUE(outcome) << outcome.error().debug_string();
    // The second exchange need not conflict again. If it goes through this time, the publication
    // is applied like any other and no rebase is needed.
    if (const auto* conflict = std::get_if<SyncConflict>(&*outcome)) {
      auto preparer = RebasePreparer::with_platform_transfers(exchange->storage(), 4);
      auto rebase = preparer->prepare_rebase(runtime, **prepared, *conflict);
      ASSERT_TRUE(rebase) << rebase.error().debug_string();
      auto applied = runtime.apply_rebase(*rebase);
      ASSERT_TRUE(applied) << applied.error().debug_string();
      ASSERT_TRUE(applied->quarantined.empty());
    } else {
      ASSERT_TRUE(runtime.apply_sync(std::get<PublishedSync>(*outcome)));
    }
  }
  // Without this the scheduler would stay in its conflict state with no delay, and later drive
  // calls would start nothing.
  entry->with_auto_sync([](AutoSyncScheduler& s) { s.conflict_resolved(); }).value();
}

TEST_F(AutoSyncTest, SessionsWritingAndDrivingConvergeOnOneBase) {
  const std::uint32_t seed = std::random_device{}();
  // The seed changes with each run, so a failure reported on this thread carries it along. It
  // fixes the random choices but not how the threads interleave.
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kClients = 3;
  constexpr int kRowsEach = 6;
  std::vector<std::unique_ptr<Client>> clients;
  SyncPolicyV1 fast = default_policy();
  // Intervals of a few milliseconds make publications, pulls and conflicts happen often within a
  // short run. The maximum retry of 20 keeps a failing session from falling far behind.
  fast.outbound_debounce_ms = 2;
  fast.active_pull_interval_ms = 5;
  fast.idle_pull_interval_ms = 10;
  fast.initial_retry_interval_ms = 5;
  fast.maximum_retry_interval_ms = 20;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(client("client-" + std::to_string(i)));
    ASSERT_EQ(set_policy(clients.back()->session, fast), kOk);
  }

  // Counts the clients that still have rows to write; the settling check waits for it to reach 0.
  std::atomic<int> writing{kClients};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client& self = *clients[i];
      // Adding the index gives each thread its own sequence, so the clients do not all write in
      // the same rounds.
      std::mt19937 random(seed + i);
      int written = 0;
      auto last = std::chrono::steady_clock::now();
      while (!done.load()) {
        if (written < kRowsEach && random() % 3 == 0) {
          // The ids of different clients never overlap: client 0 writes 0 to 5, client 1 writes
          // 1000 to 1005 and client 2 writes 2000 to 2005. Conflicts therefore arise over the head
          // and not over rows, which is why no rebase may quarantine anything.
          self.insert(1000 * i + written);
          if (++written == kRowsEach) writing.fetch_sub(1);
        }
        const auto now = std::chrono::steady_clock::now();
        // Whole milliseconds are reported and the rest is dropped: 2.7 counts as 2. The sleep of 1
        // to 3 milliseconds at the end of each round makes sure there is something to report.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        last = now;
        const Read read = drive(self.session, static_cast<std::uint64_t>(elapsed));
        EXPECT_EQ(read.report, kOk);
        // State 7 does not clear by itself, so each thread resolves its own session's conflict
        // before it drives again.
        if (read.record.state() == 7) rebase_after_conflict(self);
        EXPECT_NE(read.record.state(), 8u) << read.last_error;
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 3));
      }
    });
  }

  // Settled: nobody writes, every scheduler idles, every branch sits on the same base with
  // nothing pending.
  bool settled = false;
  while (!settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (writing.load() != 0) continue;
    settled = true;
    // Holds the previous client's base. Each client after the first is compared with the one
    // before it, so agreement along the chain means that all bases are equal.
    std::optional<Digest> base;
    for (int i = 0; i < kClients && settled; ++i) {
      // The client's own thread may be using the session at this moment. An empty result then only
      // means that this round has not settled, and the loop looks again 20 milliseconds later.
      const std::optional<BranchStatus> branch = clients[i]->try_branch();
      settled = branch && status_of(clients[i]->session).record.state() == 5 &&
                branch->pending_commits == 0 && branch->base_revision &&
                (i == 0 || branch->base_revision == base);
      if (branch) base = branch->base_revision;
    }
  }
  // The threads keep driving until here, since a session can only pull the others' last commits
  // while it is still being driven.
  done.store(true);
  for (std::thread& thread : threads) thread.join();

  // Built in ascending order, by client and then by row: 0 to 5, 1000 to 1005, 2000 to 2005. Each
  // session must hold exactly these 18 ids, with none lost or doubled in a rebase.
  std::vector<std::int64_t> expected;
  for (int i = 0; i < kClients; ++i) {
    for (int n = 0; n < kRowsEach; ++n) expected.push_back(1000 * i + n);
  }
  for (const auto& c : clients) {
    EXPECT_EQ(c->ids(), expected);
    EXPECT_TRUE(c->branch().quarantines.empty());
    EXPECT_EQ(c->branch().base_revision, clients[0]->branch().base_revision);
  }
}

}  // namespace
}  // namespace quillmere::auto_sync_exports_test
