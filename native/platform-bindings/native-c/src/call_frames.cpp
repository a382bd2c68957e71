/*
 * Finds the connection a call runs on, and refuses calls made while a storage callback is running.
 * For a session's default connection, the slot holds the connection, the plan to open it and the
 * plan's `open_attempted` flag, which are read and written under the slot lock. One function fills
 * the slot on first use; another empties it after a body failed on a broken connection. Both use
 * the same test of the error kind to decide whether a later call may open again.
 */
#include "call_frames.hpp"

#include "prefetch_options.hpp"

namespace quillmere {

Status refuse_callback_reentry(std::string_view message) {
  if (CALLBACK_DEPTH == 0) return {};
  return fail(ErrorKind::ContractViolation, "{}", message);
}

namespace call_frames {

// A kind not listed here counts as permanent, so a new error kind blocks further opens until it is
// added.
bool retryable_open_failure(const QuillmereRuntimeError& failure) {
  switch (failure.kind()) {
    case ErrorKind::StorageUnavailable:
    case ErrorKind::Unavailable:
    case ErrorKind::HistoryRetired:
    case ErrorKind::WriteCapacityExceeded:
      return true;
    default:
      return false;
  }
}

// Takes the slot lock twice: first to claim the attempt and copy the plan, then to store the
// result. Nothing read from the slot under the first lock still holds under the second.
Result<DefaultConnectionCall> resolve_default_connection(AbiSession& session) {
  DefaultConnectionPlan plan;
  std::shared_ptr<QuillmereSessionRuntime> runtime;
  {
    auto locked = session.lock_for_observation();
    if (!locked) return std::unexpected(std::move(locked).error());
    QM_TRY_STATUS(locked->ensure_open());
    SessionSlot& slot = locked->slot();
    if (!slot.runtime) return fail(ErrorKind::InternalFailure, "open engine has no runtime");
    // Comes before the `open_attempted` check because the flag stays set after a successful open.
    if (slot.default_connection) {
      return DefaultConnectionCall{*slot.default_connection, slot.runtime};
    }
    if (!slot.default_plan) {
      return fail(ErrorKind::InternalFailure, "open engine has no default connection");
    }
    if (slot.default_plan->open_attempted) {
      return fail(ErrorKind::ContractViolation,
                  "database could not open its connection; open it again");
    }
    slot.default_plan->open_attempted = true;
    plan = *slot.default_plan;
    runtime = slot.runtime;
  }

  // Opened without the slot lock: the connect waits at the gate while a local operation runs.
  auto connection = [&]() -> Result<SqliteSessionRuntime> {
    std::optional<PrefetchOptions> prefetch;
    if (plan.prefetch_options) {
      // A parse error leaves through the same result as a connect error, so the retry rule below
      // covers it too.
      auto parsed = prefetch_options::parse_prefetch_options(&*plan.prefetch_options);
      if (!parsed) return std::unexpected(std::move(parsed).error());
      prefetch = std::move(*parsed);
    }
    return runtime->connect_with_prefetch_options(plan.wal_validation, plan.checkpoint, nullptr,
                                                  std::move(prefetch));
  }();

  auto locked = session.lock_for_observation();
  if (!locked) return std::unexpected(std::move(locked).error());
  SessionSlot& slot = locked->slot();
  if (!connection) {
    // The plan is tested again because the slot was unlocked during the open.
    if (slot.default_plan && retryable_open_failure(connection.error())) {
      slot.default_plan->open_attempted = false;
    }
    return std::unexpected(std::move(connection).error());
  }
  // A close that came meanwhile took everything else out of the slot; this one goes too.
  if (Status open = locked->ensure_open(); !open) {
    // Released first so that the close does not run under the slot lock.
    locked->release();
    (void)connection->close();
    return std::unexpected(std::move(open).error());
  }
  slot.default_connection = *connection;
  return DefaultConnectionCall{std::move(*connection), std::move(runtime)};
}

std::optional<SqliteSessionRuntime> take_broken_default_connection(
    SessionSlot& slot, const SqliteSessionRuntime& connection,
    const QuillmereRuntimeError& failure) {
  // The slot may hold another connection by now, or none; only the one the body ran on may be
  // taken.
  if (!slot.default_connection || slot.default_connection->inner() != connection.inner()) {
    return std::nullopt;
  }
  // A connection that cannot even answer this is left for the next call to report.
  if (!connection.needs_reopen().value_or(false)) return std::nullopt;
  std::optional<SqliteSessionRuntime> taken;
  // Swapping with an empty optional leaves the slot empty; a move would leave it engaged with a
  // moved-from connection.
  taken.swap(slot.default_connection);
  if (slot.default_plan && retryable_open_failure(failure)) {
    slot.default_plan->open_attempted = false;
  }
  return taken;
}

// `session` is assigned only when both lookups succeed, and shares ownership of the entry for the
// length of the call.
Result<std::shared_ptr<AbiConnection>> connection_for_call(std::uint64_t handle,
                                                           std::shared_ptr<AbiSession>& session) {
  auto connection = lookup_connection(handle);
  if (!connection) return std::unexpected(std::move(connection).error());
  auto owning = lookup_session((*connection)->session());
  if (!owning) return std::unexpected(std::move(owning).error());
  session = std::move(*owning);
  return connection;
}

}  // namespace call_frames
}  // namespace quillmere
