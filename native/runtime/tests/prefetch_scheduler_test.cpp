/*
 * Drives a prefetch scheduler by hand on one thread, with a recording policy in place of a real
 * one, and checks its state after each step. A piece's path starts with binding a revision; a
 * speculative or demand submission then queues a request, dispatch hands it out as a transfer, and
 * completion settles it as ready, demanded, failed or stale. Submissions need a bound generation,
 * and a completion needs a dispatched request. Requests, ready pages and transfers share one set
 * of pending marks, limits and counters, so many tests compare whole snapshots to show that a
 * refused call changed nothing.
 */
#include "prefetch_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/prefetch_scheduler_fixtures.hpp"

namespace quillmere::prefetch_scheduler_test {
namespace {

using namespace prefetch_fixtures;

// The first rows break several bounds at once to pin the order of the checks. Zero for all three
// values reports the concurrency, and {1, 0, 0} breaks both the pending and the memory bound but
// reports the pending one. The policy is asked for its first limit only once the bounds have
// passed.
TEST(PrefetchScheduler, ConstructionChecksItsBoundsInOrderThenAsksThePolicy) {
  struct Case {
    std::uint64_t concurrency, pending, budget_bytes;
    const char* error;  // nullptr: built
  };
  // The bounds are inclusive: concurrency runs from 1 to 256 and the pending maximum from 1 to
  // 65,536, so 257 and 65,537 are the first values refused. One byte less than a page is too
  // little memory.
  const Case cases[] = {
      {0, 0, 0, "prefetch scheduler concurrency is outside safe bounds"},
      {257, 1, kPage, "prefetch scheduler concurrency is outside safe bounds"},
      {1, 0, 0, "prefetch scheduler pending-page maximum is outside safe bounds"},
      {1, 65'537, kPage, "prefetch scheduler pending-page maximum is outside safe bounds"},
      {1, 1, kPage - 1, "prefetch scheduler memory must contain at least one page"},
      {1, 1, kPage, nullptr},
      {256, 65'536, kMaxU64, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.concurrency, c.pending, c.budget_bytes));
    auto log = std::make_shared<PolicyLog>();
    auto scheduler = PrefetchScheduler::create(std::make_unique<RecordingPolicy>(log),
                                               c.concurrency, c.pending, c.budget_bytes);
    if (c.error != nullptr) {
      expect_refused(scheduler, ErrorKind::ContractViolation, c.error);
      // The policy was moved into the call, so a refusal has to let it go. The shared log outlives
      // it and can still be read here.
      EXPECT_TRUE(log->released);
      EXPECT_EQ(log->starts, 0u);
      continue;
    }
    ASSERT_TRUE(scheduler.has_value());
    EXPECT_EQ(log->starts, 1u);
    // The division rounds down. In the last row, 2^64 - 1 bytes hold 2^48 - 1 whole pages of
    // 65,536 bytes.
    EXPECT_EQ(scheduler->budget_pages(), c.budget_bytes / kPage);
    // The smaller cap decides the room. In the last row that is the pending maximum of 65,536; in
    // the row before it, both caps are one page.
    EXPECT_EQ(scheduler->pending_room(), std::min(c.pending, c.budget_bytes / kPage));
    const SchedulerSnapshot snapshot = scheduler->snapshot();
    EXPECT_EQ(snapshot.counters, SchedulerCounters{});
    EXPECT_EQ(snapshot.pending_pages, 0u);
    EXPECT_FALSE(snapshot.closed);
  }
}

// An answer above the configured concurrency is cut down to it and is no failure: 300 becomes 256.
// Zero and an error both count as a policy failure and give a limit of one, so transfers can still
// make progress.
TEST(PrefetchScheduler, APolicyAnswerIsBoundedAndAFailureFallsToOne) {
  struct Case {
    Result<std::uint64_t> answer;
    std::uint64_t concurrency, limit, failures;
  };
  const Case cases[] = {
      {3, 8, 3, 0},
      {300, 256, 256, 0},
      {0, 8, 1, 1},
      {policy_error(), 8, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("concurrency {} limit {}", c.concurrency, c.limit));
    auto log = std::make_shared<PolicyLog>();
    log->start_answer = c.answer;
    auto scheduler = PrefetchScheduler::create(std::make_unique<RecordingPolicy>(log),
                                               c.concurrency, 8, 8 * kPage);
    ASSERT_TRUE(scheduler.has_value());
    EXPECT_EQ(scheduler->in_flight_limit(), c.limit);
    // The first limit is not a change.
    EXPECT_EQ(scheduler->counters().policy_failures, c.failures);
    EXPECT_EQ(scheduler->counters().limit_raised, 0u);
    EXPECT_EQ(scheduler->counters().limit_lowered, 0u);
  }
}

// The counters run on from step to step, so each row holds running totals. A repeated 6 counts as
// no change. The answer 0 moves the limit from 2 to 1, which is both a failure and a lowering. 99
// is cut to 8 and counts as a rise, and the final error falls from 8 to 1, giving three lowerings
// and two failures.
TEST(PrefetchScheduler, LaterPolicyAnswersCountWhetherTheLimitRoseOrFell) {
  Harness h = make_harness(4);
  const RevisionPieces manifest("a", 8);
  bind(h.scheduler, manifest);
  struct Step {
    Result<std::uint64_t> answer;
    std::uint64_t limit, raised, lowered, failures;
  };
  const Step steps[] = {
      {6, 6, 1, 0, 0}, {6, 6, 1, 0, 0},  {2, 2, 1, 1, 0},
      {0, 1, 1, 2, 1}, {99, 8, 2, 2, 1}, {policy_error(), 1, 2, 3, 2},
  };
  for (const Step& step : steps) {
    // The answer must be in place before the completion below, because that is the call that asks
    // for a new limit.
    h.log->answer = step.answer;
    // Every completion of the current epoch asks the policy.
    const RequestToken token = speculate(h.scheduler, manifest.piece(0), FetchPriority::Statement);
    ASSERT_EQ(drain(h.scheduler), std::vector<RequestToken>{token});
    ASSERT_TRUE(h.scheduler.complete(token, page(), 5).has_value());
    // The completed page is now ready, and a new submission would find it there and get no token.
    // Dropping it lets the next step request the same piece afresh.
    h.scheduler.discard_ready(manifest.piece(0));
    EXPECT_EQ(h.scheduler.in_flight_limit(), step.limit);
    EXPECT_EQ(h.scheduler.counters().limit_raised, step.raised);
    EXPECT_EQ(h.scheduler.counters().limit_lowered, step.lowered);
    EXPECT_EQ(h.scheduler.counters().policy_failures, step.failures);
  }
}

// Queued speculation starts only while another slot would stay free for a demand, and transfers in
// flight of any class count against that. A limit of one is the exception: there the single slot
// may go to speculation, or none would ever run.
TEST(PrefetchScheduler, SpeculativeRequestsNeverTakeTheLastFreeSlot) {
  struct Case {
    std::uint64_t limit, in_flight;
    std::vector<FetchPriority> queued;  // submitted in this order after the transfers in flight
    std::vector<FetchPriority> dispatched;
  };
  using enum FetchPriority;
  // With a limit of 3 and one transfer in flight, a Statement request makes two and the Background
  // one must wait. If a demand is queued as well, it goes first and makes two, so neither
  // speculative request may start. With 1 of 1 in flight, even a demand waits.
  const Case cases[] = {
      {1, 0, {Background}, {Background}},
      {1, 0, {Statement, Background}, {Statement}},
      {1, 1, {Statement, Demand}, {}},
      {2, 0, {Statement, Background}, {Statement}},
      {2, 1, {Statement, Background}, {}},
      {2, 1, {Statement, Background, Demand}, {Demand}},
      {3, 1, {Background, Statement}, {Statement}},
      {3, 1, {Background, Statement, Demand}, {Demand}},
      {3, 0, {Background, Background, Background}, {Background, Background}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} in flight {}", c.limit, c.in_flight));
    Harness h = make_harness(c.limit);
    const RevisionPieces manifest("a", 16);
    bind(h.scheduler, manifest);
    // Each request takes the next piece. Two requests for one piece would join and leave fewer in
    // the queue than the row lists.
    std::uint64_t index = 0;
    // Demands may take any free slot, so each one can be dispatched as soon as it is submitted.
    for (std::uint64_t i = 0; i < c.in_flight; ++i) {
      demand(h.scheduler, manifest.piece(index++));
      ASSERT_TRUE(h.scheduler.next_dispatch().has_value());
    }
    for (FetchPriority fetch_class : c.queued) {
      if (fetch_class == Demand) {
        demand(h.scheduler, manifest.piece(index++));
      } else {
        speculate(h.scheduler, manifest.piece(index++), fetch_class);
      }
    }
    // Dispatching until the scheduler declines gives the whole set that the limit allows, in
    // order. Nothing completes in between, so no slot is freed along the way.
    std::vector<FetchPriority> dispatched;
    while (auto transfer = h.scheduler.next_dispatch()) dispatched.push_back(transfer->fetch_class);
    EXPECT_EQ(dispatched, c.dispatched);
    EXPECT_EQ(h.scheduler.in_flight(), c.in_flight + c.dispatched.size());
    // What was not dispatched stays queued; the limit delays requests but does not drop them.
    EXPECT_EQ(h.scheduler.snapshot().queued, c.queued.size() - c.dispatched.size());
  }
}

// The limit of 8 leaves room for all six speculative transfers, so the order seen here comes from
// the queue and not from the limit.
TEST(PrefetchScheduler, DispatchesByClassThenByAge) {
  Harness h = make_harness(8);
  const RevisionPieces manifest("a", 8);
  bind(h.scheduler, manifest);
  for (std::uint64_t i = 0; i < 5; ++i) {
    // Tokens start at 0 and rise by one for each new request, so here the token equals the piece
    // index. The origins 40 to 44 differ from the tokens, so a mix-up of the two would show.
    EXPECT_EQ(speculate(h.scheduler, manifest.piece(i), FetchPriority::Background, 40 + i), i);
  }
  EXPECT_EQ(speculate(h.scheduler, manifest.piece(5), FetchPriority::Statement, 9), 5u);
  std::vector<ScheduledTransfer> transfers;
  while (auto transfer = h.scheduler.next_dispatch()) transfers.push_back(*transfer);
  ASSERT_EQ(transfers.size(), 6u);
  // The Statement request was submitted last but has the more urgent class, so token 5 leads.
  // Within Background the lower token, which is the older request, goes first.
  const RequestToken order[] = {5, 0, 1, 2, 3, 4};
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const RequestToken token = order[i];
    EXPECT_EQ(transfers[i],
              (ScheduledTransfer{
                  .piece = manifest.piece(token),
                  .token = token,
                  .origin = token == 5 ? 9 : 40 + token,
                  .fetch_class = token == 5 ? FetchPriority::Statement : FetchPriority::Background,
              }));
  }
}

// A demand for a piece that is already queued takes over the existing request instead of adding a
// second one. It moves ahead of both Statement requests, although it began as the least urgent of
// the three.
TEST(PrefetchScheduler, ADemandPromotesAQueuedBackgroundRequestAheadOfStatements) {
  Harness h = make_harness(1);
  const RevisionPieces manifest("a", 8);
  bind(h.scheduler, manifest);
  const RequestToken background =
      speculate(h.scheduler, manifest.piece(0), FetchPriority::Background, 3);
  speculate(h.scheduler, manifest.piece(1), FetchPriority::Statement, 1);
  speculate(h.scheduler, manifest.piece(2), FetchPriority::Statement, 1);

  auto submitted = h.scheduler.submit_demand(manifest.piece(0));
  ASSERT_TRUE(submitted.has_value());
  const auto& queued = std::get<DemandSubmission::Queued>(submitted->value);
  // The token stays the one given to the Background submission, so its holder can still refer to
  // the request. No room is needed, so nothing is evicted.
  EXPECT_EQ(queued.outcome, SubmitOutcome::Promoted);
  EXPECT_EQ(queued.token, background);
  EXPECT_TRUE(queued.evicted.empty());
  // A promotion counts as a joined demand and not as a queued one, since no new request was made.
  EXPECT_EQ(h.scheduler.counters().demand_joined, 1u);
  EXPECT_EQ(h.scheduler.counters().demand_queued, 0u);

  // Promotion changes the place in the queue only. The transfer still carries the class and origin
  // of the first submission, so its cost stays with whoever asked for it first.
  auto transfer = h.scheduler.next_dispatch();
  ASSERT_TRUE(transfer.has_value());
  EXPECT_EQ(transfer->token, background);
  EXPECT_EQ(transfer->fetch_class, FetchPriority::Background);
  EXPECT_EQ(transfer->origin, 3u);
  auto completed = h.scheduler.complete(background, page(9), 5);
  ASSERT_TRUE(completed.has_value());
  // The demand mark, not the fetch class, decides where the page goes: the request is still
  // labelled Background, yet its result is handed to the waiter.
  ASSERT_EQ(completed->disposition.value.index(), kDemanded);
  EXPECT_EQ(std::get<CompletionDisposition::Demanded>(completed->disposition.value).result,
            page(9));
  EXPECT_EQ(completed->fetch_class, FetchPriority::Background);
  EXPECT_EQ(completed->origin, 3u);
  // The demanded page is the waiter's now: no longer pending, never ready.
  EXPECT_FALSE(h.scheduler.generation()->pending.contains(0));
  EXPECT_TRUE(h.scheduler.ready().empty());
}

// A submission for a piece that is already pending or ready makes no new request. It promotes a
// queued request when its own class is more urgent, and joins it otherwise; the class is never
// lowered.
TEST(PrefetchScheduler, SubmissionsJoinPromoteOrFindTheReadyPage) {
  enum class State { Ready, QueuedBackground, QueuedStatement, QueuedDemand, InFlightBackground };
  struct Case {
    const char* name;
    State state;
    std::optional<FetchPriority> submitted;  // nullopt: a demand
    SubmitOutcome outcome;
    // Not compared for the ready row, which has no request left to inspect.
    FetchPriority queue_class_after;
  };
  using enum FetchPriority;
  // A request in flight keeps its queue class even when a demand joins it, since it has already
  // left the queue. The demand still marks it, so its completion will go to the waiter.
  const Case cases[] = {
      {"ready, speculative", State::Ready, Statement, SubmitOutcome::AlreadyReady, Background},
      {"queued Background, Statement", State::QueuedBackground, Statement, SubmitOutcome::Promoted,
       Statement},
      {"queued Statement, Background", State::QueuedStatement, Background, SubmitOutcome::Joined,
       Statement},
      {"queued Background, Background", State::QueuedBackground, Background, SubmitOutcome::Joined,
       Background},
      {"queued Demand, Statement", State::QueuedDemand, Statement, SubmitOutcome::Joined, Demand},
      {"in flight, Statement", State::InFlightBackground, Statement, SubmitOutcome::Joined,
       Background},
      {"queued Background, demand", State::QueuedBackground, std::nullopt, SubmitOutcome::Promoted,
       Demand},
      {"queued Statement, demand", State::QueuedStatement, std::nullopt, SubmitOutcome::Promoted,
       Demand},
      {"queued Demand, demand", State::QueuedDemand, std::nullopt, SubmitOutcome::Joined, Demand},
      {"in flight, demand", State::InFlightBackground, std::nullopt, SubmitOutcome::Joined,
       Background},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pending room of one: joins and promotions need no room.
    Harness h = make_harness(4, 1);
    const RevisionPieces manifest("a", 4);
    bind(h.scheduler, manifest);
    const PrefetchPiece piece = manifest.piece(2);
    // Stays empty for the ready state. The comparison with the submission's token below then also
    // proves that a ready hit returns none.
    std::optional<RequestToken> token;
    switch (c.state) {
      case State::Ready:
        make_ready(h.scheduler, piece, Background);
        break;
      case State::QueuedBackground:
        token = speculate(h.scheduler, piece, Background);
        break;
      case State::QueuedStatement:
        token = speculate(h.scheduler, piece, Statement);
        break;
      case State::QueuedDemand:
        token = demand(h.scheduler, piece);
        break;
      case State::InFlightBackground:
        token = speculate(h.scheduler, piece, Background);
        ASSERT_TRUE(h.scheduler.next_dispatch().has_value());
        break;
    }
    const SchedulerCounters before = h.scheduler.counters();
    // Read before the second submission, since a demand sets the mark on the same request.
    const bool was_demanded = token && h.scheduler.requests().at(*token).demanded;
    if (c.submitted) {
      auto submitted = h.scheduler.submit_speculative(piece, *c.submitted, 77);
      ASSERT_TRUE(submitted.has_value());
      EXPECT_EQ(submitted->outcome, c.outcome);
      EXPECT_EQ(submitted->token, token);
      // Speculative joins, promotions and ready hits are not counted. For demands, a join and a
      // promotion both add one to the joined count.
      EXPECT_EQ(h.scheduler.counters(), before);
    } else {
      auto submitted = h.scheduler.submit_demand(piece);
      ASSERT_TRUE(submitted.has_value());
      // A demand has three possible answers: 0 is a ready page, 1 a request in the queue or in
      // flight, and 2 means there is no room.
      ASSERT_EQ(submitted->value.index(), 1u);
      const auto& queued = std::get<DemandSubmission::Queued>(submitted->value);
      EXPECT_EQ(queued.outcome, c.outcome);
      EXPECT_EQ(queued.token, token);
      EXPECT_EQ(h.scheduler.counters().demand_joined, before.demand_joined + 1);
    }
    if (!token) continue;
    const Request& request = h.scheduler.requests().at(*token);
    EXPECT_EQ(request.queue_class, c.queue_class_after);
    EXPECT_EQ(request.demanded, was_demanded || !c.submitted);  // only a demand marks it
    EXPECT_NE(request.origin, 77u);                             // a join keeps the origin
    if (!request.dispatched) {
      // One entry under the new class shows that a promotion moved the request. If the old key
      // were left behind, the same token could be dispatched twice.
      EXPECT_TRUE(h.scheduler.queue().contains(QueueKey{c.queue_class_after, *token, *token}));
      EXPECT_EQ(h.scheduler.queue().size(), 1u);
    }
  }
}

// The page's bytes go to the caller at once, with no transfer. The ready entry and the pending
// mark go together, which frees the page's share of the room.
TEST(PrefetchScheduler, ADemandForAReadyPageTakesIt) {
  Harness h = make_harness(4);
  const RevisionPieces manifest("a", 4);
  bind(h.scheduler, manifest);
  make_ready(h.scheduler, manifest.piece(1), FetchPriority::Statement);
  auto submitted = h.scheduler.submit_demand(manifest.piece(1));
  ASSERT_TRUE(submitted.has_value());
  ASSERT_EQ(submitted->value.index(), 0u);
  EXPECT_EQ(std::get<DemandSubmission::Ready>(submitted->value).bytes, page());
  EXPECT_EQ(h.scheduler.counters().demand_ready_hits, 1u);
  EXPECT_TRUE(h.scheduler.ready().empty());
  EXPECT_TRUE(h.scheduler.generation()->pending.empty());
}

// When the room is full, a demand makes space by giving up one page of speculative work. Queued
// requests go before ready pages, since nothing has been fetched for them yet. Within each group
// Background goes before Statement, and the newest before the older.
TEST(PrefetchScheduler, ADemandEvictsNewestLeastUrgentRequestsThenReadyPagesThenIsFull) {
  // A budget of seven pages, the smaller of the two caps.
  Harness h = make_harness(8, 100, 7);
  const RevisionPieces manifest("a", 16);
  bind(h.scheduler, manifest);
  using enum FetchPriority;
  // Pages 0 to 6 fill the room exactly: three ready, one in flight and three queued. Both classes
  // appear among the ready and the queued ones, so the order of eviction can be told apart.
  make_ready(h.scheduler, manifest.piece(0), Background);
  make_ready(h.scheduler, manifest.piece(1), Background);
  make_ready(h.scheduler, manifest.piece(2), Statement);
  const RequestToken in_flight = speculate(h.scheduler, manifest.piece(3), Background);
  // Dispatched before the others are submitted, so that this request alone is in flight and the
  // next three stay in the queue where they can be evicted.
  ASSERT_EQ(drain(h.scheduler), std::vector<RequestToken>{in_flight});
  const RequestToken statement = speculate(h.scheduler, manifest.piece(4), Statement);
  const RequestToken older = speculate(h.scheduler, manifest.piece(5), Background);
  const RequestToken newer = speculate(h.scheduler, manifest.piece(6), Background);
  ASSERT_EQ(h.scheduler.pending_room(), 0u);

  struct Expected {
    std::optional<RequestToken> evicted;  // else a ready page is dropped
    std::uint64_t dropped_index = 0;
  };
  // The first three entries name evicted tokens: both Background requests, newest first, then the
  // Statement one. The last three have no token and name ready pages: 1 and 0 are Background,
  // newest first, and 2 is Statement.
  const Expected order[] = {{newer}, {older}, {statement}, {{}, 1}, {{}, 0}, {{}, 2}};
  // Pages 0 to 6 are taken, so the demands ask for 7 to 12, and the last one, which finds no room,
  // asks for 13.
  std::uint64_t next_index = 7, discarded = 0, cancelled = 0;
  for (const Expected& expected : order) {
    SCOPED_TRACE(fmt::format("demand for page {}", next_index));
    auto submitted = h.scheduler.submit_demand(manifest.piece(next_index));
    ASSERT_TRUE(submitted.has_value());
    ASSERT_EQ(submitted->value.index(), 1u);
    const auto& queued = std::get<DemandSubmission::Queued>(submitted->value);
    EXPECT_EQ(queued.outcome, SubmitOutcome::NewRequest);
    if (expected.evicted) {
      ASSERT_EQ(queued.evicted.size(), 1u);
      EXPECT_EQ(queued.evicted[0].token, *expected.evicted);
      EXPECT_FALSE(queued.evicted[0].demanded);
      EXPECT_FALSE(h.scheduler.requests().contains(*expected.evicted));
      ++cancelled;
    } else {
      EXPECT_TRUE(queued.evicted.empty());
      EXPECT_FALSE(h.scheduler.ready().contains(manifest.piece(expected.dropped_index)));
      EXPECT_FALSE(h.scheduler.generation()->pending.contains(expected.dropped_index));
      ++discarded;
    }
    // An evicted request counts as cancelled and a dropped page as discarded. Each demand gives up
    // one page and adds one, so the pending total stays at seven.
    EXPECT_EQ(h.scheduler.counters().requests_cancelled, cancelled);
    EXPECT_EQ(h.scheduler.counters().ready_discarded, discarded);
    EXPECT_EQ(h.scheduler.snapshot().pending_pages, 7u);
    ++next_index;
  }
  // Only the transfer in flight and the demands remain: nothing may be evicted.
  const SchedulerSnapshot before = h.scheduler.snapshot();
  // A full scheduler is an ordinary answer and not an error. The pending pages are now one
  // transfer in flight and six demands, and a demand does not push out another demand.
  auto full = h.scheduler.submit_demand(manifest.piece(next_index));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->value.index(), 2u);
  EXPECT_EQ(h.scheduler.snapshot(), before);
  EXPECT_TRUE(h.scheduler.requests().contains(in_flight));
}

// The room of two is used up by one ready page and one queued request. Speculation does not evict:
// even a Statement submission is turned away while a Background request and a Background page hold
// the room.
TEST(PrefetchScheduler, ASpeculativeSubmissionWithoutRoomChangesNothing) {
  Harness h = make_harness(4, 2);
  const RevisionPieces manifest("a", 8);
  bind(h.scheduler, manifest);
  make_ready(h.scheduler, manifest.piece(1), FetchPriority::Background);
  speculate(h.scheduler, manifest.piece(0), FetchPriority::Background);
  const SchedulerSnapshot before = h.scheduler.snapshot();
  const auto requests = h.scheduler.requests().size();
  for (FetchPriority fetch_class : {FetchPriority::Statement, FetchPriority::Background}) {
    auto submitted = h.scheduler.submit_speculative(manifest.piece(2), fetch_class, 1);
    ASSERT_TRUE(submitted.has_value());
    // Lack of room is reported as an outcome, not as an error, and no token is given out.
    EXPECT_EQ(submitted->outcome, SubmitOutcome::NoRoom);
    EXPECT_FALSE(submitted->token.has_value());
  }
  EXPECT_EQ(h.scheduler.snapshot(), before);
  EXPECT_EQ(h.scheduler.requests().size(), requests);
  EXPECT_TRUE(h.scheduler.ready().contains(manifest.piece(1)));
}

// The checks run in a fixed order: closed, then the class, then the binding, then the revision,
// then the index and digest. The first row breaks the first, second and fourth of these and must
// report the closed scheduler.
TEST(PrefetchScheduler, SubmissionsAreValidatedAgainstTheBoundGeneration) {
  const RevisionPieces manifest("a", 4);
  const RevisionPieces other("b", 4);
  struct Case {
    const char* name;
    PrefetchPiece piece;
    FetchPriority fetch_class;
    bool bound, closed;
    const char* error;
  };
  // The last two rows build pieces by hand. Index 4 is one past the end of a four-page revision,
  // and the other row pairs index 1 with the digest of page 2. Both give the same error, because
  // index and digest are checked together against the manifest.
  const Case cases[] = {
      {"closed before anything", other.piece(0), FetchPriority::Demand, true, true,
       "prefetch scheduler is closed"},
      {"speculative demand class", manifest.piece(0), FetchPriority::Demand, true, false,
       "speculative submission cannot use demand priority"},
      {"unbound", manifest.piece(0), FetchPriority::Statement, false, false,
       "prefetch cache generation is not bound"},
      {"another revision", other.piece(0), FetchPriority::Statement, true, false,
       "prefetch piece belongs to another revision"},
      {"index out of range",
       {manifest.base, 4, manifest.pieces[0]},
       FetchPriority::Statement,
       true,
       false,
       "prefetch piece identity disagrees with the bound manifest"},
      {"digest mismatch",
       {manifest.base, 1, manifest.pieces[2]},
       FetchPriority::Statement,
       true,
       false,
       "prefetch piece identity disagrees with the bound manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h = make_harness(4);
    if (c.bound) bind(h.scheduler, manifest);
    if (c.closed) h.scheduler.close();
    const SchedulerSnapshot before = h.scheduler.snapshot();
    expect_refused(h.scheduler.submit_speculative(c.piece, c.fetch_class, 0),
                   ErrorKind::ContractViolation, c.error);
    // A demand goes through the same checks except the one on the class, as it has no class to
    // pass. The row about that class is skipped here because its piece is valid and the demand
    // would be accepted.
    if (c.fetch_class != FetchPriority::Demand || c.closed) {
      expect_refused(h.scheduler.submit_demand(c.piece), ErrorKind::ContractViolation, c.error);
    }
    EXPECT_EQ(h.scheduler.snapshot(), before);
    EXPECT_TRUE(h.scheduler.requests().empty());
  }
}

// A dispatched transfer cannot be called back, so cancelling it returns nothing and leaves it in
// flight. An unknown token and a second cancellation also return nothing.
TEST(PrefetchScheduler, CancellingTouchesOnlyQueuedRequests) {
  Harness h = make_harness(4);
  const RevisionPieces manifest("a", 4);
  bind(h.scheduler, manifest);
  const RequestToken dispatched =
      speculate(h.scheduler, manifest.piece(0), FetchPriority::Statement);
  // Dispatched before the other two are submitted, so they stay queued and can be cancelled.
  ASSERT_TRUE(h.scheduler.next_dispatch().has_value());
  const RequestToken waited = demand(h.scheduler, manifest.piece(1));
  const RequestToken queued = speculate(h.scheduler, manifest.piece(2), FetchPriority::Background);

  EXPECT_FALSE(h.scheduler.cancel_request(dispatched).has_value());
  EXPECT_FALSE(h.scheduler.cancel_request(999).has_value());
  // The flag tells the caller whether a demand was waiting on the request, so that the waiter can
  // be told.
  EXPECT_EQ(h.scheduler.cancel_request(waited),
            (CancelledRequest{manifest.piece(1), waited, true}));
  EXPECT_EQ(h.scheduler.cancel_request(queued),
            (CancelledRequest{manifest.piece(2), queued, false}));
  EXPECT_FALSE(h.scheduler.cancel_request(queued).has_value());
  // Cancelling a queued request removes its pending mark too. Page 0 keeps its mark because its
  // transfer is still running.
  EXPECT_EQ(h.scheduler.generation()->pending, std::set<std::uint64_t>{0});
  EXPECT_TRUE(h.scheduler.queue().empty());
  EXPECT_EQ(h.scheduler.in_flight(), 1u);
  // The coordinator counts its own cancellations.
  EXPECT_EQ(h.scheduler.counters().requests_cancelled, 0u);
  // The cancelled piece may be requested afresh.
  EXPECT_EQ(h.scheduler.submit_speculative(manifest.piece(2), FetchPriority::Statement, 0)->outcome,
            SubmitOutcome::NewRequest);
}

// A demanded request settles as demanded whether it succeeded or not, with the page or the error
// inside. A speculative one becomes ready or failed. A page of the wrong size is turned into an
// integrity error before this choice, so it is neither stored nor handed over as a page.
TEST(PrefetchScheduler, CompletionsSettleByDemandAndResult) {
  struct Case {
    const char* name;
    bool demanded;
    Result<PageBytes> result;
    std::size_t disposition;
    TransferOutcome outcome;
    const char* error;  // the error the disposition carries, if any
  };
  const char* kWrongSize = "authenticated prefetch completion has the wrong page size";
  // The policy hears a coarser result than the caller. An unavailable bucket is told apart from
  // other failures, while an integrity error and a wrong size are both reported as failed.
  const Case cases[] = {
      {"speculative success", false, page(), kReady, TransferOutcome::Completed, nullptr},
      {"demanded success", true, page(), kDemanded, TransferOutcome::Completed, nullptr},
      {"speculative, bucket unavailable", false, fail(ErrorKind::Unavailable, "bucket down"),
       kFailed, TransferOutcome::Unavailable, "bucket down"},
      {"demanded, integrity", true, fail(ErrorKind::Integrity, "bad piece"), kDemanded,
       TransferOutcome::Failed, "bad piece"},
      {"speculative, 65,000 bytes", false, PageBytes(65'000, 1), kFailed, TransferOutcome::Failed,
       kWrongSize},
      {"demanded, 65,537 bytes", true, PageBytes(65'537, 1), kDemanded, TransferOutcome::Failed,
       kWrongSize},
      {"speculative, empty", false, PageBytes{}, kFailed, TransferOutcome::Failed, kWrongSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h = make_harness(1);
    const RevisionPieces manifest("a", 4);
    bind(h.scheduler, manifest);
    const PrefetchPiece piece = manifest.piece(3);
    const RequestToken token = c.demanded
                                   ? demand(h.scheduler, piece)
                                   : speculate(h.scheduler, piece, FetchPriority::Statement, 6);
    ASSERT_EQ(drain(h.scheduler), std::vector<RequestToken>{token});
    // Submitted after the first request was dispatched. The limit of one keeps it in the queue,
    // and the policy is told of this single waiting request as the backlog.
    speculate(h.scheduler, manifest.piece(0), FetchPriority::Background);  // a backlog
    const SchedulerCounters before = h.scheduler.counters();

    // The elapsed time of zero is deliberate: the policy must see at least one nanosecond, as
    // checked below.
    auto completed = h.scheduler.complete(token, c.result, 0);
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ(completed->piece, piece);
    // A request that began as a demand has origin 0, as a demand submission passes no origin.
    EXPECT_EQ(completed->origin, c.demanded ? 0u : 6u);
    const auto& value = completed->disposition.value;
    ASSERT_EQ(value.index(), c.disposition);
    // The error may sit inside a demanded result or in a failed disposition. Collecting it here
    // lets both be checked in the same way.
    std::optional<QuillmereRuntimeError> carried;
    if (c.disposition == kDemanded) {
      const auto& result = std::get<CompletionDisposition::Demanded>(value).result;
      if (result) {
        EXPECT_EQ(*result, page());
      } else {
        carried = result.error();
      }
    }
    if (c.disposition == kFailed) carried = std::get<CompletionDisposition::Failed>(value).error;
    if (c.error == nullptr) {
      EXPECT_FALSE(carried.has_value());
    } else {
      ASSERT_TRUE(carried.has_value());
      EXPECT_EQ(carried->message(), c.error);
      if (c.error == kWrongSize) {
        EXPECT_EQ(carried->kind(), ErrorKind::Integrity);
      }
    }
    ASSERT_EQ(h.log->observed.size(), 1u);
    EXPECT_EQ(h.log->observed[0].outcome, c.outcome);
    EXPECT_EQ(h.log->observed[0].elapsed_ns, 1u);
    EXPECT_EQ(h.log->observed[0].backlogged, 1u);

    // Only a stored page keeps its pending mark. A failed or demanded piece loses it, so the piece
    // can be requested again.
    const bool stored = c.disposition == kReady;
    EXPECT_EQ(h.scheduler.ready().contains(piece), stored);
    EXPECT_EQ(h.scheduler.generation()->pending.contains(3), stored);
    EXPECT_EQ(h.scheduler.counters().ready_stored, before.ready_stored + (stored ? 1 : 0));
    EXPECT_EQ(h.scheduler.counters().speculative_failures,
              before.speculative_failures + (c.disposition == kFailed ? 1 : 0));
    EXPECT_EQ(h.scheduler.in_flight(), 0u);
    // Completion retires the token, so a second completion of the same transfer is refused and
    // cannot store a page twice.
    expect_refused(h.scheduler.complete(token, page(), 1), ErrorKind::ContractViolation,
                   "prefetch completion token is unknown");
  }
}

// A refused completion has no side effects: the queued request keeps its place, the policy is told
// nothing, and the request can still be dispatched afterwards.
TEST(PrefetchScheduler, CompletionsOfUnknownOrQueuedRequestsAreRefused) {
  Harness h = make_harness(1);
  const RevisionPieces manifest("a", 4);
  bind(h.scheduler, manifest);
  const RequestToken queued = speculate(h.scheduler, manifest.piece(0), FetchPriority::Statement);
  const SchedulerSnapshot before = h.scheduler.snapshot();
  expect_refused(h.scheduler.complete(queued, page(), 1), ErrorKind::ContractViolation,
                 "prefetch request completed before dispatch");
  // Tokens are given out in rising order, so the one after the newest has not been issued yet.
  expect_refused(h.scheduler.complete(queued + 1, page(), 1), ErrorKind::ContractViolation,
                 "prefetch completion token is unknown");
  EXPECT_EQ(h.scheduler.snapshot(), before);
  EXPECT_TRUE(h.log->observed.empty());
  EXPECT_EQ(drain(h.scheduler), std::vector<RequestToken>{queued});
}

// Four ways to lose a generation, each with three transfers in flight. Rebinding to the same base
// counts as a loss as well: a request belongs to the generation it was made in, not just to the
// revision.
TEST(PrefetchScheduler, CompletionsOfALostGenerationAreStale) {
  enum class Loss { RebindSameBase, RebindOtherBase, ClearKeepingPolicy, Close };
  struct Case {
    const char* name;
    Loss loss;
  };
  const Case cases[] = {
      {"rebound to the same base", Loss::RebindSameBase},
      {"rebound to another base", Loss::RebindOtherBase},
      {"cleared", Loss::ClearKeepingPolicy},
      {"closed", Loss::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h = make_harness(8);
    const RevisionPieces manifest("a", 4);
    bind(h.scheduler, manifest);
    const RequestToken background =
        speculate(h.scheduler, manifest.piece(0), FetchPriority::Background);
    const RequestToken statement =
        speculate(h.scheduler, manifest.piece(1), FetchPriority::Statement);
    const RequestToken waited = demand(h.scheduler, manifest.piece(2));
    // All three must be in flight before the loss. A request still in the queue would be cancelled
    // and could not be completed later.
    ASSERT_EQ(drain(h.scheduler).size(), 3u);
    switch (c.loss) {
      case Loss::RebindSameBase:
        bind(h.scheduler, manifest);
        break;
      case Loss::RebindOtherBase:
        bind(h.scheduler, RevisionPieces("b", 4));
        break;
      case Loss::ClearKeepingPolicy:
        h.scheduler.clear_generation(false);
        break;
      case Loss::Close:
        h.scheduler.close();
        break;
    }
    EXPECT_EQ(h.scheduler.in_flight(), 3u);  // transfers in flight survive the loss
    std::optional<RequestToken> fresh;
    // Asks for page 0 again while its old transfer is still running. The same piece then has two
    // requests, one for each generation, and the old completion must not settle the new one.
    if (c.loss == Loss::RebindSameBase) {
      fresh = speculate(h.scheduler, manifest.piece(0), FetchPriority::Statement);
    }
    const SchedulerCounters before = h.scheduler.counters();
    auto first = h.scheduler.complete(background, page(), 5);
    auto second = h.scheduler.complete(statement, fail(ErrorKind::Unavailable, "gone"), 5);
    auto third = h.scheduler.complete(waited, page(), 5);
    for (const auto* completed : {&first, &second, &third}) {
      ASSERT_TRUE(completed->has_value());
      EXPECT_EQ((*completed)->disposition.value.index(), kStale);
    }
    // The completion still reports its class, so the owner can see that this stale transfer was
    // one a caller had waited for.
    EXPECT_EQ(third->fetch_class, FetchPriority::Demand);
    // The stale Background page is counted as discarded and the stale Statement error as a
    // speculative failure. The stale demand adds to neither count, which is why each rises by one
    // and not by two.
    EXPECT_EQ(h.scheduler.counters().ready_discarded, before.ready_discarded + 1);
    EXPECT_EQ(h.scheduler.counters().speculative_failures, before.speculative_failures + 1);
    EXPECT_TRUE(h.scheduler.ready().empty());
    EXPECT_EQ(h.scheduler.in_flight(), 0u);
    if (fresh) {
      // The stale completion of the same piece left the new request in place.
      auto joined = h.scheduler.submit_speculative(manifest.piece(0), FetchPriority::Background, 0);
      ASSERT_TRUE(joined.has_value());
      EXPECT_EQ(joined->outcome, SubmitOutcome::Joined);
      EXPECT_EQ(joined->token, fresh);
      EXPECT_EQ(h.scheduler.generation()->pending, std::set<std::uint64_t>{0});
    }
  }
}

// A reset starts a new policy epoch, and results from an earlier epoch are kept from the policy.
// Without a reset the epoch goes on, so the transfer is still reported although its generation is
// gone.
TEST(PrefetchScheduler, OnlyTransfersOfTheCurrentPolicyEpochAreObserved) {
  struct Case {
    const char* name;
    bool reset;
    bool observed;
  };
  const Case cases[] = {
      {"cleared with a reset", true, false},
      {"cleared without a reset", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h = make_harness(4);
    const RevisionPieces manifest("a", 4);
    bind(h.scheduler, manifest);
    const RequestToken token = speculate(h.scheduler, manifest.piece(0), FetchPriority::Statement);
    ASSERT_EQ(drain(h.scheduler).size(), 1u);
    // Binding after a clear does not reset the policy, so the flag passed here alone decides
    // whether the epoch moves on.
    h.scheduler.clear_generation(c.reset);
    bind(h.scheduler, manifest);
    ASSERT_TRUE(h.scheduler.complete(token, page(), 5).has_value());
    EXPECT_EQ(h.log->observed.size(), c.observed ? 1u : 0u);
    EXPECT_EQ(h.log->resets, c.reset ? 1u : 0u);
  }
}

// Hot pages must be strictly rising and below the page count. They are checked before the old
// generation is touched, so a refused binding leaves the old one fully in place.
TEST(PrefetchScheduler, BindingChecksHotPagesAndResetsThePolicyOnlyWhenReplacing) {
  struct Case {
    std::vector<std::uint64_t> hot_pages;
    bool accepted;
  };
  // With six pages, 5 is the last valid index and 6 the first refused. An empty list is allowed,
  // {3, 3} fails as a duplicate, and {5, 2} fails for its order.
  const Case cases[] = {
      {{3, 3}, false}, {{5, 2}, false}, {{6}, false},      {{0, 7}, false},
      {{}, true},      {{0, 5}, true},  {{2, 3, 4}, true},
  };
  const RevisionPieces first("a", 6);
  const RevisionPieces second("b", 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("hot pages [{}]", fmt::join(c.hot_pages, ", ")));
    Harness h = make_harness(4);
    bind(h.scheduler, first);
    // Queued work under the first generation makes a partial change visible: if a refused binding
    // cancelled it, the two snapshots would differ.
    speculate(h.scheduler, first.piece(1), FetchPriority::Background);
    const SchedulerSnapshot before = h.scheduler.snapshot();
    auto bound = h.scheduler.bind_generation(second.base, second.pieces, {}, c.hot_pages);
    if (!c.accepted) {
      expect_refused(bound, ErrorKind::ContractViolation,
                     "prefetch hot-page hints must be sorted, unique, and in range");
      EXPECT_EQ(h.scheduler.snapshot(), before);
      EXPECT_EQ(h.scheduler.generation()->base, first.base);
      EXPECT_EQ(h.scheduler.generation()->generation, 1u);
      continue;
    }
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(h.scheduler.generation()->hot_pages, c.hot_pages);
    EXPECT_EQ(h.scheduler.generation()->base, second.base);
  }

  // The first binding leaves the policy alone; replacing a generation resets it and raises the
  // epoch that new requests carry; binding after a clear is a first binding again.
  Harness h = make_harness(4);
  // Set before the first binding to show that binding alone does not ask the policy. The answer
  // takes effect only at the reset that comes with the second binding.
  h.log->answer = 2;
  bind(h.scheduler, first);
  EXPECT_EQ(h.log->resets, 0u);
  EXPECT_EQ(h.scheduler.policy_epoch(), 0u);
  EXPECT_EQ(h.scheduler.generation()->generation, 1u);
  EXPECT_EQ(h.scheduler.requests()
                .at(speculate(h.scheduler, first.piece(0), FetchPriority::Background))
                .policy_epoch,
            0u);
  bind(h.scheduler, second);
  EXPECT_EQ(h.log->resets, 1u);
  EXPECT_EQ(h.scheduler.policy_epoch(), 1u);
  EXPECT_EQ(h.scheduler.generation()->generation, 2u);
  // The reset asks the policy for a new limit, which falls from 4 to 2 and counts as one lowering.
  EXPECT_EQ(h.scheduler.in_flight_limit(), 2u);
  EXPECT_EQ(h.scheduler.counters().limit_lowered, 1u);
  const RequestToken token = speculate(h.scheduler, second.piece(0), FetchPriority::Background);
  EXPECT_EQ(h.scheduler.requests().at(token).policy_epoch, 1u);
  EXPECT_EQ(h.scheduler.requests().at(token).generation, 2u);
  // Clearing leaves nothing to replace, so the next binding does not reset the policy. The
  // generation number still rises from 2 to 3, so transfers of earlier generations can be told
  // apart from new ones.
  h.scheduler.clear_generation(false);
  bind(h.scheduler, first);
  EXPECT_EQ(h.log->resets, 1u);
  EXPECT_EQ(h.scheduler.generation()->generation, 3u);
}

// The limit of one keeps the last three requests in the queue behind the running one. At the time
// of the clear there is one ready page, one transfer in flight and three queued requests.
TEST(PrefetchScheduler, ClearingCancelsQueuedWorkAndDropsReadyPages) {
  Harness h = make_harness(1);
  const RevisionPieces manifest("a", 8);
  bind(h.scheduler, manifest);
  const RequestToken in_flight =
      speculate(h.scheduler, manifest.piece(0), FetchPriority::Background);
  ASSERT_EQ(drain(h.scheduler).size(), 1u);
  ASSERT_TRUE(h.scheduler.complete(in_flight, page(), 1).has_value());  // ready
  const RequestToken running = speculate(h.scheduler, manifest.piece(1), FetchPriority::Statement);
  ASSERT_EQ(drain(h.scheduler).size(), 1u);
  const RequestToken background =
      speculate(h.scheduler, manifest.piece(2), FetchPriority::Background);
  const RequestToken waited = demand(h.scheduler, manifest.piece(3));
  const RequestToken statement =
      speculate(h.scheduler, manifest.piece(4), FetchPriority::Statement);

  const SchedulerInvalidation invalidation = h.scheduler.clear_generation(false);
  // Listed in the order of submission, not of dispatch: the demand stands second here, although it
  // would have been dispatched first.
  const std::vector<CancelledRequest> expected = {
      {manifest.piece(2), background, false},
      {manifest.piece(3), waited, true},
      {manifest.piece(4), statement, false},
  };
  EXPECT_EQ(invalidation.cancelled, expected);
  // The demand is left out of this number and of the cancelled counter, which is why both show two
  // for three cancelled requests. The list still holds it, so that its waiter can be told.
  EXPECT_EQ(invalidation.cancelled_unwaited, 2u);
  const SchedulerSnapshot snapshot = h.scheduler.snapshot();
  EXPECT_EQ(snapshot.counters.requests_cancelled, 2u);
  EXPECT_EQ(snapshot.counters.ready_discarded, 1u);
  EXPECT_EQ(snapshot.ready_pages, 0u);
  EXPECT_EQ(snapshot.pending_pages, 0u);
  EXPECT_EQ(snapshot.queued, 0u);
  EXPECT_EQ(snapshot.in_flight, 1u);
  EXPECT_EQ(h.scheduler.generation(), nullptr);
  // The running transfer keeps its request, since its completion must still find the token and be
  // settled as stale.
  EXPECT_TRUE(h.scheduler.requests().contains(running));
  EXPECT_EQ(h.log->resets, 0u);
  expect_refused(h.scheduler.submit_demand(manifest.piece(0)), ErrorKind::ContractViolation,
                 "prefetch cache generation is not bound");
  EXPECT_EQ(h.scheduler.covered_unique_pages(), 0u);
}

// Closing cancels the queued work and resets the policy once. Binding is refused from then on, but
// completions are still accepted, so transfers that were in flight can be settled.
TEST(PrefetchScheduler, ClosingIsFinal) {
  Harness h = make_harness(4);
  const RevisionPieces manifest("a", 4);
  bind(h.scheduler, manifest);
  const RequestToken token = speculate(h.scheduler, manifest.piece(0), FetchPriority::Statement);
  ASSERT_EQ(drain(h.scheduler).size(), 1u);
  const RequestToken queued = speculate(h.scheduler, manifest.piece(1), FetchPriority::Statement);

  const SchedulerInvalidation invalidation = h.scheduler.close();
  ASSERT_EQ(invalidation.cancelled.size(), 1u);
  EXPECT_EQ(invalidation.cancelled[0].token, queued);
  EXPECT_EQ(h.log->resets, 1u);
  EXPECT_TRUE(h.scheduler.snapshot().closed);
  // A second close is harmless: it finds nothing to cancel and does not reset the policy again.
  EXPECT_TRUE(h.scheduler.close().cancelled.empty());
  EXPECT_EQ(h.log->resets, 1u);

  expect_refused(h.scheduler.bind_generation(manifest.base, manifest.pieces, {}, {}),
                 ErrorKind::ContractViolation, "prefetch scheduler is closed");
  EXPECT_FALSE(h.scheduler.next_dispatch().has_value());
  auto completed = h.scheduler.complete(token, page(), 1);
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->disposition.value.index(), kStale);
  EXPECT_TRUE(h.log->observed.empty());  // made before the closing reset
}

// Coverage counts distinct digests that are ready or resident, not pages. One ready page therefore
// covers every page of the revision with the same digest.
TEST(PrefetchScheduler, ReadyPagesAreTakenOrDiscardedAndCountTowardsCoverage) {
  Harness h = make_harness(8);
  // Pages 4 and 5 share page 0's digest.
  const RevisionPieces manifest("a", 8, {4, 5});
  bind(h.scheduler, manifest, {manifest.pieces[7]});
  // Nothing is ready yet, so this is the resident digest of page 7 alone.
  EXPECT_EQ(h.scheduler.covered_unique_pages(), 1u);
  using enum FetchPriority;
  make_ready(h.scheduler, manifest.piece(0), Background, 1);
  make_ready(h.scheduler, manifest.piece(1), Background, 1);
  make_ready(h.scheduler, manifest.piece(2), Background, 2);
  make_ready(h.scheduler, manifest.piece(3), Statement, 1);
  make_ready(h.scheduler, manifest.piece(6), Statement, 1);
  // Digests of pages 0 (with 4 and 5), 1, 2, 3, 6 and the resident 7.
  EXPECT_EQ(h.scheduler.covered_unique_pages(), 6u);
  // Five pages are held in memory although six digests are covered; a resident page takes no ready
  // bytes.
  EXPECT_EQ(h.scheduler.snapshot().ready_bytes, 5 * kPage);

  // Neither a ready page nor a queued request loses its pending mark.
  const RequestToken queued = speculate(h.scheduler, manifest.piece(4), Statement);
  h.scheduler.clear_pending(manifest.piece(2));
  h.scheduler.clear_pending(manifest.piece(4));
  // Page 4 is now named with the digest of page 1, and then through another revision. Its mark
  // must survive both calls.
  h.scheduler.clear_pending({manifest.base, 4, manifest.pieces[1]});
  h.scheduler.clear_pending(RevisionPieces("b", 8).piece(4));
  EXPECT_EQ(h.scheduler.generation()->pending, (std::set<std::uint64_t>{0, 1, 2, 3, 4, 6}));
  ASSERT_TRUE(h.scheduler.cancel_request(queued).has_value());

  // Class and origin must both match. Pages 0 and 1 are Background with origin 1 and go; page 2
  // has origin 2 and page 3 is a Statement page, so both stay.
  h.scheduler.discard_ready_selection(Background, 1);
  EXPECT_EQ(h.scheduler.counters().ready_discarded, 2u);
  EXPECT_FALSE(h.scheduler.ready().contains(manifest.piece(0)));
  EXPECT_FALSE(h.scheduler.ready().contains(manifest.piece(1)));
  EXPECT_TRUE(h.scheduler.ready().contains(manifest.piece(2)));
  EXPECT_TRUE(h.scheduler.ready().contains(manifest.piece(3)));

  EXPECT_TRUE(h.scheduler.discard_ready(manifest.piece(3)));
  // The page is already gone, so the call returns false and the discarded count stays at three.
  EXPECT_FALSE(h.scheduler.discard_ready(manifest.piece(3)));
  EXPECT_EQ(h.scheduler.counters().ready_discarded, 3u);

  // Page 1 was discarded above, so it is skipped without an error. The others come back in the
  // order asked for, 6 before 2, not in page order.
  const PrefetchPiece wanted[] = {manifest.piece(6), manifest.piece(1), manifest.piece(2)};
  const auto taken = h.scheduler.take_ready(wanted);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].first, manifest.piece(6));
  EXPECT_EQ(taken[1].first, manifest.piece(2));
  EXPECT_EQ(taken[0].second, page());
  // Taking a page is a use and not a loss, so the discarded count does not move although the ready
  // set is now empty.
  EXPECT_EQ(h.scheduler.counters().ready_discarded, 3u);
  EXPECT_TRUE(h.scheduler.ready().empty());
  EXPECT_TRUE(h.scheduler.generation()->pending.empty());
  EXPECT_EQ(h.scheduler.covered_unique_pages(), 1u);
}

// A list of resident pieces replaces the earlier one as a whole and is accepted only for the base
// that is bound. This matters because residency may be read for one revision and arrive after
// another has been bound.
TEST(PrefetchScheduler, ResidencyIsReplacedOnlyForTheBoundBase) {
  Harness h = make_harness(4);
  const RevisionPieces manifest("a", 4, {3});
  expect_refused(h.scheduler.update_resident(manifest.base, {}), ErrorKind::ContractViolation,
                 "prefetch cache generation is not bound");
  bind(h.scheduler, manifest);
  // Another base gives false instead of an error, and its list is ignored. Having no generation at
  // all is an error, as checked above.
  EXPECT_EQ(h.scheduler.update_resident(RevisionPieces("b", 4).base, {manifest.pieces[1]}), false);
  EXPECT_EQ(h.scheduler.covered_unique_pages(), 0u);
  EXPECT_EQ(h.scheduler.update_resident(manifest.base, {manifest.pieces[0]}), true);
  EXPECT_EQ(h.scheduler.generation()->resident, std::set<Digest>{manifest.pieces[0]});
  EXPECT_EQ(h.scheduler.covered_unique_pages(), 1u);  // pages 0 and 3 share one digest

  // The count follows every replacement: a piece both ready and resident counts once, and a
  // resident piece outside the base never.
  make_ready(h.scheduler, manifest.piece(1), FetchPriority::Background);
  // Page 0 is resident and page 1 is ready, which makes two digests.
  EXPECT_EQ(h.scheduler.covered_unique_pages(), 2u);
  EXPECT_EQ(h.scheduler.update_resident(manifest.base, {manifest.pieces[0], manifest.pieces[1],
                                                        RevisionPieces("b", 4).pieces[2]}),
            true);
  // Page 1 is now both ready and resident, and the third digest is not part of this revision, so
  // the count stays at two.
  EXPECT_EQ(h.scheduler.covered_unique_pages(), 2u);
  EXPECT_EQ(h.scheduler.update_resident(manifest.base, {}), true);
  // With residency emptied, the ready page 1 is all that is left.
  EXPECT_EQ(h.scheduler.covered_unique_pages(), 1u);
}

// 2^48 pages of 65,536 bytes make 2^64, which would wrap to zero. One page fewer gives 2^64 -
// 65,536, the largest exact result, and from the limit on the function returns the maximum.
TEST(PrefetchScheduler, ReadyBytesSaturateInsteadOfWrapping) {
  const std::uint64_t limit = std::uint64_t{1} << 48;
  EXPECT_EQ(prefetch_ready_bytes(0), 0u);
  EXPECT_EQ(prefetch_ready_bytes(1), kPage);
  EXPECT_EQ(prefetch_ready_bytes(limit - 1), (limit - 1) * kPage);
  EXPECT_EQ(prefetch_ready_bytes(limit), kMaxU64);
  EXPECT_EQ(prefetch_ready_bytes(kMaxU64), kMaxU64);
}

// The owner adds to a counter by naming its member. Two below 2^64 plus 5 would wrap to 3, so the
// sum must stop at the maximum instead.
TEST(PrefetchScheduler, OwnerCountersSaturate) {
  Harness h = make_harness(4);
  h.scheduler.count(&SchedulerCounters::background_pages_installed, kMaxU64 - 1);
  h.scheduler.count(&SchedulerCounters::background_pages_installed, 5);
  EXPECT_EQ(h.scheduler.snapshot().counters.background_pages_installed, kMaxU64);
}

}  // namespace
}  // namespace quillmere::prefetch_scheduler_test
