/*
 * Routes each storage operation of a connection to whichever alternative `capture_` holds: a
 * registered rollback VFS, a registered WAL VFS, or shared storage with no VFS at all. `on_vfs`
 * makes that choice, so one body serves both VFS kinds and a second callable decides what the
 * shared case answers. An `install` has to come before a remote is attached, because without a VFS
 * the attach calls hand the reader back and attach nothing. State of the local branch is not
 * touched here directly but read through the database owner.
 */
#include "owner_local_storage.hpp"

#include "database_owner_jobs.hpp"
#include "session_prefetch.hpp"
#include "sparse_remote.hpp"
#include "utf8.hpp"

namespace quillmere {

namespace {

QuillmereRuntimeError no_capture_profile() {
  return QuillmereRuntimeError(ErrorKind::InternalFailure,
                               "analytical reader has no capture profile");
}

// Runs `operation` on the registered VFS of either profile, or answers `otherwise` without one.
template <typename Capture, typename Operation, typename Otherwise>
auto on_vfs(Capture& capture, Operation&& operation, Otherwise&& otherwise) {
  // `std::visit` needs one return type for every alternative, so both callables must return
  // exactly the same type; that is why the lambdas passed in spell out their `Result` or `Status`.
  return std::visit(
      [&](auto& held) {
        // `held` is a const reference when a const method calls, so the type is decayed before the
        // comparison; `if constexpr` also keeps `operation` from being instantiated for shared
        // storage, which has none of the VFS members.
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, OwnedLocalStorage::Shared>) {
          return otherwise();
        } else {
          return operation(held);
        }
      },
      capture);
}

}  // namespace

Status OwnedLocalStorage::install(RegisteredRollbackVfs vfs) {
  // Refused before `emplace`, which would destroy the VFS already held along with any remote
  // attached to it.
  if (captured()) {
    return fail(ErrorKind::InternalFailure, "capture storage already holds a registered VFS");
  }
  capture_.emplace<RegisteredRollbackVfs>(std::move(vfs));
  return {};
}

Status OwnedLocalStorage::install(RegisteredWalVfs vfs) {
  if (captured()) {
    return fail(ErrorKind::InternalFailure, "capture storage already holds a registered VFS");
  }
  capture_.emplace<RegisteredWalVfs>(std::move(vfs));
  return {};
}

bool OwnedLocalStorage::capture_active() const {
  return on_vfs(
      capture_, [](const auto& vfs) { return vfs.capture().active(); }, [] { return false; });
}

// Two kinds of error travel here: the one taken from the VFS is the value of a successful result,
// while a missing VFS is a failure of the call itself.
Result<std::optional<QuillmereRuntimeError>> OwnedLocalStorage::take_analytical_error() {
  return on_vfs(
      capture_,
      [](auto& vfs) -> Result<std::optional<QuillmereRuntimeError>> { return vfs.take_error(); },
      []() -> Result<std::optional<QuillmereRuntimeError>> { return fail(no_capture_profile()); });
}

Status OwnedLocalStorage::clear_analytical_error() {
  return on_vfs(
      capture_,
      [](auto& vfs) -> Status {
        vfs.clear_error();
        return {};
      },
      []() -> Status { return fail(no_capture_profile()); });
}

Status OwnedLocalStorage::unrecord_analytical_statement(const Statement& statement) {
  return on_vfs(
      capture_, [&](auto& vfs) -> Status { return vfs.capture().unrecord_last(statement); },
      []() -> Status { return fail(no_capture_profile()); });
}

// Null both when no VFS is installed and when the installed one has no remote attached yet.
SparseRemote* OwnedLocalStorage::sparse_remote() {
  return on_vfs(
      capture_, [](auto& vfs) { return vfs.sparse_remote(); },
      []() -> SparseRemote* { return nullptr; });
}

Status OwnedLocalStorage::enter_prefetch_foreground() {
  return quillmere::enter_prefetch_foreground(sparse_remote());
}

Status OwnedLocalStorage::leave_prefetch_foreground() {
  return quillmere::leave_prefetch_foreground(sparse_remote());
}

Status OwnedLocalStorage::stop_prefetch() { return close_sparse_remote(sparse_remote()); }

Result<RemoteReader> OwnedLocalStorage::attach_remote_reader(RemoteReader reader) {
  return on_vfs(
      capture_,
      [&](auto& vfs) -> Result<RemoteReader> {
        // A remote that is already attached stays in place and only gets the new reader, then has
        // its branch access bound again through the database owner; otherwise a new remote is
        // built from the reader alone. The reader is passed on as a copy because it is also the
        // return value.
        if (SparseRemote* remote = vfs.sparse_remote()) {
          remote->replace_reader(reader);
          DatabaseOwnerBranchAccess access(branch_owner_);
          QM_TRY_STATUS(remote->rebind_access(access));
          return reader;
        }
        vfs.attach_sparse_remote(SparseRemote(reader));
        return reader;
      },
      [&]() -> Result<RemoteReader> { return std::move(reader); });
}

Result<RemoteReader> OwnedLocalStorage::attach_sparse_remote(
    RemoteReader reader, std::optional<PrefetchOptions> prefetch,
    const OwnerClient<SqliteSessionState>& owner, bool enter_foreground) {
  // Made outside the generic visitor below: clang 19 otherwise leaves the reply channel's
  // shared-state members uninstantiated, and the fuzz builds fail to link.
  const auto read_state = [this]() -> Result<SparseBranchState> {
    return branch_read(database_owner_jobs::sparse_branch_state());
  };
  return on_vfs(
      capture_,
      [&](auto& vfs) -> Result<RemoteReader> {
        // The branch state is fetched and the remote fully built before the VFS is touched, so a
        // failure of either step returns with nothing newly attached.
        auto state = read_state();
        if (!state) return std::unexpected(std::move(state).error());
        auto remote = sparse_remote_with_state(reader, std::move(*state), std::move(prefetch),
                                               owner, enter_foreground);
        if (!remote) return std::unexpected(std::move(remote).error());
        vfs.attach_sparse_remote(std::move(*remote));
        return reader;
      },
      [&]() -> Result<RemoteReader> { return std::move(reader); });
}

Result<std::optional<PrefetchStatus>> OwnedLocalStorage::prefetch_status() {
  return on_vfs(
      capture_,
      [](auto& vfs) -> Result<std::optional<PrefetchStatus>> {
        SparseRemote* remote = vfs.sparse_remote();
        NativePrefetchRuntime* runtime = remote != nullptr ? remote->prefetch() : nullptr;
        // No VFS, no remote and no prefetch runtime all give an empty status rather than an error;
        // only a failing `status()` is returned as a failure.
        if (runtime == nullptr) return std::nullopt;
        auto status = runtime->status();
        if (!status) return std::unexpected(std::move(status).error());
        return std::optional<PrefetchStatus>(std::move(*status));
      },
      []() -> Result<std::optional<PrefetchStatus>> { return std::nullopt; });
}

Result<std::optional<std::string>> OwnedLocalStorage::vfs_name() const {
  return on_vfs(
      capture_,
      [](const auto& vfs) -> Result<std::optional<std::string>> {
        std::string name(vfs.name());
        if (!is_valid_utf8(name)) {
          return fail(ErrorKind::InternalFailure, "generated SQLite VFS name is not UTF-8");
        }
        return name;
      },
      []() -> Result<std::optional<std::string>> { return std::nullopt; });
}

Result<std::uint64_t> OwnedLocalStorage::pending_commit_count() {
  // Only the first successful call goes through the database owner, to obtain the shared published
  // length; later calls read that object without a branch read. A failed fetch stores nothing, so
  // the next call tries again.
  if (!published_outbox_length_) {
    auto published = branch_read([](const LocalBranch& branch) {
      return Result<std::shared_ptr<const PublishedOutboxLength>>(
          branch.published_outbox_length());
    });
    if (!published) return std::unexpected(std::move(published).error());
    published_outbox_length_ = std::move(*published);
  }
  return published_outbox_length_->read();
}

Status OwnedLocalStorage::abandon_open_bracket() {
  return on_vfs(
      capture_,
      [](auto& vfs) -> Status {
        auto& capture = vfs.capture();
        // With no bracket open there is nothing to abandon, and the call succeeds without marking
        // the capture.
        if (!capture.active()) return {};
        // A closed capture answers every call with its own StorageUnavailable refusal.
        QM_TRY_STATUS(capture.mark_rollback_only());
        // Reached only once the capture is marked rollback-only; if the marking fails, its error
        // is returned and the bracket is not ended here.
        return capture.end(false);
      },
      []() -> Status { return {}; });
}

Status OwnedLocalStorage::close() {
  return on_vfs(
      capture_, [](auto& vfs) -> Status { return vfs.close(); }, []() -> Status { return {}; });
}

}  // namespace quillmere
