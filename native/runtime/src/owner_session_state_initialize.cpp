// The three initialization steps that run each time SQLite is opened on the capture VFS: the owned
// busy timeout, the connection initializer and the connection settings. The initializer and the
// settings run in initializer mode, where the authorizer refuses every change of the main
// database, so they can shape the connection but never write.
#include <utility>

#include "captured_execution.hpp"
#include "owner_session_state.hpp"

namespace quillmere {

namespace {

using owner::not_attached;

// Leaves initializer mode on every path after it was entered.
class InitializerMode {
 public:
  static Result<InitializerMode> enter(SqliteConnection& connection) {
    QM_TRY_STATUS(connection.begin_initializer());
    return InitializerMode(connection);
  }
  InitializerMode(InitializerMode&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  InitializerMode& operator=(InitializerMode&&) = delete;
  ~InitializerMode() {
    if (connection_ != nullptr) connection_->authorizer_state().initializer_active = false;
  }

 private:
  explicit InitializerMode(SqliteConnection& connection) : connection_(&connection) {}
  SqliteConnection* connection_;
};

}  // namespace

namespace owner {

Result<SqliteRows> execute_through(SqliteConnection& connection, OwnedLocalStorage& storage,
                                   std::string_view sql, const SqliteBindings& bindings,
                                   PreparedStatementCache* kept, SqliteRowSink* sink,
                                   const StatementTextFacts* facts) {
  if (RegisteredWalVfs* wal = storage.wal()) {
    return execute_captured(connection, *wal, sql, bindings, kept, sink, std::nullopt, facts);
  }
  if (RegisteredRollbackVfs* rollback = storage.rollback()) {
    return execute_captured(connection, *rollback, sql, bindings, kept, sink, std::nullopt, facts);
  }
  return connection.execute(sql, bindings, sink);
}

}  // namespace owner

Result<SqliteRows> SessionInitializerConnection::execute(std::string_view sql,
                                                         const SqliteBindings& bindings) {
  return owner::execute_through(connection_, storage_, sql, bindings);
}

Status SessionInitializerConnection::set_authorizer(SqliteAuthorizerCallback callback) {
  return connection_.set_authorizer(std::move(callback));
}

Status SessionInitializerConnection::set_commit_hook(SqliteCommitCallback callback) {
  return connection_.set_commit_hook(std::move(callback));
}

Status SessionInitializerConnection::set_rollback_hook(SqliteRollbackCallback callback) {
  return connection_.set_rollback_hook(std::move(callback));
}

Status SqliteSessionState::apply_owned_busy_timeout() {
  if (!owned_busy_timeout_ || busy_timeout_applied_) return {};
  if (!connection_) {
    return fail(ErrorKind::InternalFailure, "owned busy timeout requires attached SQLite");
  }
  QM_TRY_STATUS(connection_->set_busy_timeout(*owned_busy_timeout_));
  busy_timeout_applied_ = true;
  return {};
}

Status SqliteSessionState::run_initializer() {
  if (!initializer_) return {};
  if (!connection_) return fail(not_attached());
  // The initializer stays with the state: it is only ever borrowed for the call.
  ConnectionInitializer& initializer = *initializer_;
  Status ran;
  Result<bool> inside = false;
  bool left_open = false;
  Status rolled_back;
  {
    auto mode = InitializerMode::enter(*connection_);
    if (!mode) return std::unexpected(std::move(mode).error());
    {
      SessionInitializerConnection target(*connection_, storage_);
      ran = initializer.initialize(target);
    }
    // Whatever the initializer reported, it must not leave a transaction or a capture bracket
    // open.
    inside = connection_->in_transaction();
    if (inside) {
      left_open = *inside || storage_.capture_active();
      if (left_open) rolled_back = owner::rollback_active_connection(*connection_, storage_);
    }
  }

  if (!ran) return ran;
  if (!inside) return std::unexpected(std::move(inside).error());
  if (!rolled_back) return rolled_back;
  if (left_open) {
    return fail(ErrorKind::ContractViolation,
                "connection initializer must leave SQLite in autocommit mode");
  }
  return {};
}

Status SqliteSessionState::apply_connection_settings(const std::vector<std::string>& settings) {
  if (settings.empty()) return {};
  if (!connection_) return fail(not_attached());
  auto mode = InitializerMode::enter(*connection_);
  if (!mode) return std::unexpected(std::move(mode).error());
  for (const std::string& setting : settings) {
    auto ran =
        owner::execute_through(*connection_, storage_, setting, SqliteBindings::positional());
    if (!ran) return std::unexpected(std::move(ran).error());
  }
  return {};
}

}  // namespace quillmere
