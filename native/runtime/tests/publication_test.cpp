// Publishing prepared syncs onto a directory bucket, with other writers and collections moving
// the head in between, and acknowledging the publication in the branch.
#include "publication.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "publication_fixtures.hpp"
#include "wire_records_ancestry.hpp"
#include "wire_records_image.hpp"

namespace quillmere::publication_test {
namespace {

using testing::outcome;
using testing::random_page;
using testing::PublicationScene;
using testing::ScriptedBucketStorage;
using Operation = ScriptedBucketStorage::Operation;

// The tests drive a scene through commit, prepare and publish, and in several cases on to apply,
// which acknowledges the publication in the branch. The scene's scripted storage counts bucket
// calls and can rewrite the head at a chosen swap or let a swap land and then report a failure.
// That makes lost races and lost answers repeatable without threads. Checks cover the returned
// outcome, the head left behind and the number of puts and swaps, since a refused publication
// should leave no uploads. The last tests start from a finished publication and examine which
// outcomes apply accepts.
constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;

EncryptionKey key_of(std::uint8_t fill) {
  EncryptionKey key;
  key.fill(fill);
  return key;
}

// The outcome's alternative; any other answer fails the test, which then cannot go on.
template <typename Alternative>
Alternative expect_outcome(const Result<PublicationOutcome>& outcome) {
  // A fatal gtest assertion can be used only in a function returning void, so this helper throws;
  // gtest reports an exception that escapes a test body as a failure of that test.
  if (!outcome) throw std::runtime_error("failed: " + outcome.error().debug_string());
  const auto* alternative = std::get_if<Alternative>(&*outcome);
  if (alternative == nullptr) throw std::runtime_error("the other outcome");
  return *alternative;
}
PublishedSync published_of(const Result<PublicationOutcome>& outcome) {
  return expect_outcome<PublishedSync>(outcome);
}
SyncConflict conflict_of(const Result<PublicationOutcome>& outcome) {
  return expect_outcome<SyncConflict>(outcome);
}

std::vector<std::uint8_t> head_bytes(const Head& head) {
  return wire_records::encode_head(head).value();
}

// Both counters are added so that a put counted as identical still shows up as a write.
std::uint64_t object_writes(FilesystemBucketStorage& bucket) {
  const BucketCounterSnapshot counters = bucket.counters();
  return counters.values[FilesystemBucketStorage::kObjectWrites] +
         counters.values[FilesystemBucketStorage::kIdenticalWrites];
}

// Every page of the head's image, fetched back through a reader of its own.
void expect_head_image(PublicationScene& scene, const std::vector<std::vector<std::uint8_t>>& pages) {
  // The reader works on the scene's plain bucket, not on the scripted storage, so these reads do
  // not disturb the scripted call counts.
  RemoteReader reader =
      RemoteReader::with_platform_reader(scene.bucket, kWal, scene.key, 2).value();
  auto head = reader.resolve_head();
  // A fatal check leaves only this helper; the calling test carries on after it.
  ASSERT_EQ(outcome(head), "ok");
  ASSERT_TRUE(head->has_value());
  const auto& digests = *(*head)->snapshot->piece_digests;
  // The sizes must match before the loop, which uses one index for both lists.
  ASSERT_EQ(digests.size(), pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto fetched = reader.fetch_piece((*head)->head.revision, i, digests[i]);
    ASSERT_EQ(outcome(fetched), "ok");
    EXPECT_EQ(*fetched, pages[i]);
  }
}

TEST(Publication, AFirstPublicationSwapsAgainstAnAbsentHeadAndASecondFindsItDone) {
  PublicationScene scene;
  scene.commit("t1", {{0, 1}, {1, 2}}, 2);
  const PreparedSync prepared = scene.prepare();
  const PublishedSync published = published_of(scene.publish(prepared));
  const PublicationPlan& plan = *prepared.plan();
  EXPECT_EQ(published.revision, plan.revision_digest);
  EXPECT_EQ(published.epoch, 0u);
  EXPECT_EQ(published.base, std::nullopt);
  EXPECT_EQ(published.sync_identifier, prepared.identifier());
  EXPECT_EQ(published.transaction_ids, std::vector<std::string>{"t1"});
  // The plan is held by shared pointer, so this compares identity: the outcome carries the very
  // plan object that was prepared.
  EXPECT_EQ(published.plan, prepared.plan());

  const Head head = scene.head();
  EXPECT_EQ(head.revision, plan.revision_digest);
  EXPECT_EQ(head.epoch, 0u);
  EXPECT_EQ(head.state, HeadState::Open);
  ASSERT_TRUE(head.ancestry_proof.has_value());
  const AncestryProof proof = wire_records::decode_ancestry_proof(
                                  scene.bucket->get(remote::proof_key(*head.ancestry_proof)).value())
                                  .value();
  // With no earlier revision to extend, the proof lists this publication alone and names no
  // predecessor.
  EXPECT_EQ(proof.revisions(), std::vector<Digest>{plan.revision_digest});
  EXPECT_EQ(proof.predecessor(), std::nullopt);
  expect_head_image(scene, {random_page(1), random_page(2)});

  // Counts are taken before publishing the same sync again. The repeat must return an equal
  // outcome while neither writing an object nor trying a swap, because the head already stands on
  // the planned revision.
  const std::uint64_t writes = object_writes(*scene.bucket);
  const std::size_t swaps = scene.scripted->calls(Operation::HeadSwap);
  EXPECT_EQ(published_of(scene.publish(prepared)), published);
  EXPECT_EQ(object_writes(*scene.bucket), writes);
  EXPECT_EQ(scene.scripted->calls(Operation::HeadSwap), swaps);
}

TEST(Publication, ALaterPublicationExtendsTheProofAndUploadsOnlyWhatTheSyncChanged) {
  PublicationScene scene;
  scene.commit("t1", {{0, 1}, {1, 2}}, 2);
  const PublishedSync first = published_of(scene.publish(scene.prepare()));
  // Acknowledging the first publication moves the branch's base to it; the second sync is then
  // prepared on that base, which is what second.base checks below.
  ASSERT_EQ(publication::apply(scene.branch(), first), true);

  scene.commit("t2", {{1, 3}}, 2);
  const PreparedSync prepared = scene.prepare();
  // Page 0 keeps its content and page 1 goes from seed 2 to seed 3, so the second sync brings one
  // new piece for an image of two.
  const std::size_t puts = scene.scripted->calls(Operation::Put);
  const PublishedSync second = published_of(scene.publish(prepared));
  EXPECT_EQ(second.base, first.revision);
  // One piece, its chunk, the proof, the manifest and the revision.
  EXPECT_EQ(scene.scripted->calls(Operation::Put) - puts, 5u);
  const AncestryProof proof =
      wire_records::decode_ancestry_proof(
          scene.bucket->get(remote::proof_key(*scene.head().ancestry_proof)).value())
          .value();
  // The proof lists revisions from oldest to newest, so the order of this vector matters.
  EXPECT_EQ(proof.revisions(), (std::vector<Digest>{first.revision, second.revision}));
  expect_head_image(scene, {random_page(1), random_page(3)});
  EXPECT_EQ(publication::apply(scene.branch(), second), true);
  EXPECT_EQ(scene.branch().base_revision(), second.revision);
}

TEST(Publication, AHeadThatIsNotThePreparedBaseIsAConflict) {
  struct Case {
    const char* name;
    std::function<PreparedSync(PublicationScene&)> arrange;
    // Tells whether the conflict should carry a head position; an empty bucket has none to report.
    bool head_reported;
  };
  const Case cases[] = {
      {"a base against an empty bucket",
       [](PublicationScene& scene) {
         // This base exists only in the branch and was never uploaded, so the bucket still has no
         // head when the sync is published.
         const Digest elsewhere = Digest::of(std::string("elsewhere"));
         EXPECT_EQ(scene.branch().install_base(elsewhere, {Digest::of(random_page(1))}), true);
         scene.commit("t1", {{0, 2}}, 1);
         return scene.prepare();
       },
       false},
      {"no base against a bucket with a head",
       [](PublicationScene& scene) {
         scene.commit("t1", {{0, 2}}, 1);
         scene.remote_base({1}, {"r1"}, 4);  // the branch is not pristine: no base installed
         return scene.prepare();
       },
       true},
      {"a head moved to another revision",
       [](PublicationScene& scene) {
         // The branch takes r1 as its base first. The head is then pointed at an unrelated
         // revision without a parent, at the same epoch 4, so the revision alone makes the
         // difference.
         scene.remote_base({1}, {"r1"}, 4);
         scene.commit("t1", {{0, 2}}, 1);
         const auto other = scene.remote.upload_revision(std::nullopt, {random_page(7)}, {"r2"});
         scene.remote.set_head(other.revision, std::nullopt, 4);
         return scene.prepare();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicationScene scene;
    const PreparedSync prepared = c.arrange(scene);
    const std::size_t puts = scene.scripted->calls(Operation::Put);
    const SyncConflict conflict = conflict_of(scene.publish(prepared));
    EXPECT_EQ(conflict.reason, "remote head is not the prepared base");
    EXPECT_EQ(conflict.sync_identifier, prepared.identifier());
    EXPECT_EQ(conflict.base, prepared.snapshot().base_revision);
    if (c.head_reported) {
      const Head head = scene.head();
      // The epoch is the 4 that the arranging function gave to the head.
      EXPECT_EQ(conflict.remote_head, (RemoteHeadPosition{head.revision, 4}));
    } else {
      EXPECT_EQ(conflict.remote_head, std::nullopt);
    }
    // The base is checked before any upload, so a refused sync leaves the put count as it was and
    // never reaches a swap.
    EXPECT_EQ(scene.scripted->calls(Operation::Put), puts);
    EXPECT_EQ(scene.scripted->calls(Operation::HeadSwap), 0u);
  }
}

TEST(Publication, AnInterruptedResolutionIsAConflictWithoutReadingTheBucket) {
  PublicationScene scene;
  scene.commit("t1", {{0, 1}}, 1);
  PreparedSync prepared = scene.prepare();
  const Digest winner = Digest::of(std::string("winner"));
  // The mark is set on the prepared sync itself, with the winning revision and its epoch 7;
  // publishing answers from these values alone.
  prepared.set_interrupted_resolution(std::pair(winner, std::uint64_t{7}));
  const SyncConflict conflict = conflict_of(scene.publish(prepared));
  EXPECT_EQ(conflict.reason,
            "a conflict resolution was interrupted; resolve_conflict() completes it");
  EXPECT_EQ(conflict.remote_head, (RemoteHeadPosition{winner, 7}));
  // The same conflict can be had directly from the prepared sync, without an exchange.
  EXPECT_EQ(publication::interrupted_resolution(prepared),
            std::optional(PublicationOutcome(conflict)));
  // Both ways of reading the head cells are counted, so neither can slip past the check.
  EXPECT_EQ(scene.scripted->calls(Operation::HeadGet), 0u);
  EXPECT_EQ(scene.scripted->calls(Operation::CellPairGet), 0u);
}

TEST(Publication, AWriterThatWinsEverySwapExhaustsTheFourAttempts) {
  PublicationScene scene;
  const auto base = scene.remote_base({1, 2}, {"r1"}, 3);
  scene.commit("t1", {{1, 5}}, 2);
  const PreparedSync prepared = scene.prepare();
  // Before each swap the head is rewritten: same revision and epoch, another proof name.
  for (std::size_t n = 1; n <= 5; ++n) {
    // The revision and epoch still match the prepared base, so the writer has reason to retry
    // rather than report a moved base. The new proof name alone changes the head's bytes, which is
    // enough to make the swap's expected value stale.
    const Head moved{base.revision, 3, HeadState::Open,
                     Digest::of("proof " + std::to_string(n))};
    scene.scripted->on_call(Operation::HeadSwap, n,
                            ScriptedBucketStorage::MoveCells{head_bytes(moved), std::nullopt});
  }
  const SyncConflict conflict = conflict_of(scene.publish(prepared));
  EXPECT_EQ(conflict.reason, "publication retry limit was exhausted");
  EXPECT_EQ(conflict.remote_head, (RemoteHeadPosition{base.revision, 3}));
  EXPECT_EQ(scene.scripted->calls(Operation::HeadSwap), 4u);
  // The head keeps the fourth scripted move, which shows that none of the writer's own swaps
  // landed.
  EXPECT_EQ(scene.head().ancestry_proof, Digest::of(std::string("proof 4")));
}

TEST(Publication, ACollectionBetweenAttemptsMakesTheNextOneUploadEverything) {
  PublicationScene scene;
  const auto base = scene.remote_base({1, 2, 3}, {"r1"}, 1);
  scene.commit("t1", {{1, 10}}, 3);
  const PreparedSync prepared = scene.prepare();
  const PublicationPlan& plan = *prepared.plan();
  // The copy differs from the current head in its epoch alone, 2 instead of 1. The revision is
  // still the prepared base, so the first swap loses but the publication can go on.
  Head collected = scene.head();
  collected.epoch = 2;
  scene.scripted->on_call(Operation::HeadSwap, 1,
                          ScriptedBucketStorage::MoveCells{head_bytes(collected), std::nullopt});
  const std::size_t puts = scene.scripted->calls(Operation::Put);
  const PublishedSync published = published_of(scene.publish(prepared));
  EXPECT_EQ(published.epoch, 2u);
  EXPECT_EQ(scene.scripted->calls(Operation::HeadSwap), 2u);
  // The 3 stands for the proof, the manifest and the revision. The first attempt, at the epoch of
  // the base, uploads just the pieces and chunks that the sync changed.
  const std::size_t normal = plan.new_pieces.size() + plan.changed_chunk_objects.size() + 3;
  // After the epoch has moved, the second attempt can no longer count on objects of the base being
  // present, so it uploads the pieces and chunks of the full image.
  const std::size_t complete = plan.image_pieces.size() + plan.chunk_objects.size() + 3;
  // The puts of the losing attempt have already happened when its swap fails, so the expected
  // total is the sum of both attempts.
  EXPECT_EQ(scene.scripted->calls(Operation::Put) - puts, normal + complete);
  expect_head_image(scene, {random_page(1), random_page(10), random_page(3)});
  (void)base;
}

TEST(Publication, AHeadInACleaningTenureDefersThePublication) {
  // The cleaning state can be met when the head is first read, or on the attempt after a lost
  // swap; both paths must end in the same answer.
  for (bool on_retry : {false, true}) {
    SCOPED_TRACE(on_retry ? "found on the next attempt" : "found at once");
    PublicationScene scene;
    const auto base = scene.remote_base({1}, {"r1"}, 1);
    scene.commit("t1", {{0, 2}}, 1);
    const PreparedSync prepared = scene.prepare();
    Head cleaning = scene.head();
    cleaning.state = HeadState::Cleaning;
    // The first attempt sees an open head and loses its swap to the cleaning one, so the state is
    // noticed only when the head is looked at again.
    if (on_retry) {
      scene.scripted->on_call(Operation::HeadSwap, 1,
                              ScriptedBucketStorage::MoveCells{head_bytes(cleaning), std::nullopt});
    } else {
      scene.remote.set_head(base.revision, cleaning.ancestry_proof, 1, HeadState::Cleaning);
    }
    // Deferral comes back as an error, not as a conflict outcome, even though the head's revision
    // is still the prepared base.
    EXPECT_EQ(outcome(scene.publish(prepared)),
              "SyncDeferred: remote head is in a cleaning tenure");
    EXPECT_EQ(scene.head().state, HeadState::Cleaning);
  }
}

TEST(Publication, ATransactionTheRetainedHistoryHoldsIsACollision) {
  PublicationScene scene;
  scene.remote_base({1}, {"a", "b"});
  // Both ids are already in the remote history. They are committed as b and then a, yet the error
  // names a, so the reported id does not follow commit order.
  scene.commit("b", {{0, 2}}, 1);
  scene.commit("a", {{0, 3}}, 1);
  const PreparedSync prepared = scene.prepare();
  const Head before = scene.head();
  const auto result = scene.publish(prepared);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(outcome(result.error()), "IdentityCollision: identity collision: a");
  EXPECT_EQ(result.error().detail(), ErrorDetail(IdentifierDetail{"a"}));
  EXPECT_EQ(scene.head(), before);
  // The collision is found before the first upload, so a refused sync leaves no objects behind.
  EXPECT_EQ(scene.scripted->calls(Operation::Put), 0u);
}

TEST(Publication, TheContextRefusesASyncOfAnotherRemoteIdentity) {
  PublicationScene scene(key_of(1));
  scene.commit("t1", {{0, 1}}, 1);
  const PreparedSync prepared = scene.prepare();
  struct Case {
    const char* name;
    SqliteEngineProfile profile;
    std::optional<EncryptionKey> key;
  };
  // Each case changes one part of the identity, the profile or the key, and keeps the other as the
  // scene has it, so a check that skipped either part would let a case through.
  const Case cases[] = {
      {"another profile", SqliteEngineProfile::RollbackV1, key_of(1)},
      {"no key", kWal, std::nullopt},
      {"another key", kWal, key_of(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publication::ExchangeContext context(
        RemoteReader::with_platform_reader(scene.scripted, c.profile, c.key, 2).value(),
        scene.writer, false);
    EXPECT_EQ(outcome(context.exchange_with_writer(prepared, scene.writer)),
              "ContractViolation: exchange context belongs to another remote identity");
  }
  // The count runs across the three cases: the identity is compared before the head is read, so
  // none of them touches it.
  EXPECT_EQ(scene.scripted->calls(Operation::HeadGet), 0u);
}

TEST(Publication, ASwapThatLandsButReportsAFailureIsFoundPublishedOnTheRetry) {
  for (bool retention : {false, true}) {
    SCOPED_TRACE(retention ? "with retention" : "without retention");
    PublicationScene scene;
    scene.remote_base({1}, {"r1"});
    scene.commit("t1", {{0, 2}}, 1);
    const PreparedSync prepared = scene.prepare();
    // The swap takes effect in the bucket while the caller receives an error, as when the answer
    // is lost on the way back.
    scene.scripted->on_call(
        Operation::HeadSwap, 1,
        ScriptedBucketStorage::LandThenFail{
            QuillmereRuntimeError(ErrorKind::Unavailable, "swap answer lost")});
    // One context serves both calls, so the retry runs with whatever the failed exchange left in
    // it, with and without retention.
    publication::ExchangeContext context = scene.exchange(retention);
    EXPECT_EQ(outcome(context.exchange_with_writer(prepared, scene.writer)),
              "Unavailable: swap answer lost");
    const PublishedSync published =
        published_of(context.exchange_with_writer(prepared, scene.writer));
    EXPECT_EQ(published.revision, prepared.plan()->revision_digest);
    EXPECT_EQ(published.epoch, 1u);
    // The second call finds its own revision at the head and reports it as published; swapping
    // again would raise this count to 2.
    EXPECT_EQ(scene.scripted->calls(Operation::HeadSwap), 1u);
    EXPECT_EQ(publication::apply(scene.branch(), published), true);
    // A repeated acknowledgement is not an error: true means that the branch changed, false that
    // this publication was already recorded.
    EXPECT_EQ(publication::apply(scene.branch(), published), false);
  }
}

// Sets up the state between publishing and acknowledging: the head already holds the new revision
// while the branch still holds the frozen prefix that apply has to match. Members are initialised
// in declaration order, so the scene must stay first, then the prepared sync made from it, then
// the outcome of publishing that sync.
class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() : prepared(commit_and_prepare(scene)), published(published_of(scene.publish(prepared))) {}

  static PreparedSync commit_and_prepare(PublicationScene& scene) {
    scene.commit("t1", {{0, 1}}, 1);
    return scene.prepare();
  }

  PublicationScene scene;
  PreparedSync prepared;
  PublishedSync published;
};

TEST_F(ApplyTest, OnlyTheOutcomeOfTheFrozenSyncIsAcknowledged) {
  // This reference points into the branch. It must not be used after the successful apply below,
  // which removes the frozen prefix.
  const FrozenPrefix& frozen = *scene.branch().frozen_prefix();
  // This plan is built from the frozen prefix's own identifier, snapshot and manifest, so it
  // describes the same sync and differs by its key.
  const PublicationPlan sealed_plan =
      publication::make_publication_plan(frozen.identifier,
                                         std::make_shared<const PrefixSnapshot>(frozen.snapshot),
                                         frozen.manifest,
                                         "client-a", kWal, key_of(4),
                                         scene.branch().recipe_bytes_reader())
          .value();
  struct Case {
    const char* name;
    std::function<void(PublishedSync&)> change;
  };
  const Case cases[] = {
      {"made under another key",
       [&](PublishedSync& x) {
         x.plan = std::make_shared<const PublicationPlan>(sealed_plan);
         // The revision is replaced along with the plan so that the two agree with each other; a
         // check that merely compared them within the outcome would accept this case.
         x.revision = sealed_plan.revision_digest;
       }},
      {"another revision", [](PublishedSync& x) { x.revision = Digest::of(std::string("other")); }},
      {"another sync", [](PublishedSync& x) { x.sync_identifier = Digest::of(std::string("s")); }},
      {"another base", [](PublishedSync& x) { x.base = Digest::of(std::string("b")); }},
      {"other transactions", [](PublishedSync& x) { x.transaction_ids = {"t9"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one changed field is tested at a time.
    PublishedSync changed = published;
    c.change(changed);
    EXPECT_EQ(outcome(publication::apply(scene.branch(), changed)),
              "ContractViolation: publication outcome is not for the frozen sync job");
    // A refusal must leave the prefix frozen, otherwise the valid outcome further down could no
    // longer be acknowledged.
    EXPECT_NE(scene.branch().frozen_prefix(), nullptr);
  }
  // Without its plan the branch rebuilds the same one.
  PublishedSync planless = published;
  planless.plan.reset();
  // Equality disregards the plan pointer, so an outcome that lost its plan still equals the one
  // that has it.
  EXPECT_EQ(planless, published);
  EXPECT_EQ(publication::apply(scene.branch(), planless), true);
  EXPECT_EQ(scene.branch().base_revision(), published.revision);
  EXPECT_EQ(scene.branch().frozen_prefix(), nullptr);
  EXPECT_EQ(publication::apply(scene.branch(), published), false);
}

TEST_F(ApplyTest, WithoutAFrozenPrefixOnlyTheRecordedPublicationPasses) {
  // Acknowledging first clears the frozen prefix, so from here on apply has just the recorded
  // publication to compare with.
  ASSERT_EQ(publication::apply(scene.branch(), published), true);
  PublishedSync other = published;
  // One changed revision is enough to make this a different publication, and with no prefix
  // waiting it is refused instead of being answered with false.
  other.revision = Digest::of(std::string("other"));
  EXPECT_EQ(outcome(publication::apply(scene.branch(), other)),
            "ContractViolation: no immutable sync prefix awaits publication");
  // Closing takes precedence over the record: the publication that would have returned false a
  // moment ago now gives an error.
  ASSERT_EQ(outcome(scene.branch().close()), "ok");
  EXPECT_EQ(outcome(publication::apply(scene.branch(), published)),
            "StorageUnavailable: local branch is closed");
}

}  // namespace
}  // namespace quillmere::publication_test
