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
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "error.hpp"

namespace quillmere {

class SessionCallPermit;
class SessionBarrier;

class SessionAdmission : public std::enable_shared_from_this<SessionAdmission> {
 public:
  // A new gate: no active calls, no barrier, open.
  static std::shared_ptr<SessionAdmission> create();

  SessionAdmission(const SessionAdmission&) = delete;
  SessionAdmission& operator=(const SessionAdmission&) = delete;

  // Waits while a barrier is up, then counts one more active call. A closed gate gives
  // StorageUnavailable "quillmere session is closed"; a count at its largest value gives
  // InternalFailure "session active-call count overflowed". A refusal leaves the count unchanged.
  Result<SessionCallPermit> enter();

  // Waits while another barrier is up, refuses a closed gate ("quillmere session is closed"),
  // raises the barrier (from then on every enter and begin_barrier waits) and waits until no
  // permit is alive.
  Result<SessionBarrier> begin_barrier();

  // Closes the gate for good and wakes every waiter; the session's close calls it while it holds
  // the barrier, which then stays raised.
  void mark_closed();

 private:
  friend class SessionCallPermit;
  friend class SessionBarrier;
  friend struct SessionAdmissionProbe;  // tests read the counters

  SessionAdmission() = default;

  Status refuse_reentry_locked(std::uint64_t thread) const;
  void release_call(std::uint64_t thread);
  void lower_barrier();

  std::mutex mutex_;
  std::condition_variable changed_;  // entries and barriers both wait here
  std::uint64_t active_calls_ = 0;
  bool barrier_ = false;
  bool closed_ = false;  // once set, never cleared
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
