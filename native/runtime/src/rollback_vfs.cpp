#include "rollback_vfs.hpp"

#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sqlite3.h"

namespace quillmere {

namespace rollback_vfs_detail {

enum class CaptureFileKind : std::int32_t { Passthrough = 0, MainDatabase = 1, Journal = 2 };

// One WAL-index region; its own allocation, so its address never moves while SQLite uses it.
struct ShmRegion {
  std::unique_ptr<std::uint8_t[]> bytes;
  int size = 0;
};

// SQLite's pAppData of the VFS. Touched only on the owner thread; `owner_thread` itself is fixed
// before registration, so the thread check may read it from anywhere.
struct VfsContext {
  std::unique_ptr<RollbackCapture> capture;
  std::string name;
  std::string main_path;
  std::string journal_path;
  std::string shm_path;
  std::optional<QuillmereRuntimeError> recorded_error;
  std::thread::id owner_thread;
  std::vector<ShmRegion> shm_regions;
  std::uint16_t shm_lock_mask = 0;
  sqlite3_vfs* inner_vfs = nullptr;
  // A failure other than a failed capture read or size query, or a write refused for capacity.
  bool non_read_failure = false;

  // Dooms the open bracket, then keeps the error unless an earlier one is kept.
  void fail_read(QuillmereRuntimeError error) {
    if (!capture->closed() && capture->active()) (void)capture->mark_rollback_only();
    if (!recorded_error) recorded_error = std::move(error);
  }

  void clear_shm() {
    shm_regions.clear();
    shm_lock_mask = 0;
  }
};

// SQLite allocates szOsFile bytes for this and hands them to xOpen.
struct CaptureFile {
  sqlite3_file base;  // first, as SQLite requires: the io methods, null while not open
  sqlite3_file* inner;
  VfsContext* vfs_context;
  std::int32_t kind;
};

}  // namespace rollback_vfs_detail

namespace {

using rollback_vfs_detail::CaptureFile;
using rollback_vfs_detail::CaptureFileKind;
using rollback_vfs_detail::ShmRegion;
using rollback_vfs_detail::VfsContext;

constexpr int kShmLockSlots = 8;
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

int record_failure(VfsContext& context, QuillmereRuntimeError error) {
  context.non_read_failure = true;
  context.fail_read(std::move(error));
  return SQLITE_IOERR;
}

int record_violation(VfsContext& context, std::string_view message) {
  return record_failure(context,
                        QuillmereRuntimeError(ErrorKind::ContractViolation, std::string(message)));
}

// Runs one call into the capture. A failure is recorded and answered with SQLITE_IOERR; failed
// reads and size queries, and writes refused for capacity, keep `failed_only_reading` true.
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

// ---- io methods
// ----------------------------------------------------------------------------------

int file_close(sqlite3_file* file) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (inner == nullptr) return SQLITE_OK;
  const int closed = inner->pMethods != nullptr && inner->pMethods->xClose != nullptr
                         ? inner->pMethods->xClose(inner)
                         : SQLITE_IOERR;
  sqlite3_free(inner);
  capture_file->inner = nullptr;
  capture_file->base.pMethods = nullptr;
  return closed;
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
    auto bytes =
        main ? context.capture->main_read(at, length) : context.capture->journal_read(at, length);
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
    return main ? context.capture->main_write(at, bytes)
                : context.capture->journal_write(at, bytes);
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
    return main ? context.capture->main_truncate(target)
                : context.capture->journal_truncate(target);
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
  const bool main = kind_of(*capture_file) == CaptureFileKind::MainDatabase;
  return invoke_classified(context, false, [&]() -> Status {
    return main ? context.capture->main_sync() : context.capture->journal_sync();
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
    auto size = main ? context.capture->main_file_size() : context.capture->journal_file_size();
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
    return SQLITE_IOCAP_POWERSAFE_OVERWRITE;
  }
  sqlite3_file* inner = capture_file->inner;
  if (inner->pMethods->xDeviceCharacteristics == nullptr) return 0;
  return inner->pMethods->xDeviceCharacteristics(inner);
}

// WAL-index members: only the main database has them, and one connection holds them privately.
CaptureFile* owned_main_file(sqlite3_file* file) {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || kind_of(*capture_file) != CaptureFileKind::MainDatabase) {
    return nullptr;
  }
  return capture_file;
}

int file_shm_map(sqlite3_file* file, int region, int size, int extend,
                 void volatile** out) noexcept {
  CaptureFile* capture_file = owned_main_file(file);
  if (capture_file == nullptr || out == nullptr) return SQLITE_IOERR;
  *out = nullptr;
  VfsContext& context = *capture_file->vfs_context;
  if (region < 0 || size < 1) {
    return record_violation(context, "SQLite requested an invalid WAL-index region");
  }
  return invoke_classified(context, false, [&]() -> Status {
    std::vector<ShmRegion>& regions = context.shm_regions;
    const auto wanted = static_cast<std::size_t>(region);
    if (wanted < regions.size()) {
      if (regions[wanted].size != size) {
        return fail(ErrorKind::ContractViolation, "SQLite changed the WAL-index region size");
      }
      *out = regions[wanted].bytes.get();
      return {};
    }
    if (extend == 0) return {};
    for (const ShmRegion& existing : regions) {
      if (existing.size != size) {
        return fail(ErrorKind::ContractViolation, "WAL-index regions have inconsistent sizes");
      }
    }
    while (regions.size() <= wanted) {
      regions.push_back(
          ShmRegion{std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size)), size});
    }
    *out = regions[wanted].bytes.get();
    return {};
  });
}

int file_shm_lock(sqlite3_file* file, int offset, int count, int flags) noexcept {
  CaptureFile* capture_file = owned_main_file(file);
  if (capture_file == nullptr) return SQLITE_IOERR;
  if (offset < 0 || count <= 0) return SQLITE_IOERR;
  const int action = flags & (SQLITE_SHM_UNLOCK | SQLITE_SHM_LOCK);
  const int mode = flags & (SQLITE_SHM_SHARED | SQLITE_SHM_EXCLUSIVE);
  if (offset > kShmLockSlots - count ||
      (action != SQLITE_SHM_UNLOCK && action != SQLITE_SHM_LOCK) ||
      (mode != SQLITE_SHM_SHARED && mode != SQLITE_SHM_EXCLUSIVE) || flags > 15) {
    return record_violation(*capture_file->vfs_context,
                            "SQLite requested an invalid WAL-index lock");
  }
  // One connection alone uses this memory, so every valid request is granted.
  const auto slots = static_cast<std::uint16_t>(((1u << count) - 1u) << offset);
  std::uint16_t& mask = capture_file->vfs_context->shm_lock_mask;
  mask = action == SQLITE_SHM_LOCK ? static_cast<std::uint16_t>(mask | slots)
                                   : static_cast<std::uint16_t>(mask & ~slots);
  return SQLITE_OK;
}

void file_shm_barrier(sqlite3_file* file) noexcept {
  if (owned_main_file(file) == nullptr) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

int file_shm_unmap(sqlite3_file* file, int /*delete_flag*/) noexcept {
  CaptureFile* capture_file = owned_main_file(file);
  if (capture_file == nullptr) return SQLITE_IOERR;
  capture_file->vfs_context->clear_shm();
  return SQLITE_OK;
}

const sqlite3_io_methods kIoMethods = {
    2,  // iVersion: shared memory, but no memory mapping
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_reserved,
    file_control,
    file_sector_size,
    file_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    nullptr,
    nullptr,
};

// ---- VFS members
// ---------------------------------------------------------------------------------

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags) noexcept {
  if (file == nullptr) return SQLITE_CANTOPEN;
  auto* capture_file = reinterpret_cast<CaptureFile*>(file);
  // SQLite calls xClose only on a file whose methods are set.
  capture_file->base.pMethods = nullptr;
  VfsContext* context = owned_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  try {
    if ((flags & SQLITE_OPEN_WAL) != 0) {
      return record_violation(*context, "WAL opened under the rollback capture profile");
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
      return record_failure(
          *context, QuillmereRuntimeError(ErrorKind::InternalFailure,
                                          "default SQLite VFS opened a file without methods"));
    }
    CaptureFileKind kind = CaptureFileKind::Passthrough;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
      kind = CaptureFileKind::MainDatabase;
      // A pinned revision is read-only whatever SQLite asked for.
      if (out_flags != nullptr && context->capture->exact_revision()) {
        *out_flags = (*out_flags & ~7) | SQLITE_OPEN_READONLY;
      }
    } else if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) {
      kind = CaptureFileKind::Journal;
    }
    capture_file->inner = inner;
    capture_file->vfs_context = context;
    capture_file->kind = static_cast<std::int32_t>(kind);
    capture_file->base.pMethods = &kIoMethods;
    return SQLITE_OK;
  } catch (...) {
    return record_failure(*context, QuillmereRuntimeError(ErrorKind::InternalFailure,
                                                          "SQLite VFS callback panicked"));
  }
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) noexcept {
  VfsContext* context = owned_context(vfs);
  if (context == nullptr || name == nullptr) return SQLITE_IOERR;
  if (names_equal(context->main_path, name)) {
    return record_violation(*context, "SQLite attempted to delete the managed main database");
  }
  if (names_equal(context->journal_path, name)) {
    // Deleting the journal inside a bracket is how SQLite commits in journal mode DELETE.
    RollbackCapture& capture = *context->capture;
    if (capture.active() || capture.journal_length() != 0) {
      const int invalidated =
          invoke_classified(*context, false, [&] { return capture.journal_delete(); });
      if (invalidated != SQLITE_OK) return invalidated;
    }
  } else if (names_equal(context->shm_path, name)) {
    context->clear_shm();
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
  if (names_equal(context->journal_path, name)) {
    *out = context->capture->journal_length() != 0 ? 1 : 0;
    return SQLITE_OK;
  }
  if (names_equal(context->shm_path, name)) {
    *out = context->shm_regions.empty() ? 0 : 1;
    return SQLITE_OK;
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

// ---- Registration
// --------------------------------------------------------------------------------

RegisteredRollbackVfs::RegisteredRollbackVfs(std::unique_ptr<VfsContext> context,
                                             std::unique_ptr<sqlite3_vfs> record)
    : context_(std::move(context)), record_(std::move(record)) {}

RegisteredRollbackVfs::RegisteredRollbackVfs(RegisteredRollbackVfs&& other) noexcept
    : context_(std::move(other.context_)),
      record_(std::move(other.record_)),
      unregistered_(other.unregistered_) {}

Result<RegisteredRollbackVfs> RegisteredRollbackVfs::register_vfs(
    std::unique_ptr<RollbackCapture> capture, std::string_view database_name) {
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
  context->journal_path = context->main_path + "-journal";
  context->shm_path = context->main_path + "-shm";
  context->owner_thread = std::this_thread::get_id();
  context->inner_vfs = inner_vfs;

  const std::uint64_t number = vfs_sequence.fetch_add(1);
  context->name = fmt::format("quillmere_runtime-rollback-{}", number);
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
    return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}",
                "register rollback VFS", registered);
  }
  return RegisteredRollbackVfs(std::move(context), std::move(record));
}

RegisteredRollbackVfs::~RegisteredRollbackVfs() {
  if (context_ == nullptr) return;
  (void)close();
  if (!unregistered_) {
    // SQLite still lists the record, which points at the context and its name.
    (void)context_.release();
    (void)record_.release();
  }
}

VfsContext& RegisteredRollbackVfs::context() const {
  if (context_ == nullptr) throw std::logic_error("registered rollback VFS retains its context");
  return *context_;
}

const char* RegisteredRollbackVfs::name() const { return context().name.c_str(); }

Status RegisteredRollbackVfs::close() {
  VfsContext& vfs_context = context();
  if (!unregistered_) {
    const int unregistered = sqlite3_vfs_unregister(record_.get());
    if (unregistered != SQLITE_OK) {
      return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}",
                  "unregister rollback VFS", unregistered);
    }
    record_.reset();
    unregistered_ = true;
  }
  vfs_context.clear_shm();
  return vfs_context.capture->close();
}

RollbackCapture& RegisteredRollbackVfs::capture() { return *context().capture; }
const RollbackCapture& RegisteredRollbackVfs::capture() const { return *context().capture; }

std::optional<QuillmereRuntimeError> RegisteredRollbackVfs::take_error() {
  VfsContext& vfs_context = context();
  vfs_context.non_read_failure = false;
  return std::exchange(vfs_context.recorded_error, std::nullopt);
}

void RegisteredRollbackVfs::clear_error() {
  VfsContext& vfs_context = context();
  vfs_context.recorded_error.reset();
  vfs_context.non_read_failure = false;
}

bool RegisteredRollbackVfs::rollback_only() const { return context().capture->rollback_only(); }

bool RegisteredRollbackVfs::failed_only_reading() const {
  const VfsContext& vfs_context = context();
  return vfs_context.recorded_error.has_value() && !vfs_context.non_read_failure;
}

Status RegisteredRollbackVfs::begin_prefetch_statement(StatementHint hint) {
  return context().capture->begin_prefetch_statement(std::move(hint));
}

Status RegisteredRollbackVfs::end_prefetch_statement(bool /*statement_wrote*/) {
  // Only a sparse remote ends a statement's access; a local capture holds none.
  (void)context();
  return {};
}

}  // namespace quillmere
