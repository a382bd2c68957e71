// The session's sync, staging and rebase-application ports on real sessions that share one
// directory bucket: publications recorded once, conflicts staged with exactly the pages the loser
// lacks, resyncs, applications with and without open connections, and what each failure leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "bucket_fixtures.hpp"
#include "checkpoint.hpp"
#include "database_owner_jobs.hpp"
#include "owner_analytical_snapshot.hpp"
#include "owner_session.hpp"
#include "replay_fixtures.hpp"
#include "scripted_bucket_storage.hpp"
#include "session_fixtures.hpp"
#include "session_sync_fixtures.hpp"
#include "sqlite3.h"
#include "temp_directory.hpp"
#include "wal_session.hpp"

namespace quillmere {

// Two clients that share one bucket publish, collide, stage, rebase and resync, and the tests
// check both the answers and the state each step leaves. Most tests begin with lose_to_a, whose
// prepared sync and conflict go to the preparer; it stages the winner's pieces through the
// session, apply_rebase moves the session to the new base and replays its commits there, and a
// later sync_once publishes them. Failures come from scripted bucket calls, a throwing authorizer,
// a WAL mutation held by another identity, and session fields that SessionSyncProbe reads or sets
// directly.
struct SessionSyncProbe {
  // Flips the flag on a session that is already open, so a test can first build up commits and a
  // conflict that the flag would refuse.
  static void set_exact_revision(QuillmereSessionRuntime& session, bool exact) {
    session.exact_revision_ = exact;
  }
  // Hands out shared ownership, so a test can hold the WAL's mutation across a rebase and release
  // it afterwards.
  static std::shared_ptr<WalDatabase> wal(QuillmereSessionRuntime& session) {
    return session.wal_database_;
  }
  static bool wal_reset_pending(QuillmereSessionRuntime& session) {
    return session.wal_reset_pending_;
  }
  // Plants the error that shutting down the temporary replay connection is to report; std::nullopt
  // takes it away again.
  static void fail_temporary_shutdown(QuillmereSessionRuntime& session,
                                      std::optional<QuillmereRuntimeError> failure) {
    session.temporary_shutdown_failure_ = std::move(failure);
  }
};

namespace owner_session_sync_test {
namespace {

using Probe = SessionSyncProbe;
using testing::must_connect;
using testing::must_execute;
using testing::query_rows;
using testing::ScriptedBucketStorage;
using testing::SyncClient;
using testing::SyncStep;
using Op = ScriptedBucketStorage::Operation;

// Drops the value and keeps the error, so that ports with different result types fit into one list
// of Status.
template <typename T>
Status status_of(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// A prepare_sync that found nothing pending.
bool nothing_pending(const Result<std::optional<PreparedSync>>& prepared) {
  // The streamed error() is evaluated only when the expectation fails, so it is not asked of a
  // result that holds a value.
  EXPECT_TRUE(prepared) << prepared.error().debug_string();
  // False both for a failed call and for one that prepared something; the result is tested first,
  // so a failed one is not dereferenced.
  return prepared && !*prepared;
}

class SessionSyncTest : public ::testing::Test {
 protected:
  // Each statement of `sql` ("; "-separated) on a new connection.
  static void run(QuillmereSessionRuntime& session, const std::string& sql) {
    auto connection = must_connect(session);
    // An ASSERT in this helper returns from run alone. The test that called it goes on, with the
    // failure recorded.
    ASSERT_TRUE(connection);
    std::size_t start = 0;
    while (start < sql.size()) {
      // The last statement has no separator, so find answers npos and min cuts it to the size. For
      // "CREATE TABLE a(x); INSERT INTO a VALUES (1)", 43 characters long, end is 17 and then 43,
      // and start goes 0, 19, 45, which ends the loop. A "; " inside a string literal would split
      // the statement too.
      const std::size_t end = std::min(sql.find("; ", start), sql.size());
      must_execute(*connection, sql.substr(start, end - start));
      start = end + 2;
    }
    // Closing here leaves no connection behind, which tests rely on when they expect a rebase to
    // reset none or to replay on a temporary one.
    ASSERT_TRUE(connection->close());
  }

  static Result<PublicationOutcome> exchange(SyncClient& client, const PreparedSync& prepared) {
    return client.exchange().exchange(prepared);
  }

  // A writes table a and publishes; B writes table b and loses its publication to A.
  struct Lost {
    // Together with the conflict, this is what prepare_rebase needs to stage the winner.
    PreparedSync prepared;
    SyncConflict conflict;
    // B's pending commits.
    std::uint64_t pending = 0;
  };
  // Uses EXPECT with explicit returns because ASSERT cannot leave a function that returns a value.
  // Callers must check the optional before they use it.
  std::optional<Lost> lose_to_a() {
    run(a.session(), "CREATE TABLE a(x); INSERT INTO a VALUES (1)");
    auto published = a.sync_once();
    // value_or turns a failed sync into a plain mismatch, where dereferencing the result would
    // read a value that is not there.
    EXPECT_EQ(published.value_or(SyncStep::NothingPending), SyncStep::Published);
    run(b.session(), "CREATE TABLE b(x); INSERT INTO b VALUES (2)");
    // B has not resynced since A published, so this preparation still builds on the older base,
    // and the exchange below must answer with a conflict.
    auto prepared = b.session().prepare_sync(std::nullopt);
    EXPECT_TRUE(prepared && *prepared);
    if (!prepared || !*prepared) return std::nullopt;
    auto outcome = exchange(b, **prepared);
    EXPECT_TRUE(outcome && std::holds_alternative<SyncConflict>(*outcome));
    if (!outcome || !std::holds_alternative<SyncConflict>(*outcome)) return std::nullopt;
    // The count is taken while the commits still wait on the old base. Tests compare it later with
    // the number of transactions replayed or published.
    return Lost{std::move(**prepared), std::get<SyncConflict>(*outcome),
                b.session().status()->pending_commits};
  }

  const OwnerClient<LocalBranch>& branch(SyncClient& client) {
    return client.session().branch_client().owner_client();
  }

  // Members are destroyed in reverse order: the clients first, then the storage they share, and
  // the directory last. Moving the directory below the others would remove it while they still use
  // it.
  testing::TempDirectory bucket_root;
  // One wrapper serves both clients, so its call counts and scripted failures cover the calls of
  // either.
  std::shared_ptr<ScriptedBucketStorage> bucket =
      std::make_shared<ScriptedBucketStorage>(testing::open_bucket(bucket_root.path()));
  SyncClient a{bucket, SqliteEngineProfile::WalExclusiveV1, "client-a"};
  SyncClient b{bucket, SqliteEngineProfile::WalExclusiveV1, "client-b"};
};

TEST_F(SessionSyncTest, ApplyRecordsAPublicationOnce) {
  run(a.session(), "CREATE TABLE a(x)");
  auto prepared = a.session().prepare_sync(std::nullopt);
  ASSERT_TRUE(prepared && *prepared);
  auto outcome = exchange(a, **prepared);
  ASSERT_TRUE(outcome && std::holds_alternative<PublishedSync>(*outcome));
  const auto& published = std::get<PublishedSync>(*outcome);
  // The bool tells whether this call did the recording: true the first time, false for the repeat,
  // which is answered rather than refused.
  EXPECT_EQ(a.session().apply_sync(published), Result<bool>(true));
  EXPECT_EQ(a.session().apply_sync(published), Result<bool>(false));
  EXPECT_TRUE(nothing_pending(a.session().prepare_sync(std::nullopt)));
  EXPECT_EQ(a.session().status()->pending_commits, 0u);
}

// The publication is already in the bucket when the local apply is refused, so the session has to
// keep it until it can be recorded. The two rounds cover both ways that happens: through the next
// local operation, or through the same apply tried again.
TEST_F(SessionSyncTest, AnApplyRefusedAtItsStartKeepsThePublicationHeld) {
  for (const bool prepare_first : {false, true}) {
    SCOPED_TRACE(prepare_first ? "recorded by prepare_sync" : "recorded by the retried apply");
    // Both rounds use the same session, so the table exists in the second one. The INSERT still
    // gives that round a commit to publish.
    run(a.session(), "CREATE TABLE IF NOT EXISTS a(x); INSERT INTO a VALUES (1)");
    auto prepared = a.session().prepare_sync(std::nullopt);
    ASSERT_TRUE(prepared && *prepared);
    auto outcome = exchange(a, **prepared);
    ASSERT_TRUE(outcome && std::holds_alternative<PublishedSync>(*outcome));
    const auto& published = std::get<PublishedSync>(*outcome);

    auto open = must_connect(a.session());
    ASSERT_TRUE(open);
    // An open transaction takes the connection out of autocommit, which is what apply_sync
    // refuses.
    must_execute(*open, "BEGIN");
    auto refused = a.session().apply_sync(published);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "local synchronization requires SQLite autocommit mode");
    // The transaction has to end before the retry, or the apply would be refused for the same
    // reason again.
    must_execute(*open, "ROLLBACK");
    ASSERT_TRUE(open->close());

    if (prepare_first) {
      // Beginning the next local operation records the held publication first.
      EXPECT_TRUE(nothing_pending(a.session().prepare_sync(std::nullopt)));
      // False shows that prepare_sync has done the recording, so this apply is already the repeat.
      EXPECT_EQ(a.session().apply_sync(published), Result<bool>(false));
    } else {
      EXPECT_EQ(a.session().apply_sync(published), Result<bool>(true));
      EXPECT_EQ(a.session().apply_sync(published), Result<bool>(false));
    }
    EXPECT_EQ(a.session().status()->pending_commits, 0u);
  }
}

TEST_F(SessionSyncTest, AnExactRevisionSessionRefusesEveryPortAndLowersTheBarrier) {
  auto lost = lose_to_a();
  ASSERT_TRUE(lost);
  QuillmereSessionRuntime& session = b.session();
  // Set only after the conflict exists, because building it needs prepare_sync, which the flag
  // refuses.
  Probe::set_exact_revision(session, true);
  const Digest any = Digest::of("any");
  // A well-formed state is enough here: the ports are expected to refuse before its contents
  // matter.
  auto state = rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt, any, 1,
                                         {}, {}, TransactionId::parse("n").value());
  ASSERT_TRUE(state);
  PreparedRebase prepared(*state, std::nullopt, true);
  // The braces run the calls in order, so all ten have returned before the first is checked. A
  // port that refused but left the barrier up would hold back the one after it.
  const std::vector<std::pair<std::string, Status>> calls = {
      {"prepare_sync", status_of(session.prepare_sync(std::nullopt))},
      {"inspect_conflict", status_of(session.inspect_conflict(any, std::nullopt))},
      {"inspect_resync", status_of(session.inspect_resync())},
      {"retire", status_of(session.retire_quarantine_tombstones({any}))},
      {"claim", status_of(session.claim_rebase_piece_batch(any, {any}))},
      {"stage", status_of(session.stage_rebase_piece_batch(any, 0, {}))},
      {"abandon", status_of(session.abandon_rebase_stage(any))},
      {"finish", status_of(session.finish_rebase_stage(*state))},
      {"apply_rebase", status_of(session.apply_rebase(prepared))},
      {"recover", status_of(session.recover_prepared_rebase())},
  };
  for (const auto& [name, result] : calls) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::ReadOnlyRevision);
    EXPECT_EQ(result.error().message(),
              "exact-revision session cannot mutate local publication state");
  }
  // The barrier is down: an admitted call runs at once.
  EXPECT_TRUE(session.connection_count());
  EXPECT_TRUE(query_rows(session, "SELECT x FROM b") == std::vector<std::string>{"2"});
  // Put back so that the fixture takes down an ordinary session.
  Probe::set_exact_revision(session, false);
}

TEST_F(SessionSyncTest, ThePublishedSyncIsHeldWhenApplyIsRefusedAndAppliedWhenPublishedAgain) {
  // A publication that landed but whose swap reported a failure is published on the next try.
  run(a.session(), "CREATE TABLE a(x)");
  // The swap takes effect in the bucket and the caller still gets an error, as when a reply is
  // lost on its way back.
  bucket->on_call(Op::HeadSwap, 1,
                  ScriptedBucketStorage::LandThenFail{
                      QuillmereRuntimeError(ErrorKind::Unavailable, "swap reply lost")});
  auto lost = a.sync_once();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "swap reply lost");
  // The answer is Published and not Rebased, although the head has already moved: the client's own
  // landed publication does not count against it as a conflict.
  EXPECT_EQ(a.sync_once(), Result<SyncStep>(SyncStep::Published));
  EXPECT_EQ(a.sync_once(), Result<SyncStep>(SyncStep::NothingPending));
}

TEST_F(SessionSyncTest, TheLoserStagesExactlyThePagesItLacksAndAPreparationAgainReadsNothing) {
  auto lost = lose_to_a();
  ASSERT_TRUE(lost);
  // The pages of A's revision B does not hold.
  RemoteReader reader = RemoteReader::create(bucket, SqliteEngineProfile::WalExclusiveV1,
                                             std::nullopt,
                                             PlatformImmutableBatchReader::create(1).value());
  auto head = reader.resolve_head();
  ASSERT_TRUE(head && *head);
  // A set, because the snapshot may name one digest more than once, while a piece is claimed and
  // staged once.
  std::set<Digest> distinct((*head)->snapshot->piece_digests->begin(),
                            (*head)->snapshot->piece_digests->end());
  std::uint64_t lacking = 0;
  for (const Digest& digest : distinct) {
    // Asks B's own branch about each piece of A's revision before anything is staged; afterwards
    // the answers would differ.
    auto held = b.session().branch_client().call(database_owner_jobs::read_resident_digest(digest));
    ASSERT_TRUE(held);
    if (!*held) ++lacking;
  }
  // Without this check the counts below could agree at zero and prove nothing.
  ASSERT_GT(lacking, 0u);

  testing::CountingRebasePort port(b.session());
  auto prepared = b.preparer().prepare_rebase(port, lost->prepared, lost->conflict);
  ASSERT_TRUE(prepared) << prepared.error().debug_string();
  EXPECT_FALSE(prepared->already_current);
  EXPECT_EQ(port.claimed_pieces, lacking);
  EXPECT_EQ(port.staged_pieces, lacking);
  // Claims run over all distinct digests, held or not, because the claim is what finds out which
  // ones are lacking. The division rounds up: with a batch of 4, 9 digests would take (9 + 3) / 4
  // = 3 claims.
  EXPECT_EQ(port.claims, (distinct.size() + kRebaseClaimBatch - 1) / kRebaseClaimBatch);

  // Counted after the first preparation, so that any read the second one makes shows up as a
  // difference.
  const std::size_t gets = bucket->calls(Op::Get) + bucket->calls(Op::HeadGet);
  testing::CountingRebasePort again(b.session());
  auto reused = b.preparer().prepare_rebase(again, lost->prepared, lost->conflict);
  ASSERT_TRUE(reused) << reused.error().debug_string();
  // The second preparation finds the staged state and returns it as it is: no claims, and no
  // object or head read from the bucket.
  EXPECT_EQ(reused->state, prepared->state);
  EXPECT_EQ(again.claims, 0u);
  EXPECT_EQ(bucket->calls(Op::Get) + bucket->calls(Op::HeadGet), gets);

  // A resync finds the staged conflict, not a resync of its own.
  auto resync = b.preparer().prepare_resync(b.session());
  // Refused because a staged conflict and a resync would compete for the same stage; the conflict
  // has to be applied or abandoned first.
  ASSERT_FALSE(resync);
  EXPECT_EQ(resync.error().message(), "another remote winner is already staged");

  EXPECT_FALSE(b.session().remote_reader_template());
  auto applied = b.session().apply_rebase(*prepared);
  ASSERT_TRUE(applied) << applied.error().debug_string();
  // The reader went to the session: new connections start with it.
  EXPECT_FALSE(prepared->remote_reader);
  EXPECT_TRUE(b.session().remote_reader_template());
  EXPECT_EQ(applied->replayed_transaction_ids.size(), lost->pending);
  EXPECT_FALSE(applied->connections_reset);  // no connection was open
  EXPECT_FALSE(applied->shutdown_failure);
  // The replayed commits are pending on top of A's revision now, so they publish without another
  // conflict.
  EXPECT_EQ(b.sync_once(), Result<SyncStep>(SyncStep::Published));
  EXPECT_EQ(query_rows(b.session(), "SELECT x FROM a UNION ALL SELECT x FROM b"),
            (std::vector<std::string>{"1", "2"}));

  // A is one revision behind; after its resync it is current.
  EXPECT_EQ(a.resync(), Result<bool>(false));
  EXPECT_EQ(query_rows(a.session(), "SELECT x FROM b"), std::vector<std::string>{"2"});
  // A pending commit on a current base, so that the application below has something it must leave
  // alone.
  run(a.session(), "INSERT INTO a VALUES (3)");
  auto current = a.preparer().prepare_resync(a.session());
  ASSERT_TRUE(current) << current.error().debug_string();
  EXPECT_TRUE(current->already_current);
  EXPECT_TRUE(current->state.remote_piece_digests.empty());
  EXPECT_TRUE(current->state.remote_recipes.empty());
  auto open = must_connect(a.session());
  ASSERT_TRUE(open);
  auto unchanged = a.session().apply_rebase(*current);
  ASSERT_TRUE(unchanged) << unchanged.error().debug_string();
  // The base does not move, so the one INSERT is listed as still pending and nothing is replayed.
  EXPECT_EQ(unchanged->pending_transaction_ids.size(), 1u);
  EXPECT_TRUE(unchanged->replayed_transaction_ids.empty());
  EXPECT_EQ(unchanged->remote_revision, current->state.remote_revision);
  EXPECT_FALSE(unchanged->connections_reset);
  // The open connection was not touched: it still reads its own write.
  EXPECT_EQ(testing::integers(must_execute(*open, "SELECT x FROM a ORDER BY x").rows),
            (std::vector<std::int64_t>{1, 3}));
}

TEST_F(SessionSyncTest, ARebaseWithOpenConnectionsReplaysOnTheFirstWriterAndReattachesAll) {
  auto lost = lose_to_a();
  ASSERT_TRUE(lost);
  auto first = must_connect(b.session());
  auto second = must_connect(b.session());
  ASSERT_TRUE(first && second);
  // Only the first connection has run a statement before the rebase, so the test covers one that
  // was used and one that was not.
  must_execute(*first, "SELECT 1");
  auto prepared = b.preparer().prepare_rebase(b.session(), lost->prepared, lost->conflict);
  ASSERT_TRUE(prepared) << prepared.error().debug_string();
  auto applied = b.session().apply_rebase(*prepared);
  ASSERT_TRUE(applied) << applied.error().debug_string();
  EXPECT_TRUE(applied->connections_reset);
  EXPECT_EQ(applied->replayed_transaction_ids.size(), lost->pending);
  // Table a exists only in A's revision, so reading it shows that each connection now serves the
  // new base.
  for (const SqliteSessionRuntime* connection : {&*first, &*second}) {
    EXPECT_EQ(testing::integers(must_execute(*connection, "SELECT x FROM a").rows),
              std::vector<std::int64_t>{1});
  }
}

// A rebase replays on the first writer and reattaches every connection: no read-only flag, query
// plan or prepared statement a connection kept from before it survives.
TEST_F(SessionSyncTest, ARebaseLeavesNoRememberedReadOnlyFlagQueryPlanOrKeptStatement) {
  auto lost = lose_to_a();
  ASSERT_TRUE(lost);
  auto first = must_connect(b.session());
  auto second = must_connect(b.session());
  ASSERT_TRUE(first && second);
  const std::string query = "SELECT x FROM b";
  for (const SqliteSessionRuntime* connection : {&*first, &*second}) {
    // This call runs the query and leaves its read-only flag remembered, one of the three things
    // the rebase must clear.
    auto ran =
        connection->execute_observed_if_readonly_is(true, query, SqliteBindings::positional());
    ASSERT_TRUE(ran.has_value() && ran->has_value());
    ASSERT_EQ(testing::remembered_readonly_flag(*connection, query), std::optional<bool>(true));
    // The plan is planted by hand; the test needs an entry to lose, not a true plan.
    testing::remember_query_plan(*connection, query, {"SCAN b"});
    ASSERT_TRUE(testing::remembered_query_plan(*connection, query));
    const std::uint64_t prepared = testing::statements_prepared(*connection);
    must_execute(*connection, query);
    // An unchanged count shows that the second run used the kept statement. Without that, the new
    // preparation expected after the rebase would prove nothing.
    ASSERT_EQ(testing::statements_prepared(*connection), prepared);
  }
  auto prepared = b.preparer().prepare_rebase(b.session(), lost->prepared, lost->conflict);
  ASSERT_TRUE(prepared) << prepared.error().debug_string();
  auto applied = b.session().apply_rebase(*prepared);
  ASSERT_TRUE(applied) << applied.error().debug_string();
  ASSERT_EQ(applied->replayed_transaction_ids.size(), lost->pending);
  for (const SqliteSessionRuntime* connection : {&*first, &*second}) {
    // Read first, so the connection is attached again before it is asked what it remembers; the
    // query is prepared anew, and kept from then on.
    must_execute(*connection, "SELECT 1");
    for (const std::uint64_t preparations : {1u, 0u}) {
      const std::uint64_t prepared = testing::statements_prepared(*connection);
      EXPECT_EQ(testing::integers(must_execute(*connection, query).rows),
                std::vector<std::int64_t>{2});
      EXPECT_EQ(testing::statements_prepared(*connection) - prepared, preparations);
    }
    // The two runs just above do not bring the flag back, so its absence here means that the one
    // from before the rebase is gone.
    EXPECT_EQ(testing::remembered_readonly_flag(*connection, query), std::nullopt);
    EXPECT_EQ(testing::remembered_query_plan(*connection, query), std::nullopt);
  }
}

TEST_F(SessionSyncTest, AFailedCloseReopensEveryConnectionAndTheStateAppliesLater) {
  auto lost = lose_to_a();
  ASSERT_TRUE(lost);
  auto plain = must_connect(b.session());
  auto checkpointing = testing::must_connect_checkpointing(b.session(), 1 << 20, 1 << 22);
  ASSERT_TRUE(plain && checkpointing);
  must_execute(*plain, "SELECT 1");
  must_execute(*checkpointing, "SELECT 1");
  // The second connection's close for the rebase fails: its checkpoint generation is at its end.
  auto set_generation = [&](std::uint64_t generation) {
    auto job = [generation](SqliteSessionState& state) -> Status {
      // Limits and counters are carried over and only the generation changes, so the close fails
      // for that one reason. The job runs through the connection's inner client, where its state
      // lives.
      const CheckpointRuntime& current = *state.checkpoint_runtime();
      state.checkpoint_runtime() = CheckpointRuntime(
          CheckpointOptions::create(current.soft_limit(), current.forced_threshold()).value(),
          current.counters(), generation);
      return {};
    };
    return checkpointing->inner()->call_unchecked(job);
  };
  ASSERT_TRUE(set_generation(std::numeric_limits<std::uint64_t>::max()));
  auto prepared = b.preparer().prepare_rebase(b.session(), lost->prepared, lost->conflict);
  ASSERT_TRUE(prepared);
  auto failed = b.session().apply_rebase(*prepared);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "checkpoint command generation overflowed");
  // Nothing moved: both connections serve the old base again.
  EXPECT_NE(b.session().status()->base_revision, prepared->state.remote_revision);
  for (const SqliteSessionRuntime* connection : {&*plain, &*checkpointing}) {
    EXPECT_EQ(testing::integers(must_execute(*connection, "SELECT x FROM b").rows),
              std::vector<std::int64_t>{2});
  }
  // With the generation back at 0 the connection can close. The same prepared rebase is applied
  // again without being staged anew, so the failure did not use it up.
  ASSERT_TRUE(set_generation(0));
  auto applied = b.session().apply_rebase(*prepared);
  ASSERT_TRUE(applied) << applied.error().debug_string();
  EXPECT_EQ(b.session().status()->base_revision, prepared->state.remote_revision);
  EXPECT_EQ(testing::integers(must_execute(*checkpointing, "SELECT x FROM a").rows),
            std::vector<std::int64_t>{1});
}

TEST_F(SessionSyncTest, ARebaseWhoseCommitsWereAllPublishedReplaysNothing) {
  // B's publication lands but B never hears of it; A then publishes on top of it.
  run(b.session(), "CREATE TABLE b(x); INSERT INTO b VALUES (2)");
  const std::uint64_t pending = b.session().status()->pending_commits;
  bucket->on_call(Op::HeadSwap, 1,
                  ScriptedBucketStorage::LandThenFail{
                      QuillmereRuntimeError(ErrorKind::Unavailable, "swap reply lost")});
  ASSERT_FALSE(b.sync_once());
  // A first takes over the revision that B landed and then publishes on top of it, so the head B
  // meets next already contains B's own commits.
  ASSERT_EQ(a.resync(), Result<bool>(false));
  run(a.session(), "CREATE TABLE a(x)");
  ASSERT_EQ(a.sync_once(), Result<SyncStep>(SyncStep::Published));

  // One sync_once runs into the conflict, stages it and applies it; publishing would be a separate
  // step.
  ASSERT_EQ(b.sync_once(), Result<SyncStep>(SyncStep::Rebased));
  const RebaseResult& result = *b.last_rebase();
  // The commits are recognised in the remote history and reported as published. Replaying them
  // would run CREATE TABLE b on a base that already has the table.
  EXPECT_EQ(result.published_transaction_ids.size(), pending);
  EXPECT_TRUE(result.replayed_transaction_ids.empty());
  EXPECT_EQ(b.session().status()->pending_commits, 0u);
  EXPECT_EQ(b.sync_once(), Result<SyncStep>(SyncStep::NothingPending));
  // True means the client was already current; when a resync has to move the base, as A's did
  // above, it answers false.
  EXPECT_EQ(b.resync(), Result<bool>(true));
}

TEST_F(SessionSyncTest, AFailedShutdownOfTheTemporaryReplayConnectionStillReportsTheRebase) {
  auto lost = lose_to_a();
  ASSERT_TRUE(lost);
  // No connection is open on B, so the replay has to run on a temporary one, whose shutdown is
  // then made to fail.
  auto prepared = b.preparer().prepare_rebase(b.session(), lost->prepared, lost->conflict);
  ASSERT_TRUE(prepared);
  Probe::fail_temporary_shutdown(
      b.session(), QuillmereRuntimeError(ErrorKind::StorageUnavailable, "shutdown refused"));
  auto applied = b.session().apply_rebase(*prepared);
  Probe::fail_temporary_shutdown(b.session(), std::nullopt);
  ASSERT_TRUE(applied) << applied.error().debug_string();
  // By then the replay is complete, so the failure travels inside a successful result. Returning
  // it as the error would hide that the base has moved.
  ASSERT_TRUE(applied->shutdown_failure);
  EXPECT_EQ(applied->shutdown_failure->message(), "shutdown refused");
  EXPECT_EQ(applied->replayed_transaction_ids.size(), lost->pending);
  EXPECT_FALSE(testing::replaying(branch(b)));
  EXPECT_EQ(b.sync_once(), Result<SyncStep>(SyncStep::Published));
}

// Fails every INSERT while `refuse` is set with a panic, which stops a replay (a plain SQL
// error would quarantine the transaction instead).
class RefusingInitializer final : public ConnectionInitializer {
 public:
  explicit RefusingInitializer(std::shared_ptr<std::atomic<bool>> refuse)
      : refuse_(std::move(refuse)) {}
  Status initialize(InitializerConnection& connection) override {
    // The lambda holds its own reference to the flag, so it does not depend on the initializer
    // staying alive. SQLite consults an authorizer while it compiles a statement, so the flag
    // counts at that moment.
    return connection.set_authorizer([refuse = refuse_](std::int32_t action, std::string_view,
                                                        std::string_view, std::string_view,
                                                        std::string_view) {
      if (action == SQLITE_INSERT && refuse->load()) throw std::runtime_error("not now");
      return SqliteAuthorizerDecision::Allow;
    });
  }

 private:
  // Atomic because the test changes it from its own thread while a connection may be reading it.
  std::shared_ptr<std::atomic<bool>> refuse_;
};

TEST_F(SessionSyncTest, AFailedReplayIsSuspendedAndTheNextPrepareSyncFinishesIt) {
  auto lost = lose_to_a();
  ASSERT_TRUE(lost);
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  auto writer = b.session().connect_with_prefetch_options(
      true, std::nullopt, std::make_unique<RefusingInitializer>(refuse), std::nullopt);
  ASSERT_TRUE(writer);
  must_execute(*writer, "SELECT 1");
  auto prepared = b.preparer().prepare_rebase(b.session(), lost->prepared, lost->conflict);
  ASSERT_TRUE(prepared);
  // Raised only after the rebase is staged, so that the application is what meets the refusal.
  refuse->store(true);
  auto failed = b.session().apply_rebase(*prepared);
  ASSERT_FALSE(failed);
  // The branch is on the new base but still marked as replaying, which later calls use to pick the
  // work up again.
  EXPECT_TRUE(testing::replaying(branch(b)));
  // The reader stays with the prepared rebase: the application did not finish.
  EXPECT_TRUE(prepared->remote_reader);
  // Empty because the stage has been applied already; what remains is a replay, which is not a
  // prepared rebase.
  auto none = b.session().recover_prepared_rebase();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  refuse->store(false);
  // The suspended replay is finished first and the replayed commits are then prepared for
  // publication, so the result holds a value and not just success.
  auto resumed = b.session().prepare_sync(std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().debug_string();
  ASSERT_TRUE(*resumed);
  EXPECT_FALSE(testing::replaying(branch(b)));
  EXPECT_EQ(testing::integers(must_execute(*writer, "SELECT x FROM b").rows),
            std::vector<std::int64_t>{2});
}

TEST_F(SessionSyncTest, ARebaseStagedBeforeARestartIsRecoveredAndApplied) {
  auto lost = lose_to_a();
  ASSERT_TRUE(lost);
  // Losing a publication stages nothing by itself, so there is nothing to recover before
  // prepare_rebase has run.
  auto none = b.session().recover_prepared_rebase();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto prepared = b.preparer().prepare_rebase(b.session(), lost->prepared, lost->conflict);
  ASSERT_TRUE(prepared);
  // Reopening drops whatever the session held in memory, so what is recovered below must have been
  // stored with the branch.
  ASSERT_TRUE(b.reopen());
  auto recovered = b.session().recover_prepared_rebase();
  ASSERT_TRUE(recovered) << recovered.error().debug_string();
  ASSERT_TRUE(*recovered);
  EXPECT_EQ((*recovered)->state, prepared->state);
  // The staged state outlives the restart but the reader does not, so a recovered rebase is
  // applied without one.
  EXPECT_FALSE((*recovered)->remote_reader);
  auto applied = b.session().apply_rebase(**recovered);
  ASSERT_TRUE(applied) << applied.error().debug_string();
  // Without a reader, the template stays as it was.
  EXPECT_FALSE(b.session().remote_reader_template());
  EXPECT_EQ(b.sync_once(), Result<SyncStep>(SyncStep::Published));
  EXPECT_EQ(query_rows(b.session(), "SELECT x FROM a UNION ALL SELECT x FROM b"),
            (std::vector<std::string>{"1", "2"}));
}

TEST_F(SessionSyncTest, AFailedWalResetKeepsConnectionsAwayUntilARetrySucceeds) {
  auto lost = lose_to_a();
  ASSERT_TRUE(lost);
  auto open = must_connect(b.session());
  ASSERT_TRUE(open);
  must_execute(*open, "SELECT 1");
  auto prepared = b.preparer().prepare_rebase(b.session(), lost->prepared, lost->conflict);
  ASSERT_TRUE(prepared);
  const std::shared_ptr<WalDatabase> wal = Probe::wal(b.session());
  // Another identity owning WAL mutation makes the reset refuse.
  wal->acquire_mutation(1'000'000);
  auto failed = b.session().apply_rebase(*prepared);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Probe::wal_reset_pending(b.session()));

  // Two rounds, to show that a refused call neither clears the pending reset nor changes the next
  // answer: connecting, syncing and opening a snapshot stay refused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connect = b.session().connect_with_prefetch_options(true, std::nullopt, nullptr,
                                                             std::nullopt);
    ASSERT_FALSE(connect);
    EXPECT_EQ(connect.error().kind(), ErrorKind::StorageUnavailable);
    auto sync = b.session().prepare_sync(std::nullopt);
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().kind(), ErrorKind::StorageUnavailable);
    auto snapshot = b.session().open_analytical_read_snapshot(1);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().kind(), ErrorKind::StorageUnavailable);
  }
  // Released under the identity that acquired it; the next local operation can then carry out the
  // reset.
  ASSERT_TRUE(wal->release_mutation(1'000'000));

  // The retry resets the WAL and reopens the connection the rebase closed, which then replays.
  auto resumed = b.session().prepare_sync(std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().debug_string();
  EXPECT_FALSE(Probe::wal_reset_pending(b.session()));
  EXPECT_FALSE(testing::replaying(branch(b)));
  const std::string both = "SELECT x FROM a UNION ALL SELECT x FROM b";
  // The handle dates from before the rebase. Reading both tables through it shows that it was
  // reopened on A's base and that B's commits were replayed there.
  EXPECT_EQ(testing::integers(must_execute(*open, both).rows), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(SessionSyncTest, AnInspectionResumesAnInterruptedReplayFirst) {
  auto lost = lose_to_a();
  ASSERT_TRUE(lost);
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  auto writer = b.session().connect_with_prefetch_options(
      true, std::nullopt, std::make_unique<RefusingInitializer>(refuse), std::nullopt);
  ASSERT_TRUE(writer);
  must_execute(*writer, "SELECT 1");
  auto prepared = b.preparer().prepare_rebase(b.session(), lost->prepared, lost->conflict);
  ASSERT_TRUE(prepared);
  refuse->store(true);
  ASSERT_FALSE(b.session().apply_rebase(*prepared));
  ASSERT_TRUE(testing::replaying(branch(b)));
  refuse->store(false);
  // Nothing but the inspection runs after the refusal is lifted, so it must be what finishes the
  // replay.
  auto inspection = b.session().inspect_resync();
  ASSERT_TRUE(inspection) << inspection.error().debug_string();
  EXPECT_FALSE(testing::replaying(branch(b)));
  // The stage was used up when the rebase was applied, so the inspection reports none and shows
  // the remote revision as the base.
  EXPECT_FALSE(inspection->staged);
  EXPECT_EQ(inspection->base_revision, prepared->state.remote_revision);
}

TEST_F(SessionSyncTest, AStoppedDatabaseOwnerOrAClosedSessionRefusesEveryPort) {
  QuillmereSessionRuntime& session = b.session();
  // A job that throws ends the database owner.
  auto thrown = branch(b).call(OwnerLane::Foreground, [](LocalBranch&) -> Status {
    throw std::runtime_error("branch job failed");
  });
  ASSERT_FALSE(thrown);
  const Digest any = Digest::of("any");
  // A lambda, so that the same calls are made afresh in both states: first with only the database
  // owner stopped, then with the session closed.
  auto ports = [&] {
    return std::vector<Status>{
        status_of(session.prepare_sync(std::nullopt)),
        status_of(session.inspect_conflict(any, std::nullopt)),
        status_of(session.inspect_resync()),
        status_of(session.claim_rebase_piece_batch(any, {any})),
        status_of(session.abandon_rebase_stage(any)),
        status_of(session.recover_prepared_rebase()),
    };
  };
  for (const Status& result : ports()) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::StorageUnavailable);
    EXPECT_EQ(result.error().message(), "local owner is closed");
  }
  (void)session.close();
  // The message changes although the owner is still stopped: a closed session answers before the
  // owner is asked.
  for (const Status& result : ports()) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "quillmere session is closed");
  }
}

TEST_F(SessionSyncTest, APortCallWaitsAtTheBarrierWhileAnotherCallRuns) {
  run(b.session(), "CREATE TABLE b(x)");
  auto began = b.session().begin_local_operation_with_publication(std::nullopt);
  ASSERT_TRUE(began);
  // Kept in an optional so that the test can drop the guard at a chosen point and not at the end
  // of the scope.
  std::optional<LocalOperationGuard> guard(std::move(*began));
  std::atomic<bool> returned = false;
  auto inspected = std::async(std::launch::async, [&] {
    auto result = b.session().inspect_resync();
    returned = true;
    return result;
  });
  // A thread that starts late also leaves the flag false, so a slow machine cannot fail this
  // check; it can only make it prove less.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  // Must come before get(): the inspection waits for this guard, and the test would otherwise wait
  // for the inspection forever.
  guard.reset();
  auto result = inspected.get();
  EXPECT_TRUE(result) << result.error().debug_string();
}

// The rollback-journal profile has no shared WAL to reset: a conflict is staged, applied and
// replayed, and both clients end on one database.
TEST(SessionSyncRollbackTest, ClientsOfTheRollbackProfileRebaseAndConverge) {
  testing::TempDirectory root;
  SyncClient a(testing::open_bucket(root.path()), SqliteEngineProfile::RollbackV1, "client-a");
  SyncClient b(testing::open_bucket(root.path()), SqliteEngineProfile::RollbackV1, "client-b");
  // Both clients write before either one syncs, so the second to publish is sure to find a head it
  // does not build on.
  for (auto [client, table] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
    auto connection = must_connect(client->session());
    ASSERT_TRUE(connection);
    must_execute(*connection, std::string("CREATE TABLE ") + table + "(x)");
    must_execute(*connection, std::string("INSERT INTO ") + table + " VALUES (7)");
    ASSERT_TRUE(connection->close());
  }
  // Stays open across the rebase, which is why connections_reset is expected, and reads both
  // tables at the end.
  auto open = must_connect(b.session());
  ASSERT_TRUE(open);
  must_execute(*open, "SELECT 1");
  ASSERT_EQ(a.sync_once(), Result<SyncStep>(SyncStep::Published));
  ASSERT_EQ(b.sync_once(), Result<SyncStep>(SyncStep::Rebased));
  EXPECT_TRUE(b.last_rebase()->connections_reset);
  // Rebasing and publishing are separate steps, so B needs a second sync_once before A can see its
  // table.
  ASSERT_EQ(b.sync_once(), Result<SyncStep>(SyncStep::Published));
  ASSERT_EQ(a.resync(), Result<bool>(false));
  const std::string both = "SELECT x FROM a UNION ALL SELECT x FROM b";
  EXPECT_EQ(query_rows(a.session(), both), (std::vector<std::string>{"7", "7"}));
  EXPECT_EQ(testing::integers(must_execute(*open, both).rows), (std::vector<std::int64_t>{7, 7}));
  EXPECT_EQ(a.session().status()->base_revision, b.session().status()->base_revision);
}

}  // namespace
}  // namespace owner_session_sync_test
}  // namespace quillmere
