// The outbox holds no recipe once its commit's record is durable: the steps that need one (writing
// the revision record, the same-intent check of an append, sorting the outbox for a rebase,
// finishing a replay) read it back from the store, checked against the commit. A branch that reads
// them back must publish and match as commits holding them would, and a record changed in the
// store after its recipe was dropped is refused, never used.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "commit.hpp"
#include "publication_plan.hpp"
#include "rebase.hpp"
#include "rebase_fixtures.hpp"
#include "wire_records_recipe.hpp"
#include "wire_records_revision.hpp"

namespace quillmere::branch_outbox_recipes_test {
namespace {

using testing::branch_options;
using testing::expect_error;
using testing::images;
using testing::outbox_with_recipes;
using testing::recipe;
using testing::tx;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;
// Readers that find a bad record are expected to fail with this exact message, so the tests below
// check both the error kind and the text.
const std::string kDisagrees = "stored outbox commit disagrees with the branch";

const ExecutionObservation kStepOk{ExecutionPhase::Step, 0, 0, true, false, true};

// Recipes of every shape a record carries: plain, with bindings and several statements, checked
// with a context and settings.
std::vector<Recipe> varied_recipes() {
  // A checked recipe pairs its statements with outcomes by position: the INSERT has the observed
  // step and the COMMIT has the physical commit.
  Recipe checked = Recipe::checked("c",
                                   {Statement{"INSERT INTO t VALUES (?)", {'B', 'R', 'B', '1', 7}},
                                    Statement{"COMMIT", {}}},
                                   {StatementOutcome::observed(kStepOk),
                                    StatementOutcome::physical_commit()},
                                   "context of c")
                       .value();
  // The order is relied on below: append_all gives these recipes sequences 0, 1 and 2, and the
  // tests pick out "b" as index 1. The DELETE text holds a double quote and two backslashes, so a
  // writer that mishandled such characters would show up in the byte comparisons.
  return {recipe("a"),
          Recipe::create("b", {Statement{"UPDATE t SET x = ?", {1, 2, 3}},
                               Statement{"DELETE FROM t WHERE x = 'b\"\\\\'", {}}})
              .value(),
          std::move(checked).with_settings({"PRAGMA foreign_keys='1'"}).value()};
}

// The key is fixed: byte i is i * 7 + 1 cut to eight bits, giving 1, 8, 15 and so on. A run can
// therefore be repeated with the same key.
EncryptionKey test_key() {
  std::array<std::uint8_t, EncryptionKey::kBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return EncryptionKey(bytes);
}

// Adds appending and an empty piece source to the in-memory branch fixture. The inherited state is
// the store that branches open on, so a test that assigns a new state before open_ok starts from
// an empty store, and one that edits state->values changes records underneath an open branch.
class BranchOutboxRecipesTest : public testing::MemoryBranchTest {
 protected:
  // Recipe i writes page i with content 100 + i and leaves the database i + 1 pages long. For
  // varied_recipes, "b" therefore writes page 1 with content 101 at a page count of 2; the tests
  // that append "b" again repeat exactly these values, so a change here must be made there too.
  void append_all(LocalBranch& branch, const std::vector<Recipe>& recipes) {
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      auto appended = branch.append_commit(tx(recipes[i].transaction_id()), kWal, recipes[i],
                                           images({{i, 100 + i}}), i + 1);
      // A fatal assertion in a helper returns from the helper only. The calling test goes on, so
      // later failures there may just follow from this one.
      ASSERT_TRUE(appended.has_value()) << appended.error().debug_string();
    }
  }
  // The map is empty, so a publication that succeeds with this source took no piece from it.
  std::shared_ptr<PreparedPieceSource> source() {
    return std::make_shared<testing::MapPieceSource>(std::map<Digest, std::vector<std::uint8_t>>{});
  }
};

// Builds the key of an outbox record in state->values. Sequence and transaction identifier are
// both part of it, so they must match the append order: "b" is found under sequence 1.
std::string outbox_name(std::uint64_t sequence, std::string_view id) {
  return branch_state::transaction_record_name(branch_state::kOutbox.prefix, sequence, id).text();
}

// The plan the frozen prefix would give if its commits held their recipes.
Result<PublicationPlan> plan_of_held_commits(const LocalBranch& branch,
                                             const std::optional<EncryptionKey>& key) {
  // The branch must already have a frozen prefix, since the result is dereferenced unchecked; the
  // caller gets one by preparing a sync first.
  const FrozenPrefix& frozen = *branch.frozen_prefix();
  auto held = outbox_with_recipes(branch);
  if (!held) return std::unexpected(std::move(held).error());
  // Works on a copy, so the snapshot the branch froze keeps its own commits, without recipes,
  // while the copy gets the ones that hold them.
  PrefixSnapshot snapshot = frozen.snapshot;
  // The frozen commits are the front of the outbox, so the first commits.size() entries are their
  // counterparts; anything appended after the freeze is left out.
  snapshot.commits.assign(held->begin(), held->begin() + static_cast<std::ptrdiff_t>(
                                                             frozen.snapshot.commits.size()));
  // Identifier, manifest and client are the branch's own, so a difference between the two plans
  // can come only from where the recipes were taken, or from the sealing when a key is given.
  return publication::make_publication_plan(
      frozen.identifier, std::make_shared<const PrefixSnapshot>(std::move(snapshot)),
      frozen.manifest, branch.client_id().text(), kWal, key);
}

// Publishes the same three commits twice, once by the branch reading recipes back and once from
// commits that hold them, and compares the revision records. A plain record must match byte for
// byte, while a sealed one is compared after opening.
TEST_F(BranchOutboxRecipesTest, CommitsThatDroppedTheirRecipesPublishTheSameRecord) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    // A new store for each pass; otherwise the sealed pass would open on the commits and the
    // frozen prefix of the plain one.
    state = std::make_shared<testing::MemoryStorageState>();
    LocalBranchOptions options = branch_options();
    if (sealed) options.encryption_key = test_key();
    auto branch = open_ok(options);
    ASSERT_TRUE(branch);
    const std::vector<Recipe> recipes = varied_recipes();
    append_all(*branch, recipes);
    const std::span<const LocalCommit> outbox = branch->pending_commits().value();
    // Establishes the premise: if a commit still held its recipe here, the comparison below would
    // pass without anything being read back.
    for (const LocalCommit& commit : outbox) {
      EXPECT_FALSE(commit.holds_recipe());
    }

    auto prepared = branch->prepare_sync_with_piece_source(std::nullopt, source());
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_string();
    ASSERT_TRUE(prepared->has_value());
    // This is a reference into the plan reached through prepared, and it is used again after the
    // reopen below, so prepared has to stay alive until then.
    const wire::Bytes& written = (*prepared)->plan()->revision_bytes;
    auto held = plan_of_held_commits(*branch, options.encryption_key);
    ASSERT_TRUE(held.has_value()) << held.error().debug_string();

    auto decoded = wire_records::decode_revision(written);
    ASSERT_TRUE(decoded.has_value());
    // Stays empty in the plain pass, so the same call opens the recipes of both kinds of record.
    std::optional<wire::KeyView> key;
    if (options.encryption_key) key.emplace(*options.encryption_key);
    EXPECT_EQ(wire_records::open_revision_recipes(*decoded, key).value(), recipes);
    if (!sealed) {
      EXPECT_EQ(written, held->revision_bytes);
    } else {
      // Each sealing draws its own nonce: the same fields and the same recipes once opened.
      auto other = wire_records::decode_revision(held->revision_bytes).value();
      EXPECT_EQ(decoded->without_recipes(), other.without_recipes());
      EXPECT_EQ(wire_records::open_revision_recipes(other, key).value(), recipes);
    }

    // After a reopen the outbox is read from the store: the same record again.
    ASSERT_TRUE(branch->close());
    auto reopened = open_ok(options);
    ASSERT_TRUE(reopened);
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      const LocalCommit& commit = (*reopened->pending_commits())[i];
      EXPECT_FALSE(commit.holds_recipe());
      EXPECT_EQ(*reopened->read_recipe(commit).value(), recipes[i]);
    }
    auto again = reopened->prepare_sync_with_piece_source(std::nullopt, source());
    ASSERT_TRUE(again.has_value()) << again.error().debug_string();
    ASSERT_TRUE(again->has_value());
    if (!sealed) {
      EXPECT_EQ((*again)->plan()->revision_bytes, written);
    }
    // Checked in both passes, unlike the bytes: sealing again may change the record's bytes, but
    // the revision it publishes must be the same one after a reopen.
    EXPECT_EQ((*again)->plan()->revision, (*prepared)->plan()->revision);
  }
}

// Runs the same classification over commits that hold their recipes and over the branch's own,
// which need the reader, and demands the same outcome, whether that is a queue or an error. The
// expected value is computed, not written out, so the test checks agreement between the two paths.
TEST_F(BranchOutboxRecipesTest, SortingTheOutboxForARebaseMatchesCommitsThatHoldTheirRecipes) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const std::vector<Recipe> recipes = varied_recipes();
  append_all(*branch, recipes);
  const auto remote_entry = [](const Recipe& recipe) {
    return RemoteRecipeDigest{tx(recipe.transaction_id()), rebase::recipe_digest(recipe).value()};
  };

  struct Case {
    const char* name;
    std::vector<RemoteRecipeDigest> remote;
  };
  // The last case gives "b" the digest of other SQL text, so the identifier matches an outbox
  // commit while the recipe does not.
  const std::vector<Case> cases{
      {"nothing remote", {}},
      {"first and last published", {remote_entry(recipes[0]), remote_entry(recipes[2])}},
      {"one identifier used for another recipe", {remote_entry(recipe("b", "SELECT 2"))}},
  };
  const std::vector<LocalCommit> held = outbox_with_recipes(*branch).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = rebase::classify_replay_queue(held, c.remote);
    auto read_back = rebase::classify_replay_queue(*branch->pending_commits(), c.remote,
                                                   branch->recipe_reader());
    // Success must agree before either value is touched. When both fail, only kind and message can
    // be compared, and the loop moves on because there is no queue to read.
    ASSERT_EQ(read_back.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(read_back.error().kind(), expected.error().kind());
      EXPECT_EQ(read_back.error().message(), expected.error().message());
      continue;
    }
    EXPECT_EQ(read_back->queue, expected->queue);
    EXPECT_EQ(read_back->published, expected->published);
  }
  // Without a reader a dropped recipe cannot be obtained, so the call fails even though nothing
  // remote is given to compare with.
  expect_error(rebase::classify_replay_queue(*branch->pending_commits(), {}),
               ErrorKind::InternalFailure, "local commit recipe was dropped");
}

// Repeats the append of "b", first with the same recipe and then with another one under the same
// identifier. The commit in memory has no recipe, so telling the two apart depends on the stored
// record.
TEST_F(BranchOutboxRecipesTest, AppendingAgainComparesWithTheRecipeReadBack) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  append_all(*branch, varied_recipes());
  const std::size_t groups = state->groups.size();
  // The arguments repeat what append_all used for index 1. The result equals false only if the
  // call succeeded and reported that nothing new was appended; an error would not compare equal.
  EXPECT_EQ(branch->append_commit(tx("b"), kWal, varied_recipes()[1], images({{1, 101}}), 2),
            false);
  // The number of write groups is unchanged, so recognising the repeat wrote nothing.
  EXPECT_EQ(state->groups.size(), groups);
  // Images and page count are again those of the stored commit. Only the recipe differs, so the
  // collision shows that recipes are compared.
  expect_error(branch->append_commit(tx("b"), kWal, recipe("b"), images({{1, 101}}), 2),
               ErrorKind::IdentityCollision, "identity collision: b");
}

// Every step that reads a recipe back refuses a record that is no longer the one it was dropped
// from, and writes nothing.
TEST_F(BranchOutboxRecipesTest, ARecordChangedInTheStoreIsRefusedByEveryReader) {
  struct Damage {
    const char* name;
    std::function<void(std::map<std::string, std::vector<std::uint8_t>>&)> apply;
  };
  const std::vector<Damage> damages{
      {"another recipe in a well-formed record",
       [](auto& values) {
         // A reference into the store's map, so the assignment at the end replaces the stored
         // record in place.
         std::vector<std::uint8_t>& bytes = values.at(outbox_name(1, "b"));
         LocalCommit stored = commit::decode_local_commit(bytes).value();
         // Copies the other fields from the stored commit and changes only the SQL. The new record
         // decodes without error, so a reader that merely decoded it would accept the wrong
         // recipe.
         LocalCommit other = LocalCommit::create(stored.sequence(), "b", stored.profile(),
                                                 stored.previous_piece_count(),
                                                 stored.piece_count(), recipe("b", "SELECT 9"),
                                                 stored.after_images())
                                 .value();
         bytes = commit::encode_local_commit(other).value();
       }},
      {"a byte changed", [](auto& values) { values.at(outbox_name(1, "b"))[20] ^= 0x01; }},
      {"the record of another commit",
       [](auto& values) { values.at(outbox_name(1, "b")) = values.at(outbox_name(0, "a")); }},
      {"the record removed", [](auto& values) { values.erase(outbox_name(1, "b")); }},
  };
  using Reader = std::function<Status(LocalBranch&, std::shared_ptr<PreparedPieceSource>)>;
  // Wraps four calls with different result types into one signature that keeps only the error, so
  // one loop can run each of them against each kind of damage.
  const std::vector<std::pair<const char*, Reader>> readers{
      {"read_recipe",
       [](LocalBranch& branch, std::shared_ptr<PreparedPieceSource>) -> Status {
         auto read = branch.read_recipe((*branch.pending_commits())[1]);
         if (!read) return std::unexpected(std::move(read).error());
         return {};
       }},
      {"publication",
       [](LocalBranch& branch, std::shared_ptr<PreparedPieceSource> source) -> Status {
         auto prepared = branch.prepare_sync_with_piece_source(std::nullopt, std::move(source));
         if (!prepared) return std::unexpected(std::move(prepared).error());
         return {};
       }},
      {"append again",
       [](LocalBranch& branch, std::shared_ptr<PreparedPieceSource>) -> Status {
         // On an undamaged store this append would succeed and report false, so a failure here
         // comes from the record and not from a mismatch in the arguments.
         auto appended =
             branch.append_commit(tx("b"), kWal, varied_recipes()[1], images({{1, 101}}), 2);
         if (!appended) return std::unexpected(std::move(appended).error());
         return {};
       }},
      {"rebase sorting",
       [](LocalBranch& branch, std::shared_ptr<PreparedPieceSource>) -> Status {
         auto sorted = rebase::classify_replay_queue(*branch.pending_commits(), {},
                                                     branch.recipe_reader());
         if (!sorted) return std::unexpected(std::move(sorted).error());
         return {};
       }},
  };
  for (const Damage& damage : damages) {
    for (const auto& [reader_name, read] : readers) {
      SCOPED_TRACE(std::string(damage.name) + " / " + reader_name);
      state = std::make_shared<testing::MemoryStorageState>();
      auto branch = open_ok();
      ASSERT_TRUE(branch);
      append_all(*branch, varied_recipes());
      // The damage is done while the branch is open, after it dropped the recipes. The commits in
      // memory still describe the original records, which is what the changed bytes are checked
      // against.
      damage.apply(state->values);
      // Taken after the damage, so the later comparison shows only what the reader itself wrote.
      const auto values = state->values;
      expect_error(read(*branch, source()), ErrorKind::Integrity, kDisagrees);
      // The string_view makes this compare the text of the name; comparing two const char pointers
      // would compare addresses.
      if (std::string_view(reader_name) != "publication") {
        EXPECT_EQ(state->values, values);
      }
      // A record that is not read is not judged: the commit before it still reads back.
      EXPECT_EQ(*branch->read_recipe((*branch->pending_commits())[0]).value(), recipe("a"));
    }
  }
}

// A publication copies a dropped recipe's bytes out of its record instead of decoding it: the
// bytes are exactly those the recipe's writer gives, for every shape of recipe and commit.
TEST_F(BranchOutboxRecipesTest, TheBytesReadBackAreTheRecipesOwn) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  const std::vector<Recipe> recipes = varied_recipes();
  // Several after images, one, and none (a commit that only shrinks the database): the fields
  // before the recipe vary in length.
  const std::vector<std::pair<PageImages, std::uint64_t>> commits{
      {images({{0, 101}, {1, 102}, {2, 103}}), 3}, {images({{0, 100}}), 3}, {PageImages{}, 2}};
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    auto appended = branch->append_commit(tx(recipes[i].transaction_id()), kWal, recipes[i],
                                          commits[i].first, commits[i].second);
    ASSERT_TRUE(appended.has_value()) << appended.error().debug_string();
  }
  const std::span<const LocalCommit> outbox = branch->pending_commits().value();
  ASSERT_EQ(outbox.size(), recipes.size());
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    SCOPED_TRACE(recipes[i].transaction_id());
    wire::Bytes expected;
    wire_records::write_recipe(recipes[i], expected);
    const StoredRecipeBytes read = branch->read_recipe_bytes(outbox[i]).value();
    // The comparison covers length as well as content, so a slice that is one byte too long or too
    // short fails.
    EXPECT_TRUE(std::ranges::equal(read.bytes(), expected));
    // The same call must also work for a commit that still holds its recipe and give identical
    // bytes, so callers need not know which kind they have.
    const StoredRecipeBytes held = branch->read_recipe_bytes(outbox_with_recipes(*branch)->at(i))
                                       .value();
    EXPECT_TRUE(std::ranges::equal(held.bytes(), expected));
  }
}

// The digest a commit kept vouches for its record's bytes; the fields around the recipe must
// still be the commit's own. A record whose digest matches but that describes another commit
// (here: a commit kept with the digest of a record written for other fields) is refused by both
// readers, whatever the recipe slice in it holds.
TEST_F(BranchOutboxRecipesTest, ARecordOfOtherFieldsIsRefusedEvenUnderItsOwnDigest) {
  // Encodes a valid record for "b" with chosen fields replaced. Both piece counts come from the
  // stored commit, so a case differs from the kept commit only in what it passes.
  const auto rewritten = [](const LocalCommit& stored, std::uint64_t sequence,
                            std::vector<AfterImage> after_images, SqliteEngineProfile profile,
                            Recipe recipe) {
    // Copied before the call because the recipe is moved in the same argument list, where the
    // order of evaluation is not fixed.
    std::string id = recipe.transaction_id();
    return commit::encode_local_commit(
               LocalCommit::create(sequence, std::move(id), profile,
                                   stored.previous_piece_count(), stored.piece_count(),
                                   std::move(recipe), std::move(after_images))
                   .value())
        .value();
  };
  struct Case {
    const char* name;
    std::function<wire::Bytes(const LocalCommit& stored)> record;
  };
  const std::vector<Case> cases{
      {"another after image",
       [&](const LocalCommit& stored) {
         // Same page 1, but with the digest of content 7 where the kept commit has that of content
         // 101.
         return rewritten(stored, stored.sequence(), {{1, testing::page_digest(7)}}, kWal,
                          varied_recipes()[1]);
       }},
      {"another sequence",
       [&](const LocalCommit& stored) {
         // The stored sequence is 1, so this record claims 6 while still lying under the name for
         // sequence 1.
         return rewritten(stored, stored.sequence() + 5, stored.after_images(), kWal,
                          varied_recipes()[1]);
       }},
      {"another profile",
       [&](const LocalCommit& stored) {
         return rewritten(stored, stored.sequence(), stored.after_images(),
                          SqliteEngineProfile::RollbackV1, varied_recipes()[1]);
       }},
      {"a checked recipe where a plain one was",
       [&](const LocalCommit& stored) {
         // Keeps the identifier "b", so the transaction still matches and the difference lies in
         // the kind of recipe and its contents.
         Recipe checked =
             Recipe::checked("b",
                             {Statement{"INSERT INTO t VALUES (?)", {'B', 'R', 'B', '1', 7}},
                              Statement{"COMMIT", {}}},
                             {StatementOutcome::observed(kStepOk),
                              StatementOutcome::physical_commit()},
                             "context of b")
                 .value();
         return rewritten(stored, stored.sequence(), stored.after_images(), kWal,
                          std::move(checked));
       }},
      {"the fields kept, the recipe slice another transaction's",
       [&](const LocalCommit& stored) {
         // Starts from an unchanged record, then swaps the recipe's bytes directly. Going through
         // rewritten with another recipe would change the commit's identifier as well, since it is
         // taken from the recipe.
         wire::Bytes bytes = rewritten(stored, stored.sequence(), stored.after_images(), kWal,
                                       varied_recipes()[1]);
         wire::Bytes own, other;
         wire_records::write_recipe(varied_recipes()[1], own);
         wire_records::write_recipe(
             Recipe::create("q", varied_recipes()[1].statements()).value(), other);
         // The recipe's encoding appears verbatim inside the record, so searching for it finds the
         // slice to cut. The erase relies on that match being found.
         const auto at = std::ranges::search(bytes, own).begin();
         bytes.erase(at, at + static_cast<std::ptrdiff_t>(own.size()));
         bytes.insert(bytes.begin() + (at - bytes.begin()), other.begin(), other.end());
         return bytes;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<testing::MemoryStorageState>();
    auto branch = open_ok();
    ASSERT_TRUE(branch);
    append_all(*branch, varied_recipes());
    const LocalCommit& kept = (*branch->pending_commits())[1];
    std::vector<std::uint8_t>& stored = state->values.at(outbox_name(1, "b"));
    stored = c.record(commit::decode_local_commit(stored).value());
    // Gives the kept commit the digest of the replaced record, so a digest check passes and only
    // the comparison of the remaining contents can refuse it. With the original digest, these
    // cases would fail earlier and test nothing new.
    const LocalCommit vouched =
        kept.without_recipe(Digest::of(std::span<const std::uint8_t>(stored)));
    expect_error(branch->read_recipe_bytes(vouched), ErrorKind::Integrity, kDisagrees);
    expect_error(branch->read_recipe(vouched), ErrorKind::Integrity, kDisagrees);
  }
}

// Fixes what a commit without its recipe can still do: it validates, keeps the record digest and
// compares by it, but it can neither hand out a recipe nor be encoded.
TEST_F(BranchOutboxRecipesTest, LocalCommitEqualityAndEncodingOfADroppedRecipe) {
  const LocalCommit held =
      LocalCommit::create(0, "a", kWal, 0, 1, recipe("a"), {{0, testing::page_digest(1)}}).value();
  const Digest digest = Digest::of(std::span<const std::uint8_t>(
      commit::encode_local_commit(held).value()));
  const Digest other_digest = testing::page_digest(9);
  // Returns a separate commit; held keeps its recipe, as the next check confirms, and is used
  // again in the cases below.
  const LocalCommit dropped = held.without_recipe(digest);
  EXPECT_TRUE(held.holds_recipe());
  EXPECT_FALSE(dropped.holds_recipe());
  EXPECT_EQ(dropped.record_digest(), digest);
  EXPECT_TRUE(dropped.validate().has_value());
  // Asking a dropped commit for its recipe throws instead of returning an error value, so callers
  // must check holds_recipe or go through a reader.
  EXPECT_THROW((void)dropped.recipe(), std::logic_error);

  struct Case {
    const char* name;
    LocalCommit left;
    LocalCommit right;
    bool equal;
  };
  // Two dropped commits are equal only when their record digests agree. A held commit and a
  // dropped one are unequal even when the digest is that of the held commit's own record, so code
  // that compares commits must bring both to the same form first.
  const std::vector<Case> cases{
      {"both hold the same recipe", held, held, true},
      {"both dropped from one record", dropped, held.without_recipe(digest), true},
      {"dropped from different records", dropped, held.without_recipe(other_digest), false},
      {"one holds, one dropped", held, dropped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.left == c.right, c.equal);
    // Checked in both directions because the mixed case has a different kind of commit on each
    // side.
    EXPECT_EQ(c.right == c.left, c.equal);
  }
  // Encoding needs the recipe, so a dropped commit is refused instead of producing a record with
  // the recipe left out.
  auto encoded = commit::encode_local_commit(dropped);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().display(), "invalid wire record: local commit recipe was dropped");
}

}  // namespace
}  // namespace quillmere::branch_outbox_recipes_test
