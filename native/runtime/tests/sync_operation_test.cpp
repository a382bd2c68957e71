// The stepwise sync operation: every step in every state as one table, retries after failed
// exchanges and completions, results of other operations, repeated completions, the poll views and
// the identifier counter; then operations on real sessions publishing through a real exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "bucket_fixtures.hpp"
#include "publication_fixtures.hpp"
#include "session_fixtures.hpp"
#include "session_sync_fixtures.hpp"
#include "sync_operation.hpp"
#include "temp_directory.hpp"

namespace quillmere::sync_operation_test {
namespace {

// A session double: `prepare_sync` gives what it holds, `apply_sync` counts.
struct SessionDouble {
  // Ignores its argument and hands out a copy of `prepared`, so two operations started on one
  // double carry the same sync and differ by identifier alone.
  Result<std::optional<PreparedSync>> prepare_sync(std::optional<std::uint64_t>) {
    return prepared;
  }
  Result<bool> apply_sync(const PublishedSync&) {
    // Counting is all it does, which lets a test tell whether a completion really reached the
    // session or was merely walked through its steps.
    ++applied;
    return true;
  }
  // Left empty, it stands for a session with nothing to publish, and an operation started on it
  // then takes the empty path.
  std::optional<PreparedSync> prepared;
  int applied = 0;
};
// Checked at compile time, so a change to the port breaks here with a clear message rather than
// deep inside the `SyncOperation::start` template.
static_assert(LocalSyncPort<SessionDouble>);

// Reduces a result to one comparable string: "ok" for success, otherwise the error's message. The
// error kind is dropped, so comparisons made through it pin the wording and nothing else.
template <typename T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().message();
}

// The smallest request a begin step accepts: it names the operation and leaves the prepared sync
// out. `poll` answers with a fuller one that carries the prepared sync too.
SyncExchangeRequest request(const SyncOperation& operation) {
  return SyncExchangeRequest{std::nullopt, operation.id()};
}

class SyncOperationTest : public ::testing::Test {
 protected:
  // Builds on the member order below. `prepare` commits to `scene` and fills `session`, then
  // `publish` dereferences `session.prepared`, so both must be finished before `published` is
  // made.
  SyncOperationTest() : session(prepare(scene)), published(publish(*session.prepared)) {}

  // Static because it runs while the fixture is still under construction. It commits before
  // preparing, so the double ends up holding a prepared sync rather than nothing.
  static SessionDouble prepare(testing::PublicationScene& scene) {
    scene.commit("t1", {{0, 1}}, 1);
    return SessionDouble{scene.prepare()};
  }
  static PublishedSync publish(const PreparedSync& prepared) {
    return publication::published(prepared, prepared.plan(), 1);
  }

  // Each call gives a new operation with its own identifier. It reads the double at that moment,
  // so a test that changes `session.prepared` must do so before calling it.
  SyncOperation start() { return SyncOperation::start(session, std::nullopt).value(); }

  // Members are initialised in declaration order: scene, then session, then published. Reordering
  // them would make the constructor read a member that does not exist yet.
  testing::PublicationScene scene;
  SessionDouble session;
  PublishedSync published;
};

// Where an operation stands, reached through the steps themselves.
enum class Stage { Awaiting, Exchanging, Exchanged, Completing, Completed };

// Five stages times four steps give twenty rows. A row drives a new operation to its stage, tries
// one step and compares the answer; after a refusal it also proves that the operation did not
// move.
TEST_F(SyncOperationTest, EveryStepInEveryState) {
  struct Case {
    Stage stage;
    const char* step;
    std::string expected;
  };
  // The wording tells how far the operation got. `finish_completion` is "not awaiting completion"
  // before an exchange outcome exists, but has "no active completion" once one is stored.
  // `begin_completion` is accepted twice, in Exchanged and in Completed, where it repeats the
  // stored answer.
  const std::vector<Case> cases = {
      {Stage::Awaiting, "begin_exchange", "ok"},
      {Stage::Awaiting, "finish_exchange", "sync operation has no active exchange"},
      {Stage::Awaiting, "begin_completion", "sync operation has no completed exchange"},
      {Stage::Awaiting, "finish_completion", "sync operation is not awaiting completion"},
      {Stage::Exchanging, "begin_exchange", "sync operation already has an active exchange"},
      {Stage::Exchanging, "finish_exchange", "ok"},
      {Stage::Exchanging, "begin_completion", "sync operation has no completed exchange"},
      {Stage::Exchanging, "finish_completion", "sync operation is not awaiting completion"},
      {Stage::Exchanged, "begin_exchange", "sync operation already has an exchange outcome"},
      {Stage::Exchanged, "finish_exchange", "sync operation is not awaiting an exchange"},
      {Stage::Exchanged, "begin_completion", "ok"},
      {Stage::Exchanged, "finish_completion", "sync operation has no active completion"},
      {Stage::Completing, "begin_exchange", "sync operation already has an exchange outcome"},
      {Stage::Completing, "finish_exchange", "sync operation is not awaiting an exchange"},
      {Stage::Completing, "begin_completion", "sync operation already has an active completion"},
      {Stage::Completing, "finish_completion", "ok"},
      {Stage::Completed, "begin_exchange", "sync operation already is complete"},
      {Stage::Completed, "finish_exchange", "sync operation is not awaiting an exchange"},
      {Stage::Completed, "begin_completion", "ok"},
      {Stage::Completed, "finish_completion", "sync operation is not awaiting completion"},
  };
  const PublicationOutcome expected_outcome = published;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " in stage " + std::to_string(int(c.stage)));
    // A new operation for every row keeps the rows independent, because an accepted step changes
    // the state for good.
    SyncOperation operation = start();
    // A work of this operation, whatever the stage, for the finish steps.
    const SyncExchangeWork exchange_work{session.prepared, operation.id()};
    // Both works are built by hand instead of being taken from a begin step, since the finish
    // steps are also tried in stages where no begin step has handed out a work.
    const SyncCompletionWork completion_work{published, operation.id()};
    // The comparisons are cumulative and rely on the order of the enumerators: Completing, for
    // example, runs begin_exchange, finish_exchange and begin_completion, while Awaiting runs
    // nothing. The lambda returns void because ASSERT_TRUE needs that.
    auto reach = [&](Stage stage) {
      if (stage >= Stage::Exchanging) {
        ASSERT_TRUE(operation.begin_exchange(request(operation)));
      }
      if (stage >= Stage::Exchanged) {
        ASSERT_TRUE(operation.finish_exchange(exchange_work, SyncOperationResult(published)));
      }
      if (stage >= Stage::Completing) {
        ASSERT_TRUE(operation.begin_completion(request(operation), expected_outcome));
      }
      if (stage >= Stage::Completed) {
        ASSERT_TRUE(operation.finish_completion(completion_work, {}));
      }
    };
    reach(c.stage);
    // The steps capture this row's operation and works by reference, so the map has to be rebuilt
    // inside the loop. A misspelt step name in the table makes `at` throw instead of passing
    // unnoticed.
    const std::map<std::string, std::function<std::string()>> steps = {
        {"begin_exchange", [&] { return outcome(operation.begin_exchange(request(operation))); }},
        {"finish_exchange",
         [&] {
           return outcome(operation.finish_exchange(exchange_work, SyncOperationResult(published)));
         }},
        {"begin_completion",
         [&] { return outcome(operation.begin_completion(request(operation), expected_outcome)); }},
        {"finish_completion",
         [&] { return outcome(operation.finish_completion(completion_work, {})); }},
    };
    const SyncOperationPoll before = operation.poll();
    EXPECT_EQ(steps.at(c.step)(), c.expected);
    // An accepted step has moved the operation on, so the checks for an unchanged state below
    // would not hold.
    if (c.expected == "ok") continue;
    // A refusal changes nothing: the view is the same and the stage's own step still works.
    EXPECT_EQ(operation.poll().index(), before.index());
    // Names the step that must succeed from the current stage. In Exchanging, a refused
    // `begin_exchange` has to leave the exchange active, so `finish_exchange` still answers "ok".
    // For Completed it is `begin_completion`, which may be repeated.
    const char* own = c.stage == Stage::Awaiting     ? "begin_exchange"
                      : c.stage == Stage::Exchanging ? "finish_exchange"
                      : c.stage == Stage::Exchanged  ? "begin_completion"
                      : c.stage == Stage::Completing ? "finish_completion"
                                                     : "begin_completion";
    EXPECT_EQ(steps.at(own)(), "ok");
  }
}

// Both operations come from the same double and hold equal prepared syncs, so the identifier is
// the one thing by which a request or a work can be told apart.
TEST_F(SyncOperationTest, StepsOfAnotherOperationAreRefused) {
  SyncOperation operation = start();
  SyncOperation other = start();
  EXPECT_NE(operation.id(), other.id());
  EXPECT_EQ(outcome(operation.begin_exchange(request(other))),
            "sync request belongs to another operation");
  // Succeeds at once, which shows that the foreign request above started no exchange.
  ASSERT_TRUE(operation.begin_exchange(request(operation)));
  // A work of another operation leaves this exchange active: the right work is accepted below
  // without a new begin_exchange. That differs from a failed or unfitting result of its own, which
  // ends the attempt.
  EXPECT_EQ(outcome(operation.finish_exchange(SyncExchangeWork{std::nullopt, other.id()},
                                              SyncOperationResult(published))),
            "exchange work belongs to another sync operation");
  // Accepted although this work carries no prepared sync; the identifier is what ties it to the
  // operation.
  ASSERT_TRUE(operation.finish_exchange(SyncExchangeWork{std::nullopt, operation.id()},
                                        SyncOperationResult(published)));
  EXPECT_EQ(outcome(operation.begin_completion(request(other), PublicationOutcome(published))),
            "sync request belongs to another operation");
  ASSERT_TRUE(operation.begin_completion(request(operation), PublicationOutcome(published)));
  // The last of the four identity checks, made while a completion is active, so it is the
  // identifier and not the stage that causes the refusal.
  EXPECT_EQ(outcome(operation.finish_completion(SyncCompletionWork{published, other.id()}, {})),
            "completion work belongs to another sync operation");
}

TEST_F(SyncOperationTest, AFailedExchangeOrCompletionCanBeTriedAgain) {
  SyncOperation operation = start();
  const QuillmereRuntimeError away(ErrorKind::Unavailable, "bucket is away");
  const SyncExchangeWork work{session.prepared, operation.id()};

  // Results that do not fit are refused too, and leave the exchange free.
  PublishedSync other_identifier = published;
  // Two copies of the good outcome, each with a single field altered, so that the identifier and
  // the base are both shown to be compared on their own.
  other_identifier.sync_identifier = Digest::of("another");
  PublishedSync other_base = published;
  other_base.base = Digest::of("another base");
  const std::vector<std::pair<Result<SyncOperationResult>, std::string>> failures = {
      {std::unexpected(away), "bucket is away"},
      {SyncOperationResult(other_identifier), "sync outcome belongs to another operation"},
      {SyncOperationResult(other_base), "sync outcome belongs to another operation"},
  };
  // One operation goes through all three failures. The begin_exchange at the top of the second and
  // third rounds can succeed only because the failure before it released the exchange.
  for (const auto& [result, expected] : failures) {
    SCOPED_TRACE(expected);
    ASSERT_TRUE(operation.begin_exchange(request(operation)));
    EXPECT_EQ(outcome(operation.finish_exchange(work, result)), expected);
  }
  // Confirms that the last failure released the exchange as well: even the right outcome is
  // refused until a new begin_exchange.
  EXPECT_EQ(outcome(operation.finish_exchange(work, SyncOperationResult(published))),
            "sync operation has no active exchange");
  // An empty outcome is valid for an operation that had nothing to publish, but not for one that
  // prepared a sync. This refusal also allows another try.
  ASSERT_TRUE(operation.begin_exchange(request(operation)));
  EXPECT_EQ(outcome(operation.finish_exchange(work, SyncOperationResult(SyncOperationEmpty{}))),
            "prepared sync operation requires a synchronization outcome");
  ASSERT_TRUE(operation.begin_exchange(request(operation)));
  ASSERT_TRUE(operation.finish_exchange(work, SyncOperationResult(published)));

  // A pending Published result is not completed as nothing, nor as a conflict.
  EXPECT_EQ(outcome(operation.begin_completion(request(operation), std::nullopt)),
            "sync operation has a different pending outcome");
  // Made from the operation's own prepared sync, so it belongs here and is refused purely for
  // differing from the stored published outcome.
  const PublicationOutcome conflict =
      publication::conflict(*session.prepared, std::nullopt, "head moved");
  EXPECT_EQ(outcome(operation.begin_completion(request(operation), conflict)),
            "sync operation has a different pending outcome");

  auto start_completion =
      operation.begin_completion(request(operation), PublicationOutcome(published));
  ASSERT_TRUE(start_completion);
  // A reference into `start_completion`, which therefore has to stay alive and unchanged while
  // `completion` is used.
  const auto& completion = std::get<SyncCompletionWork>(*start_completion);
  // The completion's error is passed through and the completion is released, but the exchange
  // outcome is kept. The retry below therefore starts at begin_completion and needs no second
  // exchange.
  EXPECT_EQ(outcome(operation.finish_completion(completion, std::unexpected(away))),
            "bucket is away");
  auto again = operation.begin_completion(request(operation), PublicationOutcome(published));
  ASSERT_TRUE(again);
  // The first completion was reported as failed without being executed, so this is the one call
  // that reaches `apply_sync` and the count is 1.
  EXPECT_TRUE(std::get<SyncCompletionWork>(*again).execute(session));
  EXPECT_EQ(session.applied, 1);
  auto done = operation.finish_completion(std::get<SyncCompletionWork>(*again), {});
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<PublishedSync>(*done), published);

  // A repeated completion is answered with the result; another outcome is refused.
  auto repeated = operation.begin_completion(request(operation), PublicationOutcome(published));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(std::get<PublishedSync>(std::get<SyncOperationResult>(*repeated)), published);
  // The comparison with the recorded outcome goes on after completion, with its own message: "was
  // completed with" instead of "has a different pending outcome".
  EXPECT_EQ(outcome(operation.begin_completion(request(operation), conflict)),
            "sync operation was completed with a different outcome");
  EXPECT_EQ(outcome(operation.begin_completion(request(operation), std::nullopt)),
            "sync operation was completed with a different outcome");
}

TEST_F(SyncOperationTest, PollShowsThePendingViewUntilCompletion) {
  SyncOperation operation = start();
  // True when the poll view is an exchange request naming this operation and carrying its prepared
  // sync. Inside the lambda the local `request` hides the helper of that name. The null and
  // presence tests come first because the last comparison dereferences both.
  auto pending = [&] {
    const SyncOperationPoll view = operation.poll();
    const auto* request = std::get_if<SyncExchangeRequest>(&view);
    return request != nullptr && request->operation_id == operation.id() && request->prepared &&
           request->prepared->identifier() == session.prepared->identifier();
  };
  EXPECT_TRUE(pending());
  auto work = operation.begin_exchange(request(operation));
  ASSERT_TRUE(work);
  EXPECT_TRUE(pending());
  ASSERT_TRUE(operation.finish_exchange(*work, SyncOperationResult(published)));
  // Even with the outcome stored, the view is still the request. A poller sees the result only
  // after finish_completion has succeeded.
  EXPECT_TRUE(pending());
  auto completion = operation.begin_completion(request(operation), PublicationOutcome(published));
  ASSERT_TRUE(completion);
  ASSERT_TRUE(operation.finish_completion(std::get<SyncCompletionWork>(*completion), {}));
  const SyncOperationPoll view = operation.poll();
  ASSERT_TRUE(std::holds_alternative<SyncOperationResult>(view));
  EXPECT_EQ(std::get<PublishedSync>(std::get<SyncOperationResult>(view)), published);
}

TEST_F(SyncOperationTest, AnEmptyOperationCompletesWithNothing) {
  // Has to come before `start`, since the operation takes what the session holds at that moment.
  session.prepared.reset();
  SyncOperation operation = start();
  EXPECT_FALSE(operation.prepared());
  auto work = operation.begin_exchange(request(operation));
  ASSERT_TRUE(work);
  // The mirror of the check for prepared operations: a published outcome does not fit an empty
  // one. The exchange is released again, so the next begin_exchange works.
  EXPECT_EQ(outcome(operation.finish_exchange(*work, SyncOperationResult(published))),
            "empty sync operation requires an empty outcome");
  work = operation.begin_exchange(request(operation));
  ASSERT_TRUE(work);
  ASSERT_TRUE(operation.finish_exchange(*work, SyncOperationResult(SyncOperationEmpty{})));
  EXPECT_EQ(outcome(operation.begin_completion(request(operation), PublicationOutcome(published))),
            "sync operation has a different pending outcome");
  // `std::nullopt` is how a caller says that it expects no publication; it matches the stored
  // empty outcome, while a published one was just refused.
  auto completion = operation.begin_completion(request(operation), std::nullopt);
  ASSERT_TRUE(completion);
  ASSERT_TRUE(operation.finish_completion(std::get<SyncCompletionWork>(*completion), {}));
  auto repeated = operation.begin_completion(request(operation), std::nullopt);
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(std::holds_alternative<SyncOperationEmpty>(std::get<SyncOperationResult>(*repeated)));
  // The completion work was never executed here, so a count of 0 shows that the begin and finish
  // steps do not touch the session by themselves.
  EXPECT_EQ(session.applied, 0);
}

// Operations on real sessions that publish to one directory bucket through a real exchange.
class SyncOperationSessionTest : public ::testing::Test {
 protected:
  // Declared before `client`, which opens its bucket at this path. It is also destroyed after the
  // client, so the directory outlives everything using it.
  testing::TempDirectory root;
  testing::SyncClient client{testing::open_bucket(root.path()), SqliteEngineProfile::WalExclusiveV1,
                             "client-a"};

  // Runs the SQL on a connection of its own and closes it, so no connection from the fixture is
  // open when the operation starts.
  void write(const std::string& sql) {
    auto connection = testing::must_connect(client.session());
    ASSERT_TRUE(connection);
    testing::must_execute(*connection, sql);
    ASSERT_TRUE(connection->close());
  }
};

// Follows one write all the way: prepare, exchange outside the lock, store the outcome, record it
// on the branch. A second operation then finds nothing left to publish.
TEST_F(SyncOperationSessionTest, StartExchangeAndCompletePublishAndTheBranchRecordsIt) {
  write("CREATE TABLE t(x)");
  auto operation = SyncOperation::start(client.session(), std::nullopt);
  ASSERT_TRUE(operation) << operation.error().debug_string();
  ASSERT_TRUE(operation->prepared());
  std::mutex lifecycle;  // what the runtime interface holds around each step

  // Declared outside the locked block so that the work survives it and can be executed once the
  // lock is released.
  std::optional<SyncExchangeWork> work;
  {
    std::lock_guard lock(lifecycle);
    auto begun = operation->begin_exchange(request(*operation));
    ASSERT_TRUE(begun);
    work = std::move(*begun);
  }
  // While the work is out, another thread's attempt is refused at once.
  std::string refused;
  // The second thread gets the lock because begin_exchange has already returned, and it is the
  // operation's state that turns it away. Joining before `refused` is read makes the string
  // visible here without a lock.
  std::thread other([&] {
    std::lock_guard lock(lifecycle);
    refused = outcome(operation->begin_exchange(request(*operation)));
  });
  other.join();
  EXPECT_EQ(refused, "sync operation already has an active exchange");

  // The slow part runs without `lifecycle`. Holding the lock here would make other callers wait
  // for the whole exchange instead of getting an immediate answer.
  auto result = work->execute(client.exchange());
  ASSERT_TRUE(result) << result.error().debug_string();
  std::optional<PublicationOutcome> expected;
  {
    std::lock_guard lock(lifecycle);
    // The same work is passed back because its identifier proves which operation the result is
    // for. The result itself is moved in, so what follows reads `stored`.
    auto stored = operation->finish_exchange(*work, std::move(result));
    ASSERT_TRUE(stored) << stored.error().debug_string();
    ASSERT_TRUE(std::holds_alternative<PublishedSync>(*stored));
    expected = std::get<PublishedSync>(*stored);
  }
  auto completion = operation->begin_completion(request(*operation), expected);
  ASSERT_TRUE(completion);
  const auto& completion_work = std::get<SyncCompletionWork>(*completion);
  // Execution and bookkeeping are separate: this call records the publication in the session, and
  // its status is then given to finish_completion, which would keep the operation open for a retry
  // had it failed.
  const Status recorded = completion_work.execute(client.session());
  ASSERT_TRUE(recorded) << recorded.error().debug_string();
  ASSERT_TRUE(operation->finish_completion(completion_work, recorded));
  // Both halves of the record are checked: no commit is left waiting, and the branch's base is now
  // the revision just published.
  EXPECT_EQ(client.session().status()->pending_commits, 0u);
  EXPECT_EQ(client.session().status()->base_revision,
            std::get<PublishedSync>(*expected).revision);

  // With nothing pending, the exchange only makes sure it is current.
  auto empty = SyncOperation::start(client.session(), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->prepared());
  auto empty_work = empty->begin_exchange(request(*empty));
  ASSERT_TRUE(empty_work);
  // Takes the writer as an argument of its own, unlike `execute` above. For an empty operation the
  // answer is SyncOperationEmpty, not a publication.
  auto nothing = empty_work->execute_with_writer(client.exchange(), client.exchange().writer());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(std::holds_alternative<SyncOperationEmpty>(*nothing));
}

TEST_F(SyncOperationSessionTest, AnExhaustedIdentifierSpaceFailsAfterThePrefixWasFrozen) {
  write("CREATE TABLE t(x)");
  std::atomic<std::uint64_t>& next = SyncOperation::next_operation_id();
  // Puts the shared counter at its largest value, where no further identifier can be drawn, and
  // keeps the old value for later.
  const std::uint64_t saved = next.exchange(std::numeric_limits<std::uint64_t>::max());
  auto exhausted = SyncOperation::start(client.session(), std::nullopt);
  // Restored before the first assertion: a failed ASSERT leaves the test at once, and the
  // exhausted counter would otherwise make operations in later tests fail too.
  next = saved;
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(exhausted.error().message(), "sync-operation identifier space is exhausted");
  // The start failed, yet the session holds a frozen prefix. Preparing thus comes before drawing
  // the identifier, and the failure does not undo it.
  const auto frozen = client.session().status()->frozen_prefix_id;
  ASSERT_TRUE(frozen);
  // The next operation publishes the prefix that stayed frozen.
  auto operation = SyncOperation::start(client.session(), std::nullopt);
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->prepared()->identifier(), *frozen);
}

TEST(SyncOperationIdentifiers, IdentifiersDrawnOnManyThreadsAreDistinct) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  // Sized before any thread starts, and every thread appends to its own inner vector, so no lock
  // is needed and no outer element moves.
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&drawn, thread] {
      // Without a prepared sync, starting an operation does little besides drawing its identifier,
      // which is what the threads should contend for.
      SessionDouble empty;
      for (int i = 0; i < kEach; ++i) {
        drawn[thread].push_back(SyncOperation::start(empty, std::nullopt).value().id());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint64_t> distinct;
  for (const auto& ids : drawn) {
    // Within one thread later identifiers are not smaller. Sorting alone would let equal
    // neighbours through; the size of the set below rules those out.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    distinct.insert(ids.begin(), ids.end());
  }
  // 8 threads times 200 draws must leave 1600 different values. One identifier given out twice
  // would make the set smaller.
  EXPECT_EQ(distinct.size(), std::size_t{kThreads} * kEach);
  EXPECT_EQ(distinct.count(0), 0u);
}

}  // namespace
}  // namespace quillmere::sync_operation_test
