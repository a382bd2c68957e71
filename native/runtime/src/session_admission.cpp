#include "session_admission.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform_thread.hpp"
#include "step_counts.hpp"

namespace quillmere {

QuillmereRuntimeError session_closed_error() {
  return {ErrorKind::StorageUnavailable, "quillmere session is closed"};
}

std::shared_ptr<SessionAdmission> SessionAdmission::create() {
  return std::shared_ptr<SessionAdmission>(new SessionAdmission());
}

Status SessionAdmission::refuse_reentry_locked(std::uint64_t thread) const {
  if (std::ranges::find(permit_holders_, thread) != permit_holders_.end()) {
    return fail(ErrorKind::ContractViolation, "recursive session admission entry is refused");
  }
  return {};
}

bool SessionAdmission::holds_open_transaction_locked(std::uint64_t thread) const {
  return std::ranges::any_of(open_transactions_, [thread](const SessionTransactionMark* mark) {
    return mark->thread == thread;
  });
}

bool SessionAdmission::admits_locked(std::uint64_t thread,
                                     const SessionTransactionMark* mark) const {
  if (!barrier_ || closed_) return true;
  if (drained_) return false;
  // While the barrier drains: the call may be the one that ends a transaction which a call
  // already admitted (another connection's, in SQLite's busy handler) needs before it returns.
  return (mark != nullptr && mark->inside) || holds_open_transaction_locked(thread);
}

Result<SessionCallPermit> SessionAdmission::enter(SessionTransactionMark* mark) {
  const std::uint64_t thread = current_thread_identity();
  std::unique_lock lock(mutex_);
  QM_TRY_STATUS(refuse_reentry_locked(thread));
  const step_counts::GateWait counted(barrier_);
  changed_.wait(lock, [&] { return admits_locked(thread, mark); });
  if (closed_) return std::unexpected(session_closed_error());
  if (active_calls_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "session active-call count overflowed");
  }
  // Listed first: a failed allocation then leaves the gate as it was.
  permit_holders_.push_back(thread);
  ++active_calls_;
  if (mark != nullptr) mark->thread = thread;
  return SessionCallPermit(shared_from_this(), thread);
}

Status SessionAdmission::raise_barrier_locked(std::unique_lock<std::mutex>& lock, bool turn) {
  QM_TRY_STATUS(refuse_reentry_locked(current_thread_identity()));
  changed_.wait(lock, [&] { return !barrier_ || closed_; });
  if (closed_) return std::unexpected(session_closed_error());
  barrier_ = true;
  turn_ = turn;
  drained_ = false;
  settle_drain_locked();
  return {};
}

void SessionAdmission::settle_drain_locked() {
  if (!barrier_ || drained_ || active_calls_ != 0) return;
  if (turn_ && !open_transactions_.empty()) return;
  drained_ = true;
  changed_.notify_all();
}

bool SessionAdmission::drain_locked(
    std::unique_lock<std::mutex>& lock,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Only the barrier's holder closes the gate, so `closed_` needs no look here.
  if (!deadline) {
    changed_.wait(lock, [&] { return drained_; });
    return true;
  }
  if (changed_.wait_until(lock, *deadline, [&] { return drained_; })) return true;
  lower_barrier_locked();
  return false;
}

Result<SessionBarrier> SessionAdmission::begin_barrier() {
  std::unique_lock lock(mutex_);
  QM_TRY_STATUS(raise_barrier_locked(lock, false));
  drain_locked(lock, std::nullopt);
  return SessionBarrier(shared_from_this());
}

Result<std::optional<SessionBarrier>> SessionAdmission::begin_barrier_beside_own_transaction(
    std::chrono::steady_clock::duration bound) {
  const std::uint64_t thread = current_thread_identity();
  std::unique_lock lock(mutex_);
  QM_TRY_STATUS(raise_barrier_locked(lock, false));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (holds_open_transaction_locked(thread)) deadline = std::chrono::steady_clock::now() + bound;
  if (!drain_locked(lock, deadline)) return std::optional<SessionBarrier>();
  return std::optional<SessionBarrier>(SessionBarrier(shared_from_this()));
}

Result<std::optional<SessionBarrier>> SessionAdmission::take_turn(
    std::chrono::steady_clock::duration bound) {
  const std::uint64_t thread = current_thread_identity();
  std::unique_lock lock(mutex_);
  // Only this thread's own next call could end its transaction, and it waits here.
  if (holds_open_transaction_locked(thread)) return std::optional<SessionBarrier>();
  QM_TRY_STATUS(raise_barrier_locked(lock, true));
  // Calls in flight outside any transaction end by themselves, however long they run; only an
  // open transaction can keep the turn waiting on a call it holds back.
  changed_.wait_until(lock, std::chrono::steady_clock::now() + bound, [&] { return drained_; });
  changed_.wait(lock, [&] { return drained_ || !open_transactions_.empty(); });
  if (!drained_) {
    lower_barrier_locked();
    return std::optional<SessionBarrier>();
  }
  return std::optional<SessionBarrier>(SessionBarrier(shared_from_this()));
}

void SessionAdmission::set_inside_transaction(SessionTransactionMark& mark, bool inside) {
  std::lock_guard lock(mutex_);
  if (mark.inside == inside) return;
  if (inside) {
    open_transactions_.push_back(&mark);  // first: a failed allocation changes nothing
    mark.inside = true;
    // A call of this connection, or of its thread, held by a draining barrier may go in now.
    if (barrier_ && !drained_) changed_.notify_all();
    return;
  }
  mark.inside = false;
  if (auto found = std::ranges::find(open_transactions_, &mark);
      found != open_transactions_.end()) {
    *found = open_transactions_.back();
    open_transactions_.pop_back();
  }
  settle_drain_locked();
}

void SessionAdmission::mark_closed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void SessionAdmission::release_call(std::uint64_t thread) {
  std::lock_guard lock(mutex_);
  --active_calls_;
  if (auto holder = std::ranges::find(permit_holders_, thread); holder != permit_holders_.end()) {
    *holder = permit_holders_.back();
    permit_holders_.pop_back();
  }
  // Settled here, not by the barrier's holder when it wakes: a call entering meanwhile must
  // already find the barrier holding.
  settle_drain_locked();
}

void SessionAdmission::lower_barrier() {
  std::lock_guard lock(mutex_);
  lower_barrier_locked();
}

void SessionAdmission::lower_barrier_locked() {
  if (!closed_) barrier_ = turn_ = drained_ = false;
  changed_.notify_all();
}

SessionCallPermit::SessionCallPermit(SessionCallPermit&& other) noexcept
    : gate_(std::move(other.gate_)), thread_(other.thread_) {}

SessionCallPermit& SessionCallPermit::operator=(SessionCallPermit&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    thread_ = other.thread_;
  }
  return *this;
}

SessionCallPermit::~SessionCallPermit() { release(); }

void SessionCallPermit::release() {
  if (!gate_) return;
  std::exchange(gate_, nullptr)->release_call(thread_);
}

SessionBarrier& SessionBarrier::operator=(SessionBarrier&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

SessionBarrier::~SessionBarrier() { release(); }

void SessionBarrier::release() {
  if (!gate_) return;
  std::exchange(gate_, nullptr)->lower_barrier();
}

}  // namespace quillmere
