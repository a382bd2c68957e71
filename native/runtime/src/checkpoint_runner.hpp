// One WAL checkpoint of a connection: SQLite's TRUNCATE checkpoint run inside a checkpoint bracket
// of the connection's WAL capture, so that every page it copies into the main file is checked
// against the committed WAL versions before the capture accepts it.
//
// A `CheckpointRunner` is held by one connection state and called only on its owner thread, with
// that connection's SQLite connection and registered WAL VFS. It keeps no state between runs.
// Failures leave the bracket ended without commit and SQLite in autocommit mode; the capture puts
// back whatever WAL bytes the checkpoint had cut.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "sqlite_connection.hpp"
#include "wal_vfs.hpp"

namespace quillmere {

struct CheckpointReport {
  // As sqlite3_wal_checkpoint_v2 reports them.
  WalCheckpointFrames frames;
  // Main-file page writes of this checkpoint that the capture verified and accepted.
  std::uint64_t verified_pages = 0;

  bool operator==(const CheckpointReport&) const = default;
};

class CheckpointRunner {
 public:
  virtual ~CheckpointRunner() = default;
  virtual Result<CheckpointReport> run(SqliteConnection& connection, RegisteredWalVfs& vfs) = 0;
};

class SqliteCheckpointRunner final : public CheckpointRunner {
 public:
  // Refuses an open transaction or an open bracket (ContractViolation "checkpoint requires no open
  // transaction") and an exact-revision capture (ReadOnlyRevision "exact-revision session cannot
  // write the main database"). A failure the VFS recorded during the checkpoint wins over SQLite's,
  // which wins over the failure of ending the bracket.
  Result<CheckpointReport> run(SqliteConnection& connection, RegisteredWalVfs& vfs) override;
};

}  // namespace quillmere
