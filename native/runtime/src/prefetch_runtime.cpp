/*
 * Plans what to fetch ahead of reads for one bound revision and follows a page from its request to
 * its installation; the caller runs the transfers it returns and reports back. Policies propose
 * pages, these are filtered and filed with the scheduler, and dispatched transfers come back
 * through `complete`. Fetched pages then go to a waiting demand, stay ready for their statement or
 * wave, or are kept unclaimed until a batch is sealed. The installation report for that batch
 * updates residency and may start the next wave. Statement and wave numbers, advanced when either
 * ends, tell current results from leftovers. A generation must be bound before pages can be
 * demanded or proposed.
 */
#include "prefetch_runtime.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "saturating.hpp"

namespace quillmere {
namespace {

// Clamps at zero, so that holdings above a budget read as no room instead of wrapping to a huge
// allowance: 3 pages held against a budget of 2 gives 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::unexpected<QuillmereRuntimeError> coordinator_closed() {
  return fail(ErrorKind::ContractViolation, "prefetch coordinator is closed");
}

// Runs a policy call; an exception escaping the policy becomes an error like any other.
template <typename Call>
auto policy_call(Call&& call) -> decltype(call()) {
  // The wrapped call must return a `Result`, since both handlers return an error of that type.
  // Callers in this document count such an error as a policy failure instead of passing it on.
  try {
    return call();
  } catch (const std::exception& exception) {
    return fail(ErrorKind::InternalFailure, "prefetch policy panicked: {}", exception.what());
  } catch (...) {
    return fail(ErrorKind::InternalFailure, "prefetch policy panicked");
  }
}

// Removes the token and returns the statement or wave number it was filed under. Nothing comes
// back when the token was never filed in this map or has been forgotten since, which is how
// `complete` recognises work that was abandoned.
std::optional<std::uint64_t> take_origin(std::map<RequestToken, std::uint64_t>& requests,
                                         RequestToken token) {
  auto node = requests.extract(token);
  if (node.empty()) return std::nullopt;
  return node.mapped();
}

}  // namespace

// ---- Construction
// --------------------------------------------------------------------------------

Result<PrefetchCoordinator> PrefetchCoordinator::create(PrefetchOptions options) {
  // The numbers are read before `take_policies`, because that call consumes the options.
  const std::uint64_t background_target_bytes = options.background_target_bytes();
  const std::uint64_t memory_budget_bytes = options.memory_budget_bytes();
  const std::uint64_t concurrency = options.concurrency();
  const std::uint64_t pending_maximum = options.pending_page_maximum();
  PrefetchOptions::Policies policies = std::move(options).take_policies();
  // Only the concurrency policy is moved out here. The same struct then goes on to the
  // constructor, which takes the statement and background policies from it.
  auto scheduler = PrefetchScheduler::create(std::move(policies.concurrency), concurrency,
                                             pending_maximum, memory_budget_bytes);
  if (!scheduler) return std::unexpected(std::move(scheduler).error());
  return PrefetchCoordinator(std::move(*scheduler), std::move(policies), background_target_bytes,
                             memory_budget_bytes);
}

// The initial state tests the member `background_policy_`, not the parameter, which has been moved
// from by then. This relies on the member being declared before `background_state_`, since members
// are initialised in declaration order.
PrefetchCoordinator::PrefetchCoordinator(PrefetchScheduler scheduler,
                                         PrefetchOptions::Policies policies,
                                         std::uint64_t background_target_bytes,
                                         std::uint64_t memory_budget_bytes)
    : scheduler_(std::move(scheduler)),
      statement_policy_(std::move(policies.statement)),
      background_policy_(std::move(policies.background)),
      background_target_bytes_(background_target_bytes),
      memory_budget_bytes_(memory_budget_bytes),
      background_state_(background_policy_ ? BackgroundState::Idle : BackgroundState::Disabled) {}

// ---- Shared steps
// --------------------------------------------------------------------------------

Status PrefetchCoordinator::refuse_when_closed() const {
  // Calls that start or answer fetches fail through this check once closed. `end_statement`,
  // `refresh_residency` and `leave_foreground` return success without doing anything instead.
  if (closed_) return coordinator_closed();
  return {};
}

// Drops the coordinator's records of requests the scheduler has already cancelled. A token left in
// `background_requests_` would keep `settle_wave_if_drained` from ever seeing the wave as
// finished, and would block the next one.
void PrefetchCoordinator::forget(const std::vector<CancelledRequest>& cancelled) {
  for (const CancelledRequest& request : cancelled) {
    prepared_reads_.erase(request.token);
    statement_requests_.erase(request.token);
    background_requests_.erase(request.token);
  }
}

// Transfers that are still running lose their origin here as well, so their completions find
// neither a statement nor a wave to belong to.
void PrefetchCoordinator::forget_all() {
  prepared_reads_.clear();
  statement_requests_.clear();
  background_requests_.clear();
}

// Queued requests that nobody waits for go; in-flight ones and demands stay.
void PrefetchCoordinator::cancel_speculative_work() {
  const CacheGeneration* generation = scheduler_.generation();
  if (generation == nullptr) return;
  // Tokens are gathered before the first cancellation, so the walk over the scheduler's requests
  // never overlaps a call that could change them.
  std::vector<RequestToken> queued;
  for (const auto& [token, request] : scheduler_.requests()) {
    // The request's class is not looked at, so queued background requests go too when a statement
    // ends, and queued statement requests go when the foreground is entered.
    if (request.generation == generation->generation && !request.dispatched && !request.demanded) {
      queued.push_back(token);
    }
  }
  std::vector<CancelledRequest> cancelled;
  for (RequestToken token : queued) {
    // Only requests the scheduler really gave up are counted and forgotten; one for which it
    // returns nothing keeps its prepared read and its origin.
    if (auto request = scheduler_.cancel_request(token)) cancelled.push_back(std::move(*request));
  }
  raise(&SchedulerCounters::requests_cancelled, cancelled.size());
  forget(cancelled);
}

// The batch itself lives on in its installation job, if anywhere.
void PrefetchCoordinator::drop_pending_install() {
  // Once the record is gone, a late report for that batch no longer matches any key, and
  // `apply_background_install` answers it with `matched` false instead of applying it.
  if (!pending_install_) return;
  raise(&SchedulerCounters::ready_discarded, pending_install_->pages);
  pending_install_.reset();
}

// The abandoned wave's requests still in flight complete as strangers: their pages are kept
// unclaimed and they no longer hold back the next wave, which nothing else would start once they
// are done.
void PrefetchCoordinator::abandon_previous_wave() {
  // The caller must have advanced `wave_number_` already, because the pages wanted here belong to
  // the number before it: with the counter now at 5, ready background pages of origin 4 are kept.
  keep_unclaimed(ready_pieces_of(FetchPriority::Background, saturating_sub(wave_number_, 1)));
  background_requests_.clear();
}

std::vector<PrefetchPiece> PrefetchCoordinator::ready_pieces_of(FetchPriority fetch_class,
                                                                std::uint64_t origin) const {
  // Copies the pieces instead of pointing into `ready()`, because callers pass the list on to
  // calls that take those very entries out of the scheduler.
  std::vector<PrefetchPiece> pieces;
  for (const auto& [piece, ready] : scheduler_.ready()) {
    if (ready.fetch_class == fetch_class && ready.origin == origin) pieces.push_back(piece);
  }
  return pieces;
}

// Takes these ready pages from the scheduler, which no longer wants them, and keeps them for the
// next batch; beyond the memory budget, or once the branch is full or background work has failed,
// they are discarded.
void PrefetchCoordinator::keep_unclaimed(std::span<const PrefetchPiece> pieces) {
  const bool installable = background_state_ != BackgroundState::CacheFull &&
                           background_state_ != BackgroundState::Failed;
  const std::uint64_t memory_pages = memory_budget_bytes_ / kPrefetchPageBytes;
  for (auto& [piece, bytes] : scheduler_.take_ready(pieces)) {
    // Unclaimed and ready pages both hold fetched bytes, so they share one limit. With memory for
    // 8 pages, 3 unclaimed and 4 still ready, the first page is kept (7 is below 8) and the second
    // is discarded (8 is not).
    if (!installable || unclaimed_.size() + scheduler_.ready().size() >= memory_pages) {
      raise(&SchedulerCounters::ready_discarded);
      continue;
    }
    // Copied out first, because the next statement both uses the index as key and moves the piece,
    // and the order in which arguments are evaluated is not fixed. A later fetch of the same index
    // replaces the earlier one, so the map holds one piece per page.
    const std::uint64_t index = piece.index;
    unclaimed_.insert_or_assign(
        index, FetchedPrefetchPiece{.piece = std::move(piece), .bytes = std::move(bytes)});
  }
}

// The unclaimed pages are dropped (counted discarded) and the pages handed to demands forgotten:
// the generation changed, or background work stopped after a demand install failed.
void PrefetchCoordinator::drop_fetched_pages() {
  raise(&SchedulerCounters::ready_discarded, unclaimed_.size());
  unclaimed_.clear();
  awaiting_demand_install_.clear();
}

// Pages fetched and not yet resident that no request covers: kept unclaimed, handed to a demand
// whose install has not reported yet, or sealed into the batch that waits for installation.
bool PrefetchCoordinator::holds_fetched(std::uint64_t index) const {
  // `select_candidates` asks this for pages that are neither resident nor pending. Without it, a
  // page that has left the scheduler but is not installed yet would be fetched a second time.
  return unclaimed_.contains(index) || awaiting_demand_install_.contains(index) ||
         (pending_install_ && pending_install_->indices.contains(index));
}

std::optional<PageBytes> PrefetchCoordinator::take_unclaimed(std::uint64_t index,
                                                             const Digest& digest) {
  auto found = unclaimed_.find(index);
  // The digest must match as well as the index. On a mismatch the kept page stays where it is and
  // the demand goes on to the scheduler.
  if (found == unclaimed_.end() || found->second.piece.digest != digest) return std::nullopt;
  PageBytes bytes = std::move(found->second.bytes);
  unclaimed_.erase(found);
  return bytes;
}

// ---- Binding
// -------------------------------------------------------------------------------------

Result<PrefetchTransfers> PrefetchCoordinator::bind_generation(PinnedRevisionRead pinned,
                                                               std::set<Digest> resident,
                                                               std::uint64_t local_budget_bytes) {
  QM_TRY_STATUS(refuse_when_closed());
  drop_pending_install();
  drop_fetched_pages();
  // Policies are reset only when one generation replaces another. On a first binding they have not
  // been asked for pages yet, and after `fail_resolution`, which drops the pinned read, they have
  // been reset already.
  if (pinned_read_) reset_selection_policies();
  // Both lists are copied, because `pinned` is still needed whole for the budget below and is then
  // kept. Without a digest list the vector stays empty, so no index is in range for observations
  // or candidates.
  std::vector<Digest> pieces;
  if (pinned.piece_digests()) pieces = *pinned.piece_digests();
  std::vector<std::uint64_t> hot_pages;
  if (pinned.hot_pieces()) hot_pages = *pinned.hot_pieces();
  auto invalidation = scheduler_.bind_generation(pinned.revision(), std::move(pieces),
                                                 std::move(resident), std::move(hot_pages));
  if (!invalidation) return std::unexpected(std::move(invalidation).error());
  // The old generation's queued requests were cancelled; whatever runs still completes as stale.
  forget_all();

  current_statement_.reset();
  // Both numbers advance so that results filed under the old statement or wave are not taken for
  // current ones. Saturation stops at the maximum instead of wrapping round to numbers used
  // before.
  statement_number_ = saturating_add(statement_number_, 1);
  wave_number_ = saturating_add(wave_number_, 1);
  wave_failed_ = false;
  // Has to run before the next line moves `pinned` away.
  background_page_budget_ = compute_background_page_budget(pinned, local_budget_bytes);
  pinned_read_ = std::move(pinned);
  if (!background_policy_) {
    background_state_ = BackgroundState::Disabled;
  } else {
    // The foreground flag outlives a new binding: background work then stays paused, and the
    // scheduling call below returns no transfers until the foreground is left.
    background_state_ = foreground_ ? BackgroundState::Paused : BackgroundState::Idle;
  }
  return schedule_background();
}

// Distinct pieces, because background prefetch brings pieces, not pages, to the branch.
std::uint64_t PrefetchCoordinator::compute_background_page_budget(
    const PinnedRevisionRead& pinned, std::uint64_t local_budget_bytes) const {
  std::set<Digest> distinct;
  if (pinned.piece_digests()) {
    distinct.insert(pinned.piece_digests()->begin(), pinned.piece_digests()->end());
  }
  // The smallest limit wins, and budgets round down to whole pages. A revision of 10 pages with 7
  // distinct digests, a local budget of 5 pages and a target of 6 pages gives 5. A target of zero
  // sets no limit of its own.
  std::uint64_t budget =
      std::min<std::uint64_t>(distinct.size(), local_budget_bytes / kPrefetchPageBytes);
  if (background_target_bytes_ != 0) {
    budget = std::min(budget, background_target_bytes_ / kPrefetchPageBytes);
  }
  return budget;
}

void PrefetchCoordinator::fail_resolution() {
  if (closed_) return;
  // A repeated call returns here, because the failure has been booked already: going on would
  // count it in `speculative_failures` again and reset the policies once more.
  if (!pinned_read_ && background_state_ == BackgroundState::Failed && wave_failed_) return;
  wave_number_ = saturating_add(wave_number_, 1);
  drop_pending_install();
  drop_fetched_pages();
  SchedulerInvalidation invalidation = scheduler_.clear_generation(true);
  forget(invalidation.cancelled);
  forget_all();
  pinned_read_.reset();
  background_page_budget_ = 0;
  // `schedule_background` refuses this state, so no wave starts again until `bind_generation` sets
  // the state afresh.
  background_state_ = BackgroundState::Failed;
  wave_failed_ = true;
  raise(&SchedulerCounters::speculative_failures);
  reset_selection_policies();
}

// ---- Statements
// ----------------------------------------------------------------------------------

Result<PrefetchTransfers> PrefetchCoordinator::begin_statement(StatementHint hint) {
  QM_TRY_STATUS(refuse_when_closed());
  // The hint is stored even when no policy or generation can use it, because a current statement
  // also keeps `schedule_background` from starting a wave.
  current_statement_ = std::move(hint);
  if (!statement_policy_ || scheduler_.generation() == nullptr) return PrefetchTransfers{};
  std::optional<std::vector<std::uint64_t>> pages = statement_begin(*current_statement_);
  if (!pages) return PrefetchTransfers{};
  return submit_candidates(*pages, FetchPriority::Statement, statement_number_, false);
}

Status PrefetchCoordinator::refresh_residency(ResidencyUpdate residency) {
  if (closed_) return {};
  auto updated = scheduler_.update_resident(residency.base, std::move(residency.resident),
                                            residency.generation);
  if (!updated) return std::unexpected(std::move(updated).error());
  return {};
}

Result<PrefetchTransfers> PrefetchCoordinator::observe_page(std::uint64_t index,
                                                            bool read_succeeded) {
  QM_TRY_STATUS(refuse_when_closed());
  const CacheGeneration* generation = scheduler_.generation();
  // An index past the piece list has no digest to look up, so the observation is ignored rather
  // than refused. The same goes for a page read while no generation is bound.
  if (generation == nullptr || index >= generation->pieces.size()) return PrefetchTransfers{};
  const PageObservation observation{
      .base = generation->base,
      .index = index,
      .statement = current_statement_ ? &*current_statement_ : nullptr,
      .read_succeeded = read_succeeded,
  };
  // The background policy sees in-range pages whether or not a statement is running, while the
  // statement policy below is asked only during one. The returned flag is not needed, since a
  // failure has been counted inside.
  if (background_policy_) background_observe(observation);
  std::vector<std::uint64_t> pages;
  if (statement_policy_ && current_statement_) {
    if (auto proposed = statement_observe(observation)) pages = std::move(*proposed);
  }
  if (pages.empty()) return PrefetchTransfers{};
  return submit_candidates(pages, FetchPriority::Statement, statement_number_, false);
}

Status PrefetchCoordinator::end_statement(std::optional<ResidencyUpdate> residency) {
  if (closed_) return {};
  if (current_statement_) {
    if (statement_policy_) {
      auto ended = policy_call([&] { return statement_policy_->end(); });
      if (!ended) raise(&SchedulerCounters::policy_failures);
    }
    current_statement_.reset();
  }
  // Saved before the counter moves on, because the ready pages collected below carry the old
  // number. If statement 4 ends, its ready pages become unclaimed now; its fetches still in flight
  // complete with origin 4 against a current 5, and `keep_or_discard_ready` keeps those unclaimed
  // as well.
  const std::uint64_t ended_statement = statement_number_;
  statement_number_ = saturating_add(statement_number_, 1);
  cancel_speculative_work();
  keep_unclaimed(ready_pieces_of(FetchPriority::Statement, ended_statement));
  if (residency) return refresh_residency(std::move(*residency));
  return {};
}

// ---- Candidates and dispatch
// ---------------------------------------------------------------------

Result<PrefetchTransfers> PrefetchCoordinator::submit_candidates(
    std::span<const std::uint64_t> pages, FetchPriority fetch_class, std::uint64_t origin,
    bool distinct_digests) {
  // `origin` is the statement or wave number that `complete` later compares with the current one.
  // The transfers returned may include more than these pages, because draining hands out whatever
  // the scheduler is ready to dispatch.
  const std::uint64_t room = scheduler_.pending_room();
  if (room == 0 || !pinned_read_) return PrefetchTransfers{};
  const CacheGeneration* generation = scheduler_.generation();
  if (generation == nullptr) {
    return fail(ErrorKind::InternalFailure, "pinned prefetch runtime omitted its cache view");
  }
  std::vector<std::uint64_t> selected = select_candidates(pages, room, distinct_digests);
  if (selected.empty()) return PrefetchTransfers{};

  std::vector<PieceRequest> requests;
  requests.reserve(selected.size());
  for (std::uint64_t index : selected) {
    requests.push_back(PieceRequest{.index = index, .digest = generation->pieces[index]});
  }
  // Failing to prepare costs only the speculation: it is counted and answered with an empty
  // success, so the foreground operation that led here goes on. A demand for the same page
  // prepares its own read and returns its own error.
  auto reads = pinned_read_->prepare_piece_reads(requests);
  if (!reads) {
    raise(&SchedulerCounters::speculative_failures);
    if (fetch_class == FetchPriority::Background) wave_failed_ = true;
    return PrefetchTransfers{};
  }
  QM_TRY_STATUS(submit_prepared(std::move(*reads), fetch_class, origin));
  return drain_dispatches();
}

std::vector<std::uint64_t> PrefetchCoordinator::select_candidates(
    std::span<const std::uint64_t> pages, std::uint64_t room, bool distinct_digests) const {
  const CacheGeneration& generation = *scheduler_.generation();
  std::set<std::uint64_t> seen;
  std::set<Digest> selected_digests;
  std::vector<std::uint64_t> selected;
  // The order of `pages` is kept, so earlier proposals win when room runs out. With room for 2 and
  // pages 4, 4, 9, 6, where the digest of 9 is resident, the second 4 and the 9 are passed over
  // and the result is 4 and 6.
  for (std::uint64_t index : pages) {
    if (selected.size() >= room) break;
    if (index >= generation.pieces.size() || !seen.insert(index).second) continue;
    const Digest& digest = generation.pieces[index];
    if (generation.resident.contains(digest) || generation.pending.contains(index) ||
        holds_fetched(index)) {
      continue;
    }
    // Two pages can share one digest. Waves are budgeted in distinct pieces and take just the
    // first such page, while a statement passes `false` and may take both.
    if (distinct_digests && selected_digests.contains(digest)) continue;
    selected_digests.insert(digest);
    selected.push_back(index);
  }
  return selected;
}

Status PrefetchCoordinator::submit_prepared(std::vector<PreparedPieceRead> reads,
                                            FetchPriority fetch_class, std::uint64_t origin) {
  for (PreparedPieceRead& read : reads) {
    const PrefetchPiece piece{
        .revision = read.revision, .index = read.index, .digest = read.digest};
    auto submitted = scheduler_.submit_speculative(piece, fetch_class, origin);
    if (!submitted) return std::unexpected(std::move(submitted).error());
    // Only a new request files its prepared read; a joined or promoted one was prepared when it
    // was created. Filing the origin under this class makes the page wanted by this statement or
    // wave too, so one token can stand in both maps. The last two outcomes leave the maps alone.
    switch (submitted->outcome) {
      case SubmitOutcome::NewRequest:
        prepared_reads_.insert_or_assign(*submitted->token, std::move(read));
        requests_of(fetch_class).insert_or_assign(*submitted->token, origin);
        break;
      case SubmitOutcome::Joined:
      case SubmitOutcome::Promoted:
        requests_of(fetch_class).insert_or_assign(*submitted->token, origin);
        break;
      case SubmitOutcome::AlreadyReady:
      case SubmitOutcome::NoRoom:
        break;
    }
  }
  return {};
}

std::map<RequestToken, std::uint64_t>& PrefetchCoordinator::requests_of(FetchPriority fetch_class) {
  return fetch_class == FetchPriority::Background ? background_requests_ : statement_requests_;
}

Result<PrefetchTransfers> PrefetchCoordinator::drain_dispatches() {
  PrefetchTransfers transfers;
  while (std::optional<ScheduledTransfer> transfer = scheduler_.next_dispatch()) {
    // The read leaves the map as its request is dispatched, so it is handed out once. A token
    // without a read means that the scheduler and this map have come apart, hence the internal
    // failure.
    auto read = prepared_reads_.extract(transfer->token);
    if (read.empty()) {
      return fail(ErrorKind::InternalFailure,
                  "prefetch scheduler dispatched an unprepared immutable read");
    }
    transfers.push_back(PreparedPrefetchTransfer{.read = std::move(read.mapped()),
                                                 .transfer = std::move(*transfer)});
  }
  return transfers;
}

// ---- Demands and completions
// ---------------------------------------------------------------------

Result<DemandStep> PrefetchCoordinator::demand(std::uint64_t index, const Digest& digest) {
  QM_TRY_STATUS(refuse_when_closed());
  if (!pinned_read_) {
    return fail(ErrorKind::ContractViolation, "prefetch demand has no pinned generation");
  }
  // Prepared ahead of the lookups, so that a failure returns before a counter or set has changed.
  // The read is also part of the `Waiting` answer.
  auto read = pinned_read_->prepare_piece_read(index, digest);
  if (!read) return std::unexpected(std::move(read).error());
  // A page sealed but not yet installed is already here; the scheduler no longer knows it.
  if (pending_install_) {
    // The pending record holds only a downgraded handle to the batch. When it can no longer be
    // upgraded, the demand falls through to the unclaimed pages and then to the scheduler.
    if (std::optional<PrefetchInstallBatch> batch = pending_install_->batch.upgrade()) {
      // Shared, not copied: the copy would be made under the runtime's lock, holding up every
      // worker's completion behind the scan.
      if (std::optional<SharedPage> bytes = batch->page_with(index, digest)) {
        raise(&SchedulerCounters::demand_ready_hits);
        // From now until `apply_demand_install` reports this index, or the fetched pages are
        // dropped, `holds_fetched` keeps the page from being proposed again.
        awaiting_demand_install_.insert(index);
        return DemandStep{DemandStep::Ready{.bytes = std::move(*bytes)}};
      }
    }
  }
  if (std::optional<PageBytes> bytes = take_unclaimed(index, digest)) {
    raise(&SchedulerCounters::demand_ready_hits);
    awaiting_demand_install_.insert(index);
    return DemandStep{DemandStep::Ready{.bytes = std::move(*bytes)}};
  }
  auto submitted = scheduler_.submit_demand(
      PrefetchPiece{.revision = pinned_read_->revision(), .index = index, .digest = digest});
  if (!submitted) return std::unexpected(std::move(submitted).error());
  if (auto* ready = std::get_if<DemandSubmission::Ready>(&submitted->value)) {
    awaiting_demand_install_.insert(index);
    return DemandStep{DemandStep::Ready{.bytes = std::move(ready->bytes)}};
  }
  if (std::holds_alternative<DemandSubmission::Full>(submitted->value)) {
    // This answer carries no token, so the caller has nothing to wait for.
    return DemandStep{DemandStep::Full{}};
  }
  auto& queued = std::get<DemandSubmission::Queued>(submitted->value);
  // Requests pushed out to make room for the demand are forgotten before dispatching, so that no
  // read or origin of theirs stays behind.
  forget(queued.evicted);
  // Copied rather than moved, because the same read also goes back to the caller in `Waiting`.
  if (queued.outcome == SubmitOutcome::NewRequest)
    prepared_reads_.insert_or_assign(queued.token, *read);
  // The demanded page need not be among these transfers: when the demand joins a fetch that is
  // already running, there is nothing new to dispatch for it. The caller therefore waits by token.
  auto transfers = drain_dispatches();
  if (!transfers) return std::unexpected(std::move(transfers).error());
  return DemandStep{DemandStep::Waiting{.read = std::move(*read),
                                        .transfers = std::move(*transfers),
                                        .token = queued.token,
                                        .outcome = queued.outcome}};
}

Result<PrefetchCompletion> PrefetchCoordinator::complete(const PreparedPrefetchTransfer& ran,
                                                         Result<PageBytes> result,
                                                         std::uint64_t elapsed_ns) {
  const RequestToken token = ran.transfer.token;
  auto completed = scheduler_.complete(token, std::move(result), elapsed_ns);
  if (!completed) return std::unexpected(std::move(completed).error());
  // Both maps are asked, because a token stands in both when a statement and a wave want the same
  // fetch. Taking the background entry out is also what lets the wave drain.
  const std::optional<std::uint64_t> statement_origin = take_origin(statement_requests_, token);
  const std::optional<std::uint64_t> background_origin = take_origin(background_requests_, token);
  keep_or_discard_ready(*completed, statement_origin, background_origin);
  if (const auto* demanded =
          std::get_if<CompletionDisposition::Demanded>(&completed->disposition.value);
      demanded != nullptr && demanded->result) {
    // The bytes are on their way to a waiting demand, so the page counts as fetched until that
    // demand's install reports. A demand whose fetch failed leaves nothing to hold.
    awaiting_demand_install_.insert(completed->piece.index);
  }
  if (std::holds_alternative<CompletionDisposition::Failed>(completed->disposition.value) &&
      background_origin == wave_number_) {
    // Only a fetch of the current wave can fail the wave. An empty origin equals no number, so
    // failures of abandoned or purely statement fetches pass by.
    wave_failed_ = true;
  }
  // Has to follow the lines above: it reads `wave_failed_`, and it sees the wave as drained only
  // once this token has left `background_requests_`.
  settle_wave_if_drained();
  PrefetchTransfers resumed;
  // A wave scheduled while an abandoned fetch ran may have found nothing to take but that fetch's
  // own piece; its result was just discarded, and nothing else would start the next wave.
  if (completed->fetch_class == FetchPriority::Background && !background_origin &&
      background_state_ == BackgroundState::Idle && !holds_unsealed_wave_pages()) {
    // Not reached while wave pages wait to be sealed, because a new wave would set the state to
    // Fetching, and `seal_background_wave` takes wave pages only while the state is Idle.
    auto scheduled = schedule_background();
    if (!scheduled) return std::unexpected(std::move(scheduled).error());
    resumed = std::move(*scheduled);
  }
  // The finished transfer may have made room for queued requests, so each completion drains again.
  // Otherwise they would wait until some later call happened to dispatch them.
  auto transfers = drain_dispatches();
  if (!transfers) return std::unexpected(std::move(transfers).error());
  resumed.insert(resumed.end(), std::make_move_iterator(transfers->begin()),
                 std::make_move_iterator(transfers->end()));
  return PrefetchCompletion{.completed = std::move(*completed), .transfers = std::move(resumed)};
}

// A ready page stays with the statement or the wave that still wants it; otherwise it leaves
// the scheduler unclaimed.
void PrefetchCoordinator::keep_or_discard_ready(const CompletedTransfer& completed,
                                                std::optional<std::uint64_t> statement_origin,
                                                std::optional<std::uint64_t> background_origin) {
  if (!std::holds_alternative<CompletionDisposition::Ready>(completed.disposition.value)) return;
  // Either class still wanting the page is enough to leave it in the scheduler. A page with
  // statement origin 4 and no background origin, arriving while statement 5 is current, becomes
  // unclaimed; so does one with no origin at all.
  if (statement_origin == statement_number_ || background_origin == wave_number_) return;
  keep_unclaimed(std::span(&completed.piece, 1));
}

void PrefetchCoordinator::settle_wave_if_drained() {
  // Acts only while the state is Fetching, so the last completion of a wave does not lift a pause
  // or revive background work that was stopped meanwhile.
  if (!background_requests_.empty() || background_state_ != BackgroundState::Fetching) return;
  if (wave_failed_) {
    // One failed fetch fails the whole wave: its pages that did arrive are discarded instead of
    // being sealed as a partial batch.
    scheduler_.discard_ready_selection(FetchPriority::Background, wave_number_);
    background_state_ = BackgroundState::Failed;
  } else {
    background_state_ = BackgroundState::Idle;
  }
}

// Pages of the current wave that wait to be sealed into an install batch.
bool PrefetchCoordinator::holds_unsealed_wave_pages() const {
  return std::ranges::any_of(scheduler_.ready(), [&](const auto& entry) {
    return entry.second.fetch_class == FetchPriority::Background &&
           entry.second.origin == wave_number_;
  });
}

// ---- Background waves
// ----------------------------------------------------------------------------

Result<PrefetchTransfers> PrefetchCoordinator::schedule_background() {
  // An early return here leaves the state as it was. The result is an empty success in any case
  // where no wave can start, so the state, not the result, tells why nothing was scheduled.
  if (closed_ || foreground_ || current_statement_) return PrefetchTransfers{};
  if (!background_policy_) {
    background_state_ = BackgroundState::Disabled;
    return PrefetchTransfers{};
  }
  // Installing waits for its report, and the other three allow no further wave under this binding.
  // Exhausted is not listed, so room is worked out anew on each call; a wave that is still
  // fetching is held back by the request check below.
  switch (background_state_) {
    case BackgroundState::Installing:
    case BackgroundState::CacheFull:
    case BackgroundState::Failed:
    case BackgroundState::Closed:
      return PrefetchTransfers{};
    default:
      break;
  }
  if (!pinned_read_ || scheduler_.generation() == nullptr || !background_requests_.empty() ||
      pending_install_) {
    return PrefetchTransfers{};
  }
  const std::uint64_t wanted = background_room();
  if (wanted == 0) {
    background_state_ = BackgroundState::Exhausted;
    return PrefetchTransfers{};
  }
  std::optional<std::vector<std::uint64_t>> pages = background_propose(wanted);
  // A failed policy call stops background work, whereas an empty proposal is valid and leaves the
  // state Idle.
  if (!pages) {
    background_state_ = BackgroundState::Failed;
    return PrefetchTransfers{};
  }
  wave_failed_ = false;
  auto transfers = submit_candidates(*pages, FetchPriority::Background, wave_number_, true);
  if (!transfers) return transfers;
  // When the proposal is empty or each candidate was filtered out, there is no request whose
  // completion could end the wave, so the state must not stay Fetching.
  background_state_ =
      background_requests_.empty() ? BackgroundState::Idle : BackgroundState::Fetching;
  return transfers;
}

// Bounded three ways: distinct pieces within the background budget, pages within the memory
// budget, and the scheduler's pending room.
std::uint64_t PrefetchCoordinator::background_room() const {
  // Unclaimed pages count against both limits, because the scheduler no longer knows them. With a
  // budget of 20, 12 covered and 3 unclaimed, 5 are left; memory for 8 with 1 ready and 3
  // unclaimed leaves 4; with pending room for 6 the answer is 4.
  const std::uint64_t budget_left = saturating_sub(
      background_page_budget_, scheduler_.covered_unique_pages() + unclaimed_.size());
  const std::uint64_t memory_left =
      saturating_sub(memory_budget_bytes_ / kPrefetchPageBytes,
                     scheduler_.ready().size() + unclaimed_.size());
  return std::min({budget_left, memory_left, scheduler_.pending_room()});
}

Result<std::optional<PrefetchInstallBatch>> PrefetchCoordinator::seal_background_wave(
    std::uint64_t runtime_identity) {
  QM_TRY_STATUS(refuse_when_closed());
  // One batch is outstanding at a time; further pages stay where they are until its report,
  // failure or removal clears the record.
  if (pending_install_) return std::optional<PrefetchInstallBatch>();
  std::vector<FetchedPrefetchPiece> pieces;
  if (background_state_ == BackgroundState::Idle && background_requests_.empty()) {
    const std::vector<PrefetchPiece> wave =
        ready_pieces_of(FetchPriority::Background, wave_number_);
    for (auto& [piece, bytes] : scheduler_.take_ready(wave)) {
      pieces.push_back(FetchedPrefetchPiece{.piece = std::move(piece), .bytes = std::move(bytes)});
    }
  }
  // Unclaimed pages go with the wave, or on their own while no wave is fetching: sealing runs
  // after completions, so a wave that finished behind their batch would wait for the next one.
  const bool unclaimed_only = pieces.empty();
  if (unclaimed_only && !background_requests_.empty()) {
    return std::optional<PrefetchInstallBatch>();
  }
  std::set<std::uint64_t> indices;
  for (const FetchedPrefetchPiece& piece : pieces) indices.insert(piece.piece.index);
  // A page that is in the wave and also unclaimed goes in once, as the wave's copy. Wave pages 3
  // and 5 with unclaimed pages 5 and 8 give a batch of 3, 5 and 8. The exchange leaves
  // `unclaimed_` empty for pages that arrive later.
  for (auto& [index, piece] : std::exchange(unclaimed_, {})) {
    if (indices.insert(index).second) pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) return std::optional<PrefetchInstallBatch>();
  auto batch = seal_taken(runtime_identity, std::move(pieces));
  if (!batch) return std::unexpected(std::move(batch).error());
  pending_install_ = PendingBackgroundInstall{.key = batch->generation(),
                                              .batch = batch->downgrade(),
                                              .pages = batch->page_count(),
                                              .submitted = false,
                                              .unclaimed_only = unclaimed_only,
                                              .indices = std::move(indices)};
  // A batch of unclaimed pages alone leaves the state untouched, so it does not overwrite a pause
  // or an earlier failure.
  if (!unclaimed_only) background_state_ = BackgroundState::Installing;
  return std::optional<PrefetchInstallBatch>(std::move(*batch));
}

// On failure the taken pages are lost: the wave cannot be sealed twice.
Result<PrefetchInstallBatch> PrefetchCoordinator::seal_taken(
    std::uint64_t runtime_identity, std::vector<FetchedPrefetchPiece> pieces) {
  // The sequence is part of the key that reports are matched by, so it is refused at the maximum:
  // wrapping round could let a report for an old batch match a new one.
  if (install_sequence_ == kMaxU64) {
    return fail(ErrorKind::InternalFailure, "prefetch installation sequence exhausted");
  }
  ++install_sequence_;
  const CacheGeneration* generation = scheduler_.generation();
  if (generation == nullptr || !pinned_read_) {
    return fail(ErrorKind::InternalFailure, "background install has no bound generation");
  }
  PrefetchInstallGeneration key{.base = pinned_read_->revision(),
                                .runtime_identity = runtime_identity,
                                .generation = generation->generation,
                                .install_sequence = install_sequence_};
  return PrefetchInstallBatch::seal(std::move(key), std::move(pieces));
}

// ---- Installation reports
// ------------------------------------------------------------------------

Result<BackgroundInstallApplied> PrefetchCoordinator::apply_background_install(
    PrefetchInstallReport report) {
  QM_TRY_STATUS(refuse_when_closed());
  if (!pending_install_ || report.generation != pending_install_->key) {
    return BackgroundInstallApplied{.transfers = {}, .matched = false};
  }
  // The record is taken out before the outcome is looked at, because `schedule_background` further
  // down refuses to start a wave while an install is pending.
  const PendingBackgroundInstall pending = std::move(*pending_install_);
  pending_install_.reset();
  // The report can arrive before `mark_background_install_submitted` has run. The submission is
  // then counted here, and the later call finds no matching record and counts nothing, so it is
  // counted once either way.
  if (!pending.submitted) raise(&SchedulerCounters::background_installs_submitted);
  const BackgroundInstallApplied matched_only{.transfers = {}, .matched = true};

  if (report.outcome == PrefetchInstallOutcome::Stale) {
    raise(&SchedulerCounters::ready_discarded, pending.pages);
    // A stale batch loses its pages in both cases, but it stops background work only when it
    // carried a wave.
    if (!pending.unclaimed_only) background_state_ = BackgroundState::Failed;
    return matched_only;
  }
  // Each sealed page has to be reported as installed or skipped: 10 sealed with 7 installed and 2
  // skipped is an error. The saturating sum cannot wrap round to a false match.
  if (saturating_add(report.installed.size(), report.skipped.size()) != pending.pages) {
    background_state_ = BackgroundState::Failed;
    return fail(ErrorKind::InternalFailure, "background installation report omitted sealed pages");
  }
  if (!report.resident) {
    return fail(ErrorKind::InternalFailure,
                "applied background installation omitted local residency");
  }
  auto updated = scheduler_.update_resident(pending.key.base, std::move(*report.resident));
  if (!updated) return std::unexpected(std::move(updated).error());
  raise(&SchedulerCounters::background_pages_installed, report.installed.size());
  raise(&SchedulerCounters::background_pages_refused, report.skipped.size());

  if (pending.unclaimed_only) return resume_after_unclaimed(report.outcome);
  if (report.outcome == PrefetchInstallOutcome::PagesSkipped) {
    background_state_ = BackgroundState::CacheFull;
    return matched_only;
  }
  if (foreground_) {
    background_state_ = BackgroundState::Paused;
    return matched_only;
  }
  // Leaves Installing first, since `schedule_background` starts nothing in that state.
  background_state_ = BackgroundState::Idle;
  auto transfers = schedule_background();
  if (!transfers) return std::unexpected(std::move(transfers).error());
  return BackgroundInstallApplied{.transfers = std::move(*transfers), .matched = true};
}

// Installing unclaimed pages only held the background back: a wave that finished meanwhile waits
// to be sealed, otherwise the next one may start.
Result<BackgroundInstallApplied> PrefetchCoordinator::resume_after_unclaimed(
    PrefetchInstallOutcome outcome) {
  const BackgroundInstallApplied matched_only{.transfers = {}, .matched = true};
  if (outcome == PrefetchInstallOutcome::PagesSkipped) {
    // A wave may have been fetching while this batch was installed, so setting the state alone
    // would not do: its queued requests, ready pages and origins have to go as well.
    stop_background(BackgroundState::CacheFull, false);
    return matched_only;
  }
  if (foreground_ || holds_unsealed_wave_pages()) return matched_only;
  auto transfers = schedule_background();
  if (!transfers) return std::unexpected(std::move(transfers).error());
  return BackgroundInstallApplied{.transfers = std::move(*transfers), .matched = true};
}

bool PrefetchCoordinator::fail_background_install(const PrefetchInstallGeneration& key) {
  // The key must match, so that a late failure of a batch dropped earlier cannot stop newer work.
  if (closed_ || !pending_install_ || pending_install_->key != key) return false;
  if (!pending_install_->submitted) raise(&SchedulerCounters::background_installs_submitted);
  pending_install_.reset();
  raise(&SchedulerCounters::background_failures);
  background_state_ = BackgroundState::Failed;
  return true;
}

bool PrefetchCoordinator::fail_background_submission(const PrefetchInstallGeneration& key) {
  // Applies only to a batch not yet marked as submitted; later failures go through
  // `fail_background_install`. Here the batch is not counted as submitted, and its pages are
  // counted as discarded.
  if (closed_ || !pending_install_ || pending_install_->key != key || pending_install_->submitted) {
    return false;
  }
  drop_pending_install();
  raise(&SchedulerCounters::background_failures);
  background_state_ = BackgroundState::Failed;
  return true;
}

bool PrefetchCoordinator::mark_background_install_submitted(const PrefetchInstallGeneration& key) {
  if (closed_ || !pending_install_ || pending_install_->key != key || pending_install_->submitted) {
    return false;
  }
  pending_install_->submitted = true;
  raise(&SchedulerCounters::background_installs_submitted);
  return true;
}

Result<PrefetchTransfers> PrefetchCoordinator::apply_demand_install(PrefetchInstallReport report,
                                                                    bool leave_foreground) {
  QM_TRY_STATUS(refuse_when_closed());
  // Indices are released whatever the outcome, stale included. A skipped page did not become
  // resident, so it may be proposed and fetched again.
  for (std::uint64_t index : report.installed) awaiting_demand_install_.erase(index);
  for (std::uint64_t index : report.skipped) awaiting_demand_install_.erase(index);
  if (report.outcome != PrefetchInstallOutcome::Stale) {
    if (!report.resident) {
      return fail(ErrorKind::InternalFailure,
                  "applied demand installation omitted local residency");
    }
    auto updated = scheduler_.update_resident(report.generation.base, std::move(*report.resident));
    if (!updated) return std::unexpected(std::move(updated).error());
    if (report.outcome == PrefetchInstallOutcome::PagesSkipped) {
      stop_background(BackgroundState::CacheFull, false);
    }
  }
  // Leaving the foreground happens for a stale report too; otherwise background work would stay
  // paused after the read had ended.
  if (leave_foreground) {
    foreground_ = false;
    if (background_state_ == BackgroundState::Paused) background_state_ = BackgroundState::Idle;
  } else if (background_state_ == BackgroundState::CacheFull) {
    return PrefetchTransfers{};
  }
  // Without `leave_foreground` this still starts a wave when no foreground or statement is active,
  // since the new residency may have changed what there is room for.
  return schedule_background();
}

// ---- Foreground, stopping and closing
// ------------------------------------------------------------

void PrefetchCoordinator::enter_foreground() {
  if (closed_ || foreground_) return;
  foreground_ = true;
  // Advanced before the steps below, because `abandon_previous_wave` looks for the number just
  // left behind. A second call returns above, so it does not abandon anything twice.
  wave_number_ = saturating_add(wave_number_, 1);
  // States that rule out further waves are kept; only those from which work could go on become
  // Paused. A batch being installed loses its Installing state, but `pending_install_` still holds
  // back the next wave.
  switch (background_state_) {
    case BackgroundState::Idle:
    case BackgroundState::Fetching:
    case BackgroundState::Installing:
    case BackgroundState::Paused:
    case BackgroundState::Exhausted:
      background_state_ = BackgroundState::Paused;
      break;
    default:
      break;
  }
  cancel_speculative_work();
  abandon_previous_wave();
}

Result<PrefetchTransfers> PrefetchCoordinator::leave_foreground() {
  if (closed_) return PrefetchTransfers{};
  foreground_ = false;
  if (background_state_ == BackgroundState::Paused) background_state_ = BackgroundState::Idle;
  return schedule_background();
}

void PrefetchCoordinator::stop_background(BackgroundState state, bool count_failure) {
  if (closed_) return;
  foreground_ = false;
  wave_number_ = saturating_add(wave_number_, 1);
  drop_pending_install();
  cancel_speculative_work();
  // The counter has moved on, so the ready pages to discard carry the number before it. Transfers
  // already running finish without a wave origin; if no current statement wants their pages,
  // `keep_unclaimed` discards them when `state` is CacheFull or Failed.
  scheduler_.discard_ready_selection(FetchPriority::Background, saturating_sub(wave_number_, 1));
  background_requests_.clear();
  drop_fetched_pages();
  if (count_failure) raise(&SchedulerCounters::background_failures);
  background_state_ = state;
}

void PrefetchCoordinator::reset_selection_policies() {
  // Each policy is reset under its own guard, so a failure in the first is counted and does not
  // keep the second from being reset.
  if (statement_policy_) {
    auto reset = policy_call([&] { return statement_policy_->reset(); });
    if (!reset) raise(&SchedulerCounters::policy_failures);
  }
  if (background_policy_) {
    auto reset = policy_call([&] { return background_policy_->reset(); });
    if (!reset) raise(&SchedulerCounters::policy_failures);
  }
}

void PrefetchCoordinator::close() {
  if (closed_) return;
  // Set first, so that a second call returns at once and pages dropped here are not counted twice.
  closed_ = true;
  drop_pending_install();
  drop_fetched_pages();
  SchedulerInvalidation invalidation = scheduler_.close();
  forget(invalidation.cancelled);
  forget_all();
  pinned_read_.reset();
  current_statement_.reset();
  reset_selection_policies();
  background_state_ = BackgroundState::Closed;
}

// ---- Observation
// ---------------------------------------------------------------------------------

std::uint8_t PrefetchCoordinator::state_code() const {
  return static_cast<std::uint8_t>(closed_ ? BackgroundState::Closed : background_state_);
}

std::uint64_t PrefetchCoordinator::background_page_budget_bytes() const {
  return prefetch_ready_bytes(background_page_budget_);
}

// ---- Policies
// ------------------------------------------------------------------------------------

CacheView PrefetchCoordinator::cache_view() const {
  // Needs a bound generation; the paths that lead here check for one. The view is built anew for
  // each policy call, so the policy sees the resident and pending sets as they are at that moment.
  const CacheGeneration& generation = *scheduler_.generation();
  return CacheView{.base = generation.base,
                   .pieces = generation.pieces,
                   .resident = generation.resident,
                   .pending = generation.pending,
                   .hot_pages = generation.hot_pages};
}

std::optional<std::vector<std::uint64_t>> PrefetchCoordinator::statement_begin(
    const StatementHint& hint) {
  const CacheView view = cache_view();
  auto pages = policy_call([&] { return statement_policy_->begin(hint, view); });
  // A failure is counted and then treated by the caller like an empty proposal, so the statement
  // itself carries on.
  if (!pages) {
    raise(&SchedulerCounters::policy_failures);
    return std::nullopt;
  }
  return std::move(*pages);
}

std::optional<std::vector<std::uint64_t>> PrefetchCoordinator::statement_observe(
    const PageObservation& observation) {
  const CacheView view = cache_view();
  auto pages = policy_call([&] { return statement_policy_->observe(observation, view); });
  if (!pages) {
    raise(&SchedulerCounters::policy_failures);
    return std::nullopt;
  }
  return std::move(*pages);
}

bool PrefetchCoordinator::background_observe(const PageObservation& observation) {
  auto observed = policy_call([&] { return background_policy_->observe(observation); });
  if (!observed) raise(&SchedulerCounters::policy_failures);
  return observed.has_value();
}

std::optional<std::vector<std::uint64_t>> PrefetchCoordinator::background_propose(
    std::uint64_t wanted) {
  const CacheView view = cache_view();
  auto pages = policy_call([&] { return background_policy_->propose(view, wanted); });
  // Nothing and an empty list mean different things to `schedule_background`: the first ends in
  // Failed, the second in Idle.
  if (!pages) {
    raise(&SchedulerCounters::policy_failures);
    return std::nullopt;
  }
  return std::move(*pages);
}

}  // namespace quillmere
