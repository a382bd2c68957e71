// Several connections of one write-ahead-log session writing, reading, checkpointing, opening and
// closing at once, each on its own thread, for a bounded number of rounds. Writers commit single
// rows, explicit transactions and rolled-back ones, checkpoint, and now and then close and reopen
// their connection; other connections open, maybe commit one row and close again, so that the
// number attached keeps rising and falling to none; readers hold a read transaction while others
// commit and checkpoint. Every connection that opens sees every row committed before it opened, and
// a read transaction sees one unchanging snapshot. Afterwards every committed row is there, nothing
// rolled back is, and the pages the branch assembled from the captured commits form a database that
// passes SQLite's integrity check and holds exactly those rows. Also the session's WAL-index lock
// table under contention from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sqlite3.h"
#include "wal_index.hpp"
#include "wal_session.hpp"

namespace quillmere::wal_stress_test {
namespace {

using testing::integers;
using testing::WalTestConnection;
using testing::WalTestSession;

constexpr int kWriters = 3;
constexpr int kReaders = 2;
constexpr int kVisitors = 2;
constexpr int kRoundsPerWriter = 48;
constexpr int kRoundsPerReader = 1000;
constexpr int kRoundsPerVisitor = 32;
// A writer closes its connection after this many rounds and opens it again after a short while.
constexpr int kWriterReopenRounds = 20;
constexpr auto kWriterAway = std::chrono::microseconds(1000);
// A held read transaction waits for a commit at most this many pauses; between two read
// transactions a reader rests, and after this many it closes for its rest.
constexpr auto kReaderPause = std::chrono::microseconds(250);
constexpr int kReaderPauses = 12;
constexpr auto kReaderRest = std::chrono::microseconds(3000);
constexpr int kReaderReopenRounds = 4;
constexpr auto kAttachPause = std::chrono::microseconds(2000);
// Opens that find the database busy are tried again up to this many times in all.
constexpr int kOpenAttempts = 1000;

SqliteBindings bound(std::vector<SqliteValue> values) {
  return SqliteBindings::positional(std::move(values));
}

bool is_busy(const QuillmereRuntimeError& error) {
  const auto* detail = std::get_if<SqliteDetail>(&error.detail());
  return error.kind() == ErrorKind::Sqlite && detail != nullptr && detail->primary_code == SQLITE_BUSY;
}

// What the worker threads share: the session, the rows known to be committed,
// and the failures seen, reported on the test's thread.
class StressRun {
 public:
  explicit StressRun(WalTestSession& session)
      : session_(session) {}

  WalTestSession& session() { return session_; }

  void fail(std::string what) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(what));
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  // Rows whose commit has returned.
  void committed(std::int64_t id) {
    std::lock_guard lock(mutex_);
    committed_.insert(id);
  }
  std::int64_t committed_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(committed_.size());
  }
  std::vector<std::int64_t> committed_rows() const {
    std::lock_guard lock(mutex_);
    return {committed_.begin(), committed_.end()};
  }

  // Transactions the captures appended as new local commits, counted as connections close.
  std::atomic<std::uint64_t> committed_transactions{0};
  std::atomic<int> checkpoints{0};
  std::atomic<int> writers_running{kWriters};

 private:
  WalTestSession& session_;
  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
  std::set<std::int64_t> committed_;
};

// The connection of one worker thread, which it may close and open again. Every failure is
// recorded in the run and answered with false, after which the worker stops.
class WorkerConnection {
 public:
  WorkerConnection(StressRun& run, std::string role) : run_(run), role_(std::move(role)) {}
  ~WorkerConnection() { (void)close(); }

  // Opens a connection and checks that it sees at least every row committed before it opened.
  // An open finds the database busy while the last connection out holds it exclusively (SQLite's
  // close checks whether it may clean up); the busy timeout is set only after the open, so the
  // open is tried again.
  bool open() {
    const std::int64_t committed_before = run_.committed_count();
    auto opened = WalTestConnection::open(run_.session());
    for (int attempt = 1; !opened && is_busy(opened.error()) && attempt < kOpenAttempts; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      opened = WalTestConnection::open(run_.session());
    }
    if (!opened) return failed("open: " + opened.error().debug_string());
    connection_ = std::move(*opened);
    const std::optional<std::int64_t> seen = count();
    if (!seen) return false;
    if (*seen < committed_before) {
      return failed("a new connection sees " + std::to_string(*seen) + " rows of at least " +
                    std::to_string(committed_before) + " committed");
    }
    return true;
  }

  bool close() {
    if (connection_ == nullptr) return true;
    run_.committed_transactions += connection_->capture().committed_transactions();
    const Status closed = connection_->close();
    connection_.reset();
    if (!closed) return failed("close: " + closed.error().debug_string());
    return true;
  }

  // Closes, stays away for `away`, and opens again.
  bool reopen(std::chrono::microseconds away) {
    if (!close()) return false;
    std::this_thread::sleep_for(away);
    return open();
  }

  bool execute(const std::string& sql, const SqliteBindings& bindings = SqliteBindings::positional()) {
    return rows(sql, bindings).has_value();
  }

  // A statement that takes the write lock may find it held for longer than the busy timeout: a
  // TRUNCATE checkpoint keeps the writers out while it waits for the readers, which on a slow
  // machine can outlast any timeout. That is no fault; nothing was written, and the worker skips
  // its row. Every other failure is.
  enum class Write { Done, Busy, Failed };
  Write write(const std::string& sql,
              const SqliteBindings& bindings = SqliteBindings::positional()) {
    auto written = connection_->execute(sql, bindings);
    if (written) return Write::Done;
    if (is_busy(written.error())) return Write::Busy;
    failed(sql + ": " + written.error().debug_string());
    return Write::Failed;
  }

  std::optional<SqliteRows> rows(const std::string& sql,
                                 const SqliteBindings& bindings = SqliteBindings::positional()) {
    auto rows = connection_->execute(sql, bindings);
    if (!rows) {
      failed(sql + ": " + rows.error().debug_string());
      return std::nullopt;
    }
    return std::move(*rows);
  }

  std::optional<std::int64_t> count() {
    const std::optional<SqliteRows> counted = rows("SELECT count(*) FROM rows");
    if (!counted) return std::nullopt;
    const std::vector<std::int64_t> values = integers(*counted);
    if (values.size() != 1) {
      failed("count(*) gave no single integer");
      return std::nullopt;
    }
    return values[0];
  }

  // A checkpoint may find a reader in its way for longer than the busy timeout; it is then simply
  // not done this time.
  bool checkpoint() {
    auto frames = connection_->checkpoint();
    if (frames) {
      ++run_.checkpoints;
      return true;
    }
    if (is_busy(frames.error())) return true;
    return failed("checkpoint: " + frames.error().debug_string());
  }

  bool failed(const std::string& what) {
    run_.fail(role_ + " " + what);
    return false;
  }

 private:
  StressRun& run_;
  std::string role_;
  std::unique_ptr<WalTestConnection> connection_;
};

const std::string kInsert = "INSERT INTO rows VALUES (?, ?, randomblob(?))";
const std::string kBeginImmediate = "BEGIN IMMEDIATE";

SqliteBindings row_of(std::int64_t id, int owner, std::int64_t payload) {
  return bound({SqliteValue::integer(id), SqliteValue::integer(owner), SqliteValue::integer(payload)});
}

void writer_thread(StressRun& run, int writer) {
  struct Done {
    StressRun& run;
    ~Done() { --run.writers_running; }
  } done{run};
  WorkerConnection connection(run, "writer " + std::to_string(writer));
  if (!connection.open()) return;
  for (int round = 0; round < kRoundsPerWriter; ++round) {
    if (round > 0 && round % kWriterReopenRounds == 0 && !connection.reopen(kWriterAway)) return;
    const std::int64_t id = std::int64_t{writer} * 1'000'000 + round;
    const SqliteBindings row = row_of(id, writer, 500 + (round * 97) % 4000);
    // The statement that takes the write lock: single rows, or the explicit transaction's BEGIN.
    const std::string& first = round % 6 == 3 || round % 6 == 4 ? kBeginImmediate : kInsert;
    const auto began =
        connection.write(first, first == kInsert ? row : SqliteBindings::positional());
    if (began == WorkerConnection::Write::Failed) return;
    if (began == WorkerConnection::Write::Busy) continue;
    switch (round % 6) {
      case 3: {
        // Two rows in one explicit transaction.
        const SqliteBindings second = row_of(id + 500'000, writer, 100);
        if (!connection.execute(kInsert, row) || !connection.execute(kInsert, second) ||
            !connection.execute("COMMIT")) {
          return;
        }
        run.committed(id + 500'000);
        break;
      }
      case 4:
        // Rolled back: the row must not appear anywhere.
        if (!connection.execute(kInsert, row) || !connection.execute("ROLLBACK")) return;
        continue;
      case 5:
        if (!connection.checkpoint()) return;
        break;
      default:
        break;
    }
    run.committed(id);
  }
  (void)connection.close();
}

// Opens, commits a row every other time, and closes again, while the others go on.
void visitor_thread(StressRun& run, int visitor) {
  WorkerConnection connection(run, "visitor " + std::to_string(visitor));
  for (int round = 0; round < kRoundsPerVisitor; ++round) {
    if (!connection.open()) return;
    if (round % 2 == 0) {
      const std::int64_t id = 100'000'000 + std::int64_t{visitor} * 1'000'000 + round;
      const auto written = connection.write(kInsert, row_of(id, 100 + visitor, 200));
      if (written == WorkerConnection::Write::Failed) return;
      if (written == WorkerConnection::Write::Done) run.committed(id);
    }
    if (!connection.close()) return;
  }
}

// Holds read transactions while the others commit and checkpoint, for as long as writers run:
// inside one, the rows never change; across them, rows never vanish.
void reader_thread(StressRun& run, int reader) {
  WorkerConnection connection(run, "reader " + std::to_string(reader));
  if (!connection.open()) return;
  std::int64_t seen = 0;
  for (int round = 0; round < kRoundsPerReader && run.writers_running > 0; ++round) {
    const std::int64_t committed_before = run.committed_count();
    if (!connection.execute("BEGIN")) return;
    const std::optional<std::int64_t> first = connection.count();
    if (!first) return;
    if (*first < committed_before || *first < seen) {
      connection.failed("a read transaction saw committed rows vanish");
      return;
    }
    // Hold the snapshot until another transaction has committed. Briefly only: a checkpoint that
    // holds the writers back waits for this reader.
    const std::int64_t committed_under = run.committed_count();
    for (int pause = 0; pause < kReaderPauses && run.committed_count() == committed_under; ++pause) {
      std::this_thread::sleep_for(kReaderPause);
    }
    const std::optional<SqliteRows> torn =
        connection.rows("SELECT count(*) FROM rows WHERE length(payload) < 100");
    if (!torn) return;
    if (integers(*torn) != std::vector<std::int64_t>{0}) {
      connection.failed("saw a torn row");
      return;
    }
    const std::optional<std::int64_t> again = connection.count();
    if (!again) return;
    if (*again != *first) {
      connection.failed("a read transaction's snapshot changed from " + std::to_string(*first) +
                        " to " + std::to_string(*again) + " rows");
      return;
    }
    if (!connection.execute("COMMIT")) return;
    seen = *first;
    // Out of the way for a while, now and then closed: a checkpoint can finish only when no reader
    // holds the WAL.
    if (round % kReaderReopenRounds == kReaderReopenRounds - 1) {
      if (!connection.reopen(kReaderRest)) return;
    } else {
      std::this_thread::sleep_for(kReaderRest);
    }
  }
  (void)connection.close();
}

// Over the branch double and over the real branch on the directory store.
class WalStress : public ::testing::TestWithParam<testing::BranchKind> {};

INSTANTIATE_TEST_SUITE_P(Branches, WalStress,
                         ::testing::Values(testing::BranchKind::Double, testing::BranchKind::Real),
                         [](const auto& info) { return testing::branch_kind_name(info.param); });

TEST_P(WalStress, ConcurrentConnectionsKeepEveryCommittedRow) {
  WalTestSession session(GetParam());
  ASSERT_TRUE(session.bootstrap().has_value());
  {
    auto setup = WalTestConnection::open(session);
    ASSERT_TRUE(setup.has_value()) << setup.error().debug_string();
    ASSERT_TRUE((*setup)->execute("CREATE TABLE rows(id INTEGER PRIMARY KEY, owner INTEGER, "
                                  "payload BLOB)"));
  }
  const std::size_t commits_before = session.commits().size();

  StressRun run(session);
  // Each open pauses where its capture is about to be counted in, so that the last connection out
  // has time to commit and close just then.
  session.database->set_attach_hook([] { std::this_thread::sleep_for(kAttachPause); });
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back(writer_thread, std::ref(run), writer);
  }
  for (int visitor = 0; visitor < kVisitors; ++visitor) {
    threads.emplace_back(visitor_thread, std::ref(run), visitor);
  }
  for (int reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back(reader_thread, std::ref(run), reader);
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : run.failures()) ADD_FAILURE() << failure;
  EXPECT_GT(run.checkpoints.load(), 0);

  // Every committed transaction is one local commit.
  const std::size_t commits = session.commits().size() - commits_before;
  EXPECT_EQ(commits, run.committed_transactions.load());

  const std::vector<std::int64_t> expected = run.committed_rows();
  ASSERT_FALSE(expected.empty());
  {
    auto check = WalTestConnection::open(session);
    ASSERT_TRUE(check.has_value()) << check.error().debug_string();
    auto rows = (*check)->execute("SELECT id FROM rows ORDER BY id");
    ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
    EXPECT_EQ(integers(*rows), expected);
  }

  // The branch's pages alone, as an ordinary database file.
  EXPECT_EQ(session.query_branch_image("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(session.query_branch_image("SELECT count(*) FROM rows"),
            std::vector<std::string>{std::to_string(expected.size())});
  std::vector<std::string> expected_text;
  for (std::int64_t id : expected) expected_text.push_back(std::to_string(id));
  EXPECT_EQ(session.query_branch_image("SELECT id FROM rows ORDER BY id"), expected_text);
}

// Many participants on their own threads contend for a writer slot and reader slots; the table
// never lets an exclusive holder coexist with another holder of the same slot.
TEST(WalIndexStress, ContendingThreadsNeverShareAnExclusiveSlot) {
  WalIndexCoordinator coordinator;
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::vector<int> identities(kThreads);
  std::atomic<int> writers_inside{0};
  std::atomic<int> readers_inside{0};
  std::atomic<int> violations{0};
  std::atomic<int> grants{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const WalIndexFile self = &identities[t];
      if (!coordinator.map(self, 0, 32768, true)) ++violations;
      for (int round = 0; round < kRounds; ++round) {
        const bool writer = (round + t) % 3 == 0;
        auto granted = coordinator.lock(self, 1, 2, writer ? SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE : SQLITE_SHM_LOCK | SQLITE_SHM_SHARED);
        if (!granted) {
          ++violations;
          continue;
        }
        if (!*granted) continue;
        ++grants;
        if (writer) {
          if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
          writers_inside.fetch_sub(1);
        } else {
          readers_inside.fetch_add(1);
          if (writers_inside.load() != 0) ++violations;
          readers_inside.fetch_sub(1);
        }
        if (!coordinator.lock(self, 1, 2, writer ? SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE : SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED)) ++violations;
      }
      if (!coordinator.unmap(self)) ++violations;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(grants.load(), 0);
  EXPECT_FALSE(coordinator.has_regions().value());
}

}  // namespace
}  // namespace quillmere::wal_stress_test
