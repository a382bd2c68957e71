// The reads of a connection's state that answer without attaching: the transaction state, the
// checkpoint status and the prefetch status. A host asks for them to learn about a connection, and
// asking must not be what opens SQLite on a branch nobody has written yet.
#include "owner_session_state.hpp"
#include "prefetch_runtime.hpp"
#include "reopen_required_texts.hpp"

namespace quillmere {

Result<bool> SqliteSessionState::in_transaction() {
  if (std::holds_alternative<AttachmentPending>(attachment_) ||
      std::holds_alternative<AttachmentSuspended>(attachment_)) {
    return false;
  }
  if (std::holds_alternative<AttachmentAttached>(attachment_)) {
    if (!connection_) return fail(ErrorKind::InternalFailure, "attached owner lost SQLite");
    return connection_->in_transaction();
  }
  return fail(ErrorKind::StorageUnavailable, "{}", reopen_required::kSqliteAttachment);
}

std::optional<bool> PublishedTransactionState::read() const {
  const std::uint8_t state = state_.load(std::memory_order_acquire);
  if (state == kUnknown) return std::nullopt;
  return state == kInside;
}

void PublishedTransactionState::publish(const Result<bool>& inside) {
  const std::uint8_t state = !inside ? kUnknown : *inside ? kInside : kOutside;
  const std::uint8_t before = state_.exchange(state, std::memory_order_acq_rel);
  // The gate's mutex is taken only when a transaction begins or ends.
  if (gate_ && (before == kInside) != (state == kInside)) {
    gate_->set_inside_transaction(mark_, state == kInside);
  }
}

void SqliteSessionState::publish_transaction_state_to(
    std::shared_ptr<PublishedTransactionState> published) {
  published_transaction_ = std::move(published);
  publish_after_job();
}

void SqliteSessionState::publish_after_job() {
  if (published_transaction_) published_transaction_->publish(in_transaction());
}

Result<std::optional<CheckpointStatus>> SqliteSessionState::checkpoint_status() {
  if (!checkpoint_runtime_) return std::nullopt;
  auto wal = wal_bytes();
  if (!wal) return std::unexpected(std::move(wal).error());
  return std::optional<CheckpointStatus>(checkpoint_runtime_->status(*wal));
}

Result<std::optional<PrefetchStatus>> SqliteSessionState::prefetch_status() {
  if (const auto* pending = std::get_if<AttachmentPending>(&attachment_)) {
    if (!pending->options || !pending->options->prefetch) return std::nullopt;
    const PrefetchOptions& prefetch = *pending->options->prefetch;
    PrefetchStatus status;
    status.background_budget_bytes = prefetch.background_target_bytes();
    // Background prefetch runs once there is both a budget for it and a policy to choose pages.
    const bool background =
        status.background_budget_bytes != 0 && prefetch.background_policy() != nullptr;
    status.state =
        static_cast<std::uint8_t>(background ? BackgroundState::Idle : BackgroundState::Disabled);
    return std::optional<PrefetchStatus>(std::move(status));
  }
  return storage_.prefetch_status();
}

}  // namespace quillmere
