// `application_sdk::Connection`: an explicit application connection, one further runtime
// connection on an open database's session, with its own busy timeout, row limit, prefetch and
// checkpoint settings, operation lock and close. `Database::connect_with_options` makes it; the C
// interface keeps it in its connection registry.
//
// Every operation but `status` takes the connection's operation lock, refuses a closed connection
// ("connection is closed", no runtime call), settles an abandoned transaction and applies the
// pending busy timeout, then makes its call; a panic inside one poisons this connection only.
// `status` takes no operation lock: `closed` and `unsettled` are atomic, and a small lock keeps
// its runtime calls apart from `close` giving the runtime connection back. Any thread.
//
// The connection holds its own references to the session and the analytical path, so nothing it
// uses is freed under it; a closed database's session refuses its calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "application_sdk/integrator/connection.hpp"
#include "application_sdk/application_transactions.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/operation_lock.hpp"
#include "application_sdk/options.hpp"
#include "application_sdk/query.hpp"
#include "application_sdk/quillmere_error.hpp"
#include "application_sdk/rows.hpp"
#include "application_sdk/statement_classification.hpp"

namespace quillmere::application_sdk {

struct ConnectionStatus {
  // None when the runtime connection does not checkpoint.
  std::optional<integrator::CheckpointReport> checkpoint;
  // None when the runtime connection does not prefetch.
  std::optional<integrator::PrefetchReport> prefetch;
  bool in_transaction = false;
  bool closed = false;

  bool operator==(const ConnectionStatus&) const = default;
};

class Connection {
 public:
  // The busy timeout of `options` stays pending until the first operation.
  Connection(integrator::Connection runtime, std::shared_ptr<integrator::Session> session,
             std::shared_ptr<const AnalyticalEnginePath> analytical_engine_path,
             const ConnectionOptions& options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SdkResult<integrator::CheckpointCounts> checkpoint();
  // On the analytical engine the query runs on the database's session with its analytical path,
  // limited by this connection's `maximum_rows`.
  SdkResult<Rows> query_with_engine(std::string_view sql, const integrator::Bindings& bindings,
                                    QueryEngine engine);
  SdkResult<ExecuteResult> execute(std::string_view sql, const integrator::Bindings& bindings);

  SdkResult<StatementInfo> application_statement_info(std::string_view sql);
  SdkResult<bool> application_statement_kind(std::string_view sql);
  SdkResult<StatementMetadata> application_statement_metadata(std::string_view sql);
  SdkResult<StatementAdmission> application_statement_admission(std::string_view sql);

  // Application transactions (application_transactions.hpp). Begin, query, execute, commit and
  // rollback run the whole prelude first; begin, commit and rollback run exactly their one
  // statement and check nothing themselves, so a commit without a transaction is SQLite's refusal.
  SdkResult<void> application_transaction_begin(TransactionMode mode);
  SdkResult<Rows> application_transaction_query(std::string_view sql,
                                                const integrator::Bindings& bindings,
                                                QueryEngine engine);
  SdkResult<ExecuteResult> application_transaction_execute(std::string_view sql,
                                                           const integrator::Bindings& bindings);
  // The same with SQLite's transaction state read before and after the statement in its own trip
  // to the owner (`execute_in_transaction`). Nothing when the statement needs the state asked on
  // its own, or while an abandoned transaction waits to be settled.
  std::optional<TransactionExecution> application_transaction_execute_in_one_trip(
      std::string_view sql, const integrator::Bindings& bindings);
  // Whether SQLite is inside a transaction, asked afresh; true without asking (closed or not)
  // while unsettled. Takes only the lock: never settles, never applies the busy timeout.
  SdkResult<bool> application_transaction_active();
  SdkResult<void> application_transaction_commit();
  SdkResult<void> application_transaction_rollback();
  // Only sets the mark, on an open or a closed connection; the next settling operation rolls
  // back. Fails only when the operation lock is poisoned.
  SdkResult<void> application_transaction_unsettled();

  // Settles, then closes and releases the runtime connection; the pending busy timeout is not
  // applied. A failure leaves the connection open. A closed connection succeeds at once.
  SdkResult<void> close();
  // A closed connection answers without a runtime call; otherwise the transaction state (true
  // without asking while unsettled), then checkpoint and prefetch status, the first failure
  // ending it. Never settles, never applies the busy timeout.
  SdkResult<ConnectionStatus> status();

  const ConnectionOptions& options() const { return options_; }

 private:
  // Steps 1 to 4 of every operation: the lock, the closed check, settling, the busy timeout.
  SdkResult<OperationLock::Guard> prelude();
  // Steps 2 to 4, with the lock held (the guard proves it).
  SdkResult<void> prelude_under(const OperationLock::Guard& held);

  PendingBusyTimeout pending_busy_timeout_;
  OperationLock operation_lock_;
  // Held by `status` over its runtime calls and by `close` while it gives the token back.
  std::mutex runtime_mutex_;
  integrator::Connection runtime_;
  const std::shared_ptr<const AnalyticalEnginePath> analytical_engine_path_;
  const std::shared_ptr<integrator::Session> session_;
  const ConnectionOptions options_;
  // Written under the operation lock; `status` reads them without it.
  std::atomic<bool> unsettled_{false};
  std::atomic<bool> closed_{false};
};

// "connection is closed" (`connection_closed`).
QuillmereError connection_closed();

}  // namespace quillmere::application_sdk
