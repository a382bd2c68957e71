// The sync exports of a database handle: one sync with the remote, the resolution of a conflict
// and the discarding of quarantine records. Each holds the database's entry lock from its entry
// checks to the end of the SDK call, so these calls and the database's other exports run one at a
// time on one handle. The string-list registry is taken beneath that lock.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "application_abi/errors.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/records.hpp"
#include "application_abi/sync_records.hpp"
#include "application_sdk/database.hpp"
#include "quillmere_quillmere.h"

namespace abi = quillmere::application_abi;
namespace sdk = quillmere::application_sdk;

namespace {

// From the moment `*out` is emptied, every failure leaves the empty record there instead of
// whatever the host had in it.
abi::AbiStatus sync(std::uint64_t handle, QuillmereSyncResultV1* out, std::uint32_t out_size) {
  if (out == nullptr) return abi::failed(abi::null_output("sync result"));
  // Compared before the first write, because the assignment below fills the whole structure. A
  // host that allocated a smaller record would otherwise have the memory behind it overwritten.
  if (out_size != abi::kSize<QuillmereSyncResultV1>) {
    return abi::failed(abi::wrong_output_size("sync result"));
  }
  *out = abi::empty_sync_result();
  return abi::on_open_database(handle, [&](abi::DatabaseEntry& entry) -> abi::AbiStatus {
    // Two kinds of failure stay apart here. An error from the call itself fails the export, while
    // a result of kind `Failed` is a successful export whose record carries the error.
    auto synced = entry.database->sync();
    if (!synced) return abi::failed(std::move(synced).error());
    // The sync has already happened by now. If the record cannot be built the export fails, but
    // nothing here undoes the sync.
    auto built = abi::build_sync_result(std::move(*synced));
    if (!built) return abi::failed(std::move(built).error());
    *out = *built;
    return {};
  });
}

// The four lists registered in the record's order, or none of them.
abi::AbiStatus register_resolution(sdk::ConflictResolution& resolution,
                                   QuillmereConflictResolutionV1& record) {
  // The two arrays are paired by position: `lists[2]` and `handles[2]` are both the quarantined
  // transactions. A new list needs an entry at the same place in each.
  std::uint64_t* handles[] = {&record.matched_transactions, &record.replayed_transactions,
                              &record.quarantined_transactions, &record.remaining_transactions};
  abi::StringList* lists[] = {&resolution.matched_transactions, &resolution.replayed_transactions,
                              &resolution.quarantined_transactions,
                              &resolution.remaining_transactions};
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    auto registered = abi::insert_string_list(std::move(*lists[i]));
    if (!registered) {
      // Takes back what was registered before the failure: when the third list fails, `i` is 2 and
      // the handles at 0 and 1 are removed. Their numbers remain in `record`, so a record from a
      // failed call must not reach the host.
      for (std::size_t j = 0; j < i; ++j) abi::remove_string_list(*handles[j]);
      return abi::failed(std::move(registered).error());
    }
    *handles[i] = *registered;
  }
  return {};
}

abi::AbiStatus resolve_conflict(std::uint64_t handle, QuillmereConflictResolutionV1* out,
                                std::uint32_t out_size) {
  if (out == nullptr) return abi::failed(abi::null_output("conflict resolution"));
  if (out_size != abi::kSize<QuillmereConflictResolutionV1>) {
    return abi::failed(abi::wrong_output_size("conflict resolution"));
  }
  *out = abi::sized_zero<QuillmereConflictResolutionV1>();
  return abi::on_open_database(handle, [&](abi::DatabaseEntry& entry) -> abi::AbiStatus {
    auto resolved = entry.database->resolve_conflict();
    if (!resolved) return abi::failed(std::move(resolved).error());
    // Filled in a local record because `register_resolution` writes handles as it goes and may
    // fail halfway. `*out` stays empty until everything has succeeded.
    QuillmereConflictResolutionV1 record = abi::sized_zero<QuillmereConflictResolutionV1>();
    if (auto registered = register_resolution(*resolved, record); !registered) return registered;
    // The revision is not among the fields moved out above, so it is still intact. No step from
    // here on can fail, which is why the registered lists need no undoing.
    std::copy(resolved->revision.begin(), resolved->revision.end(), record.revision);
    *out = record;
    return {};
  });
}

// The count is 0 after a failure, but also after a successful call that found nothing to discard;
// only the returned status tells the two apart.
abi::AbiStatus clear_quarantine_records(std::uint64_t handle, std::uint64_t* count) {
  if (count == nullptr) {
    return abi::failed(
        abi::invalid_argument("quarantine count output is null", abi::remedy::kWritableCountOutput));
  }
  *count = 0;
  return abi::on_open_database(handle, [&](abi::DatabaseEntry& entry) -> abi::AbiStatus {
    auto cleared = entry.database->clear_quarantine_records();
    if (!cleared) return abi::failed(std::move(cleared).error());
    *count = *cleared;
    return {};
  });
}

}  // namespace

extern "C" {

// The body only returns an `AbiStatus`; `run_object_export` turns it into the returned number and
// the host's error record.
QUILLMERE_API uint32_t quillmere_database_sync_v1(uint64_t database, QuillmereSyncResultV1* result,
                                                  uint32_t result_size, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&] { return sync(database, result, result_size); });
}

QUILLMERE_API uint32_t quillmere_database_resolve_conflict_v1(
    uint64_t database, QuillmereConflictResolutionV1* resolution, uint32_t resolution_size,
    QuillmereErrorV1* error) {
  return abi::run_object_export(
      error, [&] { return resolve_conflict(database, resolution, resolution_size); });
}

QUILLMERE_API uint32_t quillmere_database_clear_quarantine_records_v1(uint64_t database,
                                                                      uint64_t* count,
                                                                      QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&] { return clear_quarantine_records(database, count); });
}

}  // extern "C"
