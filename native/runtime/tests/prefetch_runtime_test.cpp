// The prefetch coordinator, driven one event at a time with scripted policies: which proposed
// pages become requests, what becomes of late completions, demands served from the batch waiting
// for installation, wave failures, budgets, installation reports, resolution failures, the
// foreground, policy failures and closing.
#include "prefetch_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/prefetch_coordinator_fixtures.hpp"

namespace quillmere::prefetch_runtime_test {
namespace {

using namespace coordinator_fixtures;
using O = PrefetchInstallOutcome;

// Runs each proposal through one policy and checks which pages become requests, then that running
// and waiting requests together make up that list.
TEST(PrefetchCoordinator, ProposedPagesAreFilteredInOrderWithinThePendingRoom) {
  const BaseRevision revision(1, 12, {{4, 3}});  // pages 3 and 4 are one piece
  struct Case {
    const char* name;
    FetchPriority via;
    std::uint64_t pending_maximum;
    Pages resident;
    Pages proposal;
    Pages requested;
  };
  // In the last case page 1 is resident, 12 lies outside 0 to 11, 2 is taken, its repeat is
  // dropped and 5 fills the room of 2, so 6 is left out. Pages 3 and 4 share a piece: the
  // background asks for it once, through page 3, while a statement keeps both pages.
  const Case cases[] = {
      {"a repeated page and a resident one", FetchPriority::Statement, 64, {9}, {7, 7, 9}, {7}},
      {"background: two pages of one piece", FetchPriority::Background, 64, {}, {3, 4}, {3}},
      {"statement: two pages of one piece", FetchPriority::Statement, 64, {}, {3, 4}, {3, 4}},
      {"a room of 2", FetchPriority::Statement, 2, {}, {1, 2, 3, 4, 5}, {1, 2}},
      {"skipped pages take no room",
       FetchPriority::Background,
       2,
       {1},
       {1, 12, 2, 2, 5, 6},
       {2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one of the two policies is enabled, so the requests seen below can come only from
    // the one under test.
    const bool statement = c.via == FetchPriority::Statement;
    Rig rig = make_rig({.statement_policy = statement,
                        .background_policy = !statement,
                        .pending_maximum = c.pending_maximum});
    // Captures the case by reference, which is fine because the rig lives within this iteration
    // and the case outlives it.
    rig.statement->begin = [&](const StatementHint&, const CacheView&) -> Result<Pages> {
      return c.proposal;
    };
    rig.background->proposal = c.proposal;
    // A background proposal turns into requests during the binding, while a statement's waits for
    // begin_statement. That is why the transfers are replaced in the statement cases.
    PrefetchTransfers transfers = bind_revision(rig, revision, c.resident);
    if (statement) transfers = value_of(rig->begin_statement(hint()));

    EXPECT_EQ(requested_pages(*rig), c.requested);
    const auto& origins = statement ? rig->statement_requests() : rig->background_requests();
    // One origin entry per request, whether it runs or waits. The cases request one or two pages,
    // so all of them start at once here and no prepared read remains.
    EXPECT_EQ(origins.size(), c.requested.size());
    // The limit of 4 keeps one slot for demands: three run, the rest wait with their reads.
    EXPECT_EQ(transfers.size(), std::min<std::size_t>(c.requested.size(), 3));
    EXPECT_EQ(rig->prepared_reads().size(), c.requested.size() - transfers.size());
    // The read and the scheduler's transfer travel as a pair and must describe the same page, with
    // the digest the pinned revision gives for it.
    for (const PreparedPrefetchTransfer& transfer : transfers) {
      EXPECT_EQ(transfer.read.index, transfer.transfer.piece.index);
      EXPECT_EQ(transfer.read.digest, revision.digest(transfer.read.index));
      EXPECT_EQ(transfer.transfer.fetch_class, c.via);
    }
  }
}

// A ready page stays with the statement or the wave that asked for it while that one is current;
// otherwise it leaves the scheduler unclaimed, for the next batch, instead of being dropped.
TEST(PrefetchCoordinator, LateSpeculativeCompletionsAreKeptUnclaimed) {
  const BaseRevision revision(1, 8);
  // before_completion runs between handing out the transfer and completing it. That gap is where
  // the owner of the page can go away.
  struct Case {
    const char* name;
    FetchPriority via;
    std::function<void(Rig&)> before_completion;
    bool kept;
  };
  const Case cases[] = {
      {"statement still running", FetchPriority::Statement, [](Rig&) {}, true},
      {"statement ended", FetchPriority::Statement,
       [](Rig& rig) { ASSERT_TRUE(rig->end_statement(std::nullopt)); }, false},
      {"wave still current", FetchPriority::Background, [](Rig&) {}, true},
      {"foreground started", FetchPriority::Background, [](Rig& rig) { rig->enter_foreground(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool statement = c.via == FetchPriority::Statement;
    // One policy at a time, so page 2 has a single owner: the statement or the wave.
    Rig rig = make_rig({.statement_policy = statement, .background_policy = !statement});
    rig.statement->begin = [](const StatementHint&, const CacheView&) -> Result<Pages> {
      return Pages{2};
    };
    rig.background->proposal = {2};
    PrefetchTransfers transfers = bind_revision(rig, revision);
    if (statement) transfers = value_of(rig->begin_statement(hint()));
    // Fatal, because the code below indexes the first transfer.
    ASSERT_EQ(indices_of(transfers), Pages{2});
    c.before_completion(rig);

    // The completion reports Ready whether or not the owner is still current. The difference shows
    // only in where the page is kept.
    PrefetchCompletion completion = complete(rig, revision, transfers[0]);
    EXPECT_TRUE(std::holds_alternative<CompletionDisposition::Ready>(
        completion.completed.disposition.value));
    // The page must be in exactly one of the two places, ready in the scheduler or unclaimed, and
    // the discard counter stays at zero in both outcomes.
    EXPECT_EQ(rig->scheduler().ready().contains(revision.piece(2)), c.kept);
    EXPECT_EQ(rig->unclaimed().contains(2), !c.kept);
    EXPECT_EQ(rig->snapshot().counters.ready_discarded, 0u);
  }
}

// Unclaimed pages are held: no proposal fetches them again, a demand is served from them, and the
// next seal installs the rest, even while a wave is still fetching.
TEST(PrefetchCoordinator, UnclaimedPagesServeDemandsAndGoWithTheNextBatch) {
  const BaseRevision revision(1, 8);
  // There is no background policy, which shows that unclaimed pages and sealing work without one.
  Rig rig = make_rig({.background_policy = false});
  rig.statement->begin = [](const StatementHint&, const CacheView&) -> Result<Pages> {
    return Pages{2, 3, 4};
  };
  bind_revision(rig, revision);
  PrefetchTransfers transfers = value_of(rig->begin_statement(hint()));
  ASSERT_EQ(indices_of(transfers), (Pages{2, 3, 4}));
  // The statement ends while its three transfers run, so their completions find no owner and pages
  // 2, 3 and 4 all become unclaimed.
  ASSERT_TRUE(rig->end_statement(std::nullopt));
  run_all(rig, revision, std::move(transfers));
  EXPECT_EQ(rig->unclaimed().size(), 3u);

  rig.statement->begin = [](const StatementHint&, const CacheView&) -> Result<Pages> {
    return Pages{2, 3, 5};
  };
  // Pages 2 and 3 are held, so 5 is the only one fetched. Its transfer is not completed here,
  // which leaves a request in flight while the batch is sealed below.
  EXPECT_EQ(indices_of(value_of(rig->begin_statement(hint()))), Pages{5});
  // Served straight from the unclaimed pages, so it counts as a ready hit. It also takes page 3
  // out of them, and the batch below is left with 2 and 4.
  DemandStep step = value_of(rig->demand(3, revision.digest(3)));
  ASSERT_TRUE(std::holds_alternative<DemandStep::Ready>(step.value));
  EXPECT_EQ(std::get<DemandStep::Ready>(step.value).bytes, revision.bytes(3));
  EXPECT_EQ(rig->snapshot().counters.demand_ready_hits, 1u);

  // Sealing moves the unclaimed pages into the batch, so the set is empty afterwards. The batch
  // has to stay alive until the last check, since the pages count as held through it.
  auto batch = value_of(rig->seal_background_wave(7));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->page_count(), 2u);
  EXPECT_TRUE(batch->page_with(2, revision.digest(2)).has_value());
  EXPECT_TRUE(batch->page_with(4, revision.digest(4)).has_value());
  EXPECT_TRUE(rig->unclaimed().empty());
  // Waiting for installation, they are still held.
  rig.statement->observe = [](const PageObservation&, const CacheView&) -> Result<Pages> {
    return Pages{2, 4, 6};
  };
  // Pages 2 and 4 are waiting in the batch, which leaves 6 as the one page worth fetching.
  EXPECT_EQ(indices_of(value_of(rig->observe_page(1, true))), Pages{6});
  EXPECT_EQ(rig->snapshot().counters.ready_discarded, 0u);
}

// A page handed to a demand is buffered by the connection until its demand install reports: until
// then no proposal fetches it again.
TEST(PrefetchCoordinator, ADemandedPageIsNotProposedBeforeItsInstallReports) {
  const BaseRevision revision(1, 8);
  Rig rig = make_rig({.background_policy = false});
  rig.statement->begin = [](const StatementHint&, const CacheView&) -> Result<Pages> {
    return Pages{2, 3};
  };
  bind_revision(rig, revision);
  // The step is kept in a named variable because the reference taken below points into it.
  DemandStep step = value_of(rig->demand(2, revision.digest(2)));
  auto& waiting = std::get<DemandStep::Waiting>(step.value);
  // Completing the transfer answers the demand and hands page 2 over. The page is then neither
  // resident nor ready, and only the outstanding demand install keeps it from being proposed.
  run_all(rig, revision, std::move(waiting.transfers));
  // Page 3 starts here and is left in flight, which matters for the last check.
  EXPECT_EQ(indices_of(value_of(rig->begin_statement(hint()))), Pages{3});
  ASSERT_TRUE(rig->end_statement(std::nullopt));

  // Installed, then evicted again by the time the next statement starts: fetched anew.
  PrefetchInstallReport report{.resident = std::set<Digest>{},
                               .installed = {2},
                               .skipped = {},
                               .generation = {.base = revision.base()},
                               .outcome = O::Installed};
  (void)value_of(rig->apply_demand_install(std::move(report), false));
  // The report says page 2 was installed, yet the residency it carries is empty. The hold on page
  // 2 ends and nothing shows it as resident, so it is fetched again. Page 3 is proposed too, but
  // its earlier transfer is still running, so no second one starts.
  EXPECT_EQ(indices_of(value_of(rig->begin_statement(hint()))), Pages{2});
}

TEST(PrefetchCoordinator, ADemandIsServedFromTheBatchWaitingForInstallationWhileItLives) {
  const BaseRevision revision(1, 8);
  Rig rig = make_rig({.statement_policy = false});
  // Before the first binding there is no revision to check an index or digest against, so a demand
  // is refused outright.
  expect_refused(rig->demand(2, revision.digest(2)), ErrorKind::ContractViolation,
                 "prefetch demand has no pinned generation");
  rig.background->proposal = {2, 3};
  run_all(rig, revision, bind_revision(rig, revision));
  // Held in an optional so that the test can drop it later, as an install job would when it ends.
  std::optional<PrefetchInstallBatch> batch = value_of(rig->seal_background_wave(7));
  ASSERT_TRUE(batch.has_value());
  // The ready pages have moved into the batch, so the demand below cannot be answered from the
  // scheduler.
  EXPECT_TRUE(rig->scheduler().ready().empty());

  auto served = value_of(rig->demand(2, revision.digest(2)));
  ASSERT_TRUE(std::holds_alternative<DemandStep::Ready>(served.value));
  const SharedPage& page = std::get<DemandStep::Ready>(served.value).bytes;
  EXPECT_EQ(page, revision.bytes(2));
  // The batch's own bytes, not a copy made while the runtime's lock is held.
  EXPECT_EQ(page.view().data(), batch->pages().at(2).bytes().view().data());
  EXPECT_EQ(rig->snapshot().counters.demand_ready_hits, 1u);
  // A demand served from the batch creates no request.
  EXPECT_TRUE(rig->scheduler().requests().empty());
  // The digest given belongs to page 2 while the index says 3. The index has to be in range and
  // the digest has to fit it; index 8 below is the first one past an eight-page revision.
  expect_refused(rig->demand(3, revision.digest(2)), ErrorKind::ContractViolation,
                 "piece digest disagrees with the pinned revision");
  expect_refused(rig->demand(8, revision.digest(2)), ErrorKind::ContractViolation,
                 "piece index is outside the pinned revision");

  // The installation job dropped the batch: the page must be fetched again.
  batch.reset();
  // The coordinator does not keep the batch alive itself. Once the holder lets go, the page counts
  // as missing even though `served` still refers to its bytes, and a new request is made.
  auto queued = value_of(rig->demand(2, revision.digest(2)));
  ASSERT_TRUE(std::holds_alternative<DemandStep::Waiting>(queued.value));
  const auto& waiting = std::get<DemandStep::Waiting>(queued.value);
  EXPECT_EQ(waiting.outcome, SubmitOutcome::NewRequest);
  EXPECT_EQ(waiting.read.index, 2u);
  ASSERT_EQ(waiting.transfers.size(), 1u);
  // The single transfer handed back carries the demand's own token, so the caller runs exactly
  // what it waits for.
  EXPECT_EQ(waiting.transfers[0].transfer.token, waiting.token);
  // The hit counter stays at the one from the served demand; this one counts as queued instead.
  EXPECT_EQ(rig->snapshot().counters.demand_ready_hits, 1u);
  EXPECT_EQ(rig->snapshot().counters.demand_queued, 1u);
}

TEST(PrefetchCoordinator, DemandsJoinEvictOrFindNoRoomAndForgetWhatWasEvicted) {
  const BaseRevision revision(1, 8);
  // Room for two pending requests and one running transfer: page 1 runs and page 2 waits, which
  // fills the room.
  Rig rig = make_rig({.background_policy = false, .pending_maximum = 2, .limit = 1});
  rig.statement->begin = [](const StatementHint&, const CacheView&) -> Result<Pages> {
    return Pages{1, 2};
  };
  bind_revision(rig, revision);
  PrefetchTransfers running = value_of(rig->begin_statement(hint()));
  ASSERT_EQ(indices_of(running), Pages{1});
  // Page 1 has taken its read along, so the only prepared read left is that of page 2.
  const RequestToken queued_token = rig->prepared_reads().begin()->first;

  // Page 5 needs room: the queued speculative request for page 2 goes, with its read.
  auto evicting = value_of(rig->demand(5, revision.digest(5)));
  ASSERT_TRUE(std::holds_alternative<DemandStep::Waiting>(evicting.value));
  EXPECT_EQ(std::get<DemandStep::Waiting>(evicting.value).outcome, SubmitOutcome::NewRequest);
  // The request is gone from the reads and from the statement's origins as well. An entry left in
  // either would refer to a token the scheduler has dropped.
  EXPECT_FALSE(rig->prepared_reads().contains(queued_token));
  EXPECT_FALSE(rig->statement_requests().contains(queued_token));
  EXPECT_EQ(rig->prepared_reads().size(), 1u);  // the demand waits for the busy slot

  // Everything pending is in flight or demanded: nothing left to evict.
  EXPECT_TRUE(
      std::holds_alternative<DemandStep::Full>(value_of(rig->demand(6, revision.digest(6))).value));
  // Joining a pending request needs no room, so this succeeds where the demand for page 6 was just
  // turned away.
  auto joined = value_of(rig->demand(1, revision.digest(1)));
  ASSERT_TRUE(std::holds_alternative<DemandStep::Waiting>(joined.value));
  EXPECT_EQ(std::get<DemandStep::Waiting>(joined.value).outcome, SubmitOutcome::Joined);
  // The demand waits on the token of the transfer already running, and the page is fetched once.
  EXPECT_EQ(std::get<DemandStep::Waiting>(joined.value).token, running[0].transfer.token);

  // The running transfer's completion answers the demand and releases the queued one.
  PrefetchCompletion completion = complete(rig, revision, running[0]);
  // Page 1 began as speculative work, but the joined demand changes its disposition to Demanded.
  EXPECT_TRUE(std::holds_alternative<CompletionDisposition::Demanded>(
      completion.completed.disposition.value));
  // The freed slot goes to page 5, which takes its read with it and leaves no prepared read
  // behind.
  EXPECT_EQ(indices_of(completion.transfers), Pages{5});
  EXPECT_TRUE(rig->prepared_reads().empty());
}

TEST(PrefetchCoordinator, AFailedBackgroundPreparationFailsTheWaveWhenItDrains) {
  // Not const, because the digest of page 5 is corrupted later in the test.
  BaseRevision revision(1, 8);
  Rig rig = make_rig({.statement_policy = false, .limit = 1});
  rig.background->proposal = {0, 1};
  // Page 0 runs and page 1 waits, so the wave is still open when the bad candidate arrives.
  PrefetchTransfers running = bind_revision(rig, revision);
  ASSERT_EQ(rig->background_state(), BackgroundState::Fetching);

  // A statement proposal that cannot be prepared costs a count, and fails no wave.
  revision.corrupt_pinned_digest(5);
  const Pages five{5};
  // The call succeeds with no transfers although page 5 could not be prepared. The failure shows
  // in the counter, and for a background submission in the wave's flag too.
  EXPECT_TRUE(value_of(rig->submit_candidates(five, FetchPriority::Statement, 0, false)).empty());
  EXPECT_FALSE(rig->wave_failed());
  // The same page under the current wave's number marks the wave as failed.
  EXPECT_TRUE(
      value_of(rig->submit_candidates(five, FetchPriority::Background, rig->wave_number(), true))
          .empty());
  EXPECT_EQ(rig->snapshot().counters.speculative_failures, 2u);
  EXPECT_TRUE(rig->wave_failed());
  // The wave still has pages 0 and 1 outstanding, so the state does not change yet.
  EXPECT_EQ(rig->background_state(), BackgroundState::Fetching);

  // Both remaining pages arrive intact, but the wave has failed, so they are discarded when it
  // drains. That gives the two in ready_discarded and leaves nothing to seal.
  run_all(rig, revision, std::move(running));
  EXPECT_EQ(rig->background_state(), BackgroundState::Failed);
  EXPECT_TRUE(rig->scheduler().ready().empty());
  EXPECT_EQ(rig->snapshot().counters.ready_discarded, 2u);
  EXPECT_FALSE(value_of(rig->seal_background_wave(1)).has_value());
}

// The budget is the least of the distinct pieces, the local budget and the target in whole pages,
// where a target of 0 sets no bound.
TEST(PrefetchCoordinator, TheBackgroundPageBudgetIsTheSmallestOfItsThreeBounds) {
  struct Case {
    const char* name;
    std::uint64_t pages;
    // Maps a page to the page whose piece it shares. With 7 and 8 sharing page 1 and 9 sharing
    // page 2, three of 40 pages add nothing and 37 distinct pieces remain.
    std::map<std::uint64_t, std::uint64_t> same_as;
    std::uint64_t local_budget_pages;
    std::uint64_t target_bytes;
    std::uint64_t budget;
  };
  // A page is 64 KiB, so 1 MiB gives 16 pages. Adding 65,535 bytes still gives 16, as the rest is
  // one byte short of a page, and 65,535 bytes alone give 0.
  const Case cases[] = {
      {"no target: every distinct piece", 40, {}, 1024, 0, 40},
      {"no target: shared pieces count once", 40, {{7, 1}, {8, 1}, {9, 2}}, 1024, 0, 37},
      {"no target: the local budget", 40, {}, 10, 0, 10},
      {"1 MiB target", 40, {}, 1024, 1u << 20, 16},
      {"1 MiB target over a small revision", 10, {}, 1024, 1u << 20, 10},
      {"a target that is not whole pages rounds down", 40, {}, 1024, (1u << 20) + 65'535, 16},
      {"1 MiB target and a smaller local budget", 40, {}, 8, 1u << 20, 8},
      {"a target below one page", 40, {}, 1024, 65'535, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a background policy no wave starts; the budget is worked out from the binding alone.
    Rig rig = make_rig({.background_policy = false, .background_target_bytes = c.target_bytes});
    bind_revision(rig, BaseRevision(1, c.pages, c.same_as), {}, c.local_budget_pages);
    EXPECT_EQ(rig->background_page_budget(), c.budget);
    // The byte budget is the page budget times the page size, so it is rounded down to whole pages
    // as well.
    EXPECT_EQ(rig->background_page_budget_bytes(), c.budget * kPage);
  }
}

// A wave of `pages` pages is sealed, and a report of 10 installed and 2 skipped comes back.
TEST(PrefetchCoordinator, ABackgroundReportMustAccountForEverySealedPage) {
  const BaseRevision revision(1, 16);
  // The report names 12 pages in both rounds. It fits the wave of 12 and disagrees with the wave
  // of 11, where page 11 was not sealed.
  for (std::uint64_t pages : {12u, 11u}) {
    SCOPED_TRACE(pages);
    Rig rig = make_rig({.statement_policy = false});
    // Pages 0 to pages - 1 are proposed in one wave. The completions in run_all bring all of them
    // in before the seal.
    for (std::uint64_t i = 0; i < pages; ++i) rig.background->proposal.push_back(i);
    run_all(rig, revision, bind_revision(rig, revision));
    std::optional<PrefetchInstallBatch> batch = value_of(rig->seal_background_wave(3));
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->page_count(), pages);
    const Pages installed{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto applied = rig->apply_background_install(
        report_for(*batch, installed, {10, 11}, O::PagesSkipped, digests(revision, installed)));
    if (pages == 12) {
      ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
      EXPECT_TRUE(applied->matched);
      EXPECT_TRUE(applied->transfers.empty());
      EXPECT_EQ(rig->background_state(), BackgroundState::CacheFull);
      EXPECT_EQ(rig->snapshot().counters.background_pages_installed, 10u);
      EXPECT_EQ(rig->snapshot().counters.background_pages_refused, 2u);
      // The residency in the report replaces the scheduler's, so the two skipped pages are not
      // taken for resident.
      EXPECT_EQ(rig->scheduler().generation()->resident, digests(revision, installed));
    } else {
      expect_refused(applied, ErrorKind::InternalFailure,
                     "background installation report omitted sealed pages");
      EXPECT_EQ(rig->background_state(), BackgroundState::Failed);
      // A refused report counts none of its pages, not even those it lists as installed.
      EXPECT_EQ(rig->snapshot().counters.background_pages_installed, 0u);
    }
    // The batch was not marked as submitted beforehand, so the report itself causes the count,
    // including when it is refused. The pending batch is released either way.
    EXPECT_EQ(rig->snapshot().counters.background_installs_submitted, 1u);
    EXPECT_FALSE(rig->pending_install().has_value());
  }
}

TEST(PrefetchCoordinator, InstallationReportsOfOtherBatchesOrWithoutResidencyAreRefused) {
  const BaseRevision revision(1, 8);
  Rig rig = make_rig({.statement_policy = false});
  rig.background->proposal = {1, 2};
  run_all(rig, revision, bind_revision(rig, revision));
  std::optional<PrefetchInstallBatch> batch = value_of(rig->seal_background_wave(3));
  ASSERT_TRUE(batch.has_value());
  // The sequence counts seals and starts at 1 with the first. It is the part of the generation
  // that tells this batch from another one of the same binding.
  EXPECT_EQ(rig->install_sequence(), 1u);
  EXPECT_EQ(batch->generation(),
            (PrefetchInstallGeneration{revision.base(), 3,
                                       rig->scheduler().generation()->generation, 1}));

  // Differs from the real report in the sequence alone, 2 instead of 1, which is enough not to
  // match.
  PrefetchInstallReport other = installed_report(*batch, revision);
  other.generation.install_sequence = 2;
  // A report for another batch is answered with matched == false and not with an error. The state
  // stays Installing, since the real batch is still awaited.
  auto unmatched = value_of(rig->apply_background_install(other));
  EXPECT_FALSE(unmatched.matched);
  EXPECT_FALSE(rig->fail_background_install(other.generation));
  EXPECT_EQ(rig->background_state(), BackgroundState::Installing);

  // The first call marks the batch and the second finds it marked, so submission cannot be counted
  // twice.
  EXPECT_TRUE(rig->mark_background_install_submitted(batch->generation()));
  EXPECT_FALSE(rig->mark_background_install_submitted(batch->generation()));
  PrefetchInstallReport no_residency = installed_report(*batch, revision);
  // An Installed outcome has to say what is resident now. Without that, the scheduler's view would
  // no longer fit the cache.
  no_residency.resident.reset();
  expect_refused(rig->apply_background_install(no_residency), ErrorKind::InternalFailure,
                 "applied background installation omitted local residency");
  // Submission was counted once, when it was marked.
  EXPECT_EQ(rig->snapshot().counters.background_installs_submitted, 1u);

  PrefetchInstallReport demand = installed_report(*batch, revision);
  demand.resident.reset();
  expect_refused(rig->apply_demand_install(demand, false), ErrorKind::InternalFailure,
                 "applied demand installation omitted local residency");
  // A stale report installed nothing, so it may leave out the residency that the Installed one had
  // to carry.
  demand.outcome = O::Stale;
  EXPECT_TRUE(rig->apply_demand_install(demand, false).has_value());
}

TEST(PrefetchCoordinator, ASecondResolutionFailureInARowChangesAndCountsNothing) {
  const BaseRevision revision(1, 8);
  // With a limit of 1, page 1 runs while 2 and 3 wait, so the failure finds both running and
  // queued requests.
  Rig rig = make_rig({.limit = 1});
  rig.statement->begin = [](const StatementHint&, const CacheView&) -> Result<Pages> {
    return Pages{1, 2, 3};
  };
  bind_revision(rig, revision);
  PrefetchTransfers running = value_of(rig->begin_statement(hint()));
  ASSERT_EQ(running.size(), 1u);
  const std::uint64_t wave = rig->wave_number();

  // The failure drops the pinned revision, cancels the two queued requests, resets both policies
  // once and moves on to the next wave. The running transfer is not counted as cancelled.
  rig->fail_resolution();
  EXPECT_EQ(rig->background_state(), BackgroundState::Failed);
  EXPECT_TRUE(rig->wave_failed());
  EXPECT_EQ(rig->wave_number(), wave + 1);
  EXPECT_FALSE(rig->pinned_read().has_value());
  EXPECT_EQ(rig->background_page_budget(), 0u);
  EXPECT_TRUE(rig->prepared_reads().empty());
  EXPECT_TRUE(rig->statement_requests().empty());
  EXPECT_EQ(rig.statement->resets, 1u);
  EXPECT_EQ(rig.background->resets, 1u);
  // A full snapshot, so the comparison after the second failure covers all its counters at once.
  const SchedulerSnapshot first = rig->snapshot();
  EXPECT_EQ(first.counters.speculative_failures, 1u);
  EXPECT_EQ(first.counters.requests_cancelled, 2u);

  // With nothing pinned since the first failure, the second must not reset the policies, advance
  // the wave or count again.
  rig->fail_resolution();
  EXPECT_EQ(rig->snapshot(), first);
  EXPECT_EQ(rig->wave_number(), wave + 1);
  EXPECT_EQ(rig.statement->resets, 1u);
  EXPECT_EQ(rig.background->resets, 1u);

  // What was running completes stale; a demand has nothing pinned.
  PrefetchCompletion late = complete(rig, revision, running[0]);
  EXPECT_TRUE(
      std::holds_alternative<CompletionDisposition::Stale>(late.completed.disposition.value));
  expect_refused(rig->demand(1, revision.digest(1)), ErrorKind::ContractViolation,
                 "prefetch demand has no pinned generation");
  // A new binding recovers.
  bind_revision(rig, revision);
  EXPECT_EQ(rig->background_state(), BackgroundState::Idle);
}

TEST(PrefetchCoordinator, BindingAgainForgetsTheOldGenerationOrKeepsItWhenRefused) {
  const BaseRevision first(1, 8);
  // The hints {5, 3} are in descending order, which is what gets this binding refused.
  const BaseRevision unsorted_hints(2, 8, {}, {5, 3});
  Rig rig = make_rig({.statement_policy = false, .limit = 1});
  rig.background->proposal = {0, 1, 2};
  // Page 0 runs and pages 1 and 2 wait, so there is old work for the second binding to forget.
  PrefetchTransfers running = bind_revision(rig, first);
  const std::uint64_t statement = rig->statement_number();
  const std::uint64_t wave = rig->wave_number();
  EXPECT_EQ(rig.background->resets, 0u);

  // The refusal must leave the pinned revision and the wave number as they were. The policies are
  // reset nonetheless, as the count of 2 further down shows.
  expect_refused(rig->bind_generation(unsorted_hints.pinned(), {}, 1024 * kPage),
                 ErrorKind::ContractViolation,
                 "prefetch hot-page hints must be sorted, unique, and in range");
  EXPECT_EQ(rig->pinned_read()->revision(), first.base());
  EXPECT_EQ(rig->wave_number(), wave);

  rig.background->proposal = {};
  const BaseRevision second(3, 8);
  bind_revision(rig, second);
  EXPECT_EQ(rig->pinned_read()->revision(), second.base());
  // Both numbers rise by one across the two attempts, so the refused binding did not use up a
  // number.
  EXPECT_EQ(rig->statement_number(), statement + 1);
  EXPECT_EQ(rig->wave_number(), wave + 1);
  EXPECT_TRUE(rig->prepared_reads().empty());
  EXPECT_TRUE(rig->background_requests().empty());
  EXPECT_EQ(rig.background->resets, 2u);  // the refused binding reset the policies too
  // Page 0 of the first revision completes after the rebinding. It is stale and does not disturb
  // the new generation's Idle state.
  PrefetchCompletion late = complete(rig, first, running[0]);
  EXPECT_TRUE(
      std::holds_alternative<CompletionDisposition::Stale>(late.completed.disposition.value));
  EXPECT_EQ(rig->background_state(), BackgroundState::Idle);
}

// The abandoned wave's transfer is still running when the foreground ends: background work must
// resume at once, since that transfer's late completion schedules nothing by itself.
TEST(PrefetchCoordinator, BackgroundResumesWhileTheAbandonedWaveIsStillRunning) {
  const BaseRevision revision(1, 8);
  Rig rig = make_rig({.statement_policy = false, .limit = 1});
  rig.background->proposal = {0, 1};
  // Page 0 takes the only slot and page 1 waits. Entering the foreground cancels page 1, while
  // page 0 runs on.
  PrefetchTransfers running = bind_revision(rig, revision);
  ASSERT_EQ(indices_of(running), Pages{0});

  rig->enter_foreground();
  rig.background->proposal = {2, 3};
  PrefetchTransfers resumed = value_of(rig->leave_foreground());
  EXPECT_EQ(rig->background_state(), BackgroundState::Fetching);
  // Page 0 is still pending for the abandoned wave, beside the new wave's 2 and 3. Page 1 is gone,
  // having been cancelled while queued.
  EXPECT_EQ(requested_pages(*rig), (Pages{0, 2, 3}));
  EXPECT_TRUE(resumed.empty());  // the one slot is still taken by page 0

  // Page 0 comes back for nobody and is kept unclaimed; the new wave then runs and seals with it.
  PrefetchCompletion late = complete(rig, revision, running[0]);
  EXPECT_TRUE(rig->scheduler().ready().empty());
  // The slot freed by page 0 releases the new wave's first transfer, so the run continues from
  // what the late completion handed back.
  run_all(rig, revision, std::move(late.transfers));
  EXPECT_EQ(rig->background_state(), BackgroundState::Idle);
  auto batch = value_of(rig->seal_background_wave(7));
  ASSERT_TRUE(batch.has_value());
  // Three pages: 2 and 3 from the new wave and 0 from the unclaimed ones.
  EXPECT_EQ(batch->page_count(), 3u);
  EXPECT_TRUE(batch->page_with(0, revision.digest(0)).has_value());
  EXPECT_TRUE(batch->page_with(2, revision.digest(2)).has_value());
  EXPECT_TRUE(batch->page_with(3, revision.digest(3)).has_value());
}

TEST(PrefetchCoordinator, EnteringTheForegroundTwiceAbandonsOneWave) {
  const BaseRevision revision(1, 8);
  Rig rig = make_rig({.statement_policy = false, .limit = 1});
  rig.background->proposal = {0, 1, 2};
  PrefetchTransfers running = bind_revision(rig, revision);
  const std::uint64_t wave = rig->wave_number();

  rig->enter_foreground();
  rig->enter_foreground();
  // The second call finds the foreground already entered and changes nothing: one step of the wave
  // number, and pages 1 and 2 cancelled once.
  EXPECT_EQ(rig->wave_number(), wave + 1);
  EXPECT_TRUE(rig->foreground());
  EXPECT_EQ(rig->background_state(), BackgroundState::Paused);
  EXPECT_EQ(rig->snapshot().counters.requests_cancelled, 2u);
  EXPECT_TRUE(rig->prepared_reads().empty());
  // The transfer already running belongs to the abandoned wave.
  run_all(rig, revision, std::move(running));
  // Page 0 completed for a wave that is no longer current, so it does not count as ready.
  EXPECT_TRUE(rig->scheduler().ready().empty());

  rig.background->proposal = {3};
  PrefetchTransfers resumed = value_of(rig->leave_foreground());
  EXPECT_EQ(indices_of(resumed), Pages{3});
  EXPECT_EQ(rig->background_state(), BackgroundState::Fetching);
  // Leaving the foreground does not advance the wave again. New requests carry the number that was
  // set when the old wave was abandoned.
  EXPECT_EQ(resumed[0].transfer.origin, wave + 1);
}

TEST(PrefetchCoordinator, PolicyErrorsAndExceptionsAreCountedAndNeverFailAnOperation) {
  const BaseRevision revision(1, 8);
  // Takes any arguments, so one lambda fits hooks with different parameters, such as the
  // statement's begin and the background's propose.
  auto throwing = [](auto&&...) -> Result<Pages> { throw std::runtime_error("policy bug"); };
  // script breaks a policy and act performs the operation that meets it. They are separate so that
  // the binding, which comes first, still runs with working policies.
  struct Case {
    const char* name;
    std::function<void(Rig&)> script;
    std::function<void(Rig&)> act;
    std::uint64_t failures;
    BackgroundState state;
  };
  const Case cases[] = {
      {"statement begin answers an error",
       [](Rig& rig) {
         rig.statement->begin = [](const StatementHint&, const CacheView&) -> Result<Pages> {
           return policy_error();
         };
       },
       [](Rig& rig) { EXPECT_TRUE(value_of(rig->begin_statement(hint())).empty()); }, 1,
       BackgroundState::Idle},
      {"statement begin throws", [&](Rig& rig) { rig.statement->begin = throwing; },
       [](Rig& rig) { EXPECT_TRUE(value_of(rig->begin_statement(hint())).empty()); }, 1,
       BackgroundState::Idle},
      {"both policies fail one observation",
       [&](Rig& rig) {
         // One observation asks both policies, so a throw from one and an error from the other
         // count as two failures. The second failing proves that the first did not cut the call
         // short.
         rig.statement->observe = throwing;
         rig.background->observe = [](const PageObservation&) -> Status { return policy_error(); };
       },
       [](Rig& rig) {
         ASSERT_TRUE(rig->begin_statement(hint()));
         EXPECT_TRUE(value_of(rig->observe_page(3, true)).empty());
       },
       2, BackgroundState::Idle},
      {"statement end throws", [](Rig& rig) { rig.statement->end = []() -> Status { throw 17; }; },
       [](Rig& rig) {
         // The hook throws an int, which a handler for std::exception alone would miss.
         ASSERT_TRUE(rig->begin_statement(hint()));
         EXPECT_TRUE(rig->end_statement(std::nullopt));
       },
       1, BackgroundState::Idle},
      {"background proposal throws", [&](Rig& rig) { rig.background->propose = throwing; },
       [](Rig& rig) {
         // Binding has already scheduled once, so a foreground round trip is used to have the
         // policy asked again. This is the one case that stops the background, as the wave itself
         // depends on the proposal.
         rig->enter_foreground();
         EXPECT_TRUE(value_of(rig->leave_foreground()).empty());
       },
       1, BackgroundState::Failed},
      {"both resets throw",
       [](Rig& rig) {
         rig.statement->reset = []() -> Status { throw std::logic_error("reset"); };
         rig.background->reset = []() -> Status { throw std::logic_error("reset"); };
       },
       [](Rig& rig) { rig->reset_selection_policies(); }, 2, BackgroundState::Idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig = make_rig();
    bind_revision(rig, revision);
    c.script(rig);
    c.act(rig);
    EXPECT_EQ(rig->snapshot().counters.policy_failures, c.failures);
    EXPECT_EQ(rig->background_state(), c.state);
  }
}

TEST(PrefetchCoordinator, AStatementEndRefreshesResidencyOnlyForItsOwnBase) {
  const BaseRevision revision(1, 8);
  const BaseRevision other(2, 8);
  Rig rig = make_rig({.background_policy = false});
  // Before a binding there is no base to compare the update with, so the call is refused.
  expect_refused(rig->end_statement(ResidencyUpdate{revision.base(), {}}),
                 ErrorKind::ContractViolation, "prefetch cache generation is not bound");
  bind_revision(rig, revision, {1});
  // An update for another base is not an error. It is ignored, and page 1 remains the resident
  // page.
  ASSERT_TRUE(rig->end_statement(ResidencyUpdate{other.base(), digests(other, {2})}));
  EXPECT_EQ(rig->scheduler().generation()->resident, digests(revision, {1}));
  // A matching update replaces the residency and does not add to it: {1} becomes {2, 3}.
  ASSERT_TRUE(rig->end_statement(ResidencyUpdate{revision.base(), digests(revision, {2, 3})}));
  EXPECT_EQ(rig->scheduler().generation()->resident, digests(revision, {2, 3}));
}

TEST(PrefetchCoordinator, AfterCloseStateChangesAreRefusedAndTheRestDoNothing) {
  const BaseRevision revision(1, 8);
  Rig rig = make_rig({.statement_policy = false, .limit = 1});
  rig.background->proposal = {1, 2};
  PrefetchTransfers running = bind_revision(rig, revision);
  ASSERT_EQ(running.size(), 1u);
  // Closing twice must equal closing once: the policy is reset a single time.
  rig->close();
  rig->close();
  EXPECT_EQ(rig.background->resets, 1u);
  // The literal pins the numeric code of Closed, so inserting a state before it would be noticed
  // here.
  EXPECT_EQ(rig->state_code(), 8);
  // Page 2 was still queued, and its read is dropped by closing.
  EXPECT_TRUE(rig->prepared_reads().empty());

  const std::string closed = "prefetch coordinator is closed";
  // Stays in scope for the whole test: the table's lambdas capture it by reference, and its
  // generation is used again below.
  const PrefetchInstallReport report{.resident = std::set<Digest>{},
                                     .installed = {},
                                     .skipped = {},
                                     .generation = {revision.base(), 1, 1, 1},
                                     .outcome = O::Installed};
  struct Refused {
    const char* name;
    std::function<Status(Rig&)> call;
  };
  // The calls return results of different types. Keeping just the error, or an empty Status on
  // success, lets them share one table.
  auto status_of = [](auto result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Refused refused[] = {
      {"begin", [&](Rig& rig) { return status_of(rig->begin_statement(hint())); }},
      {"observe", [&](Rig& rig) { return status_of(rig->observe_page(1, true)); }},
      {"bind",
       [&](Rig& rig) {
         return status_of(rig->bind_generation(revision.pinned(), {}, 1024 * kPage));
       }},
      {"demand", [&](Rig& rig) { return status_of(rig->demand(1, revision.digest(1))); }},
      {"seal", [&](Rig& rig) { return status_of(rig->seal_background_wave(1)); }},
      {"background report",
       [&](Rig& rig) { return status_of(rig->apply_background_install(report)); }},
      {"demand report",
       [&](Rig& rig) { return status_of(rig->apply_demand_install(report, true)); }},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    expect_refused(r.call(rig), ErrorKind::ContractViolation, closed);
  }

  // Taken after the refused calls, so the comparison below covers only the calls that are accepted
  // and do nothing.
  const SchedulerSnapshot before = rig->snapshot();
  EXPECT_TRUE(rig->end_statement(ResidencyUpdate{revision.base(), {}}));
  rig->fail_resolution();
  rig->enter_foreground();
  rig->stop_background(BackgroundState::Failed, true);
  EXPECT_FALSE(rig->fail_background_install(report.generation));
  EXPECT_TRUE(value_of(rig->schedule_background()).empty());
  // Ending the foreground would otherwise schedule a wave. After closing it yields no transfers.
  EXPECT_TRUE(value_of(rig->leave_foreground()).empty());
  EXPECT_EQ(rig->snapshot(), before);
  // enter_foreground() was called above and left no trace, and stop_background() did not turn
  // Closed into Failed.
  EXPECT_FALSE(rig->foreground());
  EXPECT_EQ(rig->background_state(), BackgroundState::Closed);

  // The running transfer still settles, as stale, and nothing new is released.
  PrefetchCompletion late = complete(rig, revision, running[0]);
  // Closing does not take back a running transfer. Its completion still has to be delivered,
  // because that is what brings in_flight down to 0.
  EXPECT_TRUE(
      std::holds_alternative<CompletionDisposition::Stale>(late.completed.disposition.value));
  EXPECT_TRUE(late.transfers.empty());
  EXPECT_EQ(rig->snapshot().in_flight, 0u);
}

}  // namespace
}  // namespace quillmere::prefetch_runtime_test
