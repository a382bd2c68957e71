// How a session's connections prefetch: the identity each prefetch runtime takes, the sparse
// remote a connection's capture receives at attachment, and the submitter through which the
// prefetch reaches the connection owner.
//
// Installs never run on the thread that fetched the pages. A prefetch worker hands a sealed
// background batch to `SessionPrefetchInstallSubmitter::submit`, which queues it on the connection
// owner's maintenance lane and returns at once; the job installs it on the database owner and
// hands the outcome to the batch's completion. A statement that buffered demanded pages asks, on
// the connection owner itself, for one demand install job on the same lane, which runs once the
// foreground lane is empty. Nobody waits for either job: a worker never blocks on a busy
// connection and the owner never waits on its own queue. Jobs still queued when the owner shuts
// down are discarded unrun, completions included.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "error.hpp"
#include "owner.hpp"
#include "owner_session_state.hpp"
#include "prefetch.hpp"
#include "prefetch_native.hpp"
#include "remote_reader.hpp"
#include "sparse_remote.hpp"

namespace quillmere {

// The identity of the most recent prefetch runtime of the process; 0 before the first. Advanced
// only by compare-and-swap and never wrapped.
extern std::atomic<std::uint64_t> PREFETCH_RUNTIME_SEQUENCE;

// The next prefetch runtime identity (the first is 1). InternalFailure "prefetch runtime identity
// space is exhausted" once the sequence holds the largest u64.
Result<std::uint64_t> next_prefetch_runtime_identity();

// Queues the prefetch of one connection on that connection's owner. Shared by the background
// installer and the demand submitter of the connection's prefetch runtime.
class SessionPrefetchInstallSubmitter final : public PrefetchInstallSubmitter,
                                              public PrefetchDemandInstallSubmitter {
 public:
  explicit SessionPrefetchInstallSubmitter(OwnerClient<SqliteSessionState> owner)
      : owner_(std::move(owner)) {}

  // From a prefetch worker: one maintenance job that installs `batch`
  // (`SqliteSessionState::install_prefetch_batch`) and calls `completion` with the outcome.
  // ContractViolation "recursive local-owner entry is refused" on the connection owner itself,
  // StorageUnavailable "local owner is closed" once it no longer accepts jobs; a refused batch
  // and its completion are dropped.
  Status submit(PrefetchInstallBatch batch, PrefetchInstallCompletion completion) override;
  // On the connection owner, during a page read: one maintenance job that installs the demand
  // buffer (`SqliteSessionState::install_prefetch_demand`). ContractViolation "internal
  // maintenance submission requires the local owner" on any other thread; StorageUnavailable
  // "local owner is closed".
  Status submit() override;

 private:
  OwnerClient<SqliteSessionState> owner_;
};

// The sparse remote of a connection: the reader alone without prefetch options (`state` is not
// kept); with them, a prefetch runtime under the next runtime identity whose installs go through
// a `SessionPrefetchInstallSubmitter` for `owner`, entering the foreground at once when
// `enter_foreground`. The identity's exhaustion, then the remote's construction failures.
Result<SparseRemote> sparse_remote_with_state(RemoteReader reader, SparseBranchState state,
                                              std::optional<PrefetchOptions> prefetch,
                                              const OwnerClient<SqliteSessionState>& owner,
                                              bool enter_foreground);

}  // namespace quillmere
