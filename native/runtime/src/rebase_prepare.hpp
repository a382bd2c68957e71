// Rebase and resync preparation: the half of moving a branch onto the remote head that runs while
// the session keeps serving. It inspects the local side through a `RebaseLocalPort`, verifies the
// remote history and the winning revision with a `RemoteReader` of its own (a fresh
// retained-history cache per preparation, shared with nothing), makes the durable `RebaseState` of
// the attempt and stages every page of the winning revision the branch lacks into the branch's
// rebase inbox, fetching them in parallel, in claimed batches of at most 32 distinct digests.
//
// A `RebasePreparer` holds only shared, immutable parts and may be used from any thread; one
// preparation runs on its caller's thread (the read workers of its staging run are joined before it
// returns) and never calls the port from a worker. Until the result is applied, the branch's base
// and its connections are unchanged. A preparation that fails after it began staging drops its
// unfinished staging (`abandon_rebase_stage`, once) and stores no rebase state; the tombstones it
// retired stay retired.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "domain.hpp"
#include "downloads.hpp"
#include "error.hpp"
#include "immutable_batch_reader.hpp"
#include "publication.hpp"
#include "publication_plan.hpp"
#include "rebase.hpp"
#include "rebase_orchestration.hpp"
#include "remote_reader.hpp"
#include "seams.hpp"
#include "wire.hpp"

namespace quillmere {

// A staged rebase ready to apply. Moved, not shared.
class PreparedRebase {
 public:
  PreparedRebase(RebaseState state, std::optional<RemoteReader> remote_reader,
                 bool already_current)
      : state(std::move(state)),
        remote_reader(std::move(remote_reader)),
        already_current(already_current) {}

  // A prepared rebase rebuilt from the state a branch kept over a restart: no reader. The state's
  // codec refusals (through `rebase_wire`); ContractViolation "only a staged rebase can be
  // recovered" for one in another phase.
  static Result<PreparedRebase> recovered(RebaseState state);

  // A copy of the reader (copies share storage, batch reader and retained history), or none.
  std::optional<RemoteReader> cloned_remote_reader() const { return remote_reader; }

  // Valid, in phase "staged".
  RebaseState state;
  // The reader that verified the attempt; absent in a recovered one, and after an application
  // handed it to the session.
  std::optional<RemoteReader> remote_reader;
  // A resync that found the branch already on the remote head with no frozen sync job: nothing
  // was staged, and the state lists no pieces and no recipes.
  bool already_current = false;
};

// The largest number of distinct digests one claim carries.
inline constexpr std::size_t kRebaseClaimBatch = 32;

class RebasePreparer {
 public:
  // ContractViolation "immutable read concurrency must be between 1 and 256" outside 1 to 256.
  static Result<RebasePreparer> with_platform_transfers(std::shared_ptr<BucketStorage> storage,
                                                        std::size_t read_concurrency);
  // From parts a caller chose (tests script the read services this way).
  RebasePreparer(std::shared_ptr<BucketStorage> storage,
                 std::shared_ptr<ImmutableBatchReader> batch_reader,
                 std::shared_ptr<ImmutableReadServiceRunner> read_services)
      : storage_(std::move(storage)),
        batch_reader_(std::move(batch_reader)),
        read_services_(std::move(read_services)) {}

  // After `prepared` lost its publication with `conflict`: the staged rebase onto the remote
  // head. Refusals, in order: ContractViolation "conflict is not for the prepared sync job";
  // `inspect_conflict`'s; a stored state of another kind, phase, sync job or base gives
  // ContractViolation "another remote winner is already staged" (a matching one is returned as it
  // is, nothing read); the history's; ContractViolation "conflict resolution requires a remote
  // head"; SyncDeferred "remote head is in a cleaning tenure"; the path's, the revision's and the
  // recipes' (Integrity "remote recipe transaction ID is invalid: {}"); the port's; the nonce's;
  // then the staging's.
  Result<PreparedRebase> prepare_rebase(RebaseLocalPort& port, const PreparedSync& prepared,
                                        const SyncConflict& conflict) const;

  // Onto the remote head without a lost publication. As `prepare_rebase`, with HistoryRetired
  // "remote history has no retained head for resync" for a bucket without a head; a branch
  // already on the head with no frozen sync job gives `already_current` at once, nothing staged.
  Result<PreparedRebase> prepare_resync(RebaseLocalPort& port) const;

 private:
  RemoteReader reader(SqliteEngineProfile engine_profile,
                      const std::optional<EncryptionKey>& encryption_key) const;
  // Claims, fetches and stages the pages of `state`'s revision, then finishes the stage; on a
  // failure after the pin, abandons it.
  Result<PreparedRebase> stage_remote_state(RebaseLocalPort& port, RebaseState state,
                                            RemoteReader reader) const;
  Result<PreparedRebase> stage_and_finish(RebaseLocalPort& port, const RebaseState& state,
                                          RemoteReader& reader) const;

  std::shared_ptr<BucketStorage> storage_;
  std::shared_ptr<ImmutableBatchReader> batch_reader_;
  std::shared_ptr<ImmutableReadServiceRunner> read_services_;
};

namespace rebase_prepare {

// The recipe digests of `revisions`, in the given order, each revision's recipes in its order.
Result<std::vector<RemoteRecipeDigest>> remote_recipe_digests(
    const RemoteReader& reader, const std::vector<SharedRemoteRevision>& revisions);

// A codec failure as an error: WrongKeyOrCorrupt for `Crypto` and `WrongKeyOrCorrupt`, KeyRequired,
// FormatVersionUnsupported for `UnsupportedFormat`, Integrity otherwise; the wire error's text.
QuillmereRuntimeError rebase_wire(WireError error);

}  // namespace rebase_prepare
}  // namespace quillmere
