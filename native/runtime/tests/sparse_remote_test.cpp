// Sparse remote reads against a real branch on a database owner whose base is a published revision
// it holds none of: how a branch read's answer is resolved, the direct and the prefetch demand
// paths, pinning, the demand buffer, deferred leaves and the end of statements.
#include "sparse_remote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "remote.hpp"
#include "support/bucket_fixtures.hpp"
#include "support/sparse_fixtures.hpp"

namespace quillmere::sparse_remote_test {
namespace {

using testing::CountingAccess;
using testing::PrefetchSetup;
using testing::PublishedDatabase;
using testing::ScriptedBucketStorage;
using testing::SparseBranch;

// Valid page indexes run from 0 to 11, so kPages itself serves below as the first index outside
// the base.
constexpr std::uint64_t kPages = 12;

// Page i comes from random_page(first + i), so callers keep two sets apart by choosing starts that
// do not overlap: 1 to 12 for the fixture's base, 500 to 503 for a second revision.
std::vector<PageBytes> synthetic_pages(std::uint32_t first, std::uint64_t count) {
  std::vector<PageBytes> pages;
  for (std::uint32_t i = 0; i < count; ++i) pages.push_back(testing::random_page(first + i));
  return pages;
}

// Gives "ok" for a value and the error's kind and message, as in "Unavailable: bucket offline",
// for a failure, so one table of expected strings can hold both.
template <typename T>
std::string outcome(const Result<T>& result) {
  return testing::outcome(result);
}

// Builds the failure that stands for a branch read of a page the branch lacks. The detail carries
// the index and the digest as text, and the resolver checks both before it asks for anything.
QuillmereRuntimeError remote_read(std::uint64_t index, const Digest& digest) {
  return QuillmereRuntimeError(ErrorKind::RemoteReadRequired,
                               "remote piece required at index " + std::to_string(index),
                               RemoteReadDetail{index, digest.to_string()});
}

// Counts demand install submissions; the test runs the install itself when it needs one.
class CountingDemandSubmitter final : public PrefetchDemandInstallSubmitter {
 public:
  // Reports success without installing, so a buffered page stays pending until a test takes the
  // batch or has the buffer cleared.
  Status submit() override {
    ++submissions;
    return {};
  }
  std::uint64_t submissions = 0;
};

// Background batches are never installed here.
class IdleInstaller final : public PrefetchInstallSubmitter {
 public:
  // Accepts the batch and drops its completion uncalled, so nothing a background wave fetches
  // reaches the branch through this installer.
  Status submit(PrefetchInstallBatch, PrefetchInstallCompletion) override { return {}; }
};

// Joins a published database, a branch based on it that starts with no pieces, and a counting
// access to that branch. Tests read the bucket's get log and the access counters to tell where a
// page came from and how often the branch was asked.
class SparseRemoteTest : public ::testing::Test {
 protected:
  // The page count is a parameter so that a derived fixture can publish a base larger than kPages.
  explicit SparseRemoteTest(std::uint64_t pages = kPages)
      : published_(SqliteEngineProfile::WalExclusiveV1, synthetic_pages(1, pages)),
        branch_(published_),
        access_(branch_.access()) {}

  // Starts from a made-up miss instead of reading the branch, so the access counters show only the
  // calls that resolving the miss makes. The index must lie inside the base, since its digest is
  // looked up here.
  Result<SharedPage> resolve(SparseRemote* remote, std::uint64_t index) {
    return resolve_sparse_piece_access(access_, remote, index,
                                       fail(remote_read(index, digest(index))));
  }

  // Binds to the branch's state as it is at this call and shares submitter_, so a test can count
  // the demand installs the remote asks for. The options in the setup decide whether statement or
  // background prefetch adds reads of its own.
  Result<SparseRemote> with_prefetch(const PrefetchSetup& setup) {
    return SparseRemote::with_prefetch_state(published_.reader(), branch_.state(),
                                             testing::prefetch_options(setup), 3,
                                             std::make_shared<IdleInstaller>(), submitter_, false);
  }

  // The index must be below the published page count; a test that wants an outside index pairs it
  // with the digest of a page that exists.
  const Digest& digest(std::uint64_t index) const { return published_.pieces()[index]; }
  // Counts each get of a piece object, repeats included, and leaves out other gets such as the one
  // for the revision. Reading pages 2, 5, 7 and 5 again gives 3 only if the second read of 5 was
  // answered locally.
  std::uint64_t piece_reads() {
    const auto gets = published_.scripted().gets();
    return static_cast<std::uint64_t>(
        std::count_if(gets.begin(), gets.end(),
                      [](const std::string& key) { return key.starts_with("pieces/"); }));
  }

  // The order of these members matters: branch_ is built from published_ and access_ from branch_,
  // and members are initialised in the order they are declared.
  PublishedDatabase published_;
  SparseBranch branch_;
  CountingAccess access_;
  // Held by the fixture as well as by the remote, so the count can still be read after the remote
  // was given its share.
  std::shared_ptr<CountingDemandSubmitter> submitter_ = std::make_shared<CountingDemandSubmitter>();
};

// Only a remote-read-required failure makes the resolver act. A page and a failure of another kind
// both pass through, and the zero counters show that neither the branch nor the bucket was asked.
TEST_F(SparseRemoteTest, ReadsThatNeedNoRemoteComeBackUnchangedWithoutABranchCall) {
  SparseRemote remote(published_.reader());
  // This fill differs from the published page 3, so a resolver that fetched the page anyway would
  // return other bytes and fail the comparison.
  const PageBytes page(kDatabasePageBytes, 9);
  EXPECT_EQ(resolve_sparse_piece_access(access_, &remote, 3, page).value(), page);
  const QuillmereRuntimeError closed(ErrorKind::StorageUnavailable, "local branch is closed");
  auto failed = resolve_sparse_piece_access(access_, &remote, 3, fail(closed));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), closed);
  EXPECT_EQ(access_.counts().total(), 0u);
  EXPECT_EQ(piece_reads(), 0u);
}

// The failure's detail is checked against the index that was asked for before the branch is asked
// for its base, which is why the access total stays at zero over all the cases.
TEST_F(SparseRemoteTest, ARemoteReadFailureMustNameThePageThatWasRead) {
  SparseRemote remote(published_.reader());
  struct Case {
    const char* name;
    QuillmereRuntimeError error;
    std::string expected;
  };
  // Each case breaks one thing: the detail is absent, the digest text does not parse, or the
  // detail is sound but names page 4 while page 3 was read.
  const Case cases[] = {
      {"no detail", QuillmereRuntimeError(ErrorKind::RemoteReadRequired, "remote"),
       "InternalFailure: remote-read-required error omitted its page identity"},
      {"bad digest",
       QuillmereRuntimeError(ErrorKind::RemoteReadRequired, "remote", RemoteReadDetail{3, "xyz"}),
       "InternalFailure: remote-read-required error contains an invalid digest"},
      {"another page", remote_read(4, digest(4)),
       "InternalFailure: remote-read-required page index changed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(resolve_sparse_piece_access(access_, &remote, 3, fail(c.error))), c.expected)
        << c.name;
  }
  EXPECT_EQ(access_.counts().total(), 0u);
}

// A bucket piece can replace a missing page only if the base lists that very digest at that index.
// Otherwise the missing page was local data the bucket never had, and the failure is Integrity
// with no piece fetched.
TEST_F(SparseRemoteTest, APageOutsideTheBaseOrOfAnotherDigestIsNotRecoverable) {
  SparseRemote remote(published_.reader());
  const std::string lost =
      "Integrity: missing local after-image is not recoverable from the pinned remote base";
  // Index 12 is one past the last page; the digest is a real one, so only the index can be what is
  // refused.
  EXPECT_EQ(outcome(resolve_sparse_piece_access(access_, &remote, kPages,
                                                fail(remote_read(kPages, digest(0))))),
            lost);
  // Here the index is inside the base, but the digest belongs to page 3 and not to page 2.
  EXPECT_EQ(
      outcome(resolve_sparse_piece_access(access_, &remote, 2, fail(remote_read(2, digest(3))))),
      lost);
  EXPECT_EQ(piece_reads(), 0u);
}

// The base is still asked for once, and only then does the lack of a remote return the original
// failure, unchanged in kind, message and detail.
TEST_F(SparseRemoteTest, WithoutASparseRemoteTheRemoteReadFailureComesBack) {
  auto answered = resolve(nullptr, 5);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), remote_read(5, digest(5)));
  EXPECT_EQ(access_.counts().sparse_base, 1u);
  EXPECT_EQ(piece_reads(), 0u);
}

// A branch read that came with its base is resolved against that base: the miss makes no base
// call of its own, and the base's own answer decides as a base call's would.
TEST_F(SparseRemoteTest, ABaseReadWithThePageIsUsedInsteadOfAnotherCall) {
  SparseRemote remote(published_.reader());
  // The branch holds nothing, so this read is a miss that carries the base along with it. It is
  // the one read_manifest_piece call counted below.
  BranchPageRead read = access_.read_manifest_piece_with_base(5, digest(5));
  ASSERT_TRUE(read.base.has_value());
  EXPECT_EQ(resolve_sparse_piece_access(access_, &remote, 5, std::move(read)).value(),
            published_.pages()[5]);
  EXPECT_EQ(access_.counts().sparse_base, 0u);
  EXPECT_EQ(access_.counts().read_manifest_piece, 1u);

  const QuillmereRuntimeError closed(ErrorKind::StorageUnavailable, "local branch is closed");
  const SparseBase base = access_.sparse_base().value();
  // The piece list is copied before it is changed, so that base stays intact for the last case.
  // With entry 5 naming page 6's digest, the missing digest no longer matches the base at its
  // index.
  std::vector<Digest> moved_pieces = *base.pieces;
  moved_pieces[5] = digest(6);
  const SparseBase moved{base.revision, std::move(moved_pieces)};
  struct Case {
    const char* name;
    Result<SparseBase> base;
    std::string expected;
  };
  const Case cases[] = {
      {"base refused", fail(closed), "StorageUnavailable: local branch is closed"},
      {"another base",
       moved,
       "Integrity: missing local after-image is not recoverable from the pinned remote base"},
      {"the base", base, "ok"},
  };
  // Taken after the test's own sparse_base call above, so any rise from here on would come from
  // the resolver.
  const std::uint64_t base_calls = access_.counts().sparse_base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new remote for each case, so that no pin or page from an earlier case can answer this one.
    SparseRemote fresh(published_.reader());
    EXPECT_EQ(outcome(resolve_sparse_piece_access(
                  access_, &fresh, 5,
                  BranchPageRead{.page = fail(remote_read(5, digest(5))), .base = c.base})),
              c.expected);
  }
  EXPECT_EQ(access_.counts().sparse_base, base_calls);
}

// Pages read directly wait in the remote until the statement ends, then reach the branch in one
// durable group; a page read again meanwhile is not fetched again.
TEST_F(SparseRemoteTest, TheDirectPathHoldsFetchedPagesAndInstallsThemInOneGroup) {
  SparseRemote remote(published_.reader());
  // Starts the holding that a statement would start. Without it each fetched page is installed
  // before its read returns.
  remote.hold_direct_reads();
  // Page 5 comes twice: four reads are answered by three bucket gets, and the group installed
  // later has three pages.
  for (const std::uint64_t index : {2u, 5u, 7u, 5u}) {
    EXPECT_EQ(resolve(&remote, index).value(), published_.pages()[index]) << index;
  }
  EXPECT_EQ(piece_reads(), 3u);
  EXPECT_EQ(access_.counts().cache_base_pieces, 0u);
  EXPECT_TRUE(branch_.resident().empty());
  EXPECT_FALSE(remote.bound());

  ASSERT_TRUE(remote.install_held_pages(access_).has_value());
  EXPECT_EQ(access_.counts().cache_base_pieces, 1u);
  EXPECT_EQ(access_.counts().cached_pages, 3u);
  EXPECT_EQ(branch_.resident(), (std::set<Digest>{digest(2), digest(5), digest(7)}));
  // Nothing is held any more: no second install, and a held page no longer answers.
  ASSERT_TRUE(remote.install_held_pages(access_).has_value());
  EXPECT_EQ(access_.counts().cache_base_pieces, 1u);
  EXPECT_FALSE(remote.held_page(5, digest(5)).has_value());
}

// A page read outside a statement is in the branch when the read returns: no statement's end
// would install it, so holding it would leave it out of the branch until the close.
TEST_F(SparseRemoteTest, APageReadDirectlyOutsideAStatementIsInstalledAtOnce) {
  struct Case {
    const char* name;
    bool statement_before;
  };
  for (const Case& c : {Case{"before any statement", false}, Case{"after a statement", true}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own branch and counters, so the residents and install counts below start
    // from nothing even though the published database is shared.
    SparseBranch branch(published_);
    CountingAccess access(branch.access());
    SparseRemote remote(published_.reader());
    // Holds page 2 and installs it, which ends the holding again. The read of page 5 that follows
    // must then behave as it does before any statement.
    if (c.statement_before) {
      remote.hold_direct_reads();
      ASSERT_TRUE(resolve_sparse_piece_access(access, &remote, 2, fail(remote_read(2, digest(2))))
                      .has_value());
      ASSERT_TRUE(remote.install_held_pages(access).has_value());
    }
    EXPECT_EQ(resolve_sparse_piece_access(access, &remote, 5, fail(remote_read(5, digest(5))))
                  .value(),
              published_.pages()[5]);
    EXPECT_TRUE(branch.resident().contains(digest(5)));
    EXPECT_FALSE(remote.held_page(5, digest(5)).has_value());
    // Page 5 makes one install of its own. With a statement before it, the group holding page 2
    // adds another, giving 2.
    EXPECT_EQ(access.counts().cache_base_pieces, c.statement_before ? 2u : 1u);
  }
}

class SparseRemoteBatchTest : public SparseRemoteTest {
 protected:
  // One page more than a batch, so that a page is left over once the full batch has been
  // installed.
  SparseRemoteBatchTest() : SparseRemoteTest(kDirectInstallBatchPages + 1) {}
};

// A long statement does not hold more than a batch: the page that fills one installs it.
TEST_F(SparseRemoteBatchTest, AFullBatchOfDirectPagesIsInstalledAtOnce) {
  SparseRemote remote(published_.reader());
  remote.hold_direct_reads();
  // Stops one page short of a full batch: with a batch of 4 it would read indexes 0, 1 and 2. The
  // next read, at index kDirectInstallBatchPages - 1, is the one that fills it.
  for (std::uint64_t index = 0; index + 1 < kDirectInstallBatchPages; ++index) {
    ASSERT_TRUE(resolve(&remote, index).has_value()) << index;
  }
  EXPECT_EQ(access_.counts().cache_base_pieces, 0u);
  ASSERT_TRUE(resolve(&remote, kDirectInstallBatchPages - 1).has_value());
  EXPECT_EQ(access_.counts().cache_base_pieces, 1u);
  EXPECT_EQ(access_.counts().cached_pages, kDirectInstallBatchPages);
  EXPECT_EQ(branch_.resident().size(), kDirectInstallBatchPages);

  // The page past the batch forms a second group, so the install count ends at 2 while each page
  // has still been fetched just once.
  ASSERT_TRUE(resolve(&remote, kDirectInstallBatchPages).has_value());
  ASSERT_TRUE(remote.install_held_pages(access_).has_value());
  EXPECT_EQ(access_.counts().cache_base_pieces, 2u);
  EXPECT_EQ(branch_.resident().size(), kDirectInstallBatchPages + 1);
  EXPECT_EQ(piece_reads(), kDirectInstallBatchPages + 1);
}

// A page held under one digest never answers for another piece at its index.
TEST_F(SparseRemoteTest, AHeldPageAnswersOnlyForItsOwnPiece) {
  SparseRemote remote(published_.reader());
  remote.hold_direct_reads();
  ASSERT_TRUE(resolve(&remote, 4).has_value());
  // Index and digest must both match. Swapping either one for its neighbour's gives no answer, so
  // a page cannot be served after its index has come to mean another piece.
  EXPECT_EQ(remote.held_page(4, digest(4)), published_.pages()[4]);
  EXPECT_FALSE(remote.held_page(4, digest(5)).has_value());
  EXPECT_FALSE(remote.held_page(5, digest(4)).has_value());
}

// The piece codec opens every piece against the digest it was asked for, and the branch checks
// again what it installs: a piece object holding another page never becomes this page.
TEST_F(SparseRemoteTest, APieceObjectHoldingAnotherPageIsRefusedAndNothingInstalled) {
  auto other = published_.bucket().get(remote::piece_key(digest(7)));
  ASSERT_TRUE(other.has_value());
  // The object under page 6's key is now a complete piece with page 7's content, so it is the
  // comparison with the requested digest that has to refuse it.
  published_.writer().replace(remote::piece_key(digest(6)), *other);
  SparseRemote remote(published_.reader());
  auto read = resolve(&remote, 6);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::WrongKeyOrCorrupt) << read.error().debug_string();
  // No statement is holding pages here, so a read that succeeded would already have made an
  // install call. Zero shows that the failure came before that step.
  EXPECT_EQ(access_.counts().cache_base_pieces, 0u);
  EXPECT_TRUE(branch_.resident().empty());

  // The branch's own check, had a wrong page come through.
  EXPECT_EQ(access_.cache_base_pieces({{6, published_.pages()[7]}}).error().kind(),
            ErrorKind::Integrity);
  EXPECT_TRUE(branch_.resident().empty());
}

// The remote pins one revision and its piece list. A fetch for another revision moves the pin,
// further fetches for the same revision keep it, and the caller's piece list is compared with the
// pinned one.
TEST_F(SparseRemoteTest, AChangedBaseIsPinnedOnceAndThePinnedPiecesMustMatch) {
  testing::RemoteBucketWriter& writer = published_.writer();
  const std::vector<PageBytes> second_pages = synthetic_pages(500, 4);
  const Digest second = writer.publish(second_pages, true);
  std::vector<Digest> second_pieces;
  // A piece's digest is taken over the page's own bytes, so the expected list can be computed
  // without reading the revision back.
  for (const PageBytes& page : second_pages) second_pieces.push_back(Digest::of(page));

  SparseRemote remote(published_.reader());
  ASSERT_TRUE(remote.fetch(published_.revision(), published_.pieces(), 1, digest(1)));
  ASSERT_EQ(remote.pinned_read()->revision(), published_.revision());
  const auto first_pin = remote.pinned_read()->piece_digests();

  // The fetch names a different revision, so the pin moves to it and the piece list changes with
  // it.
  ASSERT_TRUE(remote.fetch(second, second_pieces, 2, second_pieces[2]));
  ASSERT_EQ(remote.pinned_read()->revision(), second);
  const auto second_pin = remote.pinned_read()->piece_digests();
  EXPECT_NE(second_pin, first_pin);
  for (std::uint64_t index : {0u, 3u}) {
    auto fetched = remote.fetch(second, second_pieces, index, second_pieces[index]);
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(fetched->bytes, second_pages[index]);
    // A remote without prefetch has no demand buffer, so it leaves the install to its caller.
    EXPECT_FALSE(fetched->install_deferred);
  }
  EXPECT_EQ(remote.pinned_read()->piece_digests(), second_pin);

  std::vector<Digest> disagreeing = second_pieces;
  // Entry 1 is wrong while the fetch below asks for entry 0, whose digest is right. The refusal
  // shows that the whole list is compared, even with the revision already pinned.
  disagreeing[1] = digest(1);
  EXPECT_EQ(outcome(remote.fetch(second, disagreeing, 0, second_pieces[0])),
            "Integrity: local base manifest disagrees with its authenticated remote revision");
}

TEST_F(SparseRemoteTest, TheDemandBufferServesARepeatedPageWithoutABucketRead) {
  // Both prefetch policies are off, so a demand is the only source of bucket reads and the counts
  // below can be exact.
  auto remote = with_prefetch({.statement_policy = false, .background_policy = false});
  ASSERT_TRUE(remote.has_value()) << remote.error().debug_string();
  ASSERT_TRUE(remote->bound());
  auto first = resolve(&*remote, 4);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  EXPECT_EQ(*first, published_.pages()[4]);
  EXPECT_EQ(piece_reads(), 1u);
  EXPECT_EQ(submitter_->submissions, 1u);
  EXPECT_TRUE(remote->demand_buffer()->install_pending());

  // Calls fetch directly because resolve returns only the page, while install_deferred says
  // whether the caller must leave the install to the demand job.
  auto again = remote->fetch(published_.revision(), published_.pieces(), 4, digest(4));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, published_.pages()[4]);
  EXPECT_TRUE(again->install_deferred);
  EXPECT_EQ(piece_reads(), 1u);
  // The page waits for the demand install; the branch was not asked to install it.
  EXPECT_EQ(access_.counts().cache_base_pieces, 0u);
  EXPECT_EQ(submitter_->submissions, 1u);
}

TEST_F(SparseRemoteTest, AFullDemandBufferStillAnswersButKeepsNothing) {
  auto remote =
      with_prefetch({.statement_policy = false, .background_policy = false, .memory_pages = 1});
  ASSERT_TRUE(remote.has_value()) << remote.error().debug_string();
  ASSERT_EQ(remote->demand_buffer()->capacity(), 1u);
  ASSERT_TRUE(resolve(&*remote, 1).has_value());
  // The single slot is taken by page 1, so page 2 is fetched and returned but neither buffered nor
  // submitted, nor installed directly. The branch still lacks it afterwards.
  EXPECT_EQ(resolve(&*remote, 2).value(), published_.pages()[2]);
  EXPECT_EQ(remote->demand_buffer()->size(), 1u);
  EXPECT_EQ(submitter_->submissions, 1u);
  EXPECT_EQ(access_.counts().cache_base_pieces, 0u);
  // Taking the batch shows what was kept: page 1 alone, under its index.
  auto batch = remote->demand_buffer()->take_batch();
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ((*batch)->pages().size(), 1u);
  EXPECT_TRUE((*batch)->pages().contains(1));
}

// Entering the foreground pauses background work and leaving resumes it. While a demand install is
// pending the leave is only noted, and applying the install's report carries it out.
TEST_F(SparseRemoteTest, LeavingTheForegroundWaitsForAPendingDemandInstall) {
  auto remote = with_prefetch({.statement_policy = false});
  ASSERT_TRUE(remote.has_value()) << remote.error().debug_string();
  const auto state = [&] { return remote->prefetch()->status().value().state; };

  // An empty buffer: the leave reaches the runtime at once.
  ASSERT_TRUE(remote->enter_foreground());
  EXPECT_EQ(state(), static_cast<std::uint8_t>(BackgroundState::Paused));
  ASSERT_TRUE(remote->leave_foreground());
  EXPECT_NE(state(), static_cast<std::uint8_t>(BackgroundState::Paused));

  // A page buffered and its install pending: the leave waits for the install's report.
  ASSERT_TRUE(remote->enter_foreground());
  ASSERT_TRUE(resolve(&*remote, 8).has_value());
  // The call succeeds although nothing resumes yet; the buffer remembers the leave, and the state
  // stays Paused.
  ASSERT_TRUE(remote->leave_foreground());
  EXPECT_TRUE(remote->demand_buffer()->leave_deferred());
  EXPECT_EQ(state(), static_cast<std::uint8_t>(BackgroundState::Paused));

  // From here the test does the database owner's part: it takes the batch, installs it under the
  // remote's current generation, and hands the report back.
  auto batch = remote->demand_buffer()->take_batch();
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  auto generation = remote->install_generation();
  ASSERT_TRUE(generation.has_value() && generation->has_value());
  auto report = branch_.call(
      database_owner_jobs::install_prefetch_demand_batch(**generation, std::move(**batch)));
  ASSERT_TRUE(report.has_value()) << report.error().debug_string();
  EXPECT_EQ(report->installed, std::vector<std::uint64_t>{8});
  // The report clears the pending install, and that lets the deferred leave through, so the
  // runtime is no longer paused.
  ASSERT_TRUE(remote->apply_demand_install(std::move(*report)));
  EXPECT_FALSE(remote->demand_buffer()->leave_deferred());
  EXPECT_NE(state(), static_cast<std::uint8_t>(BackgroundState::Paused));
  EXPECT_TRUE(branch_.resident().contains(digest(8)));
}

TEST_F(SparseRemoteTest, OnlyAStatementThatWroteReadsTheBranchAtItsEnd) {
  auto remote = with_prefetch({.background_policy = false});
  ASSERT_TRUE(remote.has_value()) << remote.error().debug_string();
  ASSERT_TRUE(remote->begin_statement(StatementHint("SELECT 1", true, {})));
  // The last argument says whether the statement wrote. A read costs no resident_base call at its
  // end; the DELETE below costs one.
  ASSERT_TRUE(remote->end_statement_access(access_, false));
  EXPECT_EQ(access_.counts().resident_base, 0u);
  ASSERT_TRUE(remote->begin_statement(StatementHint("DELETE FROM t", false, {})));
  ASSERT_TRUE(remote->end_statement_access(access_, true));
  EXPECT_EQ(access_.counts().resident_base, 1u);

  // Without a binding there is no residency to report.
  SparseRemote plain(published_.reader());
  // This remote was built without prefetch, so even a statement that wrote makes no call and the
  // count stays at 1.
  ASSERT_TRUE(plain.end_statement_access(access_, true));
  EXPECT_EQ(access_.counts().resident_base, 1u);
}

// The runtime keeps the branch's residency between statements and is handed it again only when
// the branch's answer changed: every piece that became resident or went since one statement is
// in the runtime's set at the next, and the held generation moves exactly then.
TEST_F(SparseRemoteTest, EachStatementSeesEveryResidencyChangeSinceTheLastOne) {
  // The budget is two pages' bytes, so caching pages 3, 4 and 5 in turn pushes out 3, the least
  // recently used, and leaves 4 and 5.
  SparseBranch small(published_, 2 * kDatabasePageBytes);
  CountingAccess access(small.access());
  auto remote = SparseRemote::with_prefetch_state(
      published_.reader(), small.state(), testing::prefetch_options({.background_policy = false}),
      3, std::make_shared<IdleInstaller>(), submitter_, false);
  ASSERT_TRUE(remote.has_value()) << remote.error().debug_string();
  // Caches through the database owner and not through the remote, so the runtime can learn of the
  // page only when the next statement begins.
  auto cache = [&](std::uint64_t index) {
    EXPECT_TRUE(small.call(database_owner_jobs::cache_base_pieces(
                               {{index, published_.pages()[index]}}))
                    .has_value());
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::vector<std::uint64_t> resident_pages;
    // Whether the residency generation must differ from the one seen after the step before. The
    // first step counts as a change because no generation is held yet.
    bool changed;
  };
  const std::vector<Step> steps = {
      {"nothing held", [] {}, {}, true},
      {"nothing changed", [] {}, {}, false},
      {"a page is cached", [&] { cache(3); }, {3}, true},
      {"another page is cached", [&] { cache(4); }, {3, 4}, true},
      {"a third page evicts the least recently used", [&] { cache(5); }, {4, 5}, true},
      {"nothing changed again", [] {}, {4, 5}, false},
  };
  std::optional<std::uint64_t> held;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The change comes before the statement begins, since the beginning is where the runtime is
    // handed the branch's residency. The set is read back only after the statement has ended.
    step.change();
    ASSERT_TRUE(remote->begin_statement_access(access, StatementHint("SELECT 1", true, {})));
    ASSERT_TRUE(remote->end_statement_access(access, false));
    auto residency = remote->prefetch()->residency();
    ASSERT_TRUE(residency.has_value() && residency->has_value());
    std::set<Digest> expected;
    for (std::uint64_t index : step.resident_pages) expected.insert(digest(index));
    std::set<Digest> branch_holds;
    // Keeps only pieces of the published base, because the comparison is about that base and not
    // about whatever else the branch may hold.
    for (const Digest& piece : small.resident()) {
      if (std::ranges::find(published_.pieces(), piece) != published_.pieces().end()) {
        branch_holds.insert(piece);
      }
    }
    EXPECT_EQ(branch_holds, expected);
    EXPECT_EQ((*residency)->resident, expected);
    ASSERT_TRUE((*residency)->generation.has_value());
    // Checked in both directions: a changed set must bring a new generation, and an unchanged one
    // must keep the old, or the runtime would be handed the same set again.
    EXPECT_EQ((*residency)->generation != held, step.changed);
    held = (*residency)->generation;
  }
}

TEST_F(SparseRemoteTest, AnUnreachableBaseLeavesPrefetchUnboundAndReadsGoDirect) {
  // Scripted before the remote is built, because binding prefetch reads the revision object and
  // that is the read which has to fail.
  published_.scripted().on_key(
      ScriptedBucketStorage::Operation::Get, remote::revision_key(published_.revision()).text(),
      ScriptedBucketStorage::Fail{QuillmereRuntimeError(ErrorKind::Unavailable, "bucket offline")});
  auto remote = with_prefetch({});
  // An unreachable bucket does not stop the remote from being built. It is left unbound with its
  // runtime Failed, and reads fall back to the direct path.
  ASSERT_TRUE(remote.has_value()) << remote.error().debug_string();
  EXPECT_FALSE(remote->bound());
  EXPECT_EQ(remote->prefetch()->status().value().state,
            static_cast<std::uint8_t>(BackgroundState::Failed));
  // The direct path pins again and reports that pin's failure to the reader.
  EXPECT_EQ(outcome(resolve(&*remote, 2)), "Unavailable: bucket offline");
}

TEST_F(SparseRemoteTest, ABaseManifestThatDisagreesRefusesTheBinding) {
  SparseBranchState state = branch_.state();
  // Swapping two entries keeps the same digests and the same count, so only a comparison in order
  // can notice the difference.
  std::swap(state.base_pieces[0], state.base_pieces[1]);
  auto remote = SparseRemote::with_prefetch_state(
      published_.reader(), std::move(state), testing::prefetch_options({}), 3,
      std::make_shared<IdleInstaller>(), submitter_, true);
  // Unlike an unreachable base, a manifest that contradicts the revision gives no remote at all.
  EXPECT_EQ(outcome(remote),
            "Integrity: local base manifest disagrees with its authenticated remote revision");
}

TEST_F(SparseRemoteTest, RebindingForgetsThePinAndTheBufferedPages) {
  auto remote = with_prefetch({.statement_policy = false, .background_policy = false});
  ASSERT_TRUE(remote.has_value()) << remote.error().debug_string();
  ASSERT_TRUE(resolve(&*remote, 3).has_value());
  // Sets the deferred leave by hand, so that the rebind has both a buffered page and a waiting
  // leave to forget.
  remote->demand_buffer()->defer_leave();
  const auto before = remote->install_generation().value();
  ASSERT_TRUE(remote->rebind_access(access_));
  // Rebinding reads the branch's state afresh, in one call.
  EXPECT_EQ(access_.counts().sparse_branch_state, 1u);
  EXPECT_TRUE(remote->bound());
  EXPECT_EQ(remote->demand_buffer()->size(), 0u);
  EXPECT_FALSE(remote->demand_buffer()->leave_deferred());
  // The pages are gone, but the install submitted for page 3 has not run, so it still counts as
  // pending after the rebind.
  EXPECT_TRUE(remote->demand_buffer()->install_pending());
  const auto after = remote->install_generation().value();
  ASSERT_TRUE(before && after);
  // The generation rises, so an install taken under the old binding can be told from one that
  // belongs to the new.
  EXPECT_GT(after->generation, before->generation);
}

TEST(SparseRemoteSealed, SealedPiecesAreOpenedWithTheReadersKeyOnBothPaths) {
  EncryptionKey key{};
  key.fill(0x5A);
  PublishedDatabase published(SqliteEngineProfile::RollbackV1, synthetic_pages(40, 4), key);
  SparseBranch branch(published);
  CountingAccess access(branch.access());
  // Does what the fixture's resolve does, but against this test's own encrypted database and
  // branch.
  const auto read = [&](SparseRemote& remote, std::uint64_t index) {
    const Digest& digest = published.pieces()[index];
    return resolve_sparse_piece_access(access, &remote, index, fail(remote_read(index, digest)));
  };

  SparseRemote direct(published.reader());
  EXPECT_EQ(read(direct, 1).value(), published.pages()[1]);
  auto prefetching = SparseRemote::with_prefetch_state(
      published.reader(), branch.state(),
      testing::prefetch_options({.statement_policy = false, .background_policy = false}), 9,
      std::make_shared<IdleInstaller>(), std::make_shared<CountingDemandSubmitter>(), false);
  ASSERT_TRUE(prefetching.has_value()) << prefetching.error().debug_string();
  // The expected value is the plain page, so the prefetch path must have opened the sealed piece
  // with the reader's key. Page 2 was not read before, so the direct read of page 1 cannot have
  // supplied it.
  EXPECT_EQ(read(*prefetching, 2).value(), published.pages()[2]);
}

TEST_F(SparseRemoteTest, TheOptionalOperationsSucceedWithoutARemote) {
  // A connection without a sparse remote passes null here, and each helper then reports success
  // without doing anything.
  EXPECT_TRUE(enter_prefetch_foreground(nullptr));
  EXPECT_TRUE(leave_prefetch_foreground(nullptr));
  EXPECT_TRUE(close_sparse_remote(nullptr));
  EXPECT_TRUE(fail_sparse_demand_install(nullptr));

  auto remote = with_prefetch({.statement_policy = false, .background_policy = false});
  ASSERT_TRUE(remote.has_value());
  ASSERT_TRUE(resolve(&*remote, 3).has_value());
  // A failed demand install drops the buffered page and puts the runtime into Failed; the call
  // itself still succeeds.
  ASSERT_TRUE(fail_sparse_demand_install(&*remote));
  EXPECT_EQ(remote->demand_buffer()->size(), 0u);
  EXPECT_EQ(remote->prefetch()->status().value().state,
            static_cast<std::uint8_t>(BackgroundState::Failed));
  ASSERT_TRUE(close_sparse_remote(&*remote));
  EXPECT_EQ(remote->prefetch()->status().value().state, 8);
  // Closing a second time succeeds as well, so a caller need not track whether the remote was
  // closed already.
  EXPECT_TRUE(close_sparse_remote(&*remote));
}

}  // namespace
}  // namespace quillmere::sparse_remote_test
