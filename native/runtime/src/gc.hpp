// Retiring old revisions of a bucket: the collector and its cleaning tenure.
//
// A collection keeps the `keep_last` newest revisions of the head's history and deletes every
// immutable object they no longer reach. It takes no lock: all exclusion comes from the head cell.
// The collector swaps the open head it observed into state "cleaning" (same epoch, revision and
// proof), which opens its tenure: publishers and head readers refuse a cleaning head, so the
// history cannot grow meanwhile. Under the tenure it reads the history (by the head's ancestry
// proof when that holds, else parent by parent), marks every revision, manifest, chunk and piece
// the kept revisions name plus the head's proof, moves the floor cell up to the oldest kept
// revision, and only then deletes the rest, 32 keys per batch. It ends the tenure by swapping the
// head back to "open" with the epoch raised by one, so every swap that still expects a pre-tenure
// head fails and its publisher uploads its image again.
//
// Before the floor moves and before every batch of deletions the collector checks that the head
// still holds exactly its cleaning bytes; once it does not, the collection ends with a deferred
// report and leaves the head alone. The floor moves before anything is deleted, and deletion starts
// only once the keep set is complete, so no object of a kept revision is ever deleted and a reader
// walking down to the floor never meets a deleted revision.
//
// A collector serves one collection on the calling thread; its batch reader may use workers of
// its own for one batch. Nothing of the collector outlives the call but the bucket's state and,
// when it could not end its own tenure, the cleaning head it left (`unclosed_tenure`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "immutable_batch_reader.hpp"
#include "remote.hpp"
#include "seams.hpp"
#include "wire.hpp"
#include "wire_records_ancestry.hpp"
#include "wire_records_image.hpp"
#include "wire_records_revision.hpp"

namespace quillmere {

// The result of one collection.
struct CollectionReport {
  // The floor observed when the collection began.
  std::optional<Digest> floor_before;
  // The new floor once it was swapped in, else `floor_before`.
  std::optional<Digest> floor_after;
  // The head epoch at the end: raised by one only where this call reopened the head itself.
  std::uint64_t epoch = 0;
  // Keys in the keep set; 0 when marking did not run.
  std::uint64_t retained_objects = 0;
  std::uint64_t deleted_objects = 0;
  // The call did not finish a collection with the head reopened by itself.
  bool deferred = false;

  bool operator==(const CollectionReport&) const = default;
};

// One decoded revision and the digest it was read under.
struct RevisionNode {
  Digest digest;
  Revision revision;
};

// A cleaning head as the head cell holds it: the record and its exact bytes.
struct CleaningTenure {
  Head head;
  wire::Bytes bytes;
};

class Collector {
 public:
  // The largest epoch a head may reach: the head's wire form is a signed 64-bit integer.
  static constexpr std::uint64_t kMaxEpoch = 0x7fffffffffffffffULL;
  // Deletions between two checks of the tenure.
  static constexpr std::size_t kDeletionBatch = 32;
  // Attempts at reopening the head after a collection failed under its tenure.
  static constexpr int kReopenAttempts = 3;

  Collector(std::shared_ptr<BucketStorage> storage,
            std::shared_ptr<ImmutableBatchReader> batch_reader)
      : storage_(std::move(storage)), batch_reader_(std::move(batch_reader)) {}

  // Runs one collection: settles the cells (two equal readings, at most five), enters the tenure
  // and runs `collect_owned`. Reports instead of failing when there is nothing to do or the bucket
  // will not hold still: an empty bucket (nothing deferred, epoch 0); cells that never settled, a
  // head already cleaning (without `recover_abandoned`), an open head with `recover_abandoned`,
  // and a head that moved before the tenure began (all deferred, nothing written).
  //
  // With `recover_abandoned` and a cleaning head, nothing is collected: the head is swapped back
  // to open with the epoch raised, and the report is deferred. Recovery is meant for a collector
  // known to be gone. Reopening the tenure of one still running is not prevented: that collector
  // finishes the batch of deletions it is in before its next check sees the head moved, and may
  // so delete an object that a publisher has put again meanwhile; and a tenure-entry swap whose
  // failure was reported may still have landed.
  //
  // When the swap into the tenure fails, the head is read again. If it holds the cleaning head
  // this collector asked for (or cannot be read), the swap may have landed and its reply been
  // lost: the call fails with SyncDeferred "cleaning tenure entry may have landed although its
  // head swap failed: {the swap's failure}; if no collector is running anywhere, reopen the head
  // with a recover_abandoned collection". Nothing is reopened then: another collector entering
  // from the same open head writes the same bytes, so the tenure may be a live one. Until a
  // recovery, every sync of every client is refused.
  //
  // When `collect_owned` fails, the head is reopened (three attempts while the swap fails, none
  // more once it is refused) and the failure is returned; if every attempt failed, its message
  // gains "; cleaning tenure reopen also failed: {}" (its kind kept) and `unclosed_tenure` names
  // the head left behind. Failures: ContractViolation "keep_last must be positive" before any cell
  // is read; Integrity "head epoch is exhausted" for a head whose epoch cannot be raised any more,
  // before it is touched; the tenure entry above; other cell reads and swaps as they come;
  // `collect_owned`'s.
  Result<CollectionReport> collect(std::uint64_t keep_last, bool recover_abandoned);

  // The collection proper, only while the caller holds the tenure whose cleaning head is
  // `tenure`; `head` is the open head it replaced, `floor` and `floor_bytes` the floor observed.
  // Ends the tenure itself when it finishes or when its floor swap is refused while the tenure is
  // still its own; after losing the tenure it leaves the head alone; after a failure it leaves the
  // head to its caller. Integrity "retained revision object is missing", "retained revision
  // ancestry contains a cycle", "retained history repeats a transaction ID", "remote floor is not
  // an ancestor of head", "retained manifest object is missing", "retained chunk object is
  // missing", "content-addressed object digest disagrees with its name"; InternalFailure "revision
  // batch omitted a prepared result", "manifest batch omitted a prepared result", "chunk batch
  // omitted a prepared result"; codec failures through `gc_wire`; storage failures as they come.
  Result<CollectionReport> collect_owned(const Head& head, const std::optional<Digest>& floor,
                                         const std::optional<wire::Bytes>& floor_bytes,
                                         std::uint64_t keep_last, const CleaningTenure& tenure);

  struct Reopened {
    bool swapped = false;
    // The epoch of the reopened head, whether or not it was swapped in.
    std::uint64_t epoch = 0;
  };
  // Swaps in `tenure` reopened (state open, epoch + 1), expecting the head to hold `expected`.
  // Integrity "head epoch is exhausted" when the epoch cannot be raised.
  Result<Reopened> close_cleaning(std::span<const std::uint8_t> expected, const Head& tenure);

  // Whether the head cell still holds exactly `cleaning`; an absent head does not.
  Result<bool> still_cleaning(std::span<const std::uint8_t> cleaning);

  // The cleaning head this collector entered and could not reopen after its collection failed;
  // nothing otherwise. Only its holder knows that tenure is dead (other collectors defer to it
  // until a recovery by hand), so it should swap it back to open later.
  const std::optional<CleaningTenure>& unclosed_tenure() const { return unclosed_tenure_; }

 private:
  Result<std::vector<RevisionNode>> retained_history(const Head& head,
                                                     const std::optional<Digest>& floor,
                                                     std::optional<Digest>& kept_proof);
  Result<std::optional<std::vector<RevisionNode>>> proof_history(const Head& head,
                                                                 const std::optional<Digest>& floor,
                                                                 const AncestryProof& proof);
  Result<std::vector<RevisionNode>> walk_history(const Head& head,
                                                 const std::optional<Digest>& floor);
  // Deletes every object outside `keep`, counting into `report`; false once the tenure is lost.
  Result<bool> delete_unkept(const std::set<BucketKey>& keep, const CleaningTenure& tenure,
                             CollectionReport& report);
  // After a failed swap into the tenure whose cleaning head is `cleaning`: the swap's failure
  // when the head shows the swap did not land, else SyncDeferred naming the recovery.
  QuillmereRuntimeError entry_failure(QuillmereRuntimeError failure,
                                      std::span<const std::uint8_t> cleaning);
  // After a failed `collect_owned`: reopens the head, and names the failure of every attempt.
  QuillmereRuntimeError reopen_after_failure(QuillmereRuntimeError failure,
                                             const CleaningTenure& tenure);

  std::shared_ptr<BucketStorage> storage_;
  std::shared_ptr<ImmutableBatchReader> batch_reader_;
  std::optional<CleaningTenure> unclosed_tenure_;
};

namespace gc {

// The keep set of the kept revisions: each revision's key, its manifest, the manifest's chunks
// and every piece of its image, validated against the revision. Manifests and chunks are read with
// one batch each. Integrity "retained manifest object is missing", "retained chunk object is
// missing"; InternalFailure "manifest batch omitted a prepared result", "chunk batch omitted a
// prepared result", "resolved manifest disappeared", "resolved chunk disappeared"; name and codec
// failures.
Result<std::set<BucketKey>> mark_revisions(BucketStorage& storage, ImmutableBatchReader& reader,
                                           std::span<const RevisionNode> kept);

// `remote::verify_named`, then the revision record decoded through `gc_wire`.
Result<RevisionNode> decode_named_revision(const Digest& digest,
                                           std::span<const std::uint8_t> bytes);

// A codec failure as the collector reports it: the codec's text under the kind of `remote_wire`.
QuillmereRuntimeError gc_wire(WireError error);

// InternalFailure "chunk batch omitted a prepared result".
QuillmereRuntimeError internal();
// Integrity "remote floor is not an ancestor of head".
QuillmereRuntimeError integrity();

}  // namespace gc
}  // namespace quillmere
