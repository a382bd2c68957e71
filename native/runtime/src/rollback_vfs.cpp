#include "rollback_vfs.hpp"

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "sqlite3.h"
#include "wal_index.hpp"

namespace quillmere {

namespace rollback_vfs_detail {

using capture_vfs::CaptureFileKind;

// The rollback profile's context: the capture and the connection's private WAL-index memory.
class VfsContext final : public capture_vfs::CaptureVfsContext {
 public:
  std::unique_ptr<RollbackCapture> capture;
  // Each region is its own allocation, so its address never moves while SQLite uses it.
  std::vector<ShmRegion> shm_regions;
  std::uint16_t shm_lock_mask = 0;

  void clear_shm() {
    shm_regions.clear();
    shm_lock_mask = 0;
  }

  CaptureBracket& capture_bracket() override { return *capture; }

  Status read_managed(CaptureFileKind kind, std::uint64_t offset,
                      std::span<std::uint8_t> into) override {
    if (kind == CaptureFileKind::MainDatabase) return capture->main_read_into(offset, into);
    return capture_vfs::copy_managed_read(capture->journal_read(offset, into.size()), into);
  }
  Status write_managed(CaptureFileKind kind, std::uint64_t offset,
                       std::span<const std::uint8_t> bytes) override {
    return kind == CaptureFileKind::MainDatabase ? capture->main_write(offset, bytes)
                                                 : capture->journal_write(offset, bytes);
  }
  Status truncate_managed(CaptureFileKind kind, std::uint64_t size) override {
    return kind == CaptureFileKind::MainDatabase ? capture->main_truncate(size)
                                                 : capture->journal_truncate(size);
  }
  Status sync_managed(CaptureFileKind kind) override {
    return kind == CaptureFileKind::MainDatabase ? capture->main_sync() : capture->journal_sync();
  }
  Result<std::uint64_t> size_managed(CaptureFileKind kind) override {
    return kind == CaptureFileKind::MainDatabase ? capture->main_file_size()
                                                 : capture->journal_file_size();
  }

  int before_companion_delete() override {
    // Deleting the journal inside a bracket is how SQLite commits in journal mode DELETE.
    if (!capture->active() && capture->journal_length() == 0) return SQLITE_OK;
    return capture_vfs::invoke_classified(*this, false, [&] { return capture->journal_delete(); });
  }
  int before_shm_delete() override {
    clear_shm();
    return SQLITE_OK;
  }
  int companion_exists(int* out) override {
    *out = capture->journal_length() != 0 ? 1 : 0;
    return SQLITE_OK;
  }
  int shm_exists(int* out) override {
    *out = shm_regions.empty() ? 0 : 1;
    return SQLITE_OK;
  }
};

}  // namespace rollback_vfs_detail

namespace {

using capture_vfs::CaptureFile;
using capture_vfs::invoke_classified;
using rollback_vfs_detail::VfsContext;

std::atomic<std::uint64_t> vfs_sequence{0};

// WAL-index members: only the main database has them, and one connection holds them privately.
VfsContext* owned_main_context(sqlite3_file* file) {
  CaptureFile* capture_file = capture_vfs::owned_main_file(file);
  if (capture_file == nullptr) return nullptr;
  return static_cast<VfsContext*>(capture_file->vfs_context);
}

int file_shm_map(sqlite3_file* file, int region, int size, int extend,
                 void volatile** out) noexcept {
  VfsContext* context = owned_main_context(file);
  if (context == nullptr || out == nullptr) return SQLITE_IOERR;
  *out = nullptr;
  return invoke_classified(*context, false, [&]() -> Status {
    auto address = map_wal_index_region(context->shm_regions, region, size, extend != 0);
    if (!address) return std::unexpected(std::move(address).error());
    *out = *address;
    return {};
  });
}

int file_shm_lock(sqlite3_file* file, int offset, int count, int flags) noexcept {
  VfsContext* context = owned_main_context(file);
  if (context == nullptr) return SQLITE_IOERR;
  if (offset < 0 || count <= 0) return SQLITE_IOERR;
  Status checked = check_wal_index_lock(offset, count, flags);
  if (!checked) return capture_vfs::record_failure(*context, std::move(checked).error());
  // One connection alone uses this memory, so every valid request is granted.
  const auto slots = static_cast<std::uint16_t>(((1u << count) - 1u) << offset);
  std::uint16_t& mask = context->shm_lock_mask;
  mask = (flags & SQLITE_SHM_LOCK) != 0 ? static_cast<std::uint16_t>(mask | slots)
                                        : static_cast<std::uint16_t>(mask & ~slots);
  return SQLITE_OK;
}

int file_shm_unmap(sqlite3_file* file, int /*delete_flag*/) noexcept {
  VfsContext* context = owned_main_context(file);
  if (context == nullptr) return SQLITE_IOERR;
  context->clear_shm();
  return SQLITE_OK;
}

const sqlite3_io_methods kIoMethods =
    capture_vfs::io_methods_with(file_shm_map, file_shm_lock, file_shm_unmap);

const capture_vfs::CaptureVfsProfile kProfile{
    .name_prefix = "quillmere_runtime-rollback-",
    .companion_suffix = "-journal",
    .register_operation = "register rollback VFS",
    .unregister_operation = "unregister rollback VFS",
    .companion_open_flag = SQLITE_OPEN_MAIN_JOURNAL,
    .refused_open_flag = SQLITE_OPEN_WAL,
    .refused_open_message = "WAL opened under the rollback capture profile",
    .io_methods = &kIoMethods,
    .sequence = &vfs_sequence,
};

}  // namespace

Result<RegisteredRollbackVfs> RegisteredRollbackVfs::register_vfs(
    std::unique_ptr<RollbackCapture> capture, std::string_view database_name) {
  auto context = std::make_unique<VfsContext>();
  context->capture = std::move(capture);
  auto registration = capture_vfs::CaptureVfsRegistration::register_context(
      std::move(context), kProfile, database_name);
  if (!registration) return std::unexpected(std::move(registration).error());
  return RegisteredRollbackVfs(std::move(*registration));
}

RegisteredRollbackVfs::~RegisteredRollbackVfs() {
  if (registration_.context() == nullptr) return;
  // A record still registered afterwards keeps its context: see the registration's destructor.
  (void)close();
}

VfsContext& RegisteredRollbackVfs::context() const {
  return static_cast<VfsContext&>(base_context());
}

Status RegisteredRollbackVfs::close() {
  VfsContext& vfs_context = context();
  // SQLite is closed by now; the remote goes first so that its workers end even when SQLite
  // refuses to let the VFS go.
  Status remote_closed = close_sparse_remote();
  QM_TRY_STATUS(registration_.unregister());
  vfs_context.clear_shm();
  Status closed = vfs_context.capture->close();
  if (!remote_closed) return remote_closed;
  return closed;
}

RollbackCapture& RegisteredRollbackVfs::capture() { return *context().capture; }
const RollbackCapture& RegisteredRollbackVfs::capture() const { return *context().capture; }

}  // namespace quillmere
