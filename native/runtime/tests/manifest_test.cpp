/*
 * Exercises the state that holds a list of page digests: commits resize and rewrite it in place, a
 * commit whose previous page count does not match is refused without a trace, and a frozen
 * snapshot is shared until the next change. Old pages carry generation 'b' and written ones 'n',
 * so each expected list shows which pages a commit touched. The same chain rule is then checked on
 * the free functions, which apply one commit or a list of them to a plain digest list.
 */
#include "manifest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "branch_access.hpp"
#include "record_fixtures.hpp"

namespace quillmere::manifest_test {
namespace {

using namespace record_fixtures;

// Frozen manifests are what captures read through their branch access.
static_assert(std::is_same_v<PageSnapshot, PageManifest>);

// Page i of generation g: distinct for every pair.
Digest page(std::size_t index, char generation = 'b') {
  // The generation is a single character, so the rest is the index and no two pairs give the same
  // text: page(1, 'n') is the digest of "n1".
  return Digest::of(std::string(1, generation) + std::to_string(index));
}

std::vector<Digest> pages(std::size_t count, char generation = 'b') {
  std::vector<Digest> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(page(i, generation));
  return out;
}

// A commit from `previous` to `count` pages writing the listed pages in generation 'n'.
LocalCommit commit_of(std::uint64_t previous, std::uint64_t count,
                      std::vector<std::uint64_t> written) {
  // Commits built here all have sequence 1 and the same transaction id, so whether one follows
  // another in these tests rests on page counts alone.
  std::vector<AfterImage> images;
  for (std::uint64_t index : written) images.push_back({index, page(index, 'n')});
  return LocalCommit::create(1, "tx", SqliteEngineProfile::WalExclusiveV1, previous, count,
                             plain_recipe("tx", {statement("UPDATE t SET x = 1")}),
                             std::move(images))
      .value();
}

// Puts success and refusal in one comparable text, such as "ok" or "Integrity: ...", so a failed
// check shows the actual error.
template <typename T>
std::string failure(const Result<T>& result) {
  if (result) return "ok";
  return std::string(error_kind_name(result.error().kind())) + ": " + result.error().message();
}

TEST(ManifestState, AppliesGrowthAndShrinkInPlace) {
  struct Case {
    const char* what;
    std::size_t before;
    LocalCommit commit;
    std::vector<Digest> after;
    // Pages added or dropped, whichever way the size moved: 3 to 5 and 10 to 8 both give 2.
    std::uint64_t resized;
  };
  const Case cases[] = {
      {"grow 3 to 5 writing 1, 3, 4",
       3,
       commit_of(3, 5, {1, 3, 4}),
       {page(0), page(1, 'n'), page(2), page(3, 'n'), page(4, 'n')},
       2},
      {"shrink 10 to 8 writing 2",
       10,
       commit_of(10, 8, {2}),
       {page(0), page(1), page(2, 'n'), page(3), page(4), page(5), page(6), page(7)},
       2},
      {"shrink to nothing", 2, commit_of(2, 0, {}), {}, 2},
      {"grow from nothing", 0, commit_of(0, 2, {0, 1}), {page(0, 'n'), page(1, 'n')}, 2},
      {"same size", 3, commit_of(3, 3, {0, 2}), {page(0, 'n'), page(1), page(2, 'n')}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManifestState state(pages(c.before));
    const PageSnapshot before = state.freeze();
    ASSERT_EQ(failure(state.apply(c.commit)), "ok");
    EXPECT_EQ(state.pages(), c.after);
    EXPECT_EQ(state.page_count(), c.after.size());
    // Read before the next freeze, so the last two counters are still 0: the snapshot taken before
    // the apply was the one made at creation.
    EXPECT_EQ(state.counters(),
              (ManifestState::Counters{1, c.commit.after_images().size(), c.resized, 0, 0}));
    // A snapshot taken before the apply keeps the old pages; the next one shows the new.
    EXPECT_EQ(*before, pages(c.before));
    EXPECT_EQ(*state.freeze(), c.after);
  }
}

TEST(ManifestState, RefusedCommitsLeaveTheStateAsItWas) {
  struct Case {
    const char* what;
    LocalCommit commit;
    std::string expected;
  };
  // The state has 10 pages. The last case would end at a plausible 11, but it starts from 9, and
  // the starting count is what decides.
  const Case cases[] = {
      {"previous count one short", commit_of(9, 9, {0}),
       "Integrity: local commit previous piece count breaks the chain"},
      {"previous count one over", commit_of(11, 11, {0}),
       "Integrity: local commit previous piece count breaks the chain"},
      {"growth from the wrong size", commit_of(9, 11, {9, 10}),
       "Integrity: local commit previous piece count breaks the chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManifestState state(pages(10));
    // An accepted commit and a freeze come first, so the counters are not zero and the cached
    // snapshot is not the one from creation. A refusal that reset either would show.
    ASSERT_EQ(failure(state.apply(commit_of(10, 10, {4}))), "ok");
    const PageSnapshot frozen = state.freeze();
    const ManifestState::Counters counters = state.counters();
    const std::vector<Digest> before = state.pages();

    EXPECT_EQ(failure(state.apply(c.commit)), c.expected);
    // Validating must give the same answer as applying, so that a caller can check a commit before
    // changing anything.
    EXPECT_EQ(failure(state.validate(c.commit)), c.expected);
    EXPECT_EQ(state.pages(), before);
    EXPECT_EQ(state.counters(), counters);
    // The cached snapshot survived: no new one is built.
    EXPECT_EQ(state.freeze().get(), frozen.get());
    EXPECT_EQ(state.counters(), counters);
  }
}

TEST(ManifestState, ValidateAcceptsAValidCommitAndChangesNothing) {
  const ManifestState state(pages(3));
  const LocalCommit commit = commit_of(3, 5, {1, 3, 4});
  EXPECT_EQ(failure(state.validate(commit)), "ok");
  EXPECT_EQ(state.pages(), pages(3));
}

TEST(ManifestState, FreezeBuildsOnlyAfterAChange) {
  ManifestState state(pages(4));
  // The snapshot made at creation is served and not counted.
  const PageSnapshot created = state.freeze();
  EXPECT_EQ(*created, pages(4));
  EXPECT_EQ(state.freeze().get(), created.get());
  EXPECT_EQ(state.counters().frozen_snapshots, 0u);

  // Two commits without a freeze between them cost one snapshot build, not two.
  ASSERT_EQ(failure(state.apply(commit_of(4, 5, {4}))), "ok");
  ASSERT_EQ(failure(state.apply(commit_of(5, 3, {0}))), "ok");
  const PageSnapshot first = state.freeze();
  EXPECT_EQ(state.freeze().get(), first.get());
  // The first commit's page 4 is gone, dropped by the shrink to 3, and page 0 comes from the
  // second commit.
  EXPECT_EQ(*first, (std::vector<Digest>{page(0, 'n'), page(1), page(2)}));
  // Two commits, two written pages, three pages of resizing (one added, two dropped), then one
  // snapshot built, of three pages.
  EXPECT_EQ(state.counters(), (ManifestState::Counters{2, 2, 3, 1, 3}));
  // Snapshots share the digests' text with the state rather than copying it.
  EXPECT_EQ((*first)[1].text().data(), state.pages()[1].text().data());
  EXPECT_EQ(*created, pages(4));
}

TEST(ManifestFunctions, MaterializeAPrefixOrStopAtItsFirstRefusal) {
  EXPECT_EQ(*manifest::materialize_prefix(pages(3), {}).value(), pages(3));

  // The sizes go 3, 5, 2. Page 1 keeps what the first commit wrote, page 0 comes from the second,
  // and pages 2 to 4 are dropped.
  const std::vector<LocalCommit> chain = {commit_of(3, 5, {1, 3, 4}), commit_of(5, 2, {0})};
  EXPECT_EQ(*manifest::materialize_prefix(pages(3), chain).value(),
            (std::vector<Digest>{page(0, 'n'), page(1, 'n')}));

  // The first commit leaves 5 pages, so the second, which expects 4, is refused. The caller gets
  // the error and no manifest of the part that did apply.
  const std::vector<LocalCommit> broken = {commit_of(3, 5, {1, 3, 4}), commit_of(4, 2, {0}),
                                           commit_of(9, 9, {0})};
  auto refused_result = manifest::materialize_prefix(pages(3), broken);
  ASSERT_FALSE(refused_result);
  EXPECT_EQ(refused_result.error().message(), "local commit previous piece count breaks the chain");

  EXPECT_EQ(*manifest::apply_commit_manifest(pages(3), commit_of(3, 1, {0})).value(),
            (std::vector<Digest>{page(0, 'n')}));
  EXPECT_EQ(manifest::apply_commit_manifest(pages(3), commit_of(2, 1, {0})).error().kind(),
            ErrorKind::Integrity);
}

}  // namespace
}  // namespace quillmere::manifest_test
