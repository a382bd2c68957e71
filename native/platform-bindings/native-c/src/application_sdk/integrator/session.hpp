// `Session`: the SDK's handle on one runtime session, one open database. It opens the session
// (filling the runtime's option records), opens secondary connections on it, gathers its status,
// runs SQL on its default connection, sets its automatic-sync policy and closes it.
//
// Ownership: a session lives in a `std::shared_ptr`; every `Connection` opened on it keeps a
// reference, so a connection never outlives the session it runs on. Dropping the last reference
// closes the session as `close` does and ignores the outcome.
//
// Threads: every method runs on its caller's thread and blocks on the runtime. The SDK object that
// holds the session serializes calls with its own operation lock; the session itself locks only its
// driver mutex. A method on a closed session (token 0) fails with "quillmere Runtime session is
// closed" before any runtime call; `close` on a closed session succeeds without a call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "application_sdk/integrator/auto_sync.hpp"
#include "application_sdk/integrator/secret_key.hpp"
#include "application_sdk/integrator/duckdb_runtime.hpp"
#include "application_sdk/integrator/exchange.hpp"
#include "application_sdk/integrator/rebase_details.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/runtime_options.hpp"
#include "application_sdk/integrator/sql_owner.hpp"

namespace quillmere::application_sdk::integrator {

class Connection;
class PreparedSync;
class PreparedRebase;

// The result of one publish cycle: nothing was pending (and the remote head was readable), or
// the exchange step's outcome, applied when it published.
struct NothingToPublish {};
struct Published {
  PublicationOutcome outcome;
};
struct Conflict {
  PublicationOutcome outcome;
};
using SyncWithUploads = std::variant<NothingToPublish, Published, Conflict>;

// Receives each automatic-sync status the session's driver reports, on the driver's thread.
using AutoSyncObserver = std::shared_ptr<std::function<void(const SyncStatus&)>>;

struct SessionOptions {
  std::uint64_t local_budget_bytes = 1ULL << 30;
  std::uint64_t minimum_local_budget_bytes = 10ULL << 20;
  std::uint64_t local_compaction_bytes = 256ULL << 20;
  CheckpointSettings checkpoint;
  // Only a sparse session may prefetch.
  std::optional<PrefetchSettings> prefetch;
  SyncPolicy sync_policy;
  AutoSyncObserver observer;
  // The runtime's engine profile minus one: 1 is the write-ahead log.
  std::uint8_t engine_profile = 1;
  SecretKey encryption_key;
};

struct RuntimeConnectionOptions {
  CheckpointSettings checkpoint;
  std::optional<PrefetchSettings> prefetch;
};

// The branch part of a session's status, read at the runtime's branch-status layout.
struct BranchSummary {
  std::uint32_t engine_profile = 0;
  std::uint64_t page_count = 0;
  // Local commits not yet published.
  std::uint64_t pending_commits = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t local_budget_bytes = 0;
  // The remote revision the branch is based on, once it has one.
  std::optional<std::array<std::uint8_t, 32>> base_revision;
  // The stored rebase: 0 none, 1 staged, 2 replaying.
  std::uint32_t rebase_phase = 0;

  bool operator==(const BranchSummary&) const = default;
};

struct SessionFlags {
  bool open = false;
  // The session is pinned at an exact remote revision.
  bool exact_revision = false;
  bool closed = false;

  bool operator==(const SessionFlags&) const = default;
};

struct SessionReport {
  SyncStatus sync;
  BranchSummary branch;
  SessionFlags flags;
  std::uint64_t connection_count = 0;
};

class Session : public SqlOwnerMethods<Session>, public std::enable_shared_from_this<Session> {
 public:
  // Layout check, option checks (prefetch is refused here), the configured open, then the sync
  // policy; if the policy fails the new session is closed and released before the failure returns.
  static Expected<std::shared_ptr<Session>> open(std::string_view root, std::string_view client_id,
                                                 const SessionOptions& options);

  // A session that reads pages it lacks from `exchange`'s bucket, pinned at `revision` when one
  // is given; it keeps a reference to the exchange until it is closed.
  static Expected<std::shared_ptr<Session>> open_sparse_selected(
      std::string_view root, std::string_view client_id, const std::optional<Digest>& revision,
      const SessionOptions& options, std::shared_ptr<Exchange> exchange);

  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Expected<Connection> connect_with_options(const RuntimeConnectionOptions& options);

  // Stops the driver, closes, releases; on any failure the token is kept so `close` can run again.
  Checked close();

  // Branch status, session status, automatic-sync status and connection count, in that order.
  Expected<SessionReport> status();
  Expected<BranchSummary> branch_status();
  Expected<SessionFlags> session_status();
  Expected<std::uint64_t> connection_count();

  // Loads the DuckDB library at `library` and opens an analytical engine over this session with
  // `reader_count` readers. Flag bit 0 (external access off, configuration locked) is always set.
  Expected<DuckDbAnalyticalRuntime> open_duckdb(std::string_view library,
                                                std::uint32_t reader_count, std::uint8_t flags);

  // Freezes up to `prefix_count` pending local commits (all when none) for a publication; none
  // when nothing is pending.
  Expected<std::optional<PreparedSync>> prepare_sync(std::optional<std::uint64_t> prefix_count);
  // Prepare, exchange step, release of the prepared sync whatever the step gave, then the apply
  // of a publication. No prepared sync stays held when this returns, unless its release failed.
  Expected<SyncWithUploads> sync_with_uploads(const Exchange& exchange,
                                              std::optional<std::uint64_t> prefix_count);
  // Whether the runtime applied the published outcome; the outcome keeps its token.
  Expected<bool> apply_sync(const PublicationOutcome& outcome);
  Expected<PreparedRebase> prepare_resync(const Exchange& exchange);
  // A rebase the runtime applied stays applied even when its details fail to decode.
  Expected<RebaseResult> apply_rebase(const PreparedRebase& prepared);
  // Prepare a resync, apply it, and release it whatever the apply gave.
  Expected<RebaseResult> resync(const Exchange& exchange);
  // None when no rebase was interrupted and no quarantine awaits its report; with no rebase
  // stored, what it gives is that report, whose apply moves nothing.
  Expected<std::optional<PreparedRebase>> recover_prepared_rebase();
  // How many quarantined transactions were discarded.
  Expected<std::uint64_t> clear_quarantines();

  // Validates the policy, sets it in the runtime and answers the status that follows; a manual
  // policy (or a status that cannot run automatically) stops the driver.
  Expected<SyncStatus> set_sync_policy(const SyncPolicy& policy);
  Expected<SyncStatus> sync_status();
  // Starts the session's driver unless one runs (also when that one has meanwhile ended).
  Checked start_auto_sync_driver();
  // Without a driver these succeed and call nothing. Pause returns once no cycle and no observer
  // call runs. A wake never waits: while another of these holds the driver, it is delivered as
  // that one ends.
  Checked wake_automatic_sync();
  Checked pause_automatic_sync();
  Checked resume_automatic_sync();
  // Stop, then release; a failure keeps the handle so that the next stop repeats both.
  Checked stop_auto_sync_driver();
  // The running driver's handle, if any.
  std::optional<std::uint64_t> driver_handle();

  // The SQL of the default connection. `execute`, `execute_mutation` and
  // `initialize_busy_timeout` wake the driver afterwards; a failed wake does not replace their
  // result, because the statement has run (and may have committed). A driver that fails stays
  // failed, so the next pause or explicit sync reports it.
  Checked initialize_busy_timeout(std::uint64_t milliseconds);
  Expected<bool> in_transaction();
  Expected<SqliteRows> execute(std::string_view sql, const Bindings& bindings);
  Expected<MutationOutcome> execute_mutation(std::string_view sql, const Bindings& bindings);
  // `execute` only when SQLite's read-only flag is set, `execute_mutation` only when it is clear,
  // in one runtime call; empty (and no wake) when nothing ran.
  Expected<std::optional<EncodedRows>> execute_if_readonly(std::string_view sql,
                                                          const Bindings& bindings);
  Expected<std::optional<MutationOutcome>> execute_mutation_unless_readonly(
      std::string_view sql, const Bindings& bindings);
  // That mutation inside an application transaction, with SQLite's transaction state read before
  // and after it in the same runtime call (`SqlOwner::execute_mutation_in_transaction_raw`); the
  // driver is woken only when the statement ran.
  Expected<TransactionMutation> execute_mutation_in_transaction(std::string_view sql,
                                                                const Bindings& bindings);
  Expected<bool> statement_readonly(std::string_view sql);
  Expected<StatementInfo> statement_info(std::string_view sql);
  Expected<std::optional<PragmaProbe>> statement_pragma(std::string_view sql);
  Expected<StatementMetadata> statement_metadata(std::string_view sql);


  // The runtime session token; 0 once closed and released.
  std::uint64_t handle() const { return handle_; }
  std::uint8_t engine_profile() const { return engine_profile_; }
  bool exact_revision() const { return exact_revision_; }

 private:
  struct Private {};

 public:
  Session(Private, std::uint64_t handle, AutoSyncObserver observer, std::uint8_t engine_profile,
          bool exact_revision);

 private:
  // Applies the options' policy to a session just opened; on failure closes it.
  static Expected<std::shared_ptr<Session>> finish_open(std::shared_ptr<Session> session,
                                                        const SyncPolicy& policy);
  Checked require_open() const;

  // The driver mutex, held for one driver operation; letting go of it delivers a wake that a
  // statement asked for meanwhile.
  class DriverLock {
   public:
    explicit DriverLock(Session& session) : session_(session), lock_(session.driver_mutex_) {}
    ~DriverLock();
    DriverLock(const DriverLock&) = delete;
    DriverLock& operator=(const DriverLock&) = delete;

   private:
    Session& session_;
    std::unique_lock<std::mutex> lock_;
  };

  // Runs one runtime driver call under the driver lock; without a driver, succeeds.
  Checked driver_call(decltype(RuntimeExports::driver_wake) call);
  // The same call, the driver mutex held.
  Checked call_driver_locked(decltype(RuntimeExports::driver_wake) call);
  // Wakes the driver while a wake is wanted and the driver mutex is free; a holder of the mutex
  // calls it again once it lets go. The last wake's outcome.
  Checked deliver_wanted_wake();

  std::mutex driver_mutex_;
  // A statement asked for a wake that no one has delivered yet.
  std::atomic<bool> wake_wanted_ = false;
  std::optional<std::uint64_t> driver_;  // guarded by driver_mutex_
  // The observer reference the running driver's worker calls through; freed only once that
  // driver's stop succeeded, so the worker never calls a freed observer. Guarded by driver_mutex_.
  std::unique_ptr<AutoSyncObserver> driver_observer_;
  std::uint64_t handle_ = 0;
  AutoSyncObserver observer_;
  std::uint8_t engine_profile_ = 1;
  bool exact_revision_ = false;
  // The remote a sparse session reads from; it must outlive the runtime session, and is let go
  // once the session is closed and released.
  std::shared_ptr<Exchange> exchange_;
};

// The open-options record both opens fill; `root` and `client_id` must outlive it.
QuillmereRuntimeOpenOptionsV1 raw_open_options(std::string_view root, std::string_view client_id,
                                               const SessionOptions& options);

}  // namespace quillmere::application_sdk::integrator
