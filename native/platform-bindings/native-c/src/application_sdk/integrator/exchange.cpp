/*
 * Drives a remote exchange through the runtime's export table and turns its raw C records into
 * checked C++ values. Operations on an open exchange share one path: refuse a zero token, zero the
 * records, make the call, check the status, then validate flags before any field is copied out.
 * `exchange_with_uploads` hands a runtime token to the `PublicationOutcome` it returns, which from
 * then on is responsible for releasing it. Collection reports reach the caller by two routes,
 * `collect` and `status`, and both go through `decode_collection_report`. Tokens use 0 for
 * "nothing held", which lets moves, destructors and repeated closes skip the runtime.
 */
#include "application_sdk/integrator/exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "application_sdk/integrator/abi_check.hpp"
#include "application_sdk/integrator/buffer_readers.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/sync_tokens.hpp"
#include "utf8.hpp"
#include "wire.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

constexpr std::string_view kExchangeClosed = "quillmere Runtime exchange is closed";

// The record is zeroed first, so absent retention stays 0 and 0. With retention {10, 20} the
// target is 10 and the high watermark 20. `size` and `version` describe the layout to the runtime
// and must be set for every call.
QuillmereRuntimeExchangeOptionsV1 raw_exchange_options(const ExchangeOptions& options) {
  QuillmereRuntimeExchangeOptionsV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.read_concurrency = options.read_concurrency;
  record.write_concurrency = options.write_concurrency;
  if (options.retention) {
    record.retention_target = options.retention->first;
    record.retention_high_watermark = options.retention->second;
  }
  return record;
}

// Rejects a success status that came without a token. The `Exchange` passed in was built from the
// same token, so on refusal it holds 0 and its destructor makes no runtime call.
Expected<Exchange> zero_checked(std::uint64_t token, Expected<Exchange> opened) {
  if (token == 0) return refuse("quillmere Runtime returned a zero exchange handle");
  return opened;
}

// A floor digest with its presence word.
Expected<std::optional<Digest>> floor(std::uint32_t present, const std::uint8_t (&bytes)[32],
                                      std::string_view name) {
  if (present > 1) return refuse(fmt::format("quillmere Runtime returned an invalid {} flag", name));
  if (present == 0) {
    // An absent digest must be all zero. Leftover bytes under a cleared flag mean the record
    // contradicts itself, so it is refused and not silently read as absent.
    if (!all_zero(bytes)) {
      return refuse(fmt::format("quillmere Runtime returned an absent nonzero {}", name));
    }
    return std::optional<Digest>{};
  }
  return std::optional<Digest>{digest(bytes)};
}

// Used on error paths, before a `PublicationOutcome` owns the token. The caller already has an
// error to return, so the result of the release is dropped and no error record is passed.
void release_outcome_token(std::uint64_t token) {
  if (token != 0) (void)runtime_exports().outcome_release(token, nullptr);
}

}  // namespace

PublicationOutcome::~PublicationOutcome() { release_held(); }

// The token is cleared only when the release succeeds; after a failure it stays in `outcome`, so a
// later call tries again.
void PublicationOutcome::release_held() {
  if (outcome == 0) return;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = runtime_exports().outcome_release(outcome, &error);
  if (checked(status, error)) outcome = 0;
}

// Only the token is exchanged for 0; the plain fields are copied and stay readable in the source.
// Every field is listed by hand, here and in the assignment, so a new field must be added in both
// places or it is lost on a move.
PublicationOutcome::PublicationOutcome(PublicationOutcome&& other) noexcept
    : published(other.published),
      kind(other.kind),
      outcome(std::exchange(other.outcome, 0)),
      session(other.session),
      identifier(other.identifier),
      base(other.base),
      published_revision(other.published_revision),
      remote_head(other.remote_head),
      remote_observed(other.remote_observed),
      head_epoch(other.head_epoch),
      remote_epoch(other.remote_epoch),
      published_count(other.published_count),
      detail(std::move(other.detail)) {}

PublicationOutcome& PublicationOutcome::operator=(PublicationOutcome&& other) noexcept {
  // Guards the release below: on self-assignment it would give up the token this object still
  // needs.
  if (this != &other) {
    release_held();
    published = other.published;
    kind = other.kind;
    outcome = std::exchange(other.outcome, 0);
    session = other.session;
    identifier = other.identifier;
    base = other.base;
    published_revision = other.published_revision;
    remote_head = other.remote_head;
    remote_observed = other.remote_observed;
    head_epoch = other.head_epoch;
    remote_epoch = other.remote_epoch;
    published_count = other.published_count;
    detail = std::move(other.detail);
  }
  return *this;
}

// Validates in stages: flags first, then the two floors, then agreement between `available` and
// the rest. The floors are checked even for an unavailable report, so stray digest bytes are
// refused there as well.
Expected<std::optional<CollectionReport>> decode_collection_report(
    const QuillmereRuntimeCollectionReportV1& record) {
  if (record.available > 1 || record.deferred > 1) {
    return refuse("quillmere Runtime returned an invalid collection report flag");
  }
  auto before = floor(record.has_floor_before, record.floor_before, "collection floor-before");
  if (!before) return std::unexpected(before.error());
  auto after = floor(record.has_floor_after, record.floor_after, "collection floor-after");
  if (!after) return std::unexpected(after.error());
  if (record.available == 0) {
    // An unavailable report must be empty throughout. A record with `available` 0 and
    // `deleted_objects` 3, for example, is refused, not reported as "no collection". The digest
    // bytes need no test here, since `floor` has already required zeros wherever a presence word
    // is 0.
    if (record.deferred != 0 || record.has_floor_before != 0 || record.has_floor_after != 0 ||
        record.epoch != 0 || record.retained_objects != 0 || record.deleted_objects != 0) {
      return refuse("quillmere Runtime returned data for an unavailable collection report");
    }
    return std::optional<CollectionReport>{};
  }
  // The outer optional says whether a collection was reported; the two inner ones say whether each
  // floor existed. A present report may still lack either floor.
  return std::optional<CollectionReport>{CollectionReport{
      *before, *after, record.deferred == 1,
      {record.epoch, record.retained_objects, record.deleted_objects}}};
}

// The ABI check comes first because the calls below pass structs whose layout both sides must
// agree on. The root is sent as pointer and length, with a null pointer for an empty one, and
// needs no terminator.
Expected<Exchange> Exchange::open_filesystem(std::string_view root,
                                             const ExchangeOptions& options) {
  if (auto abi = ensure_abi(); !abi) return std::unexpected(abi.error());
  if (!is_valid_utf8(root)) return refuse("bucket root must be valid UTF-8");
  const QuillmereRuntimeExchangeOptionsV1 record = raw_exchange_options(options);
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint64_t token = 0;
  const std::uint32_t status = runtime_exports().exchange_open_filesystem(
      &record, root.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(root.data()),
      root.size(), &token, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  return zero_checked(token, Exchange(token));
}

// The adapter pointer goes to the runtime without being inspected here, so a bad table can only
// show up through the status of the call.
Expected<Exchange> Exchange::open_with_bucket(const QuillmereRuntimeBucketAdapterV1* adapter,
                                              const ExchangeOptions& options) {
  if (auto abi = ensure_abi(); !abi) return std::unexpected(abi.error());
  const QuillmereRuntimeExchangeOptionsV1 record = raw_exchange_options(options);
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint64_t token = 0;
  const std::uint32_t status =
      runtime_exports().exchange_open_with_bucket(&record, adapter, &token, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  return zero_checked(token, Exchange(token));
}

Exchange::~Exchange() { (void)close(); }

// The source is left with token 0, so its destructor makes no runtime call and it refuses further
// operations as closed.
Exchange::Exchange(Exchange&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}

Exchange& Exchange::operator=(Exchange&& other) noexcept {
  // Self-assignment must skip the close, which would otherwise shut the exchange that is being
  // kept.
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

// Every operation that uses the token calls this before reaching the runtime, so a closed or
// moved-from exchange gets the same error text everywhere.
Checked Exchange::require_open() const {
  if (handle_ == 0) return refuse(kExchangeClosed);
  return {};
}

Checked Exchange::ensure_current() const {
  if (auto open = require_open(); !open) return open;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = runtime_exports().exchange_ensure_current(handle_, &error);
  return checked(status, error);
}

// Separates three answers: a digest, no revision yet, and a malformed reply. Any presence word
// other than 0 or 1 is an error, and so is a 0 that comes with nonzero digest bytes.
Expected<std::optional<Digest>> Exchange::current_revision() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  std::uint8_t revision[32] = {};
  std::uint32_t present = 0;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().exchange_current_revision(handle_, revision, &present, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  if (present == 1) return std::optional<Digest>{digest(revision)};
  if (present != 0) return refuse("quillmere Runtime returned an invalid current-revision flag");
  if (!all_zero(revision)) {
    return refuse("quillmere Runtime returned an absent nonzero current revision");
  }
  return std::optional<Digest>{};
}

// Runs the prepared sync against this exchange. Both tokens must be live. A conflict is not an
// error: it comes back as a normal outcome with `kind` 2, so callers must look at `published` as
// well as at the `Expected`.
Expected<PublicationOutcome> Exchange::exchange_with_uploads(const PreparedSync& prepared) const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  if (prepared.token() == 0) return refuse("prepared sync is released");
  QuillmereRuntimeSyncOutcomeV1 record{};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = runtime_exports().exchange_execute_with_uploads(
      handle_, prepared.token(), nullptr, &record, sizeof(record), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // The reason buffer is taken before the outcome is judged, so it is collected even when the
  // record is then refused. Until `result.outcome` is set, nothing owns the outcome token, so each
  // early return in between has to release it by hand.
  auto detail = take_buffer(record.reason);
  if (!detail) {
    release_outcome_token(record.outcome);
    return std::unexpected(detail.error());
  }
  // Both kinds must carry a token, conflicts included. The release helper ignores 0, so it can be
  // called here whichever half of the test failed.
  if (record.outcome == 0 || (record.kind != 1 && record.kind != 2)) {
    release_outcome_token(record.outcome);
    return refuse("quillmere Runtime returned an invalid sync outcome");
  }
  PublicationOutcome result;
  result.published = record.kind == 1;
  result.kind = record.kind;
  // Ownership passes to `result` here; from this line on its destructor releases the token.
  result.outcome = record.outcome;
  // Records which session prepared the sync, so the outcome can later be matched with its origin.
  result.session = prepared.session();
  result.identifier = digest(record.sync_identifier);
  if (record.base_present != 0) result.base = digest(record.base);
  // The published head is read only for kind 1; on a conflict the field stays empty whatever the
  // record contains.
  if (result.published) result.published_revision = digest(record.published_head);
  if (record.remote_head_present != 0) result.remote_head = digest(record.remote_head);
  result.remote_observed = record.remote_epoch_present != 0;
  result.head_epoch = record.published_epoch;
  result.remote_epoch = record.remote_epoch;
  result.published_count = record.published_count;
  // The reason is text for people, so malformed UTF-8 is decoded lossily and does not turn a
  // finished exchange into an error.
  result.detail = utf8_lossy(std::string_view(reinterpret_cast<const char*>(detail->data()),
                                              detail->size()));
  return result;
}

// Copies the options into a C record, runs the rotation from source to target and validates the
// report. Both exchanges must be open; the source is tested first, so its error wins when both are
// closed.
Expected<KeyRotationReport> Exchange::rotate_encryption_key(const Exchange& source,
                                                            const Exchange& target,
                                                            const KeyRotationOptions& options) {
  if (auto open = source.require_open(); !open) return std::unexpected(open.error());
  if (auto open = target.require_open(); !open) return std::unexpected(open.error());
  QuillmereRuntimeKeyRotationOptionsV1 record{};
  // The record holds both keys; they must not outlive the call in stack memory.
  const WipeOnExit wipe_record(&record, sizeof(record));
  record.size = sizeof(record);
  record.version = 1;
  // The runtime's numbering is one higher than the option's, so the default profile 1 is sent as
  // 2.
  record.engine_profile = static_cast<std::uint32_t>(options.engine_profile) + 1;
  record.read_concurrency = options.read_concurrency;
  record.write_concurrency = options.write_concurrency;
  if (options.client_id) {
    // The record borrows the client id's bytes from `options`, which therefore has to stay
    // unchanged until the call returns.
    record.client_id = reinterpret_cast<const std::uint8_t*>(options.client_id->data());
    record.client_id_len = options.client_id->size();
  }
  if (options.new_key) std::memcpy(record.new_key, options.new_key->data(), 32);
  if (options.source_key) {
    // Bit 1 of the flags says that a source key is present and bit 2 that a source revision is
    // pinned, so with both the word is 3. The flag is what tells an absent value from one whose
    // bytes are zero.
    record.flags |= 1;
    std::memcpy(record.source_key, options.source_key->data(), 32);
  }
  if (options.revision) {
    record.flags |= 2;
    std::memcpy(record.source_revision, options.revision->data(), 32);
  }
  QuillmereRuntimeKeyRotationReportV1 report{};
  report.size = sizeof(report);
  report.version = 1;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status = runtime_exports().rotate_encryption_key(
      &record, source.handle_, target.handle_, &report, sizeof(report), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // The report is checked in full before any field is copied, so a contradictory one yields an
  // error and never a partly filled result.
  if (report.has_source_key_identity > 1 || report.performed > 1) {
    return refuse("quillmere Runtime returned an invalid key-rotation flag");
  }
  if (report.has_source_key_identity == 0 && !all_zero(report.source_key_identity)) {
    return refuse("quillmere Runtime returned an absent nonzero source key identity");
  }
  KeyRotationReport result;
  result.source_revision = digest(report.source_revision);
  result.target_revision = digest(report.target_revision);
  result.new_key_identity = digest(report.target_key_identity);
  result.count = report.page_count;
  if (report.has_source_key_identity == 1) {
    result.source_key_identity = digest(report.source_key_identity);
  }
  result.written = report.performed == 1;
  return result;
}

// A `keep_last` of 0 is refused here and never reaches the runtime.
Expected<CollectionReport> Exchange::collect(std::uint64_t keep_last,
                                             bool recover_abandoned) const {
  if (keep_last == 0) return refuse("keep_last must be positive");
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  QuillmereRuntimeCollectionReportV1 report{};
  report.size = sizeof(report);
  report.version = 1;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  // The export takes the recovery switch as a 32-bit word.
  const std::uint32_t status = runtime_exports().exchange_collect(
      handle_, keep_last, recover_abandoned ? 1U : 0U, &report, sizeof(report), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  auto decoded = decode_collection_report(report);
  if (!decoded) return std::unexpected(decoded.error());
  // `decode_collection_report` may validly answer "none", which suits `status`. Here a collection
  // was explicitly requested, so a successful call without a report is a fault.
  if (!*decoded) return refuse("quillmere Runtime returned no report for explicit collection");
  // The first dereference opens the `Expected`, the second the optional inside it, which the line
  // above has shown to be filled.
  return std::move(**decoded);
}

// Makes one runtime call and splits the reply into the retained count, the maintenance state and
// the last collection. The count stays empty when the history is not known, which keeps "unknown"
// distinct from a known count of 0.
Expected<ExchangeStatus> Exchange::status() const {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  QuillmereRuntimeExchangeStatusV1 record{};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().exchange_status(handle_, &record, sizeof(record), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  if (record.history_known > 1 || record.maintenance_pending > 1) {
    return refuse("quillmere Runtime returned an invalid exchange-status flag");
  }
  if (record.history_known == 0 && record.retained_revisions != 0) {
    return refuse("quillmere Runtime returned an absent nonzero retained count");
  }
  // The status carries the body of a collection-report record from its offset 32.
  QuillmereRuntimeCollectionReportV1 last{};
  last.size = sizeof(last);
  last.version = 1;
  // `has_last_collection` takes the role of `available`. When it is 0, the decoder requires the
  // other copied fields to be zero too and returns none, which becomes an empty `last_collection`.
  last.available = record.has_last_collection;
  last.deferred = record.last_collection_deferred;
  last.has_floor_before = record.last_has_floor_before;
  last.has_floor_after = record.last_has_floor_after;
  std::memcpy(last.floor_before, record.last_floor_before, 32);
  std::memcpy(last.floor_after, record.last_floor_after, 32);
  last.epoch = record.last_epoch;
  last.retained_objects = record.last_retained_objects;
  last.deleted_objects = record.last_deleted_objects;
  auto collection = decode_collection_report(last);
  if (!collection) return std::unexpected(collection.error());
  ExchangeStatus result;
  if (record.history_known == 1) result.retained_count = record.retained_revisions;
  result.maintenance_pending = record.maintenance_pending == 1;
  result.deferred_maintenance = record.retention_failures;
  result.last_collection = std::move(*collection);
  return result;
}

// Closing a closed exchange succeeds without a runtime call. The token is cleared only after both
// steps succeed, so a retry repeats `exchange_close` even if only the release had failed.
Checked Exchange::close() {
  if (handle_ == 0) return {};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t status = runtime_exports().exchange_close(handle_, &error);
  if (auto outcome = checked(status, error); !outcome) return outcome;
  // The second call gets a fresh record, so nothing the first call wrote can be mistaken for its
  // error.
  error = fresh_error_record();
  status = runtime_exports().exchange_release(handle_, &error);
  if (auto outcome = checked(status, error); !outcome) return outcome;
  handle_ = 0;
  return {};
}

}  // namespace quillmere::application_sdk::integrator
