/*
 * Runs a session over one runtime handle: opens it, attaches connections, reports its state,
 * executes SQL on it and drives automatic sync through a worker thread. Both opens check their
 * settings, call the runtime, wrap the returned token in a shared Session and apply the sync
 * policy, which starts, wakes or stops the driver. SQL goes through the owner_ helpers, and a
 * statement that ran is followed by a wake. The driver handle is guarded by driver_mutex_, while
 * wake requests go through the flag wake_wanted_ so that they need not wait for that lock.
 */
#include "application_sdk/integrator/session.hpp"

#include <cstring>

#include "application_sdk/integrator/abi_check.hpp"
#include "application_sdk/integrator/connection.hpp"
#include "application_sdk/integrator/owner_sql.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "domain.hpp"
#include "utf8.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

constexpr std::string_view kSessionClosed = "quillmere Runtime session is closed";

// An empty view may still carry a non-null pointer; it goes out as null with length 0, so the
// runtime sees one form of empty text.
const std::uint8_t* bytes_or_null(std::string_view text) {
  return text.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

// The record borrows the bytes of root and client_id but copies the key, so both views must
// outlive the runtime call that reads it.
QuillmereRuntimeOpenOptionsV1 raw_open_options(std::string_view root, std::string_view client_id,
                                               const SessionOptions& options) {
  QuillmereRuntimeOpenOptionsV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.root = bytes_or_null(root);
  record.root_len = root.size();
  record.client_id = bytes_or_null(client_id);
  record.client_id_len = client_id.size();
  record.local_budget_bytes = options.local_budget_bytes;
  record.minimum_local_budget_bytes = options.minimum_local_budget_bytes;
  record.quarantine_record_limit = 100;
  record.local_compaction_bytes = options.local_compaction_bytes;
  // Profile value 0 is sent as 1 and 1 as 2, so a field left at 0 does not pass for a chosen
  // profile.
  record.engine_profile = static_cast<std::uint32_t>(options.engine_profile) + 1;
  if (options.encryption_key) {
    record.flags = 1;
    std::memcpy(record.encryption_key, options.encryption_key->data(),
                options.encryption_key->size());
  }
  return record;
}

Session::Session(Private, std::uint64_t handle, AutoSyncObserver observer,
                 std::uint8_t engine_profile, bool exact_revision)
    : handle_(handle),
      observer_(std::move(observer)),
      engine_profile_(engine_profile),
      exact_revision_(exact_revision) {}

// A destructor cannot report a failure, so the result is dropped; a caller who needs it must call
// close first.
Session::~Session() { (void)close(); }

Expected<std::shared_ptr<Session>> Session::open(std::string_view root, std::string_view client_id,
                                                 const SessionOptions& options) {
  if (auto abi = ensure_abi(); !abi) return std::unexpected(abi.error());
  if (options.prefetch) return refuse("prefetch requires a sparse session");
  if (auto policy = options.sync_policy.validate(); !policy) {
    return std::unexpected(policy.error());
  }
  if (!is_valid_utf8(root)) return refuse("session root must be valid UTF-8");
  QuillmereRuntimeOpenOptionsV1 open_options = raw_open_options(root, client_id, options);
  // The record carries the key: it is wiped once the open call has read it.
  const WipeOnExit wipe_key(&open_options, sizeof(open_options));
  auto attachment = raw_connection_attachment_options(options.checkpoint);
  if (!attachment) return std::unexpected(attachment.error());

  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint64_t token = 0;
  const std::uint32_t status =
      runtime_exports().session_open_configured(&open_options, &*attachment, &token, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  if (token == 0) return refuse("quillmere Runtime returned a zero session handle");
  auto session = std::make_shared<Session>(Private{}, token, options.observer,
                                           options.engine_profile, false);
  return finish_open(std::move(session), options.sync_policy);
}

Expected<std::shared_ptr<Session>> Session::open_sparse_selected(
    std::string_view root, std::string_view client_id, const std::optional<Digest>& revision,
    const SessionOptions& options, std::shared_ptr<Exchange> exchange) {
  if (auto abi = ensure_abi(); !abi) return std::unexpected(abi.error());
  if (auto policy = options.sync_policy.validate(); !policy) {
    return std::unexpected(policy.error());
  }
  if (!is_valid_utf8(root)) return refuse("session root must be valid UTF-8");
  QuillmereRuntimeOpenOptionsV1 open_options = raw_open_options(root, client_id, options);
  // The record carries the key: it is wiped once the open call has read it.
  const WipeOnExit wipe_key(&open_options, sizeof(open_options));
  auto attachment = raw_connection_attachment_options(options.checkpoint);
  if (!attachment) return std::unexpected(attachment.error());
  const QuillmereRuntimeSparseOptionsV1 sparse = raw_sparse_options(revision);
  std::optional<QuillmereRuntimePrefetchOptionsV1> prefetch;
  if (options.prefetch) {
    auto record = raw_prefetch_options(*options.prefetch);
    if (!record) return std::unexpected(record.error());
    prefetch = *record;
  }
  if (exchange == nullptr || exchange->handle() == 0) {
    return refuse("quillmere Runtime exchange is closed");
  }

  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint64_t token = 0;
  const std::uint32_t status =
      prefetch ? runtime_exports().session_open_sparse_prefetch(&open_options, &*attachment,
                                                                &sparse, &*prefetch,
                                                                exchange->handle(), &token, &error)
               : runtime_exports().session_open_sparse(&open_options, &*attachment, &sparse,
                                                       exchange->handle(), &token, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  if (token == 0) return refuse("quillmere Runtime returned a zero session handle");
  auto session = std::make_shared<Session>(Private{}, token, options.observer,
                                           options.engine_profile, revision.has_value());
  // The session shares ownership of the exchange until close resets this reference. It is set
  // before finish_open, so a session dropped there tries to close its handle before it lets the
  // exchange go.
  session->exchange_ = std::move(exchange);
  return finish_open(std::move(session), options.sync_policy);
}

// Last step of both opens. Applying the policy needs a live handle and may start the driver
// thread, so it runs on the finished Session.
Expected<std::shared_ptr<Session>> Session::finish_open(std::shared_ptr<Session> session,
                                                        const SyncPolicy& policy) {
  if (auto applied = session->set_sync_policy(policy); !applied) {
    // Dropping the only reference closes and releases the new session.
    return std::unexpected(applied.error());
  }
  return session;
}

// A handle of 0 means closed. Only a close that got through its release sets it, so a session
// whose close failed still passes here.
Checked Session::require_open() const {
  if (handle_ == 0) return refuse(kSessionClosed);
  return {};
}

// Settings are checked before the open state, so bad limits are refused with their own message
// even on a closed session. The connection receives shared_from_this, which works only while a
// shared_ptr owns the session, as both opens arrange.
Expected<Connection> Session::connect_with_options(const RuntimeConnectionOptions& options) {
  auto attachment = raw_connection_attachment_options(options.checkpoint);
  if (!attachment) return std::unexpected(attachment.error());
  std::optional<QuillmereRuntimePrefetchOptionsV1> prefetch;
  if (options.prefetch) {
    auto record = raw_prefetch_options(*options.prefetch);
    if (!record) return std::unexpected(record.error());
    prefetch = *record;
  }
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint64_t token = 0;
  const std::uint32_t status = runtime_exports().session_connect(
      handle_, &*attachment, prefetch ? &*prefetch : nullptr, &token, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  if (token == 0) return refuse("quillmere Runtime returned a zero connection handle");
  return Connection(shared_from_this(), token);
}

Checked Session::close() {
  if (handle_ == 0) return {};
  // The driver works on this session, so its worker must have ended before the handle is closed. A
  // step that fails returns with handle_ unchanged, and the next close starts again from here.
  if (auto stopped = stop_auto_sync_driver(); !stopped) return stopped;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t status = runtime_exports().session_close(handle_, &error);
  if (auto outcome = checked(status, error); !outcome) return outcome;
  // A closed session accepts another close, so a failed release can be finished by calling again.
  error = fresh_error_record();
  status = runtime_exports().session_release(handle_, &error);
  if (auto outcome = checked(status, error); !outcome) return outcome;
  handle_ = 0;
  // The runtime session is gone: a closed database no longer keeps its remote from closing.
  exchange_.reset();
  return {};
}

// Four separate calls fill the report, so it is no single snapshot: a commit between them can show
// in one part and not in another. The first failure ends it without a partial report.
Expected<SessionReport> Session::status() {
  auto branch = branch_status();
  if (!branch) return std::unexpected(branch.error());
  auto flags = session_status();
  if (!flags) return std::unexpected(flags.error());
  auto sync = sync_status();
  if (!sync) return std::unexpected(sync.error());
  auto connections = connection_count();
  if (!connections) return std::unexpected(connections.error());
  return SessionReport{std::move(*sync), std::move(*branch), *flags, *connections};
}

Expected<BranchSummary> Session::branch_status() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  QuillmereRuntimeBranchStatusV1 record{};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().session_branch_status(handle_, &record, sizeof(record), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  BranchSummary summary;
  summary.engine_profile = record.engine_profile;
  summary.page_count = record.page_count;
  summary.pending_commits = record.pending_local_commits;
  summary.resident_bytes = record.resident_piece_bytes;
  summary.local_budget_bytes = record.local_budget_bytes;
  summary.rebase_phase = record.rebase_phase;
  // A missing base is told by base_present, not by the bytes; base_revision then stays empty.
  if (record.base_present != 0) {
    summary.base_revision.emplace();
    std::memcpy(summary.base_revision->data(), record.base_revision, 32);
  }
  return summary;
}

Expected<SessionFlags> Session::session_status() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  QuillmereRuntimeSessionStatusV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().session_status(handle_, &record, sizeof(record), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // Each flag may only be 0 or 1. A value such as 2 is refused here, since the comparisons with 1
  // below would quietly turn it into false.
  if (record.open > 1 || record.exact_revision > 1 || record.closed > 1 || record.reserved != 0) {
    return refuse("quillmere Runtime returned an invalid session status");
  }
  return SessionFlags{record.open == 1, record.exact_revision == 1, record.closed == 1};
}

Expected<std::uint64_t> Session::connection_count() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  std::uint64_t count = 0;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = runtime_exports().session_connection_count(handle_, &count, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  return count;
}

// Hands the checked policy to the runtime, then brings the driver in line with the state the
// runtime reports back. An error after the runtime accepted the policy does not take it back, so
// the policy can be in force although this returns a failure.
Expected<SyncStatus> Session::set_sync_policy(const SyncPolicy& policy) {
  auto valid = policy.validate();
  if (!valid) return std::unexpected(valid.error());
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  const QuillmereRuntimeSyncPolicyV1 record = valid->record();
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = runtime_exports().session_set_sync_policy(handle_, &record, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  auto reported = sync_status();
  if (!reported) return reported;
  const SyncState state = reported->state;
  // The reported state decides, not the policy passed in: an unbound or closed session gets no
  // driver even when its policy is automatic.
  if (reported->policy.manual || state == SyncState::Manual || state == SyncState::Unbound ||
      state == SyncState::Closed) {
    if (auto stopped = stop_auto_sync_driver(); !stopped) return std::unexpected(stopped.error());
  } else if (driver_handle()) {
    // The driver may have gone since driver_handle let go of the lock; the wake then finds none
    // and succeeds. In the same way start_auto_sync_driver looks again before it starts one.
    if (auto woken = wake_automatic_sync(); !woken) return std::unexpected(woken.error());
  } else if (auto started = start_auto_sync_driver(); !started) {
    return std::unexpected(started.error());
  }
  return reported;
}

Expected<SyncStatus> Session::sync_status() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  QuillmereRuntimeAutoSyncStatusV1 record = fresh_auto_sync_status();
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().session_auto_sync_status(handle_, &record, sizeof(record), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  return decode_auto_sync_status(record);
}

namespace {

// Runs on the driver's thread with a record valid for the call only. The three buffers it names
// are ours to release, so they are taken whether or not the record decodes; a record that fails
// to decode reaches no observer. Nothing may escape into the runtime's thread.
void observer_trampoline(void* user_data, const QuillmereRuntimeAutoSyncStatusV1* record) {
  if (user_data == nullptr || record == nullptr) return;
  try {
    const QuillmereRuntimeAutoSyncStatusV1 copy = *record;
    auto status = decode_auto_sync_status(copy);
    // This is the heap copy made in start_auto_sync_driver, not the session's observer_, so the
    // callback does not touch the Session itself.
    const AutoSyncObserver& observer = *static_cast<const AutoSyncObserver*>(user_data);
    if (status && observer && *observer) (*observer)(*status);
  } catch (...) {
    // An observer's exception ends here: the driver keeps running.
  }
}

}  // namespace

// Lets go of the driver lock, then passes on a wake that was asked for while it was held. The
// unlock must come first, because deliver_wanted_wake tries to take the same mutex. The outcome is
// dropped, as there is no caller to give it to.
Session::DriverLock::~DriverLock() {
  lock_.unlock();
  (void)session_.deliver_wanted_wake();
}

// Does nothing when a driver already exists. Of two racing callers, the second waits for the lock
// and then finds driver_ set, so one driver is started.
Checked Session::start_auto_sync_driver() {
  DriverLock lock(*this);
  if (driver_) return {};
  if (auto open = require_open(); !open) return open;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint64_t handle = 0;
  std::uint32_t status = 0;
  std::unique_ptr<AutoSyncObserver> held;
  if (observer_) {
    // The runtime gets a raw pointer, so the observer needs an address that does not move. held
    // frees it if the start fails; on success driver_observer_ takes it over and keeps it until
    // the worker has ended.
    held = std::make_unique<AutoSyncObserver>(observer_);
    status = runtime_exports().driver_start_observed(handle_, &observer_trampoline, held.get(),
                                                     &handle, &error);
  } else {
    status = runtime_exports().driver_start(handle_, &handle, &error);
  }
  if (auto outcome = checked(status, error); !outcome) return outcome;
  if (handle == 0) {
    // A driver may run without a handle to stop it by, so its observer reference stays alive.
    (void)held.release();
    return refuse("quillmere returned a zero automatic-sync driver handle");
  }
  driver_ = handle;
  driver_observer_ = std::move(held);
  return {};
}

// The lock is held for the whole runtime call, so another thread cannot stop or release the handle
// in the middle of it.
Checked Session::driver_call(decltype(RuntimeExports::driver_wake) call) {
  DriverLock lock(*this);
  return call_driver_locked(call);
}

// The caller must hold driver_mutex_. Having no driver counts as success, so wake, pause and
// resume then do nothing.
Checked Session::call_driver_locked(decltype(RuntimeExports::driver_wake) call) {
  if (!driver_) return {};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = call(*driver_, &error);
  return checked(status, error);
}

// wake_wanted_ is a single flag, so requests that pile up merge: three threads that raise it
// during a pause lead to one driver_wake afterwards. The loop looks again after each round,
// because another caller may have raised the flag and failed its try while this one held the lock.
// The lock is a plain unique_lock, as a DriverLock would call back into this method when it ends.
// The result is that of the last call made here, or success if there was none.
Checked Session::deliver_wanted_wake() {
  Checked outcome = {};
  while (wake_wanted_.load()) {
    std::unique_lock lock(driver_mutex_, std::try_to_lock);
    // Its holder looks again once it lets go.
    if (!lock.owns_lock()) break;
    // The flag is read and cleared in one step, before the driver is called. A request that
    // arrives during driver_wake raises it anew and is served by another round.
    if (!wake_wanted_.exchange(false)) break;
    outcome = call_driver_locked(runtime_exports().driver_wake);
  }
  return outcome;
}

Checked Session::wake_automatic_sync() {
  // Never waits for the driver lock: a pause holds it until the running cycle ends, and that
  // cycle may wait at the runtime's gate for this caller's next call. Raised before the lock is
  // tried, so that a holder that lets go after the try sees it.
  wake_wanted_.store(true);
  // Success may mean just that the request was left to the current holder of the lock; an error
  // from a wake sent by ~DriverLock does not reach this caller.
  return deliver_wanted_wake();
}

Checked Session::pause_automatic_sync() { return driver_call(runtime_exports().driver_pause); }
Checked Session::resume_automatic_sync() { return driver_call(runtime_exports().driver_resume); }

// A failed stop keeps both the handle and the observer, a failed release keeps the handle alone.
// Either way driver_ stays set, so calling again repeats the stop and then the release.
Checked Session::stop_auto_sync_driver() {
  DriverLock lock(*this);
  if (!driver_) return {};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t status = runtime_exports().driver_stop(*driver_, &error);
  if (auto outcome = checked(status, error); !outcome) return outcome;
  // The worker has ended: nothing calls the observer through this reference any more.
  driver_observer_.reset();
  error = fresh_error_record();
  status = runtime_exports().driver_release(*driver_, &error);
  if (auto outcome = checked(status, error); !outcome) return outcome;
  driver_.reset();
  return {};
}

// Takes the lock, so it waits while a pause is in progress. The value is a copy and may be out of
// date on return.
std::optional<std::uint64_t> Session::driver_handle() {
  DriverLock lock(*this);
  return driver_;
}

Checked Session::initialize_busy_timeout(std::uint64_t milliseconds) {
  if (auto open = require_open(); !open) return open;
  auto outcome = owner_initialize_busy_timeout(session_sql_exports(), handle_, milliseconds);
  if (!outcome) return outcome;
  // The timeout is set; a failed wake surfaces at the next pause or explicit sync.
  (void)wake_automatic_sync();
  return outcome;
}

Expected<bool> Session::in_transaction() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return owner_in_transaction(session_sql_exports(), handle_);
}

// Bindings are encoded before the open check, so bad values are reported even on a closed session
// and before anything runs.
Expected<SqliteRows> Session::execute(std::string_view sql, const Bindings& bindings) {
  auto encoded = bindings.encode();
  if (!encoded) return std::unexpected(encoded.error());
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  auto rows = owner_execute(session_sql_exports(), handle_, sql, *encoded);
  if (!rows) return rows;
  // The statement ran and may have committed; a failed wake must not make it look undone.
  (void)wake_automatic_sync();
  return rows;
}

Expected<MutationOutcome> Session::execute_mutation(std::string_view sql,
                                                    const Bindings& bindings) {
  auto encoded = bindings.encode();
  if (!encoded) return std::unexpected(encoded.error());
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  auto outcome = owner_execute_mutation(session_sql_exports(), handle_, sql, *encoded);
  // A failed mutation returns without a wake. After a successful one the wake's own failure is
  // dropped, as in execute.
  if (!outcome) return outcome;
  (void)wake_automatic_sync();
  return outcome;
}

// Three results are possible: an error, an empty optional when the statement is not read-only and
// so did not run, or its rows.
Expected<std::optional<EncodedRows>> Session::execute_if_readonly(std::string_view sql,
                                                               const Bindings& bindings) {
  auto values = bindings.engine_values();
  // Bindings that cannot be encoded fail the run, which comes after the flag is read.
  if (!values) {
    return ask_then_run(sql, true, [&] { return as_encoded(execute(sql, bindings)); });
  }
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  auto rows = owner_query_if_readonly(session_sql_exports(), handle_, sql, *values);
  if (!rows || !*rows) return rows;
  (void)wake_automatic_sync();
  return rows;
}

// The mirror of execute_if_readonly: an empty optional here means that the statement was read-only
// and was left alone.
Expected<std::optional<MutationOutcome>> Session::execute_mutation_unless_readonly(
    std::string_view sql, const Bindings& bindings) {
  auto values = bindings.engine_values();
  if (!values) {
    return ask_then_run(sql, false, [&] { return execute_mutation(sql, bindings); });
  }
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  auto outcome = owner_mutation_unless_readonly(session_sql_exports(), handle_, sql, *values);
  if (!outcome || !*outcome) return outcome;
  (void)wake_automatic_sync();
  return outcome;
}

Expected<TransactionMutation> Session::execute_mutation_in_transaction(std::string_view sql,
                                                                  const Bindings& bindings) {
  auto values = bindings.engine_values();
  // Without engine values the combined call cannot be made, so the base class version takes over
  // and its result is returned as it is.
  if (!values) return SqlOwner::execute_mutation_in_transaction_raw(sql, bindings);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  auto outcome = owner_transaction_mutation(runtime_exports().session_transaction_mutation, handle_,
                                            sql, *values);
  // The outcome tells through ran whether the mutation was executed; if it was not, there is no
  // new work to wake the driver for.
  if (!outcome || !outcome->ran) return outcome;
  (void)wake_automatic_sync();
  return outcome;
}

// This and the three methods below ask about a statement and raise no wake, unlike the execute
// methods.
Expected<bool> Session::statement_readonly(std::string_view sql) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return owner_statement_readonly(session_sql_exports(), handle_, sql);
}

Expected<StatementInfo> Session::statement_info(std::string_view sql) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return owner_statement_info(session_sql_exports(), handle_, sql);
}

Expected<std::optional<PragmaProbe>> Session::statement_pragma(std::string_view sql) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return owner_statement_pragma(session_sql_exports(), handle_, sql);
}

Expected<StatementMetadata> Session::statement_metadata(std::string_view sql) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return owner_statement_metadata(session_sql_exports(), handle_, sql);
}

}  // namespace quillmere::application_sdk::integrator
