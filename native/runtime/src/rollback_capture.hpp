// The rollback-journal capture of one connection.
//
// `RollbackCapture` stands in for the two files of SQLite's rollback-journal protocol. The main
// database file is virtual: its committed content is the local branch's page image, and the pages
// SQLite writes in an open transaction bracket stay in a dirty-page map that reads see first. The
// journal lives only in memory. The commit is two-phase: SQLite's sync of the main file prepares
// it in the branch (pages and recipe stored durably, not yet a local commit), and SQLite's
// invalidation of the journal, its own commit point, promotes it to a local commit. A bracket that
// ends without that invalidation, or a capture that closes, withdraws the prepared commit.
//
// Ownership and threads: a capture belongs to one connection and is used only on that
// connection's owner thread (its VFS shim refuses callbacks from any other); it takes no locks.
// Every branch access blocks until the branch has answered. The commit and rollback observers are
// the only values shared with other code: flags that SQLite's hooks raise on the same thread.
//
// Failures: a refused operation changes nothing, except that a failure inside a main-file change
// after the write transaction started keeps the transaction's identifier. A failed promotion keeps
// the prepared commit until the bracket ends or the capture closes. `end` always ends the bracket,
// since SQLite has left its transaction by then. A failed withdrawal does not keep the bracket
// open either: the capture keeps the identifier and withdraws it again at the next `begin` (which
// fails while the branch still refuses) and at `close`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "branch_access.hpp"
#include "capture_bracket.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "execution_outcome.hpp"
#include "seams.hpp"
#include "statement_hint.hpp"

namespace quillmere {

// What one capture counted; every counter fails its operation with "{} overflowed" instead of
// wrapping.
struct RollbackCaptureCounters {
  std::uint64_t main_reads = 0;
  std::uint64_t main_writes = 0;
  std::uint64_t main_truncates = 0;
  std::uint64_t main_syncs = 0;
  std::uint64_t journal_writes = 0;
  std::uint64_t journal_syncs = 0;
  std::uint64_t commit_signals = 0;
  std::uint64_t prepared_commits = 0;
  std::uint64_t promoted_commits = 0;
  std::uint64_t aborted_commits = 0;
  std::uint64_t transaction_ids = 0;

  bool operator==(const RollbackCaptureCounters&) const = default;
};

class RollbackCapture final : public CaptureBracket {
 public:
  // An idle capture over `branch`. It reads the branch's page count and removes the journal that
  // older builds kept as an auxiliary object; either failure is returned and the access released.
  static Result<std::unique_ptr<RollbackCapture>> with_shared_branch(
      std::unique_ptr<BranchAccess> branch);

  RollbackCapture(const RollbackCapture&) = delete;
  RollbackCapture& operator=(const RollbackCapture&) = delete;
  // Runs `close` and drops its result.
  ~RollbackCapture() override;

  // Withdraws a prepared, unpromoted commit (or one whose earlier withdrawal failed), ends the
  // bracket and closes a branch held directly. Idempotent. The withdrawal's failure wins over the
  // branch close's.
  Status close();

  // Under an exact revision every write, truncation, journal sync and journal delete is refused.

  bool prepared() const { return prepared_; }
  std::uint64_t journal_length() const { return journal_.size(); }
  const RollbackCaptureCounters& counters() const { return counters_; }

  // The main database file, in bytes; a page is kDatabasePageBytes. Reads and size queries work
  // outside a bracket and see the branch's committed image; changes need an open bracket.
  // `main_read_into` fills SQLite's own buffer; `main_read` answers a fresh one.
  Result<PageBytes> main_read(std::uint64_t offset, std::uint64_t length);
  Status main_read_into(std::uint64_t offset, std::span<std::uint8_t> into);
  Status main_write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  Status main_truncate(std::uint64_t size);
  Result<std::uint64_t> main_file_size();
  // SQLite's sync of the main file: prepares the bracket's write transaction in the branch. Also
  // run by a shrinking truncation and, when the outcomes changed since, by the commit signal.
  Status main_sync();

  // The in-memory journal; every operation needs an open bracket. Invalidating the journal
  // (deleting it, truncating it to nothing, zeroing its 28-byte header) in an eligible write
  // transaction is the commit signal.
  Result<std::vector<std::uint8_t>> journal_read(std::uint64_t offset, std::uint64_t length);
  Status journal_write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  Status journal_truncate(std::uint64_t size);
  Status journal_delete();
  Status journal_sync();
  Result<std::uint64_t> journal_file_size();

  // The transaction bracket, driven by captured execution.
  Status begin() override;
  void set_commit_observer(const ObserverFlag& flag) override;
  Status end(bool committed) override;

 private:
  RollbackCapture(std::unique_ptr<BranchAccess> branch, std::uint64_t page_count);

  Status refuse_recording() const override { return refuse_outside(); }
  BranchAccess& branch_access() override { return *branch_; }
  Status refuse_change() const;
  Result<std::uint64_t> current_page_count();
  Result<SharedPage> fetch_page(std::uint64_t index);
  bool invalidation_eligible() const;
  Status commit_signal();
  Status abort_prepared();
  // Withdraws `transaction_id` from the branch, counting a withdrawal that found it.
  Status withdraw(const TransactionId& transaction_id);
  // Withdraws what an earlier failed withdrawal left in the branch, if anything.
  Status retry_withdrawal();
  Status promote_write();
  void finish_bracket();
  void clear_transaction();

  std::unique_ptr<BranchAccess> branch_;
  std::uint64_t page_count_;
  PageImages dirty_pages_;
  std::uint64_t dirty_generation_ = 0;
  std::optional<std::uint64_t> synced_generation_;
  std::vector<std::uint8_t> journal_;
  std::uint64_t prepared_revision_ = 0;
  RollbackCaptureCounters counters_;
  bool prepared_ = false;
  // A prepared commit of an ended bracket that the branch may still hold: its withdrawal failed.
  std::optional<TransactionId> unwithdrawn_;
};

}  // namespace quillmere
