// The interfaces behind which the engine's replaceable parts stand: the capture that turns the
// SQLite transactions of one connection into local commits (`TransactionCapture`), durable local
// storage (`LocalStorage`) and the remote bucket (`BucketStorage`). Each has a built-in and a
// host-supplied implementation; the engine reaches them only through these tables.
//
// Threads: a capture is used only on its connection's owner thread; a local storage only by its
// database owner, never from two threads at once; a bucket storage is shared and must accept
// concurrent calls on every operation. Every failure is a `QuillmereRuntimeError`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "execution_outcome.hpp"

namespace quillmere {

// ---- Transaction capture -----------------------------------------------------------------------
//
// A transaction bracket spans one SQLite transaction: opened before the first statement SQLite runs
// in autocommit mode, ended once SQLite is back in autocommit mode. For each statement captured
// execution calls, in this order: `active`; `last_recorded_sql`; `begin` when no bracket is open;
// `record_checked_under` (or `record` in a legacy replay); `set_replay_guard`,
// `set_rollback_observer`, `set_commit_observer`. After the statement: `transaction_signaled`;
// then `complete_statement` or `unrecord_last` (or neither); possibly `mark_rollback_only`; and
// `end` when SQLite is back in autocommit mode or the transaction was signaled.
//
// Every operation that needs the capture fails on a closed capture ("WAL capture is closed" or
// "rollback capture is closed", StorageUnavailable); `record`, `record_checked_under`,
// `complete_statement`, `unrecord_last` and `end` fail with "SQLite file traffic occurred outside a
// transaction" when no bracket is open. A failed operation leaves the bracket as it was, except
// `end`, which returns the capture to idle after a refused commit or a late rollback.
class TransactionCapture {
 public:
  virtual ~TransactionCapture() = default;

  // A transaction bracket is open.
  virtual bool active() const = 0;
  // The open bracket's transaction has passed the capture's durable commit point: its local
  // commit exists and the bracket can only end with a commit.
  virtual bool transaction_signaled() const = 0;
  // The next bracket's transaction takes this identifier instead of a fresh one, so a replayed
  // transaction keeps its recipe's identity. Only while idle and unarmed, otherwise
  // "replay transaction ID requires an idle unarmed capture".
  virtual Status arm_transaction_id(TransactionId transaction_id) = 0;
  // Opens a bracket with no statements and fresh outcomes; "a transaction bracket is already
  // active" when one is open.
  virtual Status begin() = 0;
  // Appends a statement without an outcome (a legacy replay).
  virtual Status record(Statement statement) = 0;
  virtual Status record_checked(Statement statement, std::optional<std::string> context) {
    return record_checked_under(std::move(statement), std::move(context), {});
  }
  // Registers a pending outcome (`CaptureOutcomes::record`) and only then appends the statement;
  // on failure nothing is appended.
  virtual Status record_checked_under(Statement statement, std::optional<std::string> context,
                                      std::vector<std::string> settings) = 0;
  // Completes the last statement's pending outcome (`CaptureOutcomes::complete`).
  virtual Status complete_statement(StatementOutcome outcome) = 0;
  // The open bracket is about to record `count` more statements, so room for them can be made at
  // once instead of by repeated growth. A hint only: what is recorded does not depend on it.
  virtual void expect_statements(std::size_t count) { (void)count; }
  // Replaces the bracket's rollback observer, releasing the previous one. Taken by reference:
  // every statement sets the same flag again, and a copy would cost two atomic counts.
  virtual void set_rollback_observer(const ObserverFlag& flag) = 0;
  // Captures that do not consult SQLite's commit hook keep nothing.
  virtual void set_commit_observer(const ObserverFlag& flag) { (void)flag; }
  // While on, the capture refuses to publish a transaction.
  virtual void set_replay_guard(bool on) = 0;
  // The SQL text of the open bracket's latest recipe entry, for a next entry of the same text to
  // share; none without one. Valid until the bracket changes.
  virtual const SharedText* last_recorded_sql() const { return nullptr; }
  // Withdraws the last recorded statement (and its outcome entry) when it equals `statement`, SQL
  // and parameter bytes alike; otherwise "failed statement is not the latest recipe entry".
  virtual Status unrecord_last(const Statement& statement) = 0;
  // The open bracket's transaction may still run but can no longer commit. Succeeds and changes
  // nothing without a bracket.
  virtual Status mark_rollback_only() = 0;
  // Closes the bracket. With `commit`, accepted only when SQLite's commit reached the durable
  // point or the transaction left nothing to commit; otherwise the state before the bracket is
  // restored, as it is without `commit`.
  virtual Status end(bool commit) = 0;
};

// ---- Local storage -----------------------------------------------------------------------------

// One operation of an atomic local-storage group. The host's table numbers them 1, 2 and 3.
struct LocalOperation {
  // Afterwards the record holds exactly `value`.
  struct Put {
    LocalName name;
    std::vector<std::uint8_t> value;
    bool operator==(const Put&) const = default;
  };
  // `value` is added at the end of the record.
  struct Append {
    LocalName name;
    std::vector<std::uint8_t> value;
    bool operator==(const Append&) const = default;
  };
  struct Delete {
    LocalName name;
    bool operator==(const Delete&) const = default;
  };

  std::variant<Put, Append, Delete> operation;

  bool operator==(const LocalOperation&) const = default;
};

// The operations most groups are made of.
namespace local_operation {
inline LocalOperation put(LocalName name, std::vector<std::uint8_t> value) {
  return LocalOperation{LocalOperation::Put{std::move(name), std::move(value)}};
}
inline LocalOperation erase(LocalName name) {
  return LocalOperation{LocalOperation::Delete{std::move(name)}};
}
}  // namespace local_operation

// Counters kept by a local storage, in the order the host's record carries them.
struct LocalCounterSnapshot {
  std::uint64_t reads = 0;
  std::uint64_t lists = 0;
  std::uint64_t commit_calls = 0;
  std::uint64_t groups_committed = 0;
  std::uint64_t duplicate_groups = 0;
  std::uint64_t operations_committed = 0;
  std::uint64_t value_bytes_committed = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t syncs = 0;
  std::uint64_t tail_repairs = 0;
  std::uint64_t compactions = 0;
  std::uint64_t compaction_bytes_reclaimed = 0;

  bool operator==(const LocalCounterSnapshot&) const = default;
};

// Durable named records, changed only in atomic groups. Owned by one database-owner thread.
class LocalStorage {
 public:
  virtual ~LocalStorage() = default;

  // The record's bytes; Missing when no record has that name.
  virtual Result<std::vector<std::uint8_t>> read(const LocalName& name) = 0;
  // Every stored name that begins with the prefix, strictly ascending by bytes.
  virtual Result<std::vector<LocalName>> list(const LocalPrefix& prefix) = 0;
  // Applies all operations in order as one atomic, durable group. False, changing nothing, when
  // the group was already committed with exactly these operations; IdentityCollision
  // "identity collision: {group}" when it was committed with others.
  virtual Result<bool> commit(const GroupId& group, const std::vector<LocalOperation>& operations) = 0;
  // Releases the storage; closing twice is not an error.
  virtual Status close() = 0;
  virtual LocalCounterSnapshot counters() = 0;
};

// ---- Bucket storage ----------------------------------------------------------------------------

// Sixteen counters kept by a bucket storage, in the order the host's record carries them.
struct BucketCounterSnapshot {
  static constexpr std::size_t kCount = 16;
  std::array<std::uint64_t, kCount> values{};

  bool operator==(const BucketCounterSnapshot&) const = default;
};

// Both cells as read together; each absent when never written.
struct BucketCellPair {
  std::optional<std::vector<std::uint8_t>> head;
  std::optional<std::vector<std::uint8_t>> floor;

  bool operator==(const BucketCellPair&) const = default;
};

// Immutable objects under keys, plus the two mutable cells, head and floor, that change only by
// compare-and-swap. Shared by reference count; every operation may run on several threads at once.
class BucketStorage {
 public:
  virtual ~BucketStorage() = default;

  // The object's bytes; Missing when absent.
  virtual Result<std::vector<std::uint8_t>> get(const BucketKey& key) = 0;
  // Hands the object's bytes to `consume` in order, a part at a time, each part at most
  // `part_bytes` long (`part_bytes` > 0) and alive only during its call; failures as `get` gives
  // them. A failure `consume` returns ends the read and is returned. By default the object is read
  // whole with `get` and handed over in slices; a storage that can read a part at a time overrides
  // it, so a large object is never held whole.
  using ObjectPartConsumer = std::function<Status(std::span<const std::uint8_t>)>;
  virtual Status read_parts(const BucketKey& key, std::size_t part_bytes,
                            const ObjectPartConsumer& consume) {
    auto bytes = get(key);
    if (!bytes) return fail(std::move(bytes).error());
    const std::span<const std::uint8_t> whole(*bytes);
    for (std::size_t at = 0; at < whole.size(); at += part_bytes) {
      QM_TRY_STATUS(consume(whole.subspan(at, std::min(part_bytes, whole.size() - at))));
    }
    return {};
  }
  // Stores an object. The same bytes again succeed; other bytes under an existing key are a
  // Conflict.
  virtual Status put(const BucketKey& key, std::span<const std::uint8_t> bytes) = 0;
  virtual Result<bool> exists(const BucketKey& key) = 0;
  // Every key that begins with the prefix, strictly ascending by bytes.
  virtual Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) = 0;
  // Deletes the object.
  virtual Status remove(const BucketKey& key) = 0;
  // The head cell's bytes; Missing when never written.
  virtual Result<std::vector<std::uint8_t>> head_get() = 0;
  // Replaces the head when it holds exactly `expected`, or when nothing is expected and the cell
  // does not exist yet. False, not an error, on a mismatch.
  virtual Result<bool> head_swap(std::optional<std::span<const std::uint8_t>> expected,
                                 std::span<const std::uint8_t> replacement) = 0;
  virtual Result<std::vector<std::uint8_t>> floor_get() = 0;
  virtual Result<bool> floor_swap(std::optional<std::span<const std::uint8_t>> expected,
                                  std::span<const std::uint8_t> replacement) = 0;
  // Both cells read together, or nothing when this storage cannot read them together; readers
  // then call `head_get` and `floor_get`.
  virtual Result<std::optional<BucketCellPair>> cell_pair_get() { return std::nullopt; }
  // Marks the storage closed.
  virtual void close() = 0;
  virtual BucketCounterSnapshot counters() = 0;
};

}  // namespace quillmere
