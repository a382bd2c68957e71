// `Database`: the application's handle on one open database, a runtime session (local, or sparse
// over a remote's exchange) with its default SQL connection. `open_with_options` (open.hpp) makes
// it; the C interface keeps it in its database registry and releases it.
//
// Operations and locks: `query_with_engine`, `execute`, `set_sync_policy` and `close` run one at a
// time under the operation lock, and a panic inside one poisons it (operation_lock.hpp).
// `status` and `connect_with_options` never take the operation lock, so they answer while an
// operation (a sync, say) runs; they, and `close` where it replaces the session, share a small
// state lock over the session and the final status instead. Any thread may call.
//
// Explicit connections hold their own references to the session and the analytical path, so a
// connection never reaches freed memory; the C interface refuses to close a database while
// connections on it are open. Once closed, every operation fails with `database_closed`, `close`
// succeeds without effect, and `status` reports the status recorded at close.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "application_sdk/application_transactions.hpp"
#include "application_sdk/connection.hpp"
#include "application_sdk/integrator/exchange.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/operation_lock.hpp"
#include "application_sdk/options.hpp"
#include "application_sdk/query.hpp"
#include "application_sdk/quillmere_error.hpp"
#include "application_sdk/rows.hpp"
#include "application_sdk/statement_classification.hpp"
#include "application_sdk/sync_result.hpp"

namespace quillmere::application_sdk {

class Remote;

using RevisionDigest = std::array<std::uint8_t, 32>;

struct DatabaseStatus {
  // Until the next automatic sync, as the runtime reports it.
  std::optional<std::uint64_t> next_sync_delay_ms;
  // "manual", "unbound", "scheduled", "synchronizing", "idle", "backoff", "conflict", "failed" or
  // "closed".
  std::string sync_state;
  std::uint64_t pending_commits = 0;
  std::uint64_t resident_piece_bytes = 0;
  std::uint64_t local_budget_bytes = 0;
  std::uint64_t connection_count = 0;
  std::optional<RevisionDigest> base_revision;
  std::optional<RevisionDigest> conflict_revision;
  bool closed = false;

  bool operator==(const DatabaseStatus&) const = default;
};

class Database {
  struct Private {};

 public:
  // Made by `open_with_options` only: an open session, with the exchange of the remote it reads
  // from when there is one.
  Database(Private, std::shared_ptr<integrator::Session> session,
           std::shared_ptr<integrator::Exchange> exchange, ConnectionOptions connection_options,
           std::optional<AnalyticalEnginePath> analytical_engine_path);
  // Closes a session that is still open and ignores the outcome.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One read-only statement on the default connection (or the analytical engine), with the
  // database's `maximum_rows`.
  SdkResult<Rows> query_with_engine(std::string_view sql, const integrator::Bindings& bindings,
                                    QueryEngine engine);
  SdkResult<ExecuteResult> execute(std::string_view sql, const integrator::Bindings& bindings);
  // Applies the policy (starting, waking or stopping the automatic-sync driver) and answers the
  // status that follows.
  SdkResult<DatabaseStatus> set_sync_policy(const SyncPolicy& policy);
  // The limits are checked before the closed state. Prefetch only on a database with a remote.
  SdkResult<std::unique_ptr<Connection>> connect_with_options(const ConnectionOptions& options);
  // Settles, records the final status (a status that fails records none), stops automatic sync
  // and closes the session. A failure leaves the database open, and `close` may run again.
  SdkResult<void> close();
  SdkResult<DatabaseStatus> status() const;

  // Application transactions (application_transactions.hpp), on the default connection; the same
  // contract as `Connection`'s. The four statement inspections ask the classifier, after the
  // prelude, without running the statement.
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
  SdkResult<bool> application_transaction_active();
  SdkResult<void> application_transaction_commit();
  SdkResult<void> application_transaction_rollback();
  SdkResult<void> application_transaction_unsettled();
  SdkResult<StatementInfo> application_statement_info(std::string_view sql);
  SdkResult<bool> application_statement_kind(std::string_view sql);
  SdkResult<StatementMetadata> application_statement_metadata(std::string_view sql);
  SdkResult<StatementAdmission> application_statement_admission(std::string_view sql);

  // Synchronisation with the remote (database_sync.cpp). Each holds the operation lock and keeps
  // automatic sync paused while it works; a body that succeeded keeps its result even when the
  // resume after it fails, since the remote or the branch has already moved.
  // Publishes the unpublished local commits or, with none, pulls a newer remote head. A lost race
  // is the conflict result, not a failure.
  SdkResult<SyncResult> sync();
  // Applies a rebase the runtime staged (after a crash, say), else resyncs from the remote head.
  SdkResult<ConflictResolution> resolve_conflict();
  // Discards the branch's quarantine records and answers how many; no remote needed.
  SdkResult<std::uint64_t> clear_quarantine_records();

  // With the operation lock held (the guard proves it): refuses a closed database, settles an
  // abandoned transaction, applies a pending busy timeout, and gives the session on which SQL
  // runs.
  SdkResult<integrator::Session*> require_sql_owner(const OperationLock::Guard& held);

  // Opened with a remote.
  bool has_remote() const { return with_remote_; }

 private:
  friend SdkResult<std::unique_ptr<Database>> open_with_options(std::string_view path,
                                                                std::shared_ptr<Remote> remote,
                                                                OpenOptions options);
  // The session, unless closed; a closed database fails with "database is closed".
  SdkResult<integrator::Session*> open_session() const;
  // The live status; the caller holds `state_mutex_` and the session is open.
  SdkResult<DatabaseStatus> live_status() const;

  const std::shared_ptr<const AnalyticalEnginePath> analytical_engine_path_;
  const ConnectionOptions connection_options_;
  const bool with_remote_;

  // Replaced only by `close`, which holds both the operation lock and this one; read under
  // either.
  mutable std::mutex state_mutex_;
  std::shared_ptr<integrator::Session> session_;
  // The remote's exchange, which must outlive the session that reads from it.
  std::shared_ptr<integrator::Exchange> exchange_;
  std::optional<DatabaseStatus> final_status_;  // guarded by state_mutex_

  PendingBusyTimeout pending_busy_timeout_;
  OperationLock operation_lock_;
  // Under the operation lock only; atomic so that a closed check elsewhere never races it.
  std::atomic<bool> unsettled_{false};
};

// "database is closed" (`database_closed`).
QuillmereError database_closed();

}  // namespace quillmere::application_sdk
