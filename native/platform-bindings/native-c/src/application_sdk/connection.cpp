/*
 * Runs each operation of one explicit connection as a locked sequence: take the operation lock,
 * refuse if closed, settle an abandoned transaction, apply the pending busy timeout, then call the
 * runtime. The prelude methods hold that sequence and hand back the lock guard, which the
 * operation keeps until it returns. Closing follows its own shorter sequence, and status bypasses
 * the operation lock, so those two share a second mutex around the runtime connection.
 */
#include "application_sdk/connection.hpp"

#include <utility>

namespace quillmere::application_sdk {

namespace {

}  // namespace

QuillmereError connection_closed() {
  return sdk_error("connection is closed", code::kConnectionClosed, remedy::kOpenAnotherConnection,
                   ErrorCategory::ChangeRequired);
}

Connection::Connection(integrator::Connection runtime, std::shared_ptr<integrator::Session> session,
                       std::shared_ptr<const AnalyticalEnginePath> analytical_engine_path,
                       const ConnectionOptions& options)
    : pending_busy_timeout_(options.timeout_ms),
      runtime_(std::move(runtime)),
      analytical_engine_path_(std::move(analytical_engine_path)),
      session_(std::move(session)),
      options_(options) {}

// On success the lock passes to the caller inside the returned guard. If a later step fails, the
// guard is destroyed here and the lock is released with the error.
SdkResult<OperationLock::Guard> Connection::prelude() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return guard;
  if (auto ready = prelude_under(*guard); !ready) return std::unexpected(std::move(ready).error());
  return guard;
}

// The order matters: a closed connection must not reach the runtime, and what an abandoned
// transaction left is settled before a new operation starts. A failed settle returns early, with
// the timeout not yet applied.
SdkResult<void> Connection::prelude_under(const OperationLock::Guard&) {
  if (closed_.load()) return std::unexpected(connection_closed());
  if (auto settled = settle_owner(runtime_, unsettled_); !settled) return settled;
  return configure_pending_timeout(runtime_, pending_busy_timeout_);
}

SdkResult<integrator::CheckpointCounts> Connection::checkpoint() {
  auto guard = prelude();
  if (!guard) return std::unexpected(std::move(guard).error());
  auto counts = runtime_.checkpoint();
  if (!counts) return translated(std::move(counts));
  return *counts;
}

SdkResult<Rows> Connection::query_with_engine(std::string_view sql,
                                              const integrator::Bindings& bindings,
                                              QueryEngine engine) {
  auto guard = prelude();
  if (!guard) return std::unexpected(std::move(guard).error());
  // The analytical path goes in as a raw pointer, which stays valid because this connection keeps
  // its own shared reference.
  return query(
      runtime_, *session_, sql,
      QueryRequest{bindings, options_.maximum_rows, engine, analytical_engine_path_.get()});
}

SdkResult<ExecuteResult> Connection::execute(std::string_view sql,
                                             const integrator::Bindings& bindings) {
  auto guard = prelude();
  if (!guard) return std::unexpected(std::move(guard).error());
  // The qualified name is needed: inside the class, plain execute would find this member and not
  // the free function.
  return application_sdk::execute(runtime_, sql, bindings);
}

SdkResult<StatementInfo> Connection::application_statement_info(std::string_view sql) {
  auto guard = prelude();
  if (!guard) return std::unexpected(std::move(guard).error());
  return statement_info(runtime_, sql);
}

SdkResult<bool> Connection::application_statement_kind(std::string_view sql) {
  auto guard = prelude();
  if (!guard) return std::unexpected(std::move(guard).error());
  return statement_is_query(runtime_, sql);
}

SdkResult<StatementMetadata> Connection::application_statement_metadata(std::string_view sql) {
  auto guard = prelude();
  if (!guard) return std::unexpected(std::move(guard).error());
  return statement_metadata(runtime_, sql);
}

SdkResult<StatementAdmission> Connection::application_statement_admission(std::string_view sql) {
  auto guard = prelude();
  if (!guard) return std::unexpected(std::move(guard).error());
  return statement_admission(runtime_, sql);
}

SdkResult<void> Connection::close() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  // Tested under the operation lock, so of two concurrent closes the second waits and then
  // succeeds without a second runtime close.
  if (closed_.load()) return {};
  if (auto settled = settle_owner(runtime_, unsettled_); !settled) return settled;
  // Taken after settling, so status is not held up by the rollback. The order is always operation
  // lock first, then this mutex; status takes only the mutex, so the two cannot deadlock.
  std::lock_guard runtime_guard(runtime_mutex_);
  if (auto closed = runtime_.close(); !closed) return translated(std::move(closed));
  // Set only after the runtime has closed, so a failed close can be tried again, and still under
  // the mutex, so status never calls a runtime connection that was given back.
  closed_.store(true);
  return {};
}

SdkResult<ConnectionStatus> Connection::status() {
  std::lock_guard runtime_guard(runtime_mutex_);
  if (closed_.load()) return ConnectionStatus{.closed = true};
  ConnectionStatus status;
  // An unsettled transaction is reported as open without asking the runtime, because its rollback
  // is still due.
  if (unsettled_.load()) {
    status.in_transaction = true;
  } else {
    auto in_transaction = runtime_.in_transaction();
    if (!in_transaction) return translated(std::move(in_transaction));
    status.in_transaction = *in_transaction;
  }
  auto checkpoint = runtime_.checkpoint_status();
  if (!checkpoint) return translated(std::move(checkpoint));
  status.checkpoint = std::move(*checkpoint);
  auto prefetch = runtime_.prefetch_status();
  if (!prefetch) return translated(std::move(prefetch));
  status.prefetch = std::move(*prefetch);
  return status;
}

}  // namespace quillmere::application_sdk
