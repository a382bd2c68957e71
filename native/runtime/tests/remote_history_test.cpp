/*
 * Checks a cache that keeps one verified remote history with its decoded recipes, and the ancestry
 * walk of the histories themselves. Revisions are made in memory and strung newest first into a
 * history; the matching cell observation is derived from it, and both are installed together with
 * the set of retained digests. A publication is first prepared against the observed base cells and
 * then committed, and the cache may have changed in between. The resulting state is compared as a
 * short text from describe(), which also reveals combinations that should not occur. The path
 * tests at the end need no cache.
 */
#include "remote_history.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "record_fixtures.hpp"

namespace quillmere::remote_history_test {
namespace {

using quillmere::testing::outcome;
using quillmere::testing::TempDirectory;
using record_fixtures::digest_of_char;
using record_fixtures::plain_recipe;
using record_fixtures::statement;
using remote::CellObservation;

const EncryptionKey kKey(std::array<std::uint8_t, 32>{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                      23, 24, 25, 26, 27, 28, 29, 30, 31, 32});

// A revision record of an empty image with one plain recipe per transaction ID, named by the
// digest of its encoding.
SharedRemoteRevision revision(std::optional<Digest> parent, std::vector<std::string> ids,
                              std::optional<EncryptionKey> key = std::nullopt) {
  std::vector<Recipe> recipes;
  // The recipes differ in their transaction ID alone, so revisions with equal parents and equal ID
  // lists have equal content.
  for (const std::string& id : ids) recipes.push_back(plain_recipe(id, {statement("SELECT 1")}));
  std::optional<wire::KeyView> view;
  if (key) view = wire::KeyView(*key);
  Revision record = wire_records::make_revision(std::move(parent), {}, "client",
                                                SqliteEngineProfile::WalExclusiveV1, 1,
                                                std::move(recipes), {}, view)
                        .value();
  // The digest has to be taken before the record is moved into the result on the next line.
  const Digest digest = Digest::of(wire_records::encode_revision(record).value());
  return std::make_shared<const RemoteRevision>(RemoteRevision{std::move(record), digest});
}

// The same record under a name of the test's choosing (histories trust their caller's chain).
SharedRemoteRevision renamed(const SharedRemoteRevision& original, const Digest& digest) {
  return std::make_shared<const RemoteRevision>(RemoteRevision{original->revision, digest});
}

CellObservation cells(std::optional<Digest> head, std::uint64_t epoch = 1,
                      std::optional<Digest> floor = std::nullopt,
                      HeadState state = HeadState::Open) {
  // Head and head bytes are set together, or both stay absent, and the same goes for the floor.
  // `cells({})` therefore describes a bucket without a head; a test that wants the decoded and
  // encoded forms to disagree changes one of them afterwards.
  CellObservation observation;
  if (head) {
    observation.head = Head{*head, epoch, state, std::nullopt};
    observation.head_bytes = wire_records::encode_head(*observation.head).value();
  }
  if (floor) {
    observation.floor = floor;
    observation.floor_bytes = wire::Bytes(floor->text().begin(), floor->text().end());
  }
  return observation;
}

// A history of `chain` (newest first) for cells naming its first revision and, when asked, its
// last as floor.
SharedRemoteHistory history_of(std::vector<SharedRemoteRevision> chain, bool floored = false,
                               std::uint64_t epoch = 1) {
  // The set folds equal IDs into one, so a chain that repeats a transaction still makes a history
  // here, and the repetition is left for path() to find.
  std::set<std::string> ids;
  for (const auto& entry : chain) {
    for (const auto& id : entry->revision.transaction_ids()) ids.insert(id);
  }
  std::optional<Digest> floor;
  if (floored) floor = chain.back()->digest;
  // Floor and head digests are read before the chain is moved on the next line. The chain must not
  // be empty, as front() and back() need an element.
  const CellObservation observation = cells(chain.front()->digest, epoch, floor);
  return RemoteHistory::create(observation, std::move(chain), std::move(ids)).value();
}

// A null history gives the empty set, the interval that goes with a headless observation.
std::set<Digest> interval(const SharedRemoteHistory& history) {
  std::set<Digest> digests;
  if (history) {
    for (const auto& entry : history->revisions()) digests.insert(entry->digest);
  }
  return digests;
}

// Copies the bytes that the history was created from instead of encoding the head again, so the
// result agrees byte for byte with the cells the history was installed for.
CellObservation observation_of(const SharedRemoteHistory& history) {
  CellObservation observation;
  observation.head = history->head();
  observation.head_bytes = history->head_bytes();
  observation.floor = history->floor();
  observation.floor_bytes = history->floor_bytes();
  return observation;
}

// "empty", "headless", or "verified {head 4} e{epoch} n{revisions}", then " recipes {n}".
std::string describe(const RetainedHistoryCache& cache) {
  // The lock is held until the text is complete, so the parts belong to one state. A caller must
  // not hold the cache's lock itself.
  auto locked = cache.lock();
  if (!locked) return outcome(locked.error());
  const RetainedHistoryState& state = locked->state();
  std::string text;
  // "broken" stands for states that contradict themselves: a history or revisions without an
  // observation, a headless observation with a history, or a head whose history is absent or
  // differs in size from the revision map. Since no table expects that word, each comparison with
  // describe() also checks these rules.
  if (!state.observation) {
    text = state.history || !state.revisions.empty() ? "broken" : "empty";
  } else if (!state.observation->head) {
    text = state.history ? "broken" : "headless";
  } else if (!state.history || state.revisions.size() != state.history->revisions().size()) {
    text = "broken";
  } else {
    // Four digits of the digest are enough to tell the few test revisions apart. The history of b,
    // a and g at epoch 1 reads as "verified", b's first four digits, "e1 n3", and then the recipe
    // count.
    text = fmt::format("verified {} e{} n{}", state.history->head().revision.text().substr(0, 4),
                       state.history->head().epoch, state.revisions.size());
  }
  return text + fmt::format(" recipes {}", state.recipes.size());
}

// A cache over a directory bucket, with the chain g <- a <- b and c, a child of b. Revisions are
// built the same way in every world, so their digests agree between worlds.
struct CacheWorld {
  // The initialisers rely on the order in which the members are declared: the directory exists
  // before the bucket is opened in it, and the bucket before the cache that uses it.
  CacheWorld()
      : storage_(quillmere::testing::open_bucket(directory_.path() / "bucket")),
        cache_(RetainedHistoryCache::create(storage_, SqliteEngineProfile::WalExclusiveV1,
                                            std::nullopt)) {}

  // An ASSERT in a helper returns from the helper alone; the calling test goes on with the failure
  // recorded.
  void install(const SharedRemoteHistory& history) {
    ASSERT_EQ(outcome(cache_.install(observation_of(history), history, interval(history))), "ok");
  }
  void install_headless() { ASSERT_EQ(outcome(cache_.install(cells({}), nullptr, {})), "ok"); }
  // Memoises the recipes of every revision given.
  void memoise(const std::vector<SharedRemoteRevision>& revisions) {
    for (const auto& entry : revisions) ASSERT_EQ(outcome(cache_.recipes(*entry)), "ok");
  }

  TempDirectory directory_;
  std::shared_ptr<BucketStorage> storage_;
  RetainedHistoryCache cache_;
  // Each revision needs the digest of the one before it, and the history needs three of them, so
  // these declarations cannot be reordered.
  SharedRemoteRevision g_ = revision(std::nullopt, {"g"});
  SharedRemoteRevision a_ = revision(g_->digest, {"a"});
  SharedRemoteRevision b_ = revision(a_->digest, {"b"});
  SharedRemoteRevision c_ = revision(b_->digest, {"c"});
  SharedRemoteHistory ab_ = history_of({b_, a_, g_});
};

// The world is a base class here so that tests can use its members directly, and a type of its own
// so that tables can build a separate one for each row.
class RetainedHistoryCacheTest : public ::testing::Test, public CacheWorld {};

TEST_F(RetainedHistoryCacheTest, VerifiedComparesCellBytesOnly) {
  // A cache that knows nothing does not match even an observation without a head. Only after a
  // headless install does the same observation match, and then with a null history, so callers
  // must look at `matched` and not at the pointer.
  EXPECT_FALSE(cache_.verified(cells({})).value().matched);
  install_headless();
  auto headless = cache_.verified(cells({})).value();
  EXPECT_TRUE(headless.matched);
  EXPECT_EQ(headless.history, nullptr);

  install(ab_);
  auto same = cache_.verified(observation_of(ab_)).value();
  EXPECT_TRUE(same.matched);
  // This compares pointers: the cache hands out the installed history itself, not an equal copy.
  EXPECT_EQ(same.history, ab_);

  // The same head decoded, one byte apart: a trailing space is not canonical, but only bytes count.
  CellObservation spaced = observation_of(ab_);
  spaced.head_bytes->push_back(' ');
  EXPECT_FALSE(cache_.verified(spaced).value().matched);
  // The three observations differ from the installed cells in one respect each: another epoch, a
  // floor where there was none, and no head at all.
  EXPECT_FALSE(cache_.verified(cells(b_->digest, 2)).value().matched);
  EXPECT_FALSE(cache_.verified(cells(b_->digest, 1, g_->digest)).value().matched);
  EXPECT_FALSE(cache_.verified(cells({})).value().matched);
}

TEST_F(RetainedHistoryCacheTest, TransitionsFollowTheirTable) {
  using Setup = std::function<void(CacheWorld&)>;
  using Event = std::function<void(CacheWorld&)>;
  const Setup empty = [](auto&) {};
  // Recipes can be memoised while no revision is retained. The memo of a shows later which
  // transitions keep recipes and which drop them.
  const Setup headless = [](auto& t) {
    t.install_headless();
    t.memoise({t.a_});
  };
  const Setup verified = [](auto& t) {
    t.install(t.ab_);
    t.memoise({t.a_, t.b_});
  };
  const Event install_history = [](auto& t) { t.install(history_of({t.c_, t.b_, t.a_, t.g_})); };
  const Event install_headless = [](auto& t) { t.install_headless(); };
  const Event invalidate = [](auto& t) { ASSERT_EQ(outcome(t.cache_.invalidate()), "ok"); };
  // The base names a at epoch 7, which neither setup has installed. Preparing then succeeds
  // without a promotion and forgets the observation and the history, but the memoised recipes
  // stay: two after the verified setup, one after the headless one.
  const Event prepare_out_of_date = [](auto& t) {
    auto prepared = t.cache_.prepare_publication(cells(t.a_->digest, 7), cells(t.c_->digest, 7),
                                                 t.c_);
    ASSERT_EQ(outcome(prepared), "ok");
    EXPECT_FALSE(prepared->has_value());
  };
  // The regular course: the base equals the cached cells and c is a child of the cached head. The
  // three revisions become four, and the recipes of a and b remain.
  const Event commit_for_base = [](auto& t) {
    auto prepared = t.cache_.prepare_publication(observation_of(t.ab_), cells(t.c_->digest), t.c_);
    ASSERT_TRUE(prepared.has_value() && prepared->has_value()) << outcome(prepared);
    ASSERT_EQ(outcome(t.cache_.commit_publication(*prepared)), "ok");
  };
  const Event commit_unequal_revision = [](auto& t) {
    // A promotion naming the retained revision a's digest with another record.
    PreparedHistoryPromotion promotion{observation_of(t.ab_), cells(t.a_->digest, 2),
                                       renamed(t.c_, t.a_->digest), t.ab_};
    ASSERT_EQ(outcome(t.cache_.commit_publication(promotion)), "ok");
  };
  const Event commit_for_other_cells = [](auto& t) {
    // The promotion was made for a history that ends at a, while the cache is at b or empty. The
    // commit reports success and leaves either state as it was.
    const SharedRemoteHistory other = history_of({t.a_, t.g_});
    PreparedHistoryPromotion promotion{observation_of(other), cells(t.c_->digest),
                                       t.c_, history_of({t.c_, t.b_, t.a_, t.g_})};
    ASSERT_EQ(outcome(t.cache_.commit_publication(promotion)), "ok");
  };
  const Event commit_nothing = [](auto& t) {
    ASSERT_EQ(outcome(t.cache_.commit_publication(std::nullopt)), "ok");
  };

  // The digests come from the fixture's own world, yet they fit the fresh worlds below because
  // equal revisions have equal digests.
  const std::string b = std::string(b_->digest.text().substr(0, 4));
  const std::string c = std::string(c_->digest.text().substr(0, 4));
  // An install keeps just the recipes of revisions in the new history. After the headless setup
  // the memo of a survives, as a is among c, b, a and g, which gives "n4 recipes 1"; a headless
  // install retains no revision and so leaves none.
  const struct {
    const char* name;
    Setup setup;
    Event event;
    std::string after;
  } cases[] = {
      {"empty, install", empty, install_history, "verified " + c + " e1 n4 recipes 0"},
      {"headless, install", headless, install_history, "verified " + c + " e1 n4 recipes 1"},
      {"verified, install keeps retained recipes", verified, install_history,
       "verified " + c + " e1 n4 recipes 2"},
      {"verified, install headless drops recipes", verified, install_headless, "headless recipes 0"},
      {"empty, install headless", empty, install_headless, "headless recipes 0"},
      {"verified, invalidate", verified, invalidate, "empty recipes 0"},
      {"headless, invalidate", headless, invalidate, "empty recipes 0"},
      {"verified, out-of-date preparation", verified, prepare_out_of_date, "empty recipes 2"},
      {"headless, out-of-date preparation", headless, prepare_out_of_date, "empty recipes 1"},
      {"verified, commit for its base", verified, commit_for_base,
       "verified " + c + " e1 n4 recipes 2"},
      {"verified, commit of an unequal revision", verified, commit_unequal_revision,
       "empty recipes 0"},
      {"verified, commit for other cells", verified, commit_for_other_cells,
       "verified " + b + " e1 n3 recipes 2"},
      {"empty, commit for other cells", empty, commit_for_other_cells, "empty recipes 0"},
      {"verified, no promotion", verified, commit_nothing, "verified " + b + " e1 n3 recipes 2"},
  };
  for (const auto& c_case : cases) {
    SCOPED_TRACE(c_case.name);
    // Each row gets its own directory, bucket and cache, so no state passes from one row to the
    // next.
    CacheWorld fresh;
    c_case.setup(fresh);
    c_case.event(fresh);
    EXPECT_EQ(describe(fresh.cache_), c_case.after);
  }
}

TEST_F(RetainedHistoryCacheTest, RefusedInstallsChangeNothing) {
  install(ab_);
  memoise({a_});
  const std::string before = describe(cache_);
  // The interval must hold exactly the digests of the history's revisions; one too few and one too
  // many are refused alike.
  std::set<Digest> lacking = interval(ab_);
  lacking.erase(a_->digest);
  std::set<Digest> extra = interval(ab_);
  extra.insert(c_->digest);
  const struct {
    const char* name;
    CellObservation observation;
    SharedRemoteHistory history;
    std::set<Digest> interval;
    std::string result;
  } cases[] = {
      {"interval lacks a digest", observation_of(ab_), ab_, lacking,
       "InternalFailure: verified history cache interval is inconsistent"},
      {"interval has an extra digest", observation_of(ab_), ab_, extra,
       "InternalFailure: verified history cache interval is inconsistent"},
      {"history for a headless bucket", cells({}), ab_, interval(ab_),
       "InternalFailure: verified history disagrees with its cell observation"},
      {"head without history", observation_of(ab_), nullptr, {},
       "InternalFailure: verified history disagrees with its cell observation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(cache_.install(c.observation, c.history, c.interval)), c.result);
    // One cache serves all the rows, which works only because a refused install leaves the
    // observation, the history and the memo of a in place.
    EXPECT_EQ(describe(cache_), before);
  }
}

TEST_F(RetainedHistoryCacheTest, CommitAfterANewerInstallKeepsTheNewerHistory) {
  install(ab_);
  auto prepared = cache_.prepare_publication(observation_of(ab_), cells(c_->digest), c_);
  ASSERT_TRUE(prepared.has_value() && prepared->has_value()) << outcome(prepared);
  // Another user of the cache verified newer cells meanwhile.
  const SharedRemoteHistory newer = history_of({c_, b_, a_, g_}, false, 5);
  install(newer);
  ASSERT_EQ(outcome(cache_.commit_publication(*prepared)), "ok");
  auto verification = cache_.verified(observation_of(newer)).value();
  EXPECT_TRUE(verification.matched);
  // Pointer equality tells the installed history from the one inside the promotion, which holds
  // the same four revisions.
  EXPECT_EQ(verification.history, newer);
}

TEST_F(RetainedHistoryCacheTest, PreparedPublicationsExtendTheCachedHistoryByOneRevision) {
  // Genesis on a bucket verified empty.
  install_headless();
  // On a bucket known to be headless the first revision becomes a history of one, without any
  // parent to look up.
  auto genesis = cache_.prepare_publication(cells({}), cells(g_->digest), g_);
  ASSERT_TRUE(genesis.has_value() && genesis->has_value()) << outcome(genesis);
  ASSERT_EQ((*genesis)->history->revisions().size(), 1u);
  EXPECT_EQ((*genesis)->history->revisions()[0], g_);
  EXPECT_EQ(describe(cache_), "headless recipes 0") << "preparing changes nothing";
  ASSERT_EQ(outcome(cache_.commit_publication(*genesis)), "ok");

  // A child, with the floor kept.
  const SharedRemoteHistory floored = history_of({b_, a_}, true);
  // The oldest revision kept is a, although its parent g exists. The floor names a, and the
  // published cells must repeat that floor for the preparation to go through.
  install(floored);
  CellObservation published = cells(c_->digest, 1, a_->digest);
  auto child = cache_.prepare_publication(observation_of(floored), published, c_);
  ASSERT_TRUE(child.has_value() && child->has_value()) << outcome(child);
  const RemoteHistory& extended = *(*child)->history;
  // The new revision goes in front, giving c, b, a, and its transaction ID joins those already
  // known. Head and floor bytes are those of the published cells.
  ASSERT_EQ(extended.revisions().size(), 3u);
  EXPECT_EQ(extended.revisions()[0], c_);
  EXPECT_EQ(extended.revisions()[2], a_);
  EXPECT_EQ(extended.transaction_ids(), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(extended.floor_bytes(), published.floor_bytes);
  EXPECT_EQ(extended.head_bytes(), *published.head_bytes);
}

TEST_F(RetainedHistoryCacheTest, PreparationRefusalsChangeNothing) {
  // Three revisions with one flaw each: a child publication without a parent, a child of b that
  // brings back transaction a, and a first publication that names a parent.
  const SharedRemoteRevision orphan = revision(std::nullopt, {"orphan"});
  const SharedRemoteRevision repeats = revision(b_->digest, {"x", "a"});
  const SharedRemoteRevision genesis_with_parent = revision(digest_of_char('9'), {"h"});
  // `base_override` is read only in the headless row; the other rows take their base from the
  // installed history, so the empty value there has no effect.
  const struct {
    const char* name;
    bool headless;
    CellObservation base_override;
    CellObservation published;
    SharedRemoteRevision revision;
    std::string result;
  } cases[] = {
      {"floor changed", false, {}, cells(c_->digest, 1, g_->digest), c_,
       "Integrity: publication changed the retention floor"},
      {"genesis with a parent", true, cells({}), cells(genesis_with_parent->digest),
       genesis_with_parent, "Integrity: genesis publication has an invalid parent"},
      {"child without a parent", false, {}, cells(orphan->digest), orphan,
       "Integrity: child publication has no retained parent"},
      {"no head after the swap", false, {}, cells({}), c_,
       "Integrity: publication replacement has no head"},
      {"cleaning head", false, {}, cells(c_->digest, 1, std::nullopt, HeadState::Cleaning), c_,
       "Integrity: publication replacement does not name the prepared revision"},
      {"head names another revision", false, {}, cells(a_->digest), c_,
       "Integrity: publication replacement does not name the prepared revision"},
      {"repeated transaction", false, {}, cells(repeats->digest), repeats,
       "Integrity: published revision repeats a transaction ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheWorld fresh;
    if (c.headless) {
      fresh.install_headless();
    } else {
      fresh.install(fresh.ab_);
    }
    // The fixture's revisions are rebuilt identically, so the case's records name them too.
    const std::string before = describe(fresh.cache_);
    // The base matches the cached cells in every row. That matters, because a base that does not
    // match gives success without a promotion, and the refusal under test would not appear.
    const CellObservation base = c.headless ? c.base_override : observation_of(fresh.ab_);
    EXPECT_EQ(outcome(fresh.cache_.prepare_publication(base, c.published, c.revision)), c.result);
    EXPECT_EQ(describe(fresh.cache_), before);
  }

  // A revision cached under the published digest with another record.
  install(ab_);
  // The cells name b's digest, so the head check passes, and the conflict shows only against the b
  // already retained. Preparing reports this as an error and does not hide it, whereas a commit
  // with the same kind of conflict empties the cache and succeeds.
  const SharedRemoteRevision impostor = renamed(c_, b_->digest);
  EXPECT_EQ(outcome(cache_.prepare_publication(observation_of(ab_), cells(b_->digest, 2), impostor)),
            "Integrity: authenticated revision cache disagrees with itself");
}

TEST_F(RetainedHistoryCacheTest, PreparationOnStaleCachesGivesNoPromotionAndResets) {
  // A sibling of b: its parent a is retained but is not the cached head, so the cached history
  // cannot be extended by it.
  const SharedRemoteRevision side = revision(a_->digest, {"side"});
  const struct {
    const char* name;
    bool install_first;
    CellObservation base;
    SharedRemoteRevision revision;
  } cases[] = {
      {"empty cache", false, observation_of(ab_), c_},
      {"cache for other head bytes", true, cells(b_->digest, 9), c_},
      {"parent is not the cached head", true, observation_of(ab_), side},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheWorld fresh;
    if (c.install_first) {
      fresh.install(fresh.ab_);
      fresh.memoise({fresh.a_});
    }
    // The published cells do name the revision, so nothing is refused. A stale cache is no error:
    // the caller gets success without a promotion and must not take the missing value for a
    // failure.
    auto prepared = fresh.cache_.prepare_publication(c.base, cells(c.revision->digest), c.revision);
    ASSERT_EQ(outcome(prepared), "ok");
    EXPECT_FALSE(prepared->has_value());
    // The reset forgets the history but not the recipes, so the memo of a is still counted where
    // one was made.
    EXPECT_EQ(describe(fresh.cache_), c.install_first ? "empty recipes 1" : "empty recipes 0");
  }
}

TEST_F(RetainedHistoryCacheTest, RecipesAreDecodedOncePerRevisionAndPrunedByInstall) {
  install(ab_);
  auto first = cache_.recipes(*a_).value();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].transaction_id(), "a");
  EXPECT_EQ(cache_.recipes(*a_).value(), first) << "the memo is shared, not decoded again";
  // A revision outside the installed history is memoised as well; it stays until an install prunes
  // it.
  auto outside = cache_.recipes(*c_).value();
  auto retained = cache_.recipes(*b_).value();

  // The new history holds b and a. Their memos survive as the same objects, while the one of c
  // goes.
  install(history_of({b_, a_}, true));
  EXPECT_EQ(cache_.recipes(*a_).value(), first);
  EXPECT_EQ(cache_.recipes(*b_).value(), retained);
  // `outside` still owns the old list, so a new one cannot land at the same address and the
  // comparison of pointers is reliable.
  EXPECT_NE(cache_.recipes(*c_).value(), outside) << "pruned by the install, decoded again";

  // Sealed recipes open only with the cache's key.
  const SharedRemoteRevision sealed = revision(std::nullopt, {"s"}, kKey);
  EXPECT_EQ(outcome(cache_.recipes(*sealed)), "KeyRequired: piece encryption key is required");
  // The second cache shares the bucket but has its own memo, so nothing decoded by one is found in
  // the other.
  const RetainedHistoryCache keyed =
      RetainedHistoryCache::create(storage_, SqliteEngineProfile::WalExclusiveV1, kKey);
  auto opened = keyed.recipes(*sealed);
  ASSERT_EQ(outcome(opened), "ok");
  EXPECT_EQ((**opened)[0].transaction_id(), "s");
  // The key works both ways: a cache that has one refuses a revision whose recipes are not
  // encrypted, just as a cache without one refuses sealed recipes.
  EXPECT_EQ(outcome(keyed.recipes(*a_)),
            "WrongKeyOrCorrupt: configured encryption key disagrees with plaintext revision");
}

TEST_F(RetainedHistoryCacheTest, RecipesOfAHeaderAreReadFromTheBucketOnce) {
  // As the bucket readers hold revisions: the header, the recipes left in the bucket.
  const auto header_of = [&](const SharedRemoteRevision& full) {
    return std::make_shared<const RemoteRevision>(
        RemoteRevision{full->revision.without_recipes(), full->digest});
  };
  const auto upload = [&](const SharedRemoteRevision& full) {
    // The object is stored under the digest of its own encoding, which the cache checks when it
    // reads the recipes back.
    ASSERT_TRUE(storage_->put(remote::revision_key(full->digest),
                              wire_records::encode_revision(full->revision).value()));
  };
  const SharedRemoteRevision plain = revision(std::nullopt, {"p1", "p2"});
  upload(plain);
  auto read = cache_.recipes(*header_of(plain));
  ASSERT_EQ(outcome(read), "ok");
  EXPECT_EQ(**read, *plain->revision.recipes().plain_recipes());
  // With the object removed, a second read would fail, so an answer after this can only come from
  // the memo.
  ASSERT_TRUE(storage_->remove(remote::revision_key(plain->digest)));
  EXPECT_EQ(cache_.recipes(*header_of(plain)).value(), *read) << "memoised, not read again";

  const SharedRemoteRevision sealed = revision(std::nullopt, {"s"}, kKey);
  upload(sealed);
  const RetainedHistoryCache keyed =
      RetainedHistoryCache::create(storage_, SqliteEngineProfile::WalExclusiveV1, kKey);
  auto opened = keyed.recipes(*header_of(sealed));
  ASSERT_EQ(outcome(opened), "ok");
  EXPECT_EQ((**opened)[0].transaction_id(), "s");

  // A revision gone from the bucket, or other bytes under its name, memoise nothing.
  const SharedRemoteRevision missing = revision(std::nullopt, {"m"});
  // Nothing was uploaded under this digest, so the read fails. The second request below gets a
  // different error, which shows that the bucket was asked again and that the failure was not
  // remembered.
  EXPECT_EQ(cache_.recipes(*header_of(missing)).error().kind(), ErrorKind::Missing);
  const SharedRemoteRevision other = revision(std::nullopt, {"o"});
  ASSERT_TRUE(storage_->put(remote::revision_key(missing->digest),
                            wire_records::encode_revision(other->revision).value()));
  EXPECT_EQ(outcome(cache_.recipes(*header_of(missing))),
            "Integrity: content-addressed object digest disagrees with its name");
}

TEST_F(RetainedHistoryCacheTest, MatchesNeedTheSameStorageInstanceProfileAndKey) {
  // Opened over the same directory, this is still another instance: the cache goes by the identity
  // of the storage object, not by the place it points to.
  auto second = quillmere::testing::open_bucket(directory_.path() / "bucket");
  EncryptionKey other = kKey;
  // Flips a single bit of the last byte, 32 to 33, so a comparison of only part of the key would
  // be found out.
  other[31] ^= 1;
  const RetainedHistoryCache keyed =
      RetainedHistoryCache::create(storage_, SqliteEngineProfile::WalExclusiveV1, kKey);
  EXPECT_TRUE(cache_.matches(storage_, SqliteEngineProfile::WalExclusiveV1, std::nullopt));
  EXPECT_FALSE(cache_.matches(second, SqliteEngineProfile::WalExclusiveV1, std::nullopt));
  EXPECT_FALSE(cache_.matches(storage_, SqliteEngineProfile::RollbackV1, std::nullopt));
  EXPECT_FALSE(cache_.matches(storage_, SqliteEngineProfile::WalExclusiveV1, kKey));
  EXPECT_TRUE(keyed.matches(storage_, SqliteEngineProfile::WalExclusiveV1, kKey));
  EXPECT_FALSE(keyed.matches(storage_, SqliteEngineProfile::WalExclusiveV1, other));
  EXPECT_FALSE(keyed.matches(storage_, SqliteEngineProfile::WalExclusiveV1, std::nullopt));
}

TEST_F(RetainedHistoryCacheTest, APoisonedLockFailsEveryOperationButMatches) {
  install(ab_);
  // The exception leaves the block while the lock is held, and unwinding destroys the guard. This
  // is what poisons the lock; an ordinary end of the scope does not.
  try {
    auto locked = cache_.lock().value();
    locked.state().revisions.clear();  // half-changed when the holder failed
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "Unavailable: retained-history cache lock is poisoned";
  EXPECT_EQ(outcome(cache_.get(a_->digest)), poisoned);
  EXPECT_EQ(outcome(cache_.verified(observation_of(ab_))), poisoned);
  EXPECT_EQ(outcome(cache_.install(cells({}), nullptr, {})), poisoned);
  EXPECT_EQ(outcome(cache_.invalidate()), poisoned);
  EXPECT_EQ(outcome(cache_.recipes(*a_)), poisoned);
  EXPECT_EQ(outcome(cache_.prepare_publication(observation_of(ab_), cells(c_->digest), c_)),
            poisoned);
  // The content of the promotion plays no part, as the poisoned lock is reported whatever is
  // passed.
  EXPECT_EQ(outcome(cache_.commit_publication(PreparedHistoryPromotion{
                observation_of(ab_), cells(c_->digest), c_, ab_})),
            poisoned);
  EXPECT_EQ(outcome(cache_.lock()), poisoned);
  // The storage, profile and key can still be compared after the retained state has become
  // unusable.
  EXPECT_TRUE(cache_.matches(storage_, SqliteEngineProfile::WalExclusiveV1, std::nullopt));
}

// ---- Paths -------------------------------------------------------------------------------------

TEST(RemoteHistoryTest, NewRequiresAHead) {
  EXPECT_EQ(outcome(RemoteHistory::create(cells({}), {}, {})),
            "InternalFailure: retained history has no encoded head");
  // An observation carries the head both decoded and as bytes, and a history needs both. Dropping
  // one at a time shows which is reported; with both absent, the missing bytes are named.
  CellObservation decoded_only = cells(digest_of_char('a'));
  decoded_only.head_bytes.reset();
  EXPECT_EQ(outcome(RemoteHistory::create(decoded_only, {}, {})),
            "InternalFailure: retained history has no encoded head");
  CellObservation bytes_only = cells(digest_of_char('a'));
  bytes_only.head.reset();
  EXPECT_EQ(outcome(RemoteHistory::create(bytes_only, {}, {})),
            "InternalFailure: retained history has no decoded head");
}

TEST(RemoteHistoryTest, PathRunsFromAfterTheBaseToTheTarget) {
  const SharedRemoteRevision g = revision(std::nullopt, {"g"});
  const SharedRemoteRevision a = revision(g->digest, {"a"});
  const SharedRemoteRevision b = revision(a->digest, {"b"});
  const SharedRemoteRevision c = revision(b->digest, {"c"});
  // Side and b are both children of a. The walk follows parents from the target, so from c it goes
  // to b, a and g and never meets side, even when side is in the retained list.
  const SharedRemoteRevision side = revision(a->digest, {"side"});
  const SharedRemoteRevision again = revision(b->digest, {"b"});
  // Two revisions naming each other: only a fabricated chain can do it.
  const SharedRemoteRevision x = renamed(revision(digest_of_char('2'), {"x"}), digest_of_char('1'));
  const SharedRemoteRevision y = renamed(revision(digest_of_char('1'), {"y"}), digest_of_char('2'));

  const SharedRemoteHistory whole = history_of({c, b, a, g});
  const SharedRemoteHistory with_side = history_of({c, b, side, a, g});
  const SharedRemoteHistory floored = history_of({c, b, a}, true);
  // Here the floor is g, which has no parent, so nothing lies before it and a walk without a base
  // may still start at the beginning.
  const SharedRemoteHistory floored_at_genesis = history_of({c, b, a, g}, true);
  // Without b the parent of c cannot be found, and the walk stops before it reaches the base.
  const SharedRemoteHistory gap = history_of({c, a, g});
  const SharedRemoteHistory repeat = history_of({again, b, a, g});
  const SharedRemoteHistory cycle = history_of({x, y});

  const auto names = [&](const std::vector<SharedRemoteRevision>& path) {
    std::string text;
    for (const auto& entry : path) {
      // Entries are recognised by pointer, so the text also shows that path() returns the
      // revisions of the history and not copies; anything else becomes "?".
      text += entry == g ? "g" : entry == a ? "a" : entry == b ? "b" : entry == c ? "c" : "?";
    }
    return "[" + text + "]";
  };
  // The base is left out and the target included, oldest first: base a and target c give "[bc]",
  // and no base gives "[gabc]". With base c and target a the walk goes down from a to g and never
  // meets c, so it fails as not descended, although both are retained.
  const struct {
    const char* name;
    SharedRemoteHistory history;
    std::optional<Digest> base;
    Digest target;
    std::string result;
  } cases[] = {
      {"base equal to target", whole, c->digest, c->digest, "[]"},
      {"no base, no floor", whole, std::nullopt, c->digest, "[gabc]"},
      {"no base, target inside", whole, std::nullopt, b->digest, "[gab]"},
      {"base below target", whole, a->digest, c->digest, "[bc]"},
      {"no base under a floor", floored, std::nullopt, c->digest,
       "HistoryRetired: rebase base precedes the retained floor"},
      {"no base, floor at the first revision", floored_at_genesis, std::nullopt, c->digest,
       "[gabc]"},
      {"base under a floor", floored, a->digest, c->digest, "[bc]"},
      {"target not retained", floored, a->digest, digest_of_char('f'),
       "HistoryRetired: rebase base or target is outside retained history"},
      {"base not retained", floored, g->digest, c->digest,
       "HistoryRetired: rebase base or target is outside retained history"},
      {"base on a side branch", with_side, side->digest, c->digest,
       "Integrity: remote target is not descended from local base"},
      {"base above target", whole, c->digest, a->digest,
       "Integrity: remote target is not descended from local base"},
      {"chain leaves the retained revisions", gap, g->digest, c->digest,
       "Integrity: remote target is not descended from local base"},
      {"repeated transaction", repeat, std::nullopt, again->digest,
       "Integrity: remote revision ancestry repeats a transaction ID"},
  };
  for (const auto& c_case : cases) {
    SCOPED_TRACE(c_case.name);
    auto path = c_case.history->path(c_case.base, c_case.target);
    EXPECT_EQ(path ? names(*path) : outcome(path.error()), c_case.result);
  }
  // Without a base the walk from y meets x, then y again.
  EXPECT_EQ(outcome(cycle->path(std::nullopt, y->digest)),
            "Integrity: remote revision ancestry contains a cycle");
}

}  // namespace
}  // namespace quillmere::remote_history_test
