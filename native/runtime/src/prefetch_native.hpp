// The prefetch runtime of one connection of a sparse session: the connection's
// `PrefetchCoordinator` behind one mutex and one condition variable, a pool of long-lived named
// worker threads that fetch pieces from the bucket, the wait of a foreground read for a demanded
// page, the hand-over of sealed background batches to the connection owner for installation, and
// a status snapshot. What to fetch is the coordinator's decision; this module owns the threads,
// the locking, the waiting and the failure bookkeeping.
//
// Threads: the connection-owner thread calls every operation of `NativePrefetchRuntime`; the
// workers ("quillmere_runtime-prefetch-{n}", n counting from 0) fetch and complete transfers; an
// install completion runs on whichever thread the installer calls it from. Locks: the shared lock
// guards the whole `NativePrefetchState`; the pool has three locks of its own (sender, the
// channel's receiving end, workers). The shared lock is never held while a pool lock is taken,
// while transfers are submitted or while the installer is called, and no two pool locks are held
// together. Idle workers all wait on the channel itself, each taking one transfer at a time in
// channel order, so a burst of transfers wakes as many workers at once. Only `demand` waits, on
// the shared condition variable, without a time-out.
//
// Failures: the first terminal failure (a failed submission, completion, sealing or background
// application) is kept and every guarded operation returns a copy of it until the runtime is
// closed; `status` and `install_generation` keep answering. Fetch failures are not the runtime's:
// the coordinator hands each to the demand waiting for it or counts it.
//
// Lifetime: dropping the runtime closes it and ignores the result. `close` always shuts the pool
// down and joins every worker, also when the shared lock is poisoned (the poisoned-lock error is
// then returned): a worker blocked on a channel nobody closes would outlive its connection. Once
// shutdown has begun, workers drop queued transfers unfetched.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "concurrency.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "poisonable_mutex.hpp"
#include "prefetch.hpp"
#include "prefetch_install.hpp"
#include "prefetch_runtime.hpp"
#include "prefetch_scheduler.hpp"
#include "remote_reader.hpp"
#include "seams.hpp"
#include "statement_hint.hpp"
#include "wire.hpp"

namespace quillmere {

// Called at most once with the report of an installed background batch, or why it failed.
using PrefetchInstallCompletion = std::move_only_function<void(Result<PrefetchInstallReport>)>;

// Hands sealed background batches to the connection owner, which installs them on the database
// owner and then calls the completion. Called from worker threads.
class PrefetchInstallSubmitter {
 public:
  virtual ~PrefetchInstallSubmitter() = default;
  // Success once the installation is queued; the completion is then called exactly once.
  virtual Status submit(PrefetchInstallBatch batch, PrefetchInstallCompletion completion) = 0;
};

// Starts one named thread running `body`; throws std::system_error when the system refuses a
// thread. Empty means `start_named_thread`; tests substitute their own.
using PrefetchThreadStarter =
    std::function<std::thread(std::string name, std::function<void()> body)>;

// A connection's prefetch status: 22 values and the state code, in the order of the runtime
// interface's status record.
struct PrefetchStatus {
  static constexpr std::size_t kValueCount = 22;

  std::uint64_t in_flight_limit = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t queued = 0;
  std::uint64_t ready_pages = 0;
  std::uint64_t ready_bytes = 0;              // ready pages x 65,536, saturating
  std::uint64_t background_budget_bytes = 0;  // background page budget x 65,536, saturating
  SchedulerCounters counters;
  // The coordinator's background state, 8 once closed.
  std::uint8_t state = 0;

  // The 22 values in record order.
  std::array<std::uint64_t, kValueCount> values() const;

  bool operator==(const PrefetchStatus&) const = default;
};

// Everything the shared lock guards.
struct NativePrefetchState {
  PrefetchCoordinator coordinator;
  // The first terminal failure; never replaced once set.
  std::optional<QuillmereRuntimeError> terminal;
  // Results of demanded fetches, filled by workers and emptied by the demands waiting for them.
  std::map<RequestToken, Result<PageBytes>> demand_results;
  bool closed = false;
  // Demands waiting on the condition variable right now.
  std::uint64_t waiting_demands = 0;
};

// The lock, condition variable and state shared by the runtime, its pool and its workers.
class NativePrefetchShared {
 public:
  explicit NativePrefetchShared(PrefetchCoordinator coordinator)
      : state_{.coordinator = std::move(coordinator)} {}

  // The state while the lock is held.
  class Locked {
   public:
    NativePrefetchState* operator->() const { return state_; }
    NativePrefetchState& operator*() const { return *state_; }
    // Waits for a wake-up; fails with the poisoned-lock error when the lock was poisoned
    // meanwhile (the lock is still held then, and released by the destructor).
    Status wait();
    // Unlocks early.
    void release() { guard_.release(); }

   private:
    friend class NativePrefetchShared;
    Locked(PoisonableMutex::Guard guard, NativePrefetchShared& shared)
        : guard_(std::move(guard)), shared_(&shared), state_(&shared.state_) {}

    PoisonableMutex::Guard guard_;
    NativePrefetchShared* shared_;
    NativePrefetchState* state_;
  };

  // InternalFailure "native prefetch coordination lock is poisoned".
  Result<Locked> lock();
  // Keeps `error` unless a terminal failure is kept already, and wakes every waiter; a poisoned
  // lock drops the error.
  void record_terminal(QuillmereRuntimeError error);
  void wake_all() { changed_.notify_all(); }
  // Tests only: poisons the lock as a holder that unwound through it would.
  void poison();

 private:
  PoisonableMutex mutex_;
  std::condition_variable_any changed_;
  NativePrefetchState state_;
};

// The workers of one runtime and the unbounded channel that feeds them. Built and shut down by its
// runtime; `submit` and `ensure_workers` are also called by workers and install completions.
class NativePrefetchPool : public std::enable_shared_from_this<NativePrefetchPool> {
 public:
  static constexpr std::uint64_t kMaximumWorkers = 256;

  struct Parts {
    std::shared_ptr<BucketStorage> storage;
    std::optional<EncryptionKey> key;
    std::shared_ptr<NativePrefetchShared> shared;
    std::shared_ptr<MonotonicClock> clock;
    std::shared_ptr<PrefetchInstallSubmitter> installer;  // may be null
    std::uint64_t runtime_identity = 0;
    PrefetchThreadStarter starter;
  };

  // No workers yet; the channel is open.
  static std::shared_ptr<NativePrefetchPool> create(Parts parts);

  NativePrefetchPool(const NativePrefetchPool&) = delete;
  NativePrefetchPool& operator=(const NativePrefetchPool&) = delete;
  ~NativePrefetchPool();

  // Grows the workers to `target` (at most 256). A shut pool: ContractViolation "native prefetch
  // executor is closed"; a poisoned registry: InternalFailure "native prefetch worker registry is
  // poisoned"; no worker running and none can start: Unavailable "native prefetch worker could
  // not start: {}". With some workers running, a refused start stops the growth and succeeds.
  Status ensure_workers(std::uint64_t target);
  // Grows the workers to max(target, 1), then sends every transfer in order. Nothing for an empty
  // list. InternalFailure "native prefetch work sender is poisoned"; ContractViolation "native
  // prefetch executor is closed" once the sender is gone; InternalFailure "native prefetch
  // executor stopped before submission" when the channel refuses (the rest are dropped).
  Status submit(PrefetchTransfers transfers, std::uint64_t target);
  // Closes the channel and joins every worker; a second call succeeds at once. InternalFailure
  // "native prefetch worker panicked during shutdown" when a worker ended by an exception.
  Status shutdown();

  bool has_installer() const { return installer_ != nullptr; }
  std::uint64_t runtime_identity() const { return runtime_identity_; }
  // Workers started so far.
  std::size_t worker_count();
  // Tests only: drops the sending end as shutdown does, leaving the pool open, so that the next
  // submission fails.
  void disconnect_sender();

 private:
  struct Channel;

  explicit NativePrefetchPool(Parts parts);

  // The loop of one worker thread.
  void work();
  // False when the shared lock is poisoned: the worker then ends.
  bool run_transfer(PreparedPrefetchTransfer transfer);
  void submit_install(PrefetchInstallBatch batch);
  void complete_install(const PrefetchInstallGeneration& key, Result<PrefetchInstallReport> result);

  std::shared_ptr<BucketStorage> storage_;
  std::optional<EncryptionKey> key_;
  std::shared_ptr<NativePrefetchShared> shared_;
  std::shared_ptr<MonotonicClock> clock_;
  std::shared_ptr<PrefetchInstallSubmitter> installer_;
  std::uint64_t runtime_identity_;
  PrefetchThreadStarter starter_;
  std::shared_ptr<Channel> channel_;
  PoisonableMutex sender_mutex_;
  bool sender_open_ = true;  // under sender_mutex_
  PoisonableMutex workers_mutex_;
  std::vector<std::thread> workers_;  // under workers_mutex_
  std::size_t started_ = 0;           // under workers_mutex_
  std::atomic<bool> pool_closed_{false};
  std::atomic<bool> worker_panicked_{false};
};

class NativePrefetchRuntime {
 public:
  // Builds the coordinator from `options` (its failure is returned) and the pool over the reader's
  // bucket storage and key, and starts workers for the first in-flight limit. When no worker
  // starts, the coordinator is closed, the pool shut down and the start failure returned.
  static Result<NativePrefetchRuntime> with_installer(
      const RemoteReader& reader, PrefetchOptions options, std::uint64_t runtime_identity,
      std::shared_ptr<PrefetchInstallSubmitter> installer, PrefetchThreadStarter starter = {});

  NativePrefetchRuntime(NativePrefetchRuntime&& other) noexcept = default;
  NativePrefetchRuntime& operator=(NativePrefetchRuntime&&) = delete;
  NativePrefetchRuntime(const NativePrefetchRuntime&) = delete;
  // Closes and ignores the result.
  ~NativePrefetchRuntime();

  // ---- Guarded operations: a poisoned lock, a kept terminal failure or ContractViolation
  // "native prefetch runtime is closed" stop them before they start. -------------------------

  Status begin_statement(StatementHint hint);
  Status refresh_residency(ResidencyUpdate residency);
  Status bind_generation(PinnedRevisionRead pinned, std::set<Digest> resident,
                         std::uint64_t local_budget_bytes);
  // The base revision could not be pinned; wakes every waiter.
  Status fail_resolution();
  Status observe_success(std::uint64_t index);
  // Wakes every waiter.
  Status enter_foreground();
  Status leave_foreground();
  // Wakes every waiter on success.
  Status end_statement(std::optional<ResidencyUpdate> residency);
  // The page's bytes, blocking without a time-out until a worker has fetched it. A fetch that
  // found the piece missing is classified by `reader` against the retained history.
  Result<SharedPage> demand(std::uint64_t index, const Digest& digest, const RemoteReader& reader);
  Status apply_demand_install(PrefetchInstallReport report, bool leave_deferred);

  // ---- Unguarded: only a poisoned lock fails them. --------------------------------------------

  // The key demand pages are buffered and installed under; none once closed, without an
  // installer, or before a generation and pinned read are bound.
  Result<std::optional<PrefetchInstallGeneration>> install_generation();
  // Whether the bound base holds `digest` at `index`.
  Result<bool> pinned_holds(std::uint64_t index, const Digest& digest);
  // The branch's generation of the resident set the scheduler weighs
  // (`CacheGeneration::resident_generation`); none unbound or closed.
  Result<std::optional<std::uint64_t>> resident_generation();
  // The residency the scheduler weighs, copied: its base, resident set and that generation; none
  // unbound or closed.
  Result<std::optional<ResidencyUpdate>> residency();
  Result<PrefetchStatus> status();
  // A demand install failed: background work stops as Failed (unless closed or failed already),
  // and every waiter wakes.
  Status fail_demand_install();
  // Closes the coordinator, fails the waiting demands with "native prefetch runtime is closed",
  // then shuts the pool down and returns its result (or the poisoned-lock error). Repeatable.
  Status close();

  // How many demands wait on the condition variable right now.
  Result<std::uint64_t> waiting_demands();
  // Tests only: poison the shared lock; drop the pool's sending end.
  void poison_coordination_lock_for_testing();
  void disconnect_workers_for_testing();

 private:
  NativePrefetchRuntime(std::shared_ptr<NativePrefetchShared> shared,
                        std::shared_ptr<NativePrefetchPool> pool)
      : shared_(std::move(shared)), pool_(std::move(pool)) {}

  Result<NativePrefetchShared::Locked> guarded_start();
  // Submits outside the lock; a failure is kept as terminal and returned.
  Status submit(PrefetchTransfers transfers, std::uint64_t limit);
  // A guarded operation whose coordinator call yields transfers.
  template <typename Call>
  Status run_submitting(Call&& call);

  std::shared_ptr<NativePrefetchShared> shared_;
  std::shared_ptr<NativePrefetchPool> pool_;
};

}  // namespace quillmere
