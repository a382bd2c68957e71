// Construction, destruction and the quiescence check of a connection's state.
#include "owner_session_state.hpp"

#include "local_sync_refusal_texts.hpp"
#include "reopen_required_texts.hpp"

namespace quillmere {

SqliteSessionState::SqliteSessionState(SharedConnectionOptions options,
                                       std::optional<OwnerClient<SqliteSessionState>> queue)
    : initialization_observation_(options.initialization_observation),
      storage_(options.branch_owner),
      config_(options.config),
      initializer_(std::move(options.initializer)),
      queue_(std::move(queue)),
      owned_busy_timeout_(options.owned_busy_timeout),
      read_only_(options.read_only) {
  // Only a writable WAL connection checkpoints: a rollback journal has nothing to checkpoint, and
  // a read-only capture refuses the main-file writes a checkpoint makes.
  if (options.checkpoint && options.wal_profile && !options.read_only) {
    checkpoint_runtime_.emplace(*options.checkpoint);
  }
  attachment_ = AttachmentPending{std::make_unique<SharedConnectionOptions>(std::move(options))};
}

SqliteSessionState::SqliteSessionState(SqliteSessionState&& other) noexcept = default;

SqliteSessionState::~SqliteSessionState() {
  // Cursors point into SQLite's statements, and SQLite's rollback at close reads the capture's
  // journal: cursors first, then SQLite, and the capture storage (a member) last.
  analytical_cursors_.clear();
  connection_.reset();
  // Its SQLite is gone, and with it any transaction: the gate must not wait on it.
  if (published_transaction_) published_transaction_->publish(false);
}

Status SqliteSessionState::require_prefetch_healthy() const {
  if (prefetch_ambiguous_) {
    return fail(ErrorKind::StorageUnavailable, "{}", reopen_required::kPrefetchInstallation);
  }
  return {};
}

QuillmereRuntimeError autocommit_required_error() {
  return {ErrorKind::ContractViolation, std::string(local_sync_refusal::kAutocommitRequired)};
}

Status SqliteSessionState::require_quiescent() {
  QM_TRY_STATUS(require_prefetch_healthy());
  if (std::holds_alternative<AttachmentBroken>(attachment_) ||
      std::holds_alternative<AttachmentClosed>(attachment_)) {
    return fail(ErrorKind::StorageUnavailable, "{}", reopen_required::kSqliteAttachment);
  }
  if (connection_) {
    auto inside = connection_->in_transaction();
    if (!inside) return std::unexpected(std::move(inside).error());
    if (*inside) return fail(autocommit_required_error());
  }
  if (storage_.capture_active()) {
    return fail(ErrorKind::ContractViolation,
                "local synchronization requires a terminal transaction bracket");
  }
  return {};
}

}  // namespace quillmere
