/*
 * Connects a connection's remote reader to page prefetching. When prefetch options are given,
 * sparse_remote_with_state takes a process-wide runtime number and builds one submitter, passed
 * twice so that it serves both submission interfaces. Its two submit overloads turn a fetched
 * batch or a demand request into a job that runs on the owner with the session state. The atomic
 * sequence is the state that connections share here.
 */
#include "session_prefetch.hpp"

#include <limits>
#include <utility>

namespace quillmere {

std::atomic<std::uint64_t> PREFETCH_RUNTIME_SEQUENCE{0};

Result<std::uint64_t> next_prefetch_runtime_identity() {
  std::uint64_t current = PREFETCH_RUNTIME_SEQUENCE.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the limit is checked again before each retry. If two
  // threads both read 4, one returns 5 and the other reloads 5 and returns 6. A plain
  // fetch-and-add would wrap to 0 at the limit.
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      return fail(ErrorKind::InternalFailure, "prefetch runtime identity space is exhausted");
    }
  } while (!PREFETCH_RUNTIME_SEQUENCE.compare_exchange_weak(current, current + 1,
                                                            std::memory_order_relaxed));
  return current + 1;
}

Status SessionPrefetchInstallSubmitter::submit(PrefetchInstallBatch batch,
                                               PrefetchInstallCompletion completion) {
  // The ticket is dropped at once: the completion carries the outcome.
  auto ticket = owner_.submit(
      OwnerLane::Maintenance,
      [batch = std::move(batch),
       completion = std::move(completion)](SqliteSessionState& state) mutable -> Status {
        // A failed install reaches the completion as its argument, so the job itself still reports
        // success.
        completion(state.install_prefetch_batch(std::move(batch)));
        return {};
      });
  if (!ticket) return std::unexpected(std::move(ticket).error());
  return {};
}

Status SessionPrefetchInstallSubmitter::submit() {
  return owner_.submit_internal_maintenance(
      [](SqliteSessionState& state) { state.install_prefetch_demand(); });
}

Result<SparseRemote> sparse_remote_with_state(RemoteReader reader, SparseBranchState state,
                                              std::optional<PrefetchOptions> prefetch,
                                              const OwnerClient<SqliteSessionState>& owner,
                                              bool enter_foreground) {
  if (!prefetch) return SparseRemote(std::move(reader));
  auto submitter = std::make_shared<SessionPrefetchInstallSubmitter>(owner);
  // Taken only when prefetching, so a plain remote uses up no number.
  auto identity = next_prefetch_runtime_identity();
  if (!identity) return std::unexpected(std::move(identity).error());
  return SparseRemote::with_prefetch_state(std::move(reader), std::move(state),
                                           std::move(*prefetch), *identity, submitter, submitter,
                                           enter_foreground);
}

}  // namespace quillmere
