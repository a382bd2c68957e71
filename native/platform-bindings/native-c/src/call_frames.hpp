// The two frames the SQL, statement-inspection, checkpoint and status exports run their body in,
// once the export has zeroed its outputs and decoded its arguments:
// - on a connection handle: the handle's lookup, a connection-call admission on its session, the
//   connection's lifecycle lock around the body, so that calls through one handle run one at a
//   time;
// - on a session handle: the session's default-connection lock for the whole call, around the
//   body on the session's default connection, which is opened on first use; the slot lock only
//   while the connection is looked up, so that a local operation waiting at the runtime's gate
//   for this connection's transaction never waits for its call.
// After the body, whatever its outcome, the session's initialization-commit observation runs; the
// body's error wins over the observation's. A body whose value reports `committed` succeeded with
// a local commit: the call then succeeds whatever the observation answers (a failed observation
// keeps its flag and retries at the next call), and once every lock is released it notifies the
// session's automatic sync, whose failure it drops too. A host told that a committed write failed
// would run it again.
//
// Both frames refuse a thread inside a host storage callback first: the call that triggered the
// callback holds the very locks and owner threads the body would wait for.
//
// The default connection. `open_attempted` is set by each open attempt and cleared again only when
// the attempt fails with a kind that may pass (StorageUnavailable, Unavailable, HistoryRetired,
// WriteCapacityExceeded); any other failure leaves the session unable to open it ("database could
// not open its connection; open it again") until it is closed and opened again. A connection whose
// first attachment fails during a body is treated as a failed open: it is closed, taken out of the
// slot, and the same rule applies to the attachment's error.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "connection_handles.hpp"
#include "error.hpp"
#include "lib.hpp"
#include "owner_connection.hpp"
#include "runtime_records.hpp"
#include "session_handles.hpp"

namespace quillmere {

// The refusals of a call made from inside a host storage callback.
inline constexpr std::string_view kRecursiveEntry = "recursive Runtime Interface entry is refused";
inline constexpr std::string_view kRecursiveClose =
    "recursive close from a storage callback is refused";

// ContractViolation `message` inside a host storage callback.
Status refuse_callback_reentry(std::string_view message = kRecursiveEntry);

// A body's value that tells whether the body left a local commit of its own.
template <typename T>
concept ReportsCommit = requires(const T& value) {
  { value.committed } -> std::convertible_to<bool>;
};

template <typename T>
bool committed_by(const T& value) {
  if constexpr (ReportsCommit<T>) {
    return value.committed;
  } else {
    return false;
  }
}

namespace call_frames {

// The body's result combined with the observation's, as the top of this file describes; the
// result stays where it is unless the observation's error takes its place (a bulk load passes
// here once per row).
template <typename T>
void combine_into(Result<T>& body, Status observed) {
  if (!body || observed || committed_by(*body)) return;
  body = std::unexpected(std::move(observed).error());
}

// The default connection and the runtime it runs on, for one call.
struct DefaultConnectionCall {
  SqliteSessionRuntime connection;
  std::shared_ptr<QuillmereSessionRuntime> runtime;
};

// The session's default connection, opened when there is none yet; the caller holds the
// default-connection lock, so no other call opens it meanwhile. Refusals: the slot lock's,
// "session handle is closed", "open engine has no runtime", "open engine has no default
// connection", "database could not open its connection; open it again", the prefetch record's,
// the connect's. A close that came during the open closes the new connection and refuses.
Result<DefaultConnectionCall> resolve_default_connection(AbiSession& session);

// After a failed body: when the default connection's attachment broke, takes it out of the slot
// for the caller to close once the lock is released, and lets the next call open a new one when
// `failure` may pass. `connection` may be the slot's own, and is not read once taken.
std::optional<SqliteSessionRuntime> take_broken_default_connection(
    SessionSlot& slot, const SqliteSessionRuntime& connection,
    const QuillmereRuntimeError& failure);

// Whether a failed open with this error may be tried again.
bool retryable_open_failure(const QuillmereRuntimeError& failure);

Result<std::shared_ptr<AbiConnection>> connection_for_call(std::uint64_t handle,
                                                           std::shared_ptr<AbiSession>& session);

}  // namespace call_frames

// `body(const SqliteSessionRuntime&)` answers a Result. A lease does not refuse it: the runtime's
// gate holds it back while a step runs. Refusals before the body: the lookups', the admission's,
// "connection lifecycle lock is poisoned", "connection handle is closed", "open connection has no
// SQLite runtime".
template <typename Body>
auto on_connection(std::uint64_t handle, Body&& body)
    -> std::invoke_result_t<Body&, const SqliteSessionRuntime&> {
  using Value = std::invoke_result_t<Body&, const SqliteSessionRuntime&>;
  QM_TRY_STATUS(refuse_callback_reentry());
  std::shared_ptr<AbiSession> session;
  auto connection = call_frames::connection_for_call(handle, session);
  if (!connection) return Value(std::unexpected(std::move(connection).error()));

  Value result = [&]() -> Value {
    auto admitted = session->try_admit_connection_call(false);
    if (!admitted) return std::unexpected(std::move(admitted).error());
    if (!*admitted) {
      return fail(ErrorKind::InternalFailure,
                  "open connection call unexpectedly observed a closed session handle");
    }
    auto guard = (*connection)->lock();
    if (!guard) return std::unexpected(std::move(guard).error());
    const ConnectionState& state = (*connection)->state();
    if (state.closed) return fail(ErrorKind::ContractViolation, "connection handle is closed");
    if (!state.runtime) {
      return fail(ErrorKind::InternalFailure, "open connection has no SQLite runtime");
    }
    Value ran = std::invoke(body, *state.runtime);
    call_frames::combine_into(ran, state.runtime->observe_initialization_commit(
                                       [&session] { return session->notify_local_commit(); }));
    return ran;
  }();
  // The lifecycle lock and the admission are released: the scheduler's lock comes last.
  if (result && committed_by(*result)) (void)session->notify_local_commit();
  return result;
}

// `body(const SqliteSessionRuntime&)` on the session's default connection, under the
// default-connection lock; a lease does not refuse it, since the runtime's gate holds it back
// while a step runs. Refusals before the body: the lookup's, "engine lifecycle lock is poisoned",
// "recursive Runtime Interface entry is refused" on a thread inside a call on it already, then
// those of `resolve_default_connection`.
template <typename Body>
auto on_default_connection(std::uint64_t token, Body&& body)
    -> std::invoke_result_t<Body&, const SqliteSessionRuntime&> {
  using Value = std::invoke_result_t<Body&, const SqliteSessionRuntime&>;
  QM_TRY_STATUS(refuse_callback_reentry());
  auto session = lookup_session(token);
  if (!session) return Value(std::unexpected(std::move(session).error()));
  AbiSession& entry = **session;
  auto calls = entry.lock_default_connection_calls();
  if (!calls) return Value(std::unexpected(std::move(calls).error()));
  auto resolved = call_frames::resolve_default_connection(entry);
  if (!resolved) return Value(std::unexpected(std::move(resolved).error()));
  const SqliteSessionRuntime& connection = resolved->connection;

  Value result = std::invoke(body, connection);
  std::optional<SqliteSessionRuntime> broken;
  if (!result) {
    auto locked = entry.lock_for_observation();
    if (locked) {
      broken = call_frames::take_broken_default_connection(locked->slot(), connection,
                                                           result.error());
    }
  }
  if (const auto& observation = resolved->runtime->initialization_observation()) {
    Status observed = owner::observe_initialization_commit(
        *observation, [&entry] { return entry.notify_local_commit(); });
    call_frames::combine_into(result, std::move(observed));
  }
  calls->release();
  // Its attachment's error is the call's; what closing the remains answers adds nothing.
  if (broken) (void)broken->close();
  if (result && committed_by(*result)) (void)entry.notify_local_commit();
  return result;
}

// Which connection a call addresses: a connection handle's, or a session's default connection.
enum class CallTarget { Connection, Session };

// `on_connection` or `on_default_connection`.
template <typename Body>
auto run_on(CallTarget target, std::uint64_t handle, Body&& body) {
  if (target == CallTarget::Connection) return on_connection(handle, body);
  return on_default_connection(handle, body);
}

namespace call_frames {
inline void clear_output(BufferV1* buffer) {
  if (buffer != nullptr) *buffer = BufferV1{0, nullptr, 0};
}
template <typename T>
requires std::is_arithmetic_v<T>
void clear_output(T* value) {
  if (value != nullptr) *value = 0;
}
}  // namespace call_frames

// Zeroes every given output first, so that a failed call always leaves them empty, then refuses
// a missing one with `message` (ContractViolation).
template <typename... Outputs>
Status zero_outputs(std::string_view message, Outputs*... outputs) {
  (call_frames::clear_output(outputs), ...);
  const bool missing = (false || ... || (outputs == nullptr));
  if (missing) return fail(ErrorKind::ContractViolation, "{}", message);
  return {};
}

}  // namespace quillmere
