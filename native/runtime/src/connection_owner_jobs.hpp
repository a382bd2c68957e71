// The jobs that run on a connection owner for the analytical bridge, for the host's checkpoint, and
// for replay and rebase: pinning and releasing a reader's snapshot, reading a batch of a reader's
// cursor, closing one cursor, the manual checkpoint, and the questions and steps the session's
// replay resumption and a rebase's application ask of each connection. Each job owns its
// arguments, runs on the connection-owner thread when the owner gets to it, and answers once; the
// caller submits it on the foreground lane and waits. The replay and rebase jobs are submitted
// without the admission gate: their caller holds the session's barrier.
//
// A reader is a connection opened read-only. Its snapshot is one read transaction held open between
// the pin and the release; its cursors live in the state under their ids until they are read to
// the end, closed, or released with the snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "error.hpp"
#include "owner_session_state.hpp"
#include "remote_reader.hpp"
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
// The same read, its rows handed to `sink` on the owner thread instead of returned; the caller
// keeps `sink` alive until the job has answered.
ConnectionJob<SqliteCursorFill> cursor_fill(std::uint64_t cursor_id, std::size_t batch_size,
                                            SqliteRowSink* sink);
// Finishes cursor `cursor_id`; an id not open succeeds.
ConnectionJob<void> cursor_close(std::uint64_t cursor_id);
// The host's checkpoint (`SqliteSessionState::checkpoint_manual`).
ConnectionJob<WalCheckpointFrames> manual_checkpoint();

// ---- Replay and rebase ---------------------------------------------------------------------

// Whether this connection can replay: attached and not read-only.
ConnectionJob<bool> replay_eligibility();
// Resumes the branch's replay as a foreground statement: refuses an ambiguous prefetch, attaches
// when needed, and replays.
ConnectionJob<void> resume_replay_in_foreground();
// Resumes the branch's replay on the connection as it stands (a temporary connection, already
// attached).
ConnectionJob<void> resume_replay();
// `SqliteSessionState::suspend_for_incomplete_replay` with the session's materialization lock.
ConnectionJob<void> suspend_for_incomplete_replay(std::shared_ptr<SqliteMaterializationLock> lock);
// Whether a rebase must close and reopen this connection: (attached, not read-only).
ConnectionJob<std::pair<bool, bool>> rebase_participation();
// Makes every soft checkpoint already queued stale (InternalFailure "checkpoint command
// generation overflowed", and nothing else done, at the generation's end), then closes SQLite
// alone; the capture VFS stays registered for the reopen.
ConnectionJob<void> close_for_rebase();
// One replay run (`SqliteSessionState::run_replay`).
ConnectionJob<RebaseResult> run_replay(std::vector<TransactionId> published_transaction_ids,
                                       bool connections_reset);
// Reopens SQLite with the connection's own settings when a rebase closed it; nothing otherwise.
ConnectionJob<void> reopen_if_closed();
// Hands the connection the session's new remote reader after a rebase, or rebinds its sparse
// remote to the moved branch without one (`SqliteSessionState::reattach_remote`).
ConnectionJob<void> reattach(std::optional<RemoteReader> reader);

}  // namespace connection_owner_jobs

}  // namespace quillmere
