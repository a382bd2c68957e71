// The exchange context on a directory bucket: opening, identity binding, pending maintenance
// after publications, explicit collections, the head query, status, a tenure left behind by a
// failed collection, and the sync exchange port.
#include "exchange_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "collection_fixtures.hpp"
#include "remote.hpp"
#include "sync_orchestration.hpp"

namespace quillmere::exchange_context_test {
namespace {

using testing::CollectionScene;
using testing::outcome;
using Operation = testing::ScriptedBucketStorage::Operation;
using Script = testing::ScriptedBucketStorage;

// The outcome when pending maintenance runs ahead of an exchange or a head query and reports
// itself deferred. A head query with nothing pending that meets a cleaning head gives a different
// text.
constexpr char kDeferred[] = "SyncDeferred: scheduled retention maintenance was deferred";

// Equal sums before and after a call show that it made none of the listed operations. An operation
// missing from the list would go unnoticed, so a new one has to be added here.
std::size_t bucket_calls(const Script& scripted) {
  std::size_t calls = 0;
  for (Operation operation :
       {Operation::Get, Operation::Put, Operation::Exists, Operation::List, Operation::Remove,
        Operation::HeadGet, Operation::HeadSwap, Operation::FloorGet, Operation::FloorSwap,
        Operation::CellPairGet}) {
    calls += scripted.calls(operation);
  }
  return calls;
}

// The target is how much history a collection keeps, and the high watermark is the count at which
// one falls due. With (1, 2) a second retained revision makes a collection pending, and that
// collection leaves one.
std::unique_ptr<RetentionPolicy> bounded(std::uint64_t target, std::uint64_t high_watermark) {
  return std::make_unique<BoundedRetentionPolicy>(
      BoundedRetentionPolicy::create(target, high_watermark).value());
}

// A policy that answers from a script and records the counts it was asked with.
class ScriptedPolicy final : public RetentionPolicy {
 public:
  // The policy itself is handed over to the exchange, so the list of counts is shared to let the
  // test read it afterwards.
  explicit ScriptedPolicy(Result<std::optional<std::uint64_t>> answer,
                          std::shared_ptr<std::vector<std::uint64_t>> asked)
      : answer_(std::move(answer)), asked_(std::move(asked)) {}
  Result<std::optional<std::uint64_t>> decide(std::uint64_t retained) const override {
    asked_->push_back(retained);
    return answer_;
  }

 private:
  Result<std::optional<std::uint64_t>> answer_;
  std::shared_ptr<std::vector<std::uint64_t>> asked_;
};

ExchangeContextStatus status_of(const ExchangeContext& exchange) {
  auto status = exchange.status();
  EXPECT_EQ(outcome(status), "ok");
  // The expectation above does not stop the test, so a failed status is replaced by an empty one
  // instead of being dereferenced.
  return status ? *status : ExchangeContextStatus{};
}

// The publication; a failure or a conflict throws, failing the test.
PublishedSync published(const Result<PublicationOutcome>& result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
  // std::get throws std::bad_variant_access when the outcome holds a conflict.
  return std::get<PublishedSync>(*result);
}

TEST(ExchangeContext, OpeningChecksBothConcurrencies) {
  struct Case {
    std::uint64_t read, write;
    const char* result;
  };
  const std::uint64_t huge = std::uint64_t{1} << 32;
  // Both ends of the ranges are tried: 0 and 257 fail for reads while 1 and 256 pass, and 0 and
  // 129 fail for writes while 1 and 128 pass. The 0 / 0 case shows that the read limit is checked
  // first.
  const Case cases[] = {
      {0, 16, "ContractViolation: immutable read concurrency must be between 1 and 256"},
      {257, 16, "ContractViolation: immutable read concurrency must be between 1 and 256"},
      {std::numeric_limits<std::uint64_t>::max(), 16,
       "ContractViolation: immutable read concurrency must be between 1 and 256"},
      {16, 0, "ContractViolation: immutable write concurrency must be between 1 and 128"},
      {16, 129, "ContractViolation: immutable write concurrency must be between 1 and 128"},
      // Would wrap to 1 if narrowed.
      {16, huge + 1, "ContractViolation: immutable write concurrency must be between 1 and 128"},
      {0, 0, "ContractViolation: immutable read concurrency must be between 1 and 256"},
      {256, 128, "ok"},
      {1, 1, "ok"},
  };
  testing::TempDirectory root;
  auto bucket = testing::open_bucket(root.path() / "bucket");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.read << " / " << c.write);
    // Each case needs its own policy, because opening takes ownership of it. The policy is the
    // same throughout, so the concurrencies alone decide the result.
    EXPECT_EQ(outcome(ExchangeContext::with_platform_transfers(bucket, bounded(1, 2), c.read,
                                                               c.write)),
              c.result);
  }
}

TEST(ExchangeContext, AFreshExchangeOverAnEmptyBucket) {
  CollectionScene scene;
  ExchangeContext& exchange = *scene.exchange;
  EXPECT_EQ(bucket_calls(*scene.scene.scripted), 0u);  // opening reads nothing
  auto head = exchange.current_head_revision();
  ASSERT_EQ(outcome(head), "ok");
  EXPECT_EQ(*head, std::nullopt);
  EXPECT_EQ(outcome(exchange.ensure_current_exchange()), "ok");
  // Nothing pending, no history observed and no last collection: the head query and the check
  // before this left no trace in the status.
  EXPECT_EQ(status_of(exchange), ExchangeContextStatus{});
  auto maintained = exchange.maintain();
  ASSERT_EQ(outcome(maintained), "ok");
  // An empty optional means that no collection was due, which differs from a collection that ran
  // and found nothing to do.
  EXPECT_EQ(*maintained, std::nullopt);
  EXPECT_EQ(exchange.publication(), nullptr);
  // An unbound exchange still collects; an empty bucket gives the empty report.
  auto collected = exchange.collect(3, false);
  ASSERT_EQ(outcome(collected), "ok");
  EXPECT_EQ(*collected, CollectionReport{});
  // The stored report equals a default one but is present, so the status tells an empty collection
  // from none at all.
  EXPECT_EQ(status_of(exchange).last_collection, CollectionReport{});
}

TEST(ExchangeContext, TheFirstPublicationBindsTheIdentity) {
  // The two keys differ in their third byte alone, so telling them apart takes a comparison of the
  // key contents.
  const EncryptionKey key_a(std::array<std::uint8_t, 32>{1, 2, 3});
  const EncryptionKey key_b(std::array<std::uint8_t, 32>{1, 2, 4});
  // The bound key belongs to the first publication and the other key to the later attempt. An
  // empty optional means publishing without encryption.
  struct Case {
    const char* name;
    std::optional<EncryptionKey> bound;
    std::optional<EncryptionKey> other;
  };
  const Case cases[] = {
      {"plain, then sealed", std::nullopt, key_a},
      {"sealed, then plain", key_a, std::nullopt},
      {"sealed, then another key", key_a, key_b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a retention policy no collection becomes pending, so maintenance adds no bucket
    // calls to the counts below.
    CollectionScene scene(nullptr, c.bound);
    scene.publish(1);
    ASSERT_NE(scene.exchange->publication(), nullptr);
    EXPECT_EQ(scene.exchange->publication()->reader().encryption_key(), c.bound);

    // Another branch, another identity, and an interrupted resolution besides: refused first.
    testing::PublicationScene elsewhere(c.other, "client-b");
    elsewhere.commit("o1", {{0, 9}}, 1);
    PreparedSync other = elsewhere.prepare();
    other.set_interrupted_resolution(std::pair{scene.revisions()[0], std::uint64_t{0}});
    // Compared after the refusal and again after the interrupted resolution, so preparing the next
    // sync in between must not touch the bucket either.
    const std::size_t calls = bucket_calls(*scene.scene.scripted);
    EXPECT_EQ(outcome(scene.exchange->exchange(other)),
              "ContractViolation: exchange context belongs to another remote identity");
    EXPECT_EQ(bucket_calls(*scene.scene.scripted), calls);
    EXPECT_EQ(scene.exchange->publication()->reader().encryption_key(), c.bound);

    // The bound identity goes on; an interrupted resolution is its conflict, read from nowhere.
    PreparedSync mine = scene.prepare_next();
    mine.set_interrupted_resolution(std::pair{scene.revisions()[0], std::uint64_t{7}});
    auto interrupted = scene.exchange->exchange(mine);
    // A conflict is a successful outcome holding SyncConflict, not an error, so both the result
    // and the variant need checking.
    ASSERT_EQ(outcome(interrupted), "ok");
    ASSERT_TRUE(std::holds_alternative<SyncConflict>(*interrupted));
    EXPECT_EQ(std::get<SyncConflict>(*interrupted).reason, publication::kResolutionInterrupted);
    EXPECT_EQ(bucket_calls(*scene.scene.scripted), calls);
    // With the mark cleared the same prepared sync publishes, which shows that the conflict left
    // the exchange usable.
    mine.set_interrupted_resolution(std::nullopt);
    published(scene.publish(mine));
  }
}

TEST(ExchangeContext, APendingCollectionRunsBeforeTheNextPublication) {
  // One revision stays below the watermark of 2, so the first publication leaves nothing pending;
  // the second reaches it.
  CollectionScene scene(bounded(1, 2));
  scene.publish(1);
  EXPECT_FALSE(status_of(*scene.exchange).collection_pending);
  scene.publish(1);
  ExchangeContextStatus status = status_of(*scene.exchange);
  EXPECT_TRUE(status.collection_pending);
  EXPECT_TRUE(status.history_observed);
  EXPECT_EQ(status.retained_revisions, 2u);
  EXPECT_EQ(scene.floor(), std::nullopt);  // pending, not run

  // Taken before the third publication, as an upper limit for what its collection may delete.
  const std::size_t before = scene.object_keys().size();
  const PublishedSync third = published(scene.publish(scene.prepare_next()));
  // Collected first (the floor moved to the second revision, the epoch went up), then published.
  EXPECT_EQ(third.epoch, 1u);
  EXPECT_EQ(scene.floor(), scene.revisions()[1]);
  // The proof is copied from the head itself, so this compares the revision, the epoch and the
  // state but not the proof.
  EXPECT_EQ(scene.head(), (Head{scene.revisions()[2], 1, HeadState::Open,
                                scene.head()->ancestry_proof}));
  status = status_of(*scene.exchange);
  ASSERT_TRUE(status.last_collection.has_value());
  EXPECT_EQ(status.last_collection->floor_before, std::nullopt);
  EXPECT_EQ(status.last_collection->floor_after, scene.revisions()[1]);
  EXPECT_EQ(status.last_collection->epoch, 1u);
  EXPECT_FALSE(status.last_collection->deferred);
  // The exact number is left open: something has to go, but not everything that was stored.
  EXPECT_GT(status.last_collection->deleted_objects, 0u);
  EXPECT_LT(status.last_collection->deleted_objects, before);
  // The history after the third publication holds two revisions again: due once more.
  EXPECT_EQ(status.retained_revisions, 2u);
  EXPECT_TRUE(status.collection_pending);

  // The head query also runs it first.
  auto head = scene.exchange->current_head_revision();
  ASSERT_EQ(outcome(head), "ok");
  EXPECT_EQ(*head, scene.revisions()[2]);
  // Keeping one revision out of two moves the floor from the second revision to the third, which
  // is also the head.
  EXPECT_EQ(scene.floor(), scene.revisions()[2]);
  status = status_of(*scene.exchange);
  // A head query adds no revision, so nothing makes a collection due again after this one.
  EXPECT_FALSE(status.collection_pending);
  EXPECT_FALSE(status.history_observed);  // emptied by the collection
  EXPECT_EQ(status.last_collection->floor_after, scene.revisions()[2]);
}

TEST(ExchangeContext, ADeferredPendingCollectionHoldsExchangesUntilOneCompletes) {
  CollectionScene scene(bounded(1, 2));
  scene.publish(2);
  ASSERT_TRUE(status_of(*scene.exchange).collection_pending);
  // Another collector's tenure.
  const Head open = *scene.head();
  // Revision, proof and epoch stay as they were and only the state changes, so the exchange meets
  // a tenure it did not start.
  scene.scene.remote.set_head(open.revision, open.ancestry_proof, open.epoch, HeadState::Cleaning);

  // Prepared once and published again after recovery, so a deferral must not use up the prepared
  // sync.
  const PreparedSync next = scene.prepare_next();
  EXPECT_EQ(outcome(scene.publish(next)), kDeferred);
  EXPECT_EQ(outcome(scene.exchange->current_head_revision()), kDeferred);
  EXPECT_EQ(outcome(scene.exchange->ensure_current_exchange()), kDeferred);
  // No floor, the epoch unchanged and nothing deleted: a deferred collection gives way before
  // altering the bucket.
  const CollectionReport deferred{std::nullopt, std::nullopt, open.epoch, 0, 0, true};
  auto maintained = scene.exchange->maintain();
  // Calling maintenance directly returns the deferral as a report. The three calls above turn the
  // same deferral into an error, because they cannot go on without it.
  ASSERT_EQ(outcome(maintained), "ok");
  EXPECT_EQ(*maintained, deferred);
  ExchangeContextStatus status = status_of(*scene.exchange);
  EXPECT_TRUE(status.collection_pending);
  EXPECT_EQ(status.last_collection, deferred);

  // Recovery reopens the head but reports deferred: still pending, run at the next exchange.
  auto recovered = scene.exchange->collect(1, true);
  ASSERT_EQ(outcome(recovered), "ok");
  EXPECT_EQ(*recovered, (CollectionReport{std::nullopt, std::nullopt, open.epoch + 1, 0, 0, true}));
  EXPECT_TRUE(status_of(*scene.exchange).collection_pending);
  const PublishedSync third = published(scene.publish(next));
  // Recovery raised the epoch once, and the pending collection that ran before this publication
  // raised it again: from 0 to 1 and then to 2.
  EXPECT_EQ(third.epoch, open.epoch + 2);
  EXPECT_EQ(scene.floor(), scene.revisions()[1]);
}

TEST(ExchangeContext, TheHeadQueryRefusesACleaningHeadAfterMaintenance) {
  {
    // No policy means nothing is pending, so the refusal comes from reading the head and not from
    // maintenance.
    CollectionScene scene;
    scene.publish(1);
    const Head open = *scene.head();
    scene.scene.remote.set_head(open.revision, open.ancestry_proof, 3, HeadState::Cleaning);
    EXPECT_EQ(outcome(scene.exchange->current_head_revision()),
              "SyncDeferred: remote head is in a cleaning tenure");
    EXPECT_EQ(outcome(scene.exchange->ensure_current_exchange()),
              "SyncDeferred: remote head is in a cleaning tenure");
  }
  {
    // With a collection pending, maintenance comes first and finds the tenure.
    CollectionScene scene(bounded(1, 2));
    scene.publish(2);
    const Head open = *scene.head();
    // The epoch is set to 3 by hand, and the report below must carry that same number, which shows
    // that it comes from the head.
    scene.scene.remote.set_head(open.revision, open.ancestry_proof, 3, HeadState::Cleaning);
    EXPECT_EQ(outcome(scene.exchange->current_head_revision()), kDeferred);
    // The deferred run is recorded although the query itself failed.
    EXPECT_EQ(status_of(*scene.exchange).last_collection,
              (CollectionReport{std::nullopt, std::nullopt, 3, 0, 0, true}));
  }
}

TEST(ExchangeContext, ARefusedCollectionKeepsTheLastReportAndStillEmptiesTheCache) {
  CollectionScene scene;
  // Four revisions are cut to two by the collection, and one more publication makes the three
  // retained ones checked below.
  scene.publish(4);
  auto first = scene.exchange->collect(2, false);
  ASSERT_EQ(outcome(first), "ok");
  EXPECT_FALSE(status_of(*scene.exchange).history_observed);
  scene.publish(1);
  ExchangeContextStatus status = status_of(*scene.exchange);
  EXPECT_TRUE(status.history_observed);
  EXPECT_EQ(status.retained_revisions, 3u);

  // Keeping zero revisions is refused, yet the call still empties the observed history, so the
  // status afterwards differs from the one before it.
  EXPECT_EQ(outcome(scene.exchange->collect(0, false)),
            "ContractViolation: keep_last must be positive");
  status = status_of(*scene.exchange);
  EXPECT_EQ(status.last_collection, *first);
  EXPECT_FALSE(status.history_observed);
  // Zero goes together with history_observed being false: it says that the history has not been
  // read since, not that the bucket has no revisions.
  EXPECT_EQ(status.retained_revisions, 0u);
  // Without retention nothing is ever pending.
  EXPECT_FALSE(status.collection_pending);
  EXPECT_EQ(status.retention_failures, 0u);
}

TEST(ExchangeContext, RetentionDecisionsAfterPublications) {
  const QuillmereRuntimeError refusal(ErrorKind::InternalFailure, "policy failed");
  struct Case {
    const char* name;
    // The outer result tells whether the decision failed; an empty optional inside means nothing
    // is due, and a number means a collection is.
    Result<std::optional<std::uint64_t>> answer;
    std::uint64_t failures;
    bool pending;
  };
  // A failure is counted once for each of the two publications, hence 2, and leaves nothing
  // pending.
  const Case cases[] = {
      {"a failing decision only counts", std::unexpected(refusal), 2, false},
      {"no collection due", std::optional<std::uint64_t>{}, 0, false},
      {"a collection due", std::optional<std::uint64_t>{5}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<std::vector<std::uint64_t>>();
    CollectionScene scene(std::make_unique<ScriptedPolicy>(c.answer, asked));
    // When a collection is due after the first publication, it runs ahead of the second. Just one
    // revision is retained at that point, so none can be dropped and the policy is next asked with
    // 2.
    scene.publish(2);
    // Asked after each publication with the size of the verified history.
    EXPECT_EQ(*asked, (std::vector<std::uint64_t>{1, 2}));
    const ExchangeContextStatus status = status_of(*scene.exchange);
    EXPECT_EQ(status.retention_failures, c.failures);
    EXPECT_EQ(status.collection_pending, c.pending);
    // Both publications went through whatever the policy answered, so a failing decision does not
    // fail the exchange.
    EXPECT_EQ(scene.head()->revision, scene.revisions()[1]);
  }
}

// A collection that fails and cannot reopen the head leaves this exchange's own tenure behind;
// the exchange ends it at its next maintenance or collection.
TEST(ExchangeContext, ATenureLeftByAFailedReopenIsEndedByTheNextCall) {
  const QuillmereRuntimeError blip(ErrorKind::Unavailable, "bucket blip");
  // The first part is why the collection failed and the second why the head could not be reopened.
  // Both stay in the message, while the kind is that of the first.
  const std::string stranded =
      "Integrity: retained revision object is missing; cleaning tenure reopen also failed: "
      "bucket blip";
  // The ways the stranded tenure can end: by a head query, by a second query after a failed one,
  // by another collector, or by a new collection.
  enum class Then { HeadQuery, FailingThenHeadQuery, RecoveredElsewhere, Collect };
  for (Then then : {Then::HeadQuery, Then::FailingThenHeadQuery, Then::RecoveredElsewhere,
                    Then::Collect}) {
    SCOPED_TRACE(static_cast<int>(then));
    CollectionScene scene;
    scene.publish(5);
    // Removing one older revision breaks the history, so the collection fails after it has already
    // taken its tenure.
    scene.scene.remote.remove(remote::revision_key(scene.revisions()[1]));
    const Head open = *scene.head();
    std::size_t swaps = scene.scene.scripted->calls(Operation::HeadSwap);
    // The first swap takes the tenure and must succeed. Swaps two to four are the attempts to
    // reopen the head, and failing all of them leaves it cleaning. Call numbers count from the
    // start of the script, so the swaps already made are added.
    for (std::size_t attempt = 2; attempt <= 4; ++attempt) {
      scene.scene.scripted->on_call(Operation::HeadSwap, swaps + attempt, Script::Fail{blip});
    }
    EXPECT_EQ(outcome(scene.exchange->collect(2, false)), stranded);
    EXPECT_EQ(scene.head()->state, HeadState::Cleaning);
    // A failed collection leaves no report behind.
    EXPECT_EQ(status_of(*scene.exchange).last_collection, std::nullopt);
    // Counted afresh, since the failed collection made swaps of its own.
    swaps = scene.scene.scripted->calls(Operation::HeadSwap);
    // Reopening keeps the revision and the proof and raises the epoch by one.
    const Head reopened{open.revision, open.epoch + 1, HeadState::Open, open.ancestry_proof};

    switch (then) {
      case Then::HeadQuery: {
        // No policy made a collection pending here; the query ends the tenure because the exchange
        // remembers having left it.
        auto head = scene.exchange->current_head_revision();
        ASSERT_EQ(outcome(head), "ok");
        EXPECT_EQ(*head, open.revision);
        EXPECT_EQ(scene.head(), reopened);
        break;
      }
      case Then::FailingThenHeadQuery: {
        // The next swap fails too, so the tenure has to stay remembered: forgetting it here would
        // leave the head cleaning and the second query would be deferred.
        scene.scene.scripted->on_call(Operation::HeadSwap, swaps + 1, Script::Fail{blip});
        EXPECT_EQ(outcome(scene.exchange->current_head_revision()), "Unavailable: bucket blip");
        EXPECT_EQ(scene.head()->state, HeadState::Cleaning);
        EXPECT_EQ(outcome(scene.exchange->current_head_revision()), "ok");
        EXPECT_EQ(scene.head(), reopened);
        break;
      }
      case Then::RecoveredElsewhere: {
        // This collector is not the exchange, so the exchange still believes in its old tenure
        // after the head has been reopened.
        ASSERT_EQ(outcome(scene.collector().collect(2, true)), "ok");
        EXPECT_EQ(scene.head(), reopened);
        // Recovery made swaps as well, so the count is renewed before the two queries are
        // measured.
        swaps = scene.scene.scripted->calls(Operation::HeadSwap);
        // One refused swap, then the tenure is forgotten.
        EXPECT_EQ(outcome(scene.exchange->current_head_revision()), "ok");
        EXPECT_EQ(outcome(scene.exchange->current_head_revision()), "ok");
        EXPECT_EQ(scene.scene.scripted->calls(Operation::HeadSwap), swaps + 1);
        EXPECT_EQ(scene.head(), reopened);
        break;
      }
      case Then::Collect: {
        // Reopened first, then collected: the same failure, this time with the head reopened.
        EXPECT_EQ(outcome(scene.exchange->collect(2, false)),
                  "Integrity: retained revision object is missing");
        // Ending the old tenure raises the epoch once, and reopening after the new failure raises
        // it again: an open epoch of 0 ends at 2. The scripted failures are used up, so these
        // swaps succeed.
        Head twice = reopened;
        twice.epoch += 1;
        EXPECT_EQ(scene.head(), twice);
        break;
      }
    }
  }
}

// Counts the writes that pass through it.
class CountingWriter final : public ImmutableBatchWriter {
 public:
  explicit CountingWriter(std::shared_ptr<ImmutableBatchWriter> inner) : inner_(std::move(inner)) {}
  // Counts calls rather than objects, and counts before passing the call on, so a write that fails
  // is included.
  Status write(BucketStorage& storage, ImmutableObjectSource& source) override {
    ++writes;
    return inner_->write(storage, source);
  }
  std::atomic<int> writes{0};

 private:
  std::shared_ptr<ImmutableBatchWriter> inner_;
};

// A sync step written against the port alone.
template <SyncExchangePort Port>
Result<PublicationOutcome> publish_through(Port& port, const PreparedSync& prepared,
                                           std::shared_ptr<ImmutableBatchWriter> writer) {
  // Maintenance and the state of the head are dealt with before anything is published, so a
  // deferral ends the step here.
  QM_TRY_STATUS(port.ensure_current_exchange());
  // A null writer selects the plain exchange, which uses the writer of the exchange itself.
  if (writer) return port.exchange_with_writer(prepared, std::move(writer));
  return port.exchange(prepared);
}

TEST(ExchangeContext, ServesAsTheSyncExchangePort) {
  CollectionScene scene;
  // Wraps the exchange's own writer, so the objects are really written and the first publication
  // can serve as the base of the second.
  auto counting = std::make_shared<CountingWriter>(scene.exchange->writer());
  const PublishedSync first =
      published(publish_through(*scene.exchange, scene.prepare_next(), counting));
  // The first publication has to be applied to the local branch before the next sync is prepared,
  // since the second is expected to name it as its base.
  ASSERT_EQ(publication::apply(scene.scene.branch(), first), true);
  EXPECT_EQ(counting->writes, 1);
  const PublishedSync second =
      published(publish_through(*scene.exchange, scene.prepare_next(), nullptr));
  // Still 1: the writer given to the first exchange served that call alone and did not replace the
  // exchange's own.
  EXPECT_EQ(counting->writes, 1);
  EXPECT_EQ(second.base, first.revision);
  EXPECT_EQ(scene.head()->revision, second.revision);
}

}  // namespace
}  // namespace quillmere::exchange_context_test
