// The session's sync and rebase methods: the publish cycle, the apply of its outcome, resync and
// rebase, their recovery and the discarding of quarantines.
#include <limits>

#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/integrator/sync_tokens.hpp"

namespace quillmere::application_sdk::integrator {

// Success with token 0 is how the runtime says that nothing was pending, so it becomes an empty
// optional and not an error. Any other token is wrapped together with this session's handle, and
// the caller then holds it until it is released.
Expected<std::optional<PreparedSync>> Session::prepare_sync(
    std::optional<std::uint64_t> prefix_count) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  std::uint64_t token = 0;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  // An absent count is sent as the largest 64-bit value, which stands for all pending commits; a
  // count of 3 is passed on as 3.
  const std::uint32_t status = runtime_exports().session_prepare_sync(
      handle_, prefix_count.value_or(std::numeric_limits<std::uint64_t>::max()), &token, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  if (token == 0) return std::optional<PreparedSync>{};
  return std::optional<PreparedSync>{std::in_place, token, handle_};
}

Expected<SyncWithUploads> Session::sync_with_uploads(const Exchange& exchange,
                                                     std::optional<std::uint64_t> prefix_count) {
  auto prepared = prepare_sync(prefix_count);
  if (!prepared) return std::unexpected(prepared.error());
  if (!*prepared) {
    // With nothing frozen there is no exchange step to touch the remote, so this call does it: if
    // the remote head can't be read the caller gets that error and not `NothingToPublish`.
    if (auto current = exchange.ensure_current(); !current) {
      return std::unexpected(current.error());
    }
    return NothingToPublish{};
  }
  auto outcome = exchange.exchange_with_uploads(**prepared);
  // Released whatever the step gave, so a failed publication leaves nothing frozen; a failed
  // release leaves the token to the value's drop.
  Checked released = (*prepared)->release();
  // The step's own error comes before a release error, because it tells the caller why nothing was
  // published.
  if (!outcome) return std::unexpected(outcome.error());
  if (!released) return std::unexpected(released.error());
  // A conflict returns before `apply_sync`, so the local branch stays where it was and the outcome
  // goes to the caller for its details.
  if (!outcome->published) return Conflict{std::move(*outcome)};
  auto applied = apply_sync(*outcome);
  // Only a failed apply changes the result here. The flag inside `applied` is not looked at, so
  // `Published` tells what the exchange step did.
  if (!applied) return std::unexpected(applied.error());
  return Published{std::move(*outcome)};
}

Expected<bool> Session::apply_sync(const PublicationOutcome& outcome) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  // Both tokens are checked before the runtime sees them: the outcome must come from this very
  // session and must not have been released.
  if (outcome.session != handle_) return refuse("sync outcome belongs to another engine");
  if (outcome.outcome == 0) return refuse("sync outcome is released");
  std::uint32_t applied = 0;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().session_apply_sync(handle_, outcome.outcome, &applied, &error);
  if (auto checked_status = checked(status, error); !checked_status) {
    return std::unexpected(checked_status.error());
  }
  // The runtime writes a 32-bit flag of which just 0 and 1 have a meaning. A 2 is refused and not
  // read as true, and the driver is not woken for it.
  if (applied > 1) return refuse("quillmere Runtime returned an invalid applied flag");
  // The branch moved; a failed wake surfaces at the next pause or explicit sync.
  (void)wake_automatic_sync();
  return applied == 1;
}

Expected<PreparedRebase> Session::prepare_resync(const Exchange& exchange) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (exchange.handle() == 0) return refuse("quillmere Runtime exchange is closed");
  std::uint64_t token = 0;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().session_prepare_resync(handle_, exchange.handle(), &token, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // Unlike `prepare_sync` and `recover_prepared_rebase`, a resync has no "nothing to do" answer,
  // so a zero token after a successful call is an error.
  if (token == 0) return refuse("quillmere Runtime returned a zero prepared-rebase token");
  return PreparedRebase(token, handle_);
}

Expected<RebaseResult> Session::apply_rebase(const PreparedRebase& prepared) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  // The prepared rebase carries the handle of the session that made it, so one made on another
  // session is refused before any runtime call.
  if (prepared.session() != handle_) return refuse("prepared rebase belongs to another engine");
  if (prepared.token() == 0) return refuse("prepared rebase is released");
  // The caller states the record's size and version before the call, and the size goes along again
  // as an argument. The other fields start zeroed.
  QuillmereRuntimeRebaseResultV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = runtime_exports().session_apply_rebase(
      handle_, prepared.token(), &record, sizeof(record), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  auto details = take_buffer(record.details);
  // The branch moved whatever the details say, so the driver hears of it first.
  (void)wake_automatic_sync();
  if (!details) return std::unexpected(details.error());
  return decode_rebase_result(record, *details);
}

Expected<RebaseResult> Session::resync(const Exchange& exchange) {
  auto prepared = prepare_resync(exchange);
  if (!prepared) return std::unexpected(prepared.error());
  auto result = apply_rebase(*prepared);
  Checked released = prepared->release();
  // An apply error wins over a release error. The release error is returned only when the apply
  // itself succeeded.
  if (!result) return result;
  if (!released) return std::unexpected(released.error());
  return result;
}

Expected<std::optional<PreparedRebase>> Session::recover_prepared_rebase() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  std::uint64_t token = 0;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().session_recover_prepared_rebase(handle_, &token, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  if (token == 0) return std::optional<PreparedRebase>{};
  // The token is paired with this handle just as in `prepare_resync`, so `apply_rebase` takes a
  // recovered rebase by the same path.
  return std::optional<PreparedRebase>{std::in_place, token, handle_};
}

Expected<std::uint64_t> Session::clear_quarantines() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  std::uint64_t cleared = 0;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().session_clear_quarantines(handle_, &cleared, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  return cleared;
}

}  // namespace quillmere::application_sdk::integrator
