// Sparse sessions over a real directory bucket: the binding at session start (head, exact
// revision, a branch with history of its own), the remote reader each connection receives at its
// first attachment, prefetching connections with their install jobs and their ambiguity after a
// failed install, the reattachment of a reader after a rebase, and analytical readers reading
// through the session's template.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "connection_owner_jobs.hpp"
#include "database_owner.hpp"
#include "database_owner_jobs.hpp"
#include "owner_analytical_snapshot.hpp"
#include "owner_session.hpp"
#include "remote.hpp"
#include "session_fixtures.hpp"
#include "session_prefetch.hpp"
#include "sparse_binding.hpp"
#include "sparse_fixtures.hpp"

namespace quillmere::sparse_session_test {
namespace {

using testing::PublishedDatabase;
using testing::ScriptedBucketStorage;
using testing::SessionDirectory;
using testing::TempDirectory;

// Must equal the bound of the recursive query in statements(), because the tests compare count(*)
// with it.
constexpr std::int64_t kRows = 40;
// refused() compares the whole message, so this text has to match the runtime's wording exactly.
constexpr std::string_view kAmbiguous =
    "ambiguous local prefetch installation requires close and reopen";

// Each body is 30,000 copies of one letter: 15,000 zero bytes become 30,000 '0' digits, which are
// then replaced by char(65 + i % 26). Row 1 gets 'B', row 26 gets 'A' and row 40 gets 'O', so
// neighbouring rows differ in content.
const std::vector<std::string>& statements() {
  static const std::vector<std::string> sql = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, label TEXT, body TEXT)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
      "INSERT INTO t SELECT i, 'row ' || i, replace(hex(zeroblob(15000)), '0', char(65 + i % 26)) "
      "FROM n",
  };
  return sql;
}

// sum(length(body)) makes SQLite load the text of the bodies, overflow pages included. A bare
// count(*) would leave those pages unread, and the tests that count fetches would see far fewer.
constexpr std::string_view kScan = "SELECT count(*), sum(length(body)) FROM t";

// Reads the first row. An empty result gives -1, which no count(*) can return, so a missing row
// fails the comparison instead of crashing. The column must hold an integer, as the optional is
// dereferenced unchecked.
std::int64_t integer(const SqliteRows& rows, std::size_t column = 0) {
  return rows.rows.empty() ? -1 : *rows.rows[0][column].as_integer();
}

::testing::AssertionResult refused(const Status& status, ErrorKind kind, std::string_view message) {
  if (status) return ::testing::AssertionFailure() << "accepted; wanted: " << message;
  // Kind and message must both match exactly; a refusal for another reason counts as a failure and
  // prints the error that came instead.
  if (status.error().kind() != kind || status.error().message() != message) {
    return ::testing::AssertionFailure() << status.error().debug_string() << "; wanted: " << message;
  }
  return ::testing::AssertionSuccess();
}

// Drops the value and keeps the error, so that a Result of whatever type can be handed to
// refused().
template <typename T>
Status status_of(const Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

// A session directory whose sessions bind `bucket`.
Result<std::unique_ptr<QuillmereSessionRuntime>> open_sparse(
    const SessionDirectory& directory, std::shared_ptr<BucketStorage> bucket,
    std::optional<Digest> revision = std::nullopt) {
  LocalBranchOptions options{.client_id = ClientId::parse("sparse-session").value()};
  options.engine_profile = directory.profile;
  DatabaseOwnerOpener opener{DirectoryStorageOpener{directory.directory.path() / "store", 1u << 26},
                             std::move(options)};
  // Without a revision the session follows the bucket's head; with one it becomes an
  // exact-revision session. The storage and the database file live under `directory`, so a second
  // open with the same directory finds the branch the first one left.
  opener.sparse.emplace(SparseBinding{SparseBucketStorageSource(std::move(bucket)), revision});
  return QuillmereSessionRuntime::spawn_captured(
      std::move(opener), SqliteConfig{directory.directory.file("session.db"), std::nullopt},
      directory.profile);
}

// ADD_FAILURE records the error but does not leave the test, so the caller gets null and has to
// assert on the pointer before using it.
std::unique_ptr<QuillmereSessionRuntime> must_open_sparse(
    const SessionDirectory& directory, std::shared_ptr<BucketStorage> bucket,
    std::optional<Digest> revision = std::nullopt) {
  auto session = open_sparse(directory, std::move(bucket), revision);
  if (!session) ADD_FAILURE() << session.error().debug_string();
  return session ? std::move(*session) : nullptr;
}

// The error is streamed only when the expectation fails, so error() is not touched on a good
// connection. A failure comes back as nullopt for the caller to assert on.
std::optional<SqliteSessionRuntime> connect_prefetching(
    QuillmereSessionRuntime& session, const testing::PrefetchSetup& setup = {}) {
  auto connection = session.connect_with_prefetch_options(true, std::nullopt, nullptr,
                                                          testing::prefetch_options(setup));
  EXPECT_TRUE(connection.has_value()) << connection.error().debug_string();
  if (!connection) return std::nullopt;
  return std::move(*connection);
}

// The threads of this process: owners and prefetch workers share the name the system keeps.
std::size_t thread_count() {
  std::size_t count = 0;
  // On Linux this directory has one entry for each live thread of the process, so the count
  // includes threads unrelated to the session. It is useful only as a difference between two
  // moments.
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Runs each test under both engine profiles. The published image and the session directory are
// built from the same parameter, because a branch and the database it binds must agree on the
// profile here, and each test gets a bucket and a directory of its own.
class SparseSessionTest : public ::testing::TestWithParam<SqliteEngineProfile> {
 protected:
  SparseSessionTest() : published_(GetParam(), testing::captured_image(GetParam(), statements())) {}

  std::shared_ptr<BucketStorage> bucket() const { return published_.reader().storage(); }
  // A running total since the bucket was made, so a test that wants the reads of one step has to
  // compare two values.
  std::size_t head_reads() {
    return published_.scripted().calls(ScriptedBucketStorage::Operation::HeadGet);
  }

  PublishedDatabase published_;
  SessionDirectory directory_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Profiles, SparseSessionTest,
                         ::testing::Values(SqliteEngineProfile::WalExclusiveV1,
                                           SqliteEngineProfile::RollbackV1),
                         [](const auto& info) {
                           // The returned text becomes part of the test's name, where GoogleTest
                           // accepts letters and digits and needs the names to be distinct.
                           return info.param == SqliteEngineProfile::WalExclusiveV1 ? "Wal"
                                                                                    : "Rollback";
                         });

// ---- Binding -------------------------------------------------------------------------------------

TEST_P(SparseSessionTest, APristineBranchTakesTheHeadAndReadsItsPagesOnDemand) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->exact_revision());
  // The branch has no history of its own yet, so the open has to ask the bucket which revision is
  // current.
  EXPECT_GE(head_reads(), 1u);
  auto status = session->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->base_revision, published_.revision());
  ASSERT_TRUE(session->remote_reader_template().has_value());

  auto connection = testing::must_connect(*session);
  ASSERT_TRUE(connection);
  (void)published_.take_object_reads();
  // The counter was emptied just before, so what it shows after this scan was read for the
  // statement and not while the session opened or connected.
  const ObservedRows rows = testing::must_execute(*connection, std::string(kScan));
  EXPECT_EQ(integer(rows.rows), kRows);
  EXPECT_GT(published_.take_object_reads(), 0u) << "the pages came from the bucket";
  // Writes land on the local branch on top of the remote base.
  EXPECT_TRUE(testing::must_execute(*connection, "INSERT INTO t(label) VALUES ('local')").observed);
  // 40 rows from the remote base and one local row make 41, so the local write is layered over the
  // base and does not replace it.
  EXPECT_EQ(integer(testing::must_execute(*connection, "SELECT count(*) FROM t").rows), kRows + 1);
}

TEST_P(SparseSessionTest, AReopenedBranchWithLocalCommitsReadsNoRemoteHead) {
  {
    // The block ends the first session and its connection before the same directory is opened
    // again; the second open then finds a branch that already has a commit.
    auto session = must_open_sparse(directory_, bucket());
    ASSERT_TRUE(session);
    auto connection = testing::must_connect(*session);
    ASSERT_TRUE(connection);
    testing::must_execute(*connection, "INSERT INTO t(label) VALUES ('local')");
    ASSERT_TRUE(session->close());
  }
  // Taken after the first session is gone, so the two checks after the reopen count nothing but
  // what the reopen itself reads.
  const std::size_t heads = head_reads();
  (void)published_.take_object_reads();
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  EXPECT_EQ(head_reads(), heads);
  EXPECT_EQ(published_.take_object_reads(), 0u);
  auto status = session->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->base_revision, published_.revision());
  // The one INSERT of the first session survived the reopen and still waits to be published.
  EXPECT_EQ(status->pending_commits, 1u);
}

// With no head in the bucket there is no base revision, yet the open succeeds and the branch
// starts from nothing. The final count is a real row holding 0; an empty result would have shown
// as -1.
TEST(SparseSessionBinding, AnEmptyBucketInstallsNothingAndTheSessionWritesLocally) {
  TempDirectory bucket_directory;
  auto bucket = FilesystemBucketStorage::open(bucket_directory.path() / "bucket");
  ASSERT_TRUE(bucket);
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = must_open_sparse(directory, *bucket);
  ASSERT_TRUE(session);
  auto status = session->status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->base_revision.has_value());
  auto connection = testing::must_connect(*session);
  ASSERT_TRUE(connection);
  testing::must_execute(*connection, "CREATE TABLE t(x)");
  EXPECT_EQ(integer(testing::must_execute(*connection, "SELECT count(*) FROM t").rows), 0);
}

TEST_P(SparseSessionTest, AnExactRevisionSessionReadsButNeverWrites) {
  auto session = must_open_sparse(directory_, bucket(), published_.revision());
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->exact_revision());
  // The checkpoint options are tried under the WAL profile alone. The refusal comes when
  // connecting, before a statement could run.
  if (GetParam() == SqliteEngineProfile::WalExclusiveV1) {
    auto checkpointing = session->connect_with_prefetch_options(
        true, CheckpointOptions::create(1u << 20, 1u << 21).value(), nullptr, std::nullopt);
    EXPECT_TRUE(refused(status_of(checkpointing), ErrorKind::ContractViolation,
                        "checkpointing is unavailable for an exact-revision session"));
  }

  auto connection = testing::must_connect(*session);
  ASSERT_TRUE(connection);
  EXPECT_EQ(integer(testing::must_execute(*connection, std::string(kScan)).rows), kRows);
  // The scan just above succeeded on this same connection, so the refusal concerns the write and
  // not the connection.
  auto write = connection->execute_observed("INSERT INTO t(label) VALUES ('x')",
                                            SqliteBindings::positional());
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), ErrorKind::ReadOnlyRevision) << write.error().debug_string();
  EXPECT_EQ(write.error().message(), "exact-revision session cannot write the main database");
  // The ban reaches beyond SQL: a session call that would change the branch's publication state is
  // refused with the same error kind.
  EXPECT_TRUE(refused(status_of(session->clear_quarantines()), ErrorKind::ReadOnlyRevision,
                      "exact-revision session cannot mutate local publication state"));
  auto status = session->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pending_commits, 0u) << "no bootstrap, no commit";
}

TEST_P(SparseSessionTest, ARevisionOutsideTheRetainedHistoryFailsTheOpen) {
  // The digest of three arbitrary bytes is well formed but names no revision in the bucket, so the
  // open has to fail on the lookup and not on parsing.
  const Digest retired = Digest::of(std::vector<std::uint8_t>{1, 2, 3});
  auto session = open_sparse(directory_, bucket(), retired);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), ErrorKind::HistoryRetired);
  EXPECT_EQ(session.error().message(),
            "revision is outside retained history: " + retired.to_string());
}

TEST(SparseSessionBinding, ImmutableReadConcurrencyIsBounded) {
  // Both edges of the accepted range are tried from each side: 0 and 257 are refused, 1 and 256
  // pass, and 16 stands for the middle. A null storage is enough, because the bound is checked
  // without reading from a bucket.
  const std::map<std::uint64_t, bool> cases = {{0, false}, {1, true}, {16, true}, {256, true},
                                              {257, false}};
  for (const auto& [concurrency, accepted] : cases) {
    auto source = SparseBucketStorageSource::with_immutable_read_concurrency(
        SparseBucketStorageSource(nullptr), concurrency);
    EXPECT_EQ(source.has_value(), accepted) << concurrency;
    if (source) {
      EXPECT_EQ(source->read_concurrency(), concurrency);
    } else {
      EXPECT_TRUE(refused(status_of(source), ErrorKind::ContractViolation,
                          "immutable read concurrency must be between 1 and 256"));
    }
  }
}

// ---- Prefetch ------------------------------------------------------------------------------------

TEST_P(SparseSessionTest, APrefetchingConnectionScansAndJoinsItsWorkersAtClose) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  // Taken once the session is open, so the session's own threads belong to the baseline and the
  // later difference comes from the connection.
  const std::size_t before = thread_count();
  // Without the background sweep, which may install every page before the scan starts, the
  // scan's pages can only come through demand.
  auto connection = connect_prefetching(*session, {.background_policy = false});
  ASSERT_TRUE(connection);
  EXPECT_EQ(integer(testing::must_execute(*connection, std::string(kScan)).rows), kRows);
  auto status = connection->prefetch_status();
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  // A page the scan needed was either queued as a demand or found ready. Which of the two happens
  // depends on timing, so only their sum can be checked.
  EXPECT_GT((*status)->counters.demand_queued + (*status)->counters.demand_ready_hits, 0u);
  // The connection owner and at least one worker.
  EXPECT_GE(thread_count(), before + 2);
  ASSERT_TRUE(connection->close());
  // A joined thread may linger in the listing for a moment.
  for (int i = 0; i < 100 && thread_count() != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(SparsePrefetch, AConnectionNotYetAttachedReportsItsConfiguredBudget) {
  TempDirectory bucket_directory;
  auto bucket = FilesystemBucketStorage::open(bucket_directory.path() / "bucket");
  ASSERT_TRUE(bucket);
  // An empty bucket leaves the WAL branch pristine: the connection attaches on first use.
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = must_open_sparse(directory, *bucket);
  ASSERT_TRUE(session);
  // 4 * 65,536 = 262,144 bytes. The status has to report this figure although no statement has
  // run, so it must come from the options and not from a running scheduler.
  auto connection = connect_prefetching(*session, {.background_target_bytes = 4 * 65'536});
  ASSERT_TRUE(connection);
  auto status = connection->prefetch_status();
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->background_budget_bytes, 4u * 65'536);
  // The state is 1 here and 0 for the connection below; the two differ only in whether the
  // background policy is on. The counters are still at their defaults because nothing has been
  // scheduled.
  EXPECT_EQ((*status)->state, 1);
  EXPECT_EQ((*status)->counters, SchedulerCounters{});

  auto quiet = connect_prefetching(*session, {.background_policy = false,
                                              .background_target_bytes = 4 * 65'536});
  ASSERT_TRUE(quiet);
  status = quiet->prefetch_status();
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->state, 0);
}

TEST(SparsePrefetch, PrefetchNeedsASparseRemote) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  // This session is opened without a sparse binding, so there is no remote from which pages could
  // be fetched ahead, and the connection is refused instead of running without prefetch.
  auto session = directory.must_open();
  auto connection = session->connect_with_prefetch_options(true, std::nullopt, nullptr,
                                                          testing::prefetch_options());
  EXPECT_TRUE(refused(status_of(connection), ErrorKind::ContractViolation,
                      "prefetch requires a sparse remote source"));
}

TEST_P(SparseSessionTest, ExhaustedRuntimeIdentitiesFailTheAttachment) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  // The sequence is global to the process. At its maximum there is no next identity to hand out,
  // so the attachment must fail and not wrap round to one used before.
  const std::uint64_t saved = PREFETCH_RUNTIME_SEQUENCE.exchange(
      std::numeric_limits<std::uint64_t>::max());
  auto connection = session->connect_with_prefetch_options(true, std::nullopt, nullptr,
                                                          testing::prefetch_options());
  // Restored before the first check on the result, so that even a failed expectation leaves usable
  // identities to the tests that follow in this process.
  PREFETCH_RUNTIME_SEQUENCE.store(saved);
  EXPECT_TRUE(refused(status_of(connection), ErrorKind::InternalFailure,
                      "prefetch runtime identity space is exhausted"));
  auto next = next_prefetch_runtime_identity();
  ASSERT_TRUE(next);
  // Identities are the incremented value: from `saved` the next one is saved + 1, which shows that
  // the sequence works again.
  EXPECT_EQ(*next, saved + 1);
}

// A sealed batch of the published pages `indices`, under a generation no runtime has.
PrefetchInstallBatch batch_of(const PublishedDatabase& published,
                              const std::vector<std::uint64_t>& indices) {
  std::vector<FetchedPrefetchPiece> pieces;
  for (std::uint64_t index : indices) {
    // pieces() and pages() run in parallel: entry `index` of one describes entry `index` of the
    // other. An index past the end is not checked.
    pieces.push_back({PrefetchPiece{published.revision(), index, published.pieces()[index]},
                      published.pages()[index]});
  }
  PrefetchInstallGeneration generation{.base = published.revision()};
  return PrefetchInstallBatch::seal(generation, std::move(pieces)).value();
}

// Runs `body(state, client)` on the connection's owner.
template <typename Body>
auto on_owner(const SqliteSessionRuntime& connection, Body body) {
  // `body` and the client are copied into the job, but callers also capture locals by reference.
  // That holds because the call gives back the body's result, so the job has finished before those
  // locals go away.
  return connection.inner()->call_unchecked(
      [body, client = connection.inner()->client()](SqliteSessionState& state) mutable {
        return body(state, client);
      });
}

// How many times each piece was asked of the bucket so far.
std::map<std::string, int> piece_gets(ScriptedBucketStorage& bucket) {
  std::map<std::string, int> counts;
  for (const std::string& key : bucket.gets()) {
    // Leaves out keys with another prefix, such as heads and manifests, which may rightly be read
    // more than once. The counts run from the bucket's creation, so fetches by an earlier
    // connection are included.
    if (key.starts_with("pieces/")) ++counts[key];
  }
  return counts;
}

// `reader` scans the whole table twice (each scan's installs drained): the first scan asks the
// bucket for no piece twice, the second for none at all.
template <typename Session, typename Connection>
void scan_twice_fetching_each_piece_once(ScriptedBucketStorage& bucket, Session& session,
                                         Connection& reader) {
  EXPECT_EQ(integer(testing::must_execute(reader, std::string(kScan)).rows), kRows);
  // Installs are queued behind the scan. Without this drain the second scan could start before the
  // pages are local and ask the bucket for them again.
  ASSERT_TRUE(session.record_held_publication());
  const std::map<std::string, int> cold = piece_gets(bucket);
  // The counts cover the bucket's whole life, so a piece that was fetched before this scan and
  // again by it would show 2 here.
  for (const auto& [key, count] : cold) EXPECT_EQ(count, 1) << key;

  EXPECT_EQ(integer(testing::must_execute(reader, std::string(kScan)).rows), kRows);
  ASSERT_TRUE(session.record_held_publication());
  // Comparing whole maps catches both a piece that is new to the log and a higher count for one
  // already there.
  EXPECT_EQ(piece_gets(bucket), cold);
}

// A prefetching connection attached before any page was local scans while another connection has
// installed the table's second half: its read-ahead past the first half must learn that those
// pieces are held. No piece is asked of the bucket twice, and the same scan again asks for none.
TEST_P(SparseSessionTest, AScanFetchesNoPieceTheBranchAlreadyHolds) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  // The order matters: this reader attaches while nothing is local, so it can know of the pages
  // installed afterwards only by learning it from the branch.
  auto reader = connect_prefetching(*session, {.background_policy = false});
  ASSERT_TRUE(reader);
  auto other = testing::must_connect(*session);
  ASSERT_TRUE(other);
  // Rows 21 to 40, so the reader's later scan starts on missing pages and runs into held ones
  // halfway.
  testing::must_execute(*other, "SELECT sum(length(body)) FROM t WHERE id > 20");
  ASSERT_TRUE(session->record_held_publication());  // drains the installs

  scan_twice_fetching_each_piece_once(published_.scripted(), *session, *reader);
  ASSERT_TRUE(reader->close());
  ASSERT_TRUE(other->close());
}

// Holds every piece get of the bucket while armed, so that background fetches are still in
// flight when a statement starts. Reads of revisions and manifests pass.
class PieceGate {
 public:
  // Puts a hook on the key of each published piece. The hooks hold the state by shared pointer,
  // because the bucket keeps them and may run one after the gate itself has been destroyed.
  explicit PieceGate(PublishedDatabase& published) : state_(std::make_shared<State>()) {
    for (const Digest& digest : published.pieces()) {
      published.scripted().on_key(
          ScriptedBucketStorage::Operation::Get, std::string(remote::piece_key(digest).text()),
          ScriptedBucketStorage::Before{[state = state_] { state->pass(); }});
    }
  }

  // A test that stops early must not leave fetches waiting.
  ~PieceGate() { open(); }
  PieceGate(const PieceGate&) = delete;
  PieceGate& operator=(const PieceGate&) = delete;

  void arm() {
    std::lock_guard lock(state_->mutex);
    state_->armed = true;
  }
  // Blocks until `count` gets wait at the gate.
  void await_held(std::size_t count) {
    std::unique_lock lock(state_->mutex);
    // `held` is not lowered when the gate opens, so it counts the arrivals at an armed gate since
    // construction. If fewer than `count` gets ever arrive, this waits forever.
    state_->changed.wait(lock, [&] { return state_->held >= count; });
  }
  void open() {
    // Opening twice does no harm, which the destructor relies on when the test has already opened
    // the gate.
    std::lock_guard lock(state_->mutex);
    state_->armed = false;
    state_->changed.notify_all();
  }

 private:
  struct State {
    void pass() {
      std::unique_lock lock(mutex);
      // A get that finds the gate unarmed passes without being counted, so fetches made before
      // arm() cannot satisfy await_held().
      if (!armed) return;
      ++held;
      // The one condition variable serves both the test waiting for arrivals and the gets waiting
      // for the opening, hence notify_all and a predicate on both sides.
      changed.notify_all();
      changed.wait(lock, [&] { return !armed; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    std::size_t held = 0;
  };
  std::shared_ptr<State> state_;
};

// A statement that starts while background fetches are in flight abandons their wave; the pages
// those fetches bring back are installed all the same, so the scan that follows asks the bucket
// for no piece a second time, and the scan again asks for none.
TEST_P(SparseSessionTest, PiecesOfAnAbandonedWaveAreInstalledNotFetchedAgain) {
  constexpr std::string_view kPoint = "SELECT label FROM t WHERE id = 1";
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  auto other = testing::must_connect(*session);
  ASSERT_TRUE(other);
  testing::must_execute(*other, std::string(kPoint));  // the point read's pages become local
  ASSERT_TRUE(session->record_held_publication());
  // Armed only once the pages of the point read are local. Otherwise that statement would itself
  // wait at the gate, which this same thread opens further down, and the test would hang.
  PieceGate gate(published_);
  gate.arm();
  // Connected after arming, so the first background fetches of this connection already meet the
  // gate.
  auto reader = connect_prefetching(*session, {.statement_policy = false});
  ASSERT_TRUE(reader);
  testing::must_execute(*reader, std::string(kPoint));
  // A limit of 4 leaves three slots to background fetches.
  gate.await_held(3);
  testing::must_execute(*reader, std::string(kPoint));  // abandons the wave in flight
  // The gate opens only after the second statement has run, so the held fetches were certainly
  // still in flight when it started.
  gate.open();

  // The held gets are already in the bucket's log. Had their pages been thrown away with the wave,
  // the scan would fetch them again and their count would reach 2.
  scan_twice_fetching_each_piece_once(published_.scripted(), *session, *reader);
  ASSERT_TRUE(reader->close());
  ASSERT_TRUE(other->close());
}

TEST_P(SparseSessionTest, InstallSubmissionsComeFromWorkersAndDemandsFromTheOwner) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  auto connection = testing::must_connect(*session);
  ASSERT_TRUE(connection);
  SessionPrefetchInstallSubmitter submitter(connection->inner()->client());

  // Off the owner a demand cannot be queued: the owner would not know of it.
  EXPECT_TRUE(refused(submitter.submit(), ErrorKind::ContractViolation,
                      "internal maintenance submission requires the local owner"));
  bool completed = false;
  // The opposite case: a batch submitted from the owner's own thread is refused at once. Its
  // completion may capture locals by reference because a refused submission does not run it, as
  // the check on `completed` confirms.
  Status on_owner_submit = on_owner(*connection, [&](SqliteSessionState&, auto client) -> Status {
    SessionPrefetchInstallSubmitter own(client);
    return own.submit(batch_of(published_, {0}),
                      [&](Result<PrefetchInstallReport>) { completed = true; });
  });
  EXPECT_TRUE(refused(on_owner_submit, ErrorKind::ContractViolation,
                      "recursive local-owner entry is refused"));
  EXPECT_FALSE(completed);

  // From another thread the batch is queued; a connection without prefetch reports it stale.
  std::optional<Result<PrefetchInstallReport>> outcome;
  std::atomic<int> completions{0};
  ASSERT_TRUE(submitter.submit(batch_of(published_, {0, 1}),
                               [&](Result<PrefetchInstallReport> report) {
                                 // The completion writes `outcome` from another thread. The test
                                 // reads it only after the drain below, so the write has finished
                                 // by then.
                                 ++completions;
                                 outcome.emplace(std::move(report));
                               }));
  ASSERT_TRUE(session->record_held_publication());  // drains the maintenance lane
  EXPECT_EQ(completions.load(), 1);
  ASSERT_TRUE(outcome && *outcome);
  // A stale batch is a successful report with nothing installed, not an error; the connection
  // remains usable.
  EXPECT_EQ((*outcome)->outcome, PrefetchInstallOutcome::Stale);
  EXPECT_TRUE((*outcome)->installed.empty());

  // A demand queued by the owner itself runs later, also without a current generation.
  EXPECT_TRUE(on_owner(*connection, [](SqliteSessionState&, auto client) -> Status {
    return SessionPrefetchInstallSubmitter(client).submit();
  }));

  ASSERT_TRUE(connection->close());
  // After the close the refusal is the submitter's return value alone. FAIL() in the completion
  // would reveal a submission that was both refused and completed.
  EXPECT_TRUE(refused(submitter.submit(batch_of(published_, {0}),
                                       [](Result<PrefetchInstallReport>) { FAIL(); }),
                      ErrorKind::StorageUnavailable, "local owner is closed"));
}

TEST_P(SparseSessionTest, ADemandInstallWithoutACurrentGenerationInstallsNothing) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  // Without the background sweep nothing else installs the chosen page, so its absence at the end
  // says something about the demand install.
  auto connection = connect_prefetching(*session, {.background_policy = false});
  ASSERT_TRUE(connection);
  const std::uint64_t page = published_.pages().size() - 1;
  // The whole sequence runs as one job on the owner, so no other job of this connection can empty
  // the buffer between accepting the page and closing the runtime.
  auto outcome = on_owner(*connection, [&](SqliteSessionState& state, auto) -> Result<bool> {
    SparseRemote* remote = state.storage().sparse_remote();
    auto generation = remote->install_generation();
    if (!generation || !*generation) return fail(ErrorKind::InternalFailure, "not bound");
    // The page goes in under the generation that is current now, so it is accepted; it turns stale
    // only when the runtime closes below.
    auto accepted = remote->demand_buffer()->accept(**generation, page, published_.pieces()[page],
                                                    published_.pages()[page]);
    if (!accepted || !*accepted) return fail(ErrorKind::InternalFailure, "not buffered");
    remote->demand_buffer()->mark_install_pending();
    // A closed runtime has no generation any more: the buffered page is stale.
    QM_TRY_STATUS(remote->prefetch()->close());
    state.install_prefetch_demand();
    // Both halves matter: the buffer must be emptied although nothing is installed, and a stale
    // page must not count as a failed install, which would make the connection ambiguous.
    return remote->demand_buffer()->size() == 0 && !state.prefetch_ambiguous();
  });
  ASSERT_TRUE(outcome) << outcome.error().debug_string();
  EXPECT_TRUE(*outcome) << "the buffer was taken and the connection stays usable";
  // Asks the branch and not the connection, since the branch records which pieces are held
  // locally.
  auto resident = session->branch_client().call(database_owner_jobs::sparse_branch_state());
  ASSERT_TRUE(resident);
  EXPECT_FALSE(resident->resident.contains(published_.pieces()[page]));
}

TEST_P(SparseSessionTest, AFailedInstallMakesTheConnectionAmbiguous) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  auto connection = connect_prefetching(*session);
  ASSERT_TRUE(connection);
  // Runs a statement while the connection is still healthy, so the refusals further down can only
  // come from what happens after it.
  EXPECT_EQ(integer(testing::must_execute(*connection, "SELECT count(*) FROM t").rows), kRows);

  // A runtime whose lock is poisoned cannot say whether a batch is current: the install fails.
  ASSERT_TRUE(on_owner(*connection, [](SqliteSessionState& state, auto) -> Status {
    state.storage().sparse_remote()->prefetch()->poison_coordination_lock_for_testing();
    return {};
  }));
  SessionPrefetchInstallSubmitter submitter(connection->inner()->client());
  std::vector<Result<PrefetchInstallReport>> outcomes;
  // Two submissions separate the failure from its consequence: one meets the poisoned lock, the
  // next meets the ambiguous state it leaves behind.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(submitter.submit(batch_of(published_, {0}),
                                 [&](Result<PrefetchInstallReport> report) {
                                   outcomes.push_back(std::move(report));
                                 }));
  }
  // Besides reporting the ambiguity, this call drains the queue, so both completions have run when
  // `outcomes` is read.
  EXPECT_TRUE(refused(status_of(session->record_held_publication()),
                      ErrorKind::StorageUnavailable, kAmbiguous));
  // The first install failed on the lock (unless a background install failed before it); every
  // later one is refused as ambiguous.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0]);
  EXPECT_TRUE(refused(status_of(outcomes[1]), ErrorKind::StorageUnavailable, kAmbiguous));

  // The statement touches no table, so the refusal does not depend on whether a page is missing;
  // the calls below show the same for entries that run no query.
  EXPECT_TRUE(refused(status_of(connection->execute_observed("SELECT 1",
                                                             SqliteBindings::positional())),
                      ErrorKind::StorageUnavailable, kAmbiguous));
  EXPECT_TRUE(refused(status_of(connection->last_insert()), ErrorKind::StorageUnavailable,
                      kAmbiguous));
  EXPECT_TRUE(refused(connection->initialize_busy_timeout(100), ErrorKind::StorageUnavailable,
                      kAmbiguous));
  EXPECT_TRUE(refused(status_of(connection->checkpoint()), ErrorKind::StorageUnavailable,
                      kAmbiguous));
  // Closing still joins the workers; the poisoned lock is reported.
  EXPECT_FALSE(connection->close());
}

// ---- Reattachment --------------------------------------------------------------------------------

TEST_P(SparseSessionTest, AttachingAReaderWithoutACaptureHandsItBack) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  // Built directly on the branch owner's client and given no capture. Since nothing can be bound,
  // the reader comes back to the caller with its storage unchanged and no sparse remote is
  // created.
  OwnedLocalStorage storage(session->branch_client().owner_client());
  auto handed = storage.attach_remote_reader(published_.reader());
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->storage(), bucket());
  EXPECT_EQ(storage.sparse_remote(), nullptr);
}

TEST_P(SparseSessionTest, ReattachRebindsASparseRemoteExactlyOnce) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  for (const bool prefetch : {false, true}) {
    auto connection = prefetch ? connect_prefetching(*session) : testing::must_connect(*session);
    ASSERT_TRUE(connection);
    // The counter belongs to the connection's state, so it is read on the owner. A missing remote
    // becomes an error and not a zero.
    auto rebinds = [&]() {
      return on_owner(*connection, [](SqliteSessionState& state, auto) -> Result<std::uint64_t> {
        SparseRemote* remote = state.storage().sparse_remote();
        if (remote == nullptr) return fail(ErrorKind::InternalFailure, "no sparse remote");
        return remote->rebinds();
      });
    };
    // value_or(99) turns an error into a number that none of the checks expect, so a failed read
    // cannot pass as 0, 1 or 2.
    ASSERT_EQ(rebinds().value_or(99), 0u);
    ASSERT_TRUE(connection->inner()->call_unchecked(
        connection_owner_jobs::reattach(published_.reader())));
    EXPECT_EQ(rebinds().value_or(99), 1u) << "with a reader, prefetch " << prefetch;
    // Without a reader the remote is still rebound, raising the count from 1 to 2, and the scan
    // after it shows that pages can still be read.
    ASSERT_TRUE(connection->inner()->call_unchecked(connection_owner_jobs::reattach(std::nullopt)));
    EXPECT_EQ(rebinds().value_or(99), 2u) << "without a reader, prefetch " << prefetch;
    EXPECT_EQ(integer(testing::must_execute(*connection, std::string(kScan)).rows), kRows);
    ASSERT_TRUE(connection->close());
  }
}

TEST_P(SparseSessionTest, ANewTemplateReachesOnlyLaterConnections) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  auto first = testing::must_connect(*session);
  ASSERT_TRUE(first);
  // Made from the same statements but kept in a bucket of its own, so the two can be told apart by
  // their storage pointer and not by their rows.
  PublishedDatabase other(GetParam(), testing::captured_image(GetParam(), statements()));
  // Installing nullopt leaves the current template in place; it does not clear it.
  ASSERT_TRUE(session->install_remote_reader_template(std::nullopt));
  EXPECT_EQ(session->remote_reader_template()->storage(), bucket());
  ASSERT_TRUE(session->install_remote_reader_template(other.reader()));
  EXPECT_EQ(session->remote_reader_template()->storage(), other.reader().storage());
  auto second = testing::must_connect(*session);
  ASSERT_TRUE(second);
  auto storage_of = [](const SqliteSessionRuntime& connection) {
    return on_owner(connection, [](SqliteSessionState& state, auto)
                                    -> Result<std::shared_ptr<BucketStorage>> {
      return state.remote_reader()->storage();
    });
  };
  // The first connection keeps the reader it was given when it attached. Replacing the template
  // changes what later connections receive, not those already open.
  EXPECT_EQ(storage_of(*first).value(), bucket());
  EXPECT_EQ(storage_of(*second).value(), other.reader().storage());
}

// ---- Analytical readers --------------------------------------------------------------------------

TEST_P(SparseSessionTest, AnalyticalReadersFetchThroughTheTemplate) {
  auto session = must_open_sparse(directory_, bucket());
  ASSERT_TRUE(session);
  (void)published_.take_object_reads();
  // Two readers are opened, so 0 and 1 are the indexes used below.
  auto snapshot = session->open_analytical_read_snapshot(2);
  ASSERT_TRUE(snapshot) << snapshot.error().debug_string();
  for (std::uint64_t reader = 0; reader < 2; ++reader) {
    auto rows = snapshot->execute(reader, std::string(kScan), SqliteBindings::positional());
    ASSERT_TRUE(rows) << rows.error().debug_string();
    EXPECT_EQ(integer(*rows), kRows);
  }
  // The test opens no ordinary connection, so the object reads since the reset stem from the
  // snapshot and its readers.
  EXPECT_GT(published_.take_object_reads(), 0u);
  EXPECT_TRUE(snapshot->close());
}

}  // namespace
}  // namespace quillmere::sparse_session_test
