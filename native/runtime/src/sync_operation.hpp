// A stepwise sync: one sync of a session that the host drives step by step, possibly from
// different threads and with any delay between the steps. It starts by freezing the session's
// pending commits (`LocalSyncPort::prepare_sync`); its exchange and its completion are each handed
// out as a piece of work that runs outside every lock and whose result is handed back.
//
// Order of calls: `start`; then `begin_exchange`, run the work, `finish_exchange`, until a result
// is stored; then `begin_completion`, run the work, `finish_completion`, until it completes;
// `poll` at any time. Each step is checked against the state; a step out of order or for another
// operation is refused with ContractViolation and changes nothing. An active flag is set while a
// work is out, so a second caller of the same step is refused, never blocked; the finish steps
// clear the flag before they look at the result, so a failed exchange or completion can be tried
// again. A completion repeated after the operation completed is answered with its result.
//
// Threads: the operation has no lock of its own. Its owner (the runtime interface keeps each
// operation behind a lifecycle lock) serialises the steps and `poll`, and runs the works without
// that lock; works carry copies, so the operation can be polled while one runs. Identifiers come
// from one process-wide counter, changed by compare-and-swap only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "error.hpp"
#include "publication.hpp"
#include "publication_plan.hpp"
#include "sync_orchestration.hpp"
#include "uploads.hpp"

namespace quillmere {

// The operation had nothing to publish.
struct SyncOperationEmpty {
  bool operator==(const SyncOperationEmpty&) const = default;
};
// Published, Conflict or Empty.
using SyncOperationResult = std::variant<PublishedSync, SyncConflict, SyncOperationEmpty>;

// What a caller holds about an operation when it asks for a step; only the id is examined.
struct SyncExchangeRequest {
  std::optional<PreparedSync> prepared;
  std::uint64_t operation_id = 0;
};

// The exchange of one operation, to run without the operation's lock.
struct SyncExchangeWork {
  std::optional<PreparedSync> prepared;
  std::uint64_t operation_id = 0;

  // Without a prepared sync, makes sure the exchange is current and gives Empty; with one,
  // publishes it through the exchange's own writer. The exchange's failure unchanged.
  template <SyncExchangePort Port>
  Result<SyncOperationResult> execute(Port& exchange) const {
    if (!prepared) return ensure_current(exchange);
    return from_outcome(exchange.exchange(*prepared));
  }
  // The same through `writer`, which an empty operation releases unused.
  template <SyncExchangePort Port>
  Result<SyncOperationResult> execute_with_writer(
      Port& exchange, std::shared_ptr<ImmutableBatchWriter> writer) const {
    if (!prepared) return ensure_current(exchange);
    return from_outcome(exchange.exchange_with_writer(*prepared, std::move(writer)));
  }

 private:
  template <SyncExchangePort Port>
  static Result<SyncOperationResult> ensure_current(Port& exchange) {
    QM_TRY_STATUS(exchange.ensure_current_exchange());
    return SyncOperationResult(SyncOperationEmpty{});
  }
  static Result<SyncOperationResult> from_outcome(Result<PublicationOutcome> outcome);
};

// The completion of one operation: recording a published result in the session; nothing to do
// for a conflict or an empty result.
struct SyncCompletionWork {
  SyncOperationResult result;
  std::uint64_t operation_id = 0;

  template <LocalSyncPort Port>
  Status execute(Port& session) const {
    if (const auto* published = std::get_if<PublishedSync>(&result)) {
      auto applied = session.apply_sync(*published);
      if (!applied) return std::unexpected(std::move(applied).error());
    }
    return {};
  }
};

// A completion to run, or the result of an operation already completed.
using SyncCompletionStart = std::variant<SyncCompletionWork, SyncOperationResult>;
// Pending (what a caller needs to ask for the next step), or completed with its result.
using SyncOperationPoll = std::variant<SyncExchangeRequest, SyncOperationResult>;

// The three states of an operation and their active flags.
namespace sync_operation_state {
struct AwaitingExchange {
  bool exchange_active = false;
};
struct Exchanged {
  SyncOperationResult result;
  bool completion_active = false;
};
struct Completed {
  SyncOperationResult result;
};
}  // namespace sync_operation_state

class SyncOperation {
 public:
  // Freezes the session's pending commits (the first `count`, or all) and gives the operation
  // a new identifier. `prepare_sync`'s failure unchanged, no identifier used; InternalFailure
  // "sync-operation identifier space is exhausted", the frozen prefix staying frozen.
  template <LocalSyncPort Port>
  static Result<SyncOperation> start(Port& session, std::optional<std::uint64_t> count) {
    auto prepared = session.prepare_sync(count);
    if (!prepared) return std::unexpected(std::move(prepared).error());
    auto id = allocate_id();
    if (!id) return std::unexpected(std::move(id).error());
    return SyncOperation(std::move(*prepared), *id);
  }

  Result<SyncExchangeWork> begin_exchange(const SyncExchangeRequest& request);
  // The stored result, or the exchange's failure; a result for another sync identifier or base,
  // or of the wrong shape, is refused and the exchange may be retried.
  Result<SyncOperationResult> finish_exchange(const SyncExchangeWork& work,
                                              Result<SyncOperationResult> result);
  // `expected` is the outcome the caller believes the exchange gave; none for an empty result.
  Result<SyncCompletionStart> begin_completion(const SyncExchangeRequest& request,
                                               const std::optional<PublicationOutcome>& expected);
  Result<SyncOperationResult> finish_completion(const SyncCompletionWork& work, Status completed);
  SyncOperationPoll poll() const;

  // Whether the exchange's result is stored and the operation awaits its completion.
  bool exchanged() const { return std::holds_alternative<Exchanged>(state_); }
  // Whether an exchange or a completion work is out and not finished yet.
  bool has_active_work() const;

  std::uint64_t id() const { return id_; }
  const std::optional<PreparedSync>& prepared() const { return prepared_; }

  // The process-wide counter the identifiers come from (1 first; the all-ones value is never
  // handed out). Tests move it to its end.
  static std::atomic<std::uint64_t>& next_operation_id();

 private:
  using AwaitingExchange = sync_operation_state::AwaitingExchange;
  using Exchanged = sync_operation_state::Exchanged;
  using Completed = sync_operation_state::Completed;

  SyncOperation(std::optional<PreparedSync> prepared, std::uint64_t id)
      : prepared_(std::move(prepared)), id_(id) {}

  static Result<std::uint64_t> allocate_id();
  // The check of step 7 of `finish_exchange`.
  Status check_result(const SyncOperationResult& result) const;

  std::variant<AwaitingExchange, Exchanged, Completed> state_;
  std::optional<PreparedSync> prepared_;
  std::uint64_t id_;
};

}  // namespace quillmere
