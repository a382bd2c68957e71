/*
 * Runs publications, head queries and collections for one bucket while keeping the state that
 * links them. A publication may leave a collection pending, and the next exchange, head query or
 * maintenance call runs it before doing its own work. Both ways into a collection first reopen a
 * cleaning head left by an earlier failure, then share one routine that updates the cache and the
 * pending state. Errors travel back as results; only a broken internal invariant throws.
 */
#include "exchange_context.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

#include "cleaning_tenure_texts.hpp"
#include "remote.hpp"
#include "remote_history.hpp"
#include "remote_reader.hpp"
#include "step_counts.hpp"

namespace quillmere {
namespace {

// Stays at the maximum instead of wrapping to 0, which would read as no failures at all.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Broken invariants of the exchange end the operation abnormally; they are never error values.
[[noreturn]] void broken(const char* invariant) { throw std::logic_error(invariant); }

QuillmereRuntimeError deferred_maintenance() {
  return QuillmereRuntimeError(ErrorKind::SyncDeferred,
                               std::string(cleaning_tenure::kMaintenanceDeferred));
}

}  // namespace

Result<ExchangeContext> ExchangeContext::with_platform_transfers(
    std::shared_ptr<BucketStorage> storage, std::unique_ptr<RetentionPolicy> retention,
    std::uint64_t read_concurrency, std::uint64_t write_concurrency) {
  auto reader = PlatformImmutableBatchReader::create(read_concurrency);
  if (!reader) return fail(std::move(reader).error());
  // Wider values than the writer takes are refused by the same check, not cut down into range.
  const auto write = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(write_concurrency, std::numeric_limits<std::uint32_t>::max()));
  // A plain cast would turn 4294967297 into 1, a width the writer accepts. The clamp passes
  // 4294967295, which it refuses.
  auto writer = PlatformImmutableBatchWriter::create(write);
  if (!writer) return fail(std::move(writer).error());
  return ExchangeContext(std::move(storage), std::move(*reader), std::move(*writer),
                         std::move(retention));
}

// ---- Publishing ---------------------------------------------------------------------------------

Status ExchangeContext::bind_identity(const PreparedSync& prepared) {
  // Nothing is stored until the reader exists, so a failed first call leaves the exchange unbound
  // and the next one may bind it, even to another identity. Setting the identity last means that a
  // bound identity implies a publication context.
  if (!bound_identity_) {
    auto reader = RemoteReader::with_retained_history_cache(
        storage_, prepared.engine_profile(), prepared.encryption_key(), batch_reader_,
        RetainedHistoryCache::create(storage_, prepared.engine_profile(),
                                     prepared.encryption_key()));
    if (!reader) return fail(std::move(reader).error());
    publication_.emplace(std::move(*reader), batch_writer_, retention_ != nullptr);
    bound_identity_.emplace(Identity{prepared.engine_profile(), prepared.encryption_key()});
    return {};
  }
  const Identity& bound = *bound_identity_;
  // Both parts must match, and a missing key matches only a missing key.
  if (prepared.engine_profile() != bound.engine_profile ||
      prepared.encryption_key() != bound.encryption_key) {
    return fail(ErrorKind::ContractViolation,
                "exchange context belongs to another remote identity");
  }
  return {};
}

Result<PublicationOutcome> ExchangeContext::exchange_with_writer(
    const PreparedSync& prepared, std::shared_ptr<ImmutableBatchWriter> writer) {
  const step_counts::Span counted(step_counts::Step::Exchange);
  QM_TRY_STATUS(bind_identity(prepared));
  if (!publication_) broken("remote identity binding installs a publication context");
  // Checked before maintenance, so an interrupted resolution is reported even while a pending
  // collection would defer or fail.
  if (auto interrupted = publication::interrupted_resolution(prepared)) {
    return std::move(*interrupted);
  }
  auto maintained = maintain_pending();
  if (!maintained) return fail(std::move(maintained).error());
  // The outer result holds an optional report: empty means nothing was pending, and only a report
  // marked deferred stops the publication.
  if (*maintained && (*maintained)->deferred) return fail(deferred_maintenance());

  auto outcome = publication_->exchange_with_writer(prepared, std::move(writer));
  if (!outcome) return fail(std::move(outcome).error());
  // Other outcomes published nothing, so the policy isn't asked. Its decision returns no status
  // and so can't replace the outcome.
  if (retention_ && std::holds_alternative<PublishedSync>(*outcome)) {
    if (!publication_) broken("published outcome requires a bound publication context");
    decide_retention();
  }
  return outcome;
}

Result<PublicationOutcome> ExchangeContext::exchange(const PreparedSync& prepared) {
  return exchange_with_writer(prepared, batch_writer_);
}

void ExchangeContext::decide_retention() {
  // Stays empty when the cache has no observation, and then the policy isn't asked and no failure
  // is counted. An observation without a history counts as 0 revisions, and the policy is asked.
  std::optional<std::uint64_t> retained;
  {
    // The inner block releases the cache lock before the policy runs.
    auto locked = publication_->reader().retained_history().lock();
    if (!locked) {
      retention_failures_ = saturating_increment(retention_failures_);
      return;
    }
    const RetainedHistoryState& state = locked->state();
    if (state.observation) retained = state.history ? state.history->revisions().size() : 0;
  }
  if (!retained) return;
  auto decision = retention_->decide(*retained);
  if (!decision) {
    retention_failures_ = saturating_increment(retention_failures_);
    return;
  }
  // No earlier request is lost here: exchange_with_writer gets this far only if nothing was
  // pending or the pending collection completed and was cleared.
  pending_collection_ = *decision;
}

// ---- Maintenance and collection -----------------------------------------------------------------

Status ExchangeContext::reopen_unclosed_tenure() {
  if (!unclosed_tenure_) return {};
  Collector collector(storage_, batch_reader_);
  auto reopened = collector.close_cleaning(unclosed_tenure_->bytes, unclosed_tenure_->head);
  // On failure the tenure is kept, so the next maintenance or collection tries the reopen again.
  if (!reopened) return fail(std::move(reopened).error());
  // Swapped back, or refused: someone recovered the head first. Either way it is no longer ours.
  unclosed_tenure_.reset();
  return {};
}

Result<CollectionReport> ExchangeContext::run_collection(std::uint64_t keep_last,
                                                         bool recover_abandoned) {
  Collector collector(storage_, batch_reader_);
  auto report = collector.collect(keep_last, recover_abandoned);
  // Recorded before the report is checked, because a failed collection is the case in which the
  // head may need reopening.
  if (collector.unclosed_tenure()) unclosed_tenure_ = collector.unclosed_tenure();
  // The cached history may name retired revisions now, whatever the collection achieved.
  Status invalidated;
  if (publication_) invalidated = publication_->reader().retained_history().invalidate();
  // The collection's own error takes precedence over one from emptying the cache. Either returns
  // before the last report and the pending request are touched.
  if (!report) return fail(std::move(report).error());
  if (!invalidated) return fail(std::move(invalidated).error());
  last_collection_ = *report;
  // A deferred report is still stored as the last collection, but its request stays for the next
  // call.
  if (!report->deferred) pending_collection_.reset();
  return report;
}

Result<std::optional<CollectionReport>> ExchangeContext::maintain_pending() {
  QM_TRY_STATUS(reopen_unclosed_tenure());
  // The reopen above runs even when no collection is pending, so a head left in cleaning doesn't
  // wait for the next retention decision.
  if (!pending_collection_) return std::nullopt;
  if (!publication_) broken("pending maintenance requires a bound publication context");
  // Scheduled maintenance never recovers an abandoned tenure; only a direct collect call can ask
  // for that.
  auto report = run_collection(*pending_collection_, false);
  if (!report) return fail(std::move(report).error());
  return std::optional<CollectionReport>(std::move(*report));
}

Result<std::optional<CollectionReport>> ExchangeContext::maintain() { return maintain_pending(); }

// Uses the caller's keep_last, not the pending one. If 10 is pending and 3 is collected without
// being deferred, the request for 10 is cleared as well.
Result<CollectionReport> ExchangeContext::collect(std::uint64_t keep_last, bool recover_abandoned) {
  QM_TRY_STATUS(reopen_unclosed_tenure());
  return run_collection(keep_last, recover_abandoned);
}

// ---- Head and status ----------------------------------------------------------------------------

Result<std::optional<Digest>> ExchangeContext::current_head_revision() {
  // Comes before the cells are read, so the revision returned is the head as maintenance left it.
  auto maintained = maintain_pending();
  if (!maintained) return fail(std::move(maintained).error());
  if (*maintained && (*maintained)->deferred) return fail(deferred_maintenance());
  auto cells = remote::observe_cells(*storage_);
  if (!cells) return fail(std::move(cells).error());
  if (!cells->head) return std::nullopt;
  if (cells->head->state == HeadState::Cleaning) {
    return fail(ErrorKind::SyncDeferred, "{}", cleaning_tenure::kHeadRefused);
  }
  return cells->head->revision;
}

// Discards the revision, so a bucket without a head passes. Pending maintenance runs here as well,
// so this is more than a read.
Status ExchangeContext::ensure_current_exchange() {
  auto revision = current_head_revision();
  if (!revision) return fail(std::move(revision).error());
  return {};
}

Result<ExchangeContextStatus> ExchangeContext::status() const {
  ExchangeContextStatus status;
  // Before binding there is no cache to ask, and the history fields keep their defaults of false
  // and 0.
  if (publication_) {
    auto locked = publication_->reader().retained_history().lock();
    if (!locked) return fail(std::move(locked).error());
    const RetainedHistoryState& state = locked->state();
    status.history_observed = state.observation.has_value();
    status.retained_revisions = state.history ? state.history->revisions().size() : 0;
  }
  status.last_collection = last_collection_;
  status.retention_failures = retention_failures_;
  status.collection_pending = pending_collection_.has_value();
  return status;
}

}  // namespace quillmere
