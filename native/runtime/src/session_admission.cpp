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

Result<SessionCallPermit> SessionAdmission::enter(SessionTransactionMark* mark) {
  const std::uint64_t thread = current_thread_identity();
  std::unique_lock lock(mutex_);
  QM_TRY_STATUS(refuse_reentry_locked(thread));
  const step_counts::GateWait counted(barrier_);
  // While a barrier still waits for the calls before it, a connection inside a transaction goes
  // in: its call may be the one that ends the transaction, which a call already admitted (another
  // connection's, waiting in SQLite's busy handler for its lock) may need before it can return.
  changed_.wait(lock, [&] {
    return !barrier_ || closed_ || (!drained_ && mark != nullptr && mark->inside);
  });
  if (closed_) return std::unexpected(session_closed_error());
  if (active_calls_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "session active-call count overflowed");
  }
  // Listed first: a failed allocation then leaves the gate as it was.
  permit_holders_.push_back(thread);
  ++active_calls_;
  if (mark != nullptr && mark->calls++ == 0 && mark->inside) --idle_transactions_;
  return SessionCallPermit(shared_from_this(), thread, mark);
}

Status SessionAdmission::raise_barrier_locked(std::unique_lock<std::mutex>& lock) {
  QM_TRY_STATUS(refuse_reentry_locked(current_thread_identity()));
  changed_.wait(lock, [&] { return !barrier_ || closed_; });
  if (closed_) return std::unexpected(session_closed_error());
  barrier_ = true;
  drained_ = active_calls_ == 0;
  return {};
}

Result<SessionBarrier> SessionAdmission::begin_barrier() {
  std::unique_lock lock(mutex_);
  QM_TRY_STATUS(raise_barrier_locked(lock));
  // Only the barrier's holder closes the gate, so `closed_` needs no second look here.
  changed_.wait(lock, [&] { return drained_; });
  return SessionBarrier(shared_from_this());
}

Result<std::optional<SessionBarrier>> SessionAdmission::begin_barrier_unless_transaction_open() {
  std::unique_lock lock(mutex_);
  QM_TRY_STATUS(raise_barrier_locked(lock));
  changed_.wait(lock, [&] { return drained_ || idle_transactions_ != 0; });
  if (drained_) return std::optional<SessionBarrier>(SessionBarrier(shared_from_this()));
  lower_barrier_locked();
  return std::optional<SessionBarrier>();
}

bool SessionAdmission::transaction_open_without_call() {
  std::lock_guard lock(mutex_);
  return idle_transactions_ != 0;
}

void SessionAdmission::set_inside_transaction(SessionTransactionMark& mark, bool inside) {
  std::lock_guard lock(mutex_);
  if (mark.inside == inside) return;
  mark.inside = inside;
  if (mark.calls != 0) return;
  if (inside) {
    ++idle_transactions_;
    changed_.notify_all();
  } else {
    --idle_transactions_;
  }
}

void SessionAdmission::mark_closed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void SessionAdmission::release_call(std::uint64_t thread, SessionTransactionMark* mark) {
  std::lock_guard lock(mutex_);
  --active_calls_;
  if (auto holder = std::ranges::find(permit_holders_, thread); holder != permit_holders_.end()) {
    *holder = permit_holders_.back();
    permit_holders_.pop_back();
  }
  // A connection left inside its transaction: a barrier waiting for the other calls may give up.
  const bool left_inside = mark != nullptr && --mark->calls == 0 && mark->inside;
  if (left_inside) ++idle_transactions_;
  // Settled here, not by the barrier's holder when it wakes: a call entering meanwhile must
  // already find the barrier holding.
  if (barrier_ && active_calls_ == 0) drained_ = true;
  if (active_calls_ == 0 || left_inside) changed_.notify_all();
}

void SessionAdmission::lower_barrier() {
  std::lock_guard lock(mutex_);
  lower_barrier_locked();
}

void SessionAdmission::lower_barrier_locked() {
  if (!closed_) barrier_ = drained_ = false;
  changed_.notify_all();
}

SessionCallPermit::SessionCallPermit(SessionCallPermit&& other) noexcept
    : gate_(std::move(other.gate_)), thread_(other.thread_), mark_(other.mark_) {}

SessionCallPermit& SessionCallPermit::operator=(SessionCallPermit&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    thread_ = other.thread_;
    mark_ = other.mark_;
  }
  return *this;
}

SessionCallPermit::~SessionCallPermit() { release(); }

void SessionCallPermit::release() {
  if (!gate_) return;
  std::exchange(gate_, nullptr)->release_call(thread_, mark_);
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
