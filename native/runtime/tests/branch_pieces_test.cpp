// The branch's piece store: reads by page index and by digest, pages that only the remote holds,
// records lost or damaged behind the branch's back, and caching of fetched base pages.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "verified_page.hpp"

namespace quillmere::branch_pieces_test {
namespace {

using testing::branch_options;
using testing::expect_error;
using testing::images;
using testing::page;
using testing::page_digest;
using testing::recipe;
using testing::tx;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;

class BranchPiecesTest : public testing::MemoryBranchTest {
 protected:
  // A branch standing on a remote revision of pages 10, 11, 12 (none of them local), with one
  // local commit that writes page 20 at index 1.
  std::optional<LocalBranch> open_on_base(std::uint64_t budget_pages = 64) {
    if (!open(branch_options(kWal, budget_pages))) return std::nullopt;
    write_base(page_digest(999), {page_digest(10), page_digest(11), page_digest(12)});
    auto branch = open_ok(branch_options(kWal, budget_pages));
    if (!branch) return branch;
    EXPECT_TRUE(branch->append_commit(tx("a"), kWal, recipe("a"), images({{1, 20}}), 3));
    return branch;
  }

  std::string piece_record(std::uint64_t seed) {
    return branch_state::piece_name(page_digest(seed)).text();
  }

  // Offers pages to a fresh branch on the base through `offer` and expects the refusal to have
  // written nothing: no group stored, only the local commit's page resident.
  template <typename Offer>
  void expect_refused_writing_nothing(Offer offer, ErrorKind kind, const std::string& message) {
    state = std::make_shared<testing::MemoryStorageState>();
    auto branch = open_on_base();
    ASSERT_TRUE(branch);
    const std::size_t groups = state->groups.size();
    expect_error(offer(*branch), kind, message);
    EXPECT_EQ(state->groups.size(), groups);
    EXPECT_EQ(branch->resident_piece_digests()->size(), 1u);
  }
};

TEST_F(BranchPiecesTest, PagesAreReadFromLocalPiecesOrReportedForTheRemote) {
  auto branch = open_on_base();
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch->read_piece(1), page(20));
  expect_error(branch->read_piece(3), ErrorKind::Missing, "piece index 3");

  auto remote = branch->read_piece(2);
  expect_error(remote, ErrorKind::RemoteReadRequired,
               "remote piece required at index 2: " + page_digest(12).to_string());
  EXPECT_EQ(std::get<RemoteReadDetail>(remote.error().detail()),
            (RemoteReadDetail{2, page_digest(12).to_string()}));
  // A page named by another manifest (the WAL capture's copy) is reported the same way.
  expect_error(branch->read_manifest_piece(5, page_digest(77)), ErrorKind::RemoteReadRequired,
               "remote piece required at index 5: " + page_digest(77).to_string());
  expect_error(branch->read_digest(page_digest(77)), ErrorKind::Missing,
               page_digest(77).to_string());

  ASSERT_TRUE(branch->cache_base_piece(2, page(12)));
  EXPECT_EQ(*branch->read_piece(2), page(12));
}

TEST_F(BranchPiecesTest, RecordLostBehindTheBranchIsDroppedAndReportedByWhatItProtected) {
  auto branch = open_on_base();
  ASSERT_TRUE(branch);
  ASSERT_TRUE(branch->cache_base_piece(0, page(10)));
  state->values.erase(piece_record(10));
  state->values.erase(piece_record(20));

  // Unprotected: gone, and for a manifest read the remote has it.
  expect_error(branch->read_piece(0), ErrorKind::RemoteReadRequired,
               "remote piece required at index 0: " + page_digest(10).to_string());
  EXPECT_FALSE(branch->resident_piece_digests()->contains(page_digest(10)));
  // Protected by the unpublished commit: nobody else has it.
  const std::string unpublished = "unpublished piece is missing: " + page_digest(20).to_string();
  expect_error(branch->read_piece(1), ErrorKind::Integrity, unpublished);
  EXPECT_FALSE(branch->resident_piece_digests()->contains(page_digest(20)));
  expect_error(branch->read_digest(page_digest(20)), ErrorKind::Integrity, unpublished);
}

TEST_F(BranchPiecesTest, StoredBytesOfTheWrongLengthAreRefusedAndThePieceStaysResident) {
  auto branch = open_on_base();
  ASSERT_TRUE(branch);
  PageBytes cut = page(20);
  cut.resize(100);
  state->values[piece_record(20)] = cut;
  const std::string disagree = "local piece bytes disagree with name: " + page_digest(20).to_string();
  expect_error(branch->read_piece(1), ErrorKind::Integrity, disagree);
  expect_error(branch->read_immutable_digest(page_digest(20)), ErrorKind::Integrity, disagree);
  EXPECT_TRUE(branch->resident_piece_digests()->contains(page_digest(20)));

  state->values[piece_record(20)] = page(20);
  EXPECT_EQ(*branch->read_piece(1), page(20));
}

TEST_F(BranchPiecesTest, UnstampedReadsAnswerAbsenceAndLossInTheirOwnWords) {
  auto branch = open_on_base();
  ASSERT_TRUE(branch);
  auto absent = branch->read_resident_digest(page_digest(10));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(**branch->read_resident_digest(page_digest(20)), page(20));
  expect_error(branch->read_immutable_digest(page_digest(10)), ErrorKind::Integrity,
               "immutable local piece is missing: " + page_digest(10).to_string());
  state->values.erase(piece_record(20));
  expect_error(branch->read_resident_digest(page_digest(20)), ErrorKind::Integrity,
               "immutable local piece is missing: " + page_digest(20).to_string());
  EXPECT_FALSE(branch->resident_piece_digests()->contains(page_digest(20)));
}

TEST_F(BranchPiecesTest, CachedBatchesAreCheckedWholeBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::map<std::uint64_t, PageBytes> pages;
    ErrorKind kind;
    std::string message;
  };
  PageBytes short_page = page(12);
  short_page.pop_back();
  const std::vector<Case> cases = {
      {"third page short", {{0, page(10)}, {1, page(11)}, {2, short_page}}, ErrorKind::Integrity,
       "faulted piece has the wrong size"},
      {"past the base", {{0, page(10)}, {3, page(13)}}, ErrorKind::ContractViolation,
       "base piece index is outside the pinned revision"},
      {"other bytes", {{0, page(10)}, {2, page(11)}}, ErrorKind::Integrity,
       "faulted piece digest disagrees with the base manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_writing_nothing(
        [&](LocalBranch& branch) { return branch.cache_base_pieces(c.pages, true); }, c.kind,
        c.message);
  }
}

// Pages hashed before they reach the branch are checked by the digest taken of their bytes: a
// page offered at an index whose base digest is another is refused like unhashed bytes would be.
TEST_F(BranchPiecesTest, VerifiedPagesAreCheckedByTheirDigestAgainstTheBase) {
  auto verified = [](std::uint64_t seed) {
    return *VerifiedPage::verify(SharedPage(page(seed)), page_digest(seed));
  };
  struct Case {
    std::string name;
    std::map<std::uint64_t, std::uint64_t> seeds;  // page index to the seed of the page offered
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"past the base", {{0, 10}, {3, 13}}, ErrorKind::ContractViolation,
       "base piece index is outside the pinned revision"},
      {"other page", {{0, 10}, {2, 11}}, ErrorKind::Integrity,
       "faulted piece digest disagrees with the base manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::uint64_t, VerifiedPage> pages;
    for (const auto& [index, seed] : c.seeds) pages.emplace(index, verified(seed));
    expect_refused_writing_nothing(
        [&](LocalBranch& branch) {
          return branch.cache_verified_base_pieces(std::move(pages), true);
        },
        c.kind, c.message);
  }

  // Another holder of a page keeps its bytes while the branch stores an equal copy.
  state = std::make_shared<testing::MemoryStorageState>();
  auto branch = open_on_base();
  ASSERT_TRUE(branch);
  const VerifiedPage kept = verified(10);
  std::map<std::uint64_t, VerifiedPage> pages;
  pages.emplace(0, kept);
  pages.emplace(2, verified(12));
  EXPECT_EQ(*branch->cache_verified_base_pieces(std::move(pages), false),
            (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(kept.bytes(), page(10));
  EXPECT_EQ(*branch->read_digest(page_digest(10)), page(10));
  EXPECT_EQ(*branch->read_digest(page_digest(12)), page(12));
}

TEST_F(BranchPiecesTest, BatchWithoutEvictionTakesWhatFitsInIndexOrderAndSharesEqualPages) {
  ASSERT_TRUE(open(branch_options(kWal, 3)).has_value());
  write_base(page_digest(999),
             {page_digest(10), page_digest(11), page_digest(10), page_digest(12), page_digest(13)});
  auto branch = open_ok(branch_options(kWal, 3));
  ASSERT_TRUE(branch);
  auto reported = branch->cache_base_pieces(
      {{0, page(10)}, {1, page(11)}, {2, page(10)}, {3, page(12)}, {4, page(13)}}, false);
  ASSERT_TRUE(reported.has_value()) << reported.error().debug_string();
  // Index 2 shares index 0's piece; index 4 no longer fits.
  EXPECT_EQ(*reported, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  ASSERT_EQ(state->groups.back().id, "branch-op-0");
  EXPECT_EQ(state->groups.back().operations.size(), 4u);  // three pieces and the clock
  EXPECT_EQ(branch->resident_piece_digests()->size(), 3u);

  // Nothing new fits: nothing is written and only what is already held is reported.
  const std::size_t groups = state->groups.size();
  EXPECT_EQ(*branch->cache_base_pieces({{1, page(11)}, {4, page(13)}}, false),
            std::vector<std::uint64_t>{1});
  EXPECT_EQ(state->groups.size(), groups);
  // A faulting read may evict: page 13 takes the place of the least recently used one.
  EXPECT_EQ(branch->cache_base_piece(4, page(13)), true);
  EXPECT_EQ(branch->resident_piece_digests()->size(), 3u);
  EXPECT_TRUE(branch->resident_piece_digests()->contains(page_digest(13)));
  EXPECT_TRUE(branch->resident_piece_digests()->contains(page_digest(11)));
}

// The answer is kept after the first question and must follow every change: each step's answer
// is checked against the resident pieces the base names, worked out afresh.
TEST_F(BranchPiecesTest, TheResidentBasePiecesFollowEveryPieceThatComesOrGoesAndEveryNewBase) {
  ASSERT_TRUE(open(branch_options(kWal, 3)).has_value());
  write_base(page_digest(999), {page_digest(10), page_digest(11), page_digest(12)});
  auto branch = open_ok(branch_options(kWal, 3));
  ASSERT_TRUE(branch);
  struct Step {
    std::string name;
    std::function<void(LocalBranch&)> change;
    std::vector<std::uint64_t> expected_seeds;
  };
  const std::vector<Step> steps = {
      {"nothing held", [](LocalBranch&) {}, {}},
      {"a fetched page becomes resident",
       [](LocalBranch& b) { EXPECT_EQ(b.cache_base_piece(0, page(10)), true); }, {10}},
      {"a new base that does not name the held piece",
       [](LocalBranch& b) {
         EXPECT_EQ(b.select_read_only_base(page_digest(998),
                                           {page_digest(11), page_digest(12), page_digest(13)}),
                   Result<bool>(true));
       },
       {}},
      {"a page of the new base becomes resident",
       [](LocalBranch& b) { EXPECT_EQ(b.cache_base_piece(0, page(11)), true); }, {11}},
      {"a commit stores the bytes of a base page",
       [](LocalBranch& b) {
         EXPECT_EQ(b.append_commit(tx("a"), kWal, recipe("a"), images({{2, 13}}), 3),
                   Result<bool>(true));
       },
       {11, 13}},
      {"an eviction makes room",
       [](LocalBranch& b) {
         // Page 11 becomes the least recently used of the unprotected pieces 10 and 11.
         EXPECT_TRUE(b.read_digest(page_digest(10)).has_value());
         EXPECT_EQ(b.cache_base_piece(1, page(12)), true);
       },
       {12, 13}},
      {"a record lost behind the branch's back",
       [&](LocalBranch& b) {
         state->values.erase(piece_record(12));
         EXPECT_FALSE(b.read_digest(page_digest(12)).has_value());
       },
       {13}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(*branch);
    PieceSet expected;
    for (std::uint64_t seed : step.expected_seeds) expected.insert(page_digest(seed));
    PieceSet worked_out;
    for (const Digest& digest : branch->base_piece_digests()) {
      if (branch->resident_piece_digests()->contains(digest)) worked_out.insert(digest);
    }
    EXPECT_EQ(worked_out, expected);
    EXPECT_EQ(branch->resident_base_pieces(), Result<PieceSet>(expected));
  }
}

TEST_F(BranchPiecesTest, CachingWhenEveryPieceIsProtectedSkipsThePage) {
  auto branch = open_on_base(1);
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->cache_base_piece(0, page(10)), false);
  EXPECT_FALSE(branch->resident_piece_digests()->contains(page_digest(10)));
}

}  // namespace
}  // namespace quillmere::branch_pieces_test
