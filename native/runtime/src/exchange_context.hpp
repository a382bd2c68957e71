// An exchange: the system's handle on one remote bucket, serving one database identity.
//
// The runtime interface opens one per bucket with its transfer concurrencies and, optionally, a
// retention policy, and calls it to publish prepared syncs, to ask for the remote head, to run
// maintenance and collections, and to report status. Nothing is read from the bucket when it is
// opened. The first publication binds the exchange to that prepared sync's engine profile and key
// and gives it, from then on, one publication context whose reader keeps a retained-history cache
// for that identity; a prepared sync of another identity is refused before the bucket is touched.
//
// After each publication the retention policy, if any, is asked with the number of revisions the
// cache's history holds; a collection it asks for becomes pending maintenance, run at the start of
// the next exchange, head query or maintenance call. A pending collection that comes back
// deferred stays pending, and exchanges and head queries fail until a later one completes. Every
// collection through the exchange empties its cache, since the history it held may be retired.
//
// Should a collection fail and leave the head in this exchange's own cleaning tenure (the reopen
// failed too), the exchange remembers that head and swaps it back to open before its next
// maintenance or collection: nobody else can, since its bytes never recur.
//
// Threads: operations run on the caller's thread, one at a time (the runtime interface keeps each
// exchange behind its own lock); only `status` changes nothing. Uploads and batch reads inside a
// call use worker threads joined before it returns. The cache has its own lock, held only to read
// the history's size, never across a bucket call. Several exchanges, in this process or others,
// may share a bucket; they meet only at its cells.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "domain.hpp"
#include "error.hpp"
#include "gc.hpp"
#include "immutable_batch_reader.hpp"
#include "publication.hpp"
#include "publication_plan.hpp"
#include "retention.hpp"
#include "seams.hpp"
#include "sync_orchestration.hpp"
#include "uploads.hpp"
#include "wire.hpp"

namespace quillmere {

struct ExchangeContextStatus {
  // The retained-history cache holds a verified cell observation.
  bool history_observed = false;
  // Revisions of the cached retained history; 0 without one.
  std::uint64_t retained_revisions = 0;
  std::optional<CollectionReport> last_collection;
  std::uint64_t retention_failures = 0;
  bool collection_pending = false;

  bool operator==(const ExchangeContextStatus&) const = default;
};

class ExchangeContext {
 public:
  // ContractViolation "immutable read concurrency must be between 1 and 256", then "immutable
  // write concurrency must be between 1 and 128"; the checks of the reader and writer it builds.
  static Result<ExchangeContext> with_platform_transfers(std::shared_ptr<BucketStorage> storage,
                                                         std::unique_ptr<RetentionPolicy> retention,
                                                         std::uint64_t read_concurrency,
                                                         std::uint64_t write_concurrency);

  ExchangeContext(ExchangeContext&&) = default;
  ExchangeContext& operator=(ExchangeContext&&) = default;

  // Binds the identity (first call) or checks it: ContractViolation "exchange context belongs to
  // another remote identity". A prepared sync that carries an interrupted resolution then gives
  // that conflict without reading the bucket. Otherwise runs pending maintenance (SyncDeferred
  // "scheduled retention maintenance was deferred" for a deferred report) and publishes through
  // `writer`; a publication, once swapped in, is never turned into a failure by what follows. A
  // failed retention decision only counts in `retention_failures`.
  Result<PublicationOutcome> exchange_with_writer(const PreparedSync& prepared,
                                                  std::shared_ptr<ImmutableBatchWriter> writer);
  // `exchange_with_writer` with the exchange's own writer.
  Result<PublicationOutcome> exchange(const PreparedSync& prepared);

  // Runs pending maintenance, then reads the cells once: the head's revision, nothing for a
  // bucket without a head. SyncDeferred "scheduled retention maintenance was deferred", "remote
  // head is in a cleaning tenure".
  Result<std::optional<Digest>> current_head_revision();
  Status ensure_current_exchange();

  // The report of the pending collection it ran, nothing when none was pending. A deferred report
  // is given, not failed; the collection stays pending.
  Result<std::optional<CollectionReport>> maintain();

  // One collection now; runs on an exchange not yet bound too. The cache, if any, is emptied
  // whatever the result; a failure leaves the last report and the pending collection as they were.
  // A collection that is not deferred satisfies a pending one. Reopening a cleaning head with
  // `recover_abandoned` is meant for a collector known to be gone (see `Collector::collect`).
  Result<CollectionReport> collect(std::uint64_t keep_last, bool recover_abandoned);

  // Unavailable "retained-history cache lock is poisoned" when the cache's lock is.
  Result<ExchangeContextStatus> status() const;

  // The publication context; null until the identity is bound.
  const publication::ExchangeContext* publication() const {
    return publication_ ? &*publication_ : nullptr;
  }
  const std::shared_ptr<ImmutableBatchWriter>& writer() const { return batch_writer_; }

 private:
  struct Identity {
    SqliteEngineProfile engine_profile;
    std::optional<EncryptionKey> encryption_key;
  };

  ExchangeContext(std::shared_ptr<BucketStorage> storage,
                  std::shared_ptr<ImmutableBatchReader> batch_reader,
                  std::shared_ptr<ImmutableBatchWriter> batch_writer,
                  std::unique_ptr<RetentionPolicy> retention)
      : storage_(std::move(storage)),
        batch_reader_(std::move(batch_reader)),
        batch_writer_(std::move(batch_writer)),
        retention_(std::move(retention)) {}

  Status bind_identity(const PreparedSync& prepared);
  // Asks the policy after a publication; a failure only counts.
  void decide_retention();
  Result<std::optional<CollectionReport>> maintain_pending();
  // Swaps back the cleaning head a failed collection of this exchange left behind.
  Status reopen_unclosed_tenure();
  // Runs a collector and empties the cache; the report, with the exchange's state updated.
  Result<CollectionReport> run_collection(std::uint64_t keep_last, bool recover_abandoned);

  std::optional<std::uint64_t> pending_collection_;
  std::optional<publication::ExchangeContext> publication_;
  std::optional<CollectionReport> last_collection_;
  std::shared_ptr<BucketStorage> storage_;
  std::shared_ptr<ImmutableBatchReader> batch_reader_;
  std::shared_ptr<ImmutableBatchWriter> batch_writer_;
  std::unique_ptr<RetentionPolicy> retention_;
  std::uint64_t retention_failures_ = 0;
  std::optional<Identity> bound_identity_;
  std::optional<CleaningTenure> unclosed_tenure_;
};

static_assert(SyncExchangePort<ExchangeContext>);

}  // namespace quillmere
