// One session under load until it closes: connection calls on three connections (which leases
// never refuse), two threads taking leases for a local operation, one waiting for an idle session,
// and a closing thread. Every refusal must be one the admission rules list, nothing may hang, and the
// bookkeeping must come back to rest.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_handle_fixtures.hpp"
#include "session_handles.hpp"

namespace quillmere::session_handles_stress_test {
namespace {

using testing::host_report;
using testing::HostReport;
using testing::kBusy;
using testing::kClosed;
using testing::RegisteredSession;

// The answers the threads saw, by kind; anything unexpected is kept for the failure message.
struct Tally {
  std::atomic<std::uint64_t> runs{0};
  std::mutex mutex;
  std::vector<std::string> unexpected;  // guarded by `mutex`

  void odd(const std::string& what, const HostReport& report) {
    std::lock_guard lock(mutex);
    unexpected.push_back(what + ": " + std::to_string(report.status) + " " + report.message);
  }
};

TEST(SessionHandlesStress, ConnectionCallsLeasesAndACloseOnOneSession) {
  RegisteredSession open;
  std::vector<SqliteSessionRuntime> connections;
  for (int i = 0; i < 3; ++i) {
    auto connected = with_idle_session(open.token, [](QuillmereSessionRuntime& runtime) {
      return runtime.connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt);
    });
    ASSERT_TRUE(connected.has_value()) << connected.error().debug_string();
    // Writers and readers of one database wait for each other's statements in SQLite.
    ASSERT_TRUE(connected->initialize_busy_timeout(60'000).has_value());
    connections.push_back(std::move(*connected));
  }
  ASSERT_TRUE(connections[0]
                  .execute_observed("CREATE TABLE t(n INTEGER)", SqliteBindings::positional())
                  .has_value());

  Tally tally;
  std::atomic<bool> closed{false};
  std::vector<std::thread> threads;

  for (std::size_t i = 0; i < connections.size(); ++i) {
    threads.emplace_back([&, i] {
      for (std::uint64_t round = 0;; ++round) {
        auto admission = try_admit_connection_call(open.token, false);
        const HostReport refused = host_report(admission);
        if (refused == kClosed) return;
        if (!admission || !admission->has_value()) {
          tally.odd("admission", refused);
          return;
        }
        auto rows = connections[i].execute_observed(
            round % 4 == 0 ? "INSERT INTO t VALUES (1)" : "SELECT count(*) FROM t",
            SqliteBindings::positional());
        // Admitted before the close, the call may still meet the runtime shutting down.
        if (!rows && rows.error().kind() != ErrorKind::StorageUnavailable) {
          tally.odd("connection call", host_report(rows));
        }
        const bool observed = rows && rows->observed;
        admission->reset();
        if (observed) {
          const HostReport notified = host_report(notify_auto_sync_commit(open.token));
          if (notified != HostReport{}) tally.odd("notification", notified);
        }
        ++tally.runs;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (true) {
        auto lease = lease_session(open.token);
        const HostReport refused = host_report(lease);
        if (refused == kClosed) return;
        if (refused == kBusy) {
          std::this_thread::yield();
          continue;
        }
        if (!lease) {
          tally.odd("lease", refused);
          return;
        }
        auto runtime = lease->runtime_mut();
        auto recorded = runtime ? (*runtime)->record_held_publication()
                                : Result<bool>(std::unexpected(runtime.error()));
        if (!recorded) tally.odd("local operation", host_report(recorded));
        ++tally.runs;
      }
    });
  }
  threads.emplace_back([&] {
    while (true) {
      auto counted = with_idle_session(
          open.token, [](QuillmereSessionRuntime& runtime) { return runtime.connection_count(); });
      const HostReport report = host_report(counted);
      if (report == kClosed) return;
      if (!counted) {
        tally.odd("idle session call", report);
        return;
      }
      ++tally.runs;
    }
  });
  threads.emplace_back([&] {
    while (tally.runs.load() < 1000) std::this_thread::yield();
    while (true) {
      const HostReport report = host_report(open.close());
      if (report == HostReport{}) break;
      if (report != kBusy) {
        tally.odd("close", report);
        break;
      }
      std::this_thread::yield();
    }
    closed = true;
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(closed.load());
  {
    std::lock_guard lock(tally.mutex);
    EXPECT_TRUE(tally.unexpected.empty()) << tally.unexpected.front();
  }
  const testing::Bookkeeping rest = AbiSessionProbe::read(*open.session);
  EXPECT_FALSE(rest.busy);
  EXPECT_EQ(rest.active_connection_calls, 0u);
  EXPECT_EQ(rest.callers, 0u);
  EXPECT_EQ(rest.waiters, 0u);
  EXPECT_EQ(host_report(ensure_session_open(open.token)), kClosed);
}

}  // namespace
}  // namespace quillmere::session_handles_stress_test
