// The durable state of a rebase as the branch and a replay see it, the replay queue's entries, and
// the guards the branch applies to every commit while a rebase replays: only the head of the
// replay queue may commit, and commits written during a replay are named apart from ordinary ones.
//
// Plain values and pure functions: any thread may call them, a refusal leaves nothing behind. The
// branch owns the stored state and hands out copies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "domain.hpp"
#include "error.hpp"

namespace quillmere {

enum class RebasePhase : std::uint8_t {
  Staged = 0,
  Replaying = 1,
};

// "staged" or "replaying".
constexpr std::string_view rebase_phase_name(RebasePhase phase) {
  return phase == RebasePhase::Staged ? "staged" : "replaying";
}

struct RebaseState {
  RebasePhase phase;
  // The remote revision the branch is rebased onto.
  Digest remote_revision;
  // Names the attempt: the digest of its immutable inputs.
  Digest identifier;
  // The remote revision's pages, in page order; kept resident while the state exists.
  std::vector<Digest> remote_piece_digests;

  bool operator==(const RebaseState&) const = default;
};

// One queued local transaction to replay after a rebase.
struct ReplayItem {
  Recipe recipe;
  // The outbox sequence the transaction had when the rebase began.
  std::uint64_t sequence = 0;

  bool operator==(const ReplayItem&) const = default;
};

namespace rebase {

// Which commit path writes a transaction: a one-phase append or the promotion of a prepared
// commit. Their group identifiers differ.
enum class CommitPath : std::uint8_t { Append, Promote };

// Outside a replay, allowed. During one, the commit must be exactly the queue's head: Integrity
// "active replay has no queued transaction" for an empty queue, ContractViolation "only the next
// durable replay recipe may write" for anything else.
Status require_allowed_replay(const std::optional<RebaseState>& state,
                              std::span<const ReplayItem> queue, std::string_view transaction_id,
                              const Recipe& recipe);

// The same for a commit about to be prepared, which may hold only the head's first statements and
// differ from it in its settings and in its last statement's outcome: ContractViolation "only the
// next checked replay prefix may prepare" otherwise.
Status require_allowed_replay_prefix(const std::optional<RebaseState>& state,
                                     std::span<const ReplayItem> queue,
                                     std::string_view transaction_id, const Recipe& recipe);

// The group identifier of a commit: "txn:{id}" or "commit:{id}"; during a replay "replay-txn:{h}"
// or "replay-commit:{h}", h the SHA-256 of the path text, a zero byte, the rebase identifier, a
// zero byte and the transaction identifier. InternalFailure "local group_id is not a portable
// token" when the result is not a group identifier.
Result<GroupId> transaction_group_id(const std::optional<RebaseState>& state, CommitPath path,
                                     std::string_view transaction_id);

}  // namespace rebase
}  // namespace quillmere
