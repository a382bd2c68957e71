// The snapshot exports: a read-only view of one remote revision opened under a snapshot handle,
// its queries, status, close and release. A snapshot borrows the remote it was opened from: the
// open holds the remote's entry lock for the whole materialization and counts the borrow under
// it, and the close gives the borrow back under the remote's lock taken beneath the snapshot's,
// so the remote refuses to close while any snapshot still reads it. Calls on one snapshot handle
// run one at a time under its entry lock.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "application_abi/errors.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/parsers.hpp"
#include "application_abi/records.hpp"
#include "application_abi/sql_outputs.hpp"
#include "application_sdk/remote.hpp"
#include "application_sdk/rows.hpp"
#include "application_sdk/snapshot.hpp"
#include "quillmere_quillmere.h"

namespace abi = quillmere::application_abi;
namespace sdk = quillmere::application_sdk;

namespace quillmere::application_abi {
namespace {

constexpr std::string_view kSnapshot = "snapshot";

// Checks the arguments, opens the revision and counts the borrow under the remote's lock, then
// registers the snapshot once that lock is gone. Every failure before the increment leaves the
// borrower count as it was; the one failure after it gives the borrow back.
AbiStatus open_revision(const std::uint8_t* path, std::uint64_t path_len,
                        const std::uint8_t* revision, std::uint64_t remote_handle,
                        const QuillmereOpenOptionsV1* options, std::uint64_t* out) {
  // A writable output reads 0 after any failure, the null revision's included.
  if (out != nullptr) *out = 0;
  if (revision == nullptr || out == nullptr) {
    return refuse("revision or snapshot output is null",
                  "Pass a readable revision and writable output, then retry.");
  }
  // The path is judged before the remote is looked up, so a bad path is reported even when the
  // remote handle is bad too.
  auto text = slice_path("snapshot path", path, path_len);
  if (!text) return failed(std::move(text).error());
  if (text->empty())
    return refuse("snapshot path is empty", "Pass a nonempty local path and retry.");

  auto remote = lookup_remote(remote_handle);
  if (!remote) return failed(std::move(remote).error());
  // Declared outside the block because it has to outlive the remote's lock and reach
  // `insert_snapshot`.
  std::shared_ptr<sdk::Snapshot> snapshot;
  {
    auto locked = (*remote)->lock(kRemoteLock);
    if (!locked) return failed(std::move(locked).error());
    RemoteEntry& entry = **locked;
    // Tested only after the lock is held. A test before it could pass and then be overtaken by a
    // close on another thread.
    if (auto live = ensure_owner_open(entry.closed, entry.released); !live) return live;
    sdk::RevisionDigest digest{};
    // No length comes with the revision, so the host must supply at least `digest.size()` readable
    // bytes.
    std::memcpy(digest.data(), revision, digest.size());
    // Options are parsed after the owner check, so a closed or released remote is reported ahead
    // of a faulty options record.
    auto parsed = parse_open_options(options);
    if (!parsed) return failed(std::move(parsed).error());
    auto opened =
        sdk::open_revision_with_options(*text, digest, entry.remote, std::move(parsed->options));
    if (!opened) return failed(std::move(opened).error());
    // Dropped on the refusal below, which closes its session.
    snapshot = std::move(*opened);
    // Tested before the increment so that the counter cannot wrap. A wrapped count of 0 would make
    // a remote with open snapshots look free to close.
    if (entry.borrowers == kMaximumCount) {
      return failed(internal_failure("remote borrower count overflow"));
    }
    // Counted under the same lock as the open check above, which leaves no gap in which the remote
    // could close between the two.
    ++entry.borrowers;
  }
  // The entry receives the remote as well, because `close_snapshot` later reaches it through
  // `snapshot.remote` to give the borrow back.
  auto handle = insert_snapshot(std::move(snapshot), *remote);
  // Without a registered entry no close could ever return this borrow, so it is returned here. The
  // block above has already let go of the remote's lock.
  if (!handle) {
    return_borrow(*remote);
    return failed(std::move(handle).error());
  }
  *out = *handle;
  return {};
}

AbiStatus query_snapshot(std::uint64_t handle, const std::uint8_t* sql, std::uint64_t sql_len,
                         const QuillmereBindingsV1* bindings, std::uint32_t engine,
                         std::uint64_t* rows) {
  // Clears the rows output and judges engine and statement before the entry is locked, so a
  // malformed request never occupies the snapshot.
  auto request = parse_query(rows, engine, sql, sql_len, bindings);
  if (!request) return failed(std::move(request).error());

  auto entry = lookup_snapshot(handle);
  if (!entry) return failed(std::move(entry).error());
  auto locked = (*entry)->lock(kSnapshotLock);
  if (!locked) return failed(std::move(locked).error());
  SnapshotEntry& snapshot = **locked;
  // The released test comes first because a release requires a closed snapshot: a released one is
  // closed as well, and the other order would report it as merely closed.
  if (auto live = ensure_not_released(snapshot.released, kSnapshot); !live) return live;
  if (auto open = ensure_not_closed(snapshot.closed, kSnapshot); !open) return open;
  auto result = snapshot.snapshot->query_with_engine(
      request->statement.sql, request->statement.bindings, request->engine);
  if (!result) return failed(std::move(result).error());
  // The rows move into the registry and the host gets only their handle. If registering fails,
  // `*rows` still holds the 0 from `parse_query`.
  auto registered = register_rows(std::move(*result));
  if (!registered) return failed(std::move(registered).error());
  *rows = *registered;
  return {};
}

AbiStatus snapshot_status(std::uint64_t handle, QuillmereSnapshotStatusV1* status,
                          std::uint32_t status_size) {
  if (status == nullptr) return failed(null_output("snapshot status"));
  // Must match before the record is cleared, since clearing writes its full size.
  if (status_size != kSize<QuillmereSnapshotStatusV1>) {
    return failed(wrong_output_size("snapshot status"));
  }
  *status = sized_zero<QuillmereSnapshotStatusV1>();
  auto entry = lookup_snapshot(handle);
  if (!entry) return failed(std::move(entry).error());
  auto locked = (*entry)->lock(kSnapshotLock);
  if (!locked) return failed(std::move(locked).error());
  SnapshotEntry& snapshot = **locked;
  // There is no closed test here, unlike in the query: a snapshot that is closed but not yet
  // released still answers, and reports its state in `closed`.
  if (auto live = ensure_not_released(snapshot.released, kSnapshot); !live) return live;
  auto current = snapshot.snapshot->status();
  if (!current) return failed(std::move(current).error());
  status->closed = current->closed ? 1 : 0;
  // The length comes from the record's field, so the SDK's digest must be at least that long.
  std::memcpy(status->revision, current->revision.data(), sizeof(status->revision));
  status->resident_bytes = current->resident_bytes;
  return {};
}

AbiStatus close_snapshot(std::uint64_t handle) {
  auto entry = lookup_snapshot(handle);
  if (!entry) return failed(std::move(entry).error());
  auto locked = (*entry)->lock(kSnapshotLock);
  if (!locked) return failed(std::move(locked).error());
  SnapshotEntry& snapshot = **locked;
  if (auto live = ensure_not_released(snapshot.released, kSnapshot); !live) return live;
  // A repeated close succeeds without touching the remote. With two snapshots on one remote the
  // count is 2; closing the first twice must leave 1, not 0, or the remote could close under the
  // second.
  if (snapshot.closed) return {};
  // If the SDK's close fails, `closed` stays false and the borrow stays counted, so the host can
  // call again.
  if (auto closed = snapshot.snapshot->close(); !closed) return failed(closed.error());
  snapshot.closed = true;
  // The order is snapshot first, then remote. Code that takes both locks must keep it, or two
  // threads could wait on each other; `open_revision` complies by dropping the remote's lock
  // before it registers the snapshot.
  auto remote = snapshot.remote->lock(kRemoteLock);
  if (!remote) return failed(std::move(remote).error());
  // Guards the decrement: a count of 0 here means the bookkeeping is broken, and it is reported
  // instead of being taken below zero.
  if ((*remote)->borrowers == 0) {
    return failed(internal_failure("remote borrower count underflow while closing snapshot"));
  }
  --(*remote)->borrowers;
  return {};
}

AbiStatus release_snapshot(std::uint64_t handle) {
  if (handle == 0) return failed(snapshots().zero_handle());
  SharedSnapshot removed;  // dropped after both locks are released
  // Held from the lookup to the erase, so two releases of one handle cannot both find it: the
  // second gets the unknown-handle refusal.
  auto registry = snapshots().lock();
  if (!registry) return failed(std::move(registry).error());
  auto& map = registry->map();
  auto it = map.find(handle);
  if (it == map.end()) return failed(snapshots().unknown_handle());
  removed = it->second;
  auto locked = removed->lock(kSnapshotLock);
  if (!locked) return failed(std::move(locked).error());
  // This refusal leaves the map untouched, so the handle stays valid for the close that the
  // message asks for.
  if (!(*locked)->closed) {
    return failed(caller("snapshot must be closed before release",
                         "Close the snapshot with quillmere_snapshot_close_v1 and retry."));
  }
  (*locked)->released = true;
  // The `released` flag set above serves calls that fetched the entry before this erase and lock
  // it afterwards: they find the flag and refuse. `removed` still holds the entry, so erasing does
  // not destroy the lock that `locked` has taken.
  map.erase(it);
  return {};
}

}  // namespace
}  // namespace quillmere::application_abi

extern "C" {

QUILLMERE_API uint32_t quillmere_open_revision_v1(const uint8_t* path, uint64_t path_len,
                                                  const uint8_t* revision, uint64_t remote,
                                                  const QuillmereOpenOptionsV1* options,
                                                  uint64_t* snapshot, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&] {
    return abi::open_revision(path, path_len, revision, remote, options, snapshot);
  });
}

QUILLMERE_API uint32_t quillmere_snapshot_query_with_engine_v1(uint64_t snapshot,
                                                               const uint8_t* sql, uint64_t sql_len,
                                                               const QuillmereBindingsV1* bindings,
                                                               uint32_t engine, uint64_t* rows,
                                                               QuillmereErrorV1* error) {
  return abi::run_object_export(
      error, [&] { return abi::query_snapshot(snapshot, sql, sql_len, bindings, engine, rows); });
}

QUILLMERE_API uint32_t quillmere_snapshot_query_v1(uint64_t snapshot, const uint8_t* sql,
                                                   uint64_t sql_len,
                                                   const QuillmereBindingsV1* bindings,
                                                   uint64_t* rows, QuillmereErrorV1* error) {
  // Passes `error` straight on and opens no export frame of its own; the called export already
  // runs one.
  return quillmere_snapshot_query_with_engine_v1(snapshot, sql, sql_len, bindings,
                                                 QUILLMERE_QUERY_SQLITE_V1, rows, error);
}

QUILLMERE_API uint32_t quillmere_snapshot_status_v1(uint64_t snapshot,
                                                    QuillmereSnapshotStatusV1* status,
                                                    uint32_t status_size, QuillmereErrorV1* error) {
  return abi::run_object_export(
      error, [&] { return abi::snapshot_status(snapshot, status, status_size); });
}

QUILLMERE_API uint32_t quillmere_snapshot_close_v1(uint64_t snapshot, QuillmereErrorV1* error) {
  return abi::run_close_export(error, [&] { return abi::close_snapshot(snapshot); });
}

QUILLMERE_API uint32_t quillmere_snapshot_release_v1(uint64_t snapshot, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&] { return abi::release_snapshot(snapshot); });
}

}  // extern "C"
