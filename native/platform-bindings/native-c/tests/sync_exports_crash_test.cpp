// A rebase through the exports under real crashes: a child process prepares B's rebase after a
// conflict and is killed with SIGKILL once the rebase is staged, or once the branch has begun it
// and stands in phase "replaying". After reopening, recover gives the staged rebase to apply, or
// nothing for a replaying branch, whose replay the next prepare sync finishes. Either way every row
// B acknowledged is there exactly once or its transaction is quarantined, and the quarantine is
// named by an applied result: the staged rebase's, or else the report recover gives afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "export_calls.hpp"
#include "forked_child.hpp"
#include "quillmere_runtime.h"
#include "session_handles.hpp"
#include "sync_call_fixtures.hpp"

namespace quillmere::sync_exports_crash_test {
namespace {

using testing::call;
using testing::kAllPending;
using testing::kOk;
using testing::Via;

// Open options for `client` over the root `root`, which outlives them.
struct RootOptions : testing::HostOpenOptions {
  RootOptions(std::string client_name, const std::string& at) {
    client = std::move(client_name);
    root = at;
    record.root = reinterpret_cast<const std::uint8_t*>(root.data());
    record.root_len = root.size();
    record.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    record.client_id_len = client.size();
  }
};

std::uint64_t open_exchange(const std::string& bucket) {
  ExchangeOptionsV1 options;
  quillmere_runtime_exchange_options_init_v1(&options);
  std::uint64_t exchange = 0;
  EXPECT_EQ(quillmere_runtime_exchange_open_filesystem_v1(
                &options, reinterpret_cast<const std::uint8_t*>(bucket.data()), bucket.size(),
                &exchange, nullptr),
            0u);
  return exchange;
}

void end_exchange(std::uint64_t exchange) {
  EXPECT_EQ(quillmere_runtime_exchange_close_v1(exchange, nullptr), 0u);
  EXPECT_EQ(quillmere_runtime_exchange_release_v1(exchange, nullptr), 0u);
}

void insert(std::uint64_t session, int id, const std::string& label) {
  testing::must_execute(Via::Session, session,
                        "INSERT INTO items(id, label) VALUES (" + std::to_string(id) + ", '" +
                            label + "')");
}

// Ends the child with `code` unless `status` is 0.
void require(std::uint32_t status, int code) {
  if (status != 0) ::_exit(code);
}

enum class KillPoint { Staged, Replaying };

class SyncCrash : public ::testing::TestWithParam<KillPoint> {
 protected:
  // A publishes the table with row 1 and then row 2 ("a2"); B holds the table and then
  // acknowledges row 3 and row 4, whose label clashes with A's row 2. Nothing stays open.
  void SetUp() override {
    const std::uint64_t exchange = open_exchange(bucket_root);
    const std::uint64_t a = testing::must_open(a_options);
    const std::uint64_t b = testing::must_open(b_options);
    testing::must_execute(Via::Session, a,
                          "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE)");
    insert(a, 1, "a1");
    testing::must_publish(a, exchange);
    testing::must_resync(b, exchange);
    insert(a, 2, "a2");
    testing::must_publish(a, exchange);
    insert(b, 3, "b3");
    insert(b, 4, "a2");
    testing::end_session(a);
    testing::end_session(b);
    end_exchange(exchange);
  }

  // The child: B's conflicting sync, its rebase prepared, then the kill point reached.
  [[noreturn]] void child(KillPoint point, int mark_fd) {
    const std::uint64_t exchange = open_exchange(bucket_root);
    std::uint64_t b = 0;
    require(quillmere_runtime_session_open_v1(&b_options.record, &b, nullptr), 3);
    std::uint64_t prepared = 0;
    require(quillmere_runtime_session_prepare_sync_v1(b, kAllPending, &prepared, nullptr), 4);
    SyncOutcomeV1 outcome{};
    require(quillmere_runtime_exchange_execute_v1(exchange, prepared, &outcome, 216, nullptr), 5);
    if (outcome.kind != 2) ::_exit(6);
    std::uint64_t rebase = 0;
    require(quillmere_runtime_session_prepare_rebase_v1(b, exchange, prepared, outcome.outcome,
                                                        &rebase, nullptr),
            7);
    if (point == KillPoint::Staged) testing::mark_and_wait(mark_fd);

    auto session = lookup_session(b);
    if (!session) ::_exit(8);
    {
      auto locked = (*session)->lock_for_observation();
      if (!locked) ::_exit(9);
      locked->slot().runtime->set_before_replay_for_testing(
          [mark_fd] { testing::mark_and_wait(mark_fd); });
    }
    RebaseResultV1 result{};
    (void)quillmere_runtime_session_apply_rebase_v1(b, rebase, &result, 104, nullptr);
    ::_exit(10);  // the hook never returns
  }

  testing::TempDirectory bucket_directory{"bucket"};
  testing::TempDirectory a_directory{"a"};
  testing::TempDirectory b_directory{"b"};
  std::string bucket_root = bucket_directory.path().string();
  RootOptions a_options{"client-a", a_directory.path().string()};
  RootOptions b_options{"client-b", b_directory.path().string()};
};

TEST_P(SyncCrash, EveryAcknowledgedRowSurvivesOnceOrQuarantined) {
  const KillPoint point = GetParam();
  {
    auto forked =
        testing::ForkedChild::start([&](int mark_fd) { child(point, mark_fd); });
    ASSERT_TRUE(forked.await_mark()) << "the child ended before its kill point";
    EXPECT_TRUE(testing::killed_by_sigkill(forked.kill_and_reap()));
  }

  const std::uint64_t exchange = open_exchange(bucket_root);
  const std::uint64_t b = testing::must_open(b_options);
  EXPECT_EQ(testing::must_status(b).rebase_phase, point == KillPoint::Staged ? 1u : 2u);
  std::uint64_t recovered = 99;
  EXPECT_EQ(call([&](ErrorV1* e) {
              return quillmere_runtime_session_recover_prepared_rebase_v1(b, &recovered, e);
            }),
            kOk);
  std::uint64_t pending_again = 0;
  std::vector<std::string> named;
  if (point == KillPoint::Staged) {
    ASSERT_NE(recovered, 0u);
    const testing::AppliedRebase applied = testing::must_apply_rebase(b, recovered);
    EXPECT_EQ(applied.record.replayed_count, 1u);
    EXPECT_EQ(applied.record.quarantined, 1u);
    for (const auto& quarantine : applied.detail.quarantined) {
      named.push_back(quarantine.transaction_id);
    }
    testing::release_rebase(recovered);
    pending_again = testing::must_prepare(b);
  } else {
    EXPECT_EQ(recovered, 0u);
    // The next prepare finishes the interrupted replay, then freezes what it left pending.
    pending_again = testing::must_prepare(b);
  }
  EXPECT_NE(pending_again, 0u);
  const BranchStatusV1 status = testing::must_status(b);
  EXPECT_EQ(status.rebase_phase, 0u);
  EXPECT_EQ(status.quarantine_records, 1u) << "row 4 clashes with A's row 2";
  EXPECT_EQ(status.pending_local_commits, 1u) << "row 3 is pending again";
  EXPECT_EQ(testing::first_integers(testing::must_execute(
                Via::Session, b, "SELECT id FROM items ORDER BY id")),
            (std::vector<std::int64_t>{1, 2, 3}));

  // And it publishes.
  SyncOutcomeV1 outcome = testing::must_run(exchange, pending_again);
  EXPECT_EQ(outcome.kind, 1u);
  EXPECT_EQ(testing::must_apply(b, outcome.outcome), 1u);
  testing::release_outcome(outcome.outcome);
  testing::release_prepared(pending_again);

  // Recover now gives a report while a quarantine waits unacknowledged; each apply acknowledges
  // what the one before named, so the reports end.
  std::vector<std::uint64_t> report_sizes;
  for (int report = 0; report < 3; ++report) {
    std::uint64_t token = 0;
    ASSERT_EQ(call([&](ErrorV1* e) {
                return quillmere_runtime_session_recover_prepared_rebase_v1(b, &token, e);
              }),
              kOk);
    if (token == 0) break;
    const testing::AppliedRebase reported = testing::must_apply_rebase(b, token);
    report_sizes.push_back(reported.record.quarantined);
    for (const auto& quarantine : reported.detail.quarantined) {
      named.push_back(quarantine.transaction_id);
    }
    EXPECT_EQ(reported.record.replayed_count, 0u) << "a report moves nothing";
    EXPECT_EQ(std::memcmp(reported.record.revision, testing::must_status(b).base_revision, 32), 0);
    testing::release_rebase(token);
  }
  const std::vector<std::uint64_t> expected_sizes =
      point == KillPoint::Staged ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{1, 0};
  EXPECT_EQ(report_sizes, expected_sizes);
  EXPECT_EQ(named.size(), 1u) << "row 4's transaction, named once";
  testing::end_session(b);
  end_exchange(exchange);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, SyncCrash,
                         ::testing::Values(KillPoint::Staged, KillPoint::Replaying),
                         [](const auto& info) {
                           return info.param == KillPoint::Staged ? "Staged" : "Replaying";
                         });

}  // namespace
}  // namespace quillmere::sync_exports_crash_test
