/*
 * Drives a prefetch scheduler through seeded random operations and compares it with a small model
 * kept beside it: the bound manifest, a closed flag, the next token and the tokens in flight. Each
 * step first sets the fake policy's answer, then runs one operation, which works out the expected
 * result from state read before the call. The step then checks what the policy's answer did to the
 * in-flight limit, and a sweep over requests, queue, ready pages and counters checks that they
 * agree with each other and with the model.
 */
#include "prefetch_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/prefetch_scheduler_fixtures.hpp"

namespace quillmere::prefetch_scheduler_walk_test {
namespace {

using namespace prefetch_fixtures;

// A random walk over every operation, checked against the rules after each step. The policy's
// answers change at random and include errors and 0; results include successes, both kinds of
// error and pages of the wrong size, completed in any order.
class SchedulerWalk {
 public:
  // Members are initialized in declaration order, and pick() draws from random_, so random_ must
  // stay declared ahead of the sizes and the harness. Both page bounds are small, 2 to 6, so that
  // a walk often runs out of room.
  explicit SchedulerWalk(std::uint64_t seed)
      : random_(seed),
        pending_maximum_(pick(2, 6)),
        budget_pages_(pick(2, 6)),
        h_(make_harness(pick(1, 4), pending_maximum_, budget_pages_, kConcurrency)) {}

  // A fatal assertion returns only from the helper it sits in, so the loop has to ask for it and
  // stop, or later steps would run on a model that no longer matches. The last tenth of the steps
  // counts as late: with 1000 steps, those from 900 on.
  void run(int steps) {
    for (int i = 0; i < steps; ++i) {
      SCOPED_TRACE(fmt::format("step {}", i));
      step(i >= steps * 9 / 10);
      check_invariants();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  static constexpr std::uint64_t kConcurrency = 4;

  // Both ends are included and low must not exceed high, so callers that pass size() - 1 need a
  // container that is not empty.
  std::uint64_t pick(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  bool chance(int percent) { return pick(1, 100) <= static_cast<std::uint64_t>(percent); }

  PrefetchScheduler& scheduler() { return h_.scheduler; }
  // Room is bounded by the smaller of the two settings: a pending maximum of 5 with a budget of 3
  // pages gives 3.
  std::uint64_t capacity() const { return std::min(pending_maximum_, budget_pages_); }
  std::uint64_t pending() const {
    const CacheGeneration* generation = h_.scheduler.generation();
    return generation ? generation->pending.size() : 0;
  }

  void step(bool late) {
    // The second draw happens only when the first fails, so about 15% of answers are errors, 8.5%
    // are 0 and the rest run from 1 to 6. Answers of 5 and 6 lie above kConcurrency and exercise
    // the clamp.
    h_.log->answer = chance(15)   ? Result<std::uint64_t>(policy_error())
                     : chance(10) ? Result<std::uint64_t>(0)
                                  : Result<std::uint64_t>(pick(1, 6));
    // An observation and a reset both count as a policy call. Their sum before and after the
    // operation tells whether the policy was consulted, and so whether the limit may have moved.
    const std::uint64_t calls_before = h_.log->observed.size() + h_.log->resets;
    const std::uint64_t limit_before = scheduler().in_flight_limit();
    const SchedulerCounters before = scheduler().counters();

    // Closing is final, so it comes late; an unbound scheduler refuses most work, so it is bound
    // again soon.
    const std::uint64_t roll = pick(0, 999);
    // Before the late phase a roll below 10 falls through to bind(). The other operations go on
    // after closing, which is how the refusals of a closed scheduler get tested.
    if (late && roll < 10) {
      close();
    } else if (roll < 40 || (bound_ == nullptr && chance(50))) {
      bind();
    } else if (roll < 60) {
      clear();
    } else if (roll < 200) {
      submit_demand();
    } else if (roll < 400) {
      submit_speculative();
    } else if (roll < 460) {
      cancel();
    } else if (roll < 660) {
      dispatch();
    } else if (roll < 860) {
      complete();
    } else if (roll < 890) {
      complete_refused();
    } else if (roll < 960) {
      take_or_discard();
    } else {
      update_resident();
    }

    check_policy_answer(h_.log->observed.size() + h_.log->resets - calls_before, limit_before,
                        before);
  }

  // ---- Operations, each checked against what the rules predict ----

  const RevisionPieces& any_manifest() { return chance(50) ? manifest_a_ : manifest_b_; }

  // Mostly a piece of the bound generation; sometimes one that validation must refuse.
  PrefetchPiece any_piece() {
    // While something is bound, 92% of pieces come from it. The others come from either manifest,
    // so some of those still fit. Having nothing bound must not reach the dereference, hence the
    // null test first.
    const RevisionPieces& manifest = bound_ != nullptr && chance(92) ? *bound_ : any_manifest();
    PrefetchPiece piece = manifest.piece(pick(0, manifest.pieces.size() - 1));
    if (chance(4)) piece.digest = Digest::of("no such page");
    // One past the last valid index, the smallest value the range check has to refuse.
    if (chance(2)) piece.index = manifest.pieces.size();
    return piece;
  }

  // Gives the message of the first rule the piece breaks, in the order the scheduler is expected
  // to test them. The null test guards the later reads of bound_, and the range test guards the
  // digest lookup.
  std::optional<std::string> validation_error(const PrefetchPiece& piece) const {
    if (bound_ == nullptr) return "prefetch cache generation is not bound";
    if (piece.revision != bound_->base) return "prefetch piece belongs to another revision";
    if (piece.index >= bound_->pieces.size() || bound_->pieces[piece.index] != piece.digest) {
      return "prefetch piece identity disagrees with the bound manifest";
    }
    return std::nullopt;
  }

  // A transfer from an earlier generation can still be listed for the same piece, so the
  // generation number has to match too. The pointer leads into the scheduler's own container;
  // callers copy the request before they submit anything.
  const Request* current_request(const PrefetchPiece& piece) const {
    const CacheGeneration* generation = h_.scheduler.generation();
    for (const auto& [token, request] : h_.scheduler.requests()) {
      if (generation && request.generation == generation->generation && request.piece == piece) {
        return &request;
      }
    }
    return nullptr;
  }

  void bind() {
    const RevisionPieces& manifest = any_manifest();
    std::set<Digest> resident;
    for (const Digest& digest : manifest.pieces) {
      if (chance(20)) resident.insert(digest);
    }
    std::vector<std::uint64_t> hot;
    for (std::uint64_t i = 0; i < manifest.pieces.size(); ++i) {
      if (chance(20)) hot.push_back(i);
    }
    const bool valid = !chance(15);
    // Breaks the hints in one of two ways: an index one past the end, or the last hint repeated.
    // An empty list has no last hint, so it gets the index past the end.
    if (!valid) hot.push_back(chance(50) || hot.empty() ? manifest.pieces.size() : hot.back());
    const bool was_bound = bound_ != nullptr;
    const std::uint64_t epoch = scheduler().policy_epoch();
    auto result = scheduler().bind_generation(manifest.base, manifest.pieces, resident, hot);
    if (closed_) {
      return expect_refused(result, ErrorKind::ContractViolation, "prefetch scheduler is closed");
    }
    // This comes after the closed test because a closed scheduler reports that first, even for bad
    // hints. Returning here leaves bound_ alone, so the invariants then demand that the earlier
    // generation, if there was one, is still in place.
    if (!valid) {
      return expect_refused(result, ErrorKind::ContractViolation,
                            "prefetch hot-page hints must be sorted, unique, and in range");
    }
    ASSERT_TRUE(result.has_value());
    for (const CancelledRequest& cancelled : result->cancelled) {
      EXPECT_FALSE(scheduler().requests().contains(cancelled.token));
    }
    // The epoch moves only when a bound generation is replaced, and binding the same manifest
    // again counts as replacing it. A bind with nothing bound leaves the epoch as it was.
    EXPECT_EQ(scheduler().policy_epoch(), epoch + (was_bound ? 1 : 0));
    bound_ = &manifest;
  }

  // The epoch moves exactly when a reset is asked for, even if nothing was bound. Without a reset,
  // transfers still in flight become stale but keep a matching epoch, so complete() still expects
  // the policy to hear of them.
  void clear() {
    const bool reset = chance(50);
    const std::uint64_t epoch = scheduler().policy_epoch();
    scheduler().clear_generation(reset);
    EXPECT_EQ(scheduler().policy_epoch(), epoch + (reset ? 1 : 0));
    bound_ = nullptr;
  }

  void close() {
    scheduler().close();
    closed_ = true;
    bound_ = nullptr;
  }

  void submit_demand() {
    const PrefetchPiece piece = any_piece();
    const SchedulerSnapshot before = scheduler().snapshot();
    std::optional<PageBytes> ready;
    // The bytes are copied now because a hit removes the entry from the ready set, and they are
    // needed afterwards for the comparison.
    if (auto entry = scheduler().ready().find(piece); entry != scheduler().ready().end()) {
      ready = entry->second.bytes;
    }
    const Request* existing = current_request(piece);
    // A copy, since joining may change the request in place and the test needs its class and
    // dispatch state from before the call.
    const std::optional<Request> joined =
        existing ? std::optional<Request>(*existing) : std::nullopt;
    const std::optional<RequestToken> victim = eviction_victim();
    auto result = scheduler().submit_demand(piece);
    if (closed_) {
      return expect_refused(result, ErrorKind::ContractViolation, "prefetch scheduler is closed");
    }
    if (auto error = validation_error(piece)) {
      return expect_refused(result, ErrorKind::ContractViolation, *error);
    }
    ASSERT_TRUE(result.has_value());
    const SchedulerCounters& after = scheduler().counters();
    // The expected order of answers is a ready page, then an existing request, then a new one. A
    // ready hit hands the page over, so the same piece is no longer ready afterwards.
    if (ready) {
      ASSERT_EQ(result->value.index(), 0u);
      EXPECT_EQ(std::get<DemandSubmission::Ready>(result->value).bytes, *ready);
      EXPECT_EQ(after.demand_ready_hits, before.counters.demand_ready_hits + 1);
      EXPECT_FALSE(scheduler().ready().contains(piece));
      return;
    }
    if (joined) {
      ASSERT_EQ(result->value.index(), 1u);
      const auto& queued = std::get<DemandSubmission::Queued>(result->value);
      // Only a request that is still queued, and not yet in the demand class, can be promoted. One
      // already dispatched is merely joined. Both cases count as demand_joined and mark the
      // request as demanded.
      const bool promote = !joined->dispatched && joined->queue_class != FetchPriority::Demand;
      EXPECT_EQ(queued.outcome, promote ? SubmitOutcome::Promoted : SubmitOutcome::Joined);
      EXPECT_EQ(queued.token, joined->token);
      EXPECT_TRUE(queued.evicted.empty());
      EXPECT_EQ(after.demand_joined, before.counters.demand_joined + 1);
      EXPECT_TRUE(scheduler().requests().at(joined->token).demanded);
      return;
    }
    const bool full = before.pending_pages >= capacity();
    // With neither a request to evict nor a ready page to drop, demand is turned away. The
    // snapshot must then be unchanged, and no token is used up.
    if (full && !victim && before.ready_pages == 0) {
      EXPECT_EQ(result->value.index(), 2u);
      EXPECT_EQ(scheduler().snapshot(), before);
      return;
    }
    ASSERT_EQ(result->value.index(), 1u);
    const auto& queued = std::get<DemandSubmission::Queued>(result->value);
    EXPECT_EQ(queued.outcome, SubmitOutcome::NewRequest);
    // The model's counter advances only when a new request is accepted, here and in
    // submit_speculative(), so refused, joined and ready submissions must not consume a token.
    EXPECT_EQ(queued.token, next_token_++);
    EXPECT_EQ(after.demand_queued, before.counters.demand_queued + 1);
    // The room never falls short by more than one page: one request, else one ready page, goes.
    const bool evicts_request = full && victim.has_value();
    // A ready page goes only if no queued request can be evicted. With a capacity of 3 and 3 pages
    // pending, giving up one leaves 2, and the new request brings it back to 3.
    const bool drops_ready = full && !victim;
    ASSERT_EQ(queued.evicted.size(), evicts_request ? 1u : 0u);
    if (evicts_request) {
      EXPECT_EQ(queued.evicted[0].token, *victim);
      EXPECT_FALSE(queued.evicted[0].demanded);
      EXPECT_FALSE(scheduler().requests().contains(*victim));
    }
    EXPECT_EQ(after.requests_cancelled - before.counters.requests_cancelled,
              evicts_request ? 1u : 0u);
    EXPECT_EQ(after.ready_discarded - before.counters.ready_discarded, drops_ready ? 1u : 0u);
    const Request& request = scheduler().requests().at(queued.token);
    EXPECT_TRUE(request.demanded);
    EXPECT_EQ(request.fetch_class, FetchPriority::Demand);
    EXPECT_EQ(request.origin, 0u);
  }

  // The queued request no demand waits for with the greatest (queue class, token).
  std::optional<RequestToken> eviction_victim() const {
    std::optional<std::pair<FetchPriority, RequestToken>> victim;
    for (const auto& [token, request] : h_.scheduler.requests()) {
      if (request.dispatched || request.demanded) continue;
      // The pair compares class first and token second, so within one class the newest request
      // goes: of tokens 4 and 9, it is 9. Dispatched and demanded requests were skipped above and
      // can never be chosen.
      const std::pair key{request.queue_class, token};
      if (!victim || key > *victim) victim = key;
    }
    if (!victim) return std::nullopt;
    return victim->second;
  }

  void submit_speculative() {
    const PrefetchPiece piece = any_piece();
    const FetchPriority fetch_class = chance(5)    ? FetchPriority::Demand
                                      : chance(50) ? FetchPriority::Statement
                                                   : FetchPriority::Background;
    const std::uint64_t origin = pick(0, 3);
    const SchedulerSnapshot before = scheduler().snapshot();
    const bool ready = scheduler().ready().contains(piece);
    const Request* existing = current_request(piece);
    const std::optional<Request> joined =
        existing ? std::optional<Request>(*existing) : std::nullopt;
    auto result = scheduler().submit_speculative(piece, fetch_class, origin);
    if (closed_) {
      return expect_refused(result, ErrorKind::ContractViolation, "prefetch scheduler is closed");
    }
    if (fetch_class == FetchPriority::Demand) {
      return expect_refused(result, ErrorKind::ContractViolation,
                            "speculative submission cannot use demand priority");
    }
    if (auto error = validation_error(piece)) {
      return expect_refused(result, ErrorKind::ContractViolation, *error);
    }
    ASSERT_TRUE(result.has_value());
    if (ready) {
      EXPECT_EQ(result->outcome, SubmitOutcome::AlreadyReady);
    } else if (joined) {
      // Speculation can only raise a queued request's priority, where a smaller class value is
      // more urgent. An equal or greater class leaves the queue class as it was, and demanded is
      // never altered.
      const bool promote = !joined->dispatched && fetch_class < joined->queue_class;
      EXPECT_EQ(result->outcome, promote ? SubmitOutcome::Promoted : SubmitOutcome::Joined);
      EXPECT_EQ(result->token, joined->token);
      const Request& after = scheduler().requests().at(joined->token);
      EXPECT_EQ(after.queue_class, promote ? fetch_class : joined->queue_class);
      EXPECT_EQ(after.demanded, joined->demanded);
    } else if (before.pending_pages >= capacity()) {
      // Unlike demand, speculation evicts nothing to make room; at capacity it is simply declined.
      EXPECT_EQ(result->outcome, SubmitOutcome::NoRoom);
    } else {
      EXPECT_EQ(result->outcome, SubmitOutcome::NewRequest);
      EXPECT_EQ(result->token, next_token_++);
      const Request& request = scheduler().requests().at(*result->token);
      EXPECT_EQ(request.origin, origin);
      EXPECT_EQ(request.fetch_class, fetch_class);
      EXPECT_FALSE(request.demanded);
    }
    if (result->outcome != SubmitOutcome::NewRequest) {
      EXPECT_EQ(scheduler().snapshot(), before);  // no counter, no room taken
    }
  }

  void cancel() {
    // The range covers tokens that are queued, in flight or already finished, plus two that were
    // not issued yet: next_token_ and the one after it.
    const RequestToken token = pick(0, next_token_ + 1);
    auto found = scheduler().requests().find(token);
    // Worked out before the call because a successful cancel erases the entry the iterator points
    // to. Only queued requests can be cancelled, demanded ones included; a dispatched one has to
    // end through complete().
    const bool queued = found != scheduler().requests().end() && !found->second.dispatched;
    const SchedulerSnapshot before = scheduler().snapshot();
    auto cancelled = scheduler().cancel_request(token);
    EXPECT_EQ(cancelled.has_value(), queued);
    if (!queued) {
      EXPECT_EQ(scheduler().snapshot(), before);
    }
    EXPECT_FALSE(cancelled && scheduler().requests().contains(token));
  }

  void dispatch() {
    const bool all = chance(50);
    do {
      const std::uint64_t limit = scheduler().in_flight_limit();
      const std::uint64_t in_flight = scheduler().in_flight();
      const std::optional<QueueKey> first =
          scheduler().queue().empty() ? std::nullopt
                                      : std::optional<QueueKey>(*scheduler().queue().begin());
      // The last slot is kept for demand. With a limit of 4, any class may start while fewer than
      // 3 are in flight, and the fourth must be demand. With a limit of 1 the max() keeps the
      // bound at 1, so speculation can still run alone. If the limit has dropped below the number
      // in flight, nothing starts.
      const bool allowed = !closed_ && first && in_flight < limit &&
                           (in_flight < std::max<std::uint64_t>(limit, 2) - 1 ||
                            first->queue_class == FetchPriority::Demand);
      auto transfer = scheduler().next_dispatch();
      ASSERT_EQ(transfer.has_value(), allowed);
      if (!transfer) return;
      EXPECT_EQ(transfer->token, first->token);
      EXPECT_TRUE(dispatched_.insert(transfer->token).second);
      const Request& request = scheduler().requests().at(transfer->token);
      EXPECT_TRUE(request.dispatched);
      // The transfer reports the fetch class, not the queue class, which a promotion may have made
      // more urgent.
      EXPECT_EQ(transfer->fetch_class, request.fetch_class);
      EXPECT_EQ(transfer->origin, request.origin);
    } while (all);
  }

  // Of 100 rolls, 55 give a page, 15 an unavailable error, 15 an integrity error and 15 a page of
  // another size, which arrives as a value rather than an error.
  Result<PageBytes> any_result() {
    const std::uint64_t roll = pick(0, 99);
    if (roll < 55) return page(static_cast<std::uint8_t>(roll));
    if (roll < 70) return fail(ErrorKind::Unavailable, "bucket unavailable");
    if (roll < 85) return fail(ErrorKind::Integrity, "piece digest mismatch");
    return PageBytes(chance(50) ? 65'000 : kPage + 1, 3);
  }

  void complete() {
    if (dispatched_.empty()) return;
    auto chosen = dispatched_.begin();
    std::advance(chosen, pick(0, dispatched_.size() - 1));
    const RequestToken token = *chosen;
    // Copied because completing removes the request, while the checks below still need its fields.
    const Request request = scheduler().requests().at(token);
    const CacheGeneration* generation = scheduler().generation();
    const bool stale = closed_ || !generation || generation->generation != request.generation;
    // Being observed and being stale are separate questions. Only the policy epoch decides whether
    // the policy hears of the transfer, so a stale one may still be observed.
    const bool observed = request.policy_epoch == scheduler().policy_epoch();
    // Read before completing, as the policy is told whether work was waiting at that moment.
    const bool backlog = !scheduler().queue().empty();
    Result<PageBytes> result = any_result();
    const bool success = result && result->size() == kPage;
    // A page of the wrong size counts as Failed, just like an integrity error. Only the
    // unavailable kind has an outcome of its own.
    const TransferOutcome outcome = success ? TransferOutcome::Completed
                                    : (!result && result.error().kind() == ErrorKind::Unavailable)
                                        ? TransferOutcome::Unavailable
                                        : TransferOutcome::Failed;
    const SchedulerCounters before = scheduler().counters();
    const std::size_t observations = h_.log->observed.size();

    // The result is moved away here, so success and outcome had to be worked out first. The
    // elapsed time may be 0, yet the policy must be given at least 1.
    auto completed = scheduler().complete(token, std::move(result), pick(0, 3));
    ASSERT_TRUE(completed.has_value());
    dispatched_.erase(token);
    EXPECT_EQ(completed->piece, request.piece);
    EXPECT_EQ(completed->fetch_class, request.fetch_class);
    EXPECT_EQ(completed->origin, request.origin);
    // The first match wins: stale hides everything else, and a demanded request gets the demanded
    // disposition whether or not its transfer succeeded.
    const std::size_t disposition = stale              ? kStale
                                    : request.demanded ? kDemanded
                                    : success          ? kReady
                                                       : kFailed;
    EXPECT_EQ(completed->disposition.value.index(), disposition);

    ASSERT_EQ(h_.log->observed.size(), observations + (observed ? 1 : 0));
    if (observed) {
      EXPECT_EQ(h_.log->observed.back().outcome, outcome);
      EXPECT_GE(h_.log->observed.back().elapsed_ns, 1u);
      EXPECT_EQ(h_.log->observed.back().backlogged, backlog ? 1 : 0);
    }
    const SchedulerCounters& after = scheduler().counters();
    const bool speculative = request.fetch_class != FetchPriority::Demand;
    EXPECT_EQ(after.ready_stored - before.ready_stored, disposition == kReady ? 1u : 0u);
    // A stale speculative transfer is still accounted for: a good page as discarded, a bad one as
    // a speculative failure. Here speculative goes by the fetch class, so a request that demand
    // joined later still counts.
    EXPECT_EQ(after.ready_discarded - before.ready_discarded,
              stale && speculative && success ? 1u : 0u);
    EXPECT_EQ(after.speculative_failures - before.speculative_failures,
              (disposition == kFailed || (stale && speculative && !success)) ? 1u : 0u);

    // A second completion of the same token is refused and changes nothing.
    const SchedulerSnapshot settled = scheduler().snapshot();
    expect_refused(scheduler().complete(token, page(), 1), ErrorKind::ContractViolation,
                   "prefetch completion token is unknown");
    EXPECT_EQ(scheduler().snapshot(), settled);
  }

  void complete_refused() {
    const RequestToken token = pick(0, next_token_ + 1);
    auto found = scheduler().requests().find(token);
    // Completing a dispatched token would be valid, so this walk leaves those to complete().
    if (found != scheduler().requests().end() && found->second.dispatched) return;
    const SchedulerSnapshot before = scheduler().snapshot();
    const std::size_t observations = h_.log->observed.size();
    auto completed = scheduler().complete(token, page(), 1);
    ASSERT_FALSE(completed.has_value());
    EXPECT_EQ(completed.error().message(), found == scheduler().requests().end()
                                               ? "prefetch completion token is unknown"
                                               : "prefetch request completed before dispatch");
    EXPECT_EQ(scheduler().snapshot(), before);
    EXPECT_EQ(h_.log->observed.size(), observations);
  }

  void take_or_discard() {
    std::vector<PrefetchPiece> ready;
    // The keys are copied out first because the operations below remove entries from the ready
    // set.
    for (const auto& [piece, entry] : scheduler().ready()) ready.push_back(piece);
    const std::uint64_t discarded = scheduler().counters().ready_discarded;
    const std::uint64_t roll = pick(0, 3);
    if (roll == 3) {
      // Keeps the mark of anything still requested or ready; the invariants check the rest.
      scheduler().clear_pending(any_piece());
    } else if (roll == 0) {
      std::vector<PrefetchPiece> wanted;
      for (const PrefetchPiece& piece : ready) {
        if (chance(50)) wanted.push_back(piece);
      }
      // Adds a piece that may be absent, listed twice or invalid, so take_ready() must cope with
      // more than ready pages. Taking a page is not discarding it, hence the unchanged counter.
      wanted.push_back(any_piece());
      const auto taken = scheduler().take_ready(wanted);
      for (const auto& [piece, bytes] : taken) {
        EXPECT_EQ(bytes.size(), kPage);
        EXPECT_FALSE(scheduler().ready().contains(piece));
      }
      EXPECT_EQ(scheduler().counters().ready_discarded, discarded);
    } else if (roll == 1) {
      const PrefetchPiece piece = ready.empty() || chance(20) ? any_piece() : ready.front();
      const bool was_ready = scheduler().ready().contains(piece);
      EXPECT_EQ(scheduler().discard_ready(piece), was_ready);
      EXPECT_EQ(scheduler().counters().ready_discarded, discarded + (was_ready ? 1 : 0));
    } else {
      const FetchPriority fetch_class =
          chance(50) ? FetchPriority::Statement : FetchPriority::Background;
      const std::uint64_t origin = pick(0, 3);
      std::uint64_t matching = 0;
      for (const auto& [piece, entry] : scheduler().ready()) {
        // Class and origin must both match. The counter has to rise by exactly this number, which
        // would expose pages dropped for matching only one of them.
        if (entry.fetch_class == fetch_class && entry.origin == origin) ++matching;
      }
      scheduler().discard_ready_selection(fetch_class, origin);
      EXPECT_EQ(scheduler().counters().ready_discarded, discarded + matching);
      for (const auto& [piece, entry] : scheduler().ready()) {
        EXPECT_FALSE(entry.fetch_class == fetch_class && entry.origin == origin);
      }
    }
  }

  void update_resident() {
    const RevisionPieces& manifest = any_manifest();
    std::set<Digest> resident;
    for (const Digest& digest : manifest.pieces) {
      if (chance(30)) resident.insert(digest);
    }
    auto replaced = scheduler().update_resident(manifest.base, resident);
    // Closing also unbinds, so a closed scheduler gives this message here and not the one about
    // being closed.
    if (bound_ == nullptr) {
      return expect_refused(replaced, ErrorKind::ContractViolation,
                            "prefetch cache generation is not bound");
    }
    ASSERT_TRUE(replaced.has_value());
    // Naming the revision that isn't bound is no error; the call succeeds with false.
    EXPECT_EQ(*replaced, &manifest == bound_);
    if (*replaced) {
      EXPECT_EQ(scheduler().generation()->resident, resident);
    }
  }

  // ---- What must hold after every step ----

  void check_policy_answer(std::uint64_t calls, std::uint64_t limit_before,
                           const SchedulerCounters& before) {
    const SchedulerCounters& after = scheduler().counters();
    const std::uint64_t limit = scheduler().in_flight_limit();
    // One step may consult the policy once at most, even when dispatch() loops or complete() tries
    // a token twice.
    ASSERT_LE(calls, 1u);
    if (calls == 0) {
      EXPECT_EQ(limit, limit_before);
      EXPECT_EQ(after.policy_failures, before.policy_failures);
      return;
    }
    const Result<std::uint64_t>& answer = h_.log->answer;
    const bool failed = !answer || *answer == 0;
    // An error or a 0 falls back to a limit of 1, and other answers are capped: 6 becomes 4. The
    // raised and lowered counters compare with the limit before the step, so an answer that
    // changes nothing moves neither.
    EXPECT_EQ(limit, failed ? 1 : std::min(*answer, kConcurrency));
    EXPECT_EQ(after.policy_failures - before.policy_failures, failed ? 1u : 0u);
    EXPECT_EQ(after.limit_raised - before.limit_raised, limit > limit_before ? 1u : 0u);
    EXPECT_EQ(after.limit_lowered - before.limit_lowered, limit < limit_before ? 1u : 0u);
  }

  void check_invariants() {
    const PrefetchScheduler& s = h_.scheduler;
    const CacheGeneration* generation = s.generation();
    ASSERT_EQ(generation != nullptr, bound_ != nullptr);
    ASSERT_EQ(s.closed(), closed_);

    std::uint64_t dispatched = 0, queued = 0;
    std::set<PrefetchPiece> current_pieces;
    std::set<std::uint64_t> expected_pending;
    for (const auto& [token, request] : s.requests()) {
      EXPECT_EQ(request.token, token);
      EXPECT_LT(token, next_token_);
      EXPECT_LE(request.queue_class, request.fetch_class);
      if (request.dispatched) {
        ++dispatched;
        EXPECT_TRUE(dispatched_.contains(token));
      } else {
        ++queued;
        // The key is built from the current queue class, so a promotion has to re-key the entry.
        // Together with the size comparison below, this proves that the queue holds no leftover
        // keys.
        EXPECT_TRUE(s.queue().contains(QueueKey{request.queue_class, token, token}));
        if (request.demanded) {
          EXPECT_EQ(request.queue_class, FetchPriority::Demand);
        }
        // Nothing stays queued once its generation is gone.
        ASSERT_NE(generation, nullptr);
        EXPECT_EQ(request.generation, generation->generation);
      }
      // Transfers from older generations count as in flight but take no pending room, so only
      // current requests add to the expected set.
      if (generation && request.generation == generation->generation) {
        EXPECT_EQ(request.piece.revision, generation->base);
        EXPECT_TRUE(current_pieces.insert(request.piece).second) << "two requests for a piece";
        expected_pending.insert(request.piece.index);
      }
    }
    EXPECT_EQ(dispatched, dispatched_.size());
    EXPECT_EQ(s.in_flight(), dispatched);
    EXPECT_EQ(s.queue().size(), queued);
    for (const auto& [piece, entry] : s.ready()) {
      ASSERT_NE(generation, nullptr);
      EXPECT_EQ(piece.revision, generation->base);
      EXPECT_EQ(entry.bytes.size(), kPage);
      EXPECT_FALSE(current_pieces.contains(piece)) << "a piece both requested and ready";
      expected_pending.insert(piece.index);
    }
    if (generation) {
      // The pending set must be exactly the page indexes of current requests and ready pages: a
      // missing mark or a leftover one both fail.
      EXPECT_EQ(generation->pending, expected_pending);
    }
    EXPECT_LE(pending(), capacity());

    const SchedulerSnapshot snapshot = s.snapshot();
    EXPECT_EQ(snapshot.in_flight, dispatched);
    EXPECT_EQ(snapshot.queued, queued);
    EXPECT_EQ(snapshot.ready_pages, s.ready().size());
    EXPECT_EQ(snapshot.pending_pages, pending());
    EXPECT_GE(snapshot.in_flight_limit, 1u);
    EXPECT_LE(snapshot.in_flight_limit, kConcurrency);
    for (auto counter : kAllCounters) {
      EXPECT_GE(snapshot.counters.*counter, previous_.*counter) << "a counter went down";
    }
    previous_ = snapshot.counters;
  }

  // Lists the counters that must never go down. A new counter is checked for this only once it is
  // added here.
  static constexpr std::uint64_t SchedulerCounters::*kAllCounters[] = {
      &SchedulerCounters::demand_queued,
      &SchedulerCounters::demand_joined,
      &SchedulerCounters::demand_ready_hits,
      &SchedulerCounters::statement_queued,
      &SchedulerCounters::background_queued,
      &SchedulerCounters::requests_cancelled,
      &SchedulerCounters::ready_stored,
      &SchedulerCounters::ready_discarded,
      &SchedulerCounters::speculative_failures,
      &SchedulerCounters::background_pages_installed,
      &SchedulerCounters::background_pages_refused,
      &SchedulerCounters::background_installs_submitted,
      &SchedulerCounters::background_failures,
      &SchedulerCounters::policy_failures,
      &SchedulerCounters::limit_raised,
      &SchedulerCounters::limit_lowered,
  };

  std::mt19937_64 random_;
  std::uint64_t pending_maximum_;
  std::uint64_t budget_pages_;
  Harness h_;
  // Page 7 of the first revision repeats page 0's digest.
  const RevisionPieces manifest_a_{"a", 10, {7}};
  const RevisionPieces manifest_b_{"b", 6};
  const RevisionPieces* bound_ = nullptr;
  bool closed_ = false;
  RequestToken next_token_ = 0;
  // Tokens stay here through a clear or a close, because a transfer in flight still has to be
  // completed; only complete() removes them.
  std::set<RequestToken> dispatched_;
  SchedulerCounters previous_;
};

// Runs 60 separate walks of 1000 steps, and the traces name the seed and step of a failure. The
// standard leaves the algorithm of uniform_int_distribution open, so a seed may give a different
// walk with another standard library.
TEST(PrefetchScheduler, RandomOperationSequencesKeepTheBooksStraight) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    SchedulerWalk walk(seed);
    walk.run(1000);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quillmere::prefetch_scheduler_walk_test
