// The prefetch coordinator of one connection: it turns what happens on the connection (a
// statement begins, a page is read, a statement ends, a page is missing and needed now, a fetch
// finishes, an installation reports back, the base revision is bound again or cannot be pinned, a
// foreground statement starts) into page fetches and page installations.
//
// It owns the connection's `PrefetchScheduler` and its two optional selection policies, and runs
// background prefetch in waves: a wave's pages are fetched, sealed into one
// `PrefetchInstallBatch`, and installed into the branch before the next wave starts.
//
// A `PrefetchCoordinator` is a plain single-threaded value. It never blocks, does no input or
// output, starts no thread and takes no lock: its owner (the connection's prefetch runtime) calls
// it only while holding the runtime's shared mutex, from the connection's owner thread or from a
// fetch worker. Operations that release work answer `PreparedPrefetchTransfer` values, in dispatch
// order, which the owner runs after the call. The one reference it keeps across threads is the
// weak handle on the batch waiting for installation; the installation job holds the strong one.
//
// Policy calls are made under exception capture: an error or an exception of a policy is counted
// in the scheduler's `policy_failures` and never fails an operation. A policy must not call back
// into the coordinator's owner. Once closed, the coordinator stays closed: state-changing calls
// fail with ContractViolation "prefetch coordinator is closed", the others do nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "prefetch.hpp"
#include "prefetch_install.hpp"
#include "prefetch_scheduler.hpp"
#include "remote_pieces.hpp"
#include "statement_hint.hpp"

namespace quillmere {

// One fetch for a worker: how to read the piece, and the scheduler's transfer it settles.
struct PreparedPrefetchTransfer {
  PreparedPieceRead read;
  ScheduledTransfer transfer;
};

using PrefetchTransfers = std::vector<PreparedPrefetchTransfer>;

// Background prefetch's state; the byte is the connection's prefetch state code.
enum class BackgroundState : std::uint8_t {
  Disabled = 0,    // no background fetch policy
  Idle = 1,        // a wave may be scheduled, or the finished wave sealed
  Fetching = 2,    // requests of the current wave are outstanding
  Installing = 3,  // a sealed batch waits for its installation report
  Paused = 4,      // a foreground statement is running
  Exhausted = 5,   // the last scheduling found no room or nothing left within the budgets
  CacheFull = 6,   // the branch skipped pages of an installation: its local budget is full
  Failed = 7,      // a policy, fetch, install or resolution failure stopped background work
  Closed = 8,      // the coordinator is closed
};

// The sealed background batch that waits for its installation report.
struct PendingBackgroundInstall {
  PrefetchInstallGeneration key;
  WeakPrefetchInstallBatch batch;
  std::uint64_t pages = 0;
  bool submitted = false;  // counted in `background_installs_submitted`
  // Only pages no statement or wave claimed any more: its report leaves the background state be.
  bool unclaimed_only = false;
  // The batch's page indices: held, so never proposed for fetching while it waits.
  std::set<std::uint64_t> indices;
};

// What a demand for a page comes to; `value.index()`: 0 Ready, 1 Full, 2 Waiting.
struct DemandStep {
  struct Ready {
    // Shared with the batch waiting for installation when the page is served from it.
    SharedPage bytes;
  };
  // No room for a demand request and nothing speculative left to evict.
  struct Full {};
  struct Waiting {
    PreparedPieceRead read;
    PrefetchTransfers transfers;  // released now, the demanded one among them or not
    RequestToken token = 0;       // the request whose completion answers the demand
    SubmitOutcome outcome = SubmitOutcome::NewRequest;  // NewRequest, Joined or Promoted
  };

  std::variant<Ready, Full, Waiting> value;
};

struct PrefetchCompletion {
  CompletedTransfer completed;
  PrefetchTransfers transfers;
};

struct BackgroundInstallApplied {
  PrefetchTransfers transfers;
  bool matched = false;  // the report belonged to the batch waiting for installation
};

// A fresh view of what the branch holds, for the scheduler's residency.
struct ResidencyUpdate {
  Digest base;
  std::set<Digest> resident;
  // The branch's name for `resident` (`ResidentBase::generation`), when it answered one.
  std::optional<std::uint64_t> generation;
};

class PrefetchCoordinator {
 public:
  // Builds the scheduler from the options' concurrency settings (its validation error is
  // returned, and the policies released) and keeps both selection policies.
  static Result<PrefetchCoordinator> create(PrefetchOptions options);

  PrefetchCoordinator(PrefetchCoordinator&&) = default;
  PrefetchCoordinator& operator=(PrefetchCoordinator&&) = default;

  // Binds the pinned base revision as a new cache generation: what the old one had queued or
  // sealed is forgotten, statement and wave numbers move on, the background page budget is
  // recomputed from the revision's distinct pieces, `local_budget_bytes` and the background
  // target, and background scheduling starts. A refusal of the scheduler is returned; the
  // previous pinned read stays then.
  Result<PrefetchTransfers> bind_generation(PinnedRevisionRead pinned, std::set<Digest> resident,
                                            std::uint64_t local_budget_bytes);
  // The base revision could not be pinned: everything bound is dropped and background work
  // fails. A failure already recorded is not recorded again.
  void fail_resolution();

  // A statement starts; its policy's proposal is submitted.
  Result<PrefetchTransfers> begin_statement(StatementHint hint);
  // The branch's residency as read now: the scheduler's resident set is replaced (a different
  // base leaves it as it was). Nothing once closed.
  Status refresh_residency(ResidencyUpdate residency);
  // The connection read page `index` (`read_succeeded` as the runtime passes it).
  Result<PrefetchTransfers> observe_page(std::uint64_t index, bool read_succeeded);
  // The running statement ended: its queued speculative work is cancelled and its ready pages
  // dropped; with `residency`, the scheduler's resident set is refreshed (a different base leaves
  // it as it was). Succeeds without effect once closed.
  Status end_statement(std::optional<ResidencyUpdate> residency);

  // A read is blocked on page `index`: served from the batch waiting for installation, from a
  // ready page, or queued as a demand request. ContractViolation "prefetch demand has no pinned
  // generation" before a base revision is pinned; a preparation refusal is returned.
  Result<DemandStep> demand(std::uint64_t index, const Digest& digest);
  // Settles a transfer that ran, with its result and elapsed time, and releases what may run next.
  // Works after close too, settling transfers that were running as stale.
  Result<PrefetchCompletion> complete(const PreparedPrefetchTransfer& ran, Result<PageBytes> result,
                                      std::uint64_t elapsed_ns);

  // Takes every transfer the scheduler releases now, each with its prepared read. A released
  // request without one fails with InternalFailure "prefetch scheduler dispatched an unprepared
  // immutable read".
  Result<PrefetchTransfers> drain_dispatches();
  // Submits proposed pages within the pending room, skipping pages out of range, repeated,
  // resident or pending, and with `distinct_digests` pages whose piece was already selected. A
  // failed read preparation is counted as one speculative failure and answers nothing.
  Result<PrefetchTransfers> submit_candidates(std::span<const std::uint64_t> pages,
                                              FetchPriority fetch_class, std::uint64_t origin,
                                              bool distinct_digests);
  // Starts the next background wave when nothing else runs and the budgets leave room.
  Result<PrefetchTransfers> schedule_background();
  // Seals the finished wave's ready pages into a batch to install, under the key (pinned revision,
  // `runtime_identity`, cache generation, next install sequence). None while there is nothing to
  // seal.
  Result<std::optional<PrefetchInstallBatch>> seal_background_wave(std::uint64_t runtime_identity);

  // The report of a background installation. A report of another batch than the pending one
  // changes nothing and is answered unmatched.
  Result<BackgroundInstallApplied> apply_background_install(PrefetchInstallReport report);
  // The installation of the batch under `key` failed; true when it was the pending one.
  bool fail_background_install(const PrefetchInstallGeneration& key);
  // The batch under `key` could not be handed to the connection owner: when it is the pending
  // one and not counted as submitted, it is dropped and background work fails. True when so.
  bool fail_background_submission(const PrefetchInstallGeneration& key);
  // The pending batch under `key` was handed to the connection owner; true when it was newly
  // counted as submitted.
  bool mark_background_install_submitted(const PrefetchInstallGeneration& key);
  // The report of a demand installation; `leave_foreground` ends the foreground with it.
  Result<PrefetchTransfers> apply_demand_install(PrefetchInstallReport report,
                                                 bool leave_foreground);

  // A foreground statement starts: background work pauses and the current wave is abandoned.
  void enter_foreground();
  // The foreground ended: background work resumes. Nothing once closed.
  Result<PrefetchTransfers> leave_foreground();
  // Stops background work in `state`, abandoning the current wave and the pending batch.
  void stop_background(BackgroundState state, bool count_failure);
  void reset_selection_policies();
  // Closes for good: the scheduler closes, everything bound is dropped, the policies are reset.
  void close();

  // ---- Observation -----------------------------------------------------------------------------

  SchedulerSnapshot snapshot() const { return scheduler_.snapshot(); }
  // The state code of the connection's prefetch status: the background state, 8 once closed.
  std::uint8_t state_code() const;
  // Pages x 65,536, saturating at 2^64 - 1.
  std::uint64_t background_page_budget_bytes() const;

  const PrefetchScheduler& scheduler() const { return scheduler_; }
  BackgroundState background_state() const { return background_state_; }
  std::uint64_t background_page_budget() const { return background_page_budget_; }
  std::uint64_t statement_number() const { return statement_number_; }
  std::uint64_t wave_number() const { return wave_number_; }
  std::uint64_t install_sequence() const { return install_sequence_; }
  bool wave_failed() const { return wave_failed_; }
  bool foreground() const { return foreground_; }
  bool closed() const { return closed_; }
  const std::optional<StatementHint>& current_statement() const { return current_statement_; }
  const std::optional<PendingBackgroundInstall>& pending_install() const {
    return pending_install_;
  }
  const std::optional<PinnedRevisionRead>& pinned_read() const { return pinned_read_; }
  const std::map<RequestToken, PreparedPieceRead>& prepared_reads() const {
    return prepared_reads_;
  }
  const std::map<RequestToken, std::uint64_t>& statement_requests() const {
    return statement_requests_;
  }
  const std::map<RequestToken, std::uint64_t>& background_requests() const {
    return background_requests_;
  }
  const std::map<std::uint64_t, FetchedPrefetchPiece>& unclaimed() const { return unclaimed_; }

 private:
  PrefetchCoordinator(PrefetchScheduler scheduler, PrefetchOptions::Policies policies,
                      std::uint64_t background_target_bytes, std::uint64_t memory_budget_bytes);

  // ---- Shared steps ----------------------------------------------------------------------------
  Status refuse_when_closed() const;
  void forget(const std::vector<CancelledRequest>& cancelled);
  void forget_all();
  void cancel_speculative_work();
  void drop_pending_install();
  void abandon_previous_wave();
  void keep_unclaimed(std::span<const PrefetchPiece> pieces);
  void drop_fetched_pages();
  bool holds_fetched(std::uint64_t index) const;
  std::optional<PageBytes> take_unclaimed(std::uint64_t index, const Digest& digest);
  void raise(std::uint64_t SchedulerCounters::*counter, std::uint64_t by = 1) {
    scheduler_.count(counter, by);
  }

  // ---- Binding ---------------------------------------------------------------------------------
  std::uint64_t compute_background_page_budget(const PinnedRevisionRead& pinned,
                                               std::uint64_t local_budget_bytes) const;

  // ---- Candidates ------------------------------------------------------------------------------
  std::vector<std::uint64_t> select_candidates(std::span<const std::uint64_t> pages,
                                               std::uint64_t room, bool distinct_digests) const;
  Status submit_prepared(std::vector<PreparedPieceRead> reads, FetchPriority fetch_class,
                         std::uint64_t origin);
  std::map<RequestToken, std::uint64_t>& requests_of(FetchPriority fetch_class);

  // ---- Completions and waves -------------------------------------------------------------------
  void keep_or_discard_ready(const CompletedTransfer& completed,
                             std::optional<std::uint64_t> statement_origin,
                             std::optional<std::uint64_t> background_origin);
  void settle_wave_if_drained();
  bool holds_unsealed_wave_pages() const;
  std::vector<PrefetchPiece> ready_pieces_of(FetchPriority fetch_class,
                                             std::uint64_t origin) const;
  Result<BackgroundInstallApplied> resume_after_unclaimed(PrefetchInstallOutcome outcome);
  std::uint64_t background_room() const;
  Result<PrefetchInstallBatch> seal_taken(std::uint64_t runtime_identity,
                                          std::vector<FetchedPrefetchPiece> pieces);

  // ---- Policies --------------------------------------------------------------------------------
  // The policies' view of the bound generation; only while one is bound.
  CacheView cache_view() const;
  std::optional<std::vector<std::uint64_t>> statement_begin(const StatementHint& hint);
  std::optional<std::vector<std::uint64_t>> statement_observe(const PageObservation& observation);
  bool background_observe(const PageObservation& observation);
  std::optional<std::vector<std::uint64_t>> background_propose(std::uint64_t wanted);

  PrefetchScheduler scheduler_;
  std::optional<StatementHint> current_statement_;
  std::optional<PendingBackgroundInstall> pending_install_;
  std::unique_ptr<StatementPrefetchPolicy> statement_policy_;
  std::unique_ptr<BackgroundFetchPolicy> background_policy_;
  std::uint64_t background_target_bytes_;
  std::uint64_t memory_budget_bytes_;
  std::optional<PinnedRevisionRead> pinned_read_;
  std::uint64_t background_page_budget_ = 0;
  // Every request queued and not yet dispatched has its read here.
  std::map<RequestToken, PreparedPieceRead> prepared_reads_;
  std::uint64_t statement_number_ = 0;
  std::map<RequestToken, std::uint64_t> statement_requests_;
  std::uint64_t wave_number_ = 0;
  // Its size is the number of outstanding background requests.
  std::map<RequestToken, std::uint64_t> background_requests_;
  // Fetched pages that the statement or the wave that asked for them no longer claims (it ended
  // or was abandoned): the scheduler has let them go, but the bucket was paid for them, so they
  // go to the branch with the next sealed batch instead of being fetched again. Bounded by the
  // memory budget together with the scheduler's ready pages; dropped with the generation.
  std::map<std::uint64_t, FetchedPrefetchPiece> unclaimed_;
  // Pages handed to demands: the connection buffers them until its demand install reports them
  // resident (or skipped), so until then they are held and never fetched speculatively.
  std::set<std::uint64_t> awaiting_demand_install_;
  std::uint64_t install_sequence_ = 0;
  bool wave_failed_ = false;
  bool foreground_ = false;
  bool closed_ = false;
  BackgroundState background_state_;
};

}  // namespace quillmere
