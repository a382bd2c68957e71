// The session open exports and the life-cycle calls of sessions and connections.
//
// Opening blocks until the session's database owner has opened the branch; no SQLite connection
// exists when an open returns. A host local adapter belongs to the library from the moment it is
// taken over: every later failure closes and destroys it.
//
// A host ends everything in this order: close each connection (or the session first), close the
// session, release each connection, release the session. Neither a close nor a release may run
// inside a host storage callback: the call that triggered the callback holds the locks they wait
// for.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "call_frames.hpp"
#include "connection_handles.hpp"
#include "database_owner.hpp"
#include "duckdb_analytics.hpp"
#include "exchange_handles.hpp"
#include "export_arguments.hpp"
#include "export_frame.hpp"
#include "lib.hpp"
#include "local_storage_adapter.hpp"
#include "prefetch_options.hpp"
#include "quillmere_runtime.h"
#include "runtime_records.hpp"
#include "session_handles.hpp"
#include "session_options.hpp"
#include "sparse_binding.hpp"

namespace quillmere {
namespace {

// A sparse session's bucket and its hold on the exchange it comes from.
struct ReservedSparseSource {
  SparseBucketStorageSource source;
  ExchangeAttachment attachment;
};

// Attaches to the open exchange `exchange` (its lookup's and `reserve_exchange_attachment`'s
// refusals) and builds the bucket source at the exchange's own read concurrency; a concurrency
// out of range gives the count back.
Result<ReservedSparseSource> reserve_sparse_source(std::uint64_t exchange) {
  auto attachment = reserve_exchange_attachment(exchange);
  if (!attachment) return std::unexpected(std::move(attachment).error());
  auto source = SparseBucketStorageSource::with_immutable_read_concurrency(
      SparseBucketStorageSource(attachment->storage()), attachment->read_concurrency());
  if (!source) return std::unexpected(std::move(source).error());
  return ReservedSparseSource{std::move(*source), std::move(*attachment)};
}

// Starts the runtime over the plan's storage and registers it; the session's token. A sparse
// session binds `reserved`'s bucket (at `exact_revision` when given) and keeps its attachment.
Result<std::uint64_t> open_session(const OpenPlan& plan,
                                   std::unique_ptr<CallbackLocalStorage> host_storage,
                                   std::optional<ReservedSparseSource> reserved = std::nullopt,
                                   std::optional<Digest> exact_revision = std::nullopt,
                                   std::optional<PrefetchOptionsV1> prefetch = std::nullopt) {
  LocalBranchOptions branch{plan.client_id,
                            plan.local_budget_bytes,
                            plan.minimum_local_budget_bytes,
                            plan.quarantine_record_limit,
                            plan.encryption_key,
                            plan.engine_profile};
  DatabaseOwnerOpener opener{DirectoryStorageOpener{plan.root, plan.local_compaction_bytes},
                             std::move(branch)};
  if (host_storage) opener.storage = HostStorageOpener{std::move(host_storage)};
  std::optional<ExchangeAttachment> attachment;
  if (reserved) {
    opener.sparse.emplace(SparseBinding{std::move(reserved->source), exact_revision});
    attachment.emplace(std::move(reserved->attachment));
  }
  // A failed start drops the attachment here, which gives the exchange's count back.
  auto runtime =
      QuillmereSessionRuntime::spawn_captured(std::move(opener), plan.sqlite, plan.engine_profile);
  if (!runtime) return std::unexpected(std::move(runtime).error());

  DefaultConnectionPlan connection_plan;
  connection_plan.wal_validation = plan.wal_validation;
  connection_plan.prefetch_options = prefetch;
  if (plan.engine_profile != SqliteEngineProfile::RollbackV1 && !(*runtime)->exact_revision()) {
    connection_plan.checkpoint = plan.checkpoint;
  }
  return insert_session_with_attachment(std::move(*runtime), std::move(connection_plan),
                                        std::move(attachment));
}

// The library's copy of the host's local adapter; the host's record is reset to an empty one.
Result<std::unique_ptr<CallbackLocalStorage>> take_local_adapter(LocalAdapterV1* adapter) {
  auto taken = CallbackLocalStorage::from_adapter(adapter);
  if (!taken) return std::unexpected(std::move(taken).error());
  // The table is the library's now; the host's record no longer names it.
  *adapter = LocalAdapterV1{};
  adapter->size = sizeof(LocalAdapterV1);
  adapter->version = 1;
  return taken;
}

// The prologue and body shared by the four forms; `attachment` and `adapter` only where the form
// takes them.
Status open_form(const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
                 bool configured, LocalAdapterV1* adapter, bool host_local, std::uint64_t* handle) {
  if (handle == nullptr) return fail(contract("open handle output is null"));
  *handle = 0;
  if (options == nullptr) return fail(contract("open options are null"));
  if (configured && attachment == nullptr) return fail(contract("attachment options are null"));

  auto plan = configured ? parse_configured_open_options(options, attachment)
                         : parse_open_options(options);
  if (!plan) return std::unexpected(std::move(plan).error());

  std::unique_ptr<CallbackLocalStorage> host_storage;
  if (host_local) {
    auto taken = take_local_adapter(adapter);
    if (!taken) return std::unexpected(std::move(taken).error());
    host_storage = std::move(*taken);
  }
  auto token = open_session(*plan, std::move(host_storage));
  if (!token) return std::unexpected(std::move(token).error());
  *handle = *token;
  return {};
}

// The prologue and body shared by the four sparse forms; `prefetch` is checked only by the
// forms that take it, `adapter` only by the host-storage forms. Nothing is taken until every
// record has been checked: a refusal up to the exchange's reservation leaves the exchange's count
// and the host's adapter as they were.
Status open_sparse_form(const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
                        const SparseOptionsV1* sparse, const PrefetchOptionsV1* prefetch,
                        bool prefetch_form, LocalAdapterV1* adapter, bool host_local,
                        std::uint64_t exchange, std::uint64_t* handle) {
  if (handle == nullptr) return fail(contract("open handle output is null"));
  *handle = 0;
  if (options == nullptr) return fail(contract("open options are null"));
  if (attachment == nullptr) return fail(contract("attachment options are null"));
  if (sparse == nullptr) return fail(contract("sparse options are null"));
  if (prefetch_form && prefetch == nullptr) return fail(contract("prefetch options are null"));

  auto plan = parse_configured_open_options(options, attachment);
  if (!plan) return std::unexpected(std::move(plan).error());
  auto exact_revision = parse_sparse_options(sparse);
  if (!exact_revision) return std::unexpected(std::move(exact_revision).error());
  std::optional<PrefetchOptionsV1> kept_prefetch;
  if (prefetch_form) {
    // Only checked here: the record is parsed again whenever a connection opens from the plan.
    auto parsed = prefetch_options::parse_prefetch_options(prefetch);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    kept_prefetch = *prefetch;
  }
  if (host_local) QM_TRY_STATUS(CallbackLocalStorage::validate(adapter));
  // The reservation takes an exchange's lifecycle lock, which the call that runs this callback
  // may hold.
  QM_TRY_STATUS(refuse_callback_reentry());

  auto reserved = reserve_sparse_source(exchange);
  if (!reserved) return std::unexpected(std::move(reserved).error());
  std::unique_ptr<CallbackLocalStorage> host_storage;
  if (host_local) {
    auto taken = take_local_adapter(adapter);
    if (!taken) return std::unexpected(std::move(taken).error());
    host_storage = std::move(*taken);
  }
  auto token = open_session(*plan, std::move(host_storage), std::move(*reserved),
                            std::move(*exact_revision), kept_prefetch);
  if (!token) return std::unexpected(std::move(token).error());
  *handle = *token;
  return {};
}

Status session_connect(std::uint64_t session, const AttachmentOptionsV1* attachment,
                       const PrefetchOptionsV1* prefetch, std::uint64_t* handle) {
  if (handle == nullptr) return fail(contract("connection handle output is null"));
  *handle = 0;
  if (attachment == nullptr) return fail(contract("attachment options are null"));
  auto settings = parse_attachment_options(attachment);
  if (!settings) return std::unexpected(std::move(settings).error());
  std::optional<PrefetchOptions> prefetch_settings;
  if (prefetch != nullptr) {
    auto parsed = prefetch_options::parse_prefetch_options(prefetch);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    prefetch_settings = std::move(*parsed);
  }
  // A storage callback on the database owner that connects would wait for that very owner.
  QM_TRY_STATUS(refuse_callback_reentry());

  std::uint64_t registered = 0;
  Status result = with_idle_session(session, [&](QuillmereSessionRuntime& runtime) -> Status {
    auto connection = runtime.connect_with_prefetch_options(
        settings->wal_validation, settings->checkpoint, nullptr, std::move(prefetch_settings));
    if (!connection) return std::unexpected(std::move(connection).error());
    auto token = connection_registry().insert(
        std::make_shared<AbiConnection>(session, std::move(*connection)));
    if (!token) return std::unexpected(std::move(token).error());
    registered = *token;
    return {};
  });
  // A registered connection is the host's to close and release even when the observation after
  // it failed: the observation keeps its flag for the next call, and a handle the host never
  // received would keep the session from ever being released.
  if (registered != 0) {
    *handle = registered;
    return {};
  }
  return result;
}

Status connection_count(std::uint64_t session, std::uint64_t* count) {
  if (count == nullptr) return fail(contract("connection-count output is null"));
  *count = 0;
  auto counted = with_idle_session(
      session, [](QuillmereSessionRuntime& runtime) { return runtime.connection_count(); });
  if (!counted) return std::unexpected(std::move(counted).error());
  *count = *counted;
  return {};
}

Status session_status(std::uint64_t session, SessionStatusV1* status, std::uint32_t size) {
  if (status == nullptr) return fail(contract("session status output is null"));
  if (size != sizeof(SessionStatusV1)) {
    return fail(contract("session status output has the wrong structure size"));
  }
  *status = SessionStatusV1{};
  status->size = sizeof(SessionStatusV1);
  status->version = 1;
  auto entry = lookup_session(session);
  if (!entry) return std::unexpected(std::move(entry).error());
  auto locked = (*entry)->lock_for_observation();
  if (!locked) return std::unexpected(std::move(locked).error());
  const bool closed = locked->closed();
  status->open = closed ? 0 : 1;
  status->closed = closed ? 1 : 0;
  status->exact_revision = locked->slot().exact_revision ? 1 : 0;
  return {};
}

Status session_close(std::uint64_t session) {
  QM_TRY_STATUS(refuse_callback_reentry(kRecursiveClose));
  auto entry = lookup_session(session);
  if (!entry) return std::unexpected(std::move(entry).error());
  // A call running on the default connection ends first, as it would on any connection.
  auto calls = (*entry)->lock_default_connection_calls();
  if (!calls) return std::unexpected(std::move(calls).error());
  auto locked = (*entry)->lock_for_observation();
  if (!locked) return std::unexpected(std::move(locked).error());
  QM_TRY_STATUS(locked->active_local_operation());
  if (locked->closed()) return {};
  if (!locked->slot().runtime) {
    return fail(ErrorKind::InternalFailure, "open engine has no session runtime");
  }
  // A failure here must not keep the session open for good: everything else still shuts down
  // and this error is reported first.
  // The analytical handles go first: their queries hold readers of this session.
  Status first = duckdb_analytics::close_for_session(session);
  ClosedSlotParts parts = locked->mark_closed();
  locked->release();

  Status scheduler = (*entry)->with_auto_sync([](AutoSyncScheduler& auto_sync) {
    auto_sync.mark_closed();
  });
  if (!scheduler) {
    // The session is closed either way. The exchange is let go of last: the runtime reads
    // through its storage until it has closed, and a call still running may hold it meanwhile.
    (void)parts.runtime->close();
    parts.runtime.reset();
    parts.default_connection.reset();
    parts.exchange_attachment.reset();
    return first ? scheduler : first;
  }
  Status runtime = parts.runtime->close();
  if (first && !runtime) first = std::move(runtime);
  if (parts.default_connection) {
    Status connection = parts.default_connection->close();
    if (first && !connection) first = std::move(connection);
  }
  return first;
}

Status session_release(std::uint64_t session) {
  QM_TRY_STATUS(refuse_callback_reentry());
  auto entry = lookup_session(session);
  if (!entry) return std::unexpected(std::move(entry).error());
  {
    // Closed, not busy and empty never revert, so the registry lock need not be held meanwhile:
    // holding it while waiting for the slot would stall every lookup in the process.
    auto locked = (*entry)->lock_for_observation();
    if (!locked) return std::unexpected(std::move(locked).error());
    const SessionSlot& slot = locked->slot();
    if (!locked->closed() || !locked->active_local_operation() || slot.runtime ||
        slot.default_connection) {
      return fail(contract("session handle must be closed before release"));
    }
  }
  auto sessions = session_registry().lock();
  if (!sessions) return std::unexpected(std::move(sessions).error());
  auto found = sessions->find(session);
  if (!found) return std::unexpected(std::move(found).error());
  {
    auto connections = connection_registry().lock();
    if (!connections) return std::unexpected(std::move(connections).error());
    for (const auto& [token, connection] : connections->entries()) {
      if (connection->session() == session) {
        return fail(contract("connection handles must be released before session handle"));
      }
    }
  }
  auto taken = sessions->take(session);
  if (!taken) return std::unexpected(std::move(taken).error());
  return {};
}

Status connection_close(std::uint64_t token) {
  QM_TRY_STATUS(refuse_callback_reentry(kRecursiveClose));
  auto connection = lookup_connection(token);
  if (!connection) return std::unexpected(std::move(connection).error());
  {
    auto guard = (*connection)->lock();
    if (!guard) return std::unexpected(std::move(guard).error());
    if ((*connection)->state().closed) return {};
  }
  auto admission = try_admit_connection_call((*connection)->session(), true);
  if (!admission) return std::unexpected(std::move(admission).error());

  std::optional<SqliteSessionRuntime> runtime;
  {
    auto guard = (*connection)->lock();
    if (!guard) return std::unexpected(std::move(guard).error());
    ConnectionState& state = (*connection)->state();
    if (state.closed) return {};  // another close won
    if (!state.runtime) {
      return fail(ErrorKind::InternalFailure, "open connection has no SQLite runtime");
    }
    runtime = std::move(state.runtime);
    state.runtime.reset();
    state.closed = true;
  }
  Status closed = runtime->close();
  runtime.reset();
  if (*admission) {
    Status ended = (*admission)->end();
    if (closed && !ended) return ended;
  }
  return closed;
}

Status connection_release(std::uint64_t token) {
  QM_TRY_STATUS(refuse_callback_reentry());
  auto connection = lookup_connection(token);
  if (!connection) return std::unexpected(std::move(connection).error());
  {
    auto guard = (*connection)->lock();
    if (!guard) return std::unexpected(std::move(guard).error());
    const ConnectionState& state = (*connection)->state();
    if (!state.closed || state.runtime) {
      return fail(contract("connection handle must be closed before release"));
    }
  }
  auto connections = connection_registry().lock();
  if (!connections) return std::unexpected(std::move(connections).error());
  auto taken = connections->take(token);
  if (!taken) return std::unexpected(std::move(taken).error());
  return {};
}

}  // namespace
}  // namespace quillmere

using quillmere::AttachmentOptionsV1;
using quillmere::ErrorV1;
using quillmere::LocalAdapterV1;
using quillmere::OpenOptionsV1;
using quillmere::PrefetchOptionsV1;
using quillmere::run_export;
using quillmere::SessionStatusV1;
using quillmere::SparseOptionsV1;

extern "C" {

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_v1(const OpenOptionsV1* options,
                                                                 uint64_t* handle,
                                                                 ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::open_form(options, nullptr, false, nullptr, false, handle);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_configured_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment, uint64_t* handle,
    ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::open_form(options, attachment, true, nullptr, false, handle);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_with_local_v1(
    const OpenOptionsV1* options, LocalAdapterV1* adapter, uint64_t* handle, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::open_form(options, nullptr, false, adapter, true, handle);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_with_local_configured_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment, LocalAdapterV1* adapter,
    uint64_t* handle, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::open_form(options, attachment, true, adapter, true, handle);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_sparse_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
    const SparseOptionsV1* sparse, uint64_t exchange, uint64_t* handle, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::open_sparse_form(options, attachment, sparse, nullptr, false, nullptr, false,
                                       exchange, handle);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_sparse_prefetch_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
    const SparseOptionsV1* sparse, const PrefetchOptionsV1* prefetch, uint64_t exchange,
    uint64_t* handle, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::open_sparse_form(options, attachment, sparse, prefetch, true, nullptr, false,
                                       exchange, handle);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_with_local_sparse_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
    const SparseOptionsV1* sparse, LocalAdapterV1* adapter, uint64_t exchange, uint64_t* handle,
    ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::open_sparse_form(options, attachment, sparse, nullptr, false, adapter, true,
                                       exchange, handle);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_with_local_sparse_prefetch_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment,
    const SparseOptionsV1* sparse, const PrefetchOptionsV1* prefetch, LocalAdapterV1* adapter,
    uint64_t exchange, uint64_t* handle, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::open_sparse_form(options, attachment, sparse, prefetch, true, adapter, true,
                                       exchange, handle);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_connect_v1(
    uint64_t session, const AttachmentOptionsV1* attachment, const PrefetchOptionsV1* prefetch,
    uint64_t* connection, ErrorV1* error) {
  return run_export(
      error, [&] { return quillmere::session_connect(session, attachment, prefetch, connection); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_connection_count_v1(uint64_t session,
                                                                             uint64_t* count,
                                                                             ErrorV1* error) {
  return run_export(error, [&] { return quillmere::connection_count(session, count); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_status_v1(uint64_t session,
                                                                   SessionStatusV1* status,
                                                                   uint32_t size, ErrorV1* error) {
  return run_export(error, [&] { return quillmere::session_status(session, status, size); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_close_v1(uint64_t session,
                                                                  ErrorV1* error) {
  return run_export(error, [&] { return quillmere::session_close(session); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_release_v1(uint64_t session,
                                                                    ErrorV1* error) {
  return run_export(error, [&] { return quillmere::session_release(session); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_close_v1(uint64_t connection,
                                                                     ErrorV1* error) {
  return run_export(error, [&] { return quillmere::connection_close(connection); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_release_v1(uint64_t connection,
                                                                       ErrorV1* error) {
  return run_export(error, [&] { return quillmere::connection_release(connection); });
}

}  // extern "C"
