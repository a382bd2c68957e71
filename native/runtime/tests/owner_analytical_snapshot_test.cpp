// Analytical read snapshots on real sessions: the reader count's bounds, checkout from the end of
// the pool and the pool's limit on return, the replay refusal, one committed state for every reader
// while another connection writes, the index and closed-snapshot refusals, cursor batches (owned or
// handed to a sink) and closes, and snapshots that outlive their session.
#include "owner_analytical_snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "database_owner_jobs.hpp"
#include "rebase_fixtures.hpp"
#include "session_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_analytical_snapshot_test {
namespace {

using testing::expect_error;
using testing::integers;
using testing::must_connect;
using testing::must_execute;
using testing::owner_thread_count;
using testing::SessionDirectory;

// Shared by the statements below that have no parameters.
const SqliteBindings kNone = SqliteBindings::positional();

// A session whose table t holds the rows 1 to `rows`, and the connection that wrote them.
struct PopulatedSession {
  // The initializers depend on the order in which the members are declared: the session is opened
  // from the directory, and the writer is connected from the session.
  explicit PopulatedSession(std::int64_t rows,
                            SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1)
      : directory(profile), session(directory.must_open()), writer(must_connect(*session)) {
    must_execute(*writer, "CREATE TABLE t(x INTEGER PRIMARY KEY)");
    insert(1, rows);
  }

  // Inserts the rows `from` to `to` in one transaction.
  void insert(std::int64_t from, std::int64_t to) const {
    // The seed row is produced before the bound is looked at: insert(11, 15) starts with 11 and
    // recurses while x is below 15, giving five rows, and insert(1, 0) still adds row 1. As one
    // statement the rows commit together.
    must_execute(*writer, "INSERT INTO t WITH RECURSIVE n(x) AS (SELECT " + std::to_string(from) +
                              " UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(to) +
                              ") SELECT x FROM n");
  }

  // Throws instead of asserting, because gtest's fatal assertions need a function returning void;
  // gtest reports the exception as a failure of the running test.
  AnalyticalReadSnapshot must_open(std::uint64_t readers) const {
    auto snapshot = session->open_analytical_read_snapshot(readers);
    if (!snapshot) throw std::runtime_error(snapshot.error().debug_string());
    return std::move(*snapshot);
  }

  // Lists the pool from front to back under its mutex. The raw pointers serve as identities for
  // comparison and keep no reader alive, so they must not be followed once the pool may have
  // dropped the reader.
  std::vector<const ConnectionOwner*> idle() const {
    std::lock_guard lock(session->analytical_readers()->mutex);
    std::vector<const ConnectionOwner*> owners;
    for (const SqliteSessionRuntime& reader : session->analytical_readers()->idle) {
      owners.push_back(reader.inner().get());
    }
    return owners;
  }

  // Keep this order: destruction runs backwards, so the writer goes before its session and the
  // session before the directory that holds its files.
  SessionDirectory directory;
  std::unique_ptr<QuillmereSessionRuntime> session;
  std::optional<SqliteSessionRuntime> writer;
};

// Identities in index order, comparable with `idle()`. A refused reader is reported and left out,
// so the list comes back shorter and a later comparison fails too.
std::vector<const ConnectionOwner*> owners(const AnalyticalReadSnapshot& snapshot) {
  std::vector<const ConnectionOwner*> result;
  for (std::uint64_t index = 0; index < snapshot.reader_count(); ++index) {
    auto reader = snapshot.reader(index);
    EXPECT_TRUE(reader.has_value());
    if (reader) result.push_back(reader->inner().get());
  }
  return result;
}

std::int64_t row_count(const AnalyticalReadSnapshot& snapshot, std::uint64_t index) {
  auto rows = snapshot.execute(index, "SELECT count(*) FROM t", kNone);
  EXPECT_TRUE(rows.has_value()) << rows.error().debug_string();
  // No count can be -1, so the caller's comparison fails as well. The message above may call
  // `error()` because gtest evaluates what is streamed only when the expectation fails.
  if (!rows) return -1;
  return integers(*rows).at(0);
}

// Every x of t through a cursor on reader `index`, in batches of `size`.
std::vector<std::int64_t> read_all(const AnalyticalReadSnapshot& snapshot, std::uint64_t index,
                                   std::uint64_t size) {
  std::vector<std::int64_t> values;
  auto cursor = snapshot.open_cursor(index, "SELECT x FROM t ORDER BY x", kNone);
  EXPECT_TRUE(cursor.has_value()) << cursor.error().debug_string();
  if (!cursor) return values;
  // There is no separate end test: the batch that reaches the end closes the cursor. Ten rows in
  // batches of 3 arrive as 3, 3, 3 and 1.
  while (cursor->is_open()) {
    auto batch = cursor->next_batch(size);
    EXPECT_TRUE(batch.has_value()) << batch.error().debug_string();
    // Leaves the loop after a failure whether or not the cursor closed, so a broken cursor can't
    // make the test spin.
    if (!batch) break;
    // The dereference needs an integer in column 0, which x is as an INTEGER PRIMARY KEY.
    for (const SqliteRow& row : batch->rows) values.push_back(*row.at(0).as_integer());
  }
  return values;
}

// Drops the value and keeps the error, so that results of different types fit in one vector.
template <typename T>
Status status_of(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// The list `read_all` must return when t holds n rows, in the order of its ORDER BY.
std::vector<std::int64_t> one_to(std::int64_t n) {
  std::vector<std::int64_t> values;
  for (std::int64_t x = 1; x <= n; ++x) values.push_back(x);
  return values;
}

// ---- Opening ------------------------------------------------------------------------------------

TEST(AnalyticalSnapshotOpen, ReaderCountsOutsideOneToSixtyFourAreRefusedBeforeTheBarrier) {
  PopulatedSession populated(3);
  {
    // A barrier raised on a thread that holds a permit is refused as a re-entry; the count's own
    // refusal proves the barrier was never asked for.
    auto permit = populated.session->admission()->enter();
    ASSERT_TRUE(permit.has_value());
    // Both counts are one step outside the accepted range. The permit is released at the end of
    // this block; held any longer, it would get the valid opens below refused.
    for (std::uint64_t count : {0u, 65u}) {
      expect_error(populated.session->open_analytical_read_snapshot(count),
                   ErrorKind::ContractViolation,
                   "analytical reader count must be between 1 and 64");
    }
  }
  // Each snapshot ends with its iteration and gives its readers back. The open of 64 thus takes
  // the one idle reader and starts 63 more, which leaves 64 idle afterwards. Reading through index
  // `count - 1` checks the last reader.
  for (std::uint64_t count : {1u, 64u}) {
    AnalyticalReadSnapshot snapshot = populated.must_open(count);
    EXPECT_EQ(snapshot.reader_count(), count);
    EXPECT_EQ(row_count(snapshot, count - 1), 3);
  }
  EXPECT_EQ(populated.idle().size(), 64u);
}

TEST(AnalyticalSnapshotOpen, PooledReadersComeFromTheEndOfTheIdleListBeforeNewOnesStart) {
  PopulatedSession populated(4);
  {
    // The returned snapshot is a temporary that dies at the end of this statement, which sends its
    // readers to the pool.
    populated.must_open(3);  // three idle afterwards
  }
  const std::vector<const ConnectionOwner*> three = populated.idle();
  ASSERT_EQ(three.size(), 3u);
  // Taken while the three idle readers already have their threads, so the difference below counts
  // new readers and nothing else.
  const std::size_t threads = owner_thread_count();
  {
    AnalyticalReadSnapshot five = populated.must_open(5);
    const std::vector<const ConnectionOwner*> readers = owners(five);
    // The pooled readers get the lowest indexes and keep their order in the list; the two that
    // were missing start after them, hence two more owner threads.
    EXPECT_EQ(std::vector(readers.begin(), readers.begin() + 3), three);
    EXPECT_EQ(owner_thread_count(), threads + 2);
    EXPECT_TRUE(populated.idle().empty());
    for (std::uint64_t index = 0; index < 5; ++index) EXPECT_EQ(row_count(five, index), 4);
  }
  {
    // Seven idle: the snapshot of five takes the last five and leaves the first two.
    AnalyticalReadSnapshot two = populated.must_open(7);
  }
  // Five readers came back from the block before the last, and the open of seven took them and
  // started two.
  const std::vector<const ConnectionOwner*> seven = populated.idle();
  ASSERT_EQ(seven.size(), 7u);
  AnalyticalReadSnapshot five = populated.must_open(5);
  // Of seven idle, positions 2 to 6 are checked out in list order and positions 0 and 1 stay.
  // Taking from the end leaves the front of the list unmoved.
  EXPECT_EQ(owners(five), std::vector(seven.begin() + 2, seven.end()));
  EXPECT_EQ(populated.idle(), std::vector(seven.begin(), seven.begin() + 2));
}

TEST(AnalyticalSnapshotOpen, AnUnfinishedReplayIsRefusedAndStartsNoReader) {
  PopulatedSession populated(2);
  { populated.must_open(2); }
  // The local commits become the replay queue of a resync onto another remote revision.
  const testing::RemoteBase remote = testing::remote_base("remote", {1, 2});
  // The rebase is begun as a job on the branch owner and left unfinished, which is the state the
  // open has to notice.
  auto begun = populated.session->branch_client().call([&remote](LocalBranch& branch) -> Status {
    const RebaseState state = testing::resync_on(branch, remote);
    testing::stage_rebase(branch, state, remote);
    auto rebase = branch.begin_rebase(state);
    if (!rebase) return std::unexpected(std::move(rebase).error());
    return {};
  });
  ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
  auto replaying =
      populated.session->branch_client().call(database_owner_jobs::replay_in_progress());
  // Makes sure the replay really is in progress, so that the refusal below is tested against the
  // state it is meant for.
  ASSERT_TRUE(replaying.has_value() && *replaying);

  const std::vector<const ConnectionOwner*> idle = populated.idle();
  // Three readers are asked for with two idle, so an open that got too far would both empty the
  // list and start a thread. Neither may happen.
  const std::size_t threads = owner_thread_count();
  expect_error(populated.session->open_analytical_read_snapshot(3), ErrorKind::ContractViolation,
               "analytical reads require completed local replay");
  EXPECT_EQ(owner_thread_count(), threads);
  EXPECT_EQ(populated.idle(), idle);
}

TEST(AnalyticalSnapshotOpen, AClosedSessionRefusesAtTheBarrier) {
  // The count of 1 is valid, so the refusal can't be about the count.
  PopulatedSession populated(1);
  ASSERT_TRUE(populated.session->close().has_value());
  expect_error(populated.session->open_analytical_read_snapshot(1), ErrorKind::StorageUnavailable,
               "quillmere session is closed");
}

TEST(AnalyticalSnapshotOpen, AFailedPinShutsDownEveryReaderTaken) {
  PopulatedSession populated(2);
  { populated.must_open(3); }
  // Weak pointers tell whether an owner still exists without keeping it alive; strong handles held
  // here would defeat the check that the failed open let them all go.
  std::vector<std::weak_ptr<ConnectionOwner>> idle;
  {
    std::lock_guard lock(populated.session->analytical_readers()->mutex);
    for (const SqliteSessionRuntime& reader : populated.session->analytical_readers()->idle) {
      idle.push_back(reader.inner());
    }
  }
  ASSERT_EQ(idle.size(), 3u);
  // A reader that stopped while idle refuses its pin; the others were pinned all the same.
  ASSERT_TRUE(idle[1].lock()->close_unchecked().has_value());
  expect_error(populated.session->open_analytical_read_snapshot(3), ErrorKind::StorageUnavailable,
               "local owner is closed");
  // Their last handles went with the failed open.
  for (const auto& reader : idle) EXPECT_TRUE(reader.expired());
  // The two healthy readers are not put back either: after a failed pin none of the three returns
  // to the pool.
  EXPECT_TRUE(populated.idle().empty());
  // The failure does not stick to the session. With the pool empty, these three readers are all
  // new.
  AnalyticalReadSnapshot fresh = populated.must_open(3);
  EXPECT_EQ(row_count(fresh, 2), 2);
}

TEST(AnalyticalSnapshotOpen, NoOwnerWaitsOnItself) {
  // A call to an owner waits for that owner's thread to answer. Made from that very thread it
  // would wait forever, so it has to be refused instead.
  PopulatedSession populated(2);
  constexpr const char* kRecursive = "recursive local-owner entry is refused";
  QuillmereSessionRuntime& session = *populated.session;
  // Opening a snapshot needs the branch owner, and this job already occupies it.
  auto from_branch_owner = session.branch_client().call([&session](LocalBranch&) -> Status {
    auto snapshot = session.open_analytical_read_snapshot(1);
    if (!snapshot) return std::unexpected(std::move(snapshot).error());
    return {};
  });
  expect_error(from_branch_owner, ErrorKind::ContractViolation, kRecursive);

  AnalyticalReadSnapshot snapshot = populated.must_open(2);
  auto cursor = snapshot.open_cursor(0, "SELECT x FROM t", kNone);
  ASSERT_TRUE(cursor.has_value());
  auto reader = snapshot.reader(0);
  ASSERT_TRUE(reader.has_value());
  // Calls from reader 0's own thread: on itself refused, on reader 1 served.
  auto answers =
      reader->inner()->call_unchecked([&](SqliteSessionState&) -> Result<std::vector<Status>> {
        std::vector<Status> answers;
        answers.push_back(status_of(snapshot.execute(0, "SELECT 1", kNone)));
        answers.push_back(status_of(cursor->next_batch(1)));
        answers.push_back(status_of(snapshot.execute(1, "SELECT 1", kNone)));
        return answers;
      });
  ASSERT_TRUE(answers.has_value()) << answers.error().debug_string();
  expect_error((*answers)[0], ErrorKind::ContractViolation, kRecursive);
  expect_error((*answers)[1], ErrorKind::ContractViolation, kRecursive);
  EXPECT_TRUE((*answers)[2].has_value());
  // The refused batch closed the cursor, as other failed batches do; a batch size out of bounds is
  // the exception.
  EXPECT_FALSE(cursor->is_open());
}

// ---- Reading ------------------------------------------------------------------------------------

TEST(AnalyticalSnapshotRead, EveryReaderSeesTheStateOfTheOpenWhileAnotherConnectionCommits) {
  PopulatedSession populated(10);
  AnalyticalReadSnapshot snapshot = populated.must_open(4);
  // Commits rows 11 to 15 after the pin. A reader that took its state at its first statement
  // instead of at the open would count 15.
  populated.insert(11, 15);
  for (std::uint64_t index = 0; index < 4; ++index) {
    EXPECT_EQ(row_count(snapshot, index), 10);
    // Reads through the cursor path as well as the statement path, since both must stay on the
    // pinned state.
    EXPECT_EQ(read_all(snapshot, index, 3), one_to(10));
  }
  ASSERT_TRUE(snapshot.close().has_value());
  // The pooled readers take the newer state at their next pin.
  AnalyticalReadSnapshot later = populated.must_open(4);
  // The close put the four readers back and this open checks them out again, so 15 shows that a
  // reused reader does not carry its former state along.
  for (std::uint64_t index = 0; index < 4; ++index) EXPECT_EQ(row_count(later, index), 15);
}

TEST(AnalyticalSnapshotRead, RollbackJournalReadersPinAndAreReusedToo) {
  // In this profile a pinned reader holds SQLite's shared lock, so writers wait for the close.
  PopulatedSession populated(10, SqliteEngineProfile::RollbackV1);
  {
    AnalyticalReadSnapshot snapshot = populated.must_open(3);
    for (std::uint64_t index = 0; index < 3; ++index)
      EXPECT_EQ(read_all(snapshot, index, 4), one_to(10));
  }
  // The snapshot has to be gone by now, which is why it lives in a block of its own: with its
  // shared locks still held, this insert could not commit.
  populated.insert(11, 12);
  AnalyticalReadSnapshot later = populated.must_open(3);
  // Ten rows plus 11 and 12, seen by the same three readers after a second pin.
  for (std::uint64_t index = 0; index < 3; ++index) EXPECT_EQ(row_count(later, index), 12);
}

TEST(AnalyticalSnapshotRead, IndexesAndWritesAreRefused) {
  PopulatedSession populated(2);
  AnalyticalReadSnapshot snapshot = populated.must_open(2);
  // With two readers the valid indexes are 0 and 1, so 2 is the first one outside.
  expect_error(snapshot.execute(2, "SELECT 1", kNone), ErrorKind::ContractViolation,
               "analytical reader is outside the snapshot");
  // The read-only connection's authorizer refuses a write as it is prepared, in its own words.
  auto insert = snapshot.execute(0, "INSERT INTO t VALUES (100)", kNone);
  ASSERT_FALSE(insert.has_value());
  // The kind is compared without the message, because the wording is not the snapshot's own.
  EXPECT_EQ(insert.error().kind(), ErrorKind::ReadOnlyRevision);
  // A COMMIT changes no row, but it would end the read transaction that holds the pinned state.
  // The cursor path has to refuse it like a write.
  expect_error(snapshot.open_cursor(1, "COMMIT", kNone), ErrorKind::ReadOnlyRevision,
               "analytical reader accepts read-only statements only");
  // A refused statement leaves the reader's snapshot in place.
  EXPECT_EQ(row_count(snapshot, 0), 2);

  ASSERT_TRUE(snapshot.close().has_value());
  // Closing again succeeds and does nothing more, and the reader count stays readable afterwards.
  EXPECT_TRUE(snapshot.close().has_value());
  EXPECT_EQ(snapshot.reader_count(), 2u);
  expect_error(snapshot.execute(0, "SELECT 1", kNone), ErrorKind::StorageUnavailable,
               "analytical read snapshot is closed");
  expect_error(snapshot.open_cursor(1, "SELECT 1", kNone), ErrorKind::StorageUnavailable,
               "analytical read snapshot is closed");
  // The index is checked before the closed state: on the same closed snapshot, index 0 gets the
  // closed message and index 2 this one.
  expect_error(snapshot.reader(2), ErrorKind::ContractViolation,
               "analytical reader is outside the snapshot");
}

TEST(AnalyticalSnapshotRead, BatchSizesAreBoundedAndTheLastBatchClosesTheCursor) {
  PopulatedSession populated(5);
  AnalyticalReadSnapshot snapshot = populated.must_open(1);
  auto cursor = snapshot.open_cursor(0, "SELECT x FROM t ORDER BY x", kNone);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().debug_string();
  // One below and one above the accepted range. These refusals leave the cursor open, so a caller
  // can go on with a proper size.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{65'537}}) {
    expect_error(cursor->next_batch(size), ErrorKind::ContractViolation,
                 "analytical batch size must be between 1 and 65536");
    EXPECT_TRUE(cursor->is_open());
  }
  auto first = cursor->next_batch(3);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_EQ(first->rows.size(), 3u);
  EXPECT_FALSE(first->done);
  // The largest accepted size is a limit and not a demand: the two rows left of five come back,
  // marked as done.
  auto last = cursor->next_batch(65'536);
  ASSERT_TRUE(last.has_value()) << last.error().debug_string();
  EXPECT_EQ(last->rows.size(), 2u);
  EXPECT_TRUE(last->done);
  EXPECT_FALSE(cursor->is_open());
  expect_error(cursor->next_batch(1), ErrorKind::StorageUnavailable, "analytical cursor is closed");
  // Closing a cursor that its last batch already closed is no error.
  EXPECT_TRUE(cursor->close().has_value());
}

// Keeps what a cursor hands over: owned copies of the rows, their indexes within each read and
// the threads they came on; refuses row `refuse_at` of a read when set.
class RecordingSink final : public SqliteRowSink {
 public:
  Status accept(std::size_t row, const SqliteCursorRow& values) override {
    // Tested before the row is copied, so the refused row leaves no trace in the vectors.
    if (refuse_at && row == *refuse_at) return fail(ErrorKind::Integrity, "the sink refused");
    SqliteRow owned;
    SqliteValueRef value;
    for (std::size_t column = 0; column < values.width(); ++column) {
      QM_TRY_STATUS(values.read(column, value));
      // Copied because the row belongs to the cursor, which moves on after this call, while the
      // test compares the rows later.
      owned.push_back(owned_value(value));
    }
    // The three vectors grow together, so one position describes the same row in each of them.
    rows.push_back(std::move(owned));
    indexes.push_back(row);
    threads.push_back(std::this_thread::get_id());
    return {};
  }
  // Counts within one read and not over the whole cursor; unset, no row is refused.
  std::optional<std::size_t> refuse_at;
  std::vector<SqliteRow> rows;
  std::vector<std::size_t> indexes;
  std::vector<std::thread::id> threads;
};

TEST(AnalyticalSnapshotRead, ASinkTakesTheRowsOfTheBatchesOnTheReaderAndItsFailureClosesTheCursor) {
  PopulatedSession populated(0);
  must_execute(*populated.writer, "CREATE TABLE v(k INTEGER PRIMARY KEY, i, r, s, b, n)");
  // The columns have no declared type, so SQLite stores the values without converting them to a
  // column's type. 9007199254740993 is 2^53 + 1, which a double can't hold, so a detour through
  // floating point would show. Empty text, an empty blob and NULL must stay distinct, and x'00ff'
  // would be cut short if it were treated as a C string.
  must_execute(*populated.writer,
               "INSERT INTO v VALUES (1, -7, 2.5, 'text', x'00ff', NULL), (2, 0, -0.0, '', x'', NULL), "
               "(3, 9007199254740993, 1e300, 'ünïcode', zeroblob(3), NULL)");
  AnalyticalReadSnapshot snapshot = populated.must_open(1);
  const std::string sql = "SELECT i, r, s, b, n FROM v ORDER BY k";

  auto batches = snapshot.open_cursor(0, sql, kNone);
  ASSERT_TRUE(batches.has_value()) << batches.error().debug_string();
  // Ten is more than the three rows, so this single owned batch is the reference for the streamed
  // rows.
  auto whole = batches->next_batch(10);
  ASSERT_TRUE(whole.has_value()) << whole.error().debug_string();
  ASSERT_EQ(whole->rows.size(), 3u);

  auto streamed = snapshot.open_cursor(0, sql, kNone);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().debug_string();
  RecordingSink sink;
  // Three rows in reads of two: the first brings two and is not done, the second brings the last
  // one and closes the cursor.
  auto first = streamed->next_batch_into(2, sink);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_EQ(first->rows, 2u);
  EXPECT_FALSE(first->done);
  auto last = streamed->next_batch_into(2, sink);
  ASSERT_TRUE(last.has_value()) << last.error().debug_string();
  EXPECT_EQ(last->rows, 1u);
  EXPECT_TRUE(last->done);
  EXPECT_FALSE(streamed->is_open());
  EXPECT_EQ(sink.rows, whole->rows);
  // The row index starts again at 0 with each read, so a sink that needs a position in the whole
  // result has to keep its own count.
  EXPECT_EQ(sink.indexes, (std::vector<std::size_t>{0, 1, 0}));
  // The sink runs on the reader's thread and not on the caller's. Its vectors need no lock,
  // because the test looks at them after the read has returned.
  for (const std::thread::id thread : sink.threads) EXPECT_NE(thread, std::this_thread::get_id());

  auto refused = snapshot.open_cursor(0, sql, kNone);
  ASSERT_TRUE(refused.has_value()) << refused.error().debug_string();
  RecordingSink refusing;
  refusing.refuse_at = 1;
  expect_error(refused->next_batch_into(3, refusing), ErrorKind::Integrity, "the sink refused");
  // Row 0 was kept and row 1 refused. This sink would have accepted row 2, so a size of one shows
  // that the read stopped at the failure.
  EXPECT_EQ(refusing.rows.size(), 1u);
  EXPECT_FALSE(refused->is_open());
  expect_error(refused->next_batch_into(1, sink), ErrorKind::StorageUnavailable,
               "analytical cursor is closed");
}

TEST(AnalyticalSnapshotRead, CursorsCloseTwiceAndWithoutAJobOnceTheirReaderIsDown) {
  PopulatedSession populated(5);
  AnalyticalReadSnapshot snapshot = populated.must_open(2);
  auto cursor = snapshot.open_cursor(0, "SELECT x FROM t", kNone);
  ASSERT_TRUE(cursor.has_value());
  ASSERT_TRUE(cursor->close().has_value());
  EXPECT_TRUE(cursor->close().has_value());
  expect_error(cursor->next_batch(1), ErrorKind::StorageUnavailable, "analytical cursor is closed");
  // The closed cursor was finished on its reader: a statement may run there again.
  EXPECT_EQ(row_count(snapshot, 0), 5);

  // A job on a reader that is down would answer "local owner is closed".
  auto orphan = snapshot.open_cursor(1, "SELECT x FROM t", kNone);
  ASSERT_TRUE(orphan.has_value());
  auto reader = snapshot.reader(1);
  ASSERT_TRUE(reader.has_value());
  // Stops the reader directly, without the cursor or the snapshot knowing.
  ASSERT_TRUE(reader->inner()->close_unchecked().has_value());
  // Closing succeeds where a batch would fail: with the reader down there is nothing left to
  // finish on it.
  EXPECT_TRUE(orphan->close().has_value());

  // The reader that is down cannot be released; the other one goes back to the pool.
  expect_error(snapshot.close(), ErrorKind::StorageUnavailable, "local owner is closed");
  // The error did not end the release early: reader 0 was still returned, and the pool held
  // nothing before.
  EXPECT_EQ(populated.idle().size(), 1u);
}

TEST(AnalyticalSnapshotRead, ABatchOnAStoppedReaderClosesTheCursor) {
  PopulatedSession populated(5);
  AnalyticalReadSnapshot snapshot = populated.must_open(1);
  auto cursor = snapshot.open_cursor(0, "SELECT x FROM t", kNone);
  ASSERT_TRUE(cursor.has_value());
  auto reader = snapshot.reader(0);
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->inner()->close_unchecked().has_value());
  // Unlike a close, a batch can't do without its reader, so the owner's own error comes through.
  // The cursor closes with it, since no later batch could succeed.
  expect_error(cursor->next_batch(2), ErrorKind::StorageUnavailable, "local owner is closed");
  EXPECT_FALSE(cursor->is_open());
}

// ---- Closing ------------------------------------------------------------------------------------

TEST(AnalyticalSnapshotClose, ThePoolKeepsAtMostSixtyFourIdleReaders) {
  PopulatedSession populated(1);
  // Both snapshots are open at once and hold 66 readers together, two more than the pool keeps.
  AnalyticalReadSnapshot many = populated.must_open(62);
  AnalyticalReadSnapshot four = populated.must_open(4);
  std::vector<SqliteSessionRuntime> readers;
  // Copies of the handles keep the owners alive past the close, so that the test can still ask
  // whether they are open.
  for (std::uint64_t index = 0; index < 4; ++index) readers.push_back(*four.reader(index));
  // Closing this one first fills 62 places and leaves two for the four readers of the other
  // snapshot.
  ASSERT_TRUE(many.close().has_value());
  ASSERT_EQ(populated.idle().size(), 62u);

  // Open cursors are finished by the release, so the returned readers are clean.
  auto cursor = four.open_cursor(0, "SELECT x FROM t", kNone);
  ASSERT_TRUE(cursor.has_value());
  ASSERT_TRUE(four.close().has_value());
  const std::vector<const ConnectionOwner*> idle = populated.idle();
  ASSERT_EQ(idle.size(), 64u);
  // Readers are returned in index order: 0 and 1 take the places 62 and 63, while 2 and 3 find the
  // pool full and are shut down.
  EXPECT_EQ(idle[62], readers[0].inner().get());
  EXPECT_EQ(idle[63], readers[1].inner().get());
  EXPECT_TRUE(readers[0].inner()->is_open());
  EXPECT_TRUE(readers[1].inner()->is_open());
  EXPECT_FALSE(readers[2].inner()->is_open());
  EXPECT_FALSE(readers[3].inner()->is_open());
  // The cursor's reader is back in the pool and still running; closing the leftover cursor must
  // succeed without disturbing it.
  EXPECT_TRUE(cursor->close().has_value());

  AnalyticalReadSnapshot reused = populated.must_open(2);
  // The two returned last are the next to be checked out. Reader 0 among them had the abandoned
  // cursor, and the count shows that it runs statements again.
  EXPECT_EQ(owners(reused), std::vector(idle.begin() + 62, idle.end()));
  EXPECT_EQ(row_count(reused, 0), 1);
}

TEST(AnalyticalSnapshotClose, AfterTheSessionClosedEveryReaderIsShutDown) {
  PopulatedSession populated(3);
  { populated.must_open(2); }
  // Two of these readers come from the pool and one is new; the session's close has to work out
  // the same for both sorts.
  AnalyticalReadSnapshot snapshot = populated.must_open(3);
  std::vector<SqliteSessionRuntime> readers;
  for (std::uint64_t index = 0; index < 3; ++index) readers.push_back(*snapshot.reader(index));
  ASSERT_TRUE(populated.session->close().has_value());

  // The snapshot outlives the session's close and still closes without an error, but its readers
  // are shut down instead of going back.
  EXPECT_TRUE(snapshot.close().has_value());
  for (const SqliteSessionRuntime& reader : readers) EXPECT_FALSE(reader.inner()->is_open());
  // The pool can still be reached after the close. The guard is declared last, so it unlocks
  // before the snapshot and the session are destroyed.
  std::lock_guard lock(populated.session->analytical_readers()->mutex);
  EXPECT_TRUE(populated.session->analytical_readers()->idle.empty());
}

TEST(AnalyticalSnapshotClose, ReadersOfAClosedPoolAreShutDownEvenWhileTheGateIsOpen) {
  PopulatedSession populated(3);
  AnalyticalReadSnapshot snapshot = populated.must_open(2);
  std::vector<SqliteSessionRuntime> readers;
  for (std::uint64_t index = 0; index < 2; ++index) readers.push_back(*snapshot.reader(index));
  {
    // Sets the flag by hand and leaves the session itself open. Admission still lets the close in,
    // so it must be the pool's own flag that keeps the readers out.
    std::lock_guard lock(populated.session->analytical_readers()->mutex);
    populated.session->analytical_readers()->closed = true;
  }
  EXPECT_TRUE(snapshot.close().has_value());
  for (const SqliteSessionRuntime& reader : readers) EXPECT_FALSE(reader.inner()->is_open());
  // The same flag refuses new snapshots, with the message a closed session gives.
  expect_error(populated.session->open_analytical_read_snapshot(1), ErrorKind::StorageUnavailable,
               "quillmere session is closed");
}

TEST(AnalyticalSnapshotClose, ARefusedAdmissionShutsEveryReaderDown) {
  PopulatedSession populated(2);
  AnalyticalReadSnapshot snapshot = populated.must_open(2);
  std::vector<SqliteSessionRuntime> readers = {*snapshot.reader(0), *snapshot.reader(1)};
  // This thread now holds a permit, so the admission that the close asks for counts as a second
  // entry and is refused.
  auto permit = populated.session->admission()->enter();
  ASSERT_TRUE(permit.has_value());
  expect_error(snapshot.close(), ErrorKind::ContractViolation,
               "recursive session admission entry is refused");
  // The close reports the refusal but does not leave the readers running: without admission they
  // can't go back to the pool, so they are shut down.
  for (const SqliteSessionRuntime& reader : readers) EXPECT_FALSE(reader.inner()->is_open());
  EXPECT_TRUE(populated.idle().empty());
}

}  // namespace
}  // namespace quillmere::owner_analytical_snapshot_test
