/*
 * Forwards SQLite's file and file-system callbacks either to a capture or to the platform's
 * default VFS, and registers the record through which SQLite reaches them. Opening a file tags it
 * with a kind and keeps the default VFS's own file beside it; reads, writes, truncates, syncs and
 * size queries then branch on that tag, while locks and file controls go to the inner file
 * whatever the kind. Deletes and existence checks choose by name instead, so the paths computed at
 * registration must equal, byte for byte, those SQLite passes later. Failures inside the capture
 * become state on the shared context, which the owner thread takes or clears through the
 * registered shim.
 */
#include "capture_vfs.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere::capture_vfs {

// Reached for failed reads and, through `record_failure` and `invoke_classified`, for the other
// recorded failures too. A bracket is marked only while the capture is open and active, so an
// error outside a bracket is just kept. The result of the marking is dropped, since the caller's
// error is the one to report.
void CaptureVfsContext::fail_read(QuillmereRuntimeError error) {
  CaptureBracket& capture = capture_bracket();
  if (!capture.closed() && capture.active()) (void)capture.mark_rollback_only();
  if (!recorded_error) recorded_error = std::move(error);
}

// Resets the flag together with the error, so the next failure is classified afresh. The exchange
// leaves the optional empty; a plain move would leave it engaged with a moved-from error, which
// would then block `fail_read` from keeping a later one.
std::optional<QuillmereRuntimeError> CaptureVfsContext::take_error() {
  non_read_failure = false;
  return std::exchange(recorded_error, std::nullopt);
}

void CaptureVfsContext::clear_error() {
  recorded_error.reset();
  non_read_failure = false;
}

// The flag is sticky while the error is first-wins, so both are needed. If a read fails and then a
// sync fails, `recorded_error` still holds the read's error, but the sync has set
// `non_read_failure` and the answer is false.
bool CaptureVfsContext::failed_only_reading() const {
  return recorded_error.has_value() && !non_read_failure;
}

// A null result covers a missing record, a record without a context and a call from a foreign
// thread alike; the callbacks answer all three with their refusal value and record nothing.
CaptureVfsContext* owned_context(sqlite3_vfs* vfs) {
  if (vfs == nullptr || vfs->pAppData == nullptr) return nullptr;
  auto* context = static_cast<CaptureVfsContext*>(vfs->pAppData);
  if (context->owner_thread != std::this_thread::get_id()) return nullptr;
  return context;
}

// The cast holds because `base` is the first member of `CaptureFile` and the record's `szOsFile`
// makes SQLite allocate room for the whole struct. The thread is compared before a caller looks at
// `inner` or `kind`.
CaptureFile* owned_file(sqlite3_file* file) {
  if (file == nullptr) return nullptr;
  auto* capture_file = reinterpret_cast<CaptureFile*>(file);
  CaptureVfsContext* context = capture_file->vfs_context;
  if (context == nullptr || context->owner_thread != std::this_thread::get_id()) return nullptr;
  return capture_file;
}

CaptureFile* owned_main_file(sqlite3_file* file) {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || kind_of(*capture_file) != CaptureFileKind::MainDatabase) {
    return nullptr;
  }
  return capture_file;
}

// Sets the flag unconditionally, so an error recorded here makes `failed_only_reading` false even
// when it arose in a read: a read with a negative offset, for example, counts as a broken contract
// and not as a failed read.
int record_failure(CaptureVfsContext& context, QuillmereRuntimeError error) {
  context.non_read_failure = true;
  context.fail_read(std::move(error));
  return SQLITE_IOERR;
}

int record_violation(CaptureVfsContext& context, std::string_view message) {
  return record_failure(context,
                        QuillmereRuntimeError(ErrorKind::ContractViolation, std::string(message)));
}

// A short result is an error and is not padded with zeros: 100 bytes for a 4096-byte buffer fail,
// and the buffer stays untouched.
Status copy_managed_read(Result<std::vector<std::uint8_t>> bytes, std::span<std::uint8_t> into) {
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (bytes->size() != into.size()) {
    return fail(ErrorKind::InternalFailure, "capture returned the wrong read length");
  }
  // An empty span may carry a null pointer, which `memcpy` must not be given even for zero bytes.
  if (!into.empty()) std::memcpy(into.data(), bytes->data(), into.size());
  return {};
}

namespace {

// Reported for managed files, and also for a passthrough file whose default VFS offers no sector
// size method.
constexpr int kManagedSectorSize = 4096;

// Compares bytes without normalizing, so a relative or differently spelled path to the same file
// does not match. A null name matches nothing.
bool names_equal(std::string_view path, const char* name) {
  return name != nullptr && std::string_view(name) == path;
}

// ---- io methods ---------------------------------------------------------------------------------

int file_close(sqlite3_file* file) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  // The inner pointer is cleared at the end of a close, so closing the same file again succeeds
  // without a second detach or free.
  if (inner == nullptr) return SQLITE_OK;
  const int closed = inner->pMethods != nullptr && inner->pMethods->xClose != nullptr
                         ? inner->pMethods->xClose(inner)
                         : SQLITE_IOERR;
  // The detach runs even when the inner close failed, so the capture does not keep counting on a
  // main file that is going away.
  int detached = SQLITE_OK;
  if (kind_of(*capture_file) == CaptureFileKind::MainDatabase) {
    CaptureVfsContext& context = *capture_file->vfs_context;
    detached = invoke_classified(context, false,
                                 [&] { return context.detach_main_file(*capture_file); });
  }
  // From here on the file is finished whatever the two results were: the inner allocation made in
  // `vfs_open` is returned to SQLite's allocator, and the null methods mark the file as not open.
  sqlite3_free(inner);
  capture_file->inner = nullptr;
  capture_file->base.pMethods = nullptr;
  // The inner close's code wins when both fail. The detach error is not lost, as
  // `invoke_classified` has already recorded it in the context.
  return closed != SQLITE_OK ? closed : detached;
}

int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  const CaptureFileKind kind = kind_of(*capture_file);
  // Passthrough calls hand over the arguments unchecked and return the inner code as it is,
  // recording nothing in the context.
  if (kind == CaptureFileKind::Passthrough) {
    if (inner->pMethods->xRead == nullptr) return SQLITE_IOERR;
    return inner->pMethods->xRead(inner, buffer, amount, offset);
  }
  CaptureVfsContext& context = *capture_file->vfs_context;
  // Must come before the casts below: an offset of -1 would turn into 18446744073709551615 and
  // reach the capture as a valid-looking position. A null buffer is accepted for a zero-length
  // read.
  if (amount < 0 || offset < 0 || (buffer == nullptr && amount != 0)) {
    return record_violation(context, "SQLite issued an invalid file read");
  }
  // The `true` classes a failure as a read, so the owner thread can still see
  // `failed_only_reading` as true afterwards.
  return invoke_classified(context, true, [&]() -> Status {
    const std::span<std::uint8_t> into(static_cast<std::uint8_t*>(buffer),
                                       static_cast<std::size_t>(amount));
    return context.read_managed(kind, static_cast<std::uint64_t>(offset), into);
  });
}

int file_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  const CaptureFileKind kind = kind_of(*capture_file);
  if (kind == CaptureFileKind::Passthrough) {
    if (inner->pMethods->xWrite == nullptr) return SQLITE_IOERR;
    return inner->pMethods->xWrite(inner, buffer, amount, offset);
  }
  CaptureVfsContext& context = *capture_file->vfs_context;
  if (amount < 0 || offset < 0 || (buffer == nullptr && amount != 0)) {
    return record_violation(context, "SQLite issued an invalid file write");
  }
  // With `false`, a failure sets `non_read_failure` unless its kind is `WriteCapacityExceeded`,
  // the one write error that leaves the flag alone.
  return invoke_classified(context, false, [&]() -> Status {
    std::span<const std::uint8_t> bytes;
    // For a zero-length write the span stays empty and the buffer pointer is not used; the capture
    // is still called, with the offset and no bytes.
    if (amount != 0) {
      bytes = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer),
                                            static_cast<std::size_t>(amount));
    }
    return context.write_managed(kind, static_cast<std::uint64_t>(offset), bytes);
  });
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  const CaptureFileKind kind = kind_of(*capture_file);
  if (kind == CaptureFileKind::Passthrough) {
    if (inner->pMethods->xTruncate == nullptr) return SQLITE_IOERR;
    return inner->pMethods->xTruncate(inner, size);
  }
  CaptureVfsContext& context = *capture_file->vfs_context;
  // Checked before the cast to unsigned, which would turn a negative size into a huge one and make
  // a shrink look like a growth.
  if (size < 0) return record_violation(context, "SQLite issued a negative file truncate");
  return invoke_classified(context, false, [&] {
    return context.truncate_managed(kind, static_cast<std::uint64_t>(size));
  });
}

int file_sync(sqlite3_file* file, int flags) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  const CaptureFileKind kind = kind_of(*capture_file);
  if (kind == CaptureFileKind::Passthrough) {
    if (inner->pMethods->xSync == nullptr) return SQLITE_IOERR;
    return inner->pMethods->xSync(inner, flags);
  }
  CaptureVfsContext& context = *capture_file->vfs_context;
  // SQLite's sync flags reach the inner file for passthrough files but are not handed to the
  // capture, so a managed sync does not tell normal from full.
  return invoke_classified(context, false, [&] { return context.sync_managed(kind); });
}

int file_size(sqlite3_file* file, sqlite3_int64* out) noexcept {
  CaptureFile* capture_file = owned_file(file);
  // A null `out` is refused here for every kind, without recording an error.
  if (capture_file == nullptr || capture_file->inner == nullptr || out == nullptr) {
    return SQLITE_IOERR;
  }
  sqlite3_file* inner = capture_file->inner;
  const CaptureFileKind kind = kind_of(*capture_file);
  if (kind == CaptureFileKind::Passthrough) {
    if (inner->pMethods->xFileSize == nullptr) return SQLITE_IOERR;
    return inner->pMethods->xFileSize(inner, out);
  }
  CaptureVfsContext& context = *capture_file->vfs_context;
  return invoke_classified(context, true, [&]() -> Status {
    auto size = context.size_managed(kind);
    if (!size) return std::unexpected(std::move(size).error());
    // The capture counts in unsigned 64 bits and SQLite in signed: 9223372036854775807 passes, one
    // more fails. Though its kind is `ContractViolation`, this failure goes through the size-query
    // path and leaves `non_read_failure` unset. `out` is written only after the check.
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
  // There is no branch on the kind here, so the inner files of managed databases are really locked
  // too. A missing method fails the call with an unrecorded SQLITE_IOERR.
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

// The operation and its argument go to the inner file untouched, even for a managed file; the
// capture is not told of them.
int file_control(sqlite3_file* file, int operation, void* argument) noexcept {
  CaptureFile* capture_file = owned_file(file);
  if (capture_file == nullptr || capture_file->inner == nullptr) return SQLITE_IOERR;
  sqlite3_file* inner = capture_file->inner;
  if (inner->pMethods->xFileControl == nullptr) return SQLITE_IOERR;
  return inner->pMethods->xFileControl(inner, operation, argument);
}

// A refused call gets 0 because this callback returns a size and has no error code to give.
// Managed files answer without asking the inner file, since their bytes do not go to that file's
// device.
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

void file_shm_barrier(sqlite3_file* file) noexcept {
  // The return type leaves no way to report a refusal, so a foreign thread or a file other than
  // the main database just gets no barrier.
  if (owned_main_file(file) == nullptr) return;
  // A full hardware barrier, as SQLite's own VFS issues; unlike a standalone C++ fence it is also
  // accepted by ThreadSanitizer builds.
  __sync_synchronize();
}

// ---- VFS members --------------------------------------------------------------------------------

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags) noexcept {
  // Tested first because the next statements write into the file.
  if (file == nullptr) return SQLITE_CANTOPEN;
  auto* capture_file = reinterpret_cast<CaptureFile*>(file);
  // SQLite calls xClose only on a file whose methods are set.
  capture_file->base.pMethods = nullptr;
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  try {
    const CaptureVfsProfile& profile = *context->profile;
    // Refused before anything is allocated or opened, so this exit has nothing to release. It is
    // recorded as a violation, which also dooms an active bracket.
    if ((flags & profile.refused_open_flag) != 0) {
      return record_violation(*context, profile.refused_open_message);
    }
    sqlite3_vfs* inner_vfs = context->inner_vfs;
    // The inner file has its own allocation, sized by the default VFS, since `CaptureFile` holds
    // only a pointer to it. It must come from SQLite's allocator, because each exit below and
    // `file_close` release it with `sqlite3_free`.
    auto* inner = static_cast<sqlite3_file*>(
        sqlite3_malloc64(static_cast<sqlite3_uint64>(inner_vfs->szOsFile)));
    if (inner == nullptr) return SQLITE_IOERR;
    // Zeroing makes the later test for null methods meaningful when the inner open leaves the
    // field untouched.
    std::memset(inner, 0, static_cast<std::size_t>(inner_vfs->szOsFile));
    if (inner_vfs->xOpen == nullptr) {
      sqlite3_free(inner);
      return SQLITE_CANTOPEN;
    }
    // The default VFS opens managed files as well; the result is the placeholder that serves locks
    // and file controls. Its error codes are returned unrecorded.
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
    // The main database flag is tested before the companion flag. For a pinned revision the low
    // three bits (read-only 1, read-write 2, create 4) are replaced in the reported flags: 6,
    // read-write with create, becomes 1, and higher bits stay. The inner file was already opened
    // with the flags SQLite asked for.
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
      kind = CaptureFileKind::MainDatabase;
      // A pinned revision is read-only whatever SQLite asked for.
      if (out_flags != nullptr && context->capture_bracket().exact_revision()) {
        *out_flags = (*out_flags & ~7) | SQLITE_OPEN_READONLY;
      }
    } else if ((flags & profile.companion_open_flag) != 0) {
      kind = CaptureFileKind::Companion;
    }
    // The fields are filled before the methods are set, because a file with methods counts as open
    // and its callbacks rely on all three.
    capture_file->inner = inner;
    capture_file->vfs_context = context;
    capture_file->kind = static_cast<std::int32_t>(kind);
    capture_file->base.pMethods = profile.io_methods;
    return SQLITE_OK;
  } catch (...) {
    // No exception may leave this function: it is `noexcept` and is called from C code. Whatever
    // was thrown is replaced by one generic recorded error.
    return record_failure(*context, QuillmereRuntimeError(ErrorKind::InternalFailure,
                                                          "SQLite VFS callback panicked"));
  }
}

// The default VFS deletes the placeholder on disk; the hooks let the capture act first. A hook's
// code other than SQLITE_OK stops the delete and is returned as it stands.
int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) noexcept {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr || name == nullptr) return SQLITE_IOERR;
  if (names_equal(context->main_path, name)) {
    return record_violation(*context, "SQLite attempted to delete the managed main database");
  }
  if (names_equal(context->companion_path, name)) {
    const int prepared = context->before_companion_delete();
    if (prepared != SQLITE_OK) return prepared;
  } else if (names_equal(context->shm_path, name)) {
    const int prepared = context->before_shm_delete();
    if (prepared != SQLITE_OK) return prepared;
  }
  sqlite3_vfs* inner_vfs = context->inner_vfs;
  if (inner_vfs->xDelete == nullptr) return SQLITE_IOERR;
  return inner_vfs->xDelete(inner_vfs, name, sync_dir);
}

// For the three managed names the capture side decides and the disk is not asked, and `flags` is
// ignored, so a query for read-write access gets the same answer as one for existence. The main
// database is reported as present even if its content is still empty.
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) noexcept {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr || name == nullptr || out == nullptr) return SQLITE_IOERR;
  if (names_equal(context->main_path, name)) {
    *out = 1;
    return SQLITE_OK;
  }
  if (names_equal(context->companion_path, name)) return context->companion_exists(out);
  if (names_equal(context->shm_path, name)) return context->shm_exists(out);
  sqlite3_vfs* inner_vfs = context->inner_vfs;
  if (inner_vfs->xAccess == nullptr) return SQLITE_IOERR;
  return inner_vfs->xAccess(inner_vfs, name, flags, out);
}

// Uses the same default VFS method that produced `main_path` at registration, which is why the
// names SQLite later passes can be compared byte for byte.
int vfs_full_path(sqlite3_vfs* vfs, const char* name, int size, char* out) noexcept {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  sqlite3_vfs* inner_vfs = context->inner_vfs;
  if (inner_vfs->xFullPathname == nullptr) return SQLITE_IOERR;
  return inner_vfs->xFullPathname(inner_vfs, name, size, out);
}

void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) noexcept {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xDlOpen == nullptr) return nullptr;
  return context->inner_vfs->xDlOpen(context->inner_vfs, name);
}

void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) noexcept {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xDlError == nullptr) return;
  context->inner_vfs->xDlError(context->inner_vfs, size, out);
}

// Declares a function that returns a pointer to a function, the shape `xDlSym` requires; null
// stands for a symbol not found as well as for a refused call.
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xDlSym == nullptr) return nullptr;
  return context->inner_vfs->xDlSym(context->inner_vfs, library, symbol);
}

void vfs_dl_close(sqlite3_vfs* vfs, void* library) noexcept {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xDlClose == nullptr) return;
  context->inner_vfs->xDlClose(context->inner_vfs, library);
}

// The return value is the number of bytes written, so 0 says that `out` was left alone.
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) noexcept {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xRandomness == nullptr) return 0;
  return context->inner_vfs->xRandomness(context->inner_vfs, size, out);
}

int vfs_sleep(sqlite3_vfs* vfs, int microseconds) noexcept {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr || context->inner_vfs->xSleep == nullptr) return 0;
  return context->inner_vfs->xSleep(context->inner_vfs, microseconds);
}

int vfs_current_time(sqlite3_vfs* vfs, double* out) noexcept {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr || out == nullptr || context->inner_vfs->xCurrentTime == nullptr) {
    return SQLITE_IOERR;
  }
  return context->inner_vfs->xCurrentTime(context->inner_vfs, out);
}

// A default VFS without this method yields 0, meaning no system error to report, whereas a refused
// call yields SQLITE_IOERR.
int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) noexcept {
  CaptureVfsContext* context = owned_context(vfs);
  if (context == nullptr) return SQLITE_IOERR;
  if (context->inner_vfs->xGetLastError == nullptr) return 0;
  return context->inner_vfs->xGetLastError(context->inner_vfs, size, out);
}

}  // namespace

sqlite3_io_methods io_methods_with(int (*shm_map)(sqlite3_file*, int, int, int, void volatile**),
                                   int (*shm_lock)(sqlite3_file*, int, int, int),
                                   int (*shm_unmap)(sqlite3_file*, int)) {
  // Value initialization leaves the members not assigned below null, among them the memory-mapping
  // ones that version 2 tells SQLite not to look at.
  sqlite3_io_methods methods{};
  methods.iVersion = 2;  // shared memory, but no memory mapping
  methods.xClose = file_close;
  methods.xRead = file_read;
  methods.xWrite = file_write;
  methods.xTruncate = file_truncate;
  methods.xSync = file_sync;
  methods.xFileSize = file_size;
  methods.xLock = file_lock;
  methods.xUnlock = file_unlock;
  methods.xCheckReservedLock = file_reserved;
  methods.xFileControl = file_control;
  methods.xSectorSize = file_sector_size;
  methods.xDeviceCharacteristics = file_characteristics;
  methods.xShmMap = shm_map;
  methods.xShmLock = shm_lock;
  methods.xShmBarrier = file_shm_barrier;
  methods.xShmUnmap = shm_unmap;
  return methods;
}

// ---- Registration -------------------------------------------------------------------------------

Result<CaptureVfsRegistration> CaptureVfsRegistration::register_context(
    std::unique_ptr<CaptureVfsContext> context, const CaptureVfsProfile& profile,
    std::string_view database_name) {
  // The name is passed on as a C string, which would end at the NUL: "a", NUL, "b" would silently
  // name the file "a".
  if (database_name.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::ContractViolation, "SQLite database name contains an embedded NUL byte");
  }
  const std::string name_text(database_name);
  sqlite3_vfs* inner_vfs = sqlite3_vfs_find(nullptr);
  if (inner_vfs == nullptr) return fail(ErrorKind::InternalFailure, "SQLite has no default VFS");
  // The size is later cast to unsigned for the allocation in `vfs_open`, where a negative value
  // would become enormous.
  if (inner_vfs->szOsFile <= 0) {
    return fail(ErrorKind::InternalFailure, "default SQLite VFS has an invalid file size");
  }
  if (inner_vfs->mxPathname < 0) {
    return fail(ErrorKind::InternalFailure, "default SQLite VFS has an invalid path limit");
  }
  // One is added below for the terminating NUL, and INT_MAX + 1 would overflow a signed int.
  if (inner_vfs->mxPathname == INT_MAX) {
    return fail(ErrorKind::InternalFailure, "default SQLite VFS path limit is too large");
  }

  const int path_limit = inner_vfs->mxPathname + 1;
  std::vector<char> resolved(static_cast<std::size_t>(path_limit), '\0');
  const int resolution =
      inner_vfs->xFullPathname != nullptr
          ? inner_vfs->xFullPathname(inner_vfs, name_text.c_str(), path_limit, resolved.data())
          : SQLITE_ERROR;
  // SQLITE_OK_SYMLINK also means success: the path was resolved through a symbolic link, and the
  // buffer holds the result.
  if (resolution != SQLITE_OK && resolution != SQLITE_OK_SYMLINK) {
    return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}",
                "resolve managed database path", resolution);
  }

  // The length is bounded by the buffer, so the copy stays inside it even if the default VFS wrote
  // no terminator. The other two paths build on this one: "/data/a.db" gives "/data/a.db-shm".
  context->main_path = std::string(resolved.data(), strnlen(resolved.data(), resolved.size()));
  context->companion_path = context->main_path + std::string(profile.companion_suffix);
  context->shm_path = context->main_path + "-shm";
  // Whichever thread registers becomes the owner, so the connection must be opened and used on
  // this same thread.
  context->owner_thread = std::this_thread::get_id();
  context->inner_vfs = inner_vfs;
  context->profile = &profile;

  // `fetch_add` returns the value before the increment, so a sequence at 5 yields the suffix 5 and
  // moves on to 6, even when two threads register at once.
  const std::uint64_t number = profile.sequence->fetch_add(1);
  context->name = fmt::format("{}{}", profile.name_prefix, number);
  // SQLite reads the name as a C string; a NUL from the prefix would cut off the number and with
  // it the uniqueness.
  if (context->name.find('\0') != std::string::npos) {
    return fail(ErrorKind::InternalFailure, "generated SQLite VFS name is invalid");
  }

  // Allocated on the heap because SQLite keeps the record's address, which must not change when
  // the registration object is moved.
  auto record = std::make_unique<sqlite3_vfs>();
  *record = sqlite3_vfs{};
  // Version 1 ends at `xGetLastError`; SQLite then takes the time from `xCurrentTime` and does not
  // look for the members of later versions.
  record->iVersion = 1;
  record->szOsFile = static_cast<int>(sizeof(CaptureFile));
  record->mxPathname = inner_vfs->mxPathname;
  // Points into the context's own string, so `name` must not be changed or freed while SQLite
  // lists the record. Moving the `unique_ptr` below leaves the context itself in place.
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
  // The 0 keeps the platform's VFS as the default, so only connections that ask for the generated
  // name come here.
  const int registered = sqlite3_vfs_register(record.get(), 0);
  if (registered != SQLITE_OK) {
    return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}",
                profile.register_operation, registered);
  }
  return CaptureVfsRegistration(std::move(context), std::move(record));
}

CaptureVfsRegistration::~CaptureVfsRegistration() {
  // A defaulted move copies `unregistered_` but empties `context_`, so the null test is what keeps
  // a moved-from object from acting here.
  if (context_ != nullptr && !unregistered_) {
    // SQLite still lists the record, which points at the context and its name.
    (void)context_.release();
    (void)record_.release();
  }
}

Status CaptureVfsRegistration::unregister() {
  if (unregistered_) return {};
  // The record is freed only after SQLite has let go of it. The context stays, so its recorded
  // error and name can still be read after unregistering.
  const int unregistered = sqlite3_vfs_unregister(record_.get());
  if (unregistered != SQLITE_OK) {
    return fail(ErrorKind::InternalFailure, "{} failed with SQLite code {}",
                context_->profile->unregister_operation, unregistered);
  }
  record_.reset();
  unregistered_ = true;
  return {};
}

// Tests for a moved-from shim only; after `unregister` the context is still there and this keeps
// working.
CaptureVfsContext& RegisteredCaptureVfs::base_context() const {
  if (registration_.context() == nullptr) throw std::logic_error(missing_context_);
  return *registration_.context();
}

// The pointer belongs to the context's string and stays valid when the shim is moved, but not once
// the context is destroyed.
const char* RegisteredCaptureVfs::name() const { return base_context().name.c_str(); }

std::optional<QuillmereRuntimeError> RegisteredCaptureVfs::take_error() {
  return base_context().take_error();
}

void RegisteredCaptureVfs::clear_error() { base_context().clear_error(); }

bool RegisteredCaptureVfs::failed_only_reading() const {
  return base_context().failed_only_reading();
}

void RegisteredCaptureVfs::attach_sparse_remote(SparseRemote remote) {
  CaptureVfsContext& context = base_context();
  // The capture holds a raw pointer to the remote, so it is cleared before the old remote is
  // destroyed, and the new address is handed over only when the new remote is in place. That
  // address is inside the heap-allocated context and survives a move of the shim.
  context.capture_bracket().set_sparse_remote(nullptr);
  context.sparse_remote.reset();
  context.sparse_remote.emplace(std::move(remote));
  context.capture_bracket().set_sparse_remote(&*context.sparse_remote);
}

// Const here covers only the shim: the returned pointer allows changes. It becomes invalid when
// another remote is attached.
SparseRemote* RegisteredCaptureVfs::sparse_remote() const {
  CaptureVfsContext& context = base_context();
  return context.sparse_remote ? &*context.sparse_remote : nullptr;
}

bool RegisteredCaptureVfs::rollback_only() const {
  return base_context().capture_bracket().rollback_only();
}

bool RegisteredCaptureVfs::prefetch_active() const {
  return base_context().capture_bracket().prefetch_active();
}

Status RegisteredCaptureVfs::begin_prefetch_statement(StatementHint hint) {
  return base_context().capture_bracket().begin_prefetch_statement(std::move(hint));
}

Status RegisteredCaptureVfs::end_prefetch_statement(bool statement_wrote) {
  return base_context().capture_bracket().end_prefetch_statement(statement_wrote);
}

void RegisteredCaptureVfs::hold_fetched_pages() {
  base_context().capture_bracket().hold_fetched_pages();
}

Status RegisteredCaptureVfs::install_fetched_pages() {
  return base_context().capture_bracket().install_fetched_pages();
}

Status RegisteredCaptureVfs::close_sparse_remote() const {
  // The qualification is needed because the member of the same name hides the free function.
  // Without an attached remote, null is passed on.
  return quillmere::close_sparse_remote(sparse_remote());
}

}  // namespace quillmere::capture_vfs
