// The capture file system of one rollback-journal connection: an SQLite VFS registered under a
// generated name ("quillmere_runtime-rollback-{n}", never the default) that wraps the platform's
// default VFS. The main database file and its "-journal" go to the connection's `RollbackCapture`;
// every other file, every file lock, and every operating-system service (path resolution,
// randomness, sleep, time, dynamic loading) pass unchanged to the default VFS, which also keeps
// the main file and the journal as empty placeholder files. WAL-index shared memory, should SQLite
// ask for it, lives in private process memory.
//
// Ownership, threads and failures are those of every capture VFS (capture_vfs.hpp): one
// connection-owner thread uses, queries and closes it, after SQLite has closed the connection.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "capture_vfs.hpp"
#include "error.hpp"
#include "rollback_capture.hpp"

namespace quillmere {

namespace rollback_vfs_detail {
class VfsContext;
}

class RegisteredRollbackVfs final : public capture_vfs::RegisteredCaptureVfs {
 public:
  // Registers a fresh VFS for `capture` and the database `database_name` (as the connection's
  // settings give it; the default VFS resolves it to a full path). Every failure releases the
  // capture; a failure at SQLite's registration still uses up the generated number.
  static Result<RegisteredRollbackVfs> register_vfs(std::unique_ptr<RollbackCapture> capture,
                                                    std::string_view database_name);

  RegisteredRollbackVfs(RegisteredRollbackVfs&& other) noexcept = default;
  RegisteredRollbackVfs& operator=(RegisteredRollbackVfs&&) = delete;
  RegisteredRollbackVfs(const RegisteredRollbackVfs&) = delete;
  // Runs `close` and drops its result. A VFS that SQLite refused to unregister stays allocated for
  // the rest of the process, since SQLite still points at it.
  ~RegisteredRollbackVfs();

  // Closes the sparse remote (if any), unregisters the VFS (unless done already), releases its
  // WAL-index memory and closes the capture. A failed unregistration leaves it registered, so
  // `close` may be tried again.
  Status close();

  // The capture, for the owner thread's direct use and as captured execution's transaction capture.
  RollbackCapture& capture();
  const RollbackCapture& capture() const;
  RollbackCapture& capture_mut() { return capture(); }

 private:
  explicit RegisteredRollbackVfs(capture_vfs::CaptureVfsRegistration registration)
      : RegisteredCaptureVfs(std::move(registration),
                             "registered rollback VFS retains its context") {}

  rollback_vfs_detail::VfsContext& context() const;
};

}  // namespace quillmere
