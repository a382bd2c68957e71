#include "session_admission.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform_thread.hpp"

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

Result<SessionCallPermit> SessionAdmission::enter() {
  const std::uint64_t thread = current_thread_identity();
  std::unique_lock lock(mutex_);
  QM_TRY_STATUS(refuse_reentry_locked(thread));
  changed_.wait(lock, [&] { return !barrier_ || closed_; });
  if (closed_) return std::unexpected(session_closed_error());
  if (active_calls_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "session active-call count overflowed");
  }
  // Listed first: a failed allocation then leaves the gate as it was.
  permit_holders_.push_back(thread);
  ++active_calls_;
  return SessionCallPermit(shared_from_this(), thread);
}

Result<SessionBarrier> SessionAdmission::begin_barrier() {
  const std::uint64_t thread = current_thread_identity();
  std::unique_lock lock(mutex_);
  QM_TRY_STATUS(refuse_reentry_locked(thread));
  changed_.wait(lock, [&] { return !barrier_ || closed_; });
  if (closed_) return std::unexpected(session_closed_error());
  barrier_ = true;
  // Only the barrier's holder closes the gate, so `closed_` needs no second look here.
  changed_.wait(lock, [&] { return active_calls_ == 0; });
  return SessionBarrier(shared_from_this());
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
  if (active_calls_ == 0) changed_.notify_all();
}

void SessionAdmission::lower_barrier() {
  std::lock_guard lock(mutex_);
  if (!closed_) barrier_ = false;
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
