// The capture storage of one connection (`OwnedLocalStorage`): through which capture its SQLite
// connection reaches the session's local branch. A connection starts `Shared`, with no capture of
// its own, only the session's database owner; its first attachment replaces that with a capture
// registered as an SQLite VFS of the session's profile, `Rollback` or `Wal`, which stays
// registered, across closes and reopens of SQLite, until the connection closes for good.
//
// Ownership and threads: the storage belongs to one connection-owner thread and is used only
// there (the capture VFS refuses every other thread). It takes no lock. Branch reads and calls
// from it block on the database owner without a time-out; the database owner never calls back, and
// a call from the database owner's own thread is refused ("recursive local-owner entry is
// refused") rather than waited for.
//
// Failures: a registered VFS always has its capture and its name; one found without them is a
// fault that ends the owner. The analytical operations refuse a storage without capture
// (InternalFailure "analytical reader has no capture profile").
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "branch.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "local_branch_access.hpp"
#include "owner.hpp"
#include "prefetch.hpp"
#include "prefetch_native.hpp"
#include "remote_reader.hpp"
#include "rollback_vfs.hpp"
#include "wal_vfs.hpp"

namespace quillmere {

class SparseRemote;
class SqliteSessionState;

class OwnedLocalStorage {
 public:
  // No capture yet: the session's branch behind its database owner.
  struct Shared {};
  using Capture = std::variant<Shared, RegisteredRollbackVfs, RegisteredWalVfs>;

  explicit OwnedLocalStorage(OwnerClient<LocalBranch> branch_owner)
      : branch_owner_(std::move(branch_owner)) {}

  // Replaces a `Shared` storage with a registered capture VFS. A storage that already holds one
  // keeps it and refuses (InternalFailure "capture storage already holds a registered VFS").
  Status install(RegisteredRollbackVfs vfs);
  Status install(RegisteredWalVfs vfs);

  // The variant itself, for operations that differ by profile (captured execution takes the VFS).
  Capture& capture() { return capture_; }
  const Capture& capture() const { return capture_; }
  bool captured() const { return !std::holds_alternative<Shared>(capture_); }
  RegisteredWalVfs* wal() { return std::get_if<RegisteredWalVfs>(&capture_); }
  RegisteredRollbackVfs* rollback() { return std::get_if<RegisteredRollbackVfs>(&capture_); }

  // Whether the capture's transaction bracket is open; false without a capture.
  bool capture_active() const;

  // The error the capture VFS recorded during the last SQLite call, taken (the slot is left
  // empty) or cleared, and the withdrawal of the statement the capture recorded last.
  Result<std::optional<QuillmereRuntimeError>> take_analytical_error();
  Status clear_analytical_error();
  Status unrecord_analytical_statement(const Statement& statement);

  // A foreground statement begins or ends, for the prefetch runtime of the capture's sparse remote;
  // success at once without one.
  Status enter_prefetch_foreground();
  Status leave_prefetch_foreground();
  // Closes the capture's sparse remote, when it has one: its prefetch workers are joined.
  Status stop_prefetch();

  // ---- Sparse remote (connection-owner thread, during attachment or a rebase's reattach) ------

  // The sparse remote in the capture VFS's context; null without a capture or a remote.
  SparseRemote* sparse_remote();
  // Without a capture `reader` comes back untouched. A capture without a sparse remote receives
  // one holding `reader` (no prefetch); one with a sparse remote has its reader replaced and its
  // binding renewed from the branch (`SparseRemote::rebind_access`, whose failure is returned).
  // The reader kept is handed back.
  Result<RemoteReader> attach_remote_reader(RemoteReader reader);
  // Without a capture `reader` comes back untouched and `prefetch` is dropped. Otherwise reads the
  // branch's sparse state on the database owner and puts a new sparse remote into the capture's
  // context (`sparse_remote_with_state`; its installs are queued on `owner`), replacing any
  // remote there. The reader kept is handed back.
  Result<RemoteReader> attach_sparse_remote(RemoteReader reader,
                                            std::optional<PrefetchOptions> prefetch,
                                            const OwnerClient<SqliteSessionState>& owner,
                                            bool enter_foreground);
  // The status of the prefetch runtime of the capture's sparse remote; none without a capture, a
  // sparse remote or a prefetch runtime. The runtime's own failure comes back unchanged.
  Result<std::optional<PrefetchStatus>> prefetch_status();

  // The registered VFS's name; none without a capture. InternalFailure "generated SQLite VFS name
  // is not UTF-8" when it cannot be read as text.
  Result<std::optional<std::string>> vfs_name() const;

  // Reads and changes of the branch, each one job on the database owner's foreground lane, waited
  // for. A session's captures reach the branch on the same road, so every form of the storage
  // takes it. The job's own refusals ("local branch is closed") come back unchanged.
  template <OwnerJobBody<LocalBranch> Job>
    requires std::invocable<Job, const LocalBranch&>
  Result<OwnerJobValue<Job, LocalBranch>> branch_read(Job job) const {
    return DatabaseOwnerBranchAccess(branch_owner_).read(std::move(job));
  }
  template <OwnerJobBody<LocalBranch> Job>
  Result<OwnerJobValue<Job, LocalBranch>> branch_call(Job job) const {
    return DatabaseOwnerBranchAccess(branch_owner_).call(std::move(job));
  }
  const OwnerClient<LocalBranch>& branch_owner() const { return branch_owner_; }

  // The branch's pending local commits as the database owner last published them: one job the
  // first time, to learn where the owner publishes, and none after. Fails as the branch's own
  // count does once it has closed ("local branch is closed").
  Result<std::uint64_t> pending_commit_count();

  // Ends a bracket still open without committing it: StorageUnavailable "rollback capture is
  // closed" or "WAL capture is closed" when the capture already closed, otherwise rollback-only
  // and `end` without commit. Nothing to do without an open bracket or a capture.
  Status abandon_open_bracket();

  // Closes the capture and unregisters its VFS (`RegisteredRollbackVfs::close`,
  // `RegisteredWalVfs::close`). Run it only once SQLite no longer has the VFS open. Nothing to do
  // without a capture.
  Status close();

 private:
  OwnerClient<LocalBranch> branch_owner_;
  std::shared_ptr<const PublishedOutboxLength> published_outbox_length_;
  Capture capture_;
};

}  // namespace quillmere
