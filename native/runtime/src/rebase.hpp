// The durable description of one rebase attempt, the record of a transaction set aside by a replay,
// the replay queue's entries, and the rules the branch applies around a rebase: which local
// commits still need replaying, which commits a replay may write, what a staged page batch must
// satisfy, and the identifiers of the groups a rebase writes.
//
//   rebase state   {"attempt_nonce":"...","format":3,"identifier":D,"kind":"conflict"|"resync",
//                   "manifest_root":D,"phase":"staged"|"replaying","previous_base":D|null,
//                   "remote_epoch":N,"remote_piece_digests":[D,...],
//                   "remote_recipes":[{"recipe_digest":D,"transaction_id":"..."},...],
//                   "remote_revision":D,"sync_identifier":D|null}
//                  stored as "branch/rebase/state.json"
//   identity       the rebase state without "format", "identifier" and "phase"; the identifier is
//                  the SHA-256 of its canonical bytes, so the phase may change and the identifier
//                  stays
//   quarantine     {"error_code":I|null,"error_message":"...","error_name":"...","format":1|2,
//                   "recipe":B64,"sequence":N,"transaction_id":"..."}
//                  stored as "branch/quarantine/" S "-" H ".json"; format 2 exactly when the
//                  recipe is checked
//   queue entry    a recipe list holding the one recipe, stored as
//                  "branch/rebase/queue/" S "-" H ".json"
//
// D is a 64-character lower-case digest, N an integer of 0 to 2^63 - 1, I a signed 32-bit
// integer, B64 the canonical standard Base64 of the recipe list of that one recipe; S and H as in
// branch_state.hpp. The manifest root is never kept in memory: it is derived from the piece digests
// as a remote manifest's is (chunks of 256).
//
// Plain values and pure functions: any thread may call them, a refusal leaves nothing behind.
// Record codecs refuse with `WireError` (InvalidRecord, or the canonical-JSON reader's, Base64's
// and the recipe codec's own); the rules that guard the branch answer `QuillmereRuntimeError`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "wire.hpp"

namespace quillmere {

// Why a rebase exists: a publication that lost its race, or a resync the host asked for.
class RebaseKind {
 public:
  enum Kind : std::uint8_t { Conflict = 0, Resync = 1 };

  constexpr RebaseKind(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design

  // "rebase kind is invalid" for anything but "conflict" and "resync".
  static WireResult<RebaseKind> parse(std::string_view text);

  constexpr operator Kind() const { return kind_; }  // NOLINT: implicit by design
  constexpr std::string_view name() const { return kind_ == Conflict ? "conflict" : "resync"; }

 private:
  Kind kind_;
};

// How far a rebase has come: its pieces staged, or the branch moved and its queue replaying.
class RebasePhase {
 public:
  enum Kind : std::uint8_t { Staged = 0, Replaying = 1 };

  constexpr RebasePhase(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design

  // "rebase phase is invalid" for anything but "staged" and "replaying".
  static WireResult<RebasePhase> parse(std::string_view text);

  constexpr operator Kind() const { return kind_; }  // NOLINT: implicit by design
  constexpr std::string_view name() const { return kind_ == Staged ? "staged" : "replaying"; }

 private:
  Kind kind_;
};

// A transaction the remote history already holds, with the digest of its recipe (the SHA-256 of
// the recipe list holding only that recipe).
struct RemoteRecipeDigest {
  TransactionId transaction_id;
  Digest recipe_digest;

  bool operator==(const RemoteRecipeDigest&) const = default;
};

// One rebase attempt. Every field but the phase is an immutable input named by `identifier`.
struct RebaseState {
  Digest identifier;
  RebaseKind kind;
  // The frozen sync job whose publication lost; present exactly for a conflict.
  std::optional<Digest> sync_identifier;
  // The branch's base when the attempt was prepared.
  std::optional<Digest> previous_base;
  // The remote revision that becomes the new base.
  Digest remote_revision;
  // The head epoch at which the revision was seen; at most 2^63 - 1.
  std::uint64_t remote_epoch = 0;
  // The new base's pages, in page order; kept resident while the state exists.
  std::vector<Digest> remote_piece_digests;
  // The remote transactions on the way to `remote_revision`, IDs unique.
  std::vector<RemoteRecipeDigest> remote_recipes;
  // Drawn afresh for each attempt, so two attempts at one remote state differ.
  TransactionId attempt_nonce;
  RebasePhase phase;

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

// ---- Rebase state ---------------------------------------------------------------------------

// The identity object of an attempt, its inputs read in place: "resync state cannot name a sync
// job", "conflict rebase requires a sync identifier", "remote transaction IDs must be unique",
// "remote epoch exceeds the signed 64-bit wire range".
WireResult<WireValue> identity_value(RebaseKind kind, const std::optional<Digest>& sync_identifier,
                                     const std::optional<Digest>& previous_base,
                                     const Digest& remote_revision, std::uint64_t remote_epoch,
                                     std::span<const Digest> remote_piece_digests,
                                     std::span<const RemoteRecipeDigest> remote_recipes,
                                     const TransactionId& attempt_nonce);

// A new attempt in phase staged, named by the digest of its identity object.
WireResult<RebaseState> make_rebase_state(RebaseKind kind, std::optional<Digest> sync_identifier,
                                          std::optional<Digest> previous_base,
                                          Digest remote_revision, std::uint64_t remote_epoch,
                                          std::vector<Digest> remote_piece_digests,
                                          std::vector<RemoteRecipeDigest> remote_recipes,
                                          TransactionId attempt_nonce);
// A copy in `phase`, with the identifier unchanged; the copy must validate.
WireResult<RebaseState> with_rebase_phase(const RebaseState& state, RebasePhase phase);
// The identity rules above, then "rebase identifier disagrees with its immutable inputs".
WireResult<void> validate_rebase_state(const RebaseState& state);

WireResult<wire::Bytes> encode_rebase_state(const RebaseState& state);
// The one canonical record of a valid state: "rebase state format is unsupported", "attempt nonce
// is invalid", "rebase manifest root disagrees with its pieces", the field rules' messages under
// the labels "rebase state", "remote piece digests", "remote piece digest", "remote recipes",
// "rebase identifier", "rebase kind", "sync identifier", "previous base", "remote revision",
// "remote epoch", "attempt nonce", "rebase phase", "manifest root", and validation's.
WireResult<RebaseState> decode_rebase_state(wire::ByteView bytes);
// One element of "remote_recipes": "remote recipe digest has an invalid object shape", "remote
// transaction ID must be a string", "remote transaction ID is invalid", "remote recipe digest is
// not a lowercase SHA-256 digest".
WireResult<RemoteRecipeDigest> decode_remote_recipe(const WireValue& value);

// The digest a remote recipe is compared by: the SHA-256 of the recipe list holding `recipe`.
WireResult<Digest> recipe_digest(const Recipe& recipe);

// ---- Quarantine record ----------------------------------------------------------------------

// "quarantine error name must be non-empty", "quarantine sequence exceeds the signed 64-bit wire
// range", or the recipe encoder's refusal.
WireResult<wire::Bytes> encode_quarantine(const QuarantineRecord& record);
// "quarantine record format is unsupported", "quarantine recipe identity is invalid", "quarantine
// version disagrees with recipe", "quarantine error code is outside the supported range",
// "quarantine error code is invalid", "quarantine error name must be non-empty", and the field
// rules' messages under "quarantine record", "recipe", "transaction_id", "error name", "quarantine
// sequence", "error message".
WireResult<QuarantineRecord> decode_quarantine(wire::ByteView bytes);

// ---- Replay queue and guards ----------------------------------------------------------------

struct ReplayClassification {
  // The commits to replay, in commit order, each with its own sequence.
  std::vector<ReplayItem> queue;
  // The commits the remote already holds with the same recipe, in commit order.
  std::vector<TransactionId> published;
};

// Sorts the unpublished commits against the remote recipes: Integrity "remote recipes repeat a
// transaction ID"; IdentityCollision "identity collision: {id}" for a commit whose ID the remote
// uses for another recipe; InternalFailure with the encoder's text when a recipe cannot be encoded.
// A commit that dropped its recipe has it read back by `read_recipe`, one commit at a time, whose
// refusal passes through (InternalFailure "local commit recipe was dropped" without a reader).
Result<ReplayClassification> classify_replay_queue(std::span<const LocalCommit> commits,
                                                   std::span<const RemoteRecipeDigest> remote,
                                                   const LocalRecipeReader& read_recipe = {});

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

// Remote pages to stage, by digest.
using PageBatch = std::map<Digest, std::vector<std::uint8_t>>;

// The batch unchanged when every page is 65,536 bytes named by its own SHA-256: ContractViolation
// "rebase piece batch must be non-empty", Integrity "rebase piece bytes disagree with their name".
Result<PageBatch> verified_page_data(PageBatch batch);

// ---- Group identifiers of rebase steps ------------------------------------------------------
// Each names its step by content, so a retried identical step carries the identical identifier.

// "rebase-begin:{identifier}:{next_operation}".
std::string rebase_begin_group(const Digest& identifier, std::uint64_t next_operation);
// "replay-done:{h}", h the SHA-256 of the identifier, a NUL, the decimal sequence, a NUL and the
// transaction ID.
std::string replay_done_group(const Digest& identifier, std::uint64_t sequence,
                              std::string_view transaction_id);
// "replay-quarantine:{h}", h the SHA-256 of the identifier, a NUL and the decimal sequence.
std::string replay_quarantine_group(const Digest& identifier, std::uint64_t sequence);
// "rebase-stage:{identifier}:branch-op-{next_operation}".
std::string rebase_stage_group(const Digest& identifier, std::uint64_t next_operation);

// What one staged batch writes: the canonical-JSON description {"attempt","evictions",
// "identifier","ordinal","puts"} and "rebase-piece:{h}", h the SHA-256 of its bytes.
struct StageBatch {
  std::uint64_t attempt = 0;
  std::vector<Digest> evictions;
  Digest identifier;
  std::uint64_t ordinal = 0;
  std::vector<Digest> puts;
};
// InternalFailure "rebase attempt exceeds the signed 64-bit wire range", ContractViolation
// "rebase batch ordinal exceeds the signed 64-bit wire range".
Result<std::string> rebase_piece_group(const StageBatch& batch);

}  // namespace rebase
}  // namespace quillmere
