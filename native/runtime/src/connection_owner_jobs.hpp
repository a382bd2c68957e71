// The jobs that run on a connection owner for the analytical bridge and for the host's checkpoint:
// pinning and releasing a reader's snapshot, reading a batch of a reader's cursor, closing one
// cursor, and the manual checkpoint. Each job owns its arguments, runs on the connection-owner
// thread when the owner gets to it, and answers once; the caller submits it on the foreground lane
// and waits.
//
// A reader is a connection opened read-only. Its snapshot is one read transaction held open between
// the pin and the release; its cursors live in the state under their ids until they are read to
// the end, closed, or released with the snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "error.hpp"
#include "owner_session_state.hpp"
#include "sqlite_connection.hpp"

namespace quillmere {

// A job with a reply, for a connection owner.
template <typename T>
using ConnectionJob = std::move_only_function<Result<T>(SqliteSessionState&)>;

namespace connection_owner_jobs {

// The largest batch a cursor read returns.
inline constexpr std::size_t kMaxAnalyticalBatch = 65'536;

// Takes the reader's snapshot now: a quiescent reader begins a read transaction (withdrawn from
// the capture's recipe) and reads the schema, which makes SQLite take its snapshot. The first
// failure stops the steps. InternalFailure "analytical reader is not read-only" on a writable
// connection.
ConnectionJob<void> snapshot_pin();
// Ends the snapshot: closes every cursor, rolls back the read transaction, clears the error the
// capture VFS recorded and checks quiescence. Every step runs; the first failure is the answer
// (StorageUnavailable "analytical reader is closed" without SQLite).
ConnectionJob<void> snapshot_release();
// Up to `batch_size` rows of cursor `cursor_id` (ContractViolation "analytical batch size must be
// between 1 and 65536"; StorageUnavailable "analytical cursor is closed" for an id not open). A
// batch that ends the cursor, or any failure, finishes the cursor. An error the capture VFS
// recorded wins, then a lost snapshot, then the read's own failure.
ConnectionJob<SqliteCursorBatch> cursor_batch(std::uint64_t cursor_id, std::size_t batch_size);
// Finishes cursor `cursor_id`; an id not open succeeds.
ConnectionJob<void> cursor_close(std::uint64_t cursor_id);
// The host's checkpoint (`SqliteSessionState::checkpoint_manual`).
ConnectionJob<WalCheckpointFrames> manual_checkpoint();

}  // namespace connection_owner_jobs

}  // namespace quillmere
