// Collections on directory buckets filled by real publications: what survives, where the floor
// and the head end up, what the report says, and how the cleaning tenure is entered, lost,
// recovered and reopened after a failure.
#include "gc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "bucket_fixtures.hpp"
#include "collection_fixtures.hpp"
#include "fault_injecting_file_operations.hpp"
#include "remote.hpp"
#include "remote_bucket_writer.hpp"
#include "wire_records_image.hpp"

namespace quillmere::gc_test {
namespace {

using testing::CollectionScene;
using testing::outcome;
using testing::random_page;
using Operation = testing::ScriptedBucketStorage::Operation;

// The limit is inclusive: a tenure at kMaxEpoch - 1 can still close onto kMaxEpoch, while one
// already at kMaxEpoch is refused because closing has to raise the epoch.
constexpr std::uint64_t kMaxEpoch = Collector::kMaxEpoch;

using Script = testing::ScriptedBucketStorage;

// What the bucket and the script looked like just before the collection.
struct Before {
  // The raw bytes are kept beside the decoded head so that an untouched head can be checked byte
  // for byte, not just field by field. Both are nullopt for a bucket nothing was published to.
  std::optional<std::vector<std::uint8_t>> head_bytes;
  std::optional<Head> head;
  std::optional<Digest> floor;
  std::set<std::string> keys;
  // The counts are running totals that include the publications and the arranging step, so a case
  // compares against them or subtracts them instead of expecting absolute numbers.
  std::size_t head_gets = 0;
  std::size_t head_swaps = 0;
  std::size_t floor_swaps = 0;
};

// Must run after a case's arranging step and before its collection; otherwise the damage a case
// arranges would be taken for the collector's work. The braces evaluate left to right, so the call
// counts are read last.
Before before(CollectionScene& scene) {
  return Before{scene.head_bytes(),
                scene.head(),
                scene.floor(),
                scene.object_keys(),
                scene.scene.scripted->calls(Operation::HeadGet),
                scene.scene.scripted->calls(Operation::HeadSwap),
                scene.scene.scripted->calls(Operation::FloorSwap)};
}

std::vector<std::uint8_t> head_bytes(const Head& head) {
  return wire_records::encode_head(head).value();
}

// The current head with another epoch and state.
Head moved_head(CollectionScene& scene, std::uint64_t epoch, HeadState state = HeadState::Open) {
  // Revision and ancestry proof are carried over, so the result differs from the current head in
  // epoch and state alone. The bucket must have a head, because the optional is dereferenced
  // unchecked. Nothing is written here; the caller stores or encodes the returned copy.
  Head head = *scene.head();
  head.epoch = epoch;
  head.state = state;
  return head;
}

// The floor cell holds the digest as bare text, unlike the head, which is an encoded record.
std::vector<std::uint8_t> floor_bytes(const Digest& digest) {
  return testing::bytes(digest.text());
}

// Revisions are listed oldest first, so after 10 publications last(scene, 3) gives indices 7, 8
// and 9, the last being the head. The count must not exceed the number of revisions, or the start
// iterator would fall before the beginning.
std::vector<Digest> last(CollectionScene& scene, std::size_t count) {
  const std::vector<Digest>& all = scene.revisions();
  return {all.end() - static_cast<std::ptrdiff_t>(count), all.end()};
}

// The set is taken by value, so the caller's own set keeps the key.
std::set<std::string> without(std::set<std::string> keys, const std::string& key) {
  keys.erase(key);
  return keys;
}

// Needs a head that names a proof. A collection leaves that reference in the head even when the
// proof object is gone, so the key comes out the same before and after the collection.
std::string head_proof_key(CollectionScene& scene) {
  return remote::proof_key(*scene.head()->ancestry_proof).text();
}

// Nothing in the bucket changed.
void expect_untouched(CollectionScene& scene, const Before& was) {
  // Comparing bytes also catches a head that was closed and reopened, since its raised epoch would
  // change them.
  EXPECT_EQ(scene.head_bytes(), was.head_bytes);
  EXPECT_EQ(scene.floor(), was.floor);
  EXPECT_EQ(scene.object_keys(), was.keys);
}

// The head came back open with the epoch raised; nothing else changed.
void expect_reopened(CollectionScene& scene, const Before& was) {
  // The expectation starts from the head as arranged, so both an open head at epoch 0 (now 1) and
  // an abandoned cleaning head at epoch 4 (now 5) fit. It needs a head in the snapshot and so
  // cannot serve the empty bucket.
  Head expected = *was.head;
  expected.state = HeadState::Open;
  expected.epoch += 1;
  EXPECT_EQ(scene.head(), expected);
  EXPECT_EQ(scene.floor(), was.floor);
  EXPECT_EQ(scene.object_keys(), was.keys);
}

// The result a case expects: an error as "Kind: message", or the report.
using Expected = std::variant<std::string, CollectionReport>;

// One row of the table. An empty arrange is skipped, but expected and after are called
// unconditionally and must be set. Both run once the collection is over, so what they read from
// the scene is its final state, and the state before it comes from the snapshot.
struct Case {
  const char* name;
  std::size_t publications;
  std::function<void(CollectionScene&)> arrange;
  std::uint64_t keep_last;
  bool recover_abandoned;
  std::function<Expected(CollectionScene&, const Before&)> expected;
  std::function<void(CollectionScene&, const Before&)> after;
};

// The arguments follow the report's field order. Two neighbouring pairs share a type, so swapping
// floor_before with floor_after, or retained with deleted, would still compile.
CollectionReport report(std::optional<Digest> floor_before, std::optional<Digest> floor_after,
                        std::uint64_t epoch, std::uint64_t retained, std::uint64_t deleted,
                        bool deferred) {
  return CollectionReport{std::move(floor_before), std::move(floor_after), epoch, retained, deleted,
                          deferred};
}

const Case kCases[] = {
    {"an empty bucket", 0, {}, 3, false,
     [](CollectionScene&, const Before&) -> Expected { return CollectionReport{}; },
     [](CollectionScene& scene, const Before& was) {
       EXPECT_EQ(scene.head(), std::nullopt);
       EXPECT_EQ(scene.floor(), std::nullopt);
       // With no head there is nothing to hold a tenure on, so the collector must return without
       // attempting a swap.
       EXPECT_EQ(scene.scene.scripted->calls(Operation::HeadSwap), was.head_swaps);
     }},
    {"keep_last 0", 3, {}, 0, false,
     [](CollectionScene&, const Before&) -> Expected {
       return "ContractViolation: keep_last must be positive";
     },
     [](CollectionScene& scene, const Before& was) {
       // The argument is rejected before the bucket is read at all, which the unchanged count of
       // head readings shows.
       EXPECT_EQ(scene.scene.scripted->calls(Operation::HeadGet), was.head_gets);
       expect_untouched(scene, was);
     }},
    {"3 revisions, keep 5: the tenure only opens and closes", 3, {}, 5, false,
     [](CollectionScene&, const Before&) -> Expected {
       // Retained is 0 although three revisions stay: with fewer revisions than keep_last no floor
       // is chosen and no objects are counted. The epoch still goes from 0 to 1, because leaving a
       // tenure raises it.
       return report(std::nullopt, std::nullopt, 1, 0, 0, false);
     },
     expect_reopened},
    {"3 revisions, keep 5, the reopening swap refused", 3,
     [](CollectionScene& scene) {
       // The collection's first head swap enters the tenure and its second reopens the head, hence
       // + 2. Moving the head at that call makes the reopening swap expect bytes that are no
       // longer there, so it is refused.
       const std::size_t reopening = scene.scene.scripted->calls(Operation::HeadSwap) + 2;
       scene.scene.scripted->on_call(Operation::HeadSwap, reopening,
                                     testing::ScriptedBucketStorage::MoveCells{
                                         head_bytes(moved_head(scene, 7)), std::nullopt});
     },
     5, false,
     [](CollectionScene&, const Before&) -> Expected {
       // The epoch is 0 and the report is deferred because the collector did not reopen the head
       // itself; epoch 7 in the cell belongs to whoever moved it.
       return report(std::nullopt, std::nullopt, 0, 0, 0, true);
     },
     [](CollectionScene& scene, const Before& was) {
       EXPECT_EQ(scene.head()->epoch, 7u);
       EXPECT_EQ(scene.object_keys(), was.keys);
     }},
    {"5 revisions, keep 5: the floor becomes the first revision", 5, {}, 5, false,
     [](CollectionScene& scene, const Before& was) -> Expected {
       // Exactly keep_last revisions is enough to set a floor, in contrast to the case above with
       // 3 of 5. The oldest revision becomes the floor, and objects that no kept revision derives
       // are still deleted.
       const std::set<std::string> kept = scene.derived_keys(scene.revisions());
       return report(std::nullopt, scene.revisions()[0], 1, kept.size(),
                     was.keys.size() - kept.size(), false);
     },
     [](CollectionScene& scene, const Before&) {
       EXPECT_EQ(scene.object_keys(), scene.derived_keys(scene.revisions()));
       EXPECT_EQ(scene.floor(), scene.revisions()[0]);
       EXPECT_EQ(scene.head()->state, HeadState::Open);
     }},
    {"10 revisions, keep 3", 10, {}, 3, false,
     [](CollectionScene& scene, const Before& was) -> Expected {
       // Keeping 3 of 10 retains indices 7 to 9, so the floor is index 10 - 3 = 7. The floor
       // revision is itself retained, and its objects count among the kept ones.
       const std::set<std::string> kept = scene.derived_keys(last(scene, 3));
       return report(std::nullopt, scene.revisions()[7], 1, kept.size(),
                     was.keys.size() - kept.size(), false);
     },
     [](CollectionScene& scene, const Before&) {
       EXPECT_EQ(scene.object_keys(), scene.derived_keys(last(scene, 3)));
       EXPECT_EQ(scene.floor(), scene.revisions()[7]);
       EXPECT_EQ(scene.head(), (Head{scene.revisions()[9], 1, HeadState::Open,
                                     scene.head()->ancestry_proof}));
     }},
    {"a second run right after the first", 10,
     [](CollectionScene& scene) {
       // A fatal assertion in a lambda returns only from the lambda; the test body checks for it
       // after arranging and stops there.
       ASSERT_EQ(outcome(scene.collector().collect(3, false)), "ok");
     },
     3, false,
     [](CollectionScene& scene, const Before&) -> Expected {
       // The first run took the epoch from 0 to 1 and this one takes it to 2. The floor is already
       // at index 7, so it appears as both the old and the new floor, and nothing is left to
       // delete.
       return report(scene.revisions()[7], scene.revisions()[7], 2,
                     scene.derived_keys(last(scene, 3)).size(), 0, false);
     },
     [](CollectionScene& scene, const Before& was) {
       // A floor that is already where it belongs is not swapped again.
       EXPECT_EQ(scene.scene.scripted->calls(Operation::FloorSwap), was.floor_swaps);
       expect_reopened(scene, was);
     }},
    {"a cleaning head without recovery", 3,
     [](CollectionScene& scene) {
       const Head head = moved_head(scene, 4, HeadState::Cleaning);
       scene.scene.remote.set_head(head.revision, head.ancestry_proof, 4, HeadState::Cleaning);
     },
     1, false,
     [](CollectionScene&, const Before&) -> Expected {
       // The tenure may belong to a collector still at work, so without the recovery flag the call
       // only reports the epoch it found and defers.
       return report(std::nullopt, std::nullopt, 4, 0, 0, true);
     },
     expect_untouched},
    {"a cleaning head with recovery", 3,
     [](CollectionScene& scene) {
       const Head head = moved_head(scene, 4, HeadState::Cleaning);
       scene.scene.remote.set_head(head.revision, head.ancestry_proof, 4, HeadState::Cleaning);
     },
     1, true,
     [](CollectionScene&, const Before&) -> Expected {
       // A recovery only ends the tenure, raising epoch 4 to 5, and then defers. Although
       // keep_last is 1, it sets no floor and deletes nothing; collecting takes another call.
       return report(std::nullopt, std::nullopt, 5, 0, 0, true);
     },
     expect_reopened},
    {"a cleaning head one epoch below the limit, with recovery", 3,
     [](CollectionScene& scene) {
       const Head head = moved_head(scene, kMaxEpoch - 1, HeadState::Cleaning);
       scene.scene.remote.set_head(head.revision, head.ancestry_proof, head.epoch,
                                   HeadState::Cleaning);
     },
     1, true,
     [](CollectionScene&, const Before&) -> Expected {
       return report(std::nullopt, std::nullopt, kMaxEpoch, 0, 0, true);
     },
     expect_reopened},
    {"a cleaning head at the epoch limit, with recovery", 3,
     [](CollectionScene& scene) {
       const Head head = moved_head(scene, kMaxEpoch, HeadState::Cleaning);
       scene.scene.remote.set_head(head.revision, head.ancestry_proof, head.epoch,
                                   HeadState::Cleaning);
     },
     1, true,
     [](CollectionScene&, const Before&) -> Expected {
       return "Integrity: head epoch is exhausted";
     },
     [](CollectionScene& scene, const Before& was) {
       // The limit is checked before any swap, so the abandoned head stays in its cleaning state.
       EXPECT_EQ(scene.scene.scripted->calls(Operation::HeadSwap), was.head_swaps);
       expect_untouched(scene, was);
     }},
    {"an open head at the epoch limit", 3,
     [](CollectionScene& scene) {
       const Head head = moved_head(scene, kMaxEpoch);
       scene.scene.remote.set_head(head.revision, head.ancestry_proof, head.epoch);
     },
     1, false,
     [](CollectionScene&, const Before&) -> Expected {
       return "Integrity: head epoch is exhausted";
     },
     [](CollectionScene& scene, const Before& was) {
       // An open head at the limit must be refused before the tenure is entered: the tenure could
       // never be closed, since closing needs a higher epoch, and publication would stay blocked.
       EXPECT_EQ(scene.scene.scripted->calls(Operation::HeadSwap), was.head_swaps);
       expect_untouched(scene, was);
     }},
    {"an open head with recovery", 3, {}, 1, true,
     [](CollectionScene&, const Before&) -> Expected {
       // Asking for recovery never starts an ordinary collection. With no tenure to end, the call
       // defers at epoch 0 without a swap, though keep_last 1 would otherwise retire two of the
       // three revisions.
       return report(std::nullopt, std::nullopt, 0, 0, 0, true);
     },
     [](CollectionScene& scene, const Before& was) {
       EXPECT_EQ(scene.scene.scripted->calls(Operation::HeadSwap), was.head_swaps);
       expect_untouched(scene, was);
     }},
    {"cells that change between every reading", 3,
     [](CollectionScene& scene) {
       // Each of the next five head readings finds a new epoch, 1 to 5, so no two readings agree.
       // The numbering relies on the scene's own reads not counting as scripted head readings;
       // otherwise the snapshot would use some of them up.
       const std::size_t gets = scene.scene.scripted->calls(Operation::HeadGet);
       for (std::uint64_t reading = 1; reading <= 5; ++reading) {
         scene.scene.scripted->on_call(Operation::HeadGet, gets + reading,
                                       testing::ScriptedBucketStorage::MoveCells{
                                           head_bytes(moved_head(scene, reading)), std::nullopt});
       }
     },
     1, false,
     [](CollectionScene&, const Before&) -> Expected {
       return report(std::nullopt, std::nullopt, 5, 0, 0, true);
     },
     [](CollectionScene& scene, const Before& was) {
       // The collector gives up after five head readings instead of retrying without end. It
       // reports the last epoch it saw, 5, and enters no tenure on cells it could not read
       // consistently.
       EXPECT_EQ(scene.scene.scripted->calls(Operation::HeadGet) - was.head_gets, 5u);
       EXPECT_EQ(scene.scene.scripted->calls(Operation::HeadSwap), was.head_swaps);
       EXPECT_EQ(scene.head()->epoch, 5u);
       EXPECT_EQ(scene.object_keys(), was.keys);
     }},
    {"a publisher swapping the head before the tenure", 3,
     [](CollectionScene& scene) {
       const std::size_t next = scene.scene.scripted->calls(Operation::HeadSwap) + 1;
       // The publication runs inside the collector's entry swap, before that swap takes effect.
       // The head then no longer holds the bytes the collector read, so the entry is refused and
       // the collection defers without owning a tenure.
       scene.scene.scripted->on_call(Operation::HeadSwap, next,
                                     testing::ScriptedBucketStorage::Before{[&scene] {
                                       scene.publish(1);
                                     }});
     },
     1, false,
     [](CollectionScene&, const Before&) -> Expected {
       return report(std::nullopt, std::nullopt, 0, 0, 0, true);
     },
     [](CollectionScene& scene, const Before& was) {
       EXPECT_EQ(scene.head()->revision, scene.revisions()[3]);
       EXPECT_EQ(scene.head()->state, HeadState::Open);
       const std::set<std::string> keys = scene.object_keys();
       // The new publication adds keys of its own, so the check is that the old keys are still
       // present, not that the sets are equal.
       for (const std::string& key : was.keys) EXPECT_TRUE(keys.contains(key)) << key;
     }},
    {"a missing proof: the walk", 5,
     [](CollectionScene& scene) {
       scene.scene.remote.remove(remote::proof_key(*scene.head()->ancestry_proof));
     },
     2, false,
     [](CollectionScene& scene, const Before& was) -> Expected {
       // The proof was removed while arranging, so it is in neither the snapshot nor the kept set,
       // and the deleted count needs no correction. The result otherwise matches a collection with
       // a usable proof: keeping 2 of 5 puts the floor at index 3.
       const auto kept = without(scene.derived_keys(last(scene, 2)), head_proof_key(scene));
       return report(std::nullopt, scene.revisions()[3], 1, kept.size(),
                     was.keys.size() - kept.size(), false);
     },
     [](CollectionScene& scene, const Before&) {
       EXPECT_EQ(scene.object_keys(),
                 without(scene.derived_keys(last(scene, 2)), head_proof_key(scene)));
     }},
    {"a corrupt proof: the walk, and the proof deleted", 5,
     [](CollectionScene& scene) {
       scene.scene.remote.replace(remote::proof_key(*scene.head()->ancestry_proof),
                                  testing::bytes("{\"format\":2}"));
     },
     2, false,
     [](CollectionScene& scene, const Before& was) -> Expected {
       // Unlike the missing proof, the corrupt one is still among the snapshot's keys but not in
       // the kept set, so it counts as one of the deleted objects.
       const auto kept = without(scene.derived_keys(last(scene, 2)), head_proof_key(scene));
       return report(std::nullopt, scene.revisions()[3], 1, kept.size(),
                     was.keys.size() - kept.size(), false);
     },
     [](CollectionScene& scene, const Before&) {
       EXPECT_FALSE(scene.object_keys().contains(head_proof_key(scene)));
       EXPECT_EQ(scene.object_keys(),
                 without(scene.derived_keys(last(scene, 2)), head_proof_key(scene)));
     }},
    {"a missing revision below the head", 5,
     [](CollectionScene& scene) {
       // Index 2 lies just below the two revisions to be kept, yet its absence fails the
       // collection. With no floor set, the whole chain still counts as retained, and the failure
       // comes before anything is deleted.
       scene.scene.remote.remove(remote::revision_key(scene.revisions()[2]));
     },
     2, false,
     [](CollectionScene&, const Before&) -> Expected {
       return "Integrity: retained revision object is missing";
     },
     expect_reopened},
    {"a floor that is not an ancestor of the head", 3,
     [](CollectionScene& scene) {
       // This revision has no base and is not in the head's chain, so the floor names a real
       // object that walking down from the head cannot reach.
       const auto elsewhere = scene.scene.remote.upload_revision(std::nullopt, {random_page(77)}, {"x1"});
       scene.scene.remote.set_floor(elsewhere.revision);
     },
     1, false,
     [](CollectionScene&, const Before&) -> Expected {
       return "Integrity: remote floor is not an ancestor of head";
     },
     expect_reopened},
    {"the floor moved under a tenure still held", 10,
     [](CollectionScene& scene) {
       // Publications do not swap the floor, so the first such call is the collector's. It expects
       // no floor but finds index 5, and is refused.
       scene.scene.scripted->on_call(Operation::FloorSwap, 1,
                                     testing::ScriptedBucketStorage::MoveCells{
                                         std::nullopt, floor_bytes(scene.revisions()[5])});
     },
     3, false,
     [](CollectionScene& scene, const Before&) -> Expected {
       // Both floors are nullopt because the collector found none and set none; the other party's
       // floor is not reported as its own. The retained count was already worked out, nothing was
       // deleted, and epoch 1 shows that the head was still reopened.
       return report(std::nullopt, std::nullopt, 1, scene.derived_keys(last(scene, 3)).size(), 0,
                     true);
     },
     [](CollectionScene& scene, const Before& was) {
       EXPECT_EQ(scene.head(), (Head{scene.revisions()[9], 1, HeadState::Open,
                                     was.head->ancestry_proof}));
       EXPECT_EQ(scene.floor(), scene.revisions()[5]);
       EXPECT_EQ(scene.object_keys(), was.keys);
     }},
    {"the floor and the head moved under the tenure", 10,
     [](CollectionScene& scene) {
       scene.scene.scripted->on_call(Operation::FloorSwap, 1,
                                     testing::ScriptedBucketStorage::MoveCells{
                                         head_bytes(moved_head(scene, 6)),
                                         floor_bytes(scene.revisions()[5])});
     },
     3, false,
     [](CollectionScene& scene, const Before&) -> Expected {
       // With the head moved too, the tenure is lost, so there is nothing to reopen and the epoch
       // stays 0. The previous case, which still held its tenure, reports 1.
       return report(std::nullopt, std::nullopt, 0, scene.derived_keys(last(scene, 3)).size(), 0,
                     true);
     },
     [](CollectionScene& scene, const Before& was) {
       EXPECT_EQ(scene.head()->epoch, 6u);
       EXPECT_EQ(scene.floor(), scene.revisions()[5]);
       EXPECT_EQ(scene.object_keys(), was.keys);
     }},
    {"the head moved during deletion", 10,
     [](CollectionScene& scene) {
       // The moved head, open at epoch 1, equals what closing this tenure would have written. The
       // collector must still not take it for its own close, so the report says epoch 0 and
       // deferred.
       scene.scene.scripted->on_call(Operation::Remove, 1,
                                     testing::ScriptedBucketStorage::MoveCells{
                                         head_bytes(moved_head(scene, 1)), std::nullopt});
     },
     3, false,
     [](CollectionScene& scene, const Before& was) -> Expected {
       const std::set<std::string> kept = scene.derived_keys(last(scene, 3));
       // The case shows something only if more than one batch is due for deletion; otherwise the
       // deletion would finish before the lost tenure could stop it.
       EXPECT_GT(was.keys.size() - kept.size(), Collector::kDeletionBatch);
       return report(std::nullopt, scene.revisions()[7], 0, kept.size(), Collector::kDeletionBatch,
                     true);
     },
     [](CollectionScene& scene, const Before& was) {
       // The floor moves before the first deletion, so stopping partway leaves only leftovers
       // below the floor and no retained revision with missing objects. The batch under way is
       // finished, then no further one starts.
       EXPECT_EQ(scene.floor(), scene.revisions()[7]);
       EXPECT_EQ(scene.head()->epoch, 1u);
       EXPECT_EQ(scene.object_keys().size(), was.keys.size() - Collector::kDeletionBatch);
       EXPECT_EQ(scene.scene.scripted->calls(Operation::Remove), Collector::kDeletionBatch);
     }},
};

TEST(Collector, Collections) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CollectionScene scene;
    scene.publish(c.publications);
    if (c.arrange) c.arrange(scene);
    // Returning here ends the whole table, not just the case, since a scene that was not arranged
    // would make the expectations meaningless.
    if (::testing::Test::HasFatalFailure()) return;
    const Before was = before(scene);
    auto result = scene.collector().collect(c.keep_last, c.recover_abandoned);
    // Evaluated after the collection on purpose of the contract with the table: expectations may
    // read the final scene as well as the snapshot.
    const Expected expected = c.expected(scene, was);
    if (const auto* error = std::get_if<std::string>(&expected)) {
      EXPECT_EQ(outcome(result), *error);
    } else {
      // Fatal, because the next line dereferences the result, which an error does not allow.
      ASSERT_EQ(outcome(result), "ok");
      EXPECT_EQ(*result, std::get<CollectionReport>(expected));
    }
    c.after(scene, was);
  }
}

// After a collection, a reader still resolves every retained revision and fetches every piece,
// and the next publication extends the reopened head.
TEST(Collector, WhatACollectionKeepsStillReadsAndPublicationGoesOn) {
  CollectionScene scene;
  scene.publish(10);
  ASSERT_EQ(outcome(scene.collector().collect(3, false)), "ok");
  RemoteReader reader = RemoteReader::with_platform_reader(scene.scene.bucket,
                                                           SqliteEngineProfile::WalExclusiveV1,
                                                           std::nullopt, 4)
                            .value();
  auto history = reader.stabilize_retained_history();
  ASSERT_EQ(outcome(history), "ok");
  std::vector<Digest> chain;
  for (const auto& revision : history->history->revisions()) chain.push_back(revision->digest);
  // The reader lists history newest first, the reverse of the scene's order, and ends with the
  // floor revision.
  EXPECT_EQ(chain, (std::vector<Digest>{scene.revisions()[9], scene.revisions()[8],
                                        scene.revisions()[7]}));
  for (const Digest& revision : chain) {
    auto snapshot = reader.resolve_revision(revision);
    ASSERT_EQ(outcome(snapshot), "ok");
    for (std::size_t index = 0; index < (*snapshot)->piece_digests->size(); ++index) {
      EXPECT_EQ(outcome(reader.fetch_piece(revision, index, (*(*snapshot)->piece_digests)[index])),
                "ok");
    }
  }
  // Index 6 is the first revision below the floor at index 7. The reader reports it as retired
  // history, not as a missing object.
  EXPECT_EQ(outcome(reader.resolve_revision_lazily(scene.revisions()[6])),
            "HistoryRetired: revision is outside retained history: " +
                scene.revisions()[6].to_string());
  scene.publish(1);
  EXPECT_EQ(scene.head()->revision, scene.revisions()[10]);
  // The collection raised the epoch to 1 and the publication carried it over: only closing a
  // tenure raises it.
  EXPECT_EQ(scene.head()->epoch, 1u);
}

// A collection that runs whole between a publication's uploads and its head swap deletes what the
// publication uploaded; the raised epoch makes that swap fail, and the publication uploads its
// image again before it lands.
TEST(Collector, APublicationOverlappedByACollectionUploadsAgain) {
  CollectionScene scene;
  scene.publish(3);
  const PreparedSync prepared = scene.prepare_next();
  const std::size_t swaps = scene.scene.scripted->calls(Operation::HeadSwap);
  std::optional<Result<CollectionReport>> overlapped;
  // Only the publication's first head swap is hooked. The nested collection makes head swaps of
  // its own, but they come under later call numbers and do not set off the hook again.
  scene.scene.scripted->on_call(
      Operation::HeadSwap, swaps + 1, testing::ScriptedBucketStorage::Before{[&] {
        Collector collector(scene.scene.bucket, PlatformImmutableBatchReader::create(2).value());
        overlapped = collector.collect(1, false);
      }});
  // Counted after the preparation, so the difference below covers the two upload attempts alone.
  const std::size_t puts = scene.scene.scripted->calls(Operation::Put);
  auto result = scene.publish(prepared);
  ASSERT_EQ(outcome(result), "ok");
  ASSERT_TRUE(std::holds_alternative<PublishedSync>(*result));
  // The collection raised the epoch from 0 to 1, so epoch 1 shows that the landing swap was made
  // against the reopened head.
  EXPECT_EQ(std::get<PublishedSync>(*result).epoch, 1u);
  ASSERT_TRUE(overlapped.has_value());
  ASSERT_EQ(outcome(*overlapped), "ok");
  EXPECT_GT((*overlapped)->deleted_objects, 0u);
  // The first attempt put its new piece and four records; the second every piece of the image
  // and the records again.
  EXPECT_EQ(scene.scene.scripted->calls(Operation::Put) - puts, 5 + CollectionScene::kPages + 4);

  RemoteReader reader = RemoteReader::with_platform_reader(scene.scene.bucket,
                                                           SqliteEngineProfile::WalExclusiveV1,
                                                           std::nullopt, 4)
                            .value();
  auto head = reader.resolve_head();
  ASSERT_EQ(outcome(head), "ok");
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->head.revision, scene.revisions()[3]);
  const std::vector<Digest>& pieces = *(*head)->snapshot->piece_digests;
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    EXPECT_EQ(outcome(reader.fetch_piece(scene.revisions()[3], index, pieces[index])), "ok");
  }
  // Beyond the head, this checks that the new revision joins onto what the collection kept: its
  // parent, index 2, is the floor.
  EXPECT_EQ(outcome(reader.stabilize_retained_history()), "ok");
}

// A failure under the tenure reopens the head; only when every reopening swap fails is the
// tenure left for its owner to end later, named in the failure.
TEST(Collector, AFailedCollectionReopensTheHeadOrNamesTheTenureItLeft) {
  const QuillmereRuntimeError blip(ErrorKind::Unavailable, "bucket blip");
  struct ReopenCase {
    const char* name;
    // The first head swap enters the tenure and must succeed, so the scripted actions begin with
    // the second. Swaps past the end of the list run normally.
    std::vector<Script::Action> reopen_swaps;  // the actions of head swaps 2, 3, ...
    std::string error;
    std::size_t head_swaps;
    bool stranded;
  };
  const ReopenCase cases[] = {
      {"every reopen fails", {Script::Fail{blip}, Script::Fail{blip}, Script::Fail{blip}},
       "Integrity: retained revision object is missing; cleaning tenure reopen also failed: "
       "bucket blip",
       4, true},
      {"the second reopen succeeds", {Script::Fail{blip}},
       "Integrity: retained revision object is missing", 3, false},
      {"a failed reopen landed", {Script::LandThenFail{blip}},
       "Integrity: retained revision object is missing", 3, false},
  };
  for (const ReopenCase& c : cases) {
    SCOPED_TRACE(c.name);
    CollectionScene scene;
    scene.publish(5);
    // Removing a revision below the head makes the collection fail after it has entered the
    // tenure, which forces a reopening.
    scene.scene.remote.remove(remote::revision_key(scene.revisions()[1]));
    const std::size_t swaps = scene.scene.scripted->calls(Operation::HeadSwap);
    for (std::size_t i = 0; i < c.reopen_swaps.size(); ++i) {
      scene.scene.scripted->on_call(Operation::HeadSwap, swaps + 2 + i, c.reopen_swaps[i]);
    }
    const Head open = *scene.head();
    Collector collector = scene.collector();
    EXPECT_EQ(outcome(collector.collect(2, false)), c.error);
    // The count includes the entry: 1 + 3 refused reopenings make 4, while 1 + 1 failed + 1 more
    // make 3. That last attempt also happens when the failed one had landed, yet the epoch rises
    // only once.
    EXPECT_EQ(scene.scene.scripted->calls(Operation::HeadSwap) - swaps, c.head_swaps);
    if (c.stranded) {
      Head cleaning = open;
      cleaning.state = HeadState::Cleaning;
      // The same collector object has to be asked, since it is the one that remembers the tenure.
      // It keeps the exact head bytes because a later close must name them as the swap's expected
      // value. Entering does not raise the epoch, so only the state differs from the open head.
      ASSERT_TRUE(collector.unclosed_tenure().has_value());
      EXPECT_EQ(collector.unclosed_tenure()->head, cleaning);
      EXPECT_EQ(collector.unclosed_tenure()->bytes, head_bytes(cleaning));
      EXPECT_EQ(scene.head(), cleaning);
    } else {
      EXPECT_FALSE(collector.unclosed_tenure().has_value());
      EXPECT_EQ(scene.head(), (Head{open.revision, open.epoch + 1, HeadState::Open,
                                    open.ancestry_proof}));
    }
  }
}

// A swap into the tenure that fails may still have landed (a lost reply). Whenever the head then
// holds the cleaning bytes asked for, or cannot be read, the collector fails naming the recovery
// and reopens nothing, since another collector entering from the same open head writes the same
// bytes. Publication stays refused until a recovery reopens the head; then it goes on.
TEST(Collector, AFailedTenureEntryThatMayHaveLandedNamesTheRecovery) {
  const QuillmereRuntimeError blip(ErrorKind::Unavailable, "bucket blip");
  auto may_have_landed = [](const std::string& cause) {
    return "SyncDeferred: cleaning tenure entry may have landed although its head swap failed: " +
           cause +
           "; if no collector is running anywhere, reopen the head with a recover_abandoned "
           "collection";
  };
  struct EntryCase {
    const char* name;
    // Scripts the entry swap (the next head swap), given the cleaning head it will ask for; the
    // bucket the collector runs on.
    std::function<std::shared_ptr<BucketStorage>(CollectionScene&, const std::vector<std::uint8_t>&,
                                                 testing::FaultInjectingFileOperations&)>
        arrange;
    std::string error;
    bool left_cleaning;
  };
  auto on_entry = [](CollectionScene& scene, std::vector<Script::Action> actions) {
    const std::size_t entry = scene.scene.scripted->calls(Operation::HeadSwap) + 1;
    for (Script::Action& action : actions) {
      // Several actions can be queued on one call number and take effect in order, so a case can
      // first move the cells and then fail the same swap.
      scene.scene.scripted->on_call(Operation::HeadSwap, entry, std::move(action));
    }
    return std::shared_ptr<BucketStorage>(scene.scene.scripted);
  };
  const EntryCase cases[] = {
      {"the swap landed and its reply was lost",
       [&](CollectionScene& scene, const auto&, auto&) {
         return on_entry(scene, {Script::LandThenFail{blip}});
       },
       may_have_landed("bucket blip"), true},
      {"the directory bucket landed the swap and failed to flush cells/",
       [](CollectionScene& scene, const auto&, testing::FaultInjectingFileOperations& operations) {
         // The cell is already replaced when flushing its directory fails, so the swap reports an
         // error although the cleaning head is in place. This bucket opens the scene's own
         // directory, which lets the scene see the result.
         operations.inject({testing::FaultInjectingFileOperations::Call::Sync, "/bucket/cells"});
         return std::shared_ptr<BucketStorage>(
             FilesystemBucketStorage::open(scene.scene.directory.path() / "bucket", operations)
                 .value());
       },
       may_have_landed("bucket filesystem directory durability failed: Input/output error"), true},
      {"the swap failed while another collector entered from the same head",
       [&](CollectionScene& scene, const std::vector<std::uint8_t>& cleaning, auto&) {
         // The head ends up with exactly the bytes this collector asked for, though another one
         // wrote them. Reopening here would end that collector's tenure while it may be deleting.
         return on_entry(scene, {Script::MoveCells{cleaning, std::nullopt}, Script::Fail{blip}});
       },
       may_have_landed("bucket blip"), true},
      {"the swap failed and the head cannot be read again",
       [&](CollectionScene& scene, const auto&, auto&) {
         auto* scripted = scene.scene.scripted.get();
         return on_entry(scene, {Script::Before{[scripted, blip] {
                                   // The failing reading is numbered from inside the swap, so it
                                   // is the one right after it, however many readings came before.
                                   // The lambda holds a raw pointer; a shared one stored in the
                                   // script would make the storage own itself.
                                   scripted->on_call(Operation::HeadGet,
                                                     scripted->calls(Operation::HeadGet) + 1,
                                                     Script::Fail{blip});
                                 }},
                                 Script::Fail{blip}});
       },
       may_have_landed("bucket blip"), false},
      {"the swap failed and did not land",
       [&](CollectionScene& scene, const auto&, auto&) {
         // The head can be read again and still holds the open bytes, which proves the entry did
         // not land, so the plain cause is reported without the recovery advice.
         return on_entry(scene, {Script::Fail{blip}});
       },
       "Unavailable: bucket blip", false},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    CollectionScene scene;
    scene.publish(5);
    const Before was = before(scene);
    Head cleaning = *was.head;
    cleaning.state = HeadState::Cleaning;
    // Declared before the bucket so that it is destroyed after it; the injected fault is met
    // during the collection, long after the bucket was opened.
    testing::FaultInjectingFileOperations operations;
    const std::shared_ptr<BucketStorage> bucket = c.arrange(scene, head_bytes(cleaning), operations);
    Collector collector(bucket, PlatformImmutableBatchReader::create(2).value());
    EXPECT_EQ(outcome(collector.collect(2, false)), c.error);
    // No tenure is claimed even where the head is cleaning, since the collector cannot tell
    // whether it is the owner.
    EXPECT_FALSE(collector.unclosed_tenure().has_value());
    EXPECT_EQ(scene.head(), c.left_cleaning ? cleaning : *was.head);
    EXPECT_EQ(scene.floor(), was.floor);
    EXPECT_EQ(scene.object_keys(), was.keys);
    if (!c.left_cleaning) continue;

    // One prepared publication is tried twice: refused during the tenure, then accepted unchanged
    // after the recovery. A refusal therefore does not spoil the preparation.
    const PreparedSync next = scene.prepare_next();
    EXPECT_EQ(outcome(scene.publish(next)), "SyncDeferred: remote head is in a cleaning tenure");
    auto recovered = scene.collector().collect(2, true);
    ASSERT_EQ(outcome(recovered), "ok");
    EXPECT_EQ(*recovered, report(std::nullopt, std::nullopt, was.head->epoch + 1, 0, 0, true));
    expect_reopened(scene, was);
    ASSERT_EQ(outcome(scene.publish(next)), "ok");
    EXPECT_EQ(scene.head()->epoch, was.head->epoch + 1);
  }
}

TEST(Collector, ClosingATenureRaisesTheEpochUpToTheLimit) {
  CollectionScene scene;
  scene.publish(1);
  const Head open = *scene.head();
  struct EpochCase {
    std::uint64_t epoch;
    std::string result;
  };
  // The largest 64-bit value is included because adding 1 to it would wrap to 0; the limit check
  // has to come before the addition.
  for (const EpochCase& c : {EpochCase{0, "ok"}, EpochCase{kMaxEpoch - 1, "ok"},
                             EpochCase{kMaxEpoch, "Integrity: head epoch is exhausted"},
                             EpochCase{std::numeric_limits<std::uint64_t>::max(),
                                       "Integrity: head epoch is exhausted"}}) {
    SCOPED_TRACE(c.epoch);
    Head tenure = open;
    tenure.state = HeadState::Cleaning;
    tenure.epoch = c.epoch;
    const auto current = scene.head_bytes();
    // The bytes the swap expects and the tenure to close are separate arguments. Here the cell
    // holds an open head and the tenure is made up, which lets each epoch be tried without
    // entering a real tenure.
    auto closed = scene.collector().close_cleaning(*current, tenure);
    ASSERT_EQ(outcome(closed), c.result);
    if (!closed) continue;
    EXPECT_TRUE(closed->swapped);
    EXPECT_EQ(closed->epoch, c.epoch + 1);
    EXPECT_EQ(scene.head(), (Head{open.revision, c.epoch + 1, HeadState::Open,
                                  open.ancestry_proof}));
    // Expecting bytes the head no longer holds: refused, with the epoch it would have had.
    closed = scene.collector().close_cleaning(*current, tenure);
    ASSERT_EQ(outcome(closed), "ok");
    // Losing the swap is an ordinary result, not an error, so the caller has to look at swapped
    // before relying on the epoch.
    EXPECT_FALSE(closed->swapped);
    EXPECT_EQ(closed->epoch, c.epoch + 1);
  }
}

}  // namespace
}  // namespace quillmere::gc_test
