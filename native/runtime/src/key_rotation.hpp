// Encryption-key rotation into a new bucket: one revision of a source bucket copied into an empty
// target bucket as a fresh genesis revision whose pieces are sealed under a new key.
//
// The genesis has no parent, sequence 0, an empty recipe list sealed under the new key, the
// source revision's pages and hot pieces, and a proof of itself alone. Everything in it is derived
// (no random nonce, no clock), so it is a pure function of the source revision, the client id, the
// engine profile and the new key: a second run with the same inputs finds the same genesis already
// published in the target, verifies it end to end and writes nothing. A target that holds another
// head is refused; history before the copied revision is not carried over.
//
// Target states: empty (no head, no floor); filled (objects present, head still empty), left by a
// failure or a crash after some objects were put, and completed by a re-run with the same inputs,
// which puts the same bytes again; published (the head names the genesis). Objects go in the order
// pieces, then chunks, manifest, revision and proof, then the head, so the head never names a
// missing object. The source is only read; the target's floor is never written.
//
// Two rotations into one target meet at the head swap, from empty to the genesis: the loser
// verifies what the winner published and succeeds only when it is the same genesis. Rotations with
// different new keys seal the same pages to different bytes under the same piece keys, so the
// bucket refuses the later puts (Conflict); such a target takes no rotation but the one whose
// pieces it already holds.
//
// Threads: `rotate` runs on the calling thread and needs its rotator exclusively (it resolves
// through the rotator's source reader); reads spread over the batch readers' workers and uploads
// over the writer's, one batch at a time, joined before each step returns. No lock is held across
// a bucket call. The keys are held in copies wiped when the rotator is dropped, and appear in no
// message or report: the report names keys by their identities only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "domain.hpp"
#include "error.hpp"
#include "immutable_batch_reader.hpp"
#include "remote_reader.hpp"
#include "seams.hpp"
#include "uploads.hpp"
#include "wire.hpp"

namespace quillmere {

struct KeyRotationReport {
  // The source revision that was copied.
  Digest source_revision;
  // The genesis revision in the target.
  Digest target_revision;
  // The identity of the new key, as the genesis records it.
  Digest target_key_identity;
  // The source revision's key identity; absent for a plaintext source.
  std::optional<Digest> source_key_identity;
  // The pages of the source revision, repeated digests counted.
  std::uint64_t page_count = 0;
  // True when this run swapped the target's head; false when the target already held the genesis.
  bool head_written = false;

  bool operator==(const KeyRotationReport&) const = default;
};

class KeyRotator {
 public:
  // Distinct pieces fetched, re-sealed and uploaded together: memory holds at most this many
  // plaintext and sealed pages besides the plan.
  static constexpr std::size_t kPieceBatch = 16;

  // Over platform transfers: a batch reader of `read_concurrency` for each bucket and a writer of
  // `write_concurrency` uploads in flight. ContractViolation "immutable read concurrency must be
  // between 1 and 256", then "immutable write concurrency must be between 1 and 128"; then as
  // `create`.
  static Result<KeyRotator> with_platform_transfers(
      std::shared_ptr<BucketStorage> source, std::shared_ptr<BucketStorage> target,
      SqliteEngineProfile engine_profile, const std::optional<EncryptionKey>& source_key,
      const EncryptionKey& new_key, ClientId client_id, std::size_t read_concurrency,
      std::uint32_t write_concurrency);

  // ContractViolation "new encryption key must differ from the source key" when a source key is
  // given and equals the new key. A plaintext source (no source key) takes any new key. Reads
  // nothing.
  static Result<KeyRotator> create(std::shared_ptr<BucketStorage> source,
                                   std::shared_ptr<BucketStorage> target,
                                   SqliteEngineProfile engine_profile,
                                   const std::optional<EncryptionKey>& source_key,
                                   const EncryptionKey& new_key, ClientId client_id,
                                   std::shared_ptr<ImmutableBatchReader> source_batch_reader,
                                   std::shared_ptr<ImmutableBatchReader> target_batch_reader,
                                   std::shared_ptr<ImmutableBatchWriter> writer);

  // Copies `source_revision` (absent: the source's head) into the target, or finds it copied.
  //
  // Choosing the source: SyncDeferred "source head is in a cleaning tenure" while a collection
  // holds the source, named revision or not; ContractViolation "key rotation requires a published
  // source" for a source without a head when none is named; a named revision must be the head's
  // or in the source's retained history (HistoryRetired "revision is outside retained history:
  // {}" otherwise). The target: ContractViolation "key-rotation target contains another published
  // database" for any head but an open one naming this genesis, "key-rotation target has a floor
  // without a head", "key-rotation target head was claimed concurrently" when another head won the
  // swap. Integrity "rotation changed a plaintext piece digest", the plan's self-checks
  // ("rotation chunk digest is inconsistent", "... manifest ...", "... revision ...", "rotation
  // ancestry proof digest is inconsistent") and the verification of a target holding the genesis
  // ("key-rotation target floor disagrees with its genesis", "... lost its head", "... ancestry
  // proof disagrees with its genesis", "... head could not be verified", "... retained history
  // could not be verified", "... retained history is not a genesis", "... snapshot disagrees with
  // its source"). Codec failures as the remote modules report them; failures of the readers, the
  // writer and the buckets unchanged. A failure after objects were put leaves them, head empty.
  Result<KeyRotationReport> rotate(const std::optional<Digest>& source_revision = std::nullopt);

 private:
  struct Plan;
  struct TargetCells;

  KeyRotator(RemoteReader source_reader, ClientId client_id, std::shared_ptr<BucketStorage> source,
             std::shared_ptr<BucketStorage> target,
             std::shared_ptr<ImmutableBatchReader> target_batch_reader,
             std::shared_ptr<ImmutableBatchWriter> writer, const EncryptionKey& new_key,
             SqliteEngineProfile engine_profile);

  wire::KeyView new_key() const { return wire::KeyView(new_key_); }

  Result<SharedRemoteSnapshot> choose_source(const std::optional<Digest>& source_revision);
  Result<Plan> make_plan(SharedRemoteSnapshot source) const;
  Result<TargetCells> read_target_cells() const;
  Status verify_existing_target(const TargetCells& cells, const Plan& plan) const;
  Status copy_pieces(const Plan& plan);
  Status write_metadata(const Plan& plan) const;
  Result<KeyRotationReport> publish(const Plan& plan) const;

  RemoteReader source_reader_;
  ClientId client_id_;
  std::shared_ptr<BucketStorage> source_;
  std::shared_ptr<BucketStorage> target_;
  std::shared_ptr<ImmutableBatchReader> target_batch_reader_;
  std::shared_ptr<ImmutableBatchWriter> writer_;
  EncryptionKey new_key_;
  SqliteEngineProfile engine_profile_;
};

}  // namespace quillmere
