/*
 * Turns storage operations into calls of host callbacks and converts what comes back into a
 * `Result`. An operation raises the depth, prepares a fresh error record and, where bytes are to
 * come back, an emit context; the host answers through `collect_bytes`, an out flag or the counter
 * record. An emission's failure is read before the host's status, and the answer itself is looked
 * at only after both have passed. The required callbacks are called without a null check because
 * `from_adapter` refuses a table that lacks one.
 */
#include "bucket_storage_adapter.hpp"

#include <cstring>
#include <utility>

#include "lib.hpp"

namespace quillmere {
namespace {

// The emission keeps only a view of this label, so it must be text that outlives every context. It
// begins messages such as "host bucket emission could not be copied".
constexpr std::string_view kEmission = "host bucket emission";
// `checked_listing` appends the failing field and its rule to the second text, hence its trailing
// space.
constexpr ListTexts kListTexts{"host bucket list emitted a non-UTF-8 key",
                               "host bucket list emitted an invalid ",
                               "host bucket list must emit matching keys in strict lexical order"};
// What the library presets a flag to, so a callback that stores nothing is caught.
constexpr std::uint32_t kUnsetFlag = 0xFFFF'FFFFu;

// Lends the text for the length of a call: the pointer aims into the caller's string, or at the
// placeholder when the text is empty, so the host sees a non-null pointer either way.
const std::uint8_t* text_bytes(const std::string& text) {
  return bytes_or_placeholder(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// An empty span may carry a null pointer; the host then gets the placeholder together with length
// 0.
const std::uint8_t* span_bytes(std::span<const std::uint8_t> bytes) {
  return bytes_or_placeholder(bytes.data(), bytes.size());
}

// The emit context's failure, then the status.
Status outcome(EmitContext& context, std::uint32_t status, const HostErrorV1& error) {
  // A host may ignore the 18 it got from `collect_bytes` and still return 0. Reading the context
  // first keeps such a call from succeeding with a value left out.
  QM_TRY_STATUS(context.failure());
  return CallbackBucketStorage::host_result(status, error);
}

// Only the two exact values count: 2, or a preset 0xFFFFFFFF the host never overwrote, fails
// instead of passing as true.
Result<bool> flag(std::uint32_t value, std::string_view message) {
  if (value == 0) return false;
  if (value == 1) return true;
  return fail(ErrorKind::ContractViolation, "{}", message);
}

}  // namespace

Result<CallbackBucketStorage> CallbackBucketStorage::from_adapter(const BucketAdapterV1* record) {
  if (record == nullptr) return fail(ErrorKind::ContractViolation, "bucket adapter is null");
  // The size has to match before the copy below, which reads `sizeof copy` bytes and would run
  // past the end of a smaller record.
  if (record->size != kRecordSize<BucketAdapterV1>) {
    return fail(ErrorKind::ContractViolation, "bucket adapter has the wrong structure size");
  }
  // The remaining checks look at this copy, so the pointers that were checked are the very ones
  // that get stored.
  BucketAdapterV1 copy;
  std::memcpy(static_cast<void*>(&copy), static_cast<const void*>(record), sizeof copy);
  if (copy.version != kRuntimeAbiVersion) {
    return fail(ErrorKind::ContractViolation, "bucket adapter has an unsupported ABI version");
  }
  // `cell_pair_get` is not in this list because it is optional; its null check sits at the point
  // of use.
  if (copy.get == nullptr || copy.put == nullptr || copy.exists == nullptr ||
      copy.list == nullptr || copy.delete_object == nullptr || copy.head_get == nullptr ||
      copy.head_swap == nullptr || copy.floor_get == nullptr || copy.floor_swap == nullptr ||
      copy.counters == nullptr) {
    return fail(ErrorKind::ContractViolation, "bucket adapter is missing a required callback");
  }
  return CallbackBucketStorage(copy);
}

Status CallbackBucketStorage::host_result(std::uint32_t status, const HostErrorV1& error) {
  // The qualification is needed: without it the name would find this two-argument member instead
  // of the shared function.
  return quillmere::host_result(status, error, kBucketResultTexts);
}

Result<std::vector<std::uint8_t>> CallbackBucketStorage::get(const BucketKey& key) {
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  EmitContext context(kEmission);
  const std::uint32_t status = record_.get(record_.user_data, text_bytes(key.text()),
                                           key.text().size(), collect_bytes, context.handle(),
                                           &error);
  QM_TRY_STATUS(outcome(context, status, error));
  return only_value(context.values(), "host bucket get callback must emit exactly one value");
}

// No bytes come back, so there is no emit context and the error record and status alone decide.
Status CallbackBucketStorage::put(const BucketKey& key, std::span<const std::uint8_t> bytes) {
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  const std::uint32_t status = record_.put(record_.user_data, text_bytes(key.text()),
                                           key.text().size(), span_bytes(bytes), bytes.size(),
                                           &error);
  return host_result(status, error);
}

Result<bool> CallbackBucketStorage::exists(const BucketKey& key) {
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  std::uint32_t exists = kUnsetFlag;
  const std::uint32_t status = record_.exists(record_.user_data, text_bytes(key.text()),
                                              key.text().size(), &exists, &error);
  // After a failure the flag is not examined, so a host that fails need not set it.
  QM_TRY_STATUS(host_result(status, error));
  return flag(exists, "host bucket exists callback returned an invalid exists flag");
}

Result<std::vector<BucketKey>> CallbackBucketStorage::list(const BucketPrefix& prefix) {
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  EmitContext context(kEmission);
  const std::uint32_t status = record_.list(record_.user_data, text_bytes(prefix.text()),
                                            prefix.text().size(), collect_bytes,
                                            context.handle(), &error);
  QM_TRY_STATUS(outcome(context, status, error));
  // The host's order is checked, not repaired. Under prefix "p", the keys "p1", "p2" pass the
  // order check, while "p2", "p1" or a repeated "p1" fail the whole listing. No keys at all is a
  // valid, empty answer.
  return checked_listing<BucketKey>(context.values(), prefix, kListTexts);
}

Status CallbackBucketStorage::remove(const BucketKey& key) {
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  const std::uint32_t status = record_.delete_object(record_.user_data, text_bytes(key.text()),
                                                     key.text().size(), &error);
  return host_result(status, error);
}

Result<std::vector<std::uint8_t>> CallbackBucketStorage::cell_get(CellGet callback,
                                                                  std::string_view name) {
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  EmitContext context(kEmission);
  const std::uint32_t status = callback(record_.user_data, collect_bytes, context.handle(), &error);
  QM_TRY_STATUS(outcome(context, status, error));
  // Zero values fail as well, so a host cannot signal an absent cell by returning 0 without
  // emitting. The count is tested here rather than in `only_value` because this message is
  // formatted with `name`.
  if (context.values().size() != 1) {
    return fail(ErrorKind::ContractViolation, "host bucket {} callback must emit exactly one value",
                name);
  }
  return std::move(context.values().front());
}

Result<std::vector<std::uint8_t>> CallbackBucketStorage::head_get() {
  return cell_get(record_.head_get, "head-get");
}

Result<std::vector<std::uint8_t>> CallbackBucketStorage::floor_get() {
  return cell_get(record_.floor_get, "floor-get");
}

Result<bool> CallbackBucketStorage::cell_swap(CellSwap callback,
                                              std::optional<std::span<const std::uint8_t>> expected,
                                              std::span<const std::uint8_t> replacement) {
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  std::uint32_t swapped = kUnsetFlag;
  // Tells "no expected value" (0) from "expected to be empty" (1). Both cases pass the placeholder
  // and length 0, so the host can distinguish them by this flag alone.
  const std::uint32_t has_expected = expected ? 1 : 0;
  const std::uint8_t* expected_data = expected ? span_bytes(*expected) : placeholder_bytes();
  const std::uint64_t expected_length = expected ? expected->size() : 0;
  const std::uint32_t status =
      callback(record_.user_data, has_expected, expected_data, expected_length,
               span_bytes(replacement), replacement.size(), &swapped, &error);
  QM_TRY_STATUS(host_result(status, error));
  // False is a regular answer, the host's word that it did not swap; it is not turned into an
  // error.
  return flag(swapped, "host bucket cell-swap callback returned an invalid swapped flag");
}

Result<bool> CallbackBucketStorage::head_swap(std::optional<std::span<const std::uint8_t>> expected,
                                              std::span<const std::uint8_t> replacement) {
  return cell_swap(record_.head_swap, expected, replacement);
}

Result<bool> CallbackBucketStorage::floor_swap(
    std::optional<std::span<const std::uint8_t>> expected,
    std::span<const std::uint8_t> replacement) {
  return cell_swap(record_.floor_swap, expected, replacement);
}

Result<std::optional<BucketCellPair>> CallbackBucketStorage::cell_pair_get() {
  // The outer optional stays empty here, which differs from a returned pair whose cells were not
  // emitted.
  if (record_.cell_pair_get == nullptr) return std::nullopt;
  CallbackDepthScope depth;
  HostErrorV1 error = fresh_host_error();
  // An emitted value carries no mark of its cell, so each cell has its own context and the handle
  // tells them apart.
  EmitContext head(kEmission);
  EmitContext floor(kEmission);
  const std::uint32_t status = record_.cell_pair_get(record_.user_data, collect_bytes,
                                                     head.handle(), collect_bytes, floor.handle(),
                                                     &error);
  // `outcome` knows a single context, so the head's failure is read first; then come the floor's,
  // the error record and the status.
  QM_TRY_STATUS(head.failure());
  QM_TRY_STATUS(outcome(floor, status, error));
  // Unlike the single-cell reads, no emission is accepted here: that cell's member is left as
  // `BucketCellPair` initializes it.
  if (head.values().size() > 1 || floor.values().size() > 1) {
    return fail(ErrorKind::ContractViolation,
                "host bucket cell-pair callback may emit each cell at most once");
  }
  BucketCellPair pair;
  if (!head.values().empty()) pair.head = std::move(head.values().front());
  if (!floor.values().empty()) pair.floor = std::move(floor.values().front());
  return std::optional<BucketCellPair>(std::move(pair));
}

BucketCounterSnapshot CallbackBucketStorage::counters() {
  CallbackDepthScope depth;
  // Starts zeroed, so a counter the host does not write reads as 0. The callback returns no
  // status, and this method has no way to report a failure.
  BucketCounterSnapshotV1 snapshot{};
  snapshot.size = kRecordSize<BucketCounterSnapshotV1>;
  snapshot.version = kRuntimeAbiVersion;
  record_.counters(record_.user_data, &snapshot);
  BucketCounterSnapshot counters;
  for (std::size_t i = 0; i < BucketCounterSnapshot::kCount; ++i) {
    counters.values[i] = snapshot.counters[i];
  }
  return counters;
}

}  // namespace quillmere
