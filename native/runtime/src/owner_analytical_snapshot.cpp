/*
 * Opens a set of read-only connections that all pin the same committed state, runs queries and
 * cursors on them, and hands them back to a pool or closes them. Opening holds the session's
 * barrier while it takes idle readers, starts the missing ones and pins them all, so no write
 * falls between two pins. Later each query or cursor step enters the session's gate and runs as a
 * job on the chosen reader's own thread. Closing empties the snapshot first, then releases each
 * pin under one permit and keeps reusable readers up to the pool's limit.
 */
#include "owner_analytical_snapshot.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "connection_owner_jobs.hpp"
#include "database_owner_jobs.hpp"
#include "owner.hpp"

namespace quillmere {

namespace {

QuillmereRuntimeError cursor_closed() {
  return QuillmereRuntimeError(ErrorKind::StorageUnavailable, "analytical cursor is closed");
}

// A job on a reader's foreground lane, admitted through the session's gate and waited for. The
// owner's own thread is refused before the gate: a barrier raised meanwhile would wait for the
// permit of the very call that runs the job that asks.
template <typename Job>
auto call_reader(const ConnectionOwner& reader, Job job)
    -> Result<OwnerJobValue<Job, SqliteSessionState>> {
  if (reader.client().is_owner()) return std::unexpected(owner_errors::recursive_entry());
  // The permit lives until this function returns, so the gate counts the call for as long as the
  // reader runs its job.
  auto permit = reader.admission()->enter();
  if (!permit) return std::unexpected(std::move(permit).error());
  return reader.call_unchecked(std::move(job));
}

// Releases one reader, under the close's permit: true when it may be reused. A failed release
// shuts the reader down.
Result<bool> release_reader(const SqliteSessionRuntime& reader) {
  // The unchecked call skips the gate, which the closing snapshot has already entered; entering
  // again here could wait behind a barrier that itself waits for the first permit.
  Status released = reader.inner()->call_unchecked(connection_owner_jobs::snapshot_release());
  if (released) return reader.inner()->is_open();
  Status closed = reader.inner()->close_unchecked();
  if (!closed) {
    return fail(ErrorKind::InternalFailure,
                "analytical reader cleanup failed ({}); closing it also failed ({})",
                released.error().message(), closed.error().message());
  }
  // The reader closed properly, yet the release's error is still returned, so the caller of close
  // learns that the pin was not released in the normal way.
  return std::unexpected(std::move(released).error());
}

}  // namespace

// ---- Pool ---------------------------------------------------------------------------------------

Result<std::vector<SqliteSessionRuntime>> AnalyticalReaderPool::checkout(std::uint64_t count) {
  std::lock_guard lock(mutex);
  if (closed) return fail(session_closed_error());
  // Fewer readers than asked for, even none, is a normal answer, and the caller starts the rest.
  // The minimum is taken in 64 bits, so the cast cannot lose anything. With 5 idle and a count of
  // 3, the readers at 2 to 4 leave and those at 0 and 1 stay.
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(count, idle.size()));
  const auto first = idle.end() - static_cast<std::ptrdiff_t>(taken);
  std::vector<SqliteSessionRuntime> readers(std::make_move_iterator(first),
                                            std::make_move_iterator(idle.end()));
  // The moved-from handles are still elements of the pool until this erase; without it a later
  // checkout would hand out empty readers.
  idle.erase(first, idle.end());
  return readers;
}

// ---- Opening ------------------------------------------------------------------------------------

Result<AnalyticalReadSnapshot> QuillmereSessionRuntime::open_analytical_read_snapshot(
    std::uint64_t reader_count) {
  // Checked before the barrier is raised, so a bad count never holds up the session's other calls.
  if (reader_count < 1 || reader_count > kMaxAnalyticalReaders) {
    return fail(ErrorKind::ContractViolation, "analytical reader count must be between 1 and {}",
                kMaxAnalyticalReaders);
  }
  // Up until the return: no other call of the session, and so no write, runs between the pins.
  auto barrier = admission_->begin_barrier_beside_own_transaction(turn_bound());
  // There are three outcomes: an error, an empty value when waiting could block on this thread's
  // own open transaction, or the barrier itself.
  if (!barrier) return std::unexpected(std::move(barrier).error());
  if (!*barrier) {
    // Only this thread's next call could end its transaction; SQLite's busy code tells the
    // caller to retry once it has.
    return std::unexpected(QuillmereRuntimeError(
        ErrorKind::Sqlite,
        "analytical snapshot waits for calls that may wait for this thread's open transaction",
        SqliteDetail{5, 5}));
  }

  // Locks the registry only for the length of one check. The session may be closed between two
  // uses, so each use looks at the poisoned and closed states again instead of relying on an
  // earlier answer.
  const auto registry_open = [this](auto&& check) -> Status {
    PoisonableMutex::Guard registry = connections_.mutex.lock_even_if_poisoned();
    if (registry.poisoned()) return fail(session_registry_poisoned_error());
    if (connections_.registry.closed()) return fail(session_closed_error());
    return check(connections_.registry);
  };
  QM_TRY_STATUS(registry_open([](const SessionConnectionRegistry&) -> Status { return {}; }));
  // No reader attaches to a WAL a rebase left on the old base.
  QM_TRY_STATUS(finish_pending_wal_reset());

  // Readers attach without resuming a replay: half-replayed state is not a committed state.
  auto replaying = branch_.client.call(database_owner_jobs::replay_in_progress());
  if (!replaying) return std::unexpected(std::move(replaying).error());
  if (*replaying) {
    return fail(ErrorKind::ContractViolation, "analytical reads require completed local replay");
  }

  std::optional<RemoteReader> remote_reader;
  {
    PoisonableMutex::Guard held = remote_reader_template_.mutex.lock_even_if_poisoned();
    if (held.poisoned()) {
      return fail(ErrorKind::InternalFailure, "session remote-reader template was poisoned");
    }
    // The template is copied under its lock and the lock dropped, so starting the readers below
    // does not hold it; each new reader gets the same copy.
    remote_reader = remote_reader_template_.reader;
  }

  // From here on a failure drops every reader gathered, which shuts its owner down.
  auto pooled = analytical_readers_->checkout(reader_count);
  if (!pooled) return std::unexpected(std::move(pooled).error());
  std::vector<SqliteSessionRuntime> readers = std::move(*pooled);
  const std::size_t reused = readers.size();
  // Cannot wrap below zero, since checkout returns at most `reader_count` readers. Asking for 5
  // with 2 idle gives 2 reused and 3 missing.
  const std::uint64_t missing = reader_count - reused;

  // Asked before any thread is started, so a session without enough connection identities fails
  // without the cost of opening readers it could not register.
  QM_TRY_STATUS(registry_open([missing](const SessionConnectionRegistry& registry) -> Status {
    if (!registry.has_room(missing)) {
      return fail(ErrorKind::InternalFailure, "session connection identity space is exhausted");
    }
    return {};
  }));

  for (std::uint64_t started = 0; started < missing; ++started) {
    SharedConnectionOptions options = shared_connection_options();
    options.remote_reader = remote_reader;
    options.read_only = true;
    auto reader = SqliteSessionRuntime::spawn_shared_captured(std::move(options));
    if (!reader) return std::unexpected(std::move(reader).error());
    readers.push_back(std::move(*reader));
  }

  // Every pin is queued before any is awaited, so the readers pin in parallel.
  using PinTicket = Result<OwnerTicket<void>>;
  std::vector<PinTicket> pins;
  pins.reserve(readers.size());
  for (const SqliteSessionRuntime& reader : readers) {
    pins.push_back(reader.inner()->client().submit(OwnerLane::Foreground,
                                                   connection_owner_jobs::snapshot_pin()));
  }
  std::optional<QuillmereRuntimeError> pin_failure;
  for (PinTicket& pin : pins) {
    // A pin that could not be queued has no ticket to wait on, so its submit error stands in for
    // the reply.
    Status pinned = pin ? std::move(*pin).wait() : Status(std::unexpected(std::move(pin).error()));
    // The loop goes on after a failure so that every queued pin has been answered before the
    // readers are dropped; the first failure in reader order is the one reported.
    if (!pinned && !pin_failure) pin_failure = std::move(pinned).error();
  }
  if (pin_failure) return fail(std::move(*pin_failure));

  QM_TRY_STATUS(registry_open([&readers, reused](SessionConnectionRegistry& registry) -> Status {
    // Only the readers started by this call are registered, the reused ones sitting in front of
    // them: with 2 reused of 5, these are the indexes 2 to 4. It comes after the pins, so a reader
    // that failed to pin never enters the registry.
    for (std::size_t index = reused; index < readers.size(); ++index) {
      QM_TRY_STATUS(registry.register_connection(readers[index], true));
    }
    return {};
  }));

  return AnalyticalReadSnapshot(std::move(readers), analytical_readers_, admission_, reader_count);
}

// ---- Snapshot -----------------------------------------------------------------------------------

AnalyticalReadSnapshot::AnalyticalReadSnapshot(std::vector<SqliteSessionRuntime> readers,
                                               std::shared_ptr<AnalyticalReaderPool> pool,
                                               std::shared_ptr<SessionAdmission> admission,
                                               std::uint64_t reader_count)
    : shared_(std::make_unique<Shared>()),
      pool_(std::move(pool)),
      admission_(std::move(admission)),
      reader_count_(reader_count) {
  shared_->readers = std::move(readers);
}

AnalyticalReadSnapshot& AnalyticalReadSnapshot::operator=(AnalyticalReadSnapshot&& other) noexcept {
  if (this != &other) {
    // The snapshot held until now must give its readers back before its members are overwritten.
    // Its close result has nowhere to go and is dropped; a caller who needs it calls close first.
    if (shared_) (void)close();
    shared_ = std::move(other.shared_);
    pool_ = std::move(other.pool_);
    admission_ = std::move(other.admission_);
    reader_count_ = other.reader_count_;
  }
  return *this;
}

AnalyticalReadSnapshot::~AnalyticalReadSnapshot() {
  // A moved-from snapshot has no shared part and so nothing to release. For one closed earlier,
  // close finds no readers and returns at once.
  if (shared_) (void)close();
}

std::uint64_t AnalyticalReadSnapshot::reader_count() const { return reader_count_; }

Result<SqliteSessionRuntime> AnalyticalReadSnapshot::reader(std::uint64_t index) const {
  // Compared with the stored count, which outlives the readers, so a bad index is a
  // ContractViolation even after the close, while a good one then reports StorageUnavailable.
  if (index >= reader_count_) {
    return fail(ErrorKind::ContractViolation, "analytical reader is outside the snapshot");
  }
  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    // Returns a handle of the caller's own, made under the lock; close may empty the vector as
    // soon as the lock is free.
    if (!shared_->closed) return shared_->readers[static_cast<std::size_t>(index)];
  }
  return fail(ErrorKind::StorageUnavailable, "analytical read snapshot is closed");
}

Result<SqliteRows> AnalyticalReadSnapshot::execute(std::uint64_t index, std::string sql,
                                                   SqliteBindings bindings) const {
  auto handle = reader(index);
  if (!handle) return std::unexpected(std::move(handle).error());
  return call_reader(*handle->inner(), [sql = std::move(sql),
                                        bindings = std::move(bindings)](SqliteSessionState& state) {
    return state.execute_analytical(sql, bindings);
  });
}

Result<AnalyticalReadCursor> AnalyticalReadSnapshot::open_cursor(std::uint64_t index,
                                                                 std::string sql,
                                                                 SqliteBindings bindings) const {
  auto handle = reader(index);
  if (!handle) return std::unexpected(std::move(handle).error());
  auto id = call_reader(*handle->inner(), [sql = std::move(sql), bindings = std::move(bindings)](
                                              SqliteSessionState& state) {
    return state.open_analytical_cursor(sql, bindings);
  });
  if (!id) return std::unexpected(std::move(id).error());
  // The cursor keeps the reader's handle and the id, not the snapshot, so it can be moved about on
  // its own and later sends its jobs straight to that reader.
  return AnalyticalReadCursor(handle->inner(), *id);
}

Status AnalyticalReadSnapshot::close() {
  if (!shared_) return {};
  std::vector<SqliteSessionRuntime> readers;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    // Whoever takes the readers out is the one who releases them: a second or concurrent close
    // finds the vector empty and returns success without waiting for the first. The lock is
    // dropped before any reader is called, so a slow release does not block `reader`.
    readers = std::exchange(shared_->readers, {});
  }
  if (readers.empty()) return {};

  // Declared first, so that it is released last.
  auto permit = admission_->enter();
  if (!permit) {
    // Without a permit no pin is released for reuse and no reader goes to the pool; all are
    // closed. When the gate answers StorageUnavailable, the result of that closing is the answer;
    // any other gate error is returned in its place.
    Status closed = close_analytical_readers(std::move(readers));
    if (permit.error().kind() == ErrorKind::StorageUnavailable) return closed;
    return std::unexpected(std::move(permit).error());
  }

  FirstFailure first_failure;
  std::vector<SqliteSessionRuntime> reusable;
  for (SqliteSessionRuntime& reader : readers) {
    // One failed release does not stop the loop, since the remaining readers still hold their
    // pins.
    auto released = release_reader(reader);
    if (!released) {
      first_failure.add(std::move(released).error());
    } else if (*released) {
      reusable.push_back(std::move(reader));
    }
  }
  // Lets go of the readers that failed or are no longer open, along with the moved-from handles,
  // before the pool is touched.
  readers.clear();
  // A reader released early in the loop may have closed while the later ones were being released,
  // so each is asked once more before pooling.
  std::erase_if(reusable,
                [](const SqliteSessionRuntime& reader) { return !reader.inner()->is_open(); });

  std::vector<SqliteSessionRuntime> to_close;
  {
    std::lock_guard lock(pool_->mutex);
    std::size_t room = 0;
    // Room stays 0 for a closed pool, so every reader is then closed. Were the limit 4, with 3
    // idle and 2 reusable, room would be 1: the first goes to the pool, the second to `to_close`.
    if (!pool_->closed && pool_->idle.size() < kMaxIdleAnalyticalReaders) {
      room = std::min(kMaxIdleAnalyticalReaders - pool_->idle.size(), reusable.size());
    }
    const auto kept = reusable.begin() + static_cast<std::ptrdiff_t>(room);
    pool_->idle.insert(pool_->idle.end(), std::make_move_iterator(reusable.begin()),
                       std::make_move_iterator(kept));
    to_close.assign(std::make_move_iterator(kept), std::make_move_iterator(reusable.end()));
  }
  // The releases' failure first: it happened first.
  Status closed = close_analytical_readers(std::move(to_close));
  first_failure.add(std::move(closed));
  return std::move(first_failure).result();
}

// ---- Cursor -------------------------------------------------------------------------------------

AnalyticalReadCursor::AnalyticalReadCursor(AnalyticalReadCursor&& other) noexcept
    : reader_(std::move(other.reader_)), id_(other.id_), open_(std::exchange(other.open_, false)) {}

AnalyticalReadCursor& AnalyticalReadCursor::operator=(AnalyticalReadCursor&& other) noexcept {
  if (this != &other) {
    (void)close();
    reader_ = std::move(other.reader_);
    id_ = other.id_;
    // Clearing the source's flag leaves exactly one cursor responsible for the id; the source's
    // destructor then sends no close job.
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

AnalyticalReadCursor::~AnalyticalReadCursor() { (void)close(); }

template <typename Job>
auto AnalyticalReadCursor::read(std::uint64_t max_rows, Job job)
    -> Result<typename std::invoke_result_t<Job, SqliteSessionState&>::value_type> {
  if (!open_) return fail(cursor_closed());
  // A refused batch size leaves the cursor open, so the caller may try again with a valid one.
  if (max_rows < 1 || max_rows > connection_owner_jobs::kMaxAnalyticalBatch) {
    return fail(ErrorKind::ContractViolation, "analytical batch size must be between 1 and {}",
                connection_owner_jobs::kMaxAnalyticalBatch);
  }
  auto batch = call_reader(*reader_, std::move(job));
  // After the last batch or any failed read the cursor counts as closed here: the next read is
  // refused without reaching the reader, and close sends nothing.
  if (!batch || batch->done) open_ = false;
  return batch;
}

Result<AnalyticalReadBatch> AnalyticalReadCursor::next_batch(std::uint64_t max_rows) {
  return read(max_rows,
              connection_owner_jobs::cursor_batch(id_, static_cast<std::size_t>(max_rows)));
}

Result<SqliteCursorFill> AnalyticalReadCursor::next_batch_into(std::uint64_t max_rows,
                                                               SqliteRowSink& sink) {
  // The job carries a pointer to the caller's sink, which is used on the reader's thread while
  // this call waits for the reply.
  return read(max_rows,
              connection_owner_jobs::cursor_fill(id_, static_cast<std::size_t>(max_rows), &sink));
}

Status AnalyticalReadCursor::close() {
  if (!open_) return {};
  // Cleared before the call, so a close that fails is reported once and not tried again by the
  // destructor.
  open_ = false;
  // A reader that is no longer open cannot take the job, and its cursors need no closing of their
  // own, so this counts as success.
  if (!reader_->is_open()) return {};
  return call_reader(*reader_, connection_owner_jobs::cursor_close(id_));
}

}  // namespace quillmere
