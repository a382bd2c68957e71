// The runtime interface's record of one open session (`AbiSession`) and the rules that admit calls
// on it. Three kinds of access exist:
// - an ordinary session call (`with_session`, `with_session_mut`, `with_idle_session`) checks the
//   session under the slot lock and runs on the session runtime after letting go of it;
// - a long local operation (a rebase or resync preparation, an automatic pull) marks the session
//   busy with a `SessionLease` for its whole duration, so that other session calls are refused (or
//   wait) instead of starting a local operation of their own between its steps;
// - a call on a connection, the session's default one included, registers a
//   `ConnectionCallAdmission`, which a lease neither waits for nor refuses: each step of the lease
//   takes the runtime's admission gate, which holds new calls back for that step alone (for at
//   most its bound) and lets the calls of a connection inside a transaction through.
//
// Every wait for the connections happens at the runtime's gate, and no lock that another
// connection's call needs is held across one: the slot lock ("engine lifecycle lock") guards the
// slot's fields and is held only to read or change them; the default connection's calls run one
// at a time under a lock of their own, as a connection handle's do under its lifecycle lock; the
// admission bookkeeping (closed, busy, the leasing thread, the active connection calls and their
// callers) lives under a lock that is only ever held briefly and never while waiting for anything
// but its own condition. Closed is set with the slot and bookkeeping locks held, so it reads
// soundly under either. Every lock reports "engine lifecycle lock is poisoned" once an exception
// unwound through a holder.
//
// Lock order: the `SESSIONS` registry, the default-connection lock, the slot lock, the
// `CONNECTIONS` registry, a connection's lifecycle lock; the bookkeeping lock and the
// automatic-sync state and outcome locks (never together) are taken last and nothing is taken
// under them. A lookup releases the registry lock before the slot lock is taken.
//
// Re-entry. `CALLBACK_DEPTH` is non-zero while the thread runs a host storage callback; such a
// thread never blocks on the slot lock (it only tries it) and is refused where it would wait for a
// lease. A thread that already holds the slot lock or the lease, or is inside a connection call of
// the session, is refused where it would wait for itself. The busy refusal ("session handle has an
// active local operation") is SQLite's busy (status 20, codes 5 and 5) for other threads, which
// may retry once the operation ends, and a ContractViolation for the leaseholder's own thread and
// inside a host callback, where waiting could never end.
//
// Any thread may call; no wait here has a time-out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "auto_sync.hpp"
#include "auto_sync_outcome.hpp"
#include "error.hpp"
#include "exchange_handles.hpp"
#include "owner_connection.hpp"
#include "owner_session.hpp"
#include "poisonable_mutex.hpp"
#include "runtime_records.hpp"
#include "step_counts.hpp"
#include "token_registry.hpp"

namespace quillmere {

class AbiSession;

// What a session keeps for opening its default connection later, fixed at open.
struct DefaultConnectionPlan {
  // None for the rollback profile, a pinned session or attachment options without limits.
  std::optional<CheckpointOptions> checkpoint;
  // The host's prefetch record as given, parsed again whenever a connection opens from the plan.
  std::optional<PrefetchOptionsV1> prefetch_options;
  bool wal_validation = true;
  bool open_attempted = false;
};

// Everything behind the slot lock.
struct SessionSlot {
  // A sparse session's hold on its exchange; declared first so that it is given back only after
  // the runtime, which reads through the exchange's storage, has gone.
  std::optional<ExchangeAttachment> exchange_attachment;
  // Present while the session is open; a running call or lease holds a reference of its own.
  std::shared_ptr<QuillmereSessionRuntime> runtime;
  // The session's own connection, once a session-level SQL call opened it.
  std::optional<SqliteSessionRuntime> default_connection;
  // None once the session is closed.
  std::optional<DefaultConnectionPlan> default_plan;
  // Copied from the runtime when the record is created.
  bool exact_revision = false;
};

// What a closing session takes out of its slot; dropping it closes what it holds.
struct ClosedSlotParts {
  std::optional<ExchangeAttachment> exchange_attachment;
  std::shared_ptr<QuillmereSessionRuntime> runtime;
  std::optional<SqliteSessionRuntime> default_connection;
};

// The slot lock held, as every status-like call takes it.
class LockedSessionSlot {
 public:
  SessionSlot& slot() { return *slot_; }

  bool closed() const;
  // The busy refusal when a lease is out, else nothing.
  Status active_local_operation() const;
  // A call's refusals in one look at the bookkeeping: "session handle is closed" first, then the
  // poisoned bookkeeping lock; nothing for an open session, leased or not.
  Status ensure_open() const;
  // Closes the slot for good: takes the runtime and the default connection out, marks the
  // session closed and wakes every waiter. The caller has refused a busy session.
  ClosedSlotParts mark_closed();

  // Unlocks early.
  void release() { guard_.release(); }

 private:
  // The busy refusal when a lease is out, else nothing; the bookkeeping lock is held.
  Status busy_refusal() const;
  friend class AbiSession;
  LockedSessionSlot(AbiSession& session, PoisonableMutex::Guard guard);

  AbiSession* session_;
  SessionSlot* slot_;
  PoisonableMutex::Guard guard_;
};

// The session marked busy for a long local operation, with a reference to its runtime. At most one
// exists per session; dropping it clears the mark and wakes every waiter.
class SessionLease {
 public:
  SessionLease(SessionLease&&) noexcept = default;
  SessionLease& operator=(SessionLease&&) = delete;
  SessionLease(const SessionLease&) = delete;
  ~SessionLease();

  // InternalFailure "session-runtime lease is empty" for a lease without its runtime.
  Result<QuillmereSessionRuntime*> runtime_mut();

 private:
  friend class AbiSession;
  SessionLease(std::shared_ptr<AbiSession> session,
               std::shared_ptr<QuillmereSessionRuntime> runtime)
      : session_(std::move(session)), runtime_(std::move(runtime)) {}

  std::shared_ptr<AbiSession> session_;
  std::shared_ptr<QuillmereSessionRuntime> runtime_;
  [[no_unique_address]] step_counts::Hold counted_hold_;
};

// One admitted connection call; ending it (at the latest when it is dropped, on the admitted
// thread) unregisters it.
class ConnectionCallAdmission {
 public:
  ConnectionCallAdmission(ConnectionCallAdmission&& other) noexcept
      : session_(std::move(other.session_)), thread_(other.thread_) {}
  ConnectionCallAdmission& operator=(ConnectionCallAdmission&&) = delete;
  ConnectionCallAdmission(const ConnectionCallAdmission&) = delete;
  ~ConnectionCallAdmission() { (void)end(); }

  // Unregisters now. Broken bookkeeping is an InternalFailure: "connection-call admission counter
  // underflowed", "connection-call caller admission was not registered", "connection-call caller
  // counter underflowed". A second end does nothing.
  Status end();

 private:
  friend class AbiSession;
  ConnectionCallAdmission(std::shared_ptr<AbiSession> session, std::uint64_t thread)
      : session_(std::move(session)), thread_(thread) {}

  std::shared_ptr<AbiSession> session_;
  std::uint64_t thread_;
};

class AbiSession : public std::enable_shared_from_this<AbiSession> {
 public:
  // An open, unleased session over `runtime`; its automatic sync is enabled when it may sync
  // with a remote.
  static std::shared_ptr<AbiSession> create(
      std::unique_ptr<QuillmereSessionRuntime> runtime, bool auto_sync_enabled,
      std::optional<DefaultConnectionPlan> plan = {},
      std::optional<ExchangeAttachment> exchange_attachment = std::nullopt);

  AbiSession(const AbiSession&) = delete;
  AbiSession& operator=(const AbiSession&) = delete;

  // Marks the session busy for a long local operation. Refusals: "engine lifecycle lock is
  // poisoned"; "session handle is closed"; the busy refusal; "recursive Runtime Interface entry
  // is refused" from a thread inside a connection call of this session or holding its slot lock;
  // "recursive observation from a storage callback is refused" when the slot lock is held
  // elsewhere; "open engine has no session runtime". Waits only for the slot lock. A refused
  // lease leaves the session unleased.
  Result<SessionLease> lease();

  // Admits a call on a connection of this session, leased or not: the runtime's gate holds it
  // back while a step runs. With `closed_ok` a closed session gives nothing. InternalFailure
  // "active connection-call counter overflowed", "caller connection-call counter overflowed".
  // Never takes the slot lock.
  Result<std::optional<ConnectionCallAdmission>> try_admit_connection_call(bool closed_ok);

  // The lock the default connection's calls run under, one at a time.
  Result<PoisonableMutex::Guard> lock_default_connection_calls();

  // Checks the session under the slot lock and runs `operation` on the runtime once it is
  // released, then the initialization-commit observation. Refuses a closed or leased session at
  // once. The operation's error wins over the observation's. `operation` takes
  // `const QuillmereSessionRuntime&` (with_session) or `QuillmereSessionRuntime&`
  // (with_session_mut) and answers a Status or a Result.
  template <typename Operation>
  auto with_session(Operation&& operation);
  template <typename Operation>
  auto with_session_mut(Operation&& operation);
  // As with_session_mut, but waits while another thread holds a lease. Inside a host storage
  // callback it refuses a leased session, or connection calls still running, with "recursive
  // observation from a storage callback is refused"; the leaseholder's own thread gets the
  // ContractViolation "session handle has an active local operation", a thread inside a
  // connection call of the session the busy refusal.
  template <typename Operation>
  auto with_idle_session(Operation&& operation);

  // Only that the session is open: "session handle is closed". Never waits for a session call.
  Status ensure_open();

  // The slot lock: blocking, but refused with "recursive Runtime Interface entry is refused" on
  // the thread that holds it already; inside a host storage callback only tried, refused with
  // "recursive observation from a storage callback is refused" when held by any thread.
  Result<LockedSessionSlot> lock_for_observation();

  // Records one local commit with the session's scheduler under the automatic-sync lock alone
  // (InternalFailure "automatic-sync state lock is poisoned"). What the initialization-commit
  // observation calls while the slot or a lifecycle lock is held.
  Status notify_local_commit();

  // Runs `body(scheduler)` under the automatic-sync lock ("automatic-sync state lock is
  // poisoned").
  template <typename Body>
  auto with_auto_sync(Body&& body) -> Result<std::invoke_result_t<Body&, AutoSyncScheduler&>>;
  // Runs `body(last_outcome)` under the automatic-sync outcome lock ("automatic-sync outcome lock
  // is poisoned"); never taken together with the automatic-sync state lock.
  template <typename Body>
  auto with_auto_sync_outcome(Body&& body)
      -> Result<std::invoke_result_t<Body&, LastAutoSyncOutcome&>>;

 private:
  friend class LockedSessionSlot;
  friend class SessionLease;
  friend class ConnectionCallAdmission;
  friend struct AbiSessionProbe;  // tests read the bookkeeping

  // Counts of one thread inside admitted connection calls.
  struct Caller {
    std::uint64_t thread = 0;
    std::uint64_t count = 0;
  };
  // Guarded by `bookkeeping_mutex_`.
  struct Bookkeeping {
    bool closed = false;  // also written only with the slot lock held
    bool busy = false;
    std::optional<std::uint64_t> leasing_thread;
    std::uint64_t active_connection_calls = 0;
    std::vector<Caller> callers;  // few entries, in order of arrival
    std::uint64_t waiters = 0;    // threads waiting on `changed_`
  };

  AbiSession(std::unique_ptr<QuillmereSessionRuntime> runtime, bool auto_sync_enabled,
             std::optional<DefaultConnectionPlan> plan,
             std::optional<ExchangeAttachment> exchange_attachment);

  Result<PoisonableMutex::Guard> lock_bookkeeping();
  // Waits on `changed_` under `guard`; false when the lock was poisoned meanwhile.
  bool wait_for_change(PoisonableMutex::Guard& guard);
  bool is_caller(std::uint64_t thread) const;
  // Clears the busy mark of a lease that ended or could not be completed.
  void end_lease();
  Status end_admission(std::uint64_t thread);

  // The slot lock held, the session open and unleased, the runtime present.
  Result<LockedSessionSlot> lock_open_slot();
  Result<LockedSessionSlot> lock_idle_slot();
  // Takes a reference to the runtime and lets go of the slot lock, then answers the operation's
  // result and the observation's.
  template <typename Operation, typename Runtime>
  auto run_observed(LockedSessionSlot& locked, Operation& operation);

  PoisonableMutex default_connection_mutex_;  // held by each call on the default connection

  PoisonableMutex slot_mutex_;
  SessionSlot slot_;  // guarded by `slot_mutex_`

  PoisonableMutex bookkeeping_mutex_;
  std::condition_variable_any changed_;
  Bookkeeping bookkeeping_;

  PoisonableMutex auto_sync_mutex_;
  AutoSyncScheduler scheduler_;  // guarded by `auto_sync_mutex_`

  PoisonableMutex auto_sync_outcome_mutex_;
  LastAutoSyncOutcome last_outcome_;  // guarded by `auto_sync_outcome_mutex_`
};

// The busy refusal as seen from `thread`.
QuillmereRuntimeError active_local_operation(std::optional<std::uint64_t> leasing_thread,
                                             std::uint64_t thread);

// ---- The session registry and the calls by token ----------------------------------------------

using SessionRegistry = TokenRegistry<std::shared_ptr<AbiSession>>;

// `SESSIONS`: created on first use and never destroyed.
SessionRegistry& session_registry();

// "session handle must be nonzero", "session handle is invalid or released", "engine registry lock
// is poisoned".
Result<std::shared_ptr<AbiSession>> lookup_session(std::uint64_t token);

// Registers a freshly opened session with the plan of its default connection and, for a sparse
// session, its exchange attachment; its token. Its automatic sync is bound to the remote when it
// has an attachment and is not pinned at an exact revision. On a refusal ("engine token space is
// exhausted", "engine registry lock is poisoned", "session handle collision") the new entry is
// dropped, which closes the runtime and then gives the attachment back.
Result<std::uint64_t> insert_session_with_attachment(
    std::unique_ptr<QuillmereSessionRuntime> runtime, DefaultConnectionPlan plan,
    std::optional<ExchangeAttachment> exchange_attachment = std::nullopt);

Result<SessionLease> lease_session(std::uint64_t token);
Result<std::optional<ConnectionCallAdmission>> try_admit_connection_call(std::uint64_t token,
                                                                         bool closed_ok);
Status ensure_session_open(std::uint64_t token);

// with_session, with_session_mut and with_idle_session on the session named by `token`; the
// lookup's refusals first.
template <typename Operation>
auto with_session(std::uint64_t token, Operation&& operation);
template <typename Operation>
auto with_session_mut(std::uint64_t token, Operation&& operation);
template <typename Operation>
auto with_idle_session(std::uint64_t token, Operation&& operation);

// Records one local commit of the session named by `token`: the notification an SQL call sends
// after it has released every other lock. Fails as `lookup_session` does, or with
// "automatic-sync state lock is poisoned". Neither runs nor waits for a sync.
Status notify_auto_sync_commit(std::uint64_t token);

// ---- Templates ----------------------------------------------------------------------------------

template <typename Body>
auto AbiSession::with_auto_sync(Body&& body)
    -> Result<std::invoke_result_t<Body&, AutoSyncScheduler&>> {
  auto guard = auto_sync_mutex_.lock("automatic-sync state");
  if (!guard) return std::unexpected(std::move(guard).error());
  if constexpr (std::is_void_v<std::invoke_result_t<Body&, AutoSyncScheduler&>>) {
    std::invoke(body, scheduler_);
    return {};
  } else {
    return std::invoke(body, scheduler_);
  }
}

template <typename Body>
auto AbiSession::with_auto_sync_outcome(Body&& body)
    -> Result<std::invoke_result_t<Body&, LastAutoSyncOutcome&>> {
  auto guard = auto_sync_outcome_mutex_.lock("automatic-sync outcome");
  if (!guard) return std::unexpected(std::move(guard).error());
  if constexpr (std::is_void_v<std::invoke_result_t<Body&, LastAutoSyncOutcome&>>) {
    std::invoke(body, last_outcome_);
    return {};
  } else {
    return std::invoke(body, last_outcome_);
  }
}

template <typename Operation, typename Runtime>
auto AbiSession::run_observed(LockedSessionSlot& locked, Operation& operation) {
  // The operation may wait at the runtime's gate, where a default-connection call that needs the
  // slot lock may be what it waits for.
  const std::shared_ptr<QuillmereSessionRuntime> held = locked.slot().runtime;
  locked.release();
  Runtime& runtime = *held;
  auto result = std::invoke(operation, runtime);
  // The notification goes to this record under the automatic-sync lock alone: looking the token
  // up in SESSIONS here would take the registry lock under the slot lock, the reverse of a
  // release's order, and deadlock against a release of this session.
  Status observed = {};
  if (const auto& observation = runtime.initialization_observation()) {
    observed = owner::observe_initialization_commit(*observation,
                                                    [this] { return notify_local_commit(); });
  }
  if (result && !observed) return decltype(result)(std::unexpected(std::move(observed).error()));
  return result;
}

template <typename Operation>
auto AbiSession::with_session(Operation&& operation) {
  using Value = std::invoke_result_t<Operation&, const QuillmereSessionRuntime&>;
  auto locked = lock_open_slot();
  if (!locked) return Value(std::unexpected(std::move(locked).error()));
  return run_observed<Operation, const QuillmereSessionRuntime>(*locked, operation);
}

template <typename Operation>
auto AbiSession::with_session_mut(Operation&& operation) {
  using Value = std::invoke_result_t<Operation&, QuillmereSessionRuntime&>;
  auto locked = lock_open_slot();
  if (!locked) return Value(std::unexpected(std::move(locked).error()));
  return run_observed<Operation, QuillmereSessionRuntime>(*locked, operation);
}

template <typename Operation>
auto AbiSession::with_idle_session(Operation&& operation) {
  using Value = std::invoke_result_t<Operation&, QuillmereSessionRuntime&>;
  auto locked = lock_idle_slot();
  if (!locked) return Value(std::unexpected(std::move(locked).error()));
  return run_observed<Operation, QuillmereSessionRuntime>(*locked, operation);
}

template <typename Operation>
auto with_session(std::uint64_t token, Operation&& operation) {
  using Value = std::invoke_result_t<Operation&, const QuillmereSessionRuntime&>;
  auto session = lookup_session(token);
  if (!session) return Value(std::unexpected(std::move(session).error()));
  return (*session)->with_session(operation);
}

template <typename Operation>
auto with_session_mut(std::uint64_t token, Operation&& operation) {
  using Value = std::invoke_result_t<Operation&, QuillmereSessionRuntime&>;
  auto session = lookup_session(token);
  if (!session) return Value(std::unexpected(std::move(session).error()));
  return (*session)->with_session_mut(operation);
}

template <typename Operation>
auto with_idle_session(std::uint64_t token, Operation&& operation) {
  using Value = std::invoke_result_t<Operation&, QuillmereSessionRuntime&>;
  auto session = lookup_session(token);
  if (!session) return Value(std::unexpected(std::move(session).error()));
  return (*session)->with_idle_session(operation);
}

}  // namespace quillmere
