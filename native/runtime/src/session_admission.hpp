// The call gate of one open session. Ordinary calls hold a SessionCallPermit for their whole
// duration (including the wait for an owner thread's reply) and run side by side; an exclusive
// operation (the session's close, sync preparation and application, rebase steps) holds the
// SessionBarrier, which first stops new admissions and then waits until every permit is gone. A
// closed gate refuses every later call at the door.
//
// The gate is shared: the session, every permit and the barrier each hold a reference, so a permit
// keeps the gate alive after the session is gone. Any thread may enter, raise the barrier, mark
// the gate closed, or drop a permit or the barrier; nothing waits with a deadline. There is no
// queueing order among waiters: after a barrier drops, whichever waiter wins the mutex goes first.
//
// A thread that holds a permit must not enter the same gate again: the second entry could wait on
// a barrier that itself waits for the first permit. Such re-entry (by `enter` or `begin_barrier`)
// is refused with ContractViolation "recursive session admission entry is refused".
//
// The gate also knows, per connection (`SessionTransactionMark`), whether its SQLite is inside a
// transaction and how many of its calls are in flight. A connection inside a transaction may hold
// SQLite's write lock, and an admitted call of another connection may wait in SQLite's busy
// handler for it: a barrier that held back the call ending that transaction would wait out the
// busy timeout. So until a raised barrier has seen every earlier call end, a connection inside a
// transaction is still admitted; and an exclusive step that needs every connection in autocommit
// mode gives up at once in that state instead (`begin_barrier_unless_transaction_open`).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "error.hpp"

namespace quillmere {

class SessionCallPermit;
class SessionBarrier;

// One connection's part of the gate: whether its SQLite is inside a transaction, as its owner last
// published it, and how many admitted calls on it are in flight. Guarded by the gate's mutex; the
// connection holds it for its whole life and the gate only refers to it.
struct SessionTransactionMark {
  bool inside = false;
  std::uint64_t calls = 0;
};

class SessionAdmission : public std::enable_shared_from_this<SessionAdmission> {
 public:
  // A new gate: no active calls, no barrier, open.
  static std::shared_ptr<SessionAdmission> create();

  SessionAdmission(const SessionAdmission&) = delete;
  SessionAdmission& operator=(const SessionAdmission&) = delete;

  // Waits while a barrier is up, then counts one more active call. A closed gate gives
  // StorageUnavailable "quillmere session is closed"; a count at its largest value gives
  // InternalFailure "session active-call count overflowed". A refusal leaves the count unchanged.
  // A call on a connection passes its `mark`, which must outlive the permit.
  Result<SessionCallPermit> enter(SessionTransactionMark* mark = nullptr);

  // Waits while another barrier is up, refuses a closed gate ("quillmere session is closed"),
  // raises the barrier (from then on every enter and begin_barrier waits, but a call on a
  // connection inside a transaction until the drain ends) and waits until no permit is alive.
  Result<SessionBarrier> begin_barrier();

  // As `begin_barrier`, but while calls are still in flight it gives up as soon as some connection
  // is inside a transaction with no call of its own in flight: the barrier then holds back the
  // call that would end that transaction, so the in-flight calls may be waiting for it. Giving up
  // lowers the barrier again, lets the held calls go and answers no barrier. An operation that
  // refuses such a connection anyway uses this instead of waiting out their busy timeouts.
  Result<std::optional<SessionBarrier>> begin_barrier_unless_transaction_open();

  // Whether some connection is inside a transaction with no call of its own in flight.
  bool transaction_open_without_call();

  // Records what the owner of `mark`'s connection published after a job: whether its SQLite is
  // inside a transaction. A connection that closes records false.
  void set_inside_transaction(SessionTransactionMark& mark, bool inside);

  // Closes the gate for good and wakes every waiter; the session's close calls it while it holds
  // the barrier, which then stays raised.
  void mark_closed();

 private:
  friend class SessionCallPermit;
  friend class SessionBarrier;
  friend struct SessionAdmissionProbe;  // tests read the counters

  SessionAdmission() = default;

  Status refuse_reentry_locked(std::uint64_t thread) const;
  // Waits while another barrier is up, then raises it; a closed gate refuses.
  Status raise_barrier_locked(std::unique_lock<std::mutex>& lock);
  void release_call(std::uint64_t thread, SessionTransactionMark* mark);
  void lower_barrier();
  // Lowers a raised barrier unless the gate was closed, and wakes every waiter.
  void lower_barrier_locked();

  std::mutex mutex_;
  std::condition_variable changed_;  // entries and barriers both wait here
  std::uint64_t active_calls_ = 0;
  bool barrier_ = false;
  // The raised barrier has seen every call admitted before it end: from then on it holds back
  // every call, a connection's inside its transaction too.
  bool drained_ = false;
  bool closed_ = false;  // once set, never cleared
  // Connections inside a transaction with no call in flight (marks with `inside` and no calls).
  std::uint64_t idle_transactions_ = 0;
  // The identities of the threads that entered a permit not yet dropped, each listed once (a
  // holder cannot enter again), in no order. Its storage stays between calls, so an admission
  // allocates nothing once as many threads have been inside at the same time.
  std::vector<std::uint64_t> permit_holders_;
};

// One admitted call; dropping it (on any thread) releases the call.
class SessionCallPermit {
 public:
  SessionCallPermit(SessionCallPermit&& other) noexcept;
  SessionCallPermit& operator=(SessionCallPermit&& other) noexcept;
  SessionCallPermit(const SessionCallPermit&) = delete;
  SessionCallPermit& operator=(const SessionCallPermit&) = delete;
  ~SessionCallPermit();

 private:
  friend class SessionAdmission;
  SessionCallPermit(std::shared_ptr<SessionAdmission> gate, std::uint64_t thread,
                    SessionTransactionMark* mark)
      : gate_(std::move(gate)), thread_(thread), mark_(mark) {}
  void release();

  std::shared_ptr<SessionAdmission> gate_;
  std::uint64_t thread_;           // the thread that entered
  SessionTransactionMark* mark_;   // the connection called, if the call is on one
};

// The raised barrier; dropping it lowers the barrier unless the gate was closed meanwhile, and
// wakes every waiter either way.
class SessionBarrier {
 public:
  SessionBarrier(SessionBarrier&& other) noexcept = default;
  SessionBarrier& operator=(SessionBarrier&& other) noexcept;
  SessionBarrier(const SessionBarrier&) = delete;
  SessionBarrier& operator=(const SessionBarrier&) = delete;
  ~SessionBarrier();

 private:
  friend class SessionAdmission;
  explicit SessionBarrier(std::shared_ptr<SessionAdmission> gate) : gate_(std::move(gate)) {}
  void release();

  std::shared_ptr<SessionAdmission> gate_;
};

// StorageUnavailable "quillmere session is closed": the refusal of every call on a closed session.
QuillmereRuntimeError session_closed_error();

}  // namespace quillmere
