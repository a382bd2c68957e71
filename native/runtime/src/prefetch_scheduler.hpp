// The bookkeeping core of one connection's remote page fetches: which base revision the connection
// reads (its cache generation), which pages are requested, which requests wait in the queue and
// which are in flight, which fetched pages wait in memory to be used (ready pieces), and how many
// transfers may run at once.
//
// A `PrefetchScheduler` is a plain single-threaded value. It does no input or output, starts no
// thread and takes no lock: its owner calls it only while holding the lock that also guards every
// worker's completion, and runs the transfers it hands out elsewhere. Every operation completes at
// once on the caller's thread. A failing operation leaves the scheduler as it was, except where an
// operation says otherwise. A failing concurrency policy is never an error of the scheduler: it
// costs a `policy_failures` count and the limit falls to 1.
//
// Pending room: new requests are made only while fewer than min(pending maximum, budget pages)
// page indices are pending (requested, in flight or ready in the bound generation). Ready pages
// count against that room, which is how fetched pages stay within the memory budget.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "concurrency.hpp"
#include "domain.hpp"
#include "error.hpp"

namespace quillmere {

// One page image of a base revision as fetched; a completion holds exactly 65,536 bytes.
using PageBytes = std::vector<std::uint8_t>;

// The class of a request, stored in one byte; lower values are more urgent.
enum class FetchPriority : std::uint8_t {
  Demand = 0,      // a statement is blocked on this page
  Statement = 1,   // proposed for the running statement
  Background = 2,  // proposed while nothing else is wanted
};

// One page of a base revision. Ordered by revision, then index, then digest.
struct PrefetchPiece {
  Digest revision;
  std::uint64_t index = 0;  // page 0 is the first 65,536 bytes of the database
  Digest digest;            // the page image's digest at `index` in `revision`

  bool operator==(const PrefetchPiece&) const = default;
  std::strong_ordering operator<=>(const PrefetchPiece&) const = default;
};

// Issued from the scheduler's request sequence; the first token is 0.
using RequestToken = std::uint64_t;

struct Request {
  RequestToken token = 0;
  std::uint64_t generation = 0;    // the cache generation number current when it was made
  std::uint64_t policy_epoch = 0;  // the policy epoch when it was made
  // Statement number or wave number of whoever asked, 0 for a demand; chosen by the caller and
  // carried unchanged into the transfer, the ready piece and the completion.
  std::uint64_t origin = 0;
  PrefetchPiece piece;
  FetchPriority fetch_class = FetchPriority::Demand;  // at submission; never changes
  FetchPriority queue_class = FetchPriority::Demand;  // only ever moves to a more urgent class
  bool demanded = false;                              // a demand waits for the result
  bool dispatched = false;                            // handed out for transfer
};

// The queue's order: class, then age (the sequence is the token itself), then token.
struct QueueKey {
  FetchPriority queue_class = FetchPriority::Demand;
  std::uint64_t sequence = 0;
  RequestToken token = 0;

  bool operator==(const QueueKey&) const = default;
  std::strong_ordering operator<=>(const QueueKey&) const = default;
};

// A fetched page that nobody has taken yet.
struct ReadyPiece {
  PageBytes bytes;
  std::uint64_t origin = 0;
  FetchPriority fetch_class = FetchPriority::Demand;
};

// The binding to one base revision.
struct CacheGeneration {
  std::vector<Digest> pieces;            // piece digest by page index; its size is the page count
  std::vector<Digest> distinct_pieces;   // `pieces` sorted, each digest once
  std::vector<std::uint64_t> hot_pages;  // strictly increasing, each below the page count
  Digest base;
  std::uint64_t generation = 0;
  std::set<Digest> resident;        // piece digests the local branch already holds
  // Names `resident` as the branch answered it (`ResidencyUpdate::generation`); none when it came
  // another way.
  std::optional<std::uint64_t> resident_generation;
  // How many of `distinct_pieces` are in `resident`: counted again whenever `resident` is set,
  // since every statement's end asks for it.
  std::uint64_t resident_distinct = 0;
  std::set<std::uint64_t> pending;  // indices with a request or a ready piece
};

// Each raised by saturating addition; never lowered. The snapshot reports them in this order.
struct SchedulerCounters {
  std::uint64_t demand_queued = 0;
  std::uint64_t demand_joined = 0;
  std::uint64_t demand_ready_hits = 0;
  std::uint64_t statement_queued = 0;
  std::uint64_t background_queued = 0;
  std::uint64_t requests_cancelled = 0;
  std::uint64_t ready_stored = 0;
  std::uint64_t ready_discarded = 0;
  std::uint64_t speculative_failures = 0;
  std::uint64_t background_pages_installed = 0;
  std::uint64_t background_pages_refused = 0;
  std::uint64_t background_installs_submitted = 0;
  std::uint64_t background_failures = 0;
  std::uint64_t policy_failures = 0;
  std::uint64_t limit_raised = 0;
  std::uint64_t limit_lowered = 0;

  bool operator==(const SchedulerCounters&) const = default;
};

struct CancelledRequest {
  PrefetchPiece piece;
  RequestToken token = 0;
  bool demanded = false;

  bool operator==(const CancelledRequest&) const = default;
};

struct SchedulerInvalidation {
  std::vector<CancelledRequest> cancelled;  // in token order
  std::uint64_t cancelled_unwaited = 0;     // how many of them no demand waited for
};

// A dispatched request, handed to a worker.
struct ScheduledTransfer {
  PrefetchPiece piece;
  RequestToken token = 0;
  std::uint64_t origin = 0;
  FetchPriority fetch_class = FetchPriority::Demand;

  bool operator==(const ScheduledTransfer&) const = default;
};

// What became of a finished transfer; `value.index()` is the disposition's code.
struct CompletionDisposition {
  // 0: a demand waits for this result (page bytes or the transfer's error).
  struct Demanded {
    Result<PageBytes> result;
  };
  // 1: the page is stored as a ready piece.
  struct Ready {};
  // 2: the result belonged to a generation or policy state that is gone and was dropped.
  struct Stale {};
  // 3: a speculative transfer failed.
  struct Failed {
    QuillmereRuntimeError error;
  };

  std::variant<Demanded, Ready, Stale, Failed> value;
};

struct CompletedTransfer {
  CompletionDisposition disposition;
  PrefetchPiece piece;
  std::uint64_t origin = 0;
  FetchPriority fetch_class = FetchPriority::Demand;  // the class at submission
};

enum class SubmitOutcome : std::uint64_t {
  NewRequest = 0,
  Joined = 1,
  Promoted = 2,
  AlreadyReady = 3,
  NoRoom = 4,
};

// `value.index()`: 0 Ready, 1 Queued, 2 Full.
struct DemandSubmission {
  struct Ready {
    PageBytes bytes;
  };
  struct Queued {
    std::vector<CancelledRequest> evicted;  // speculative requests cancelled to make room
    RequestToken token = 0;                 // the request to wait for
    SubmitOutcome outcome = SubmitOutcome::NewRequest;  // NewRequest, Joined or Promoted
  };
  // No room, and nothing speculative left to evict.
  struct Full {};

  std::variant<Ready, Queued, Full> value;
};

struct SpeculativeSubmission {
  SubmitOutcome outcome = SubmitOutcome::NewRequest;
  std::optional<RequestToken> token;  // present for NewRequest, Joined and Promoted
};

struct SchedulerSnapshot {
  std::uint64_t in_flight_limit = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t queued = 0;  // requests not dispatched, demanded or not
  std::uint64_t ready_pages = 0;
  std::uint64_t ready_bytes = 0;  // see prefetch_ready_bytes
  std::uint64_t pending_pages = 0;
  SchedulerCounters counters;
  bool closed = false;

  bool operator==(const SchedulerSnapshot&) const = default;
};

// Ready pages x 65,536, or 2^64 - 1 from 2^48 pages on.
std::uint64_t prefetch_ready_bytes(std::uint64_t ready_pages);

class PrefetchScheduler {
 public:
  static constexpr std::uint64_t kMaximumConcurrency = 256;
  static constexpr std::uint64_t kMaximumPendingPages = 65'536;

  // Checks, in this order, each a ContractViolation: a concurrency outside 1..=256, a pending-page
  // maximum outside 1..=65,536, a memory budget below one page. Then asks the policy's start for
  // the first limit. `policy` must not be null; on failure it is released.
  static Result<PrefetchScheduler> create(std::unique_ptr<ConcurrencyPolicy> policy,
                                          std::uint64_t concurrency, std::uint64_t pending_maximum,
                                          std::uint64_t memory_budget_bytes);

  PrefetchScheduler(PrefetchScheduler&&) = default;
  PrefetchScheduler& operator=(PrefetchScheduler&&) = default;

  // Binds a new generation and answers what the previous one lost. Refuses after close and refuses
  // hot pages that are not strictly increasing below the page count (both leave everything as it
  // was). Replacing a bound generation resets the policy; the first binding does not. An exhausted
  // generation number fails with InternalFailure after the old generation was already cleared.
  Result<SchedulerInvalidation> bind_generation(Digest base, std::vector<Digest> pieces,
                                                std::set<Digest> resident,
                                                std::vector<std::uint64_t> hot_pages);

  // Cancels every queued request of the bound generation, drops its ready pages and pending set
  // and unbinds it; in-flight requests stay and will complete as stale. With `reset_policy` the
  // policy epoch rises and the policy is reset, so it never learns from the transfers it left.
  SchedulerInvalidation clear_generation(bool reset_policy);

  // The owner's close: marks the scheduler closed for good, then clears the generation with a
  // policy reset. A second close does nothing and answers nothing cancelled.
  SchedulerInvalidation close();

  // Replaces the resident set, and the generation that names it, when `base` is the bound
  // generation's base (true); otherwise keeps both (false). Fails when no generation is bound.
  Result<bool> update_resident(const Digest& base, std::set<Digest> resident,
                               std::optional<std::uint64_t> resident_generation = std::nullopt);

  // The piece must belong to the bound generation's base and agree with its manifest.
  Status validate_piece(const PrefetchPiece& piece) const;

  // A statement is blocked on `piece`: serve it from a ready page, join (or promote) its request,
  // or make a Demand request, evicting speculative work if the pending room is full.
  Result<DemandSubmission> submit_demand(const PrefetchPiece& piece);

  // A policy proposes `piece` with class Statement or Background. Never evicts and never marks a
  // request demanded.
  Result<SpeculativeSubmission> submit_speculative(const PrefetchPiece& piece,
                                                   FetchPriority fetch_class, std::uint64_t origin);

  // Makes a request of a validated piece (and marks its index pending) without raising a counter.
  Result<RequestToken> insert_request(const PrefetchPiece& piece, FetchPriority fetch_class,
                                      std::uint64_t origin, bool demanded);

  // Removes a queued request. Unknown and dispatched tokens give nothing and change nothing.
  std::optional<CancelledRequest> cancel_request(RequestToken token);

  // Hands out the next request to transfer, or nothing when the limit is reached or the queue has
  // nothing eligible. The last free slot of a limit of 2 or more is kept for demands. Call until
  // it answers nothing.
  std::optional<ScheduledTransfer> next_dispatch();

  // Settles a dispatched request with its fetch result and elapsed time. Refuses unknown and
  // undispatched tokens (nothing changes). A success that is not exactly one page becomes an
  // Integrity failure of the transfer, not of this call.
  Result<CompletedTransfer> complete(RequestToken token, Result<PageBytes> result,
                                     std::uint64_t elapsed_ns);

  // Unmarks the piece's index when nothing of the bound generation holds it any more. A piece
  // that is not the bound generation's own at its index changes nothing.
  void clear_pending(const PrefetchPiece& piece);

  // Drops the piece's ready page, counting it discarded; answers whether there was one.
  bool discard_ready(const PrefetchPiece& piece);

  // Drops every ready page of this class and origin, counting them discarded.
  void discard_ready_selection(FetchPriority fetch_class, std::uint64_t origin);

  // Removes and answers the ready pages among `pieces`, in the given order, skipping the others.
  // Counts nothing: the caller installs these pages.
  std::vector<std::pair<PrefetchPiece, PageBytes>> take_ready(
      std::span<const PrefetchPiece> pieces);

  // Distinct piece digests of the bound generation that are resident or held by a ready page.
  std::uint64_t covered_unique_pages() const;

  // The limit a policy answer gives: min(answer, concurrency). An error or 0 counts a policy
  // failure and gives 1.
  std::uint64_t safe_policy_limit(const Result<std::uint64_t>& answer);

  SchedulerSnapshot snapshot() const;

  // min(pending maximum, budget pages) minus the pending pages.
  std::uint64_t pending_room() const;

  // The owner raises the counters it keeps here (saturating).
  void count(std::uint64_t SchedulerCounters::*counter, std::uint64_t by);

  // Read access for the owner's own decisions.
  const CacheGeneration* generation() const {
    return cache_generation_ ? &*cache_generation_ : nullptr;
  }
  const std::map<RequestToken, Request>& requests() const { return requests_; }
  const std::set<QueueKey>& queue() const { return queue_; }
  const std::map<PrefetchPiece, ReadyPiece>& ready() const { return ready_; }
  const SchedulerCounters& counters() const { return counters_; }
  std::uint64_t policy_epoch() const { return policy_epoch_; }
  std::uint64_t concurrency() const { return concurrency_; }
  std::uint64_t pending_maximum() const { return pending_maximum_; }
  std::uint64_t budget_pages() const { return budget_pages_; }
  std::uint64_t in_flight_limit() const { return in_flight_limit_; }
  std::uint64_t in_flight() const { return in_flight_; }
  bool closed() const { return closed_; }

 private:
  PrefetchScheduler(std::unique_ptr<ConcurrencyPolicy> policy, std::uint64_t concurrency,
                    std::uint64_t pending_maximum, std::uint64_t budget_pages);

  Status refuse_when_closed() const;
  std::uint64_t pending_size() const;
  std::uint64_t pending_capacity() const;
  bool has_room() const { return pending_size() < pending_capacity(); }
  Result<Request*> current_request(const PrefetchPiece& piece);
  void requeue(Request& request, FetchPriority queue_class);

  // Demand steps.
  DemandSubmission serve_ready_demand(const PrefetchPiece& piece);
  DemandSubmission join_for_demand(Request& request);
  // Evicts until there is room; false when nothing is left to evict.
  bool make_room_for_demand(std::vector<CancelledRequest>& evicted);
  std::optional<RequestToken> demand_eviction_victim() const;
  std::optional<PrefetchPiece> ready_eviction_victim() const;

  // Completion steps.
  Result<Request> settle_request(RequestToken token);
  void observe_transfer(const Result<PageBytes>& result, std::uint64_t elapsed_ns);
  bool is_stale(const Request& request) const;
  CompletionDisposition dispose_stale(const Request& request, const Result<PageBytes>& result);
  CompletionDisposition dispose_current(const Request& request, Result<PageBytes> result);

  // Sets the limit from a later policy answer, counting whether it rose or fell.
  void apply_policy_limit(const Result<std::uint64_t>& answer);
  void raise(std::uint64_t SchedulerCounters::*counter, std::uint64_t by = 1) {
    count(counter, by);
  }

  std::optional<CacheGeneration> cache_generation_;
  std::unique_ptr<ConcurrencyPolicy> policy_;
  std::uint64_t concurrency_;
  std::uint64_t pending_maximum_;
  std::uint64_t budget_pages_;
  std::uint64_t in_flight_limit_ = 1;
  std::uint64_t in_flight_ = 0;
  std::uint64_t request_sequence_ = 0;
  std::uint64_t policy_epoch_ = 0;
  std::uint64_t generation_counter_ = 0;
  std::map<RequestToken, Request> requests_;
  std::map<PrefetchPiece, RequestToken> requested_;
  std::set<QueueKey> queue_;
  std::map<PrefetchPiece, ReadyPiece> ready_;
  SchedulerCounters counters_;
  bool closed_ = false;
};

}  // namespace quillmere
