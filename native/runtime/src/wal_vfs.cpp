/*
 * Connects SQLite's file and shared-memory calls to a `WalCapture` and a `WalIndexCoordinator`.
 * Reads, writes, truncations and syncs arrive through the `VfsContext` overrides, which pick the
 * main-file or WAL side of the capture by file kind. The `file_shm_*` callbacks find the context
 * through the open file and pass that file's address to the coordinator as its identity.
 * `RegisteredWalVfs` ties this to a registration: `register_shared` builds the context and hands
 * it over, and `close` takes things down in a fixed order, after SQLite has been closed.
 */
#include "wal_vfs.hpp"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "sqlite3.h"

namespace quillmere {

namespace wal_vfs_detail {

using capture_vfs::CaptureFile;
using capture_vfs::CaptureFileKind;

// The WAL profile's context: the capture, and the session's WAL index it shares with the other
// connections' shims.
class VfsContext final : public capture_vfs::CaptureVfsContext {
 public:
  // Owned by this context alone, whereas the coordinator is shared and may outlive it.
  std::unique_ptr<WalCapture> capture;
  std::shared_ptr<WalIndexCoordinator> coordinator;

  // Releases the session's WAL-index regions when no file of any connection is attached.
  Status clear_shm() { return coordinator->clear_unattached(); }

  bool wal_empty() const {
    return capture->database()->read(
        [](const WalDatabaseState& state) { return state.wal.empty(); });
  }

  CaptureBracket& capture_bracket() override { return *capture; }

  // Main-file reads fill the caller's buffer directly; WAL reads return a result that
  // `copy_managed_read` transfers into it. As in the overrides below, a kind other than
  // `MainDatabase` is treated as the WAL.
  Status read_managed(CaptureFileKind kind, std::uint64_t offset,
                      std::span<std::uint8_t> into) override {
    if (kind == CaptureFileKind::MainDatabase) return capture->main_read_into(offset, into);
    return capture_vfs::copy_managed_read(capture->wal_read(offset, into.size()), into);
  }
  Status write_managed(CaptureFileKind kind, std::uint64_t offset,
                       std::span<const std::uint8_t> bytes) override {
    return kind == CaptureFileKind::MainDatabase ? capture->main_write(offset, bytes)
                                                 : capture->wal_write(offset, bytes);
  }
  Status truncate_managed(CaptureFileKind kind, std::uint64_t size) override {
    return kind == CaptureFileKind::MainDatabase ? capture->main_truncate(size)
                                                 : capture->wal_truncate(size);
  }
  Status sync_managed(CaptureFileKind kind) override {
    // The WAL's sync is the commit point of the capture.
    if (kind != CaptureFileKind::MainDatabase) return capture->wal_sync();
    // Only a checkpoint syncs the main file.
    QM_TRY_STATUS(capture->require_checkpoint());
    // Reached only when `require_checkpoint` succeeded, so a main-file sync outside a checkpoint
    // fails and is not counted.
    return capture->count_checkpoint_sync();
  }
  Result<std::uint64_t> size_managed(CaptureFileKind kind) override {
    return kind == CaptureFileKind::MainDatabase ? capture->main_file_size()
                                                 : capture->wal_file_size();
  }

  // A connection closing its main file gives up its WAL-index locks and regions.
  Status detach_main_file(const CaptureFile& file) override { return coordinator->unmap(&file); }

  // An already empty WAL skips `wal_delete` but still releases unattached regions. If `wal_delete`
  // fails, the regions are left as they were.
  int before_companion_delete() override {
    return capture_vfs::invoke_classified(*this, false, [&]() -> Status {
      if (!wal_empty()) QM_TRY_STATUS(capture->wal_delete());
      return clear_shm();
    });
  }
  int before_shm_delete() override {
    return capture_vfs::invoke_classified(*this, false, [&] { return clear_shm(); });
  }
  // Existence is derived from content: a WAL with no bytes is reported as absent, whether or not
  // it was ever opened.
  int companion_exists(int* out) override {
    return capture_vfs::invoke_classified(*this, false, [&]() -> Status {
      *out = wal_empty() ? 0 : 1;
      return {};
    });
  }
  // On failure `out` is left unwritten and the caller gets the error code instead.
  int shm_exists(int* out) override {
    return capture_vfs::invoke_classified(*this, false, [&]() -> Status {
      auto regions = coordinator->has_regions();
      if (!regions) return std::unexpected(std::move(regions).error());
      *out = *regions ? 1 : 0;
      return {};
    });
  }
};

}  // namespace wal_vfs_detail

namespace {

using capture_vfs::CaptureFile;
using capture_vfs::invoke_classified;
using wal_vfs_detail::VfsContext;

// Has static storage because `kProfile`, which registrations use, holds its address.
std::atomic<std::uint64_t> vfs_sequence{0};

// The open main database file of an owned call; null to refuse.
CaptureFile* owned_open_main_file(sqlite3_file* file) {
  CaptureFile* capture_file = capture_vfs::owned_main_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return nullptr;
  return capture_file;
}

// The downcast is unchecked. It holds because `register_shared` pairs `kProfile`, and with it
// these callbacks, with a `VfsContext`; registering another context type under that profile would
// break it.
VfsContext& context_of(const CaptureFile& file) {
  return static_cast<VfsContext&>(*file.vfs_context);
}

// `out` is nulled before the coordinator is asked, so an error never leaves a stale address
// behind. A missing region without `extend` is a success with a null address, not an error.
int file_shm_map(sqlite3_file* file, int region, int size, int extend,
                 void volatile** out) noexcept {
  CaptureFile* capture_file = owned_open_main_file(file);
  if (capture_file == nullptr || out == nullptr) return SQLITE_IOERR;
  *out = nullptr;
  VfsContext& context = context_of(*capture_file);
  return invoke_classified(context, false, [&]() -> Status {
    auto address = context.coordinator->map(capture_file, region, size, extend != 0);
    if (!address) return std::unexpected(std::move(address).error());
    *out = *address;
    return {};
  });
}

int file_shm_lock(sqlite3_file* file, int offset, int count, int flags) noexcept {
  CaptureFile* capture_file = owned_open_main_file(file);
  if (capture_file == nullptr) return SQLITE_IOERR;
  // Answered here so that these values never reach the coordinator, which would report them as a
  // contract violation.
  if (offset < 0 || count <= 0) return SQLITE_IOERR;
  VfsContext& context = context_of(*capture_file);
  bool granted = false;
  // A conflict is not a failure, so it leaves the lambda through `granted` while the status stays
  // successful. Only real errors go through the classification.
  const int answered = invoke_classified(context, false, [&]() -> Status {
    auto locked = context.coordinator->lock(capture_file, offset, count, flags);
    if (!locked) return std::unexpected(std::move(locked).error());
    granted = *locked;
    return {};
  });
  // Errors come first: `granted` is still false after one, and would otherwise be reported as
  // busy, inviting SQLite to retry.
  if (answered != SQLITE_OK) return answered;
  // Never queued or retried here: SQLite's busy handling decides what follows.
  return granted ? SQLITE_OK : SQLITE_BUSY;
}

// Must pass the same address that mapping and locking used, or the coordinator would find nothing
// to detach. `detach_main_file` may repeat the call when the file closes, which is harmless.
int file_shm_unmap(sqlite3_file* file, int /*delete_flag*/) noexcept {
  // The regions go when the session's last attached file detaches, whatever SQLite asks.
  CaptureFile* capture_file = owned_open_main_file(file);
  if (capture_file == nullptr) return SQLITE_IOERR;
  VfsContext& context = context_of(*capture_file);
  return invoke_classified(context, false,
                           [&] { return context.coordinator->unmap(capture_file); });
}

const sqlite3_io_methods kIoMethods =
    capture_vfs::io_methods_with(file_shm_map, file_shm_lock, file_shm_unmap);

// Treats the WAL as the companion file and refuses a rollback journal, since the overrides above
// have nowhere to put journal content.
const capture_vfs::CaptureVfsProfile kProfile{
    .name_prefix = "quillmere_runtime-wal-",
    .companion_suffix = "-wal",
    .register_operation = "register WAL VFS",
    .unregister_operation = "unregister WAL VFS",
    .companion_open_flag = SQLITE_OPEN_WAL,
    .refused_open_flag = SQLITE_OPEN_MAIN_JOURNAL,
    .refused_open_message = "rollback journal opened under the WAL capture profile",
    .io_methods = &kIoMethods,
    .sequence = &vfs_sequence,
};

}  // namespace

// Takes the capture by value, so a failed registration does not give it back to the caller. The
// context is complete before it is handed over, because callbacks may use both members without a
// null check.
Result<RegisteredWalVfs> RegisteredWalVfs::register_shared(
    std::unique_ptr<WalCapture> capture, std::string_view database_name,
    std::shared_ptr<WalIndexCoordinator> coordinator) {
  auto context = std::make_unique<VfsContext>();
  context->capture = std::move(capture);
  context->coordinator = std::move(coordinator);
  auto registration = capture_vfs::CaptureVfsRegistration::register_context(
      std::move(context), kProfile, database_name);
  if (!registration) return std::unexpected(std::move(registration).error());
  return RegisteredWalVfs(std::move(*registration));
}

// The status of `close` is dropped here, so a caller that needs to know about a failure must call
// `close` itself first.
RegisteredWalVfs::~RegisteredWalVfs() {
  if (registration_.context() == nullptr) return;
  // A record still registered afterwards keeps its context: see the registration's destructor.
  (void)close();
}

VfsContext& RegisteredWalVfs::context() const {
  return static_cast<VfsContext&>(base_context());
}

// Returns success at once when already unregistered, so the destructor may follow an explicit
// call.
Status RegisteredWalVfs::close() {
  if (registration_.unregistered()) return {};
  VfsContext& vfs_context = context();
  // SQLite is closed by now; the remote goes first so that its workers end even when SQLite
  // refuses to let the VFS go.
  Status remote_closed = close_sparse_remote();
  // A refusal returns before the regions and the capture are touched, since the VFS can still be
  // called. A later `close` then runs the whole sequence again.
  QM_TRY_STATUS(registration_.unregister());
  // Both clean-ups run before either status is examined, so a failure to clear the regions does
  // not leave the capture open. Only one error is reported: the region failure first, then the
  // remote's, then the capture's. `vfs_context` is used here after unregistering, so the
  // registration must keep the context alive past that point.
  Status cleared = vfs_context.clear_shm();
  Status closed = vfs_context.capture->close();
  if (!cleared) return cleared;
  if (!remote_closed) return remote_closed;
  return closed;
}

// The reference is borrowed from the context and must not be kept longer than it.
WalCapture& RegisteredWalVfs::capture() { return *context().capture; }
const WalCapture& RegisteredWalVfs::capture() const { return *context().capture; }

}  // namespace quillmere
