// Sealed prefetch batches and their installation into a real branch on directory storage: what
// sealing refuses, which generations are stale for background and for demand batches, what a
// small budget leaves out, and that installed pages are durable and a failed install stores
// nothing.
#include "prefetch_install.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fault_injecting_file_operations.hpp"
#include "sqlite_test_db.hpp"
#include "support/prefetch_branch_fixtures.hpp"

namespace quillmere::prefetch_install_test {
namespace {

using prefetch_branch::BaseRevision;
using prefetch_branch::open_branch;
using prefetch_branch::place_base;
using testing::FaultInjectingFileOperations;
using testing::TempDirectory;

// Tests that need a stale batch raise one field of a copy, so the values matter only in being
// equal or different.
PrefetchInstallGeneration generation_of(const BaseRevision& revision, std::uint64_t sequence = 3) {
  return {.base = revision.base(),
          .runtime_identity = 11,
          .generation = 2,
          .install_sequence = sequence};
}

// Keeps the order of the indices given, repeats included; sealing is what sorts the pages and
// refuses repeats.
std::vector<FetchedPrefetchPiece> fetched(const BaseRevision& revision,
                                          const std::vector<std::uint64_t>& indices) {
  std::vector<FetchedPrefetchPiece> pieces;
  for (std::uint64_t index : indices) pieces.push_back(revision.fetched(index));
  return pieces;
}

// For batches expected to seal. A refusal is thrown, which fails the calling test with the error's
// text.
PrefetchInstallBatch seal_ok(const PrefetchInstallGeneration& generation,
                             std::vector<FetchedPrefetchPiece> pieces) {
  auto batch = PrefetchInstallBatch::seal(generation, std::move(pieces));
  if (!batch) throw std::runtime_error(batch.error().debug_string());
  return std::move(*batch);
}

// A set of digests, not of indices: pages that share a piece count once. With page 6 on page 2's
// piece, {2, 6, 7} gives two digests.
std::set<Digest> digests_of(const BaseRevision& revision,
                            const std::vector<std::uint64_t>& indices) {
  std::set<Digest> digests;
  for (std::uint64_t index : indices) digests.insert(revision.digest(index));
  return digests;
}

// The error kind separates two sorts of refusal: ContractViolation for a batch put together
// wrongly, Integrity for bytes that are not what their piece promises.
TEST(PrefetchInstallBatch, SealingRefusesTheFirstBadPieceInOrder) {
  const BaseRevision revision(1, 6);
  const BaseRevision other(2, 6);
  FetchedPrefetchPiece short_page = revision.fetched(2);
  short_page.bytes.pop_back();
  FetchedPrefetchPiece wrong_bytes = revision.fetched(2);
  // Flips one bit and keeps the length, so only hashing the bytes can find it.
  wrong_bytes.bytes[100] ^= 1;

  struct Case {
    const char* name;
    std::vector<FetchedPrefetchPiece> pieces;
    ErrorKind kind;
    std::string message;
  };
  const std::string identity = "prefetch install piece failed its immutable identity";
  const std::string repeat = "prefetch install batch repeats a page index";
  std::vector<Case> cases;
  cases.push_back(
      {"no pieces", {}, ErrorKind::ContractViolation, "prefetch install batch cannot be empty"});
  // Piece 1 is good, so the check has to go past the first piece. Page 2 is intact too and is
  // refused only for its revision.
  cases.push_back({"a piece of another revision",
                   {revision.fetched(1), other.fetched(2)},
                   ErrorKind::ContractViolation,
                   "prefetch install piece belongs to another base revision"});
  cases.push_back({"a page of 65,535 bytes",
                   {revision.fetched(1), short_page},
                   ErrorKind::Integrity,
                   identity});
  cases.push_back(
      {"bytes that are not the digest's", {wrong_bytes}, ErrorKind::Integrity, identity});
  // Even an identical repeat is refused here, whereas the demand buffer accepts a page it already
  // holds.
  cases.push_back({"one valid page twice",
                   {revision.fetched(3), revision.fetched(3)},
                   ErrorKind::ContractViolation,
                   repeat});
  // The short page stands second and the repeat third. Getting the identity error shows that the
  // pieces are checked one after another, not the whole batch for repeats first.
  cases.push_back({"the first failure wins",
                   {revision.fetched(3), short_page, revision.fetched(3)},
                   ErrorKind::Integrity,
                   identity});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealing takes the pieces by move, which is why the cases are not const.
    auto sealed = PrefetchInstallBatch::seal(generation_of(revision), std::move(c.pieces));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().kind(), c.kind);
    EXPECT_EQ(sealed.error().message(), c.message);
  }
}

// Pages hashed before sealing are not hashed again: the digest taken of their bytes must be the
// piece's, so a page under another piece's identity is refused all the same.
TEST(PrefetchInstallBatch, SealingVerifiedPagesChecksTheirDigestAgainstThePiece) {
  const BaseRevision revision(1, 6);
  const BaseRevision other(2, 6);
  // Pairs the piece of `index` with the page of `page_index`. The page is verified against its own
  // digest, so that step succeeds even when the two differ; verified(2, 3) is a sound page 3 under
  // piece 2, and only sealing can notice.
  auto verified = [&](std::uint64_t index, std::uint64_t page_index) {
    FetchedPrefetchPiece piece = revision.fetched(index);
    const FetchedPrefetchPiece page = revision.fetched(page_index);
    return VerifiedPrefetchPiece{
        .piece = piece.piece,
        .page = *VerifiedPage::verify(SharedPage(page.bytes), page.piece.digest)};
  };
  // The page still matches its piece's digest. Only the revision is changed, so nothing else can
  // cause the refusal.
  VerifiedPrefetchPiece foreign = verified(2, 2);
  foreign.piece.revision = other.base();

  struct Case {
    const char* name;
    std::vector<VerifiedPrefetchPiece> pieces;
    std::optional<std::string> message;  // none: sealed
  };
  std::vector<Case> cases;
  cases.push_back({"pages of their pieces", {verified(1, 1), verified(4, 4)}, std::nullopt});
  cases.push_back({"another page under a piece",
                   {verified(1, 1), verified(2, 3)},
                   "prefetch install piece failed its immutable identity"});
  cases.push_back({"a piece of another revision",
                   {foreign},
                   "prefetch install piece belongs to another base revision"});
  cases.push_back(
      {"one page twice", {verified(3, 3), verified(3, 3)}, "prefetch install batch repeats a page index"});
  cases.push_back({"no pieces", {}, "prefetch install batch cannot be empty"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Collected before sealing, since the pieces are moved away by then.
    std::vector<std::uint64_t> indices;
    for (const VerifiedPrefetchPiece& piece : c.pieces) indices.push_back(piece.piece.index);
    auto sealed = PrefetchInstallBatch::seal(generation_of(revision), std::move(c.pieces));
    if (c.message) {
      ASSERT_FALSE(sealed.has_value());
      EXPECT_EQ(sealed.error().message(), *c.message);
      // A refused case has no batch to look pages up in.
      continue;
    }
    ASSERT_TRUE(sealed.has_value()) << sealed.error().debug_string();
    for (const std::uint64_t index : indices) {
      EXPECT_EQ(sealed->page_with(index, revision.digest(index)), revision.bytes(index));
    }
  }
}

// Covers the order and lookup of sealed pages, then their lifetime: copies of a batch share its
// contents, and a weak handle can reach them only while some copy is left.
TEST(PrefetchInstallBatch, SealedPagesAreKeptByIndexAndOnlyStrongHandlesKeepThem) {
  const BaseRevision revision(1, 6);
  std::optional<PrefetchInstallBatch> batch =
      seal_ok(generation_of(revision), fetched(revision, {4, 1}));
  EXPECT_EQ(batch->generation(), generation_of(revision));
  EXPECT_EQ(batch->page_count(), 2u);
  std::vector<std::uint64_t> indices;
  for (const auto& [index, page] : batch->pages()) {
    indices.push_back(index);
    EXPECT_EQ(page.bytes(), revision.bytes(index));
    EXPECT_EQ(page.digest(), revision.digest(index));
  }
  // Sealed as 4, 1 and listed as 1, 4: pages are ordered by index, not by arrival.
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(batch->page_with(4, revision.digest(4)), revision.bytes(4));
  // Both pages are in the batch, but index 4 with page 1's digest finds nothing. The two must
  // belong together.
  EXPECT_FALSE(batch->page_with(4, revision.digest(1)).has_value());
  EXPECT_FALSE(batch->page_with(2, revision.digest(2)).has_value());

  const WeakPrefetchInstallBatch weak = batch->downgrade();
  std::optional<PrefetchInstallBatch> copy = batch;
  batch.reset();
  // The upgraded handle is a temporary that ends with this statement. If it were kept in a
  // variable, it would hold the batch and the last upgrade would succeed.
  ASSERT_TRUE(weak.upgrade().has_value());
  copy.reset();
  // With the original and its copy both gone, no strong handle is left.
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_FALSE(WeakPrefetchInstallBatch().upgrade().has_value());
}

// Each case installs one batch of the branch's base (or of another revision) into a fresh branch.
TEST(PrefetchInstall, GenerationsBasesAndBudgetsDecideWhatTheBranchTakes) {
  const BaseRevision base(1, 8, {{6, 2}});  // page 6 is page 2's piece
  const BaseRevision other(2, 8);
  enum class Kind { Background, Demand };
  struct Case {
    const char* name;
    Kind kind;
    const BaseRevision* batch_revision;
    std::vector<std::uint64_t> pages;
    // Applied only to the generation the caller expects, never to the batch, so the two differ in
    // just what the case changes.
    std::function<void(PrefetchInstallGeneration&)> change_expected;
    // The budget counts distinct pieces. Pages 2, 6 and 7 fit a budget of 2, because 2 and 6 share
    // one piece.
    std::uint64_t budget_pages;
    std::vector<std::uint64_t> already;  // pages the branch holds before the install
    bool place_base;
    PrefetchInstallOutcome outcome;
    // With a budget of 2, pages {0, 3, 5, 7} are taken in index order until it is full: 0 and 3 go
    // in, 5 and 7 are skipped.
    std::vector<std::uint64_t> installed;
    // A stale batch lists nothing here either: its pages were not considered, so they don't count
    // as skipped.
    std::vector<std::uint64_t> skipped;
  };
  // Each of these changes at most one field, so a stale outcome can be put down to that field.
  auto unchanged = [](PrefetchInstallGeneration&) {};
  auto next_sequence = [](PrefetchInstallGeneration& g) { ++g.install_sequence; };
  auto other_runtime = [](PrefetchInstallGeneration& g) { ++g.runtime_identity; };
  auto other_generation = [](PrefetchInstallGeneration& g) { ++g.generation; };
  auto other_base = [&](PrefetchInstallGeneration& g) { g.base = other.base(); };
  using O = PrefetchInstallOutcome;
  // clang-format off
  const Case cases[] = {
      {"current background batch", Kind::Background, &base, {1, 3, 4}, unchanged, 64, {}, true,
       O::Installed, {1, 3, 4}, {}},
      {"background batch stale by its install sequence", Kind::Background, &base, {1, 3},
       next_sequence, 64, {}, true, O::Stale, {}, {}},
      {"demand batch with the same difference", Kind::Demand, &base, {1, 3}, next_sequence, 64,
       {}, true, O::Installed, {1, 3}, {}},
      {"demand batch of another runtime", Kind::Demand, &base, {1}, other_runtime, 64, {}, true,
       O::Stale, {}, {}},
      {"background batch of another generation", Kind::Background, &base, {1}, other_generation,
       64, {}, true, O::Stale, {}, {}},
      {"background batch expected under another base", Kind::Background, &base, {1}, other_base,
       64, {}, true, O::Stale, {}, {}},
      {"matching batch of a base the branch left", Kind::Background, &other, {1, 2}, unchanged,
       64, {}, true, O::Stale, {}, {}},
      {"branch without a base", Kind::Demand, &base, {1}, unchanged, 64, {}, false, O::Stale, {},
       {}},
      {"budget of two pages", Kind::Background, &base, {0, 3, 5, 7}, unchanged, 2, {}, true,
       O::PagesSkipped, {0, 3}, {5, 7}},
      {"two pages of one piece take one page of budget", Kind::Demand, &base, {2, 6, 7}, unchanged,
       2, {}, true, O::Installed, {2, 6, 7}, {}},
      // Prefetched pages never push out what the branch already keeps.
      {"full budget evicts nothing", Kind::Demand, &base, {3, 4}, unchanged, 2, {0, 1}, true,
       O::PagesSkipped, {}, {3, 4}},
      {"pages already held count as installed", Kind::Background, &base, {1, 4}, unchanged, 2,
       {0, 1}, true, O::PagesSkipped, {1}, {4}},
  };  // clang-format on

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory directory;
    // Left out in one case, to show that a branch without a base still opens and calls the batch
    // stale instead of failing.
    if (c.place_base) place_base(directory.path(), base.base(), base.pieces());
    auto branch = open_branch(directory.path(), c.budget_pages);
    ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
    std::map<std::uint64_t, PageBytes> held_before;
    for (std::uint64_t index : c.already) held_before.emplace(index, base.bytes(index));
    // Done before the install, so these pages already use up budget: with {0, 1} held under a
    // budget of 2 there is no room for another piece.
    ASSERT_TRUE(branch->cache_base_pieces(held_before, false));

    // Takes its base from the batch's own revision. For the batch of the other revision, the
    // expected generation therefore matches, and what makes it stale is the base the branch has.
    const PrefetchInstallGeneration generation = generation_of(*c.batch_revision);
    PrefetchInstallGeneration expected = generation;
    c.change_expected(expected);
    PrefetchInstallBatch batch = seal_ok(generation, fetched(*c.batch_revision, c.pages));
    // The two calls get the same arguments; they part ways only over the install sequence, which
    // the background install compares and the demand install does not.
    auto report = c.kind == Kind::Background
                      ? install_prefetch_batch(*branch, expected, std::move(batch))
                      : install_prefetch_demand_batch(*branch, expected, std::move(batch));
    ASSERT_TRUE(report.has_value()) << report.error().debug_string();

    EXPECT_EQ(report->outcome, c.outcome);
    // The report names the batch's generation even when the caller expected a different one.
    EXPECT_EQ(report->generation, generation);
    EXPECT_EQ(report->installed, c.installed);
    EXPECT_EQ(report->skipped, c.skipped);
    // What the branch should hold afterwards is the union of both lists. Page 1, held before and
    // also reported as installed, counts once. In the stale cases both lists are empty, so the
    // branch must hold nothing.
    std::set<Digest> held = digests_of(base, c.installed);
    held.merge(digests_of(base, c.already));
    if (c.outcome == O::Stale) {
      // A stale report leaves the resident set out, which is different from giving an empty one.
      EXPECT_FALSE(report->resident.has_value());
    } else {
      EXPECT_EQ(report->resident, held);
    }
    // Asks the branch itself, so the report is not the only witness, and a stale batch is shown to
    // have stored nothing.
    EXPECT_EQ(*branch->resident_piece_digests(), held);
  }
}

// The order of the two checks matters to callers: generations are compared before the branch is
// touched, so a batch that is out of date gives an ordinary Stale outcome even when storage can no
// longer be used.
TEST(PrefetchInstall, AClosedBranchRefusesACurrentBatchButAStaleOneIsStaleFirst) {
  const BaseRevision base(1, 4);
  TempDirectory directory;
  place_base(directory.path(), base.base(), base.pieces());
  auto branch = open_branch(directory.path(), 64);
  ASSERT_TRUE(branch.has_value());
  ASSERT_TRUE(branch->close());

  const PrefetchInstallGeneration generation = generation_of(base);
  // The generations match here, so the install gets as far as the closed branch and fails.
  auto current =
      install_prefetch_batch(*branch, generation, seal_ok(generation, fetched(base, {1})));
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error().kind(), ErrorKind::StorageUnavailable);
  EXPECT_EQ(current.error().message(), "local branch is closed");

  // Raising the expected sequence from 3 to 4 is enough to make a background batch stale.
  PrefetchInstallGeneration moved_on = generation;
  ++moved_on.install_sequence;
  auto stale = install_prefetch_batch(*branch, moved_on, seal_ok(generation, fetched(base, {1})));
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->outcome, PrefetchInstallOutcome::Stale);
}

// The first branch goes out of scope before the second one opens the same directory, so what the
// second finds can only come from storage.
TEST(PrefetchInstall, InstalledPagesSurviveAReopenAndReadBackVerified) {
  const BaseRevision base(1, 6);
  TempDirectory directory;
  place_base(directory.path(), base.base(), base.pieces());
  {
    auto branch = open_branch(directory.path(), 64);
    ASSERT_TRUE(branch.has_value());
    const PrefetchInstallGeneration generation = generation_of(base);
    PrefetchInstallBatch batch = seal_ok(generation, fetched(base, {0, 2, 5}));
    // A second holder keeps the batch alive; the install must not take its pages away.
    const PrefetchInstallBatch kept = batch;
    auto report = install_prefetch_batch(*branch, generation, std::move(batch));
    ASSERT_TRUE(report.has_value()) << report.error().debug_string();
    EXPECT_EQ(report->outcome, PrefetchInstallOutcome::Installed);
    // The key 2 is a page index, not a position: the batch holds pages 0, 2 and 5.
    EXPECT_EQ(kept.pages().at(2).bytes(), base.bytes(2));
  }
  auto branch = open_branch(directory.path(), 64);
  ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
  EXPECT_EQ(*branch->resident_piece_digests(), digests_of(base, {0, 2, 5}));
  for (std::uint64_t index : {0, 2, 5}) {
    SCOPED_TRACE(index);
    auto bytes = branch->read_piece(index);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().debug_string();
    EXPECT_EQ(*bytes, base.bytes(index));
  }
  // Page 1 belongs to the base but was never installed, so a local read asks for a remote one
  // instead of returning bytes.
  EXPECT_EQ(branch->read_piece(1).error().kind(), ErrorKind::RemoteReadRequired);
}

// Each case installs pages 0 and 1 cleanly, makes the install of 2, 3 and 4 fail, then reopens the
// directory to see what was really stored.
TEST(PrefetchInstall, AStorageFailureDuringAnInstallLeavesTheBranchAsItWas) {
  using Call = FaultInjectingFileOperations::Call;
  // The faults are aimed at this file by name, so it must match the one the branch writes its
  // pages to.
  const std::string container = "quillmere_runtime-local-v1.bin";
  struct Case {
    const char* name;
    FaultInjectingFileOperations::Fault fault;
  };
  const Case cases[] = {
      {"the group's write fails", {Call::WriteAt, container}},
      {"the group's write is torn", {Call::WriteAt, container, 0, EIO, 4096}},
      {"the group's flush fails", {Call::Sync, container}},
  };
  const BaseRevision base(1, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory directory;
    place_base(directory.path(), base.base(), base.pieces());
    const PrefetchInstallGeneration generation = generation_of(base);
    {
      // Declared before the branch that uses it, so it is destroyed after it.
      FaultInjectingFileOperations operations;
      auto branch = open_branch(directory.path(), 64, operations);
      ASSERT_TRUE(branch.has_value());
      // Must come before the fault is injected; otherwise this install would meet it and there
      // would be no earlier state to compare with.
      ASSERT_TRUE(
          install_prefetch_batch(*branch, generation, seal_ok(generation, fetched(base, {0, 1}))));
      operations.inject(c.fault);
      auto failed = install_prefetch_demand_batch(*branch, generation,
                                                  seal_ok(generation, fetched(base, {2, 3, 4})));
      ASSERT_FALSE(failed.has_value());
      // Confirms that the injected fault is what the install ran into, and that it fired once.
      EXPECT_EQ(operations.faults_fired(), 1u);
    }
    // Opened without the injector, so the check and the retry below run on ordinary file
    // operations.
    auto branch = open_branch(directory.path(), 64);
    ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
    // None of 2, 3 and 4 may show up, not even after a torn write: a group is stored whole or not
    // at all.
    EXPECT_EQ(*branch->resident_piece_digests(), digests_of(base, {0, 1}));
    EXPECT_EQ(*branch->read_piece(1), base.bytes(1));
    EXPECT_EQ(branch->read_piece(3).error().kind(), ErrorKind::RemoteReadRequired);
    // The reopened branch takes the same pages again.
    auto retried = install_prefetch_demand_batch(*branch, generation,
                                                 seal_ok(generation, fetched(base, {2, 3, 4})));
    ASSERT_TRUE(retried.has_value()) << retried.error().debug_string();
    EXPECT_EQ(retried->installed, (std::vector<std::uint64_t>{2, 3, 4}));
  }
}

}  // namespace
}  // namespace quillmere::prefetch_install_test
