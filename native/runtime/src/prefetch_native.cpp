/*
 * Runs remote page reads on a pool of worker threads and passes their results to the demands that
 * wait for them. Runtime calls change the coordinator under one shared lock, take the transfers it
 * produces and put them on the pool's channel after unlocking. A worker reads a piece, reports it
 * to the coordinator and submits what follows: more transfers, or a sealed background batch for
 * the installer. A kept terminal failure or a close ends the waits, so changes that a waiter may
 * depend on are followed by a wake-up. Closing marks the shared state before it stops the workers.
 */
#include "prefetch_native.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "platform_thread.hpp"
#include "remote_pieces.hpp"
#include "wire.hpp"

namespace quillmere {
namespace {

QuillmereRuntimeError runtime_closed() {
  return QuillmereRuntimeError(ErrorKind::ContractViolation, "native prefetch runtime is closed");
}

QuillmereRuntimeError executor_closed() {
  return QuillmereRuntimeError(ErrorKind::ContractViolation, "native prefetch executor is closed");
}

// Keeps the first terminal failure; nothing is kept once the runtime is closed, where every
// operation answers for the close instead. The caller wakes the waiters after unlocking.
void keep_terminal(NativePrefetchState& state, const QuillmereRuntimeError& error) {
  if (!state.closed && !state.terminal) state.terminal = error;
}

}  // namespace

// ---- Status ------------------------------------------------------------------------------------

std::array<std::uint64_t, PrefetchStatus::kValueCount> PrefetchStatus::values() const {
  // Readers can tell the values apart only by position, so the order is part of the contract. A
  // list longer than kValueCount does not compile, but a shorter one is silently filled with
  // zeros. The state code is not among the values.
  const SchedulerCounters& c = counters;
  return {in_flight_limit,
          in_flight,
          queued,
          ready_pages,
          ready_bytes,
          background_budget_bytes,
          c.demand_queued,
          c.demand_joined,
          c.demand_ready_hits,
          c.statement_queued,
          c.background_queued,
          c.requests_cancelled,
          c.ready_stored,
          c.ready_discarded,
          c.speculative_failures,
          c.background_pages_installed,
          c.background_pages_refused,
          c.background_installs_submitted,
          c.background_failures,
          c.policy_failures,
          c.limit_raised,
          c.limit_lowered};
}

// ---- Shared state ------------------------------------------------------------------------------

Status NativePrefetchShared::Locked::wait() {
  // The lock is given up during the sleep and held again on return. One call is one sleep, which
  // may end without cause, so callers must test their condition again.
  shared_->changed_.wait(guard_.native());
  // Another thread may have poisoned the lock while this one slept, in which case the state must
  // not be read.
  if (guard_.poisoned()) {
    return fail(ErrorKind::InternalFailure, "native prefetch coordination lock is poisoned");
  }
  return {};
}

Result<NativePrefetchShared::Locked> NativePrefetchShared::lock() {
  auto guard = mutex_.lock("native prefetch coordination");
  if (!guard) return fail(std::move(guard).error());
  return Locked(std::move(*guard), *this);
}

// Takes the shared lock itself, so a caller must have released it; code that already holds the
// lock uses keep_terminal directly.
void NativePrefetchShared::record_terminal(QuillmereRuntimeError error) {
  {
    auto locked = lock();
    if (!locked) return;
    keep_terminal(**locked, error);
  }
  wake_all();
}

void NativePrefetchShared::poison() {
  try {
    // The guard is still held when the exception is thrown, and its destruction during unwinding
    // is what poisons the lock. The exception itself goes no further than this function.
    auto guard = mutex_.lock("native prefetch coordination");
    throw std::runtime_error("native prefetch coordination lock poisoned on purpose");
  } catch (const std::runtime_error&) {
  }
}

// ---- Pool --------------------------------------------------------------------------------------

// The unbounded channel from submitters to workers. Disconnected when the sending end is
// dropped: receivers then take what is queued and afterwards learn that nothing more will come.
struct NativePrefetchPool::Channel {
  // Guards both the queue and the disconnected flag.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PreparedPrefetchTransfer> queue;
  bool disconnected = false;

  bool send(PreparedPrefetchTransfer transfer) {
    {
      std::lock_guard lock(mutex);
      // Once disconnected, a transfer is refused and dropped here, so a false result means that no
      // worker will run it.
      if (disconnected) return false;
      queue.push_back(std::move(transfer));
    }
    // Outside the lock, so that the worker it wakes does not block on it at once.
    ready.notify_one();
    return true;
  }

  std::optional<PreparedPrefetchTransfer> receive() {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping as well, so a transfer queued while no worker was
    // waiting is not missed.
    ready.wait(lock, [&] { return !queue.empty() || disconnected; });
    // An empty queue here can only mean a disconnect. Testing the queue and not the flag lets the
    // remaining transfers be taken first: with two queued at the disconnect, two more calls return
    // a transfer and the third returns nothing.
    if (queue.empty()) return std::nullopt;
    PreparedPrefetchTransfer transfer = std::move(queue.front());
    queue.pop_front();
    return transfer;
  }

  void disconnect() {
    std::lock_guard lock(mutex);
    disconnected = true;
    // All receivers are woken, since each of them has to learn of the end; calling this again does
    // no harm.
    ready.notify_all();
  }
};

// Only sets up the members and starts no thread. An empty starter in the parts falls back to
// start_named_thread.
NativePrefetchPool::NativePrefetchPool(Parts parts)
    : storage_(std::move(parts.storage)),
      key_(std::move(parts.key)),
      shared_(std::move(parts.shared)),
      clock_(std::move(parts.clock)),
      installer_(std::move(parts.installer)),
      runtime_identity_(parts.runtime_identity),
      starter_(parts.starter ? std::move(parts.starter)
                             : PrefetchThreadStarter(start_named_thread)),
      channel_(std::make_shared<Channel>()) {}

// The pool has to be owned by a shared pointer from the start, because workers and install
// completions obtain their own references from it.
std::shared_ptr<NativePrefetchPool> NativePrefetchPool::create(Parts parts) {
  return std::shared_ptr<NativePrefetchPool>(new NativePrefetchPool(std::move(parts)));
}

NativePrefetchPool::~NativePrefetchPool() {
  // Only a shutdown that could not take the handles leaves some here; their threads have ended
  // or are ending, since each held this pool alive until it returned.
  for (std::thread& worker : workers_) {
    if (!worker.joinable()) continue;
    // The last reference may be the one held by a worker's own thread function. The destructor
    // then runs on that thread, which cannot join itself.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

// Grows the pool to the target, capped at kMaximumWorkers; a lower target does not stop workers
// that are already there.
Status NativePrefetchPool::ensure_workers(std::uint64_t target) {
  if (pool_closed_.load()) return fail(executor_closed());
  auto guard = workers_mutex_.lock("native prefetch worker registry");
  if (!guard) {
    return fail(ErrorKind::InternalFailure, "native prefetch worker registry is poisoned");
  }
  // A shutdown that began meanwhile takes the handles after this lock is released.
  if (pool_closed_.load()) return fail(executor_closed());
  target = std::min(target, kMaximumWorkers);
  if (workers_.size() >= target) return {};
  // With the room reserved first, push_back cannot fail to allocate after a thread has started,
  // which would destroy a joinable thread and end the process.
  workers_.reserve(target);
  while (workers_.size() < target) {
    std::string name = fmt::format("quillmere_runtime-prefetch-{}", started_);
    try {
      // The captured shared pointer keeps the pool alive for as long as the worker runs.
      workers_.push_back(starter_(std::move(name), [pool = shared_from_this()] { pool->work(); }));
    } catch (const std::system_error& error) {
      // One worker is enough to make progress, so a failed start is an error only when there are
      // none. With a target of 4 and a failure at the third, two workers carry on, and the next
      // call for 4 tries again.
      if (workers_.empty()) {
        return fail(ErrorKind::Unavailable, "native prefetch worker could not start: {}",
                    error.code().message());
      }
      break;
    }
    // Counted only after a successful start, so a name whose thread failed to start is used again.
    ++started_;
  }
  return {};
}

Status NativePrefetchPool::submit(PrefetchTransfers transfers, std::uint64_t target) {
  // Nothing to send is a success even on a closed pool, which lets callers pass on an empty result
  // without checking.
  if (transfers.empty()) return {};
  // Workers are secured before anything is queued, and a target of 0 still asks for one, so that a
  // queued transfer has a thread to run it.
  QM_TRY_STATUS(ensure_workers(std::max<std::uint64_t>(target, 1)));
  // Held for the whole group, so that closing the sender falls before or after a group and not in
  // its middle.
  auto guard = sender_mutex_.lock("native prefetch work sender");
  if (!guard) return fail(ErrorKind::InternalFailure, "native prefetch work sender is poisoned");
  if (!sender_open_) return fail(executor_closed());
  for (PreparedPrefetchTransfer& transfer : transfers) {
    if (!channel_->send(std::move(transfer))) {
      return fail(ErrorKind::InternalFailure, "native prefetch executor stopped before submission");
    }
  }
  return {};
}

// Ends the channel without marking the pool closed: workers still run what is queued and then
// return, while later submissions are refused at the sender check.
void NativePrefetchPool::disconnect_sender() {
  {
    auto guard = sender_mutex_.lock("native prefetch work sender");
    if (guard) sender_open_ = false;
  }
  channel_->disconnect();
}

Status NativePrefetchPool::shutdown() {
  // Only the first caller does the work. A later one returns success at once, possibly while the
  // first is still joining.
  if (pool_closed_.exchange(true)) return {};
  Status sender_closed;
  {
    auto guard = sender_mutex_.lock("native prefetch work sender");
    if (guard) {
      sender_open_ = false;
    } else {
      sender_closed = fail(ErrorKind::InternalFailure, "native prefetch work sender is poisoned");
    }
  }
  // Whatever the sender lock says, the workers must see the end of the channel.
  channel_->disconnect();
  // Returning here leaves the handles in the registry, where the destructor deals with them.
  if (!sender_closed) return sender_closed;

  std::vector<std::thread> workers;
  {
    auto guard = workers_mutex_.lock("native prefetch worker registry");
    if (!guard) {
      return fail(ErrorKind::InternalFailure, "native prefetch worker registry is poisoned");
    }
    // The handles are taken out under the lock but joined without it: a running worker may itself
    // need this lock in ensure_workers, and joining it while holding the lock would block both.
    workers = std::exchange(workers_, {});
  }
  for (std::thread& worker : workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  // Read after the joins, so a failure in a worker's last transfer is seen too.
  if (worker_panicked_.load()) {
    return fail(ErrorKind::InternalFailure, "native prefetch worker panicked during shutdown");
  }
  return {};
}

std::size_t NativePrefetchPool::worker_count() {
  auto guard = workers_mutex_.lock("native prefetch worker registry");
  // Reports the threads started so far, a number that does not fall after a shutdown, and 0 when
  // the registry lock cannot be taken.
  return guard ? started_ : 0;
}

void NativePrefetchPool::work() {
  try {
    for (;;) {
      // Waiting on the channel's own lock, not on one held across the wait: a worker that held
      // the receiving end while it slept would hand each transfer of a burst to the next worker
      // only after waking that one.
      std::optional<PreparedPrefetchTransfer> transfer = channel_->receive();
      if (!transfer) return;
      // After shutdown began a result would be stale, and each read would hold up the close.
      if (pool_closed_.load()) continue;
      // False means only that the shared lock could not be taken; a failed read is reported
      // through the coordinator and returns true.
      if (!run_transfer(std::move(*transfer))) {
        // A demand waits without a time-out: it must wake to learn of the poisoned lock.
        shared_->wake_all();
        return;
      }
    }
  } catch (...) {
    // An exception leaving a thread function would end the process, so it is turned into a flag
    // for shutdown and a terminal failure for the demands.
    worker_panicked_.store(true);
    try {
      shared_->record_terminal(
          QuillmereRuntimeError(ErrorKind::InternalFailure, "native prefetch worker panicked"));
    } catch (...) {
    }
    shared_->wake_all();
  }
}

bool NativePrefetchPool::run_transfer(PreparedPrefetchTransfer transfer) {
  const std::uint64_t started = clock_->now_ns();
  // The read happens without the shared lock, so other workers and runtime calls go on while it is
  // under way.
  Result<PageBytes> fetched = fetch_prepared_piece(*storage_, key_, transfer.read);
  const std::uint64_t finished = clock_->now_ns();
  // At least 1, so the coordinator is not given a zero duration: readings of 500 and 500 give 1,
  // as do 500 and then 490, where the plain subtraction would wrap round.
  const std::uint64_t elapsed =
      std::max<std::uint64_t>(finished > started ? finished - started : 0, 1);

  PrefetchTransfers next;
  std::optional<PrefetchInstallBatch> sealed;
  std::uint64_t limit = 1;
  {
    auto locked = shared_->lock();
    if (!locked) return false;
    NativePrefetchState& state = **locked;
    // The runtime closed during the read, so the result has no taker and the coordinator is left
    // alone.
    if (state.closed) {
      locked->release();
      shared_->wake_all();
      return true;
    }
    // A failed read is passed on as well; the coordinator decides what it means for the transfer.
    auto completion = state.coordinator.complete(transfer, std::move(fetched), elapsed);
    if (!completion) {
      keep_terminal(state, completion.error());
    } else {
      auto* demanded =
          std::get_if<CompletionDisposition::Demanded>(&completion->completed.disposition.value);
      // With a terminal failure kept, the demand has already returned and nobody would take it.
      if (demanded != nullptr && !state.terminal) {
        // Stored under the request token, by which the waiting demand takes it out again.
        state.demand_results.insert_or_assign(transfer.transfer.token, std::move(demanded->result));
      }
      next = std::move(completion->transfers);
    }
    if (installer_) {
      // Tried after each completion, since any of them may be the one that finishes a wave; an
      // empty result means that there is nothing to install yet.
      auto batch = state.coordinator.seal_background_wave(runtime_identity_);
      if (!batch) {
        keep_terminal(state, batch.error());
      } else {
        sealed = std::move(*batch);
      }
    }
    // Read after the completion, which may have changed the limit, and while the lock is still
    // held.
    limit = state.coordinator.scheduler().in_flight_limit();
  }
  // Submitting takes the pool's own locks and may start threads, so it waits until the shared lock
  // is free. A refusal caused by a close leaves no terminal failure, because the state is marked
  // closed before the pool shuts down.
  if (Status submitted = submit(std::move(next), limit); !submitted) {
    shared_->record_terminal(std::move(submitted).error());
    sealed.reset();
  }
  if (sealed) submit_install(std::move(*sealed));
  shared_->wake_all();
  return true;
}

void NativePrefetchPool::submit_install(PrefetchInstallBatch batch) {
  // Copied because the batch is moved to the installer, while the key is still needed to record
  // how the hand-over went.
  const PrefetchInstallGeneration key = batch.generation();
  // Shared between copies of the completion, so that only the first call counts, whichever copy is
  // called.
  auto called = std::make_shared<std::atomic<bool>>(false);
  // Holds the pool weakly: an install still pending does not keep the pool alive, and a completion
  // that comes after its end does nothing.
  PrefetchInstallCompletion completion = [pool = weak_from_this(), key,
                                          called](Result<PrefetchInstallReport> result) {
    if (called->exchange(true)) return;
    if (std::shared_ptr<NativePrefetchPool> alive = pool.lock()) {
      alive->complete_install(key, std::move(result));
    }
  };
  // Called without the shared lock, because a completion that runs inside this call takes that
  // lock itself.
  const Status submitted = installer_->submit(std::move(batch), std::move(completion));
  {
    auto locked = shared_->lock();
    if (!locked) return;
    NativePrefetchState& state = **locked;
    if (!state.closed) {
      // A failed hand-over is the background's failure, not the runtime's.
      if (submitted) {
        state.coordinator.mark_background_install_submitted(key);
      } else {
        state.coordinator.fail_background_submission(key);
      }
    }
  }
  shared_->wake_all();
}

void NativePrefetchPool::complete_install(const PrefetchInstallGeneration& key,
                                          Result<PrefetchInstallReport> result) {
  PrefetchTransfers next;
  std::uint64_t limit = 1;
  {
    auto locked = shared_->lock();
    if (!locked) return;
    NativePrefetchState& state = **locked;
    // After a close, the report is dropped and nothing more is submitted.
    if (state.closed) return;
    if (!result) {
      // A failed install is charged to the background work only, so demands go on; a report the
      // coordinator rejects is terminal instead.
      state.coordinator.fail_background_install(key);
    } else {
      auto applied = state.coordinator.apply_background_install(std::move(*result));
      if (!applied) {
        keep_terminal(state, applied.error());
      } else {
        // Applying a report can bring out further transfers, which are submitted once the lock is
        // released.
        next = std::move(applied->transfers);
      }
    }
    limit = state.coordinator.scheduler().in_flight_limit();
  }
  if (Status submitted = submit(std::move(next), limit); !submitted) {
    shared_->record_terminal(std::move(submitted).error());
  }
  shared_->wake_all();
}

// ---- Runtime -----------------------------------------------------------------------------------

Result<NativePrefetchRuntime> NativePrefetchRuntime::with_installer(
    const RemoteReader& reader, PrefetchOptions options, std::uint64_t runtime_identity,
    std::shared_ptr<PrefetchInstallSubmitter> installer, PrefetchThreadStarter starter) {
  auto clock = std::make_shared<PlatformMonotonicClock>();
  auto coordinator = PrefetchCoordinator::create(std::move(options));
  if (!coordinator) return fail(std::move(coordinator).error());
  // Read before the coordinator is moved into the shared state.
  const std::uint64_t first_limit = coordinator->scheduler().in_flight_limit();
  auto shared = std::make_shared<NativePrefetchShared>(std::move(*coordinator));
  auto pool = NativePrefetchPool::create(NativePrefetchPool::Parts{
      .storage = reader.storage(),
      .key = reader.encryption_key(),
      .shared = shared,
      .clock = std::move(clock),
      .installer = std::move(installer),
      .runtime_identity = runtime_identity,
      .starter = std::move(starter),
  });
  NativePrefetchRuntime runtime(std::move(shared), std::move(pool));
  // The first workers start here, so a platform that can start none fails the construction and not
  // a later demand.
  if (Status started = runtime.pool_->ensure_workers(first_limit); !started) {
    (void)runtime.close();
    return fail(std::move(started).error());
  }
  return runtime;
}

NativePrefetchRuntime::~NativePrefetchRuntime() {
  // Closing here ends the workers even if the owner did not close; after an explicit close, this
  // finds nothing left to do.
  if (pool_) (void)close();
}

Result<NativePrefetchShared::Locked> NativePrefetchRuntime::guarded_start() {
  auto locked = shared_->lock();
  if (!locked) return fail(std::move(locked).error());
  // The terminal failure is tested first, so one kept before the close is still what callers get
  // afterwards.
  if ((*locked)->terminal) return fail(*(*locked)->terminal);
  if ((*locked)->closed) return fail(runtime_closed());
  return locked;
}

Status NativePrefetchRuntime::submit(PrefetchTransfers transfers, std::uint64_t limit) {
  Status submitted = pool_->submit(std::move(transfers), limit);
  // The coordinator has already given these transfers out, so a refusal is kept as terminal;
  // otherwise demands could wait for reads that no worker will do.
  if (!submitted) shared_->record_terminal(submitted.error());
  return submitted;
}

// Runs one coordinator call under the shared lock and submits its transfers after unlocking. An
// error of the call itself goes to the caller and is not kept as terminal. The callback is invoked
// at most once, which lets the callers move their arguments into it.
template <typename Call>
Status NativePrefetchRuntime::run_submitting(Call&& call) {
  PrefetchTransfers transfers;
  std::uint64_t limit = 1;
  {
    auto locked = guarded_start();
    if (!locked) return fail(std::move(locked).error());
    Result<PrefetchTransfers> produced = call((*locked)->coordinator);
    if (!produced) return fail(std::move(produced).error());
    transfers = std::move(*produced);
    limit = (*locked)->coordinator.scheduler().in_flight_limit();
  }
  return submit(std::move(transfers), limit);
}

Status NativePrefetchRuntime::begin_statement(StatementHint hint) {
  return run_submitting([&](PrefetchCoordinator& coordinator) {
    return coordinator.begin_statement(std::move(hint));
  });
}

Status NativePrefetchRuntime::refresh_residency(ResidencyUpdate residency) {
  auto locked = guarded_start();
  if (!locked) return fail(std::move(locked).error());
  // Yields no transfers, so nothing is submitted and the lock is held to the end.
  return (*locked)->coordinator.refresh_residency(std::move(residency));
}

Status NativePrefetchRuntime::bind_generation(PinnedRevisionRead pinned, std::set<Digest> resident,
                                              std::uint64_t local_budget_bytes) {
  return run_submitting([&](PrefetchCoordinator& coordinator) {
    return coordinator.bind_generation(std::move(pinned), std::move(resident), local_budget_bytes);
  });
}

Status NativePrefetchRuntime::observe_success(std::uint64_t index) {
  return run_submitting(
      [&](PrefetchCoordinator& coordinator) { return coordinator.observe_page(index, true); });
}

Status NativePrefetchRuntime::leave_foreground() {
  return run_submitting(
      [](PrefetchCoordinator& coordinator) { return coordinator.leave_foreground(); });
}

Status NativePrefetchRuntime::apply_demand_install(PrefetchInstallReport report,
                                                   bool leave_deferred) {
  return run_submitting([&](PrefetchCoordinator& coordinator) {
    return coordinator.apply_demand_install(std::move(report), leave_deferred);
  });
}

Status NativePrefetchRuntime::fail_resolution() {
  {
    auto locked = guarded_start();
    if (!locked) return fail(std::move(locked).error());
    (*locked)->coordinator.fail_resolution();
  }
  // Woken after unlocking, so that waiting demands can take the lock at once and look at the state
  // again.
  shared_->wake_all();
  return {};
}

Status NativePrefetchRuntime::enter_foreground() {
  {
    auto locked = guarded_start();
    if (!locked) return fail(std::move(locked).error());
    (*locked)->coordinator.enter_foreground();
  }
  shared_->wake_all();
  return {};
}

Status NativePrefetchRuntime::end_statement(std::optional<ResidencyUpdate> residency) {
  {
    auto locked = guarded_start();
    if (!locked) return fail(std::move(locked).error());
    // A failure returns from here without waking anyone.
    QM_TRY_STATUS((*locked)->coordinator.end_statement(std::move(residency)));
  }
  shared_->wake_all();
  return {};
}

namespace {

// Waits once, counted as a waiting demand while it sleeps.
Status wait_as_demand(NativePrefetchShared::Locked& locked) {
  // The count is changed under the lock that the wait gives up, so another thread sees it raised
  // exactly while this demand sleeps. It is lowered before the result is returned, also when the
  // wait fails.
  ++locked->waiting_demands;
  Status woken = locked.wait();
  --locked->waiting_demands;
  return woken;
}

}  // namespace

Result<SharedPage> NativePrefetchRuntime::demand(std::uint64_t index, const Digest& digest,
                                                 const RemoteReader& reader) {
  // Each round asks the coordinator anew and ends in one of three ways: the page is ready, there
  // is no room and the demand sleeps before another round, or a transfer is under way and its
  // result is awaited by token.
  for (;;) {
    auto locked = guarded_start();
    if (!locked) return fail(std::move(locked).error());
    auto step = (*locked)->coordinator.demand(index, digest);
    if (!step) return fail(std::move(step).error());

    if (auto* ready = std::get_if<DemandStep::Ready>(&step->value)) {
      SharedPage bytes = std::move(ready->bytes);
      // Released first because observe_success takes the same lock.
      locked->release();
      QM_TRY_STATUS(observe_success(index));
      return bytes;
    }

    if (std::holds_alternative<DemandStep::Full>(step->value)) {
      // Whatever frees room wakes this demand; it then asks the coordinator again.
      shared_->wake_all();
      QM_TRY_STATUS(wait_as_demand(*locked));
      if ((*locked)->terminal) return fail(*(*locked)->terminal);
      if ((*locked)->closed) return fail(runtime_closed());
      continue;
    }

    auto& waiting = std::get<DemandStep::Waiting>(step->value);
    const RequestToken token = waiting.token;
    // Kept beyond the transfer because a missing piece is reported with it.
    const PreparedPieceRead read = std::move(waiting.read);
    PrefetchTransfers transfers = std::move(waiting.transfers);
    const std::uint64_t limit = (*locked)->coordinator.scheduler().in_flight_limit();
    locked->release();
    QM_TRY_STATUS(submit(std::move(transfers), limit));

    std::optional<Result<PageBytes>> result;
    {
      auto again = shared_->lock();
      if (!again) return fail(std::move(again).error());
      for (;;) {
        NativePrefetchState& state = **again;
        // The result is looked for before any sleep, since the worker may have finished before the
        // lock was taken again. It also comes before the terminal check, so a page that arrived
        // ahead of a failure is still delivered.
        if (auto node = state.demand_results.extract(token); !node.empty()) {
          result = std::move(node.mapped());
          break;
        }
        if (state.terminal) return fail(*state.terminal);
        if (state.closed) return fail(runtime_closed());
        QM_TRY_STATUS(wait_as_demand(*again));
      }
    }
    if (!*result) {
      QuillmereRuntimeError error = std::move(*result).error();
      // Only a missing piece goes through the reader, which builds the error from the read; other
      // failures are returned as they are. None of them is made terminal here.
      if (error.kind() == ErrorKind::Missing) return fail(reader.raise_missing_piece(read, error));
      return fail(std::move(error));
    }
    // The success is reported before the page is returned, so a failure to do so replaces the
    // page.
    QM_TRY_STATUS(observe_success(index));
    return std::move(**result);
  }
}

Result<std::optional<PrefetchInstallGeneration>> NativePrefetchRuntime::install_generation() {
  auto locked = shared_->lock();
  if (!locked) return fail(std::move(locked).error());
  const NativePrefetchState& state = **locked;
  // No key exists without an installer, after a close, or before a generation is bound; the caller
  // gets an empty value and no error. A kept terminal failure does not matter here.
  if (state.closed || !pool_->has_installer()) return std::optional<PrefetchInstallGeneration>();
  const CacheGeneration* generation = state.coordinator.scheduler().generation();
  const std::optional<PinnedRevisionRead>& pinned = state.coordinator.pinned_read();
  if (generation == nullptr || !pinned) return std::optional<PrefetchInstallGeneration>();
  // All fields are read under one lock, so the key describes a single moment.
  return std::optional<PrefetchInstallGeneration>(
      PrefetchInstallGeneration{.base = pinned->revision(),
                                .runtime_identity = pool_->runtime_identity(),
                                .generation = generation->generation,
                                .install_sequence = state.coordinator.install_sequence()});
}

Result<bool> NativePrefetchRuntime::pinned_holds(std::uint64_t index, const Digest& digest) {
  auto locked = shared_->lock();
  if (!locked) return fail(std::move(locked).error());
  const std::optional<PinnedRevisionRead>& pinned = (*locked)->coordinator.pinned_read();
  if (!pinned || !pinned->piece_digests()) return false;
  const std::vector<Digest>& pieces = *pinned->piece_digests();
  // The bound is tested first: with 3 pieces, index 3 answers false without touching the list.
  return index < pieces.size() && pieces[index] == digest;
}

Result<std::optional<std::uint64_t>> NativePrefetchRuntime::resident_generation() {
  auto locked = shared_->lock();
  if (!locked) return fail(std::move(locked).error());
  const CacheGeneration* generation = (*locked)->coordinator.scheduler().generation();
  if ((*locked)->closed || generation == nullptr) return std::optional<std::uint64_t>();
  return generation->resident_generation;
}

Result<std::optional<ResidencyUpdate>> NativePrefetchRuntime::residency() {
  auto locked = shared_->lock();
  if (!locked) return fail(std::move(locked).error());
  const CacheGeneration* generation = (*locked)->coordinator.scheduler().generation();
  if ((*locked)->closed || generation == nullptr) return std::optional<ResidencyUpdate>();
  // The resident set is copied, so the caller can use it after the lock is released.
  return std::optional<ResidencyUpdate>(
      ResidencyUpdate{.base = generation->base,
                      .resident = generation->resident,
                      .generation = generation->resident_generation});
}

Result<PrefetchStatus> NativePrefetchRuntime::status() {
  // Takes the plain lock, so the status can still be read after a close or a terminal failure.
  auto locked = shared_->lock();
  if (!locked) return fail(std::move(locked).error());
  const PrefetchCoordinator& coordinator = (*locked)->coordinator;
  const SchedulerSnapshot snapshot = coordinator.snapshot();
  return PrefetchStatus{.in_flight_limit = snapshot.in_flight_limit,
                        .in_flight = snapshot.in_flight,
                        .queued = snapshot.queued,
                        .ready_pages = snapshot.ready_pages,
                        .ready_bytes = snapshot.ready_bytes,
                        .background_budget_bytes = coordinator.background_page_budget_bytes(),
                        .counters = snapshot.counters,
                        .state = coordinator.state_code()};
}

Status NativePrefetchRuntime::fail_demand_install() {
  {
    auto locked = shared_->lock();
    if (!locked) return fail(std::move(locked).error());
    NativePrefetchState& state = **locked;
    // Background work is stopped once: a call after a close or an earlier failure changes nothing
    // and still succeeds.
    if (!state.closed && !state.coordinator.closed() &&
        state.coordinator.background_state() != BackgroundState::Failed) {
      state.coordinator.stop_background(BackgroundState::Failed, true);
    }
  }
  shared_->wake_all();
  return {};
}

Status NativePrefetchRuntime::close() {
  Status closed;
  {
    auto locked = shared_->lock();
    if (!locked) {
      closed = fail(std::move(locked).error());
    } else if (!(*locked)->closed) {
      NativePrefetchState& state = **locked;
      // Set together with the clearing of undelivered results, so a woken demand finds no page and
      // returns the close error, or a terminal failure kept earlier. A second close skips this
      // block.
      state.closed = true;
      state.coordinator.close();
      state.demand_results.clear();
    }
  }
  shared_->wake_all();
  // Also with a poisoned lock: workers blocked on the channel would otherwise outlive the
  // connection.
  Status shut = pool_->shutdown();
  // When both steps fail, the lock's error is the one returned.
  if (!closed) return closed;
  return shut;
}

Result<std::uint64_t> NativePrefetchRuntime::waiting_demands() {
  auto locked = shared_->lock();
  if (!locked) return fail(std::move(locked).error());
  return (*locked)->waiting_demands;
}

void NativePrefetchRuntime::poison_coordination_lock_for_testing() { shared_->poison(); }

// Leaves the runtime open, so the next call with transfers to submit fails and makes that failure
// terminal.
void NativePrefetchRuntime::disconnect_workers_for_testing() { pool_->disconnect_sender(); }

}  // namespace quillmere
