// The call gate of one open session. Ordinary calls hold a SessionCallPermit for their whole
// duration (including the wait for an owner thread's reply) and run side by side; an exclusive
// operation (the session's close, an analytical snapshot's pins, a local operation: sync
// preparation and application, rebase steps) holds the SessionBarrier, which first stops new
// admissions and then waits until the session is quiet. A closed gate refuses every later call at
// the door.
//
// The gate is shared: the session, every permit and the barrier each hold a reference, so a permit
// keeps the gate alive after the session is gone. Any thread may enter, raise the barrier, mark
// the gate closed, or drop a permit or the barrier. There is no queueing order among waiters:
// after a barrier drops, whichever waiter wins the mutex goes first.
//
// A thread that holds a permit must not enter the same gate again: the second entry could wait on
// a barrier that itself waits for the first permit. Such re-entry (by `enter` or a barrier) is
// refused with ContractViolation "recursive session admission entry is refused".
//
// The gate also knows, per connection (`SessionTransactionMark`), whether its SQLite is inside a
// transaction and which thread called it last. A connection inside a transaction may hold
// SQLite's write lock, and an admitted call of another connection may wait in SQLite's busy
// handler for it: a barrier that held back the call ending that transaction would wait out the
// busy timeout. So while a raised barrier drains, it still admits
// the calls of a connection inside a transaction, and every call of a thread that holds one open
// (that thread may need its call on another connection to return before it can end it). Every
// other call waits at the door.
//
// Two kinds of barrier. A plain one (`begin_barrier`: close, an analytical snapshot) is quiet once
// every call admitted before it ended. A turn (`take_turn`: a local operation, which needs every
// connection in autocommit mode) is quiet only once, besides, no connection is inside a
// transaction: it holds back new work while the open transactions finish. A turn still beside an
// open transaction when its bound ran out, or that the calling thread's own open transaction would
// keep waiting, gives up: the barrier drops and the held calls go on.
#pragma once

#include <chrono>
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
// published it, and the thread that entered its last admitted call (the one taken to hold its
// transaction). Guarded by the gate's mutex; the connection holds it for its whole life, says it
// is outside before it goes, and the gate only refers to it.
struct SessionTransactionMark {
  bool inside = false;
  std::uint64_t thread = 0;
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
  // A call on a connection passes its `mark`.
  Result<SessionCallPermit> enter(SessionTransactionMark* mark = nullptr);

  // Waits while another barrier is up, refuses a closed gate ("quillmere session is closed"),
  // raises the barrier and waits, without a time-out, until every call admitted before it ended.
  Result<SessionBarrier> begin_barrier();

  // As `begin_barrier`, but when the calling thread holds an open transaction the drain is given
  // `bound`: a call in flight may be waiting for that very transaction. No barrier once it ran out.
  Result<std::optional<SessionBarrier>> begin_barrier_beside_own_transaction(
      std::chrono::steady_clock::duration bound);

  // A local operation's turn: raises the barrier once no other is up, then waits until no call is
  // in flight and no connection is inside a transaction. No barrier (and the held calls go on)
  // when a connection is still inside a transaction once `bound` ran out, or at once when the
  // calling thread holds an open transaction itself. Refusals as `begin_barrier`'s.
  Result<std::optional<SessionBarrier>> take_turn(std::chrono::steady_clock::duration bound);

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
  // Waits while another barrier is up, then raises one of the given kind; a closed gate refuses.
  Status raise_barrier_locked(std::unique_lock<std::mutex>& lock, bool turn);
  // Waits until the raised barrier is drained, until `deadline` when one is given; false when it
  // ran out, after lowering the barrier.
  bool drain_locked(std::unique_lock<std::mutex>& lock,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
  // Marks the raised barrier drained, and wakes its holder, once the session is quiet for it.
  void settle_drain_locked();
  bool holds_open_transaction_locked(std::uint64_t thread) const;
  // Whether a call of `thread` on `mark`'s connection (none: not on one) goes in now.
  bool admits_locked(std::uint64_t thread, const SessionTransactionMark* mark) const;
  void release_call(std::uint64_t thread);
  void lower_barrier();
  // Lowers a raised barrier unless the gate was closed, and wakes every waiter.
  void lower_barrier_locked();

  std::mutex mutex_;
  std::condition_variable changed_;  // entries and barriers both wait here
  std::uint64_t active_calls_ = 0;
  bool barrier_ = false;
  // The raised barrier is a local operation's turn, which also waits for open transactions.
  bool turn_ = false;
  // The raised barrier found the session quiet: from then on it holds back every call, a
  // connection's inside its transaction too.
  bool drained_ = false;
  bool closed_ = false;  // once set, never cleared
  // The marks of the connections inside a transaction, in no order; few entries.
  std::vector<const SessionTransactionMark*> open_transactions_;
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
  SessionCallPermit(std::shared_ptr<SessionAdmission> gate, std::uint64_t thread)
      : gate_(std::move(gate)), thread_(thread) {}
  void release();

  std::shared_ptr<SessionAdmission> gate_;
  std::uint64_t thread_;  // the thread that entered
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
