// `Snapshot`: a read-only view of one revision of a remote, opened in a local directory. The open
// makes a sparse runtime session there pinned to exactly that revision, so pages come from the
// remote's bucket on demand and nothing can be written. The application queries it (SQLite or
// the analytical engine), reads its status and closes it; the close removes the directory again
// when the snapshot's own open created it, never one it found already there.
//
// Ownership: the snapshot holds the session and a share of the remote's exchange until it is
// closed, so the remote refuses to close while the snapshot is open. Dropping a snapshot without
// closing it closes its session but removes no directory.
//
// Threads: any thread may call. `query_with_engine` and `close` run one at a time under the
// operation lock. `status` never takes the operation lock, so it answers beside a query; it and
// the close share a small state lock over the session and the bytes recorded at close instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "application_sdk/database.hpp"
#include "application_sdk/integrator/exchange.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/materialization.hpp"
#include "application_sdk/operation_lock.hpp"
#include "application_sdk/options.hpp"
#include "application_sdk/query.hpp"
#include "application_sdk/quillmere_error.hpp"
#include "application_sdk/rows.hpp"

namespace quillmere::application_sdk {

class Remote;

struct SnapshotStatus {
  bool closed = false;
  RevisionDigest revision{};
  // Bytes of the pieces the snapshot's branch holds locally; after close, the value recorded by
  // the close.
  std::uint64_t resident_bytes = 0;

  bool operator==(const SnapshotStatus&) const = default;
};

class Snapshot {
  struct Private {};

 public:
  // Made by `materialize_revision` only.
  Snapshot(Private, std::optional<Materialization> materialization,
           std::optional<AnalyticalEnginePath> analytical_engine,
           std::shared_ptr<integrator::Exchange> exchange,
           std::shared_ptr<integrator::Session> session, const RevisionDigest& revision,
           std::uint64_t maximum_rows);
  // Closes a session that is still open and ignores the outcome; the directory stays.
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // One read-only statement with the open options' `maximum_rows`. A closed snapshot fails with
  // "snapshot is closed" (`snapshot_closed`).
  SdkResult<Rows> query_with_engine(std::string_view sql, const integrator::Bindings& bindings,
                                    QueryEngine engine);
  // Records the resident bytes (a status that fails records nothing), closes the session, lets go
  // of the exchange and removes the directory the open created, unless another open has taken it
  // meanwhile. A failed session close leaves the
  // snapshot open with its directory. Closing a closed snapshot succeeds.
  SdkResult<void> close();
  // Also after close.
  SdkResult<SnapshotStatus> status() const;

  const RevisionDigest& revision() const { return revision_; }

 private:
  friend SdkResult<std::unique_ptr<Snapshot>> materialize_revision(
      const std::filesystem::path& path, const RevisionDigest& revision,
      std::shared_ptr<integrator::Exchange> exchange, const OpenOptions& options,
      std::optional<Materialization> claim);

  const std::optional<AnalyticalEnginePath> analytical_engine_;
  const RevisionDigest revision_;
  const std::uint64_t maximum_rows_;

  // Replaced only by `close`, which holds both the operation lock and this one; read under
  // either.
  mutable std::mutex state_mutex_;
  std::shared_ptr<integrator::Session> session_;
  // Must outlive the session that reads from it.
  std::shared_ptr<integrator::Exchange> exchange_;
  std::uint64_t final_resident_bytes_ = 0;  // guarded by state_mutex_

  // Taken by the close; under the operation lock.
  std::optional<Materialization> materialization_;
  OperationLock operation_lock_;
};

// Opens `revision` of `remote` as a snapshot in the directory `path`, creating it (and its
// missing parents) when absent. A failure after the directory was created removes that directory
// again, but only while no database or snapshot holds it open.
SdkResult<std::unique_ptr<Snapshot>> open_revision_with_options(std::string_view path,
                                                                const RevisionDigest& revision,
                                                                const std::shared_ptr<Remote>& remote,
                                                                OpenOptions options);

// The open's steps after the directory was claimed: client identity, session, busy timeout.
// Removes nothing on failure; the caller owns the claim's clean-up.
SdkResult<std::unique_ptr<Snapshot>> materialize_revision(
    const std::filesystem::path& path, const RevisionDigest& revision,
    std::shared_ptr<integrator::Exchange> exchange, const OpenOptions& options,
    std::optional<Materialization> claim);

// Removes the claimed directory while holding the exclusive lock that local storage takes on
// it. When the lock cannot be taken (another open holds it, or the lock file is not a regular
// file) the directory stays.
void remove_unless_held(const Materialization& claim) noexcept;

// "snapshot is closed" (`snapshot_closed`).
QuillmereError snapshot_closed();

}  // namespace quillmere::application_sdk
