// The capture file system of one write-ahead-log connection: an SQLite VFS registered under a
// generated name ("quillmere_runtime-wal-{n}", never the default) that wraps the platform's default
// VFS. The main database file and its "-wal" go to the connection's `WalCapture`, and the main
// file's WAL-index members to the session's `WalIndexCoordinator`; every other file, every file
// lock and every operating-system service (path resolution, randomness, sleep, time, dynamic
// loading) pass unchanged to the default VFS, which also keeps the main file and the WAL as empty
// placeholder files. No "-shm" file exists.
//
// Ownership, threads and failures are those of every capture VFS (capture_vfs.hpp): one
// connection-owner thread uses, queries and closes it, after SQLite has closed the connection. The
// coordinator and the capture's `WalDatabase` are shared with the session's other connections.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "capture_vfs.hpp"
#include "error.hpp"
#include "wal_capture.hpp"
#include "wal_index.hpp"

namespace quillmere {

namespace wal_vfs_detail {
class VfsContext;
}

class RegisteredWalVfs final : public capture_vfs::RegisteredCaptureVfs {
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

  // Closes the sparse remote (if any), unregisters the VFS, releases the session's WAL-index
  // regions when no file is attached and closes the capture. A failed unregistration leaves it
  // registered, so `close` may be tried again; once unregistered, a further call does nothing.
  Status close();

  // The capture, for the owner thread's direct use and as captured execution's transaction capture.
  WalCapture& capture();
  const WalCapture& capture() const;
  WalCapture& capture_mut() { return capture(); }

 private:
  explicit RegisteredWalVfs(capture_vfs::CaptureVfsRegistration registration)
      : RegisteredCaptureVfs(std::move(registration),
                             "registered WAL VFS retains its context") {}

  wal_vfs_detail::VfsContext& context() const;
};

}  // namespace quillmere
