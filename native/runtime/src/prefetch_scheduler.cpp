/*
 * Decides which prefetch pages are transferred, in what order and how many at once, within a limit
 * on pages held. Binding a generation sets the piece list; demand and speculative submissions then
 * become tokens in a queue sorted by class, next_dispatch hands out its front, and complete
 * returns the bytes to a waiting demand, stores them as ready or drops them as stale. The request
 * table, the piece-to-token map, the ready map and the generation's pending index set describe the
 * same pages and must change together. Transfer results also feed the policy, whose answers move
 * the in-flight limit.
 */
#include "prefetch_scheduler.hpp"

#include <algorithm>

#include "prefetch.hpp"
#include "saturating.hpp"

namespace quillmere {
namespace {

// Unavailable is kept apart from other errors because the policy is told the outcome; a wrong-size
// page, turned into an Integrity error in complete, counts as Failed here.
TransferOutcome outcome_of(const Result<PageBytes>& result) {
  if (result) return TransferOutcome::Completed;
  return result.error().kind() == ErrorKind::Unavailable ? TransferOutcome::Unavailable
                                                         : TransferOutcome::Failed;
}

// How many of `distinct` (sorted, without repeats) `resident` holds.
std::uint64_t count_resident(const std::vector<Digest>& distinct, const std::set<Digest>& resident) {
  std::uint64_t count = 0;
  for (const Digest& digest : distinct) count += resident.contains(digest) ? 1 : 0;
  return count;
}

// Requires a strictly increasing list below page_count. With 10 pages, {2, 5, 9} passes, while {2,
// 2} fails as a repeat and {2, 10} as out of range; an empty list passes.
bool hot_pages_are_valid(const std::vector<std::uint64_t>& hot_pages, std::uint64_t page_count) {
  for (std::size_t i = 0; i < hot_pages.size(); ++i) {
    if (hot_pages[i] >= page_count) return false;
    if (i > 0 && hot_pages[i - 1] >= hot_pages[i]) return false;
  }
  return true;
}

// Reached when a piece is marked as requested but its token or request cannot be found, which
// means the two maps disagree.
std::unexpected<QuillmereRuntimeError> current_request_absent() {
  return fail(ErrorKind::InternalFailure, "prefetch current request is absent");
}

}  // namespace

// Answers kMaxU64 from 2^48 pages up instead of multiplying. For a page of at most 2^16 bytes the
// product below that bound cannot wrap, since 2^48 times 2^16 is exactly 2^64.
std::uint64_t prefetch_ready_bytes(std::uint64_t ready_pages) {
  if (ready_pages >= (std::uint64_t{1} << 48)) return kMaxU64;
  return ready_pages * kPrefetchPageBytes;
}

// Checks the limits before building anything. The policy must point at an object, because start()
// is called through it here.
Result<PrefetchScheduler> PrefetchScheduler::create(std::unique_ptr<ConcurrencyPolicy> policy,
                                                    std::uint64_t concurrency,
                                                    std::uint64_t pending_maximum,
                                                    std::uint64_t memory_budget_bytes) {
  if (concurrency == 0 || concurrency > kMaximumConcurrency) {
    return fail(ErrorKind::ContractViolation,
                "prefetch scheduler concurrency is outside safe bounds");
  }
  if (pending_maximum == 0 || pending_maximum > kMaximumPendingPages) {
    return fail(ErrorKind::ContractViolation,
                "prefetch scheduler pending-page maximum is outside safe bounds");
  }
  // The budget is divided into whole pages with the rest dropped, so room for two and a half pages
  // counts as two. Requiring one page keeps that quotient, and with it pending_capacity, above
  // zero.
  if (memory_budget_bytes < kPrefetchPageBytes) {
    return fail(ErrorKind::ContractViolation,
                "prefetch scheduler memory must contain at least one page");
  }
  PrefetchScheduler scheduler(std::move(policy), concurrency, pending_maximum,
                              memory_budget_bytes / kPrefetchPageBytes);
  // The first limit goes through safe_policy_limit rather than apply_policy_limit, so setting it
  // does not count as a raise or a lowering. A failed start still counts as a policy failure and
  // leaves a limit of 1.
  scheduler.in_flight_limit_ = scheduler.safe_policy_limit(scheduler.policy_->start());
  return scheduler;
}

PrefetchScheduler::PrefetchScheduler(std::unique_ptr<ConcurrencyPolicy> policy,
                                     std::uint64_t concurrency, std::uint64_t pending_maximum,
                                     std::uint64_t budget_pages)
    : policy_(std::move(policy)),
      concurrency_(concurrency),
      pending_maximum_(pending_maximum),
      budget_pages_(budget_pages) {}

// ---- Generations ------------------------------------------------------------------------------

Result<SchedulerInvalidation> PrefetchScheduler::bind_generation(
    Digest base, std::vector<Digest> pieces, std::set<Digest> resident,
    std::vector<std::uint64_t> hot_pages) {
  // Both refusals come before clear_generation, so a closed scheduler or bad hints leave the bound
  // generation as it was.
  QM_TRY_STATUS(refuse_when_closed());
  if (!hot_pages_are_valid(hot_pages, pieces.size())) {
    return fail(ErrorKind::ContractViolation,
                "prefetch hot-page hints must be sorted, unique, and in range");
  }
  // The first bind passes false, so the policy keeps the state it got from start(); replacing a
  // bound generation resets it. This must run before the counter moves, because it finds the
  // queued requests by the current counter value.
  SchedulerInvalidation invalidation = clear_generation(cache_generation_.has_value());
  if (generation_counter_ == kMaxU64) {
    return fail(ErrorKind::InternalFailure, "prefetch cache generation overflowed");
  }
  // Requests still in flight keep the old number, which is how is_stale recognises them when they
  // complete.
  ++generation_counter_;
  // The manifest may name one digest at several indexes. The sorted copy without repeats serves
  // the unique-page count and its binary search, while `pieces` keeps the original order for
  // lookup by index.
  std::vector<Digest> distinct_pieces = pieces;
  std::sort(distinct_pieces.begin(), distinct_pieces.end());
  distinct_pieces.erase(std::unique(distinct_pieces.begin(), distinct_pieces.end()),
                        distinct_pieces.end());
  // Counted before `resident` and `distinct_pieces` are moved into the generation below.
  const std::uint64_t resident_distinct = count_resident(distinct_pieces, resident);
  cache_generation_.emplace(CacheGeneration{
      .pieces = std::move(pieces),
      .distinct_pieces = std::move(distinct_pieces),
      .hot_pages = std::move(hot_pages),
      .base = std::move(base),
      .generation = generation_counter_,
      .resident = std::move(resident),
      .resident_generation = std::nullopt,
      .resident_distinct = resident_distinct,
      .pending = {},
  });
  return invalidation;
}

// Cancels what is queued, drops what is ready and unbinds the generation. The returned list holds
// demanded and unwaited requests alike, each with its flag, but the count covers just the unwaited
// ones.
SchedulerInvalidation PrefetchScheduler::clear_generation(bool reset_policy) {
  SchedulerInvalidation invalidation;
  // Tokens are gathered first because cancel_request erases from `requests_`, which must not
  // happen while the loop walks it.
  std::vector<RequestToken> queued;
  for (const auto& [token, request] : requests_) {
    if (request.generation == generation_counter_ && !request.dispatched) queued.push_back(token);
  }
  for (RequestToken token : queued) {
    if (auto cancelled = cancel_request(token)) {
      if (!cancelled->demanded) ++invalidation.cancelled_unwaited;
      invalidation.cancelled.push_back(std::move(*cancelled));
    }
  }
  raise(&SchedulerCounters::requests_cancelled, invalidation.cancelled_unwaited);
  // In-flight requests stay in `requests_` and complete as stale.
  requested_.clear();
  raise(&SchedulerCounters::ready_discarded, ready_.size());
  ready_.clear();
  cache_generation_.reset();
  if (reset_policy) {
    // The new epoch keeps transfers begun under the old one from being reported to the policy
    // after its reset; complete compares the two values.
    policy_epoch_ = saturating_add(policy_epoch_, 1);
    apply_policy_limit(policy_->reset());
  }
  return invalidation;
}

// A second call returns an empty invalidation. Transfers in flight must still be completed; they
// give back their slot and end as stale, because `closed_` is set.
SchedulerInvalidation PrefetchScheduler::close() {
  if (closed_) return {};
  closed_ = true;
  return clear_generation(true);
}

// A differing base gives false rather than an error and changes nothing, so an answer for a
// revision no longer bound is simply ignored. With no generation bound, as after close, the call
// fails.
Result<bool> PrefetchScheduler::update_resident(const Digest& base, std::set<Digest> resident,
                                                std::optional<std::uint64_t> resident_generation) {
  if (!cache_generation_) {
    return fail(ErrorKind::ContractViolation, "prefetch cache generation is not bound");
  }
  if (base != cache_generation_->base) return false;
  cache_generation_->resident = std::move(resident);
  cache_generation_->resident_generation = resident_generation;
  // Must follow each change of `resident`, since covered_unique_pages trusts this stored count.
  cache_generation_->resident_distinct =
      count_resident(cache_generation_->distinct_pieces, cache_generation_->resident);
  return true;
}

// A piece is accepted when its revision is the bound base and its digest is the one listed at its
// index; a digest that belongs to another index is refused.
Status PrefetchScheduler::validate_piece(const PrefetchPiece& piece) const {
  if (!cache_generation_) {
    return fail(ErrorKind::ContractViolation, "prefetch cache generation is not bound");
  }
  if (piece.revision != cache_generation_->base) {
    return fail(ErrorKind::ContractViolation, "prefetch piece belongs to another revision");
  }
  const std::vector<Digest>& pieces = cache_generation_->pieces;
  if (piece.index >= pieces.size() || pieces[piece.index] != piece.digest) {
    return fail(ErrorKind::ContractViolation,
                "prefetch piece identity disagrees with the bound manifest");
  }
  return {};
}

// ---- Submissions ------------------------------------------------------------------------------

Result<DemandSubmission> PrefetchScheduler::submit_demand(const PrefetchPiece& piece) {
  // Tries the cheapest answer first: a ready page, then a request already made for the piece, and
  // last a new request, which may evict others.
  QM_TRY_STATUS(refuse_when_closed());
  QM_TRY_STATUS(validate_piece(piece));
  if (ready_.contains(piece)) return serve_ready_demand(piece);
  if (requested_.contains(piece)) {
    auto request = current_request(piece);
    if (!request) return std::unexpected(std::move(request).error());
    return join_for_demand(**request);
  }
  // Refused before anything is evicted, so a failed demand leaves the queue as it was.
  if (request_sequence_ == kMaxU64) {
    return fail(ErrorKind::InternalFailure, "prefetch request sequence overflowed");
  }
  std::vector<CancelledRequest> evicted;
  if (!make_room_for_demand(evicted)) return DemandSubmission{DemandSubmission::Full{}};
  // The token is new and no other request claims the piece, as the checks above have shown. Demand
  // requests carry origin 0.
  auto token = insert_request(piece, FetchPriority::Demand, 0, true);
  if (!token) return std::unexpected(std::move(token).error());
  raise(&SchedulerCounters::demand_queued);
  return DemandSubmission{DemandSubmission::Queued{
      .evicted = std::move(evicted), .token = *token, .outcome = SubmitOutcome::NewRequest}};
}

// The page leaves the ready map and its bytes are moved to the caller, so a second demand for the
// piece needs a new transfer. clear_pending has to follow the extract, as it keeps the mark of a
// piece that is still ready.
DemandSubmission PrefetchScheduler::serve_ready_demand(const PrefetchPiece& piece) {
  auto node = ready_.extract(piece);
  clear_pending(piece);
  raise(&SchedulerCounters::demand_ready_hits);
  return DemandSubmission{DemandSubmission::Ready{.bytes = std::move(node.mapped().bytes)}};
}

DemandSubmission PrefetchScheduler::join_for_demand(Request& request) {
  SubmitOutcome outcome = SubmitOutcome::Joined;
  // A request already dispatched has left the queue, so it is joined without being moved.
  if (!request.dispatched && request.queue_class != FetchPriority::Demand) {
    requeue(request, FetchPriority::Demand);
    outcome = SubmitOutcome::Promoted;
  }
  // Set for dispatched requests too: dispose_current reads it on completion and hands the bytes to
  // the demand instead of storing them as ready. `fetch_class` keeps the class of the first
  // submission.
  request.demanded = true;
  raise(&SchedulerCounters::demand_joined);
  return DemandSubmission{
      DemandSubmission::Queued{.evicted = {}, .token = request.token, .outcome = outcome}};
}

// Gives up queued requests that no demand waits for before ready pages, whose transfer has already
// been paid for. False means that nothing evictable is left: what remains is in flight or
// demanded.
bool PrefetchScheduler::make_room_for_demand(std::vector<CancelledRequest>& evicted) {
  while (!has_room()) {
    if (auto victim = demand_eviction_victim()) {
      if (auto cancelled = cancel_request(*victim)) evicted.push_back(std::move(*cancelled));
      raise(&SchedulerCounters::requests_cancelled);
      continue;
    }
    if (auto victim = ready_eviction_victim()) {
      ready_.erase(*victim);
      clear_pending(*victim);
      raise(&SchedulerCounters::ready_discarded);
      continue;
    }
    return false;
  }
  return true;
}

// The greatest (queue class, token) among queued requests of this generation that no demand
// waits for: the least urgent class, newest first. Every queued request is in the queue, so the
// queue read backwards meets it first.
std::optional<RequestToken> PrefetchScheduler::demand_eviction_victim() const {
  for (auto key = queue_.rbegin(); key != queue_.rend(); ++key) {
    auto found = requests_.find(key->token);
    if (found == requests_.end()) continue;
    const Request& request = found->second;
    if (request.generation == generation_counter_ && !request.dispatched && !request.demanded) {
      return request.token;
    }
  }
  return std::nullopt;
}

// The ready page with the greatest (class, piece).
std::optional<PrefetchPiece> PrefetchScheduler::ready_eviction_victim() const {
  const std::pair<const PrefetchPiece, ReadyPiece>* victim = nullptr;
  for (auto entry = ready_.rbegin(); entry != ready_.rend(); ++entry) {
    // The walk runs from the greatest piece down, and the strict comparison keeps the first one
    // met within a class. Pieces 9, 7 and 3 with classes 1, 2 and 2 give 7.
    if (victim == nullptr || entry->second.fetch_class > victim->second.fetch_class) {
      victim = &*entry;
    }
  }
  if (victim == nullptr) return std::nullopt;
  // Returned as a copy, because the caller erases the entry and then still needs the piece for
  // clear_pending.
  return victim->first;
}

Result<SpeculativeSubmission> PrefetchScheduler::submit_speculative(const PrefetchPiece& piece,
                                                                    FetchPriority fetch_class,
                                                                    std::uint64_t origin) {
  // Unlike a demand, a speculative request never evicts: without room it gets NoRoom and no token.
  QM_TRY_STATUS(refuse_when_closed());
  if (fetch_class == FetchPriority::Demand) {
    return fail(ErrorKind::ContractViolation, "speculative submission cannot use demand priority");
  }
  QM_TRY_STATUS(validate_piece(piece));
  if (ready_.contains(piece)) return SpeculativeSubmission{SubmitOutcome::AlreadyReady, {}};
  if (requested_.contains(piece)) {
    auto found = current_request(piece);
    if (!found) return std::unexpected(std::move(found).error());
    Request& request = **found;
    // A lower class value is more urgent, so a repeat submission can move a queued request forward
    // but not back. The request keeps its first origin and fetch class even when promoted.
    if (!request.dispatched && fetch_class < request.queue_class) {
      requeue(request, fetch_class);
      return SpeculativeSubmission{SubmitOutcome::Promoted, request.token};
    }
    return SpeculativeSubmission{SubmitOutcome::Joined, request.token};
  }
  if (!has_room()) return SpeculativeSubmission{SubmitOutcome::NoRoom, {}};
  auto token = insert_request(piece, fetch_class, origin, false);
  if (!token) return std::unexpected(std::move(token).error());
  raise(fetch_class == FetchPriority::Statement ? &SchedulerCounters::statement_queued
                                                : &SchedulerCounters::background_queued);
  return SpeculativeSubmission{SubmitOutcome::NewRequest, *token};
}

// Callers must have checked that there is room and that the piece is neither ready nor requested.
// The request is entered in four places here, and cancel_request or settle_request and
// clear_pending take it out again.
Result<RequestToken> PrefetchScheduler::insert_request(const PrefetchPiece& piece,
                                                       FetchPriority fetch_class,
                                                       std::uint64_t origin, bool demanded) {
  if (request_sequence_ == kMaxU64) {
    return fail(ErrorKind::InternalFailure, "prefetch request sequence overflowed");
  }
  // Tokens only grow, so within one queue class the older request sorts first.
  const RequestToken token = request_sequence_++;
  requests_.emplace(token, Request{
                               .token = token,
                               .generation = generation_counter_,
                               .policy_epoch = policy_epoch_,
                               .origin = origin,
                               .piece = piece,
                               .fetch_class = fetch_class,
                               .queue_class = fetch_class,
                               .demanded = demanded,
                               .dispatched = false,
                           });
  queue_.insert(QueueKey{fetch_class, token, token});
  requested_.insert_or_assign(piece, token);
  // One index takes one place of the pending capacity from here on, while queued, in flight and
  // ready, until clear_pending removes it.
  if (cache_generation_) cache_generation_->pending.insert(piece.index);
  return token;
}

// Works on queued requests alone; an unknown or dispatched token gives nothing and changes
// nothing, since a running transfer must end through complete.
std::optional<CancelledRequest> PrefetchScheduler::cancel_request(RequestToken token) {
  auto found = requests_.find(token);
  if (found == requests_.end() || found->second.dispatched) return std::nullopt;
  Request request = std::move(found->second);
  requests_.erase(found);
  // The key needs `queue_class`, not `fetch_class`: a promotion changes the former, and the wrong
  // class would leave the entry in the queue.
  queue_.erase(QueueKey{request.queue_class, request.token, request.token});
  if (auto mapped = requested_.find(request.piece);
      mapped != requested_.end() && mapped->second == token) {
    requested_.erase(mapped);
  }
  // Comes after the claim in `requested_` is gone; before that, clear_pending would see the piece
  // as still requested and keep its mark.
  clear_pending(request.piece);
  return CancelledRequest{
      .piece = std::move(request.piece), .token = token, .demanded = request.demanded};
}

// ---- Dispatch and completion ------------------------------------------------------------------

std::optional<ScheduledTransfer> PrefetchScheduler::next_dispatch() {
  // The limit may have fallen below the number in flight. With 4 running and a new limit of 2,
  // nothing is cut short, but nothing starts until fewer than 2 remain.
  if (closed_ || in_flight_ >= in_flight_limit_ || queue_.empty()) return std::nullopt;
  // Speculative requests never take the last free slot, so a demand that arrives while they run
  // still finds one; with a limit of 1 the only slot is open to all.
  const std::uint64_t open_to_all = std::max<std::uint64_t>(in_flight_limit_, 2) - 1;
  const QueueKey key = *queue_.begin();
  // With a limit of 4, speculative requests start while fewer than 3 are in flight and the fourth
  // slot waits for a demand. Looking at the front is enough: demand sorts first, so another class
  // there means that no demand is queued.
  if (in_flight_ >= open_to_all && key.queue_class != FetchPriority::Demand) return std::nullopt;
  queue_.erase(queue_.begin());
  auto found = requests_.find(key.token);
  // An entry that no longer matches its request has been taken off the queue by now, and this call
  // dispatches nothing.
  if (found == requests_.end() || found->second.dispatched ||
      found->second.queue_class != key.queue_class) {
    return std::nullopt;
  }
  Request& request = found->second;
  // The request stays in `requests_` and `requested_`, so later submissions of the piece join it
  // instead of starting a second transfer.
  request.dispatched = true;
  ++in_flight_;
  return ScheduledTransfer{.piece = request.piece,
                           .token = request.token,
                           .origin = request.origin,
                           .fetch_class = request.fetch_class};
}

Result<CompletedTransfer> PrefetchScheduler::complete(RequestToken token, Result<PageBytes> result,
                                                      std::uint64_t elapsed_ns) {
  // Frees the slot first, so it is returned however the transfer ended. A token can be completed
  // once; a second call finds it unknown.
  auto settled = settle_request(token);
  if (!settled) return std::unexpected(std::move(settled).error());
  const Request& request = *settled;
  // Done before the policy is told, so that a page of the wrong size counts as a failed transfer
  // and is never stored.
  if (result && result->size() != kPrefetchPageBytes) {
    result =
        fail(ErrorKind::Integrity, "authenticated prefetch completion has the wrong page size");
  }
  // A policy reset since the request was made means the policy has left that state behind.
  if (request.policy_epoch == policy_epoch_) observe_transfer(result, elapsed_ns);
  CompletionDisposition disposition = is_stale(request)
                                          ? dispose_stale(request, result)
                                          : dispose_current(request, std::move(result));
  return CompletedTransfer{.disposition = std::move(disposition),
                           .piece = request.piece,
                           .origin = request.origin,
                           .fetch_class = request.fetch_class};
}

// Removes a dispatched request and its claim on the piece. A count that would underflow means the
// books are already wrong: the request is gone either way, and the caller hears of it.
Result<Request> PrefetchScheduler::settle_request(RequestToken token) {
  auto found = requests_.find(token);
  if (found == requests_.end()) {
    return fail(ErrorKind::ContractViolation, "prefetch completion token is unknown");
  }
  if (!found->second.dispatched) {
    return fail(ErrorKind::ContractViolation, "prefetch request completed before dispatch");
  }
  Request request = std::move(found->second);
  requests_.erase(found);
  // The claim may belong to a newer request. If token 5 is in flight when the same base is bound
  // again and the piece is resubmitted as token 9, the map holds 9, and completing 5 must leave it
  // there.
  if (auto mapped = requested_.find(request.piece);
      mapped != requested_.end() && mapped->second == token) {
    requested_.erase(mapped);
  }
  if (in_flight_ == 0) {
    return fail(ErrorKind::InternalFailure, "prefetch active count underflowed");
  }
  --in_flight_;
  return request;
}

void PrefetchScheduler::observe_transfer(const Result<PageBytes>& result,
                                         std::uint64_t elapsed_ns) {
  // An elapsed time of 0 is passed on as 1, so the policy never sees a zero duration. `backlogged`
  // tells whether requests were still queued at this moment.
  const TransferObservation observation{
      .elapsed_ns = std::max<std::uint64_t>(elapsed_ns, 1),
      .outcome = outcome_of(result),
      .backlogged = static_cast<std::uint8_t>(queue_.empty() ? 0 : 1),
  };
  apply_policy_limit(policy_->observe(observation));
}

bool PrefetchScheduler::is_stale(const Request& request) const {
  return closed_ || !cache_generation_ || cache_generation_->generation != request.generation;
}

// The bytes are not kept. The counters go by the class first submitted, so a speculative request
// that a demand joined later is still counted.
CompletionDisposition PrefetchScheduler::dispose_stale(const Request& request,
                                                       const Result<PageBytes>& result) {
  if (request.fetch_class != FetchPriority::Demand) {
    raise(result ? &SchedulerCounters::ready_discarded : &SchedulerCounters::speculative_failures);
  }
  return CompletionDisposition{CompletionDisposition::Stale{}};
}

CompletionDisposition PrefetchScheduler::dispose_current(const Request& request,
                                                         Result<PageBytes> result) {
  // Success and failure both go to the waiting demand, and the page gives up its place, as it is
  // not stored here.
  if (request.demanded) {
    clear_pending(request.piece);
    // Emplaced rather than brace-built: g++ 12 takes a moved expected there for uninitialised.
    CompletionDisposition disposition{CompletionDisposition::Stale{}};
    disposition.value.emplace<CompletionDisposition::Demanded>(std::move(result));
    return disposition;
  }
  if (result) {
    // The pending mark stays, because a stored page still takes up room. It goes when the page is
    // taken, discarded or evicted.
    ready_.insert_or_assign(request.piece, ReadyPiece{.bytes = std::move(*result),
                                                      .origin = request.origin,
                                                      .fetch_class = request.fetch_class});
    raise(&SchedulerCounters::ready_stored);
    return CompletionDisposition{CompletionDisposition::Ready{}};
  }
  clear_pending(request.piece);
  raise(&SchedulerCounters::speculative_failures);
  return CompletionDisposition{CompletionDisposition::Failed{std::move(result).error()}};
}

// ---- Ready pieces -----------------------------------------------------------------------------

void PrefetchScheduler::clear_pending(const PrefetchPiece& piece) {
  // Call this after the piece has left `requested_` or `ready_`; it keeps the mark while either
  // still holds the piece.
  if (!cache_generation_ || cache_generation_->generation != generation_counter_) return;
  // The mark is kept by index: a piece that is not the bound generation's own at that index
  // must not clear the mark of the one that is.
  if (!validate_piece(piece)) return;
  if (requested_.contains(piece) || ready_.contains(piece)) return;
  cache_generation_->pending.erase(piece.index);
}

bool PrefetchScheduler::discard_ready(const PrefetchPiece& piece) {
  if (ready_.erase(piece) == 0) return false;
  clear_pending(piece);
  raise(&SchedulerCounters::ready_discarded);
  return true;
}

// Both class and origin must match. The pieces are copied out first because erasing inside the
// loop would invalidate the iterator it stands on.
void PrefetchScheduler::discard_ready_selection(FetchPriority fetch_class, std::uint64_t origin) {
  std::vector<PrefetchPiece> selected;
  for (const auto& [piece, ready] : ready_) {
    if (ready.fetch_class == fetch_class && ready.origin == origin) selected.push_back(piece);
  }
  for (const PrefetchPiece& piece : selected) {
    ready_.erase(piece);
    clear_pending(piece);
  }
  raise(&SchedulerCounters::ready_discarded, selected.size());
}

// Moves the bytes out in the order asked for and skips pieces that are not ready, so the result
// may be shorter than the request. A piece listed twice is returned once, as the first extract
// removes it.
std::vector<std::pair<PrefetchPiece, PageBytes>> PrefetchScheduler::take_ready(
    std::span<const PrefetchPiece> pieces) {
  std::vector<std::pair<PrefetchPiece, PageBytes>> taken;
  for (const PrefetchPiece& piece : pieces) {
    auto node = ready_.extract(piece);
    if (node.empty()) continue;
    clear_pending(piece);
    taken.emplace_back(piece, std::move(node.mapped().bytes));
  }
  return taken;
}

// Counts distinct manifest pages that are resident or ready. For digests A, B, C, B with A
// resident and A and both Bs ready, it starts at 1, skips A, counts B once and returns 2.
std::uint64_t PrefetchScheduler::covered_unique_pages() const {
  if (!cache_generation_) return 0;
  // Runs after every statement: the resident pieces are counted when they are set, so only the
  // ready pages are looked at here.
  const CacheGeneration& generation = *cache_generation_;
  const std::vector<Digest>& distinct = generation.distinct_pieces;
  std::uint64_t covered = generation.resident_distinct;
  std::set<Digest> counted;
  for (const auto& [piece, bytes] : ready_) {
    const Digest& digest = piece.digest;
    if (generation.resident.contains(digest) || !counted.insert(digest).second) continue;
    if (std::binary_search(distinct.begin(), distinct.end(), digest)) ++covered;
  }
  return covered;
}

// ---- Limits, counters and the snapshot --------------------------------------------------------

std::uint64_t PrefetchScheduler::safe_policy_limit(const Result<std::uint64_t>& answer) {
  if (!answer || *answer == 0) {
    raise(&SchedulerCounters::policy_failures);
    return 1;
  }
  return std::min(*answer, concurrency_);
}

void PrefetchScheduler::apply_policy_limit(const Result<std::uint64_t>& answer) {
  const std::uint64_t limit = safe_policy_limit(answer);
  // Both comparisons need the old limit, so the assignment comes last; an unchanged limit moves
  // neither counter.
  if (limit > in_flight_limit_) raise(&SchedulerCounters::limit_raised);
  if (limit < in_flight_limit_) raise(&SchedulerCounters::limit_lowered);
  in_flight_limit_ = limit;
}

void PrefetchScheduler::count(std::uint64_t SchedulerCounters::*counter, std::uint64_t by) {
  counters_.*counter = saturating_add(counters_.*counter, by);
}

// `in_flight` includes transfers from earlier generations, while `pending_pages` covers the bound
// one alone. Right after a rebind with 3 transfers running, they read 3 and 0.
SchedulerSnapshot PrefetchScheduler::snapshot() const {
  return SchedulerSnapshot{
      .in_flight_limit = in_flight_limit_,
      .in_flight = in_flight_,
      .queued = queue_.size(),
      .ready_pages = ready_.size(),
      .ready_bytes = prefetch_ready_bytes(ready_.size()),
      .pending_pages = pending_size(),
      .counters = counters_,
      .closed = closed_,
  };
}

// The inner minimum keeps the subtraction from wrapping, so the result is 0 when full. With a
// capacity of 8 and 5 pending it is 3.
std::uint64_t PrefetchScheduler::pending_room() const {
  return pending_capacity() - std::min(pending_size(), pending_capacity());
}

// ---- Small steps ------------------------------------------------------------------------------

Status PrefetchScheduler::refuse_when_closed() const {
  if (closed_) return fail(ErrorKind::ContractViolation, "prefetch scheduler is closed");
  return {};
}

std::uint64_t PrefetchScheduler::pending_size() const {
  return cache_generation_ ? cache_generation_->pending.size() : 0;
}

// The tighter of the two limits wins: a maximum of 100 pages with memory for 40 gives 40.
std::uint64_t PrefetchScheduler::pending_capacity() const {
  return std::min(pending_maximum_, budget_pages_);
}

// The pointer leads into `requests_`, so use it before that request is cancelled or settled.
Result<Request*> PrefetchScheduler::current_request(const PrefetchPiece& piece) {
  auto mapped = requested_.find(piece);
  if (mapped == requested_.end()) return current_request_absent();
  auto found = requests_.find(mapped->second);
  if (found == requests_.end()) return current_request_absent();
  return &found->second;
}

// The old key must be erased before `queue_class` changes, as it is built from that value. The
// token is kept, so a promoted request takes its place by age: token 3 goes ahead of token 7
// already in the new class.
void PrefetchScheduler::requeue(Request& request, FetchPriority queue_class) {
  queue_.erase(QueueKey{request.queue_class, request.token, request.token});
  request.queue_class = queue_class;
  queue_.insert(QueueKey{queue_class, request.token, request.token});
}

}  // namespace quillmere
