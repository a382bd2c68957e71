// Replay resumption and suspension of a session on a real branch: the branch is rebased through its
// own rebase operations while the session's connections are closed for it and reopened, as a
// rebase's application does with the connection-owner jobs, and the session then resumes the
// replay inside a local operation, on its first attached connection or on a temporary one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection_owner_jobs.hpp"
#include "owner_session.hpp"
#include "replay_fixtures.hpp"
#include "session_fixtures.hpp"
#include "sqlite3.h"
#include "wal_session.hpp"

namespace quillmere::owner_session_replay_test {
namespace {

using testing::integers;
using testing::must_connect;
using testing::must_execute;
using testing::owner_thread_count;
using testing::SessionDirectory;

using Connections = std::vector<std::shared_ptr<ConnectionOwner>>;

// Counts the SQLite connections it initializes; while `refuse` is set, every INSERT fails to
// prepare with an error that stops a replay.
class ObservingInitializer final : public ConnectionInitializer {
 public:
  ObservingInitializer(std::shared_ptr<std::atomic<int>> opens,
                       std::shared_ptr<std::atomic<bool>> refuse)
      : opens_(std::move(opens)), refuse_(std::move(refuse)) {}
  Status initialize(InitializerConnection& connection) override {
    ++*opens_;
    return connection.set_authorizer([refuse = refuse_](std::int32_t action, std::string_view,
                                                        std::string_view, std::string_view,
                                                        std::string_view) {
      if (action == SQLITE_INSERT && refuse->load()) throw std::runtime_error("not now");
      return SqliteAuthorizerDecision::Allow;
    });
  }

 private:
  std::shared_ptr<std::atomic<int>> opens_;
  std::shared_ptr<std::atomic<bool>> refuse_;
};

struct Observed {
  SqliteSessionRuntime connection;
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
};

class SessionReplayTest : public ::testing::Test {
 protected:
  const OwnerClient<LocalBranch>& branch() const { return session->branch_client().owner_client(); }

  std::optional<Observed> connect_observed() {
    auto opens = std::make_shared<std::atomic<int>>(0);
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    auto connection = session->connect_with_prefetch_options(
        true, std::nullopt, std::make_unique<ObservingInitializer>(opens, refuse), std::nullopt);
    EXPECT_TRUE(connection.has_value()) << connection.error().debug_string();
    if (!connection) return std::nullopt;
    return Observed{std::move(*connection), opens, refuse};
  }

  // A writer creates t and inserts rows 1 to `rows`, then closes; the remote shares the table and
  // adds row 100. While `reset` connections are closed for the rebase and reopened after it, as a
  // rebase's application does. With `begin` false the rebase stays staged.
  std::vector<TransactionId> rebase(int rows, const std::vector<SqliteSessionRuntime>& reset = {},
                                    bool begin = true) {
    std::uint64_t shared = 0;
    std::vector<std::uint8_t> image;
    {
      auto writer = must_connect(*session);
      if (!writer) return {};
      must_execute(*writer, "CREATE TABLE t(x)");
      shared = session->status()->pending_commits;
      image = testing::branch_image(branch()).value();
      for (int row = 1; row <= rows; ++row) {
        must_execute(*writer, "INSERT INTO t VALUES (" + std::to_string(row) + ")");
      }
      EXPECT_TRUE(writer->close());
    }
    for (const SqliteSessionRuntime& connection : reset) {
      EXPECT_TRUE(connection.inner()->call_unchecked(connection_owner_jobs::close_for_rebase()));
    }
    const auto remote =
        testing::remote_revision(directory.directory, image, "INSERT INTO t VALUES (100)");
    auto queued = testing::begin_replay(branch(), remote, shared, begin);
    EXPECT_TRUE(queued.has_value()) << queued.error().debug_string();
    for (const SqliteSessionRuntime& connection : reset) {
      EXPECT_TRUE(connection.inner()->call_unchecked(connection_owner_jobs::reopen_if_closed()));
    }
    return queued.value_or(std::vector<TransactionId>{});
  }

  // A connection that answers nothing: asking it anything fails with "local owner is closed".
  std::shared_ptr<ConnectionOwner> closed_connection() {
    auto connection = must_connect(*session);
    EXPECT_TRUE(connection && connection->close());
    return connection ? connection->inner() : nullptr;
  }

  static std::size_t phase(const SqliteSessionRuntime& connection) {
    return connection.inner()
        ->call_unchecked([](SqliteSessionState& state) -> Result<std::size_t> {
          return state.attachment().index();
        })
        .value();
  }

  SessionDirectory directory{SqliteEngineProfile::RollbackV1};
  std::unique_ptr<QuillmereSessionRuntime> session = directory.must_open();
};

std::vector<std::string> texts(const std::vector<TransactionId>& ids) {
  std::vector<std::string> result;
  for (const TransactionId& id : ids) result.push_back(id.text());
  return result;
}

TEST_F(SessionReplayTest, WithoutAReplayingRebaseNoConnectionIsAsked) {
  const Connections unanswering = {closed_connection()};
  ASSERT_TRUE(unanswering[0]);
  EXPECT_TRUE(session->resume_active_replay(unanswering));
  EXPECT_TRUE(rebase(2, {}, false).empty());
  EXPECT_FALSE(testing::replaying(branch()));
  EXPECT_TRUE(session->resume_active_replay(unanswering));
}

TEST_F(SessionReplayTest, AnEmptyListReplaysOnATemporaryConnectionNobodySees) {
  const auto queued = rebase(3);
  ASSERT_EQ(queued.size(), 3u);
  const std::size_t threads = owner_thread_count();

  // The temporary connection's attachment waits for the lock the test holds.
  const std::shared_ptr<SqliteMaterializationLock> lock =
      session->shared_connection_options().materialization_lock;
  auto held = lock->lock("SQLite materialization");
  ASSERT_TRUE(held);
  auto resumed = std::async(std::launch::async, [&] {
    auto guard = session->begin_local_operation_with_publication(std::nullopt);
    if (!guard) return Status(std::unexpected(guard.error()));
    return session->resume_active_replay(guard->connections());
  });
  for (int i = 0; i < 2000 && owner_thread_count() == threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(owner_thread_count(), threads + 1);
  EXPECT_EQ(session->connection_count().value(), 0u);
  held->release();
  const Status result = resumed.get();
  ASSERT_TRUE(result) << result.error().debug_string();

  EXPECT_EQ(owner_thread_count(), threads);
  EXPECT_EQ(session->connection_count().value(), 0u);
  EXPECT_FALSE(testing::replaying(branch()));
  EXPECT_EQ(testing::pending_transaction_ids(branch()), texts(queued));
  auto reader = must_connect(*session);
  ASSERT_TRUE(reader);
  EXPECT_EQ(integers(must_execute(*reader, "SELECT x FROM t ORDER BY x").rows),
            (std::vector<std::int64_t>{1, 2, 3, 100}));
}

TEST_F(SessionReplayTest, OnlyTheFirstAttachedConnectionReplays) {
  auto first = connect_observed();
  auto second = connect_observed();
  ASSERT_TRUE(first && second);
  // Closed before the rebase: a connection opened later would replay as it attaches.
  const std::shared_ptr<ConnectionOwner> unanswering = closed_connection();
  const auto queued = rebase(2, {first->connection, second->connection});
  ASSERT_EQ(queued.size(), 2u);
  const int first_opens = first->opens->load();
  const int second_opens = second->opens->load();

  // The closed connection between them would fail the call if it were asked.
  const Connections listed = {first->connection.inner(), unanswering, second->connection.inner()};
  {
    auto guard = session->begin_local_operation_with_publication(std::nullopt);
    ASSERT_TRUE(guard.has_value()) << guard.error().debug_string();
    const Status resumed = session->resume_active_replay(listed);
    ASSERT_TRUE(resumed) << resumed.error().debug_string();
  }
  EXPECT_FALSE(testing::replaying(branch()));
  EXPECT_EQ(testing::pending_transaction_ids(branch()), texts(queued));
  // The replaying connection opened SQLite again with its own settings once the run was over.
  EXPECT_EQ(first->opens->load(), first_opens + 1);
  EXPECT_EQ(second->opens->load(), second_opens);
  EXPECT_EQ(integers(must_execute(second->connection, "SELECT x FROM t ORDER BY x").rows),
            (std::vector<std::int64_t>{1, 2, 100}));
}

TEST_F(SessionReplayTest, AFailedReplaySuspendsEveryListedConnection) {
  auto first = connect_observed();
  auto second = connect_observed();
  ASSERT_TRUE(first && second);
  const auto queued = rebase(2, {first->connection, second->connection});
  ASSERT_EQ(queued.size(), 2u);
  first->refuse->store(true);
  {
    auto guard = session->begin_local_operation_with_publication(std::nullopt);
    ASSERT_TRUE(guard.has_value()) << guard.error().debug_string();
    const Status resumed = session->resume_active_replay(guard->connections());
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().message(), "application SQLite authorizer panicked");
  }
  const std::size_t suspended = AttachmentState(AttachmentSuspended{}).index();
  EXPECT_EQ(phase(first->connection), suspended);
  EXPECT_EQ(phase(second->connection), suspended);
  EXPECT_TRUE(testing::replaying(branch()));

  // The next statement of a suspended connection reattaches and replays first.
  EXPECT_EQ(integers(must_execute(second->connection, "SELECT x FROM t ORDER BY x").rows),
            (std::vector<std::int64_t>{1, 2, 100}));
  EXPECT_FALSE(testing::replaying(branch()));
  EXPECT_EQ(testing::pending_transaction_ids(branch()), texts(queued));
}

TEST_F(SessionReplayTest, ABusyDatabaseStopsTheReplayAndTheNextStatementFinishesIt) {
  auto connection = connect_observed();
  ASSERT_TRUE(connection);
  const auto queued = rebase(2, {connection->connection});
  ASSERT_EQ(queued.size(), 2u);

  // Another process's writer holds the database file's lock.
  sqlite3* foreign = nullptr;
  ASSERT_EQ(sqlite3_open_v2(directory.directory.file("session.db").c_str(), &foreign,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(foreign, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    auto guard = session->begin_local_operation_with_publication(std::nullopt);
    ASSERT_TRUE(guard.has_value()) << guard.error().debug_string();
    const Status resumed = session->resume_active_replay(guard->connections());
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().kind(), ErrorKind::Sqlite);
    const auto* detail = std::get_if<SqliteDetail>(&resumed.error().detail());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->primary_code, SQLITE_BUSY);
  }
  EXPECT_TRUE(testing::replaying(branch()));
  EXPECT_TRUE(testing::quarantines(branch()).empty());
  EXPECT_EQ(phase(connection->connection), AttachmentState(AttachmentSuspended{}).index());

  EXPECT_EQ(sqlite3_exec(foreign, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(foreign), SQLITE_OK);
  EXPECT_EQ(integers(must_execute(connection->connection, "SELECT x FROM t ORDER BY x").rows),
            (std::vector<std::int64_t>{1, 2, 100}));
  EXPECT_FALSE(testing::replaying(branch()));
  EXPECT_EQ(testing::pending_transaction_ids(branch()), texts(queued));
}

}  // namespace
}  // namespace quillmere::owner_session_replay_test
