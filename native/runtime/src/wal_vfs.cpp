#include "wal_vfs.hpp"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sqlite3.h"

namespace quillmere {

namespace wal_vfs_detail {

enum class CaptureFileKind : std::int32_t { Passthrough = 0, MainDatabase = 1, Wal = 2 };

// SQLite's pAppData of the VFS. Touched only on the owner thread; `owner_thread` itself is fixed
// before registration, so the thread check may read it from anywhere.
struct VfsContext {
  std::unique_ptr<WalCapture> capture;
  std::string name;
  std::string main_path;
  std::string wal_path;
  std::string shm_path;
  std::optional<QuillmereRuntimeError> recorded_error;
  std::thread::id owner_thread;
  std::shared_ptr<WalIndexCoordinator> coordinator;
  sqlite3_vfs* inner_vfs = nullptr;
  // A failure other than a failed capture read or size query, or a write refused for capacity.
  bool non_read_failure = false;

  // Dooms the open bracket, then keeps the error unless an earlier one is kept.
  void fail_read(QuillmereRuntimeError error) {
    if (!capture->closed() && capture->active()) (void)capture->mark_rollback_only();
    if (!recorded_error) recorded_error = std::move(error);
  }

  // Releases the session's WAL-index regions when no file of any connection is attached.
  Status clear_shm() { return coordinator->clear_unattached(); }

  bool wal_empty() const {
    return capture->database()->read([](const WalDatabaseState& state) { return state.wal.empty(); });
  }
};

// SQLite allocates szOsFile bytes for this and hands them to xOpen.
struct CaptureFile {
  sqlite3_file base;  // first, as SQLite requires: the io methods, null while not open
  sqlite3_file* inner;
  VfsContext* vfs_context;
  std::int32_t kind;
};

}  // namespace wal_vfs_detail

namespace {

using wal_vfs_detail::CaptureFile;
using wal_vfs_detail::CaptureFileKind;
using wal_vfs_detail::VfsContext;

constexpr int kManagedSectorSize = 4096;

std::atomic<std::uint64_t> vfs_sequence{0};

// The context of `vfs` when the call comes from its owner thread; null for a call to refuse.
VfsContext* owned_context(sqlite3_vfs* vfs) {
  if (vfs == nullptr || vfs->pAppData == nullptr) return nullptr;
  auto* context = static_cast<VfsContext*>(vfs->pAppData);
  if (context->owner_thread != std::this_thread::get_id()) return nullptr;
  return context;
}

// The capture file behind `file` when the call comes from its owner thread; null to refuse.
CaptureFile* owned_file(sqlite3_file* file) {
  if (file == nullptr) return nullptr;
  auto* capture_file = reinterpret_cast<CaptureFile*>(file);
  VfsContext* context = capture_file->vfs_context;
  if (context == nullptr || context->owner_thread != std::this_thread::get_id()) return nullptr;
  return capture_file;
}

CaptureFileKind kind_of(const CaptureFile& file) { return static_cast<CaptureFileKind>(file.kind); }

// The WAL-index members belong to the main database file alone.
CaptureFile* owned_main_file(sqlite3_file* file) {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr ||
      kind_of(*capture_file) != CaptureFileKind::MainDatabase) {
    return nullptr;
  }
  return capture_file;
}

int record_failure(VfsContext& context, QuillmereRuntimeError error) {
  context.non_read_failure = true;
  context.fail_read(std::move(error));
  return SQLITE_IOERR;
}

int record_violation(VfsContext& context, std::string_view message) {
  return record_failure(context,
                        QuillmereRuntimeError(ErrorKind::ContractViolation, std::string(message)));
}

// Runs one call into the capture or the coordinator. A failure is recorded and answered with
// SQLITE_IOERR; failed reads and size queries, and writes refused for capacity, keep
// `failed_only_reading` true.
template <typename Call>
int invoke_classified(VfsContext& context, bool read_or_size, Call&& call) {
  try {
    Status status = call();
    if (status) return SQLITE_OK;
    QuillmereRuntimeError error = std::move(status).error();
    if (!read_or_size && error.kind() != ErrorKind::WriteCapacityExceeded) {
      context.non_read_failure = true;
    }
    context.fail_read(std::move(error));
    return SQLITE_IOERR;
  } catch (...) {
    return record_failure(
        context, QuillmereRuntimeError(ErrorKind::InternalFailure, "SQLite VFS callback panicked"));
  }
}

bool names_equal(std::string_view path, const char* name) {
  return name != nullptr && std::string_view(name) == path;
}

// ---- io methods ----------------------------------------------------------------------------------

int file_close(sqlite3_file* file) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (inner == nullptr) return SQLITE_OK;
  const int closed = inner->pMethods != nullptr && inner->pMethods->xClose != nullptr
                         ? inner->pMethods->xClose(inner)
                         : SQLITE_IOERR;
  int detached = SQLITE_OK;
  if (kind_of(*capture_file) == CaptureFileKind::MainDatabase) {
    // A connection closing its main file gives up its WAL-index locks and regions.
    VfsContext& context = *capture_file->vfs_context;
    detached = invoke_classified(context, false,
                                 [&] { return context.coordinator->unmap(capture_file); });
  }
  sqlite3_free(inner);
  capture_file->inner = nullptr;
  capture_file->base.pMethods = nullptr;
  return closed != SQLITE_OK ? closed : detached;
}

int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (kind_of(*capture_file) == CaptureFileKind::Passthrough) {
    if (inner->pMethods->xRead == nullptr) return SQLITE_IOERR;
    return inner->pMethods->xRead(inner, buffer, amount, offset);
  }
  VfsContext& context = *capture_file->vfs_context;
  if (amount < 0 || offset < 0 || (buffer == nullptr && amount != 0)) {
    return record_violation(context, "SQLite issued an invalid file read");
  }
  const bool main = kind_of(*capture_file) == CaptureFileKind::MainDatabase;
  return invoke_classified(context, true, [&]() -> Status {
    const auto length = static_cast<std::uint64_t>(amount);
    const auto at = static_cast<std::uint64_t>(offset);
    auto bytes = main ? context.capture->main_read(at, length) : context.capture->wal_read(at, length);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (bytes->size() != length) {
      return fail(ErrorKind::InternalFailure, "capture returned the wrong read length");
    }
    if (length != 0) std::memcpy(buffer, bytes->data(), length);
    return {};
  });
}

int file_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (kind_of(*capture_file) == CaptureFileKind::Passthrough) {
    if (inner->pMethods->xWrite == nullptr) return SQLITE_IOERR;
    return inner->pMethods->xWrite(inner, buffer, amount, offset);
  }
  VfsContext& context = *capture_file->vfs_context;
  if (amount < 0 || offset < 0 || (buffer == nullptr && amount != 0)) {
    return record_violation(context, "SQLite issued an invalid file write");
  }
  const bool main = kind_of(*capture_file) == CaptureFileKind::MainDatabase;
  return invoke_classified(context, false, [&]() -> Status {
    std::span<const std::uint8_t> bytes;
    if (amount != 0) {
      bytes = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer),
                                            static_cast<std::size_t>(amount));
    }
    const auto at = static_cast<std::uint64_t>(offset);
    return main ? context.capture->main_write(at, bytes) : context.capture->wal_write(at, bytes);
  });
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (kind_of(*capture_file) == CaptureFileKind::Passthrough) {
    if (inner->pMethods->xTruncate == nullptr) return SQLITE_IOERR;
    return inner->pMethods->xTruncate(inner, size);
  }
  VfsContext& context = *capture_file->vfs_context;
  if (size < 0) return record_violation(context, "SQLite issued a negative file truncate");
  const bool main = kind_of(*capture_file) == CaptureFileKind::MainDatabase;
  return invoke_classified(context, false, [&]() -> Status {
    const auto target = static_cast<std::uint64_t>(size);
    return main ? context.capture->main_truncate(target) : context.capture->wal_truncate(target);
  });
}

int file_sync(sqlite3_file* file, int flags) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (kind_of(*capture_file) == CaptureFileKind::Passthrough) {
    if (inner->pMethods->xSync == nullptr) return SQLITE_IOERR;
    return inner->pMethods->xSync(inner, flags);
  }
  VfsContext& context = *capture_file->vfs_context;
  if (kind_of(*capture_file) == CaptureFileKind::Wal) {
    // The commit point of the capture.
    return invoke_classified(context, false, [&] { return context.capture->wal_sync(); });
  }
  // Only a checkpoint syncs the main file.
  return invoke_classified(context, false, [&]() -> Status {
    QM_TRY_STATUS(context.capture->require_checkpoint());
    return context.capture->count_checkpoint_sync();
  });
}

int file_size(sqlite3_file* file, sqlite3_int64* out) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr || out == nullptr) {
    return SQLITE_IOERR;
  }
  sqlite3_file* inner = capture_file->inner;
  if (kind_of(*capture_file) == CaptureFileKind::Passthrough) {
    if (inner->pMethods->xFileSize == nullptr) return SQLITE_IOERR;
    return inner->pMethods->xFileSize(inner, out);
  }
  VfsContext& context = *capture_file->vfs_context;
  const bool main = kind_of(*capture_file) == CaptureFileKind::MainDatabase;
  return invoke_classified(context, true, [&]() -> Status {
    auto size = main ? context.capture->main_file_size() : context.capture->wal_file_size();
    if (!size) return std::unexpected(std::move(size).error());
    if (*size > static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())) {
      return fail(ErrorKind::ContractViolation, "SQLite file size exceeds int64");
    }
    *out = static_cast<sqlite3_int64>(*size);
    return {};
  });
}

// File locks and file controls belong to the placeholder files of the default VFS.
int file_lock(sqlite3_file* file, int level) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (inner->pMethods->xLock == nullptr) return SQLITE_IOERR;
  return inner->pMethods->xLock(inner, level);
}

int file_unlock(sqlite3_file* file, int level) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (inner->pMethods->xUnlock == nullptr) return SQLITE_IOERR;
  return inner->pMethods->xUnlock(inner, level);
}

int file_reserved(sqlite3_file* file, int* out) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (inner->pMethods->xCheckReservedLock == nullptr) return SQLITE_IOERR;
  return inner->pMethods->xCheckReservedLock(inner, out);
}

int file_control(sqlite3_file* file, int operation, void* argument) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (inner->pMethods->xFileControl == nullptr) return SQLITE_IOERR;
  return inner->pMethods->xFileControl(inner, operation, argument);
}

int file_sector_size(sqlite3_file* file) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return 0;
  if (kind_of(*capture_file) != CaptureFileKind::Passthrough) return kManagedSectorSize;
  sqlite3_file* inner = capture_file->inner;
  if (inner->pMethods->xSectorSize == nullptr) return kManagedSectorSize;
  return inner->pMethods->xSectorSize(inner);
}

int file_characteristics(sqlite3_file* file) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return 0;
  if (kind_of(*capture_file) != CaptureFileKind::Passthrough) {
    // Also keeps SQLite from padding WAL commits to a sector boundary.
    return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
  }
  sqlite3_file* inner = capture_file->inner;
  if (inner->pMethods->xDeviceCharacteristics == nullptr) return 0;
  return inner->pMethods->xDeviceCharacteristics(inner);
}

int file_shm_map(sqlite3_file* file, int region, int size, int extend,
                 void volatile** out) noexcept {
  CaptureFile* capture_file = owned_main_file(file);
  if (capture_file == nullptr || out == nullptr) return SQLITE_IOERR;
  *out = nullptr;
  VfsContext& context = *capture_file->vfs_context;
  return invoke_classified(context, false, [&]() -> Status {
    auto address = context.coordinator->map(capture_file, region, size, extend != 0);
    if (!address) return std::unexpected(std::move(address).error());
    *out = *address;
    return {};
  });
}

int file_shm_lock(sqlite3_file* file, int offset, int count, int flags) noexcept {
  CaptureFile* capture_file = owned_main_file(file);
  if (capture_file == nullptr) return SQLITE_IOERR;
  if (offset < 0 || count <= 0) return SQLITE_IOERR;
  VfsContext& context = *capture_file->vfs_context;
  bool granted = false;
  const int answered = invoke_classified(context, false, [&]() -> Status {
    auto locked = context.coordinator->lock(capture_file, offset, count, flags);
    if (!locked) return std::unexpected(std::move(locked).error());
    granted = *locked;
    return {};
  });
  if (answered != SQLITE_OK) return answered;
  // Never queued or retried here: SQLite's busy handling decides what follows.
  return granted ? SQLITE_OK : SQLITE_BUSY;
}

void file_shm_barrier(sqlite3_file* file) noexcept {
  if (owned_main_file(file) == nullptr) return;
  // A full hardware barrier, as SQLite's own VFS issues; unlike a standalone C++ fence it is also
  // accepted by ThreadSanitizer builds.
  __sync_synchronize();
}

int file_shm_unmap(sqlite3_file* file, int /*delete_flag*/) noexcept {
  // The regions go when the session's last attached file detaches, whatever SQLite asks.
  CaptureFile* capture_file = owned_main_file(file);
  if (capture_file == nullptr) return SQLITE_IOERR;
  VfsContext& context = *capture_file->vfs_context;
  return invoke_classified(context, false,
                           [&] { return context.coordinator->unmap(capture_file); });
}

const sqlite3_io_methods kIoMethods = {
    2,  // iVersion: shared memory, but no memory mapping
    file_close,    file_read,        file_write,           file_truncate,
    file_sync,     file_size,        file_lock,            file_unlock,
    file_reserved, file_control,     file_sector_size,     file_characteristics,
    file_shm_map,  file_shm_lock,    file_shm_barrier,     file_shm_unmap,
    nullptr,       nullptr,
};

// ---- VFS members ---------------------------------------------------------------------------------

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags) noexcept {
  if (file == nullptr) return SQLITE_CANTOPEN;
  auto* capture_file = reinterpret_cast<CaptureFile*>(file);
  // SQLite calls xClose only on a file whose methods are set.
  capture_file->base.pMethods = nullptr;
  VfsContext* context = owned_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  try {
    if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) {
      return record_violation(*context, "rollback journal opened under the WAL capture profile");
    }
    sqlite3_vfs* inner_vfs = context->inner_vfs;
    auto* inner = static_cast<sqlite3_file*>(
        sqlite3_malloc64(static_cast<sqlite3_uint64>(inner_vfs->szOsFile)));
    if (inner == nullptr) return SQLITE_IOERR;
    std::memset(inner, 0, static_cast<std::size_t>(inner_vfs->szOsFile));
    if (inner_vfs->xOpen == nullptr) {
      sqlite3_free(inner);
      return SQLITE_CANTOPEN;
    }
    const int opened = inner_vfs->xOpen(inner_vfs, name, inner, flags, out_flags);
    if (opened != SQLITE_OK) {
      sqlite3_free(inner);
      return opened;
    }
    if (inner->pMethods == nullptr) {
      sqlite3_free(inner);
      return record_failure(*context,
                            QuillmereRuntimeError(ErrorKind::InternalFailure,
                                                  "default SQLite VFS opened a file without methods"));
    }
    CaptureFileKind kind = CaptureFileKind::Passthrough;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
      kind = CaptureFileKind::MainDatabase;
      // A pinned revision is read-only whatever SQLite asked for.
      if (out_flags != nullptr && context->capture->exact_revision()) {
        *out_flags = (*out_flags & ~7) | SQLITE_OPEN_READONLY;
      }
    } else if ((flags & SQLITE_OPEN_WAL) != 0) {
      kind = CaptureFileKind::Wal;
    }
    capture_file->inner = inner;
    capture_file->vfs_context = context;
    capture_file->kind = static_cast<std::int32_t>(kind);
    capture_file->base.pMethods = &kIoMethods;
    return SQLITE_OK;
  } catch (...) {
    return record_failure(
        *context, QuillmereRuntimeError(ErrorKind::InternalFailure, "SQLite VFS callback panicked"));
  }
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr || name == nullptr) return SQLITE_IOERR;
  if (names_equal(context->main_path, name)) {
    return record_violation(*context, "SQLite attempted to delete the managed main database");
  }
  if (names_equal(context->wal_path, name)) {
    const int emptied = invoke_classified(*context, false, [&]() -> Status {
      if (!context->wal_empty()) QM_TRY_STATUS(context->capture->wal_delete());
      return context->clear_shm();
    });
    if (emptied != SQLITE_OK) return emptied;
  } else if (names_equal(context->shm_path, name)) {
    const int cleared = invoke_classified(*context, false, [&] { return context->clear_shm(); });
    if (cleared != SQLITE_OK) return cleared;
  }
  sqlite3_vfs* inner_vfs = context->inner_vfs;
  if (inner_vfs->xDelete == nullptr) return SQLITE_IOERR;
  return inner_vfs->xDelete(inner_vfs, name, sync_dir);
}

int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr || name == nullptr || out == nullptr) return SQLITE_IOERR;
  if (names_equal(context->main_path, name)) {
    *out = 1;
    return SQLITE_OK;
  }
  if (names_equal(context->wal_path, name)) {
    return invoke_classified(*context, false, [&]() -> Status {
      *out = context->wal_empty() ? 0 : 1;
      return {};
    });
  }
  if (names_equal(context->shm_path, name)) {
    return invoke_classified(*context, false, [&]() -> Status {
      auto regions = context->coordinator->has_regions();
      if (!regions) return std::unexpected(std::move(regions).error());
      *out = *regions ? 1 : 0;
      return {};
    });
  }
  sqlite3_vfs* inner_vfs = context->inner_vfs;
  if (inner_vfs->xAccess == nullptr) return SQLITE_IOERR;
  return inner_vfs->xAccess(inner_vfs, name, flags, out);
}

int vfs_full_path(sqlite3_vfs* vfs, const char* name, int size, char* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  sqlite3_vfs* inner_vfs = context->inner_vfs;
  if (inner_vfs->xFullPathname == nullptr) return SQLITE_IOERR;
  return inner_vfs->xFullPathname(inner_vfs, name, size, out);
}

void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xDlOpen == nullptr) return nullptr;
  return context->inner_vfs->xDlOpen(context->inner_vfs, name);
}

void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xDlError == nullptr) return;
  context->inner_vfs->xDlError(context->inner_vfs, size, out);
}

void (*vfs_dl_sym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xDlSym == nullptr) return nullptr;
  return context->inner_vfs->xDlSym(context->inner_vfs, library, symbol);
}

void vfs_dl_close(sqlite3_vfs* vfs, void* library) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xDlClose == nullptr) return;
  context->inner_vfs->xDlClose(context->inner_vfs, library);
}

int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xRandomness == nullptr) return 0;
  return context->inner_vfs->xRandomness(context->inner_vfs, size, out);
}

int vfs_sleep(sqlite3_vfs* vfs, int microseconds) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xSleep == nullptr) return 0;
  return context->inner_vfs->xSleep(context->inner_vfs, microseconds);
}

int vfs_current_time(sqlite3_vfs* vfs, double* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr || out == nullptr || context->inner_vfs->xCurrentTime == nullptr) {
    return SQLITE_IOERR;
  }
  return context->inner_vfs->xCurrentTime(context->inner_vfs, out);
}

int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  if (context->inner_vfs->xGetLastError == nullptr) return 0;
  return context->inner_vfs->xGetLastError(context->inner_vfs, size, out);
}

}  // namespace

// ---- Registration --------------------------------------------------------------------------------

RegisteredWalVfs::RegisteredWalVfs(std::unique_ptr<VfsContext> context,
                                   std::unique_ptr<sqlite3_vfs> record)
    : context_(std::move(context)), record_(std::move(record)) {}

RegisteredWalVfs::RegisteredWalVfs(RegisteredWalVfs&& other) noexcept
    : context_(std::move(other.context_)),
      record_(std::move(other.record_)),
      unregistered_(other.unregistered_) {}

Result<RegisteredWalVfs> RegisteredWalVfs::register_shared(
    std::unique_ptr<WalCapture> capture, std::string_view database_name,
    std::shared_ptr<WalIndexCoordinator> coordinator) {
  if (database_name.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::ContractViolation, "SQLite database name contains an embedded NUL byte");
  }
  const std::string name_text(database_name);
  sqlite3_vfs* inner_vfs = sqlite3_vfs_find(nullptr);
  if (inner_vfs == nullptr) return fail(ErrorKind::InternalFailure, "SQLite has no default VFS");
  if (inner_vfs->szOsFile <= 0) {
    return fail(ErrorKind::InternalFailure, "default SQLite VFS has an invalid file size");
  }
  if (inner_vfs->mxPathname < 0) {
    return fail(ErrorKind::InternalFailure, "default SQLite VFS has an invalid path limit");
  }
  if (inner_vfs->mxPathname == INT_MAX) {
    return fail(ErrorKind::InternalFailure, "default SQLite VFS path limit is too large");
  }

  const int path_limit = inner_vfs->mxPathname + 1;
  std::vector<char> resolved(static_cast<std::size_t>(path_limit), '\0');
  const int resolution =
      inner_vfs->xFullPathname != nullptr
          ? inner_vfs->xFullPathname(inner_vfs, name_text.c_str(), path_limit, resolved.data())
          : SQLITE_ERROR;
  if (resolution != SQLITE_OK && resolution != SQLITE_OK_SYMLINK) {
    return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}",
                "resolve managed database path", resolution);
  }

  auto context = std::make_unique<VfsContext>();
  context->capture = std::move(capture);
  context->main_path = std::string(resolved.data(), strnlen(resolved.data(), resolved.size()));
  context->wal_path = context->main_path + "-wal";
  context->shm_path = context->main_path + "-shm";
  context->owner_thread = std::this_thread::get_id();
  context->coordinator = std::move(coordinator);
  context->inner_vfs = inner_vfs;

  const std::uint64_t number = vfs_sequence.fetch_add(1);
  context->name = fmt::format("quillmere_runtime-wal-{}", number);
  if (context->name.find('\0') != std::string::npos) {
    return fail(ErrorKind::InternalFailure, "generated SQLite VFS name is invalid");
  }

  auto record = std::make_unique<sqlite3_vfs>();
  *record = sqlite3_vfs{};
  record->iVersion = 1;
  record->szOsFile = static_cast<int>(sizeof(CaptureFile));
  record->mxPathname = inner_vfs->mxPathname;
  record->zName = context->name.c_str();
  record->pAppData = context.get();
  record->xOpen = vfs_open;
  record->xDelete = vfs_delete;
  record->xAccess = vfs_access;
  record->xFullPathname = vfs_full_path;
  record->xDlOpen = vfs_dl_open;
  record->xDlError = vfs_dl_error;
  record->xDlSym = vfs_dl_sym;
  record->xDlClose = vfs_dl_close;
  record->xRandomness = vfs_randomness;
  record->xSleep = vfs_sleep;
  record->xCurrentTime = vfs_current_time;
  record->xGetLastError = vfs_last_error;
  const int registered = sqlite3_vfs_register(record.get(), 0);
  if (registered != SQLITE_OK) {
    return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}", "register WAL VFS",
                registered);
  }
  return RegisteredWalVfs(std::move(context), std::move(record));
}

RegisteredWalVfs::~RegisteredWalVfs() {
  if (context_ == nullptr) return;
  (void)close();
  if (!unregistered_) {
    // SQLite still lists the record, which points at the context and its name.
    (void)context_.release();
    (void)record_.release();
  }
}

VfsContext& RegisteredWalVfs::context() const {
  if (context_ == nullptr) throw std::logic_error("registered WAL VFS retains its context");
  return *context_;
}

const char* RegisteredWalVfs::name() const { return context().name.c_str(); }

Status RegisteredWalVfs::close() {
  if (unregistered_) return {};
  VfsContext& vfs_context = context();
  const int unregistered = sqlite3_vfs_unregister(record_.get());
  if (unregistered != SQLITE_OK) {
    return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}", "unregister WAL VFS",
                unregistered);
  }
  record_.reset();
  unregistered_ = true;
  Status cleared = vfs_context.clear_shm();
  Status closed = vfs_context.capture->close();
  if (!cleared) return cleared;
  return closed;
}

WalCapture& RegisteredWalVfs::capture() { return *context().capture; }
const WalCapture& RegisteredWalVfs::capture() const { return *context().capture; }

std::optional<QuillmereRuntimeError> RegisteredWalVfs::take_error() {
  VfsContext& vfs_context = context();
  vfs_context.non_read_failure = false;
  return std::exchange(vfs_context.recorded_error, std::nullopt);
}

void RegisteredWalVfs::clear_error() {
  VfsContext& vfs_context = context();
  vfs_context.recorded_error.reset();
  vfs_context.non_read_failure = false;
}

bool RegisteredWalVfs::rollback_only() const { return context().capture->status().rollback_only; }

bool RegisteredWalVfs::failed_only_reading() const {
  const VfsContext& vfs_context = context();
  return vfs_context.recorded_error.has_value() && !vfs_context.non_read_failure;
}

bool RegisteredWalVfs::prefetch_active() const { return context().capture->prefetch_active(); }

Status RegisteredWalVfs::begin_prefetch_statement(StatementHint hint) {
  return context().capture->begin_prefetch_statement(std::move(hint));
}

Status RegisteredWalVfs::end_prefetch_statement(bool statement_wrote) {
  return context().capture->end_prefetch_statement(statement_wrote);
}

}  // namespace quillmere
