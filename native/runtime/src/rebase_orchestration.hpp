// The ports through which a rebase reaches the local side.
//
// `RebaseLocalPort` is what rebase and resync preparation (rebase_prepare) needs of the branch: two
// inspections, the retirement of quarantine tombstones, and the four steps of staging the remote
// winner's pages into the branch's rebase inbox. The session implements it, each operation being
// one exclusive local operation that runs the branch method of the same name on the database
// owner; tests implement it with doubles. Preparation calls it on the caller's thread, never from
// an owner thread or a transfer worker, and passes every failure on unchanged.
//
// `RebaseApplyPort` is what applies a prepared rebase to a running session and recovers one that a
// restart left staged; the session is its implementation.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "branch.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "rebase.hpp"

namespace quillmere {

class PreparedRebase;

class RebaseLocalPort {
 public:
  virtual ~RebaseLocalPort() = default;

  // The conflict rebase already staged for the frozen sync job `sync_identifier` on `base`, to
  // reuse; nothing when none is stored. The frozen job must still exist.
  virtual Result<std::optional<RebaseState>> inspect_conflict(
      const Digest& sync_identifier, const std::optional<Digest>& base) = 0;
  // The local side before a resync: a staged resync on the current base, the base, the engine
  // profile, the key and whether a sync job is frozen.
  virtual Result<ResyncInspection> inspect_resync() = 0;
  // Deletes the quarantine tombstones whose revisions left `retained_revisions`; the count.
  virtual Result<std::uint64_t> retire_quarantine_tombstones(
      const std::set<Digest>& retained_revisions) = 0;
  // Of at most 32 distinct `candidates`, those the branch still lacks for rebase
  // `rebase_identifier`, now reserved in its inbox; empty when it holds them all.
  virtual Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest& rebase_identifier,
                                                               std::vector<Digest> candidates) = 0;
  // Stores the verified pages durably in the inbox of `rebase_identifier`; the map is taken over.
  virtual Result<bool> stage_rebase_piece_batch(const Digest& rebase_identifier,
                                                std::uint64_t ordinal,
                                                rebase::PageBatch pages) = 0;
  // Drops any unfinished staging of `rebase_identifier`.
  virtual Result<bool> abandon_rebase_stage(const Digest& rebase_identifier) = 0;
  // Stores `state` durably in phase "staged" once its inbox is complete.
  virtual Result<bool> finish_rebase_stage(RebaseState state) = 0;
};

// Applies a prepared rebase (the branch moves, the local transactions the remote lacks replay) and
// recovers one a restart left staged; nothing when none is.
template <typename Port>
concept RebaseApplyPort = requires(Port& port, PreparedRebase& prepared) {
  { port.apply_rebase(prepared) } -> std::same_as<Result<RebaseResult>>;
  { port.recover_prepared_rebase() } -> std::same_as<Result<std::optional<PreparedRebase>>>;
};

}  // namespace quillmere
