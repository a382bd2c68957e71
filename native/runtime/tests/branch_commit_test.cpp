// The commit path of the branch: one-phase appends of the WAL profile, prepare, promote and abort
// of the rollback profile, the lock-byte page, the budget and what a commit keeps protected.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "commit.hpp"

namespace quillmere::branch_commit_test {
namespace {

using testing::branch_options;
using testing::expect_error;
using testing::images;
using testing::page;
using testing::page_digest;
using testing::recipe;
using testing::tx;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr auto kRollback = SqliteEngineProfile::RollbackV1;

// One profile's way of committing a transaction: append, or prepare and promote.
struct CommitForm {
  std::string name;
  SqliteEngineProfile profile;
  // Answers true for a new commit and false when the same intent is already there. The arguments
  // are the transaction's identifier, its recipe, the changed pages by index and the page count
  // after the commit.
  std::function<Result<bool>(LocalBranch&, const std::string&, Recipe, PageImages, std::uint64_t)>
      commit;
};

// Tests that loop over this list check that both profiles keep the same rules, whichever way they
// reach the commit.
const std::vector<CommitForm>& commit_forms() {
  static const std::vector<CommitForm> forms = {
      {"append", kWal,
       [](LocalBranch& branch, const std::string& id, Recipe r, PageImages pages,
          std::uint64_t count) {
         return branch.append_commit(tx(id), kWal, std::move(r), std::move(pages), count);
       }},
      {"prepare and promote", kRollback,
       [](LocalBranch& branch, const std::string& id, Recipe r, PageImages pages,
          std::uint64_t count) -> Result<bool> {
         auto prepared = branch.prepare_commit(tx(id), kRollback, std::move(r), std::move(pages),
                                               count);
         // A refusal, or false for an intent that is already prepared, ends here without a
         // promotion.
         if (!prepared || !*prepared) return prepared;
         // The empty list means that no auxiliary records are deleted along with the promotion.
         auto promoted = branch.promote_prepared(tx(id), {});
         if (!promoted) return std::unexpected(std::move(promoted).error());
         // The promoted commit is dropped so that both forms have the same result type; tests read
         // it from the pending commits instead.
         return true;
       }},
  };
  return forms;
}

using BranchCommitTest = testing::MemoryBranchTest;

TEST_F(BranchCommitTest, AppendWritesPiecesOutboxRecordAndClockInOneGroupThatSurvivesReopen) {
  {
    auto branch = open_ok();
    ASSERT_TRUE(branch);
    // Comparing with true rules out both an error and the answer false. `ASSERT_TRUE` on the
    // result alone, as used elsewhere here, only rules out an error.
    ASSERT_EQ(branch->append_commit(tx("a"), kWal, recipe("a"), images({{0, 1}, {1, 2}}), 2), true);
    // Opening an empty store writes the first group, so the whole commit, pieces included, has to
    // fit in the second one.
    ASSERT_EQ(state->group_ids(), (std::vector<std::string>{"branch-init-v1", "txn:a"}));
    std::vector<Digest> digests = {page_digest(1), page_digest(2)};
    // Pieces are written in the order of their digests, not of their page indexes.
    std::sort(digests.begin(), digests.end());
    const std::vector<LocalOperation>& operations = state->groups.back().operations;
    // Two pieces, the outbox record and the clock. In one group they are stored together or not at
    // all, so a record cannot name a piece that was not written.
    ASSERT_EQ(operations.size(), 4u);
    EXPECT_EQ(std::get<LocalOperation::Put>(operations[0].operation).name,
              branch_state::piece_name(digests[0]));
    EXPECT_EQ(std::get<LocalOperation::Put>(operations[1].operation).name,
              branch_state::piece_name(digests[1]));
    EXPECT_EQ(std::get<LocalOperation::Put>(operations[2].operation).name,
              branch_state::transaction_record_name(branch_state::kOutbox.prefix, 0, "a"));
    // The commit took sequence 0, so the next is 1. The operation number stays at 0 because the
    // group of an append is named after its transaction.
    EXPECT_EQ(state->text("branch/clock"), R"({"format":1,"next_commit":1,"next_operation":0})");
    EXPECT_EQ(*branch->read_piece(1), page(2));
  }
  // The first branch went away with its scope, so everything checked from here on was read back
  // from the stored records.
  auto reopened = open_ok();
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->pending_commits()->size(), 1u);
  const LocalCommit& commit = reopened->pending_commits()->front();
  EXPECT_EQ(commit.transaction_id(), "a");
  EXPECT_EQ(commit.sequence(), 0u);
  EXPECT_EQ(commit.previous_piece_count(), 0u);
  EXPECT_EQ(commit.piece_count(), 2u);
  EXPECT_EQ(*reopened->read_piece(0), page(1));
  EXPECT_EQ(*reopened->read_piece(1), page(2));
}

TEST_F(BranchCommitTest, AppendingATransactionAgainAnswersFalseOnlyForTheSameIntent) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  ASSERT_EQ(branch->append_commit(tx("a"), kWal, recipe("a"), images({{0, 1}}), 1), true);
  const std::size_t groups = state->groups.size();
  struct Case {
    std::string name;
    Recipe recipe;
    PageImages pages;
    std::uint64_t count;
    bool same;
  };
  // The recipe, the pages and the page count all belong to the intent. The row with another size
  // also brings page 1, because a grown database needs an image for each new page.
  const std::vector<Case> cases = {
      {"same intent", recipe("a"), images({{0, 1}}), 1, true},
      {"other recipe", recipe("a", "INSERT INTO t VALUES (2)"), images({{0, 1}}), 1, false},
      {"other page", recipe("a"), images({{0, 2}}), 1, false},
      {"other size", recipe("a"), images({{0, 1}, {1, 1}}), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = branch->append_commit(tx("a"), kWal, c.recipe, c.pages, c.count);
    if (c.same) {
      ASSERT_TRUE(again.has_value()) << again.error().debug_string();
      // False tells a caller that repeats a commit, for example after losing the first answer,
      // that it is already stored.
      EXPECT_FALSE(*again);
    } else {
      expect_error(again, ErrorKind::IdentityCollision, "identity collision: a");
    }
    // Neither answer may write a group or add a second pending commit.
    EXPECT_EQ(state->groups.size(), groups);
    EXPECT_EQ(branch->pending_commits()->size(), 1u);
  }
}

// A caller that has hashed its pages (the WAL capture) hands the digests over; the group, the
// record and the commit are those of an append that hashes every page itself, also when the
// digests cover only some pages or the branch adds the lock-byte page.
TEST_F(BranchCommitTest, AnAppendGivenItsPagesDigestsStoresWhatOneThatHashesThemStores) {
  // Pages are 64 KiB, so the one at 1 GiB has index 2^30 / 65,536 = 16,384. The images run from
  // 16,380 to 16,389 without it, nine in all, and the branch has to supply the tenth.
  PageImages grown;
  for (std::uint64_t index = 16380; index < 16390; ++index) {
    if (index != kLockBytePageIndex) grown.emplace(index, page(index));
  }
  struct Case {
    const char* name;
    std::uint64_t base_pages;  // of a base held only remotely
    PageImages pages;
    std::uint64_t count;
    std::vector<std::uint64_t> known;  // the pages whose digests are handed over
  };
  const std::vector<Case> cases = {
      {"every page", 0, images({{0, 1}, {1, 2}, {2, 3}}), 3, {0, 1, 2}},
      {"some pages", 0, images({{0, 1}, {1, 2}, {2, 3}}), 3, {1}},
      {"two pages with the same bytes", 0, images({{0, 5}, {1, 5}}), 2, {0, 1}},
      {"past the lock-byte page, which the branch adds", 16380, grown, 16390,
       {16380, 16383, 16385, 16389}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using Stored = std::pair<testing::MemoryStorageState::Group, std::vector<AfterImage>>;
    // Each call starts from a store of its own, so both commits get the same sequence and group
    // name and can be compared whole. The checks inside are `EXPECT` because a fatal assertion
    // cannot be used in a function that returns a value.
    const auto committed = [&](const PageDigests& digests) -> std::optional<Stored> {
      state = std::make_shared<testing::MemoryStorageState>();
      if (c.base_pages > 0) {
        // This first open only creates the branch's records and is closed at once, so that the
        // base is written while no branch is open and the next open reads it.
        EXPECT_TRUE(open().has_value());
        write_base(page_digest(999), std::vector<Digest>(c.base_pages, page_digest(7)));
      }
      auto branch = open_ok();
      if (!branch) return std::nullopt;
      auto appended = branch->append_commit(tx("a"), kWal,
                                            std::make_shared<const Recipe>(recipe("a")), c.pages,
                                            c.count, digests);
      EXPECT_TRUE(appended.has_value()) << appended.error().debug_string();
      if (!appended || !*appended) return std::nullopt;
      return Stored(state->groups.back(), branch->pending_commits()->back().after_images());
    };
    PageDigests digests;
    for (std::uint64_t index : c.known) {
      // The digests are taken from the very pages handed over, so they are right by construction;
      // the test does not cover a digest that disagrees with its page.
      digests.emplace_back(index, Digest::of(c.pages.at(index)));
    }
    // With no digests given, the branch hashes every page itself, which makes this the reference.
    const auto hashed = committed({});
    const auto given = committed(digests);
    ASSERT_TRUE(hashed && given);
    EXPECT_EQ(given->first.id, hashed->first.id);
    // The operations hold the pieces, the record and the clock, so a page left out, stored twice
    // or named by another digest would show here.
    EXPECT_EQ(given->first.operations, hashed->first.operations);
    EXPECT_EQ(given->second, hashed->second);
  }
}

TEST_F(BranchCommitTest, PagesWithTheSameBytesShareOnePiece) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  ASSERT_TRUE(branch->append_commit(tx("a"), kWal, recipe("a"), images({{0, 5}, {1, 5}}), 2));
  const LocalCommit& commit = branch->pending_commits()->front();
  EXPECT_EQ(commit.after_images(),
            (std::vector<AfterImage>{{0, page_digest(5)}, {1, page_digest(5)}}));
  EXPECT_EQ(state->groups.back().operations.size(), 3u);  // one piece, the record, the clock
  // Two indexes use the piece, but it takes up one page of the budget, not two.
  EXPECT_EQ(branch->status()->resident_bytes, kDatabasePageBytes);
}

// SQLite never writes the page at 1 GiB. A database growing past it gets a zero-filled one in both
// profiles; one already larger, or a commit that brings the page itself, is left as it is.
TEST_F(BranchCommitTest, GrowthAcrossTheLockBytePageAddsAZeroFilledPageInBothProfiles) {
  // An all-zero page has a digest like any other, which is how the added page is recognised in the
  // commit's images.
  const Digest zero = Digest::of(PageBytes(kDatabasePageBytes, 0));
  struct Case {
    std::string name;
    std::uint64_t base_pages;
    std::uint64_t first_written;
    bool brings_its_own;
    bool zero_added;
  };
  // The page has index 16,384. A base of 16,384 pages ends just before it, so growing to 16,400
  // crosses it, as does growing from 16,000. A base of 16,390 already contains it, and nothing is
  // added.
  const std::vector<Case> cases = {
      {"from exactly 16,384 pages", 16384, 16385, false, true},
      {"from below", 16000, 16000, false, true},
      {"with its own page", 16384, 16384, true, false},
      {"already larger", 16390, 16390, false, false},
  };
  for (const CommitForm& form : commit_forms()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(form.name + ", " + c.name);
      state = std::make_shared<testing::MemoryStorageState>();
      // Opened once to create the records of this profile, then closed before the base is written;
      // the open below reads that base.
      ASSERT_TRUE(open(branch_options(form.profile)).has_value());
      // A base held only remotely: its pages need not be local.
      write_base(page_digest(999), std::vector<Digest>(c.base_pages, page_digest(7)));
      auto branch = open_ok(branch_options(form.profile));
      ASSERT_TRUE(branch);
      PageImages grown;
      for (std::uint64_t index = c.first_written; index < 16400; ++index) {
        grown.emplace(index, page(index));
      }
      if (c.brings_its_own) {
        // Bytes other than zero, so that overwriting the caller's page with the added one would be
        // noticed.
        grown[kLockBytePageIndex] = page(42);
      } else {
        grown.erase(kLockBytePageIndex);  // as SQLite, which never writes it
      }

      auto committed = form.commit(*branch, "grow", recipe("grow"), std::move(grown), 16400);
      ASSERT_TRUE(committed.has_value()) << committed.error().debug_string();
      const LocalCommit& commit = branch->pending_commits()->back();
      // Index and digest must both match, so page 42 at the same index does not count as the added
      // page.
      const bool has_zero = std::find(commit.after_images().begin(), commit.after_images().end(),
                                       AfterImage{kLockBytePageIndex, zero}) !=
                            commit.after_images().end();
      EXPECT_EQ(has_zero, c.zero_added);
      EXPECT_EQ(*branch->page_count(), 16400u);
      // Only an added page is read back. In the row that is already larger the page belongs to the
      // remote base, and its bytes are not held here.
      if (c.zero_added) {
        EXPECT_EQ(*branch->read_piece(kLockBytePageIndex), PageBytes(kDatabasePageBytes, 0));
      }
    }
  }
}

TEST_F(BranchCommitTest, CommitThatFillsTheBudgetExactlyIsAcceptedAndOnePageMoreIsRefused) {
  for (const CommitForm& form : commit_forms()) {
    SCOPED_TRACE(form.name);
    state = std::make_shared<testing::MemoryStorageState>();
    // The budget is given in pages: 4 · 65,536 = 262,144 bytes, the figure in the message below.
    auto branch = open_ok(branch_options(form.profile, 4));
    ASSERT_TRUE(branch);
    ASSERT_TRUE(form.commit(*branch, "a", recipe("a"), images({{0, 1}, {1, 2}, {2, 3}, {3, 4}}), 4));
    const std::size_t groups = state->groups.size();
    // The four pages of the first commit are unpublished and cannot be evicted, so a fifth
    // distinct page would need 5 · 65,536 = 327,680 bytes.
    expect_error(form.commit(*branch, "b", recipe("b"), images({{4, 5}}), 5),
                 ErrorKind::WriteCapacityExceeded,
                 "unpublished pieces require 327680 bytes, above budget 262144");
    // The refusal comes before anything is written; in the rollback profile it must not leave a
    // prepared transaction behind either.
    EXPECT_EQ(state->groups.size(), groups);
    EXPECT_EQ(*branch->page_count(), 4u);
    EXPECT_FALSE(branch->prepared().has_value());
    // A page already held costs nothing more.
    EXPECT_TRUE(form.commit(*branch, "c", recipe("c"), images({{0, 4}}), 4));
  }
}

// Base pages cached from a remote are the only unprotected pieces here; a commit that needs room
// evicts the least recently used of them, in that order, in its own group.
TEST_F(BranchCommitTest, CommitEvictsTheLeastRecentlyUsedUnprotectedPieces) {
  // Room for five pages: four cached base pages and one more.
  ASSERT_TRUE(open(branch_options(kWal, 5)).has_value());
  std::vector<PageBytes> base_pages = {page(11), page(12), page(13), page(14)};
  std::vector<Digest> base;
  for (const PageBytes& bytes : base_pages) base.push_back(Digest::of(bytes));
  write_base(page_digest(999), base);
  auto branch = open_ok(branch_options(kWal, 5));
  ASSERT_TRUE(branch);
  std::map<std::uint64_t, PageBytes> fetched;
  for (std::uint64_t i = 0; i < 4; ++i) fetched.emplace(i, base_pages[i]);
  ASSERT_EQ(*branch->cache_base_pieces(fetched, false), (std::vector<std::uint64_t>{0, 1, 2, 3}));

  // Cached in digest order; reading the smallest makes it the most recently used.
  std::vector<Digest> by_digest = base;
  std::sort(by_digest.begin(), by_digest.end());
  // Finds the index at which the page with the smallest digest stands, because reading goes by
  // index.
  const std::uint64_t smallest_index =
      static_cast<std::uint64_t>(std::find(base.begin(), base.end(), by_digest[0]) - base.begin());
  // After this read the order of use, oldest first, is by_digest 1, 2, 3 and then 0.
  ASSERT_TRUE(branch->read_piece(smallest_index));

  // Four resident pages and three new ones make seven against a budget of five, so two have to go:
  // by_digest 1 and 2.
  ASSERT_TRUE(branch->append_commit(tx("a"), kWal, recipe("a"), images({{4, 1}, {5, 2}, {6, 3}}),
                                    7));
  const std::vector<LocalOperation>& operations = state->groups.back().operations;
  ASSERT_GE(operations.size(), 2u);
  // The deletions come first in the group, ahead of the pieces that need the room, and oldest
  // first.
  EXPECT_EQ(operations[0], (LocalOperation{LocalOperation::Delete{branch_state::piece_name(by_digest[1])}}));
  EXPECT_EQ(operations[1], (LocalOperation{LocalOperation::Delete{branch_state::piece_name(by_digest[2])}}));
  auto resident = branch->resident_piece_digests();
  ASSERT_TRUE(resident);
  // 4 - 2 + 3 = 5, which uses the budget to the full.
  EXPECT_EQ(resident->size(), 5u);
  EXPECT_FALSE(resident->contains(by_digest[1]));
  EXPECT_TRUE(resident->contains(by_digest[0]));
}

// The pages the in-memory WAL still serves from the main file, where they differ from the live
// manifest, may exist nowhere else; they are kept even when the budget needs room.
TEST_F(BranchCommitTest, WalViewPagesThatDifferFromTheManifestAreNeverEvicted) {
  // The run without a view is the control: it shows that page 10 would be evicted, so only the
  // view can be what keeps it in the other run.
  for (bool with_view : {true, false}) {
    SCOPED_TRACE(with_view ? "with a view" : "without a view");
    state = std::make_shared<testing::MemoryStorageState>();
    ASSERT_TRUE(open(branch_options(kWal, 4)).has_value());
    write_base(page_digest(999), {page_digest(10), page_digest(11)});
    auto branch = open_ok(branch_options(kWal, 4));
    ASSERT_TRUE(branch);
    ASSERT_EQ(branch->cache_base_pieces({{0, page(10)}, {1, page(11)}}, false)->size(), 2u);
    // Page 10 is the least recently used of the two.
    ASSERT_TRUE(branch->read_piece(1));
    // Page 20 takes index 0, so page 10 is no longer in the live manifest. Three of the four
    // places are now taken: 10, 11 and 20.
    ASSERT_TRUE(branch->append_commit(tx("a"), kWal, recipe("a"), images({{0, 20}}), 2));
    // The main file still holds page 10 at index 0, where the branch now has page 20.
    if (with_view) branch->set_wal_view(WalView{page_digest(10), page_digest(11)});

    // Two more pages make five, one too many. Page 20 belongs to an unpublished commit and must
    // stay, so either 10 or 11 goes.
    ASSERT_TRUE(branch->append_commit(tx("b"), kWal, recipe("b"), images({{2, 21}, {3, 22}}), 4));
    auto resident = branch->resident_piece_digests();
    ASSERT_TRUE(resident);
    EXPECT_EQ(resident->contains(page_digest(10)), with_view);
    // The view also names page 11, but there it agrees with the manifest at index 1, so it gets no
    // protection and is evicted in place of page 10.
    EXPECT_EQ(resident->contains(page_digest(11)), !with_view);
    EXPECT_EQ(branch->protected_pieces().contains(page_digest(10)), with_view);
  }
}

TEST_F(BranchCommitTest, InvalidRequestsAreRefusedAndWriteNothing) {
  PageImages short_page = images({{0, 1}});
  // One byte short is enough to be refused; a piece has to be exactly one page long.
  short_page[0].pop_back();
  struct Case {
    std::string name;
    std::function<Recipe()> recipe;
    PageImages pages;
    std::uint64_t count;
    std::string message;
  };
  // The branch is empty. So no images and a count of 0 change nothing, index 3 lies outside a
  // database of 2 pages, and growing to 3 pages with an image only for index 0 leaves 1 and 2
  // without content.
  const std::vector<Case> cases = {
      {"short page", [] { return recipe("x"); }, short_page, 1,
       "after-image piece has the wrong size"},
      {"recipe of another transaction", [] { return recipe("y"); }, images({{0, 1}}), 1,
       "recipe transaction ID disagrees with its commit"},
      {"page outside the database", [] { return recipe("x"); }, images({{0, 1}, {3, 2}}), 2,
       "after-image index is outside the committed database"},
      {"nothing changed", [] { return recipe("x"); }, PageImages{}, 0,
       "a local commit must change a page or database size"},
      {"grown without a page", [] { return recipe("x"); }, images({{0, 1}}), 3,
       "every newly grown piece requires an after image"},
  };
  for (const CommitForm& form : commit_forms()) {
    state = std::make_shared<testing::MemoryStorageState>();
    // One branch serves all the cases, which works only because a refusal leaves it unchanged.
    auto branch = open_ok(branch_options(form.profile));
    ASSERT_TRUE(branch);
    for (const Case& c : cases) {
      SCOPED_TRACE(form.name + ", " + c.name);
      expect_error(form.commit(*branch, "x", c.recipe(), c.pages, c.count),
                   ErrorKind::ContractViolation, c.message);
      // The single group is the one written when the branch was first opened.
      EXPECT_EQ(state->groups.size(), 1u);
      EXPECT_FALSE(branch->prepared().has_value());
    }
  }
}

TEST_F(BranchCommitTest, StoredPieceWithOtherBytesUnderTheSameDigestIsACollision) {
  auto branch = open_ok();
  ASSERT_TRUE(branch);
  ASSERT_TRUE(branch->append_commit(tx("a"), kWal, recipe("a"), images({{0, 1}}), 1));
  // Checked once already, so only its length is looked at when it is read again.
  state->values[branch_state::piece_name(page_digest(1)).text()] = page(2);
  // Page 1 comes again at index 1, and its digest names a piece that is already stored. The stored
  // bytes are those of page 2, with the right length, so the length alone would not reveal it.
  // Sharing the piece would commit wrong content, hence the refusal of the whole commit.
  expect_error(branch->append_commit(tx("b"), kWal, recipe("b"), images({{0, 3}, {1, 1}}), 2),
               ErrorKind::Integrity, "content-addressed piece collision: " + page_digest(1).to_string());
  EXPECT_EQ(*branch->page_count(), 1u);
}

TEST_F(BranchCommitTest, PrepareThenPromoteCommitsWithTheSequenceGivenAtPrepare) {
  auto branch = open_ok(branch_options(kRollback));
  ASSERT_TRUE(branch);
  // Prepare stores the piece and a record under the prepared prefix, but the commit sequence does
  // not move until the promotion.
  ASSERT_TRUE(branch->prepare_commit(tx("a"), kRollback, recipe("a"), images({{0, 1}}), 1));
  // A prepare takes an operation number for its group name, which is why `next_operation` moves to
  // 1 while `next_commit` stays at 0.
  EXPECT_EQ(state->group_ids().back(), "branch-op-0");
  EXPECT_EQ(state->text("branch/clock"), R"({"format":1,"next_commit":0,"next_operation":1})");
  const std::string prepared_name =
      branch_state::transaction_record_name(branch_state::kPrepared.prefix, 0, "a").text();
  EXPECT_TRUE(state->values.contains(prepared_name));
  EXPECT_EQ(*branch->page_count(), 0u);  // not committed yet
  // While a transaction is prepared, its sequence 0 is spoken for; another commit in between would
  // need the same one.
  expect_error(branch->append_commit(tx("b"), kRollback, recipe("b"), images({{0, 2}}), 1),
               ErrorKind::ContractViolation, "a prepared transaction must be resolved first");

  auto promoted = branch->promote_prepared(tx("a"), {});
  ASSERT_TRUE(promoted.has_value()) << promoted.error().debug_string();
  EXPECT_EQ(promoted->sequence(), 0u);
  EXPECT_EQ(promoted->profile(), kRollback);
  // The promotion's group is named after the transaction, so it uses up no operation number: the
  // clock below moves only `next_commit`.
  EXPECT_EQ(state->group_ids().back(), "commit:a");
  // The prepared record goes in the group that makes the commit, so a reopened branch does not
  // find the transaction in both places.
  EXPECT_FALSE(state->values.contains(prepared_name));
  EXPECT_EQ(state->text("branch/clock"), R"({"format":1,"next_commit":1,"next_operation":1})");
  EXPECT_EQ(*branch->page_count(), 1u);
  // The commit handed back must be the one in the outbox, recipe included.
  EXPECT_EQ(testing::outbox_with_recipes(*branch)->front(), *promoted);

  expect_error(branch->promote_prepared(tx("a"), {}), ErrorKind::ContractViolation,
               "no matching prepared transaction exists");
  // A committed identifier cannot be prepared again.
  expect_error(branch->prepare_commit(tx("a"), kRollback, recipe("a"), images({{0, 1}}), 1),
               ErrorKind::IdentityCollision, "identity collision: a");
}

TEST_F(BranchCommitTest, PreparingAgainKeepsTheSameIntentAndReplacesOtherContentInOneGroup) {
  auto branch = open_ok(branch_options(kRollback));
  ASSERT_TRUE(branch);
  ASSERT_TRUE(branch->prepare_commit(tx("a"), kRollback, recipe("a"), images({{0, 1}}), 1));
  const std::size_t groups = state->groups.size();

  // Repeating the same prepare is harmless: it answers false and writes nothing, so it takes no
  // operation number.
  EXPECT_EQ(branch->prepare_commit(tx("a"), kRollback, recipe("a"), images({{0, 1}}), 1), false);
  EXPECT_EQ(state->groups.size(), groups);

  // The transaction's outcomes changed before the journal was invalidated.
  Recipe changed = recipe("a", "INSERT INTO t VALUES (2)");
  EXPECT_EQ(branch->prepare_commit(tx("a"), kRollback, changed, images({{0, 1}}), 1), true);
  // One group for the replacement means that the store holds either the old record or the new one,
  // and at no point neither.
  ASSERT_EQ(state->groups.size(), groups + 1);
  // Both the branch's own copy and the stored record must have the new recipe. If only one
  // changed, a promotion after a reopen would differ from one without it.
  EXPECT_EQ(branch->prepared()->recipe(), changed);
  const LocalName name = branch_state::transaction_record_name(branch_state::kPrepared.prefix, 0, "a");
  EXPECT_EQ(commit::decode_local_commit(state->values.at(name.text()))->recipe(), changed);

  expect_error(branch->prepare_commit(tx("b"), kRollback, recipe("b"), images({{0, 2}}), 1),
               ErrorKind::ContractViolation, "another transaction is already prepared");
  ASSERT_TRUE(branch->promote_prepared(tx("a"), {}));
  // The outbox gets the replaced recipe, not the one prepared first.
  EXPECT_EQ(*branch->read_recipe(branch->pending_commits()->front()).value(), changed);
}

TEST_F(BranchCommitTest, AbortRemovesThePreparedRecordAndLeavesItsPiecesUnprotected) {
  auto branch = open_ok(branch_options(kRollback));
  ASSERT_TRUE(branch);
  // With nothing prepared, an abort answers false, writes no group and leaves the operation number
  // alone, so a caller may abort without knowing whether there is anything to abort.
  EXPECT_EQ(branch->abort_prepared(tx("a"), {}), false);
  EXPECT_EQ(state->groups.size(), 1u);
  EXPECT_EQ(stored_clock().next_operation, 0u);

  ASSERT_TRUE(branch->prepare_commit(tx("a"), kRollback, recipe("a"), images({{0, 1}}), 1));
  EXPECT_EQ(branch->status()->protected_bytes, kDatabasePageBytes);
  // Naming another transaction is an error, not false, and the prepared one stays; the abort after
  // it still finds it.
  expect_error(branch->abort_prepared(tx("b"), {}), ErrorKind::ContractViolation,
               "prepared transaction identity disagrees");
  EXPECT_EQ(branch->abort_prepared(tx("a"), {}), true);
  // The prepare took operation 0 and the abort takes 1, so the clock below stands at 2, with
  // `next_commit` still at 0.
  EXPECT_EQ(state->group_ids().back(), "branch-op-1");
  EXPECT_EQ(stored_clock(), (branch_state::BranchClock{0, 2}));
  EXPECT_FALSE(branch->prepared().has_value());
  // The abort does not delete the page. It stays resident but unprotected, so a later commit that
  // needs room may evict it.
  EXPECT_EQ(branch->status()->resident_bytes, kDatabasePageBytes);
  EXPECT_EQ(branch->status()->protected_bytes, 0u);
  // Another transaction may now commit, under the sequence the aborted one had.
  auto promoted = [&] {
    EXPECT_TRUE(branch->prepare_commit(tx("b"), kRollback, recipe("b"), images({{0, 2}}), 1));
    return branch->promote_prepared(tx("b"), {});
  }();
  ASSERT_TRUE(promoted);
  // The aborted transaction did not advance `next_commit`, so its sequence is used again and the
  // commits have no gap.
  EXPECT_EQ(promoted->sequence(), 0u);
}

TEST_F(BranchCommitTest, AuxiliaryRecordsAreOnlyUnderVfsAndGoInTheirOwnOrTheCommitsGroup) {
  const LocalName journal = LocalName::parse("vfs/rollback-journal").value();
  const LocalName wal = LocalName::parse("vfs/wal").value();
  const LocalName outside = LocalName::parse("branch/clock").value();
  // Put straight into the store before the branch opens, as records that an earlier use left
  // behind.
  state->values["vfs/rollback-journal"] = {1};
  state->values["vfs/wal"] = {2};
  auto branch = open_ok(branch_options(kRollback));
  ASSERT_TRUE(branch);
  const std::string restricted = "auxiliary access is restricted to the vfs namespace";

  EXPECT_EQ(branch->auxiliary_exists(journal), true);
  EXPECT_EQ(branch->auxiliary_exists(LocalName::parse("vfs/other").value()), false);
  expect_error(branch->auxiliary_exists(outside), ErrorKind::ContractViolation, restricted);
  // One name outside the namespace refuses the whole list. The write-ahead log's record is still
  // there afterwards, as the later deletion that answers true shows.
  expect_error(branch->delete_auxiliary({wal, outside}), ErrorKind::ContractViolation, restricted);
  // Deleting only names that do not exist answers false and writes no group.
  EXPECT_EQ(branch->delete_auxiliary({LocalName::parse("vfs/other").value()}), false);
  EXPECT_EQ(state->groups.size(), 1u);

  // A name given twice is deleted once and is no error. The group is branch-op-0, so the refused
  // and the empty deletion before it took no number.
  EXPECT_EQ(branch->delete_auxiliary({wal, wal}), true);
  EXPECT_EQ(state->group_ids().back(), "branch-op-0");
  EXPECT_FALSE(state->values.contains("vfs/wal"));
  EXPECT_EQ(branch->auxiliary_exists(wal), false);

  // Promotion deletes the names it is given in its own group, after checking every one.
  ASSERT_TRUE(branch->prepare_commit(tx("a"), kRollback, recipe("a"), images({{0, 1}}), 1));
  // The journal's name is valid, but the second is not, so nothing is promoted or deleted and the
  // transaction stays prepared for another try.
  expect_error(branch->promote_prepared(tx("a"), {journal, outside}), ErrorKind::ContractViolation,
               restricted);
  EXPECT_TRUE(branch->prepared().has_value());
  // The journal disappears in the group that makes the commit. Deleted earlier, it would be gone
  // with the commit not yet made; deleted later, a stop in between would leave a journal for a
  // transaction already committed.
  ASSERT_TRUE(branch->promote_prepared(tx("a"), {journal}));
  EXPECT_EQ(state->group_ids().back(), "commit:a");
  EXPECT_FALSE(state->values.contains("vfs/rollback-journal"));
  EXPECT_EQ(branch->auxiliary_exists(journal), false);
}

}  // namespace
}  // namespace quillmere::branch_commit_test
