// The demand buffer: which pages it keeps, under which generation, what it refuses, its two
// marks, and the batch it hands over, installed here into a real branch.
#include "prefetch_demand.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlite_test_db.hpp"
#include "support/prefetch_branch_fixtures.hpp"

namespace quillmere::prefetch_demand_test {
namespace {

using prefetch_branch::BaseRevision;

// Throws on failure because a gtest ASSERT cannot be used in a function that returns a value; the
// exception fails the calling test.
PrefetchDemandBuffer make_buffer(std::uint64_t capacity) {
  auto buffer = PrefetchDemandBuffer::create(capacity);
  if (!buffer) throw std::runtime_error(buffer.error().debug_string());
  return std::move(*buffer);
}

// The fixed runtime identity 5 is what the "another runtime" case below departs from with its 6.
// The fields stand in the order base, runtime, generation number, install sequence, which that
// case relies on when it fills them by position.
PrefetchInstallGeneration generation_of(const BaseRevision& revision, std::uint64_t generation = 1,
                                        std::uint64_t sequence = 0) {
  return {.base = revision.base(),
          .runtime_identity = 5,
          .generation = generation,
          .install_sequence = sequence};
}

// A failing ASSERT leaves only this helper, so the calling test goes on to its next line.
void expect_integrity(const Result<bool>& accepted, const std::string& message) {
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(accepted.error().message(), message);
}

// Pages of the wrong length and pages whose bytes don't match the digest are refused with this
// same text.
const std::string kFailedIdentity = "prefetch demand page failed its immutable identity";

TEST(PrefetchDemandBuffer, ACapacityOfZeroIsRefused) {
  auto buffer = PrefetchDemandBuffer::create(0);
  ASSERT_FALSE(buffer.has_value());
  EXPECT_EQ(buffer.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(buffer.error().message(), "prefetch demand buffer must hold at least one page");
}

TEST(PrefetchDemandBuffer, KeepsOneVerifiedCopyPerIndexWithinItsCapacity) {
  const BaseRevision revision(1, 8);
  const PrefetchInstallGeneration generation = generation_of(revision);
  PrefetchDemandBuffer buffer = make_buffer(2);

  EXPECT_EQ(buffer.accept(generation, 3, revision.digest(3), revision.bytes(3)), true);
  // Repeating a held page is accepted but takes no second slot, so the size stays 1 of 2.
  EXPECT_EQ(buffer.accept(generation, 3, revision.digest(3), revision.bytes(3)), true);
  EXPECT_EQ(buffer.size(), 1u);
  EXPECT_EQ(buffer.get(generation, 3, revision.digest(3)), revision.bytes(3));
  // A lookup needs both the index and the digest to match: index 3 is held here, but not under
  // page 4's digest.
  EXPECT_FALSE(buffer.get(generation, 3, revision.digest(4)).has_value());
  EXPECT_FALSE(buffer.get(generation, 4, revision.digest(4)).has_value());

  // Other content under a held index, valid or not.
  expect_integrity(buffer.accept(generation, 3, revision.digest(4), revision.bytes(4)),
                   "prefetch demand page identity changed in one generation");
  // One byte short of the full 65,536. Index 5 is not held yet, so the refusal comes from the
  // page's own check and not from a clash with a held page.
  PageBytes short_page = revision.bytes(5);
  short_page.pop_back();
  expect_integrity(buffer.accept(generation, 5, revision.digest(5), short_page), kFailedIdentity);
  // Here the length is right and only the digest is wrong, being that of page 6.
  expect_integrity(buffer.accept(generation, 5, revision.digest(6), revision.bytes(5)),
                   kFailedIdentity);
  // Refused pages take no slot. Page 5 can therefore still fill the second one below.
  EXPECT_EQ(buffer.size(), 1u);

  EXPECT_EQ(buffer.accept(generation, 5, revision.digest(5), revision.bytes(5)), true);
  // Full: a new page is not held and changes nothing; a held one still is.
  EXPECT_EQ(buffer.accept(generation, 6, revision.digest(6), revision.bytes(6)), false);
  EXPECT_EQ(buffer.accept(generation, 5, revision.digest(5), revision.bytes(5)), true);
  EXPECT_EQ(buffer.size(), 2u);
  EXPECT_FALSE(buffer.get(generation, 6, revision.digest(6)).has_value());
  // Page 3 is still served after page 6 was turned away: a full buffer drops nothing to make room.
  EXPECT_EQ(buffer.get(generation, 3, revision.digest(3)), revision.bytes(3));
}

// Each case buffers page 1 under the first generation, marks a deferred leave, then makes one
// call under `next`.
TEST(PrefetchDemandBuffer, AnotherGenerationEmptiesTheBufferBeforeThePageIsLookedAt) {
  const BaseRevision revision(1, 8);
  const BaseRevision other(2, 8);
  const PrefetchInstallGeneration first = generation_of(revision);
  // The bad page is deliberate. It is refused in every accept case, so a buffer that ends up empty
  // must have been emptied before the page was checked.
  PageBytes short_page = revision.bytes(2);
  short_page.pop_back();

  struct Case {
    const char* name;
    PrefetchInstallGeneration next;
    bool call_get;  // else accept a 65,535-byte page 2
    // Base, runtime identity and generation number decide this. The install sequence does not:
    // going from sequence 0 to 9 within generation 1 keeps page 1.
    bool emptied;
  };
  const Case cases[] = {
      {"refused page of a new generation number", generation_of(revision, 2), false, true},
      {"refused page of another runtime", {revision.base(), 6, 1, 0}, false, true},
      {"refused page of another base", generation_of(other), false, true},
      {"lookup under a new generation number", generation_of(revision, 2), true, true},
      {"refused page under a later install sequence", generation_of(revision, 1, 9), false, false},
      {"lookup under a later install sequence", generation_of(revision, 1, 9), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrefetchDemandBuffer buffer = make_buffer(4);
    ASSERT_EQ(buffer.accept(first, 1, revision.digest(1), revision.bytes(1)), true);
    buffer.mark_install_pending();
    buffer.defer_leave();
    if (c.call_get) {
      // Page 2 was never buffered, so the lookup finds nothing in either case; the checks below
      // tell whether it also emptied the buffer.
      EXPECT_FALSE(buffer.get(c.next, 2, revision.digest(2)).has_value());
    } else {
      expect_integrity(buffer.accept(c.next, 2, revision.digest(2), short_page), kFailedIdentity);
    }
    EXPECT_EQ(buffer.size(), c.emptied ? 0u : 1u);
    // The refused page's generation is not adopted: after emptying, the buffer has no generation
    // at all.
    EXPECT_EQ(buffer.generation().has_value(), !c.emptied);
    EXPECT_EQ(buffer.leave_deferred(), !c.emptied);
    // The install mark outlives the emptying, while the deferred leave goes with the pages.
    EXPECT_TRUE(buffer.install_pending());
  }
}

// The reader and the buffer hold one page, not two: what the buffer serves again, and what its
// batch installs, is the very page accepted, unchanged after the reader let go of it.
TEST(PrefetchDemandBuffer, SharesEachPageWithItsReaderInsteadOfCopyingIt) {
  const BaseRevision revision(1, 8);
  const PrefetchInstallGeneration generation = generation_of(revision);
  PrefetchDemandBuffer buffer = make_buffer(4);
  // Kept only to compare addresses and never read through. Equal addresses show that no copy was
  // made, which equal bytes alone could not.
  const std::uint8_t* fetched = nullptr;
  {
    const SharedPage page(revision.bytes(5));
    fetched = page.view().data();
    ASSERT_EQ(buffer.accept(generation, 5, revision.digest(5), page), true);
    const std::optional<SharedPage> again = buffer.get(generation, 5, revision.digest(5));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->view().data(), fetched);
  }
  // The outer layer reports a failure to make the batch; the inner one is empty when nothing was
  // buffered. The reader's handles went out of scope above, so by now the buffer is what keeps the
  // page alive.
  auto taken = buffer.take_batch();
  ASSERT_TRUE(taken.has_value()) << taken.error().debug_string();
  ASSERT_TRUE(taken->has_value());
  const std::optional<SharedPage> sealed = (*taken)->page_with(5, revision.digest(5));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*sealed, revision.bytes(5));
  EXPECT_EQ(sealed->view().data(), fetched);
}

TEST(PrefetchDemandBuffer, TakingAnEmptyBufferClearsOnlyTheInstallMark) {
  PrefetchDemandBuffer buffer = make_buffer(4);
  buffer.mark_install_pending();
  buffer.defer_leave();
  auto taken = buffer.take_batch();
  // An empty buffer is not an error, although sealing a batch without pieces is one.
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->has_value());
  EXPECT_FALSE(buffer.install_pending());
  EXPECT_TRUE(buffer.leave_deferred());

  // A reset drops pages and the deferred leave but not the install that is still queued.
  const BaseRevision revision(1, 4);
  ASSERT_EQ(buffer.accept(generation_of(revision), 1, revision.digest(1), revision.bytes(1)), true);
  // Taking the batch above cleared this mark, so it has to be set again for the reset to have
  // something to leave alone.
  buffer.mark_install_pending();
  buffer.reset();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_FALSE(buffer.generation().has_value());
  EXPECT_FALSE(buffer.leave_deferred());
  EXPECT_TRUE(buffer.install_pending());
}

TEST(PrefetchDemandBuffer, TheTakenBatchInstallsWhileBackgroundBatchesMoveTheSequenceOn) {
  const BaseRevision revision(1, 8);
  testing::TempDirectory directory;
  // The base has to be in the directory before the branch opens; a branch without one reports
  // batches as stale.
  prefetch_branch::place_base(directory.path(), revision.base(), revision.pieces());
  auto branch = prefetch_branch::open_branch(directory.path(), 64);
  ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();

  PrefetchDemandBuffer buffer = make_buffer(4);
  // Page 6 arrives under sequence 0 and page 2 under sequence 2. Both stay, because a change of
  // sequence alone doesn't empty the buffer.
  ASSERT_EQ(buffer.accept(generation_of(revision, 1, 0), 6, revision.digest(6), revision.bytes(6)),
            true);
  ASSERT_EQ(buffer.accept(generation_of(revision, 1, 2), 2, revision.digest(2), revision.bytes(2)),
            true);
  buffer.mark_install_pending();

  auto taken = buffer.take_batch();
  ASSERT_TRUE(taken.has_value()) << taken.error().debug_string();
  ASSERT_TRUE(taken->has_value());
  const PrefetchInstallBatch& batch = **taken;
  // The batch carries sequence 2, from the page accepted last, and not the 0 the first page came
  // with.
  EXPECT_EQ(batch.generation(), generation_of(revision, 1, 2));
  EXPECT_EQ(batch.page_count(), 2u);
  // Taking the batch hands over the pages and leaves the buffer without a generation, ready for
  // whichever comes next.
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_FALSE(buffer.generation().has_value());
  EXPECT_FALSE(buffer.install_pending());

  // The batch says sequence 2 and the caller expects 5. A demand install overlooks that
  // difference; install_prefetch_batch would report the batch as stale.
  auto report = install_prefetch_demand_batch(*branch, generation_of(revision, 1, 5), batch);
  ASSERT_TRUE(report.has_value()) << report.error().debug_string();
  EXPECT_EQ(report->outcome, PrefetchInstallOutcome::Installed);
  // Reported in ascending index order, although page 6 was accepted before page 2.
  EXPECT_EQ(report->installed, (std::vector<std::uint64_t>{2, 6}));
  EXPECT_EQ(*branch->read_piece(6), revision.bytes(6));
}

}  // namespace
}  // namespace quillmere::prefetch_demand_test
