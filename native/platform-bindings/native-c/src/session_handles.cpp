/*
 * Keeps the shared record of each open session, found by token in a registry, and decides which
 * calls may run on it. The slot lock guards the runtime, default connection and plan, while a
 * separate bookkeeping lock guards the closed and busy marks and the counts of connection calls.
 * Session calls pass through `lock_open_slot` or `lock_idle_slot`, a long operation through
 * `lease`, and connection calls through `try_admit_connection_call`, which touches the bookkeeping
 * alone. Leases and admissions undo their marks when dropped. Code that needs both locks takes the
 * slot lock first and never waits for it while holding the bookkeeping lock.
 */
#include "session_handles.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "lib.hpp"
#include "local_sync_refusal_texts.hpp"
#include "platform_thread.hpp"

namespace quillmere {

namespace {

// The slot, bookkeeping and default-connection mutexes all report under this one name, so a poison
// message does not tell which of them was hit.
constexpr std::string_view kLifecycleLock = "engine lifecycle";
// Counters are compared with this before they are raised, since an unsigned increment past it
// would wrap to 0 and make running calls look finished.
constexpr std::uint64_t kCounterLimit = std::numeric_limits<std::uint64_t>::max();

QuillmereRuntimeError session_closed() {
  return {ErrorKind::ContractViolation, "session handle is closed"};
}
QuillmereRuntimeError no_runtime() {
  return {ErrorKind::InternalFailure, "open engine has no session runtime"};
}
QuillmereRuntimeError recursive_entry() {
  return {ErrorKind::ContractViolation, "recursive Runtime Interface entry is refused"};
}
QuillmereRuntimeError recursive_observation() {
  return {ErrorKind::ContractViolation, "recursive observation from a storage callback is refused"};
}

}  // namespace

// An empty `leasing_thread` compares unequal to any thread. With thread 7 leasing, a call from 7
// gets the ContractViolation, while a call from 9 outside a callback gets SQLite's busy with codes
// 5 and 5; the same call from 9 inside a callback gets the ContractViolation too.
QuillmereRuntimeError active_local_operation(std::optional<std::uint64_t> leasing_thread,
                                             std::uint64_t thread) {
  constexpr std::string_view message = local_sync_refusal::kActiveLocalOperation;
  // The leaseholder, or a host callback running under some call, would wait for itself.
  if (leasing_thread == thread || CALLBACK_DEPTH != 0) {
    return {ErrorKind::ContractViolation, std::string(message)};
  }
  return {ErrorKind::Sqlite, std::string(message), SqliteDetail{5, 5}};
}

// ---- LockedSessionSlot --------------------------------------------------------------------------

LockedSessionSlot::LockedSessionSlot(AbiSession& session, PoisonableMutex::Guard guard)
    : session_(&session), slot_(&session.slot_), guard_(std::move(guard)) {}

bool LockedSessionSlot::closed() const {
  // Closed is only ever set, and set with the slot lock held, which this holds.
  PoisonableMutex::Guard bookkeeping = session_->bookkeeping_mutex_.lock_even_if_poisoned();
  return session_->bookkeeping_.closed;
}

// Takes the bookkeeping lock under the slot lock this object holds. Unlike `ensure_open`, it does
// not look at `closed`, and a poisoned bookkeeping lock is its first refusal.
Status LockedSessionSlot::active_local_operation() const {
  auto bookkeeping = session_->lock_bookkeeping();
  if (!bookkeeping) return std::unexpected(std::move(bookkeeping).error());
  return busy_refusal();
}

Status LockedSessionSlot::busy_refusal() const {
  if (!session_->bookkeeping_.busy) return {};
  // The qualification is needed: inside this class the bare name finds the member function, which
  // takes no arguments and would lock the bookkeeping again.
  return std::unexpected(quillmere::active_local_operation(session_->bookkeeping_.leasing_thread,
                                                           current_thread_identity()));
}

Status LockedSessionSlot::ensure_open() const {
  // Taken even if poisoned: a closed session is refused as closed whatever its bookkeeping holds.
  PoisonableMutex::Guard bookkeeping = session_->bookkeeping_mutex_.lock_even_if_poisoned();
  if (session_->bookkeeping_.closed) return std::unexpected(session_closed());
  if (bookkeeping.poisoned()) {
    return fail(ErrorKind::InternalFailure, "{} lock is poisoned", kLifecycleLock);
  }
  return {};
}

// The parts go back to the caller rather than being destroyed here, so closing the connection and
// runtime need not happen under the slot lock. Dropping them destroys the default connection
// first, then this reference to the runtime, then the attachment. A lease or running call may
// still hold a runtime reference, which then outlives the parts.
ClosedSlotParts LockedSessionSlot::mark_closed() {
  ClosedSlotParts parts{std::move(slot_->exchange_attachment), std::move(slot_->runtime),
                        std::move(slot_->default_connection)};
  // A moved-from optional still counts as holding a value, so each one must be reset for the slot
  // to read as empty. The moved-from `runtime` pointer is already null.
  slot_->exchange_attachment.reset();
  slot_->default_connection.reset();
  slot_->default_plan.reset();
  PoisonableMutex::Guard bookkeeping = session_->bookkeeping_mutex_.lock_even_if_poisoned();
  // Set only after the slot is emptied, but within the same hold of the slot lock, so no other
  // holder of that lock sees an emptied slot still marked open. Waiters in `lock_idle_slot` wake
  // and answer that the session is closed.
  session_->bookkeeping_.closed = true;
  session_->changed_.notify_all();
  return parts;
}

// ---- AbiSession ---------------------------------------------------------------------------------

std::shared_ptr<AbiSession> AbiSession::create(
    std::unique_ptr<QuillmereSessionRuntime> runtime, bool auto_sync_enabled,
    std::optional<DefaultConnectionPlan> plan, std::optional<ExchangeAttachment> exchange_attachment) {
  // The constructor is private, so `std::make_shared` cannot reach it. The record must be owned by
  // a shared pointer from the start, because leases and admissions call `shared_from_this`.
  return std::shared_ptr<AbiSession>(new AbiSession(std::move(runtime), auto_sync_enabled,
                                                    std::move(plan), std::move(exchange_attachment)));
}

AbiSession::AbiSession(std::unique_ptr<QuillmereSessionRuntime> runtime, bool auto_sync_enabled,
                       std::optional<DefaultConnectionPlan> plan,
                       std::optional<ExchangeAttachment> exchange_attachment)
    : scheduler_(auto_sync_enabled) {
  slot_.exchange_attachment = std::move(exchange_attachment);
  slot_.default_plan = std::move(plan);
  // Has to be read before the next line moves the runtime away. A null runtime gives false, and
  // later calls then report the missing runtime.
  slot_.exact_revision = runtime != nullptr && runtime->exact_revision();
  slot_.runtime = std::move(runtime);
}

// Turns a poisoned lock into an error. The paths that clean up or close use
// `lock_even_if_poisoned` instead, because they must make their change regardless.
Result<PoisonableMutex::Guard> AbiSession::lock_bookkeeping() {
  return bookkeeping_mutex_.lock(kLifecycleLock);
}

// The wait lets go of the bookkeeping lock and takes it again before returning, so `waiters`
// changes only under that lock. A wake-up may be spurious or concern another change, so the caller
// must test its condition again.
bool AbiSession::wait_for_change(PoisonableMutex::Guard& guard) {
  ++bookkeeping_.waiters;
  changed_.wait(guard.native());
  --bookkeeping_.waiters;
  return !guard.poisoned();
}

// The bookkeeping lock must be held. Finding an entry is enough, without reading its count,
// because `end_admission` erases an entry when its count reaches 0.
bool AbiSession::is_caller(std::uint64_t thread) const {
  return std::ranges::any_of(bookkeeping_.callers,
                             [thread](const Caller& caller) { return caller.thread == thread; });
}

Result<LockedSessionSlot> AbiSession::lock_for_observation() {
  if (CALLBACK_DEPTH != 0) {
    // Two layers come back: an error for a poisoned lock, and an empty optional when the lock is
    // held already, by this thread or another.
    auto guard = slot_mutex_.try_lock(kLifecycleLock);
    if (!guard) return std::unexpected(std::move(guard).error());
    if (!*guard) return std::unexpected(recursive_observation());
    return LockedSessionSlot(*this, std::move(**guard));
  }
  // Blocking on a lock this thread holds would never end.
  if (slot_mutex_.held_by_current_thread()) return std::unexpected(recursive_entry());
  auto guard = slot_mutex_.lock(kLifecycleLock);
  if (!guard) return std::unexpected(std::move(guard).error());
  return LockedSessionSlot(*this, std::move(*guard));
}

Status AbiSession::ensure_open() {
  auto bookkeeping = lock_bookkeeping();
  if (!bookkeeping) return std::unexpected(std::move(bookkeeping).error());
  if (bookkeeping_.closed) return std::unexpected(session_closed());
  return {};
}

// Consults neither the closed mark nor the busy mark, so a commit is recorded even while a lease
// is out.
Status AbiSession::notify_local_commit() {
  return with_auto_sync([](AutoSyncScheduler& scheduler) { scheduler.notify_local_commit(); });
}

// Refuses at once where `lock_idle_slot` would wait. The bookkeeping lock is dropped before
// returning, so a lease may mark the session busy right afterwards; it still has to wait for the
// slot lock returned here before it can read the runtime.
Result<LockedSessionSlot> AbiSession::lock_open_slot() {
  auto locked = lock_for_observation();
  if (!locked) return std::unexpected(std::move(locked).error());
  {
    auto bookkeeping = lock_bookkeeping();
    if (!bookkeeping) return std::unexpected(std::move(bookkeeping).error());
    if (bookkeeping_.closed) return std::unexpected(session_closed());
    if (bookkeeping_.busy) {
      return std::unexpected(quillmere::active_local_operation(bookkeeping_.leasing_thread,
                                                               current_thread_identity()));
    }
  }
  if (!slot_.runtime) return std::unexpected(no_runtime());
  return locked;
}

// Alternates between waiting without the slot lock and checking again with it. If thread 7 leases
// and thread 9 calls, 9 sleeps until `end_lease` wakes it, finds the session idle, takes the slot
// lock and looks once more. If another lease slipped in between, 9 gives the slot lock back and
// waits again.
Result<LockedSessionSlot> AbiSession::lock_idle_slot() {
  const std::uint64_t thread = current_thread_identity();
  const bool in_callback = CALLBACK_DEPTH != 0;
  // Checked under the bookkeeping lock alone, which is never held while the slot lock is waited
  // for; a lease that began between the two looks is waited out from the top.
  auto admissible = [&]() -> Status {
    auto bookkeeping = lock_bookkeeping();
    if (!bookkeeping) return std::unexpected(std::move(bookkeeping).error());
    while (true) {
      // Tested before `busy` on each pass, so a thread woken by a close gets the closed refusal.
      if (bookkeeping_.closed) return std::unexpected(session_closed());
      if (!bookkeeping_.busy) break;
      if (in_callback) return std::unexpected(recursive_observation());
      if (bookkeeping_.leasing_thread == thread) {
        return fail(ErrorKind::ContractViolation, "{}", local_sync_refusal::kActiveLocalOperation);
      }
      // The lease waits for this thread's own connection call.
      if (is_caller(thread)) {
        // The leaseholder's thread and callbacks were answered above, so the error made here is
        // SQLite's retryable busy.
        return std::unexpected(
            quillmere::active_local_operation(bookkeeping_.leasing_thread, thread));
      }
      if (!wait_for_change(*bookkeeping)) {
        return fail(ErrorKind::InternalFailure, "{} lock is poisoned", kLifecycleLock);
      }
    }
    // A callback under a connection call would wait for the call that runs it.
    if (in_callback && bookkeeping_.active_connection_calls != 0) {
      return std::unexpected(recursive_observation());
    }
    return {};
  };
  while (true) {
    QM_TRY_STATUS(admissible());
    auto locked = lock_for_observation();
    if (!locked) return std::unexpected(std::move(locked).error());
    {
      auto bookkeeping = lock_bookkeeping();
      if (!bookkeeping) return std::unexpected(std::move(bookkeeping).error());
      const bool settled = bookkeeping_.closed || bookkeeping_.busy ||
                           (in_callback && bookkeeping_.active_connection_calls != 0);
      // Leaving the loop body releases the bookkeeping lock and then the slot lock, so the next
      // `admissible` never sleeps while holding the slot lock that the lease itself may need.
      if (settled) continue;  // answered, or waited out, by the next round of checks
    }
    if (!slot_.runtime) return std::unexpected(no_runtime());
    return locked;
  }
}

// Marks the session busy first and only then takes the slot lock, so that the bookkeeping lock is
// not held during that wait. From the mark onwards every refusal has to call `end_lease`, or the
// session would stay busy with no lease to clear it. Session calls that took their runtime
// reference earlier may still be running when the lease is granted.
Result<SessionLease> AbiSession::lease() {
  const std::uint64_t thread = current_thread_identity();
  step_counts::Attempt counted(step_counts::lease_step());
  {
    auto bookkeeping = lock_bookkeeping();
    if (!bookkeeping) return std::unexpected(std::move(bookkeeping).error());
    if (bookkeeping_.closed) return std::unexpected(session_closed());
    if (bookkeeping_.busy) {
      return std::unexpected(quillmere::active_local_operation(bookkeeping_.leasing_thread, thread));
    }
    // The lease's steps would wait at the gate for the caller's own connection call, and a holder
    // of the slot lock would wait for itself below.
    if (is_caller(thread) || slot_mutex_.held_by_current_thread()) {
      return std::unexpected(recursive_entry());
    }
    bookkeeping_.busy = true;
    bookkeeping_.leasing_thread = thread;
    changed_.notify_all();
  }
  counted.drained();
  auto locked = lock_for_observation();
  if (!locked) {
    end_lease();
    return std::unexpected(std::move(locked).error());
  }
  // A close that checked for a lease before this one began may have closed the slot meanwhile.
  if (locked->closed()) {
    locked->release();
    end_lease();
    return std::unexpected(session_closed());
  }
  // Copied under the slot lock, so the lease keeps the runtime alive even if the slot's own
  // pointer is later moved out.
  std::shared_ptr<QuillmereSessionRuntime> runtime = slot_.runtime;
  locked->release();
  if (!runtime) {
    end_lease();
    return std::unexpected(no_runtime());
  }
  counted.succeeded();
  return SessionLease(shared_from_this(), std::move(runtime));
}

// Takes the lock even if poisoned because it also runs from a destructor, which cannot report a
// failure. Were the mark left in place, waiting threads would not be woken.
void AbiSession::end_lease() {
  PoisonableMutex::Guard bookkeeping = bookkeeping_mutex_.lock_even_if_poisoned();
  bookkeeping_.busy = false;
  bookkeeping_.leasing_thread.reset();
  changed_.notify_all();
}

Result<PoisonableMutex::Guard> AbiSession::lock_default_connection_calls() {
  // Blocking on a lock this thread holds would never end.
  if (default_connection_mutex_.held_by_current_thread()) return std::unexpected(recursive_entry());
  return default_connection_mutex_.lock(kLifecycleLock);
}

// Three outcomes: an error, an empty optional for a closed session with `closed_ok`, or an
// admission. `busy` is deliberately not tested. Two nested calls on thread 7 share one entry with
// count 2 and raise the total to 2; ending one leaves 1 and 1, and ending the other erases the
// entry and leaves 0.
Result<std::optional<ConnectionCallAdmission>> AbiSession::try_admit_connection_call(
    bool closed_ok) {
  const std::uint64_t thread = current_thread_identity();
  auto bookkeeping = lock_bookkeeping();
  if (!bookkeeping) return std::unexpected(std::move(bookkeeping).error());
  if (bookkeeping_.closed) {
    if (closed_ok) return std::optional<ConnectionCallAdmission>();
    return std::unexpected(session_closed());
  }
  // Both limits are checked before either count changes, so a refusal leaves the total equal to
  // the sum of the callers' counts.
  if (bookkeeping_.active_connection_calls == kCounterLimit) {
    return fail(ErrorKind::InternalFailure, "active connection-call counter overflowed");
  }
  auto caller = std::ranges::find(bookkeeping_.callers, thread, &Caller::thread);
  if (caller != bookkeeping_.callers.end() && caller->count == kCounterLimit) {
    return fail(ErrorKind::InternalFailure, "caller connection-call counter overflowed");
  }
  if (caller == bookkeeping_.callers.end()) {
    bookkeeping_.callers.push_back(Caller{thread, 1});
  } else {
    ++caller->count;
  }
  ++bookkeeping_.active_connection_calls;
  return std::optional<ConnectionCallAdmission>(
      ConnectionCallAdmission(shared_from_this(), thread));
}

// `thread` is the one recorded at admission, which need not be the current one. All checks come
// before the first decrement, so a failure changes nothing. No waiter is notified, because the
// wait in `lock_idle_slot` depends only on `closed` and `busy`.
Status AbiSession::end_admission(std::uint64_t thread) {
  PoisonableMutex::Guard bookkeeping = bookkeeping_mutex_.lock_even_if_poisoned();
  if (bookkeeping_.active_connection_calls == 0) {
    return fail(ErrorKind::InternalFailure, "connection-call admission counter underflowed");
  }
  auto caller = std::ranges::find(bookkeeping_.callers, thread, &Caller::thread);
  if (caller == bookkeeping_.callers.end()) {
    return fail(ErrorKind::InternalFailure, "connection-call caller admission was not registered");
  }
  if (caller->count == 0) {
    return fail(ErrorKind::InternalFailure, "connection-call caller counter underflowed");
  }
  --bookkeeping_.active_connection_calls;
  if (--caller->count == 0) bookkeeping_.callers.erase(caller);
  return {};
}

// ---- SessionLease and ConnectionCallAdmission ---------------------------------------------------

SessionLease::~SessionLease() {
  // Moving a lease empties both pointers, so only its last holder clears the busy mark. This runs
  // before the members are destroyed, so the runtime reference is dropped after the session is
  // free again.
  if (session_ && runtime_) session_->end_lease();
}

Result<QuillmereSessionRuntime*> SessionLease::runtime_mut() {
  if (!runtime_) return fail(ErrorKind::InternalFailure, "session-runtime lease is empty");
  return runtime_.get();
}

Status ConnectionCallAdmission::end() {
  if (!session_) return {};
  // Giving up `session_` first makes a repeated call, such as the destructor's after an explicit
  // end, a no-op even if this one fails. The local reference keeps the record alive until its
  // bookkeeping is updated.
  std::shared_ptr<AbiSession> session = std::move(session_);
  session_.reset();
  return session->end_admission(thread_);
}

// ---- Registry and calls by token ----------------------------------------------------------------

SessionRegistry& session_registry() {
  // Held by a pointer that is never deleted, so no destructor runs at process exit while another
  // thread may still look up a token. Sessions still registered then are not closed by the
  // registry.
  static SessionRegistry* const registry = new SessionRegistry(kSessionRegistryNames);
  return *registry;
}

Result<std::shared_ptr<AbiSession>> lookup_session(std::uint64_t token) {
  return session_registry().lookup(token);
}

Result<std::uint64_t> insert_session_with_attachment(
    std::unique_ptr<QuillmereSessionRuntime> runtime, DefaultConnectionPlan plan,
    std::optional<ExchangeAttachment> exchange_attachment) {
  // Only a session that follows a remote's head syncs by itself.
  const bool bound = exchange_attachment.has_value() && runtime != nullptr &&
                     !runtime->exact_revision();
  return session_registry().insert(AbiSession::create(std::move(runtime), bound, std::move(plan),
                                                      std::move(exchange_attachment)));
}

Result<SessionLease> lease_session(std::uint64_t token) {
  auto session = lookup_session(token);
  if (!session) return std::unexpected(std::move(session).error());
  // The lease keeps its own reference to the record, so it stays valid after this lookup's
  // reference is gone.
  return (*session)->lease();
}

Result<std::optional<ConnectionCallAdmission>> try_admit_connection_call(std::uint64_t token,
                                                                         bool closed_ok) {
  auto session = lookup_session(token);
  if (!session) return std::unexpected(std::move(session).error());
  // `closed_ok` excuses only a closed session that is still registered; a token that fails the
  // lookup above is an error either way.
  return (*session)->try_admit_connection_call(closed_ok);
}

Status ensure_session_open(std::uint64_t token) {
  auto session = lookup_session(token);
  if (!session) return std::unexpected(std::move(session).error());
  // The answer holds only for the moment of the check, since no lock is kept and a close may
  // follow at once.
  return (*session)->ensure_open();
}

// The lookup takes the registry lock, which comes before the slot lock in the lock order, so code
// holding a slot lock must call the session's `notify_local_commit` directly.
Status notify_auto_sync_commit(std::uint64_t token) {
  auto session = lookup_session(token);
  if (!session) return std::unexpected(std::move(session).error());
  return (*session)->notify_local_commit();
}

}  // namespace quillmere
