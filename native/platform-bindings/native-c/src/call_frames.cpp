#include "call_frames.hpp"

#include "prefetch_options.hpp"

namespace quillmere {

Status refuse_callback_reentry(std::string_view message) {
  if (CALLBACK_DEPTH == 0) return {};
  return fail(ErrorKind::ContractViolation, "{}", message);
}

namespace call_frames {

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

Result<const SqliteSessionRuntime*> resolve_default_connection(SessionSlot& slot) {
  if (slot.default_connection) return &*slot.default_connection;
  if (!slot.default_plan) {
    return fail(ErrorKind::InternalFailure, "open engine has no default connection");
  }
  DefaultConnectionPlan& plan = *slot.default_plan;
  if (plan.open_attempted) {
    return fail(ErrorKind::ContractViolation,
                "database could not open its connection; open it again");
  }
  plan.open_attempted = true;
  if (!slot.runtime) return fail(ErrorKind::InternalFailure, "open engine has no runtime");
  std::optional<PrefetchOptions> prefetch;
  if (plan.prefetch_options) {
    auto parsed = prefetch_options::parse_prefetch_options(&*plan.prefetch_options);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    prefetch = std::move(*parsed);
  }
  auto connection = slot.runtime->connect_with_prefetch_options(
      plan.wal_validation, plan.checkpoint, nullptr, std::move(prefetch));
  if (!connection) {
    if (retryable_open_failure(connection.error())) plan.open_attempted = false;
    return std::unexpected(std::move(connection).error());
  }
  slot.default_connection = std::move(*connection);
  return &*slot.default_connection;
}

std::optional<SqliteSessionRuntime> take_broken_default_connection(
    SessionSlot& slot, const SqliteSessionRuntime& connection,
    const QuillmereRuntimeError& failure) {
  if (!slot.default_connection || slot.default_connection->inner() != connection.inner()) {
    return std::nullopt;
  }
  // A connection that cannot even answer this is left for the next call to report.
  if (!connection.needs_reopen().value_or(false)) return std::nullopt;
  std::optional<SqliteSessionRuntime> taken;
  taken.swap(slot.default_connection);
  if (slot.default_plan && retryable_open_failure(failure)) {
    slot.default_plan->open_attempted = false;
  }
  return taken;
}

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
