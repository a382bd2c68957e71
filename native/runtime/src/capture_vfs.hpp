// The machinery both capture file systems share: an SQLite VFS registered under a generated name
// (never the default) that wraps the platform's default VFS, routes the main database file and one
// second file (the WAL or the rollback journal, by profile) to a capture, and passes every other
// file, every file lock and every operating-system service unchanged to the default VFS. A
// profile module derives its context from `CaptureVfsContext`, answers its hooks, supplies the
// WAL-index members of its io methods table, and owns a `CaptureVfsRegistration`.
//
// A connection of a sparse database keeps its `SparseRemote` in the context: the capture passes
// every main-file page it reads from the branch through it, so that base pages the branch does not
// hold are fetched from the remote (sparse_remote.hpp).
//
// Ownership and threads: a registration belongs to the connection-owner thread that made it. Every
// callback first compares the calling thread with that owner and refuses any other without
// touching or recording anything, so the context and the capture need no lock of their own.
//
// Failures: SQLite sees a plain SQLITE_IOERR for every failure the shim records; the real error is
// kept (the first one since the last take or clear wins) and an open bracket of the capture becomes
// rollback-only. Codes of the default VFS pass through unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "capture_bracket.hpp"
#include "error.hpp"
#include "sparse_remote.hpp"
#include "sqlite3.h"

namespace quillmere::capture_vfs {

// Kind 2 is the profile's second managed file: the WAL or the rollback journal.
enum class CaptureFileKind : std::int32_t { Passthrough = 0, MainDatabase = 1, Companion = 2 };

class CaptureVfsContext;

// SQLite allocates szOsFile bytes for this and hands them to xOpen.
struct CaptureFile {
  sqlite3_file base;  // first, as SQLite requires: the io methods, null while not open
  sqlite3_file* inner;
  CaptureVfsContext* vfs_context;
  std::int32_t kind;
};

// What tells one profile's shim from the other's, apart from its hooks.
struct CaptureVfsProfile {
  std::string_view name_prefix;       // the generated name is this followed by a number
  std::string_view companion_suffix;  // appended to the main path to name the second file
  std::string_view register_operation;
  std::string_view unregister_operation;
  int companion_open_flag;  // the open flag that makes a file the second managed file
  int refused_open_flag;    // the open flag of the other profile's second file
  std::string_view refused_open_message;
  const sqlite3_io_methods* io_methods;
  std::atomic<std::uint64_t>* sequence;  // one per profile; numbers are never reused
};

// SQLite's pAppData of the VFS. Touched only on the owner thread; `owner_thread` itself is fixed
// before registration, so the thread check may read it from anywhere.
class CaptureVfsContext {
 public:
  virtual ~CaptureVfsContext() = default;

  std::string name;
  std::string main_path;
  std::string companion_path;
  std::string shm_path;
  std::optional<QuillmereRuntimeError> recorded_error;
  std::thread::id owner_thread;
  sqlite3_vfs* inner_vfs = nullptr;
  const CaptureVfsProfile* profile = nullptr;
  // A failure other than a failed capture read or size query, or a write refused for capacity.
  bool non_read_failure = false;
  // The connection's sparse remote; none for a local database. The capture reads main-file pages
  // through it, and it outlives the capture.
  std::optional<SparseRemote> sparse_remote;

  // Dooms the open bracket, then keeps the error unless an earlier one is kept.
  void fail_read(QuillmereRuntimeError error);
  std::optional<QuillmereRuntimeError> take_error();
  void clear_error();
  bool failed_only_reading() const;

  // The profile's capture.
  virtual CaptureBracket& capture_bracket() = 0;

  // The two managed files (`kind` is MainDatabase or Companion); offsets and sizes are checked.
  // A read fills SQLite's buffer `into` whole.
  virtual Status read_managed(CaptureFileKind kind, std::uint64_t offset,
                              std::span<std::uint8_t> into) = 0;
  virtual Status write_managed(CaptureFileKind kind, std::uint64_t offset,
                               std::span<const std::uint8_t> bytes) = 0;
  virtual Status truncate_managed(CaptureFileKind kind, std::uint64_t size) = 0;
  virtual Status sync_managed(CaptureFileKind kind) = 0;
  virtual Result<std::uint64_t> size_managed(CaptureFileKind kind) = 0;

  // After the inner close of a main database file; a failure is recorded.
  virtual Status detach_main_file(const CaptureFile& /*file*/) { return {}; }
  // Before the default VFS deletes the second file or the "-shm" name: SQLITE_OK to go on, any
  // other code is answered instead (a failure recorded by the hook).
  virtual int before_companion_delete() = 0;
  virtual int before_shm_delete() = 0;
  // Existence of the second file and of the "-shm" name as SQLite sees them.
  virtual int companion_exists(int* out) = 0;
  virtual int shm_exists(int* out) = 0;
};

// The context of `vfs` when the call comes from its owner thread; null for a call to refuse.
CaptureVfsContext* owned_context(sqlite3_vfs* vfs);
// The capture file behind `file` when the call comes from its owner thread; null to refuse.
CaptureFile* owned_file(sqlite3_file* file);
// As `owned_file`, and only for a main database file: the WAL-index members belong to it alone.
CaptureFile* owned_main_file(sqlite3_file* file);

inline CaptureFileKind kind_of(const CaptureFile& file) {
  return static_cast<CaptureFileKind>(file.kind);
}

int record_failure(CaptureVfsContext& context, QuillmereRuntimeError error);
int record_violation(CaptureVfsContext& context, std::string_view message);

// Copies a companion file's read into SQLite's buffer; InternalFailure "capture returned the wrong
// read length" unless it fills `into` exactly.
Status copy_managed_read(Result<std::vector<std::uint8_t>> bytes, std::span<std::uint8_t> into);

// Runs one call into the capture or its WAL index. A failure is recorded and answered with
// SQLITE_IOERR; failed reads and size queries, and writes refused for capacity, keep
// `failed_only_reading` true.
template <typename Call>
int invoke_classified(CaptureVfsContext& context, bool read_or_size, Call&& call) {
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

// The io methods table of a profile: the shared members with the profile's WAL-index members.
sqlite3_io_methods io_methods_with(int (*shm_map)(sqlite3_file*, int, int, int, void volatile**),
                                   int (*shm_lock)(sqlite3_file*, int, int, int),
                                   int (*shm_unmap)(sqlite3_file*, int));

// The owner of one registration: the context (the capture with it) and SQLite's VFS record.
class CaptureVfsRegistration {
 public:
  // Resolves `database_name` with the default VFS, fills the context's paths, owner thread, inner
  // VFS and generated name, and registers the record. Every failure frees the context, and the
  // capture in it; a failure at SQLite's registration still uses up the generated number.
  static Result<CaptureVfsRegistration> register_context(
      std::unique_ptr<CaptureVfsContext> context, const CaptureVfsProfile& profile,
      std::string_view database_name);

  CaptureVfsRegistration(CaptureVfsRegistration&&) noexcept = default;
  CaptureVfsRegistration& operator=(CaptureVfsRegistration&&) = delete;
  CaptureVfsRegistration(const CaptureVfsRegistration&) = delete;
  // A record SQLite refused to unregister keeps its context and name allocated for the rest of the
  // process, since SQLite still points at them.
  ~CaptureVfsRegistration();

  // Null only in a moved-from registration.
  CaptureVfsContext* context() const { return context_.get(); }
  bool unregistered() const { return unregistered_; }
  // Unregisters the record and frees it; a failure leaves it registered, so it may be tried again.
  // Does nothing once unregistered.
  Status unregister();

 private:
  CaptureVfsRegistration(std::unique_ptr<CaptureVfsContext> context,
                         std::unique_ptr<sqlite3_vfs> record)
      : context_(std::move(context)), record_(std::move(record)) {}

  std::unique_ptr<CaptureVfsContext> context_;
  std::unique_ptr<sqlite3_vfs> record_;  // absent once unregistered
  bool unregistered_ = false;
};

// What both registered shims offer their owner thread; a profile's shim derives from it.
class RegisteredCaptureVfs {
 public:
  // The generated name to open SQLite with.
  const char* name() const;

  // The error a callback recorded since the last take or clear, leaving none.
  std::optional<QuillmereRuntimeError> take_error();
  void clear_error();
  // An error is recorded and every recorded failure was a failed read or size query of the capture,
  // or a write refused for lack of local capacity.
  bool failed_only_reading() const;

  // Keeps `remote` in the context, replacing (and so closing) one attached before, and has the
  // capture read main-file pages through it.
  void attach_sparse_remote(SparseRemote remote);
  // The attached sparse remote, for the connection's own operations on it; null without one.
  SparseRemote* sparse_remote() const;

  // Whether the capture's open bracket may no longer commit.
  bool rollback_only() const;
  // Whether the capture's sparse remote carries a prefetch runtime.
  bool prefetch_active() const;
  Status begin_prefetch_statement(StatementHint hint);
  // `statement_wrote`: the statement was handed to the prefetch and is not read-only.
  Status end_prefetch_statement(bool statement_wrote);
  void hold_fetched_pages();
  Status install_fetched_pages();

 protected:
  // `missing_context` is the logic error a moved-from shim throws when used.
  RegisteredCaptureVfs(CaptureVfsRegistration registration, const char* missing_context)
      : registration_(std::move(registration)), missing_context_(missing_context) {}
  RegisteredCaptureVfs(RegisteredCaptureVfs&&) noexcept = default;
  ~RegisteredCaptureVfs() = default;

  CaptureVfsContext& base_context() const;
  // Closes the attached sparse remote, if any (its prefetch workers are joined).
  Status close_sparse_remote() const;

  CaptureVfsRegistration registration_;

 private:
  const char* missing_context_;
};

}  // namespace quillmere::capture_vfs
