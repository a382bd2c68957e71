/*
 * Moves one sync operation forward through the variant in `state_`, from awaiting its exchange, to
 * holding the exchange's result, to completed. Each begin step checks the state, raises that
 * state's active flag and returns a work stamped with the operation's id. The matching finish step
 * checks the id and the flag, then either stores the next state or leaves the current one for
 * another try. The result moves along inside the states, while `prepared_` stays put as the
 * yardstick an exchange result is checked against.
 */
#include "sync_operation.hpp"

#include <limits>

namespace quillmere {

namespace {

std::unexpected<QuillmereRuntimeError> refuse(const char* message) {
  return fail(ErrorKind::ContractViolation, "{}", message);
}

// The result as the publication outcome it stands for; none for Empty.
std::optional<PublicationOutcome> outcome_of(const SyncOperationResult& result) {
  // Empty and an absent expected outcome both become nullopt, which lets `begin_completion`
  // compare the two sides with one `!=`.
  if (const auto* published = std::get_if<PublishedSync>(&result)) return *published;
  if (const auto* conflict = std::get_if<SyncConflict>(&result)) return *conflict;
  return std::nullopt;
}

}  // namespace

Result<SyncOperationResult> SyncExchangeWork::from_outcome(Result<PublicationOutcome> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  if (auto* published = std::get_if<PublishedSync>(&*outcome)) {
    return SyncOperationResult(std::move(*published));
  }
  // `std::get` throws on any alternative but a conflict, so a further kind of outcome would need
  // its own branch before this line.
  return SyncOperationResult(std::get<SyncConflict>(std::move(*outcome)));
}

std::atomic<std::uint64_t>& SyncOperation::next_operation_id() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

Result<std::uint64_t> SyncOperation::allocate_id() {
  std::atomic<std::uint64_t>& next = next_operation_id();
  std::uint64_t id = next.load();
  do {
    // Tested before the increment, so the counter never wraps to 0 and repeats identifiers. With
    // the counter at max - 1, that value is handed out and the counter becomes max; later calls
    // fail here and leave it there.
    if (id == std::numeric_limits<std::uint64_t>::max()) {
      return fail(ErrorKind::InternalFailure, "sync-operation identifier space is exhausted");
    }
  } while (!next.compare_exchange_weak(id, id + 1));
  return id;
}

Result<SyncExchangeWork> SyncOperation::begin_exchange(const SyncExchangeRequest& request) {
  if (request.operation_id != id_) return refuse("sync request belongs to another operation");
  if (auto* awaiting = std::get_if<AwaitingExchange>(&state_)) {
    if (awaiting->exchange_active) return refuse("sync operation already has an active exchange");
    awaiting->exchange_active = true;
    return SyncExchangeWork{prepared_, id_};
  }
  if (std::holds_alternative<Exchanged>(state_)) {
    return refuse("sync operation already has an exchange outcome");
  }
  return refuse("sync operation already is complete");
}

Status SyncOperation::check_result(const SyncOperationResult& result) const {
  const bool empty = std::holds_alternative<SyncOperationEmpty>(result);
  // Settles the case without a prepared sync first, since the comparison further down dereferences
  // `prepared_`.
  if (!prepared_) {
    if (!empty) return refuse("empty sync operation requires an empty outcome");
    return {};
  }
  if (empty) return refuse("prepared sync operation requires a synchronization outcome");
  // Takes pointers into `result`, so nothing is copied. The Empty branch is there because the
  // visitor must compile for every alternative; its null pointers are never dereferenced, as Empty
  // has returned by now.
  const auto [identifier, base] = std::visit(
      [](const auto& outcome) -> std::pair<const Digest*, const std::optional<Digest>*> {
        if constexpr (std::is_same_v<std::decay_t<decltype(outcome)>, SyncOperationEmpty>) {
          return {nullptr, nullptr};
        } else {
          return {&outcome.sync_identifier, &outcome.base};
        }
      },
      result);
  // Both must match: the same identifier on a different base is refused, and a missing base equals
  // only a missing base.
  if (*identifier != prepared_->identifier() || *base != prepared_->snapshot().base_revision) {
    return refuse("sync outcome belongs to another operation");
  }
  return {};
}

Result<SyncOperationResult> SyncOperation::finish_exchange(const SyncExchangeWork& work,
                                                           Result<SyncOperationResult> result) {
  if (work.operation_id != id_) return refuse("exchange work belongs to another sync operation");
  auto* awaiting = std::get_if<AwaitingExchange>(&state_);
  if (awaiting == nullptr) return refuse("sync operation is not awaiting an exchange");
  if (!awaiting->exchange_active) return refuse("sync operation has no active exchange");
  // From here every refusal leaves the exchange free to be tried again.
  awaiting->exchange_active = false;
  if (!result) return std::unexpected(std::move(result).error());
  QM_TRY_STATUS(check_result(*result));
  // Copied before the move below, because the state and the caller each need a result of their
  // own.
  SyncOperationResult stored = *result;
  state_ = Exchanged{std::move(*result), false};
  return stored;
}

Result<SyncCompletionStart> SyncOperation::begin_completion(
    const SyncExchangeRequest& request, const std::optional<PublicationOutcome>& expected) {
  if (request.operation_id != id_) return refuse("sync request belongs to another operation");
  if (std::holds_alternative<AwaitingExchange>(state_)) {
    return refuse("sync operation has no completed exchange");
  }
  if (auto* exchanged = std::get_if<Exchanged>(&state_)) {
    if (exchanged->completion_active) {
      return refuse("sync operation already has an active completion");
    }
    // Compared before the flag is raised, so a caller with a wrong expectation does not block the
    // right one. A stored Empty matches only an `expected` of nullopt.
    if (outcome_of(exchanged->result) != expected) {
      return refuse("sync operation has a different pending outcome");
    }
    exchanged->completion_active = true;
    return SyncCompletionStart(SyncCompletionWork{exchanged->result, id_});
  }
  // The other two states have returned above, so this `std::get` cannot throw. No work is handed
  // out from here, so a repeated request does not record the publication twice.
  const auto& completed = std::get<Completed>(state_);
  if (outcome_of(completed.result) != expected) {
    return refuse("sync operation was completed with a different outcome");
  }
  return SyncCompletionStart(completed.result);
}

Result<SyncOperationResult> SyncOperation::finish_completion(const SyncCompletionWork& work,
                                                             Status completed) {
  if (work.operation_id != id_) return refuse("completion work belongs to another sync operation");
  auto* exchanged = std::get_if<Exchanged>(&state_);
  if (exchanged == nullptr) return refuse("sync operation is not awaiting completion");
  if (!exchanged->completion_active) return refuse("sync operation has no active completion");
  exchanged->completion_active = false;
  // The state is still Exchanged with its result intact, so `begin_completion` can hand the same
  // work out again.
  if (!completed) return std::unexpected(std::move(completed).error());
  // Copied first because `exchanged` points into `state_` and dangles once the next line replaces
  // the state.
  SyncOperationResult result = exchanged->result;
  state_ = Completed{exchanged->result};
  return result;
}

bool SyncOperation::has_active_work() const {
  if (const auto* awaiting = std::get_if<AwaitingExchange>(&state_)) {
    return awaiting->exchange_active;
  }
  if (const auto* exchanged = std::get_if<Exchanged>(&state_)) return exchanged->completion_active;
  // A completed operation has no flag and no further work to give out.
  return false;
}

SyncOperationPoll SyncOperation::poll() const {
  if (const auto* completed = std::get_if<Completed>(&state_)) {
    return SyncOperationPoll(completed->result);
  }
  // Awaiting and exchanged operations get the same answer here; `exchanged()` tells them apart.
  return SyncOperationPoll(SyncExchangeRequest{prepared_, id_});
}

}  // namespace quillmere
