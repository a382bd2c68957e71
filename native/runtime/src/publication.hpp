// Publishing a prepared sync to the bucket, and recording the result in the local branch.
//
// Publishing checks that the remote head is still the base the prefix was written on, uploads
// every object of the publication plan, and then swaps the head cell, by compare-and-swap against
// the exact bytes last read, to a head that names the new revision and a fresh ancestry proof. The
// head swap is the only point of decision: any number of clients may publish to one bucket, and a
// loser either retries after reading the cells again or reports a conflict, four attempts in all.
// Objects are always uploaded before the swap, so a head never names a revision whose objects are
// not all present; objects of an attempt that lost stay in the bucket. A swap that landed is final.
//
// A head that moved elsewhere and an exhausted retry limit are outcomes (`SyncConflict`);
// failures of the bucket, of verification and of the caller's contract are errors. An error
// returned before the swap leaves the head cell unchanged.
//
// Acknowledging (`apply`) is the local half: it runs on the database owner, checks that a
// `PublishedSync` belongs to the branch's frozen prefix, and lets the branch move its base to the
// published revision. It never calls the bucket.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "branch.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "publication_plan.hpp"
#include "remote.hpp"
#include "remote_reader.hpp"
#include "uploads.hpp"

namespace quillmere {

// The bucket's acceptance of one publication.
struct PublishedSync {
  // The transaction identifiers of the prefix's commits, in commit order.
  std::vector<std::string> transaction_ids;
  Digest sync_identifier;
  // The published revision: the plan's revision digest.
  Digest revision;
  // The prepared sync's base revision, the published revision's parent.
  std::optional<Digest> base;
  // The epoch of the head cell that names `revision`.
  std::uint64_t epoch = 0;
  // The plan that was published; `apply` rebuilds it when absent.
  std::shared_ptr<const PublicationPlan> plan;

  // Every field but the plan.
  bool operator==(const PublishedSync& other) const;
};

// A remote head as a conflict reports it.
struct RemoteHeadPosition {
  Digest revision;
  std::uint64_t epoch = 0;

  bool operator==(const RemoteHeadPosition&) const = default;
};

// Why a prepared sync was not published.
struct SyncConflict {
  // The head the exchange saw last; absent when the bucket had none.
  std::optional<RemoteHeadPosition> remote_head;
  std::string reason;
  Digest sync_identifier;
  std::optional<Digest> base;

  bool operator==(const SyncConflict&) const = default;
};

using PublicationOutcome = std::variant<PublishedSync, SyncConflict>;

namespace publication {

// The three reasons of a conflict.
inline constexpr std::string_view kHeadIsNotBase = "remote head is not the prepared base";
inline constexpr std::string_view kRetryLimitExhausted = "publication retry limit was exhausted";
inline constexpr std::string_view kResolutionInterrupted =
    "a conflict resolution was interrupted; resolve_conflict() completes it";

// Attempts of one publication: a lost head swap and cells that moved while the retained history
// was verified each cost one.
inline constexpr int kMaxAttempts = 4;

// The publication side of one exchange: its reader (the bucket, its batch reader, its
// retained-history cache and the remote identity), a share of the exchange's batch writer, and
// whether the exchange collects retired revisions by a retention policy.
//
// Owned by the exchange handle, which gives it one caller at a time; `exchange_with_writer` runs on
// that caller's thread and holds no lock across a bucket call. Only the upload inside it uses
// worker threads, joined before it returns.
class ExchangeContext {
 public:
  ExchangeContext(RemoteReader reader, std::shared_ptr<ImmutableBatchWriter> writer,
                  bool retention_enabled)
      : reader_(std::move(reader)),
        writer_(std::move(writer)),
        retention_enabled_(retention_enabled) {}

  // Publishes `prepared` through `writer` (never null). ContractViolation "exchange context belongs to another
  // remote identity" for a prepared sync of another engine profile or key; a prepared sync that
  // carries an interrupted conflict resolution gives that conflict without reading the bucket.
  // SyncDeferred "remote head is in a cleaning tenure"; IdentityCollision "identity collision: {}"
  // (the smallest colliding transaction identifier) when the retained history already holds one of
  // the prefix's transactions; Integrity "publication proof does not extend retained head",
  // "genesis proof has a non-genesis revision"; the failures of the cell reads, the stabilisation,
  // the cache preparation, the upload and the swap as they come.
  Result<PublicationOutcome> exchange_with_writer(const PreparedSync& prepared,
                                                  std::shared_ptr<ImmutableBatchWriter> writer);

  RemoteReader& reader() { return reader_; }
  const RemoteReader& reader() const { return reader_; }
  const std::shared_ptr<ImmutableBatchWriter>& writer() const { return writer_; }
  bool retention_enabled() const { return retention_enabled_; }

 private:
  // What one attempt ended with: an outcome, or a retry after the cells in `observed` moved.
  struct Retry {};
  using AttemptEnd = std::variant<PublicationOutcome, Retry>;

  Result<AttemptEnd> attempt(const PreparedSync& prepared, remote::CellObservation& observed,
                             bool& complete_upload, ImmutableBatchWriter& writer);
  Result<AttemptEnd> already_published(const PreparedSync& prepared,
                                       remote::CellObservation& observed);

  RemoteReader reader_;
  std::shared_ptr<ImmutableBatchWriter> writer_;
  bool retention_enabled_;
};

// The conflict a prepared sync that carries an interrupted resolution stands for; nothing without.
std::optional<PublicationOutcome> interrupted_resolution(const PreparedSync& prepared);

SyncConflict conflict(const PreparedSync& prepared, std::optional<RemoteHeadPosition> remote_head,
                      std::string_view reason);

PublishedSync published(const PreparedSync& prepared, std::shared_ptr<const PublicationPlan> plan,
                        std::uint64_t epoch);

// Acknowledges a publication in the branch: true when the frozen prefix was acknowledged now,
// false when the branch had recorded this publication already. StorageUnavailable "local branch
// is closed"; ContractViolation "no immutable sync prefix awaits publication" (no frozen prefix
// and another base), "publication outcome is not for the frozen sync job"; the plan's and the
// branch's own refusals. A refusal leaves the frozen prefix as it was. Runs on the database owner.
Result<bool> apply(LocalBranch& branch, const PublishedSync& published);

}  // namespace publication
}  // namespace quillmere
