// The capture file system of one write-ahead-log connection: an SQLite VFS registered under a
// generated name ("quillmere_runtime-wal-{n}", never the default) that wraps the platform's default
// VFS. The main database file and its "-wal" go to the connection's `WalCapture`, and the main
// file's WAL-index members to the session's `WalIndexCoordinator`; every other file, every file
// lock and every operating-system service (path resolution, randomness, sleep, time, dynamic
// loading) pass unchanged to the default VFS, which also keeps the main file and the WAL as empty
// placeholder files. No "-shm" file exists.
//
// Ownership and threads: the registration belongs to the connection-owner thread that made it.
// It is used by SQLite, queried (`take_error`, `clear_error`) and closed only there; every SQLite
// callback first compares the calling thread with that owner and refuses any other without
// touching or recording anything. Close it only after SQLite has closed the connection. The
// coordinator and the capture's `WalDatabase` are shared with the session's other connections.
//
// Failures: SQLite sees a plain SQLITE_IOERR for every failure the shim records; the real error is
// kept (the first one since the last take or clear wins) and an open bracket of the capture becomes
// rollback-only, so its transaction can no longer commit. Codes of the default VFS pass through.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "capture_vfs.hpp"
#include "error.hpp"
#include "statement_hint.hpp"
#include "wal_capture.hpp"
#include "wal_index.hpp"

namespace quillmere {

namespace wal_vfs_detail {
class VfsContext;
}

class RegisteredWalVfs {
 public:
  // Registers a fresh VFS for `capture`, the database `database_name` (as the connection's
  // settings give it; the default VFS resolves it to a full path) and the session's coordinator.
  // Every failure releases the capture and the coordinator reference; a failure at SQLite's
  // registration still uses up the generated number.
  static Result<RegisteredWalVfs> register_shared(std::unique_ptr<WalCapture> capture,
                                                  std::string_view database_name,
                                                  std::shared_ptr<WalIndexCoordinator> coordinator);

  RegisteredWalVfs(RegisteredWalVfs&& other) noexcept = default;
  RegisteredWalVfs& operator=(RegisteredWalVfs&&) = delete;
  RegisteredWalVfs(const RegisteredWalVfs&) = delete;
  // Runs `close` and drops its result. A VFS that SQLite refused to unregister stays allocated for
  // the rest of the process, since SQLite still points at it.
  ~RegisteredWalVfs();

  // The generated name to open SQLite with.
  const char* name() const;

  // Unregisters the VFS, releases the session's WAL-index regions when no file is attached and
  // closes the capture. A failed unregistration leaves it registered, so `close` may be tried
  // again; once unregistered, a further call does nothing.
  Status close();

  // The capture, for the owner thread's direct use and as captured execution's transaction capture.
  WalCapture& capture();
  const WalCapture& capture() const;
  WalCapture& capture_mut() { return capture(); }

  // The error a callback recorded since the last take or clear, leaving none.
  std::optional<QuillmereRuntimeError> take_error();
  void clear_error();
  // Whether the capture's open bracket may no longer commit.
  bool rollback_only() const;
  // An error is recorded and every recorded failure was a failed read or size query of the capture,
  // or a write refused for lack of local capacity.
  bool failed_only_reading() const;

  bool prefetch_active() const;
  Status begin_prefetch_statement(StatementHint hint);
  // `statement_wrote`: the statement was handed to the prefetch and is not read-only.
  Status end_prefetch_statement(bool statement_wrote);

 private:
  explicit RegisteredWalVfs(capture_vfs::CaptureVfsRegistration registration)
      : registration_(std::move(registration)) {}

  wal_vfs_detail::VfsContext& context() const;

  capture_vfs::CaptureVfsRegistration registration_;
};

}  // namespace quillmere
