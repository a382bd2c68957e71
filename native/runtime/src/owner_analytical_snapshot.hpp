// Analytical read snapshots: 1 to 64 read-only reader connections of one session, each on its own
// connection-owner thread and each inside an SQLite read transaction pinned while no other call of
// the session was in flight, so that every reader sees one and the same committed state while the
// session's other connections go on writing. The analytical engine runs read-only statements on
// them and reads cursors batch by batch; when the snapshot closes its readers go back to the
// session's pool (at most 64 idle) for the next snapshot, or are shut down.
//
// Threads: the thread that runs a query opens and closes the snapshot; any number of threads may
// call `execute`, `open_cursor` and the cursors' operations at once, on different readers or on
// one. Each reader serialises its jobs on its owner thread. A cursor is used by one thread at a
// time. No call may come from a reader's own owner thread ("recursive local-owner entry is
// refused"), and opening refuses the database-owner thread the same way, so no owner waits on
// itself. No wait has a time-out.
//
// Admission: opening holds the session's barrier from before the first pin until the last, so no
// writing transaction of the session is in flight while the readers take their snapshots. Every
// later reader call holds one permit of the session's gate for its duration, so a session close or
// a barrier waits for running reader calls. No lock of this module is held across a wait for an
// owner.
//
// Failures: the reader connection's own errors (too many cursors, a lost pin, SQLite's) come back
// unchanged. A failed open leaves the pool without the readers it had taken (they are shut down);
// a failed close still returns every live reader either to the pool or to shutdown. Discarding a
// cursor or a snapshot closes it and drops the failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error.hpp"
#include "owner_connection.hpp"
#include "owner_session.hpp"
#include "session_admission.hpp"
#include "sql.hpp"
#include "sqlite_connection.hpp"

namespace quillmere {

// The most readers of one snapshot.
inline constexpr std::uint64_t kMaxAnalyticalReaders = 64;
// The most idle readers a session's pool keeps.
inline constexpr std::size_t kMaxIdleAnalyticalReaders = 64;

// One batch of a cursor: the rows in the statement's column order, and `done` when the statement
// has no rows after these.
using AnalyticalReadBatch = SqliteCursorBatch;

// A cursor on one reader of a snapshot. It keeps its reader's shared part alive, not the snapshot:
// once the reader has been shut down, closing the cursor needs no job.
class AnalyticalReadCursor {
 public:
  AnalyticalReadCursor(AnalyticalReadCursor&& other) noexcept;
  AnalyticalReadCursor& operator=(AnalyticalReadCursor&& other) noexcept;
  AnalyticalReadCursor(const AnalyticalReadCursor&) = delete;
  AnalyticalReadCursor& operator=(const AnalyticalReadCursor&) = delete;
  ~AnalyticalReadCursor();

  // Up to `max_rows` rows. StorageUnavailable "analytical cursor is closed" once the cursor is
  // not open; ContractViolation "analytical batch size must be between 1 and 65536" outside
  // 1..=65,536, the cursor left open. Any other failure (admission, the reader, its job) closes
  // the cursor; so does the batch that ends the statement.
  Result<AnalyticalReadBatch> next_batch(std::uint64_t max_rows);

  // The same read with each row handed to `sink` as it is stepped, on the reader's thread while
  // this call waits, instead of returned as owned values: how many rows `sink` took and whether
  // the statement is done. Checks and closing as for `next_batch`; a failure of `sink` ends the
  // read, closes the cursor and is returned unchanged.
  Result<SqliteCursorFill> next_batch_into(std::uint64_t max_rows, SqliteRowSink& sink);

  // Marks the cursor closed, then finishes it on the reader unless it was closed already or the
  // reader's owner no longer runs (both succeed at once). A cursor whose batch never reached its
  // reader is finished there when the snapshot releases the reader.
  Status close();

  bool is_open() const { return open_; }
  std::uint64_t id() const { return id_; }

 private:
  friend class AnalyticalReadSnapshot;
  AnalyticalReadCursor(std::shared_ptr<ConnectionOwner> reader, std::uint64_t id)
      : reader_(std::move(reader)), id_(id), open_(true) {}
  // One batch job on the reader, after the checks every read makes.
  template <typename Job>
  auto read(std::uint64_t max_rows, Job job) -> Result<typename std::invoke_result_t<
      Job, SqliteSessionState&>::value_type>;

  std::shared_ptr<ConnectionOwner> reader_;
  std::uint64_t id_ = 0;
  bool open_ = false;
};

class AnalyticalReadSnapshot {
 public:
  AnalyticalReadSnapshot(AnalyticalReadSnapshot&&) noexcept = default;
  AnalyticalReadSnapshot& operator=(AnalyticalReadSnapshot&& other) noexcept;
  AnalyticalReadSnapshot(const AnalyticalReadSnapshot&) = delete;
  AnalyticalReadSnapshot& operator=(const AnalyticalReadSnapshot&) = delete;
  ~AnalyticalReadSnapshot();

  // The number of readers asked for at the open; kept after the close.
  std::uint64_t reader_count() const;

  // Reader `index`: ContractViolation "analytical reader is outside the snapshot" at or above the
  // reader count, StorageUnavailable "analytical read snapshot is closed" below it once closed.
  Result<SqliteSessionRuntime> reader(std::uint64_t index) const;

  // One read-only statement on reader `index`, all its rows. ReadOnlyRevision "analytical reader
  // accepts read-only statements only" for a transaction-control or writing statement.
  Result<SqliteRows> execute(std::uint64_t index, std::string sql, SqliteBindings bindings) const;

  // A cursor over one read-only statement on reader `index`; at most 64 open per reader.
  Result<AnalyticalReadCursor> open_cursor(std::uint64_t index, std::string sql,
                                           SqliteBindings bindings) const;

  // Releases every reader, one after the other (open cursors finished, read transaction rolled
  // back), and returns the released ones to the pool up to 64 idle, shutting the others down. A
  // reader whose release fails is shut down. Once the session closed, every reader is shut down
  // and the close succeeds unless a shutdown failed. The first failure is returned; success at
  // once when already closed.
  Status close();

 private:
  friend class QuillmereSessionRuntime;

  struct Shared {
    mutable std::mutex mutex;
    std::vector<SqliteSessionRuntime> readers;  // guarded by `mutex`; emptied by the close
    bool closed = false;                        // guarded by `mutex`
  };

  AnalyticalReadSnapshot(std::vector<SqliteSessionRuntime> readers,
                         std::shared_ptr<AnalyticalReaderPool> pool,
                         std::shared_ptr<SessionAdmission> admission, std::uint64_t reader_count);

  // Behind a pointer so that the snapshot moves while reader calls of other threads lock it.
  std::unique_ptr<Shared> shared_;
  std::shared_ptr<AnalyticalReaderPool> pool_;
  std::shared_ptr<SessionAdmission> admission_;
  std::uint64_t reader_count_ = 0;
};

}  // namespace quillmere
