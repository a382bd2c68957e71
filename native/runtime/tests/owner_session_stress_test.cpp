// A session under load until it closes: three threads execute on three connections, a fourth
// thread uses a fourth connection and then releases its only handle, a fifth begins and drops
// local operations, and the main thread closes the session once everyone has made progress. Every
// call answers exactly once, with success, "quillmere session is closed" or "local owner is
// closed"; nothing hangs, and no owner thread outlives the close.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "owner_connection.hpp"
#include "owner_session.hpp"
#include "session_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_session_stress_test {
namespace {

using testing::owner_thread_count;
using testing::SessionDirectory;

// What one thread's calls answered.
struct Tally {
  std::uint64_t calls = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t session_closed = 0;
  std::uint64_t owner_closed = 0;
  std::vector<std::string> unexpected;

  // Counts one answer; false once the session is closed, which ends the thread's loop.
  template <typename T>
  bool count(const Result<T>& answer) {
    ++calls;
    if (answer) {
      ++succeeded;
      return true;
    }
    const QuillmereRuntimeError& error = answer.error();
    if (error.kind() == ErrorKind::StorageUnavailable &&
        error.message() == "quillmere session is closed") {
      ++session_closed;
      return false;
    }
    if (error.kind() == ErrorKind::StorageUnavailable &&
        error.message() == "local owner is closed") {
      ++owner_closed;
      return true;
    }
    unexpected.push_back(error.debug_string());
    return false;
  }
  std::uint64_t answers() const {
    return succeeded + session_closed + owner_closed + unexpected.size();
  }
};

Result<SqliteSessionRuntime> connect(QuillmereSessionRuntime& session) {
  // Writers of one session wait for each other's SQLite locks rather than fail.
  return session.connect_with_owned_busy_timeout(true, std::nullopt, nullptr, std::nullopt, 60'000);
}

TEST(SessionStress, CallsLocalOperationsAndAReleaseRaceTheClose) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  std::vector<SqliteSessionRuntime> writers;
  for (int i = 0; i < 3; ++i) {
    auto connection = connect(*session);
    ASSERT_TRUE(connection.has_value()) << connection.error().debug_string();
    writers.push_back(std::move(*connection));
  }
  auto created = writers[0].execute_observed("CREATE TABLE t(writer INTEGER, n INTEGER)",
                                             SqliteBindings::positional());
  ASSERT_TRUE(created.has_value()) << created.error().debug_string();
  auto released = connect(*session);
  ASSERT_TRUE(released.has_value());

  constexpr std::uint64_t kProgress = 15;
  std::atomic<std::uint64_t> progressed{0};  // threads that have made enough progress
  // Counts a thread in once it has made enough progress, or once it stops for good.
  auto report_progress = [&](const Tally& tally, bool& reported, bool stopping) {
    if (!reported && (tally.succeeded >= kProgress || stopping)) {
      reported = true;
      ++progressed;
    }
  };
  auto write = [&](SqliteSessionRuntime connection, std::int64_t writer) {
    Tally tally;
    bool reported = false;
    for (std::int64_t n = 0;; ++n) {
      const bool go_on = tally.count(connection.execute_observed(
          "INSERT INTO t VALUES (?, ?)",
          SqliteBindings::positional({SqliteValue::integer(writer), SqliteValue::integer(n)})));
      report_progress(tally, reported, !go_on);
      if (!go_on) break;
    }
    return tally;
  };
  std::vector<std::future<Tally>> threads;
  for (std::int64_t writer = 0; writer < 3; ++writer) {
    threads.push_back(std::async(std::launch::async, write, writers[writer], writer));
  }
  threads.push_back(std::async(std::launch::async, [&, handle = std::move(*released)]() mutable {
    Tally tally;
    for (int n = 0; n < 10; ++n) {
      if (!tally.count(
              handle.execute_observed("SELECT count(*) FROM t", SqliteBindings::positional()))) {
        break;
      }
    }
    // The last handle: its owner shuts down here, while the others go on.
    { SqliteSessionRuntime last = std::move(handle); }
    ++progressed;
    return tally;
  }));
  threads.push_back(std::async(std::launch::async, [&] {
    Tally tally;
    bool reported = false;
    for (;;) {
      auto guard = session->begin_local_operation_with_publication(std::nullopt);
      const bool go_on = tally.count(guard);
      report_progress(tally, reported, !go_on);
      if (!go_on) break;
    }
    return tally;
  }));

  while (progressed.load() < threads.size()) std::this_thread::yield();
  ASSERT_TRUE(session->close().has_value());

  std::uint64_t written = 0;
  for (std::size_t index = 0; index < threads.size(); ++index) {
    const Tally tally = threads[index].get();
    EXPECT_EQ(tally.answers(), tally.calls);
    EXPECT_TRUE(tally.unexpected.empty()) << tally.unexpected.front();
    EXPECT_GT(tally.succeeded, 0u);
    if (index < writers.size()) written += tally.succeeded;
  }
  for (const SqliteSessionRuntime& writer : writers) EXPECT_FALSE(writer.inner()->is_open());
  EXPECT_EQ(owner_thread_count(), 0u);

  // Every answered write is in the branch.
  auto reopened = directory.must_open();
  auto reader = testing::must_connect(*reopened);
  ASSERT_TRUE(reader);
  EXPECT_EQ(testing::integers(testing::must_execute(*reader, "SELECT count(*) FROM t").rows),
            std::vector<std::int64_t>{static_cast<std::int64_t>(written)});
}

}  // namespace
}  // namespace quillmere::owner_session_stress_test
