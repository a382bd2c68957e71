// The exchange exports: opening an exchange over a directory bucket or a host bucket adapter, its
// status, bucket counters and current revision, collection and maintenance, encryption-key
// rotation between two exchanges, close and release.
//
// Each call checks its arguments first (output pointer, output size, the output reset to its
// header, then the values), then looks the handle up and works under its lifecycle lock. A call
// made from inside a host storage callback is refused after its argument checks and before any
// lookup or lock ("recursive Runtime Interface entry is refused"; close keeps its own message):
// the call that ran the callback may hold the very lifecycle lock this one would wait for, and a
// release waiting behind it would hold every lookup in the process.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "adapters/filesystem_bucket_storage.hpp"
#include "bucket_storage_adapter.hpp"
#include "call_frames.hpp"
#include "exchange_handles.hpp"
#include "exchange_options.hpp"
#include "export_arguments.hpp"
#include "export_frame.hpp"
#include "key_rotation.hpp"
#include "lib.hpp"
#include "quillmere_runtime.h"
#include "record_steps.hpp"
#include "runtime_records.hpp"

namespace quillmere {
namespace {

// Shared by close and release, so a host sees the same refusal whichever of the two it tries
// first.
constexpr std::string_view kAttached = "exchange handle has an attached sparse session";

// The optional floor digest and its presence word.
void write_floor(std::uint32_t& present, std::uint8_t (&out)[32],
                 const std::optional<Digest>& floor) {
  // An absent floor leaves both fields untouched. That reads as "none" only because
  // `prepare_output` reset the record before it was filled, so a new caller must do the same.
  if (!floor) return;
  present = 1;
  write_digest(out, *floor);
}

// Setting `available` tells a filled report from a reset one: `maintain_report` can succeed
// without a report, and then this function is not called and the word stays 0.
void fill_report(CollectionReportV1& record, const CollectionReport& report) {
  record.available = 1;
  record.deferred = report.deferred ? 1 : 0;
  write_floor(record.has_floor_before, record.floor_before, report.floor_before);
  write_floor(record.has_floor_after, record.floor_after, report.floor_after);
  record.epoch = report.epoch;
  record.retained_objects = report.retained_objects;
  record.deleted_objects = report.deleted_objects;
}

void fill_exchange_status(ExchangeStatusV1& record, const ExchangeContextStatus& status) {
  record.history_known = status.history_observed ? 1 : 0;
  record.maintenance_pending = status.collection_pending ? 1 : 0;
  // A count of 0 is ambiguous by itself: with `history_known` 1 it means no retained revisions,
  // with `history_known` 0 it means the number has not been observed.
  record.retained_revisions = status.history_observed ? status.retained_revisions : 0;
  record.retention_failures = status.retention_failures;
  // With no collection to describe, `has_last_collection` and all the `last_` fields keep their
  // reset values.
  if (!status.last_collection) return;
  const CollectionReport& last = *status.last_collection;
  record.has_last_collection = 1;
  record.last_collection_deferred = last.deferred ? 1 : 0;
  write_floor(record.last_has_floor_before, record.last_floor_before, last.floor_before);
  write_floor(record.last_has_floor_after, record.last_floor_after, last.floor_after);
  record.last_epoch = last.epoch;
  record.last_retained_objects = last.retained_objects;
  record.last_deleted_objects = last.deleted_objects;
}

// Looks the handle up and runs `body(context)` under its lifecycle lock while it is open.
template <typename Body>
Status with_open_exchange(std::uint64_t handle, Body&& body) {
  // This reference is declared before the lock so that it is dropped after it: `LockedExchange`
  // holds only a raw pointer, and the entry must still exist when the lock is given back.
  auto exchange = lookup_exchange(handle);
  if (!exchange) return std::unexpected(std::move(exchange).error());
  auto locked = (*exchange)->lock_open();
  if (!locked) return std::unexpected(std::move(locked).error());
  // The dereference relies on the open check of `lock_open`. The body's result is built before the
  // lock goes, so bodies may fill the host's record from the context without a close running in
  // between.
  return body(*locked->context());
}

// Null stands for options that set no retention; otherwise the policy is a copy of the settings,
// which may go away after the open returns.
std::unique_ptr<RetentionPolicy> retention_of(const ExchangeSettings& settings) {
  if (!settings.retention) return nullptr;
  return std::make_unique<BoundedRetentionPolicy>(*settings.retention);
}

// ---- Opening ---------------------------------------------------------------------------------

Status open_filesystem(const ExchangeOptionsV1* options, const std::uint8_t* root,
                       std::uint64_t root_len, std::uint64_t* handle) {
  // The output is checked and zeroed before anything else, so every later failure leaves 0 in it,
  // a value that lookups refuse as a handle.
  if (handle == nullptr) return fail(contract("exchange handle output is null"));
  *handle = 0;
  if (options == nullptr) return fail(contract("exchange options are null"));
  auto settings = parse_exchange_options(options);
  if (!settings) return std::unexpected(std::move(settings).error());
  auto text = read_utf8(root, root_len, "bucket root", kLongestPathBytes);
  if (!text) return std::unexpected(std::move(text).error());
  if (text->empty()) return fail(contract("bucket root must not be empty"));
  // Placed before the bucket is opened, so a refused call has no storage to close.
  QM_TRY_STATUS(refuse_callback_reentry());

  const std::filesystem::path path(*text);
  // From here until the registration succeeds this function has to close the storage itself on
  // each failure, because `register_exchange` leaves it open.
  auto storage = FilesystemBucketStorage::open(path);
  if (!storage) return std::unexpected(std::move(storage).error());
  std::error_code code;
  // `canonical` needs an existing path, so it follows the successful open. The overload with an
  // error code reports filesystem failures without throwing, which lets the branch below close the
  // storage.
  std::filesystem::path canonical = std::filesystem::canonical(path, code);
  if (code) {
    (*storage)->close();
    return fail(ErrorKind::Unavailable, "bucket filesystem identity failed: {}", code.message());
  }
  // The resolved path makes different spellings of one directory equal: "/data/b" and
  // "/data/x/../b" give the same identity when x is an ordinary directory, and key rotation relies
  // on that to refuse one bucket as both source and target. The storage is passed without a move,
  // because the failure branch still needs it.
  auto token = register_exchange(BucketStorageIdentity::directory(std::move(canonical)), *storage,
                                 retention_of(*settings), settings->read_concurrency,
                                 settings->write_concurrency);
  if (!token) {
    (*storage)->close();
    return std::unexpected(std::move(token).error());
  }
  *handle = *token;
  return {};
}

Status open_with_bucket(const ExchangeOptionsV1* options, const BucketAdapterV1* adapter,
                        std::uint64_t* handle) {
  if (handle == nullptr) return fail(contract("exchange handle output is null"));
  *handle = 0;
  if (options == nullptr) return fail(contract("exchange options are null"));
  auto settings = parse_exchange_options(options);
  if (!settings) return std::unexpected(std::move(settings).error());
  // Checking the adapter counts as an argument check, so a bad adapter is reported even when the
  // call comes from inside a callback.
  auto storage = CallbackBucketStorage::from_adapter(adapter);
  if (!storage) return std::unexpected(std::move(storage).error());
  QM_TRY_STATUS(refuse_callback_reentry());

  // The adapter was checked above, so the record is readable; the identity is taken from it.
  auto token = register_exchange(BucketStorageIdentity::adapter(*adapter),
                                 std::make_shared<CallbackBucketStorage>(std::move(*storage)),
                                 retention_of(*settings), settings->read_concurrency,
                                 settings->write_concurrency);
  if (!token) return std::unexpected(std::move(token).error());
  *handle = *token;
  return {};
}

// ---- Reading ---------------------------------------------------------------------------------

Status exchange_status(std::uint64_t handle, ExchangeStatusV1* output, std::uint32_t size) {
  QM_TRY_STATUS(prepare_output(output, size, "exchange status"));
  QM_TRY_STATUS(refuse_callback_reentry());
  return with_open_exchange(handle, [&](ExchangeContext& context) -> Status {
    // When the context cannot give its status, the host's record stays as the reset left it, never
    // half filled.
    auto status = context.status();
    if (!status) return std::unexpected(std::move(status).error());
    fill_exchange_status(*output, *status);
    return {};
  });
}

Status bucket_counters(std::uint64_t handle, BucketCounterSnapshotV1* output, std::uint32_t size) {
  QM_TRY_STATUS(prepare_output(output, size, "bucket counter"));
  QM_TRY_STATUS(refuse_callback_reentry());
  // The counters belong to the storage and not to the context, so this takes the steps of
  // `with_open_exchange` itself. The open check still matters, since close also closes the
  // storage.
  auto exchange = lookup_exchange(handle);
  if (!exchange) return std::unexpected(std::move(exchange).error());
  auto locked = (*exchange)->lock_open();
  if (!locked) return std::unexpected(std::move(locked).error());
  const BucketCounterSnapshot counters = (*exchange)->storage()->counters();
  // `std::copy` does not check the destination, so the record's array must have at least as many
  // elements as the snapshot; a counter added to the snapshot needs room in the record too.
  std::copy(counters.values.begin(), counters.values.end(), std::begin(output->counters));
  return {};
}

Status current_revision(std::uint64_t handle, std::uint8_t* revision, std::uint32_t* present) {
  // No size is passed for `revision`, so the host must provide `Digest::kRawBytes` writable bytes;
  // they are cleared even when the call fails later on.
  if (revision == nullptr || present == nullptr) {
    return fail(contract("current-revision output is null"));
  }
  std::fill_n(revision, Digest::kRawBytes, std::uint8_t{0});
  *present = 0;
  QM_TRY_STATUS(refuse_callback_reentry());
  return with_open_exchange(handle, [&](ExchangeContext& context) -> Status {
    auto head = context.current_head_revision();
    if (!head) return std::unexpected(std::move(head).error());
    // A bucket without a head is a success, not an error: `present` stays 0 and the digest stays
    // zero. The host has to read `present` before it uses the digest.
    if (!*head) return {};
    const Digest::Raw raw = (*head)->bytes();
    std::copy(raw.begin(), raw.end(), revision);
    *present = 1;
    return {};
  });
}

Status ensure_current(std::uint64_t handle) {
  QM_TRY_STATUS(refuse_callback_reentry());
  // The context's own status is the result, so a failure to bring the exchange up to date reaches
  // the host unchanged.
  return with_open_exchange(
      handle, [](ExchangeContext& context) { return context.ensure_current_exchange(); });
}

// ---- Collection and maintenance ----------------------------------------------------------------

Status collect_exchange(std::uint64_t handle, std::uint64_t keep_last,
                        std::uint32_t recover_abandoned, CollectionReportV1* output,
                        std::uint32_t size) {
  QM_TRY_STATUS(prepare_output(output, size, "collection report"));
  // The smallest accepted value is 1, so a collection cannot be asked to keep no revision at all.
  if (keep_last == 0) return fail(contract("keep_last must be positive"));
  // The flag arrives as a 32-bit word. A value such as 2 is refused instead of being taken as
  // true, which makes the comparison with 1 below exact.
  if (recover_abandoned > 1) return fail(contract("recover_abandoned must be zero or one"));
  QM_TRY_STATUS(refuse_callback_reentry());
  return with_open_exchange(handle, [&](ExchangeContext& context) -> Status {
    auto report = context.collect(keep_last, recover_abandoned == 1);
    if (!report) return std::unexpected(std::move(report).error());
    fill_report(*output, *report);
    return {};
  });
}

Status maintain_report(std::uint64_t handle, CollectionReportV1* output, std::uint32_t size) {
  QM_TRY_STATUS(prepare_output(output, size, "collection report"));
  QM_TRY_STATUS(refuse_callback_reentry());
  return with_open_exchange(handle, [&](ExchangeContext& context) -> Status {
    auto report = context.maintain();
    if (!report) return std::unexpected(std::move(report).error());
    // The result has two layers: the outer one is failure, the inner one says whether there is a
    // report. With no report the call succeeds and `available` stays 0.
    if (*report) fill_report(*output, **report);
    return {};
  });
}

// Runs the same maintenance as `maintain_report`, for a host that needs only success or failure; a
// report, if there is one, is dropped.
Status maintain(std::uint64_t handle) {
  QM_TRY_STATUS(refuse_callback_reentry());
  return with_open_exchange(handle, [](ExchangeContext& context) -> Status {
    auto report = context.maintain();
    if (!report) return std::unexpected(std::move(report).error());
    return {};
  });
}

// ---- Key rotation ----------------------------------------------------------------------------

void fill_rotation(KeyRotationReportV1& record, const KeyRotationReport& report) {
  // The source key identity is optional, so it has a presence word; the target's is written
  // unconditionally.
  if (report.source_key_identity) {
    record.has_source_key_identity = 1;
    write_digest(record.source_key_identity, *report.source_key_identity);
  }
  // A rotation can succeed without writing a head. The host then gets a success status with
  // `performed` 0 and the remaining fields still filled.
  record.performed = report.head_written ? 1 : 0;
  record.page_count = report.page_count;
  write_digest(record.source_revision, report.source_revision);
  write_digest(record.target_revision, report.target_revision);
  write_digest(record.target_key_identity, report.target_key_identity);
}

Status rotate_encryption_key(const KeyRotationOptionsV1* options, std::uint64_t source_handle,
                             std::uint64_t target_handle, KeyRotationReportV1* output,
                             std::uint32_t size) {
  QM_TRY_STATUS(prepare_output(output, size, "key-rotation report"));
  auto plan = parse_key_rotation_options(options);
  if (!plan) return std::unexpected(std::move(plan).error());
  if (source_handle == 0) return fail(contract("source exchange handle must be nonzero"));
  if (target_handle == 0) return fail(contract("target exchange handle must be nonzero"));
  // Equal handles name one entry, and going on would make this thread lock the same lifecycle
  // mutex twice. The check needs no lookup, so it comes before any lock.
  if (source_handle == target_handle) {
    return fail(contract("key rotation requires distinct source and target exchange handles"));
  }
  QM_TRY_STATUS(refuse_callback_reentry());

  // Both references are held to the end of the call. Should a handle be closed and released
  // between the lookup and the lock, the entry still exists and the context checks below report it
  // as closed.
  auto source = lookup_exchange(source_handle);
  if (!source) return std::unexpected(std::move(source).error());
  auto target = lookup_exchange(target_handle);
  if (!target) return std::unexpected(std::move(target).error());
  // Distinct handles are not enough: handles 3 and 5 may both have been opened over the same
  // directory. The identity is const after construction, so it can be compared before either lock
  // is taken.
  if ((*source)->identity() == (*target)->identity()) {
    return fail(contract("key rotation requires distinct source and target bucket namespaces"));
  }
  std::shared_ptr<BucketStorage> source_storage = (*source)->storage();
  std::shared_ptr<BucketStorage> target_storage = (*target)->storage();

  // Ascending handle order, whichever is the source, so two rotations in opposite directions
  // never hold one lock each while waiting for the other.
  constexpr std::string_view kSourceLock = "source exchange lifecycle";
  constexpr std::string_view kTargetLock = "target exchange lifecycle";
  // With source 7 and target 4 this is false, so the target is locked first and `source_locked`
  // below refers to `second`. The opposite rotation, source 4 and target 7, also starts with
  // handle 4.
  const bool source_first = source_handle < target_handle;
  auto first = source_first ? (*source)->lock(kSourceLock) : (*target)->lock(kTargetLock);
  if (!first) return std::unexpected(std::move(first).error());
  auto second = source_first ? (*target)->lock(kTargetLock) : (*source)->lock(kSourceLock);
  if (!second) return std::unexpected(std::move(second).error());
  LockedExchange& source_locked = source_first ? *first : *second;
  LockedExchange& target_locked = source_first ? *second : *first;
  // Both locks are held before either context is tested, so neither handle can close after its
  // check. If both are closed the source is reported, whatever the lock order was.
  if (!source_locked.context()) return fail(contract("source exchange handle is closed"));
  if (!target_locked.context()) return fail(contract("target exchange handle is closed"));

  // The rotator works on the two storages directly and uses neither context. The lifecycle locks
  // stay held until the function returns, which keeps a concurrent close from closing a storage
  // under it.
  auto rotator = KeyRotator::with_platform_transfers(
      std::move(source_storage), std::move(target_storage), plan->engine_profile, plan->source_key,
      plan->new_key, plan->client_id, plan->read_concurrency, plan->write_concurrency);
  if (!rotator) return std::unexpected(std::move(rotator).error());
  auto report = rotator->rotate(plan->source_revision);
  if (!report) return std::unexpected(std::move(report).error());
  // Reached only after a complete rotation, so on failure the host's report is still in its reset
  // state.
  fill_rotation(*output, *report);
  return {};
}

// ---- Close and release -------------------------------------------------------------------------

Status close_exchange(std::uint64_t handle) {
  QM_TRY_STATUS(refuse_callback_reentry(kRecursiveClose));
  auto exchange = lookup_exchange(handle);
  if (!exchange) return std::unexpected(std::move(exchange).error());
  // Uses `lock` and not `lock_open`, because an already closed handle is no error here.
  auto locked = (*exchange)->lock();
  if (!locked) return std::unexpected(std::move(locked).error());
  // Attaching raises the count under this same lock, so no session can attach between this test
  // and the reset of the context. Sessions leave without the lock; one leaving just after the test
  // merely means the host has to call again.
  if ((*exchange)->attached_sessions() != 0) return fail(contract(kAttached));
  std::optional<ExchangeContext>& context = locked->context();
  // A repeated close succeeds and does not close the storage a second time.
  if (!context) return {};
  // From here on the handle is closed, whatever the storage's close answers.
  context.reset();
  (*exchange)->storage()->close();
  return {};
}

Status release_exchange(std::uint64_t handle) {
  if (handle == 0) return fail(contract("exchange handle must be nonzero"));
  QM_TRY_STATUS(refuse_callback_reentry());
  // Held to the end of the function, so a second release of the same handle waits here and then no
  // longer finds the entry.
  auto registry = exchange_registry().lock();
  if (!registry) return std::unexpected(std::move(registry).error());
  auto found = registry->find(handle);
  if (!found) return std::unexpected(std::move(found).error());
  // Our own reference: the entry must outlive its lock, held below, even once the registry's
  // reference is gone.
  std::shared_ptr<AbiExchange> exchange = **found;
  // Read without the lifecycle lock, so a session whose lookup came earlier may still attach after
  // this test. It can do so only while the handle is open, and then the context check below
  // refuses the release.
  if (exchange->attached_sessions() != 0) return fail(contract(kAttached));
  {
    // Taken under the registry lock so that no lookup slips in between the check and the removal;
    // a release that waits here for a running operation holds every lookup with it.
    auto locked = exchange->lock();
    if (!locked) return std::unexpected(std::move(locked).error());
    // Release never closes on the host's behalf: a host must call close, have it succeed, and then
    // release.
    if (locked->context()) return fail(contract("exchange handle must be closed before release"));
  }
  // The lifecycle lock is already given back. Calls that looked the handle up earlier keep their
  // own references, so removing the entry does not pull it from under them.
  auto taken = registry->take(handle);
  if (!taken) return std::unexpected(std::move(taken).error());
  return {};
}

}  // namespace
}  // namespace quillmere

using quillmere::BucketAdapterV1;
using quillmere::BucketCounterSnapshotV1;
using quillmere::CollectionReportV1;
using quillmere::ErrorV1;
using quillmere::ExchangeOptionsV1;
using quillmere::ExchangeStatusV1;
using quillmere::KeyRotationOptionsV1;
using quillmere::KeyRotationReportV1;
using quillmere::run_export;

extern "C" {

// The host ends a handle from either open call with close followed by release; closing alone
// leaves the entry in the registry.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_open_filesystem_v1(
    const ExchangeOptionsV1* options, const uint8_t* root, uint64_t root_len, uint64_t* exchange,
    ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::open_filesystem(options, root, root_len, exchange);
  });
}

// Later operations on the handle call back into the adapter, so its user data and callbacks must
// stay usable after this call returns.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_open_with_bucket_v1(
    const ExchangeOptionsV1* options, const BucketAdapterV1* adapter, uint64_t* exchange,
    ErrorV1* error) {
  return run_export(error,
                    [&] { return quillmere::open_with_bucket(options, adapter, exchange); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_status_v1(uint64_t exchange,
                                                                    ExchangeStatusV1* status,
                                                                    uint32_t size,
                                                                    ErrorV1* error) {
  return run_export(error, [&] { return quillmere::exchange_status(exchange, status, size); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_bucket_counters_v1(
    uint64_t exchange, BucketCounterSnapshotV1* counters, uint32_t size, ErrorV1* error) {
  return run_export(error, [&] { return quillmere::bucket_counters(exchange, counters, size); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_current_revision_v1(
    uint64_t exchange, uint8_t* revision, uint32_t* present, ErrorV1* error) {
  return run_export(error,
                    [&] { return quillmere::current_revision(exchange, revision, present); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_ensure_current_v1(uint64_t exchange,
                                                                            ErrorV1* error) {
  return run_export(error, [&] { return quillmere::ensure_current(exchange); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_collect_v1(
    uint64_t exchange, uint64_t keep_last, uint32_t recover_abandoned, CollectionReportV1* report,
    uint32_t size, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::collect_exchange(exchange, keep_last, recover_abandoned, report, size);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_maintain_report_v1(
    uint64_t exchange, CollectionReportV1* report, uint32_t size, ErrorV1* error) {
  return run_export(error, [&] { return quillmere::maintain_report(exchange, report, size); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_maintain_v1(uint64_t exchange,
                                                                      ErrorV1* error) {
  return run_export(error, [&] { return quillmere::maintain(exchange); });
}

// The order of the two handles decides the direction: the first is the source, the second the
// target. Both must be open, and both are busy for other calls until the rotation ends.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_rotate_encryption_key_v1(
    const KeyRotationOptionsV1* options, uint64_t source_exchange, uint64_t target_exchange,
    KeyRotationReportV1* report, uint32_t size, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::rotate_encryption_key(options, source_exchange, target_exchange, report,
                                            size);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_close_v1(uint64_t exchange,
                                                                   ErrorV1* error) {
  return run_export(error, [&] { return quillmere::close_exchange(exchange); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_release_v1(uint64_t exchange,
                                                                     ErrorV1* error) {
  return run_export(error, [&] { return quillmere::release_exchange(exchange); });
}

}  // extern "C"
