// The WAL checkpoint policy of a connection against a real branch. The limits are set in WAL
// frames, so that the WAL sizes the statements really leave (32 + n × 65,560 bytes) meet them
// exactly: on a fresh session the CREATE TABLE below writes two frames, each INSERT one.
//
// Statements meant to run before a queued soft checkpoint run inside one owner job: the soft job
// waits on the maintenance lane until that job has returned.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection_owner_jobs.hpp"
#include "owner_session_state.hpp"
#include "session_state_fixtures.hpp"
#include "sqlite_test_db.hpp"
#include "wal_capture.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_session_state_checkpoint_test {
namespace {

using testing::integers;
using testing::StateOwner;
using testing::StateSession;

// Serves as the value counters are set to in the limit tests, and as the size recorded when a WAL
// cannot be measured.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kCreate = "CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)";  // 2 frames
constexpr std::string_view kInsert = "INSERT INTO t(y) VALUES ('row')";               // 1 frame

// The WAL's size once it holds `frames` frames: its header, then a header and a page per frame.
constexpr std::uint64_t wal_of(std::uint64_t frames) { return 32 + frames * 65'560; }
constexpr std::uint64_t kNever = wal_of(1'000'000);

// Turns frame counts into the byte limits the options take. limits(3, 4) gives 196,712 and 262,272
// bytes, exactly the sizes of a WAL with three and four frames. value() throws if create refuses
// the pair, so a bad pair ends the test at once.
CheckpointOptions limits(std::uint64_t soft_frames, std::uint64_t forced_frames) {
  return CheckpointOptions::create(wal_of(soft_frames), wal_of(forced_frames)).value();
}

// Keeps the session's own options and replaces just the checkpoint limits, so connections started
// from the result share that session's branch and can differ in policy.
SharedConnectionOptions checkpointing(const StateSession& session, std::uint64_t soft_frames,
                                      std::uint64_t forced_frames) {
  SharedConnectionOptions options = session.options();
  options.checkpoint = limits(soft_frames, forced_frames);
  return options;
}

// A writer and a reader of one session, both checkpointing at 3 and 4 frames, the reader holding
// its snapshot of the WAL's first two frames in an open transaction.
struct WriterBesideHoldingReader {
  // Declared before the connections because their initializers read its options. Members are
  // destroyed in reverse order, so both connections are gone before the session is.
  StateSession session{SqliteEngineProfile::WalExclusiveV1};
  // The limits leave room for the CREATE TABLE: its two frames stay below the soft limit of three,
  // so no checkpoint is queued before the reader takes its snapshot.
  std::optional<StateOwner> writer = StateOwner::must_start(checkpointing(session, 3, 4));
  std::optional<StateOwner> reader = StateOwner::must_start(checkpointing(session, 3, 4));

  // Whether both started; then the table exists and the reader holds its snapshot.
  bool holding() {
    // A default member initializer cannot use ASSERT, so a failed start is caught here, before
    // either optional is dereferenced.
    if (!writer || !reader) return false;
    // The table has to be committed before the reader begins, or its SELECT would find no table.
    writer->must(std::string(kCreate));
    reader->must("BEGIN");
    // A plain BEGIN in SQLite is deferred and takes no snapshot. The first read does, so without
    // this SELECT the reader would not hold back a checkpoint.
    reader->must("SELECT count(*) FROM t");
    return true;
  }
};

// The connection's checkpoint bookkeeping and WAL at one moment.
struct Observed {
  CheckpointCounters counters;
  std::uint64_t generation = 0;
  bool wanted = false;
  bool scheduled = false;
  std::uint64_t wal = 0;
};

// Call this inside the owner job that ran the statements. A queued soft job cannot run before that
// job returns, so the values show what the statement itself left behind.
Observed observe(SqliteSessionState& state) {
  Observed seen;
  const std::optional<CheckpointRuntime>& runtime = state.checkpoint_runtime();
  if (!runtime) {
    // The helper returns a value and so cannot use ASSERT. It records the failure and hands back
    // zeros instead of dereferencing an empty optional.
    ADD_FAILURE() << "the connection has no checkpoint runtime";
    return seen;
  }
  seen.counters = runtime->counters();
  seen.generation = runtime->command_generation();
  seen.wanted = runtime->checkpoint_wanted();
  seen.scheduled = runtime->soft_scheduled();
  auto wal = state.wal_bytes();
  EXPECT_TRUE(wal.has_value()) << wal.error().debug_string();
  // An unreadable size becomes the largest value, not zero, since zero is what the tests expect of
  // a truncated WAL.
  seen.wal = wal.value_or(kMax);
  return seen;
}

// Takes the observation in an owner job of its own. Queued soft work may run before or after it,
// so tests that want the state after a soft job call drain() first. A job that fails yields a
// default Observed.
Observed observe(StateOwner& owner) {
  return owner.run([](SqliteSessionState& state) -> Result<Observed> { return observe(state); })
      .value_or(Observed{});
}

// Records a failed statement and returns empty rows, so the surrounding job runs on and its later
// checks still report.
SqliteRows must(SqliteSessionState& state, std::string_view sql) {
  auto rows = state.execute(sql, SqliteBindings::positional());
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().debug_string();
  return rows ? std::move(*rows) : SqliteRows{};
}

// The main database file as the WAL capture serves it, read page by page from the branch.
std::vector<std::uint8_t> main_file(StateOwner& owner) {
  // The capture is reached through the connection's state, so size and content are read within one
  // owner job. The connection must be a WAL one, because wal() is dereferenced unchecked.
  auto bytes = owner.run([](SqliteSessionState& state) -> Result<std::vector<std::uint8_t>> {
    WalCapture& capture = state.storage().wal()->capture();
    auto size = capture.main_file_size();
    if (!size) return std::unexpected(std::move(size).error());
    return capture.main_read(0, *size);
  });
  EXPECT_TRUE(bytes.has_value()) << bytes.error().debug_string();
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Stands in for the checkpoint and fails it.
class FailingRunner final : public CheckpointRunner {
 public:
  // Touches neither the connection nor the VFS, so the WAL keeps its frames. The tests compare
  // this exact message to prove that the runner's error reaches the caller.
  Result<CheckpointReport> run(SqliteConnection&, RegisteredWalVfs&) override {
    return fail(ErrorKind::StorageUnavailable, "checkpoint disk vanished");
  }
};

// Maps success to the empty string, so one EXPECT_EQ covers both outcomes and prints the error
// text on a mismatch.
std::string message_of(const Status& status) { return status ? "" : status.error().message(); }

TEST(SessionStateCheckpoint, ACommitAtTheSoftLimitQueuesOneSoftJobThatTruncatesTheWal) {
  StateSession session(SqliteEngineProfile::WalExclusiveV1);
  // The forced threshold of 100 frames is far out of reach here, which leaves the soft job as the
  // one automatic way to checkpoint.
  auto owner = StateOwner::must_start(checkpointing(session, 3, 100));
  ASSERT_TRUE(owner);
  struct Steps {
    Observed created, at_limit, past_limit, select;
  };
  // All four steps share one job. Were they separate jobs, the soft job could truncate the WAL
  // between them and the sizes below would not hold.
  auto steps = owner->run([](SqliteSessionState& state) -> Result<Steps> {
    Steps steps;
    must(state, kCreate);
    steps.created = observe(state);
    must(state, kInsert);
    steps.at_limit = observe(state);
    must(state, kInsert);
    steps.past_limit = observe(state);
    // A read commits nothing, but it can still queue a soft job when a checkpoint is wanted. Here
    // one is already queued, so the count has to stay at one.
    must(state, "SELECT count(*) FROM t");
    steps.select = observe(state);
    return steps;
  });
  ASSERT_TRUE(steps.has_value()) << steps.error().debug_string();

  EXPECT_EQ(steps->created.wal, wal_of(2));
  EXPECT_FALSE(steps->created.wanted);
  EXPECT_FALSE(steps->created.scheduled);
  EXPECT_EQ(steps->at_limit.wal, wal_of(3));
  // The limit is inclusive: the WAL holds exactly the three frames of the soft limit, 196,712
  // bytes, and that is enough.
  EXPECT_TRUE(steps->at_limit.wanted);
  EXPECT_TRUE(steps->at_limit.scheduled);
  EXPECT_EQ(steps->at_limit.counters.soft_scheduled, 1u);
  // One soft job at a time, however far the WAL grows before it runs.
  for (const Observed* later : {&steps->past_limit, &steps->select}) {
    EXPECT_TRUE(later->scheduled);
    EXPECT_EQ(later->counters.soft_scheduled, 1u);
    EXPECT_EQ(later->counters.completed, 0u);
  }
  EXPECT_EQ(steps->past_limit.wal, wal_of(4));

  // Lets the queued soft job run to its end. The observation that follows then sees its result.
  owner->drain();
  const Observed after = observe(*owner);
  EXPECT_EQ(after.wal, 0u);
  EXPECT_FALSE(after.wanted);
  EXPECT_FALSE(after.scheduled);
  EXPECT_EQ(after.counters.completed, 1u);
  // Reclaimed bytes count the whole WAL file, headers included: 32 + 4 × 65,560 = 262,272.
  EXPECT_EQ(after.counters.reclaimed_bytes, wal_of(4));
  // The schema page and the table's page, each copied once.
  EXPECT_EQ(after.counters.verified_pages, 2u);
  // Nothing checkpointed between queueing and running, so the soft job did the work itself and did
  // not find itself stale.
  EXPECT_EQ(after.counters.stale_commands, 0u);
  EXPECT_EQ(after.counters.failures, 0u);

  // The main file now holds every committed page: it is the branch's database, and sound.
  const std::vector<std::uint8_t> main = main_file(*owner);
  EXPECT_EQ(main, session.image());
  // Equal bytes alone would not show that the image is a usable database, so SQLite also opens it
  // and checks its structure and its row count.
  EXPECT_EQ(testing::query_database_image(session.directory, main, "PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});
  EXPECT_EQ(testing::query_database_image(session.directory, main, "SELECT count(*) FROM t"),
            std::vector<std::string>{"2"});

  // A commit that leaves the WAL below the limit wants no checkpoint.
  owner->must(std::string(kInsert));
  // After the truncation the WAL starts over, so this INSERT leaves one frame, 65,592 bytes, well
  // under the soft limit of 196,712.
  const Observed below = observe(*owner);
  EXPECT_EQ(below.wal, wal_of(1));
  EXPECT_FALSE(below.wanted);
  EXPECT_FALSE(below.scheduled);
  EXPECT_EQ(below.counters.soft_scheduled, 1u);
}

TEST(SessionStateCheckpoint, AtTheForcedThresholdOnlyStatementsThatMayWriteCheckpointFirst) {
  struct Case {
    const char* name;
    std::string sql;         // run with execute, unless empty
    bool batch;              // a one-statement transact in exclusive mode
    const char* cleanup;     // closes what the statement opened
    // Whether the statement is expected to trigger the forced checkpoint before it runs.
    bool forces;
  };
  const std::vector<Case> cases = {
      {"select", "SELECT count(*) FROM t", false, nullptr, false},
      {"insert", std::string(kInsert), false, nullptr, true},
      {"begin", "BEGIN", false, "COMMIT", true},
      {"savepoint", "SAVEPOINT s", false, "RELEASE s", true},
      {"batch", "", true, nullptr, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    StateSession session(SqliteEngineProfile::WalExclusiveV1);
    // With limits one frame apart, the first INSERT queues a soft job and the second reaches the
    // forced threshold while that job is still waiting.
    auto owner = StateOwner::must_start(checkpointing(session, 3, 4));
    ASSERT_TRUE(owner);
    struct Steps {
      Observed before, after;
      Result<SqliteRows> rows = SqliteRows{};
    };
    auto steps = owner->run([&test](SqliteSessionState& state) -> Result<Steps> {
      Steps steps;
      must(state, kCreate);
      must(state, kInsert);  // at the soft limit: a soft job waits behind this job
      must(state, kInsert);  // at the forced threshold
      steps.before = observe(state);
      if (test.batch) {
        // transact opens and ends its own transaction, so this case needs no cleanup. The
        // checkpoint has to come before that transaction, since one cannot run inside it.
        steps.rows = state.transact({{std::string(kInsert), SqliteBindings::positional()}},
                                    TransactionMode::Exclusive);
      } else {
        steps.rows = state.execute(test.sql, SqliteBindings::positional());
      }
      // Observed before the cleanup, so that a COMMIT or RELEASE cannot contribute to the counters
      // credited to the statement under test.
      steps.after = observe(state);
      // Closes the transaction within this job, because the queued soft job runs next on the same
      // connection.
      if (test.cleanup != nullptr) must(state, test.cleanup);
      return steps;
    });
    ASSERT_TRUE(steps.has_value()) << steps.error().debug_string();
    ASSERT_TRUE(steps->rows.has_value()) << steps->rows.error().debug_string();
    const Observed& before = steps->before;
    const Observed& after = steps->after;
    EXPECT_EQ(before.wal, wal_of(4));
    // The commit that reached the threshold did not checkpoint by itself. The forced attempt
    // belongs to the next statement that may write.
    EXPECT_EQ(before.counters.forced_attempts, 0u);
    EXPECT_EQ(after.counters.forced_attempts, test.forces ? 1u : 0u);
    EXPECT_EQ(after.counters.completed, test.forces ? 1u : 0u);
    if (test.forces) {
      // Four frames reclaimed show the order: the checkpoint ran before the statement. Had the
      // INSERT gone first, its frame would have made it five.
      EXPECT_EQ(after.counters.reclaimed_bytes, wal_of(4));
      // The step in the generation is what lets the soft job, queued under the older one,
      // recognise itself as stale.
      EXPECT_EQ(after.generation, before.generation + 1);
      // At most one frame may remain: the INSERT and the batch write one after the checkpoint,
      // while BEGIN and SAVEPOINT write none.
      EXPECT_LT(after.wal, wal_of(2));
    } else {
      EXPECT_EQ(after.wal, wal_of(4));
    }

    // The forced checkpoint took the place of the queued soft job, which finds itself stale.
    owner->drain();
    const Observed drained = observe(*owner);
    EXPECT_EQ(drained.counters.stale_commands, test.forces ? 1u : 0u);
    // One checkpoint completes in each case. For the SELECT it is the queued soft job, for the
    // others it is the forced one.
    EXPECT_EQ(drained.counters.completed, 1u);
    EXPECT_FALSE(drained.scheduled);
  }
}

TEST(SessionStateCheckpoint, ASoftJobQueuedBeforeAManualCheckpointOnlyCountsAsStale) {
  StateSession session(SqliteEngineProfile::WalExclusiveV1);
  auto owner = StateOwner::must_start(checkpointing(session, 3, 100));
  ASSERT_TRUE(owner);
  auto manual = owner->run([](SqliteSessionState& state) -> Result<Observed> {
    must(state, kCreate);
    // The third frame reaches the soft limit, so a soft job is already queued when the manual
    // checkpoint runs.
    must(state, kInsert);
    auto frames = state.checkpoint_manual();
    if (!frames) return std::unexpected(std::move(frames).error());
    return observe(state);
  });
  ASSERT_TRUE(manual.has_value()) << manual.error().debug_string();
  EXPECT_EQ(manual->counters.manual, 1u);
  EXPECT_EQ(manual->counters.completed, 1u);
  EXPECT_EQ(manual->counters.soft_scheduled, 1u);
  EXPECT_EQ(manual->generation, 1u);
  EXPECT_EQ(manual->wal, 0u);
  EXPECT_FALSE(manual->wanted);
  // The flag is cleared although the soft job itself still sits in the queue. The generation, not
  // this flag, tells that job to do nothing.
  EXPECT_FALSE(manual->scheduled);

  owner->drain();
  const Observed drained = observe(*owner);
  EXPECT_EQ(drained.counters.stale_commands, 1u);
  // Still one: the stale job ran after the manual checkpoint and did not checkpoint a second time.
  EXPECT_EQ(drained.counters.completed, 1u);
}

TEST(SessionStateCheckpoint, AReaderOfTheSessionMakesTheForcedCheckpointBusyNotTheStatement) {
  WriterBesideHoldingReader held;
  ASSERT_TRUE(held.holding());
  StateSession& session = held.session;
  std::optional<StateOwner>& writer = held.writer;
  std::optional<StateOwner>& reader = held.reader;
  // Taken after the setup, so the CREATE TABLE is not among the commits counted below.
  const std::uint64_t commits = session.pending_commits();

  auto busy = writer->run([](SqliteSessionState& state) -> Result<Observed> {
    must(state, kInsert);
    must(state, kInsert);  // at the forced threshold
    must(state, kInsert);  // the forced checkpoint cannot pass the reader
    return observe(state);
  });
  ASSERT_TRUE(busy.has_value()) << busy.error().debug_string();
  EXPECT_EQ(busy->counters.forced_attempts, 1u);
  // A checkpoint blocked by a reader counts as a failure in the bookkeeping, yet the INSERT behind
  // it succeeds. Other failures stop the statement, as
  // AFailedForcedCheckpointStopsTheStatementAndNotesTheContext shows.
  EXPECT_EQ(busy->counters.failures, 1u);
  EXPECT_EQ(busy->counters.completed, 0u);
  // The need outlives the failed attempt, so a later chance can still take it up.
  EXPECT_TRUE(busy->wanted);
  // Two frames from the CREATE TABLE and one from each of the three INSERTs. Nothing was
  // reclaimed.
  EXPECT_EQ(busy->wal, wal_of(5));
  EXPECT_EQ(session.pending_commits(), commits + 3);

  // Inside its transaction the reader starts no checkpoint of any kind.
  auto inside = reader->run([](SqliteSessionState& state) -> Result<Observed> {
    // The reader's snapshot predates the INSERTs, so it still counts zero rows although three are
    // committed.
    EXPECT_EQ(integers(must(state, "SELECT count(*) FROM t")), std::vector<std::int64_t>{0});
    auto manual = state.checkpoint_manual();
    EXPECT_FALSE(manual.has_value());
    if (!manual) {
      EXPECT_EQ(manual.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(manual.error().message(), "checkpoint requires no open transaction");
    }
    return observe(state);
  });
  ASSERT_TRUE(inside.has_value()) << inside.error().debug_string();
  // Counters belong to a connection: the writer's failed attempt does not show here, and the
  // refused manual checkpoint is not counted either.
  EXPECT_EQ(inside->counters, CheckpointCounters{});
  // The WAL, unlike the counters, is shared. The reader sees five frames, past its own forced
  // threshold of four, and still starts nothing.
  EXPECT_EQ(inside->wal, wal_of(5));
  EXPECT_FALSE(inside->scheduled);

  // Its COMMIT committed nothing: over the soft limit, the reader still wants no checkpoint.
  reader->must("COMMIT");
  const Observed committed = observe(*reader);
  EXPECT_FALSE(committed.wanted);
  EXPECT_FALSE(committed.scheduled);
  EXPECT_EQ(committed.counters.soft_scheduled, 0u);
  // Settles any soft job the writer still has queued before the manual checkpoint is asked for.
  writer->drain();
  auto frames = writer->run([](SqliteSessionState& state) { return state.checkpoint_manual(); });
  ASSERT_TRUE(frames.has_value()) << frames.error().debug_string();
  EXPECT_EQ(observe(*writer).wal, 0u);
  const std::vector<std::uint8_t> main = main_file(*writer);
  EXPECT_EQ(main, session.image());
  EXPECT_EQ(testing::query_database_image(session.directory, main, "PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});
  // The reader now starts from a new snapshot and finds the three rows, although the WAL they were
  // written to has been emptied.
  EXPECT_EQ(integers(reader->must("SELECT count(*) FROM t")), std::vector<std::int64_t>{3});
}

// A reader keeps the WAL past the forced threshold while the writer opens its own transaction:
// only the BEGIN tries to checkpoint, never the writes inside nor the COMMIT.
TEST(SessionStateCheckpoint, InsideATransactionWritesPastTheForcedThresholdStartNoCheckpoint) {
  WriterBesideHoldingReader held;
  ASSERT_TRUE(held.holding());
  std::optional<StateOwner>& writer = held.writer;
  std::optional<StateOwner>& reader = held.reader;

  struct Steps {
    Observed begun, written, committed;
  };
  // The limits are those of the shared fixture, three and four frames, so both INSERTs before the
  // BEGIN are needed to reach the forced threshold.
  auto steps = writer->run([](SqliteSessionState& state) -> Result<Steps> {
    Steps steps;
    must(state, kInsert);
    must(state, kInsert);  // at the forced threshold
    must(state, "BEGIN");  // its forced checkpoint cannot pass the reader
    // The BEGIN succeeded although its checkpoint was busy. This observation is the baseline, and
    // the two later ones must show the same counters.
    steps.begun = observe(state);
    must(state, kInsert);
    must(state, kInsert);
    steps.written = observe(state);
    must(state, "COMMIT");
    steps.committed = observe(state);
    return steps;
  });
  ASSERT_TRUE(steps.has_value()) << steps.error().debug_string();
  EXPECT_EQ(steps->begun.wal, wal_of(4));
  for (const Observed* seen : {&steps->begun, &steps->written, &steps->committed}) {
    EXPECT_EQ(seen->counters.forced_attempts, 1u);
    EXPECT_EQ(seen->counters.failures, 1u);
    EXPECT_EQ(seen->counters.completed, 0u);
  }
  // The two INSERTs inside the transaction change the same table page, which is written once at
  // the COMMIT. The WAL grows from four frames to five, not six.
  EXPECT_EQ(steps->committed.wal, wal_of(5));
  reader->must("COMMIT");
  EXPECT_EQ(integers(reader->must("SELECT count(*) FROM t")), std::vector<std::int64_t>{4});
}

TEST(SessionStateCheckpoint, AFailedForcedCheckpointStopsTheStatementAndNotesTheContext) {
  StateSession session(SqliteEngineProfile::WalExclusiveV1);
  auto owner = StateOwner::must_start(checkpointing(session, 3, 4));
  ASSERT_TRUE(owner);
  // The SQL text holds a single backslash. It is there to show how the context note escapes the
  // statement it quotes.
  const std::string first = "INSERT INTO t(y) VALUES ('a\\b')";
  struct Steps {
    Status first, second;
    std::optional<std::string> note;
    Observed seen;
    std::vector<std::int64_t> rows;
  };
  auto steps = owner->run([&first](SqliteSessionState& state) -> Result<Steps> {
    // Installed before the first statement, but not called until the WAL reaches the forced
    // threshold, so the CREATE TABLE and both INSERTs go through.
    state.set_checkpointer(std::make_unique<FailingRunner>());
    must(state, kCreate);
    must(state, kInsert);
    must(state, kInsert);
    Steps steps;
    // The WAL now stands at four frames, so this INSERT has to checkpoint first. The runner's
    // failure is returned in place of the statement's result.
    auto refused = state.execute(first, SqliteBindings::positional());
    if (!refused) steps.first = std::unexpected(refused.error());
    // The first reason stays.
    auto again = state.execute("DELETE FROM t", SqliteBindings::positional());
    if (!again) steps.second = std::unexpected(again.error());
    steps.note = state.connection()->context_note();
    steps.seen = observe(state);
    // A read starts no forced checkpoint, so it still works at the threshold and can count the
    // rows.
    steps.rows = integers(must(state, "SELECT count(*) FROM t"));
    return steps;
  });
  ASSERT_TRUE(steps.has_value()) << steps.error().debug_string();
  for (const Status* refused : {&steps->first, &steps->second}) {
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error().kind(), ErrorKind::StorageUnavailable);
    EXPECT_EQ(refused->error().message(), "checkpoint disk vanished");
  }
  // In the note the backslash is doubled. The literal doubles each again for C++, hence four here
  // for the one in the SQL. The text names the INSERT, not the later DELETE.
  EXPECT_EQ(steps->note,
            std::optional<std::string>(
                "checkpoint failed after preparing \"INSERT INTO t(y) VALUES ('a\\\\b')\": "
                "checkpoint disk vanished"));
  // Each refused statement made its own attempt, and both are counted. The first failure does not
  // switch off further attempts.
  EXPECT_EQ(steps->seen.counters.forced_attempts, 2u);
  EXPECT_EQ(steps->seen.counters.failures, 2u);
  EXPECT_EQ(steps->seen.counters.completed, 0u);
  EXPECT_TRUE(steps->seen.wanted);
  EXPECT_EQ(steps->seen.wal, wal_of(4));
  EXPECT_EQ(steps->rows, std::vector<std::int64_t>{2});  // neither statement ran
}

TEST(SessionStateCheckpoint, TheManualCheckpointNeedsAWritableWalConnection) {
  struct Case {
    const char* name;
    SqliteEngineProfile profile;
    bool read_only;
    bool with_options;
    // Empty when the manual checkpoint is expected to succeed.
    std::optional<ErrorKind> kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"rollback", SqliteEngineProfile::RollbackV1, false, true, ErrorKind::ContractViolation,
       "checkpoint is available only in WAL mode"},
      {"read-only", SqliteEngineProfile::WalExclusiveV1, true, true, ErrorKind::ReadOnlyRevision,
       "exact-revision session cannot mutate local publication state"},
      {"without options", SqliteEngineProfile::WalExclusiveV1, false, false, std::nullopt, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    StateSession session(test.profile);
    // A separate connection without checkpoint options writes the data, so the connection under
    // test can be read-only and still find a WAL of three frames.
    auto writer = StateOwner::must_start(session.options());
    ASSERT_TRUE(writer);
    writer->must(std::string(kCreate));
    writer->must(std::string(kInsert));

    SharedConnectionOptions options = session.options();
    options.read_only = test.read_only;
    options.may_write = !test.read_only;
    // Limits of one frame would already be exceeded by the data, so the missing runtime below is
    // due to the connection's kind and not to a small WAL.
    if (test.with_options) options.checkpoint = limits(1, 1);
    auto connection = StateOwner::must_start(std::move(options));
    ASSERT_TRUE(connection);
    struct Outcome {
      Result<WalCheckpointFrames> frames = WalCheckpointFrames{};
      bool has_runtime = false;
      std::optional<std::uint64_t> wal;
    };
    auto outcome = connection->run([](SqliteSessionState& state) -> Result<Outcome> {
      Outcome outcome;
      outcome.frames = state.checkpoint_manual();
      // The manual checkpoint does not depend on the runtime: the case without options has none
      // and still truncates the WAL.
      outcome.has_runtime = state.checkpoint_runtime().has_value();
      // Left empty when no size can be read. The value is checked just in the case that succeeds.
      if (auto wal = state.wal_bytes()) outcome.wal = *wal;
      return outcome;
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_string();
    // Only a writable WAL connection with options checkpoints on its own.
    EXPECT_FALSE(outcome->has_runtime);
    if (test.kind) {
      ASSERT_FALSE(outcome->frames.has_value());
      EXPECT_EQ(outcome->frames.error().kind(), *test.kind);
      EXPECT_EQ(outcome->frames.error().message(), test.message);
    } else {
      ASSERT_TRUE(outcome->frames.has_value()) << outcome->frames.error().debug_string();
      EXPECT_EQ(outcome->wal, std::optional<std::uint64_t>(0));
    }
    ASSERT_TRUE(connection->close());
  }
}

// Every counter update reached through a connection stops at the largest u64 value: resumed
// there, the next step fails with the counter's name, or is dropped where nobody is told.
TEST(SessionStateCheckpoint, CountersAtTheirLimitFailTheStepThatWouldPassIt) {
  enum class Step { Manual, Insert, Select };
  struct Case {
    const char* name;
    std::uint64_t CheckpointCounters::*counter;  // none: the command generation
    // The WAL holds three frames when the step runs, so 3 makes an INSERT force a checkpoint
    // first, while 100 keeps the forced path out of the way.
    std::uint64_t forced_frames;
    Step step;
    // Empty when the step has to succeed despite the counter being at its limit.
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"generation, manual", nullptr, 100, Step::Manual,
       "checkpoint command generation overflowed"},
      {"generation, forced", nullptr, 3, Step::Insert, "checkpoint command generation overflowed"},
      {"manual", &CheckpointCounters::manual, 100, Step::Manual,
       "checkpoint manual counter overflowed"},
      {"completed", &CheckpointCounters::completed, 100, Step::Manual,
       "checkpoint completed counter overflowed"},
      {"verified pages", &CheckpointCounters::verified_pages, 100, Step::Manual,
       "checkpoint verified-page counter overflowed"},
      {"reclaimed bytes", &CheckpointCounters::reclaimed_bytes, 100, Step::Manual,
       "checkpoint reclaimed-byte counter overflowed"},
      {"forced attempts", &CheckpointCounters::forced_attempts, 3, Step::Insert,
       "forced checkpoint attempt counter overflowed"},
      {"soft scheduled, select", &CheckpointCounters::soft_scheduled, 100, Step::Select,
       "checkpoint soft-scheduled counter overflowed"},
      // A committed write is never reported as failed.
      {"soft scheduled, commit", &CheckpointCounters::soft_scheduled, 100, Step::Insert,
       std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    StateSession session(SqliteEngineProfile::WalExclusiveV1);
    // Started with limits of 100 frames so that the setup statements queue nothing. The limits
    // under test arrive with the runtime installed below.
    auto owner = StateOwner::must_start(checkpointing(session, 100, 100));
    ASSERT_TRUE(owner);
    owner->must(std::string(kCreate));
    owner->must(std::string(kInsert));  // three frames, over the soft limit of two below
    const std::uint64_t commits = session.pending_commits();

    struct Outcome {
      Status step;
      Observed seen;
    };
    auto outcome = owner->run([&test](SqliteSessionState& state) -> Result<Outcome> {
      // The other counters start at zero, so an overflow can come from nothing but the one under
      // test.
      CheckpointCounters counters;
      std::uint64_t generation = 7;
      if (test.counter == nullptr) {
        generation = kMax;
      } else {
        counters.*test.counter = kMax;
      }
      // Replaces the connection's whole runtime. Its soft limit of two frames is already exceeded
      // by the three in the WAL.
      CheckpointRuntime& runtime = state.checkpoint_runtime().emplace(
          limits(2, test.forced_frames), counters, generation);
      Outcome outcome;
      switch (test.step) {
        case Step::Manual: {
          auto frames = state.checkpoint_manual();
          if (!frames) outcome.step = std::unexpected(frames.error());
          break;
        }
        case Step::Select:
          // A new runtime wants no checkpoint until a commit asks for one, and a SELECT commits
          // nothing. Setting the flag by hand makes the SELECT try to queue a soft job.
          runtime.set_checkpoint_wanted(true);
          [[fallthrough]];
        case Step::Insert: {
          auto rows = state.execute(test.step == Step::Select ? "SELECT count(*) FROM t" : kInsert,
                                    SqliteBindings::positional());
          if (!rows) outcome.step = std::unexpected(rows.error());
          break;
        }
      }
      outcome.seen = observe(state);
      return outcome;
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_string();
    if (test.message) {
      ASSERT_FALSE(outcome->step.has_value());
      EXPECT_EQ(outcome->step.error().kind(), ErrorKind::InternalFailure);
      EXPECT_EQ(outcome->step.error().message(), *test.message);
    } else {
      EXPECT_TRUE(outcome->step.has_value()) << outcome->step.error().debug_string();
    }
    if (test.counter == nullptr) {
      EXPECT_EQ(outcome->seen.generation, kMax);
    } else {
      // The counter stays at the maximum and does not wrap to zero.
      EXPECT_EQ(outcome->seen.counters.*test.counter, kMax);
    }
    if (test.step == Step::Insert) {
      // A message means the forced checkpoint failed before the INSERT ran: no commit, one row.
      // Without a message the INSERT committed and there are two rows.
      const bool committed = !test.message.has_value();
      EXPECT_EQ(session.pending_commits(), commits + (committed ? 1 : 0));
      EXPECT_EQ(integers(owner->must("SELECT count(*) FROM t")),
                std::vector<std::int64_t>{committed ? 2 : 1});
    }
    owner->drain();
    // Close makes queued soft jobs stale through the generation too, and reports its limit.
    EXPECT_EQ(message_of(owner->close()),
              test.counter == nullptr ? "checkpoint command generation overflowed" : "");
  }
}

TEST(SessionStateCheckpoint, CountersAtTheirLimitInStepsThatReportNothingStayThere) {
  StateSession session(SqliteEngineProfile::WalExclusiveV1);
  auto owner = StateOwner::must_start(checkpointing(session, 100, 100));
  ASSERT_TRUE(owner);
  owner->must(std::string(kCreate));
  owner->must(std::string(kInsert));

  // A failed checkpoint still reports its own failure when its count cannot grow.
  auto failed = owner->run([](SqliteSessionState& state) -> Result<std::string> {
    // The WAL of three frames is left as it is by the failing runner, so the second half of the
    // test can still use it.
    state.checkpoint_runtime().emplace(limits(2, 100), CheckpointCounters{.failures = kMax}, 0);
    state.set_checkpointer(std::make_unique<FailingRunner>());
    auto frames = state.checkpoint_manual();
    EXPECT_EQ(state.checkpoint_runtime()->counters().failures, kMax);
    // Puts the real runner back, since the second half needs a manual checkpoint that succeeds.
    state.set_checkpointer(std::make_unique<SqliteCheckpointRunner>());
    // A success would give an empty string and so fail the comparison below.
    return frames ? std::string() : frames.error().message();
  });
  ASSERT_TRUE(failed.has_value()) << failed.error().debug_string();
  EXPECT_EQ(*failed, "checkpoint disk vanished");

  // A stale soft job at the stale-command limit changes nothing.
  auto queued = owner->run([](SqliteSessionState& state) -> Result<Observed> {
    state.checkpoint_runtime().emplace(limits(2, 100),
                                       CheckpointCounters{.stale_commands = kMax}, 0);
    must(state, kInsert);  // queues a soft job
    // Runs before the queued soft job and makes it stale, which is the step that would push the
    // stale count past its maximum.
    auto frames = state.checkpoint_manual();
    if (!frames) return std::unexpected(std::move(frames).error());
    return observe(state);
  });
  ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
  EXPECT_EQ(queued->counters.soft_scheduled, 1u);
  owner->drain();
  const Observed drained = observe(*owner);
  EXPECT_EQ(drained.counters.stale_commands, kMax);
  // The manual checkpoint is the single one completed. The stale job added neither a checkpoint
  // nor a count.
  EXPECT_EQ(drained.counters.completed, 1u);
  EXPECT_EQ(drained.wal, 0u);
}

TEST(SessionStateCheckpoint, TheManualCheckpointJobRunsThroughTheOwner) {
  StateSession session(SqliteEngineProfile::WalExclusiveV1);
  auto owner = StateOwner::must_start(checkpointing(session, 100, 100));
  ASSERT_TRUE(owner);
  owner->must(std::string(kCreate));
  // Hands the owner a ready-made job in place of a lambda. The counters below must come out as
  // they would from calling checkpoint_manual() on the state.
  auto frames = owner->run(connection_owner_jobs::manual_checkpoint());
  ASSERT_TRUE(frames.has_value()) << frames.error().debug_string();
  const Observed seen = observe(*owner);
  EXPECT_EQ(seen.counters.manual, 1u);
  EXPECT_EQ(seen.counters.completed, 1u);
  // The two frames of the CREATE TABLE, 32 + 2 × 65,560 = 131,152 bytes.
  EXPECT_EQ(seen.counters.reclaimed_bytes, wal_of(2));
  EXPECT_EQ(seen.wal, 0u);
  EXPECT_EQ(message_of(owner->close()), "");
}

}  // namespace
}  // namespace quillmere::owner_session_state_checkpoint_test
