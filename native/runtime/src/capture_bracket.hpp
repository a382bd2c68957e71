// What the two transaction captures share: where fresh transaction identifiers come from, counters
// that never wrap, reading the main database file by pages, and the bookkeeping of one transaction
// bracket (its recipe statements and their outcomes, the armed replay identifier, the open,
// signaled, rollback-only, closed and exact-revision flags) behind the `TransactionCapture` members
// that do not depend on the profile.
//
// Ownership and threads: a capture belongs to one connection and is used only on that
// connection's owner thread; nothing here takes a lock. The observers are the only values shared
// with other code: flags that SQLite's hooks raise on the same thread.
//
// Failures: a refused call changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "branch_access.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "execution_outcome.hpp"
#include "seams.hpp"
#include "shared_page.hpp"
#include "statement_hint.hpp"

namespace quillmere {

class SparseRemote;
struct PrefetchInstallGeneration;
struct PrefetchInstallReport;

// Where a capture draws the identifier of a transaction that is not a replay.
class TransactionIdSource {
 public:
  virtual ~TransactionIdSource() = default;
  virtual Result<TransactionId> next_transaction_id() = 0;
};

// 16 bytes of SQLite's process-wide pseudo-random generator as 32 lower-case hexadecimal
// characters. Stateless: any thread may draw at any time, and it never fails.
class SqliteRandomTransactionIds final : public TransactionIdSource {
 public:
  Result<TransactionId> next_transaction_id() override;
};

// Counts one more in `counter`; an exhausted counter fails with InternalFailure "{name} overflowed"
// and keeps its value.
Status bump_counter(std::uint64_t& counter, std::string_view name);

// The main database file's size in bytes for `page_count` pages; ContractViolation "main-file size
// overflowed" when that no longer fits SQLite's signed offsets.
Result<std::uint64_t> main_file_bytes(std::uint64_t page_count);

// A page as the branch served it, refused unless it is exactly kDatabasePageBytes long.
Result<SharedPage> whole_branch_page(Result<SharedPage> page, std::uint64_t index);

// Fills `into` with the bytes at `offset` of a main file of `page_count` pages, each page read
// whole through `read_page`; bytes past the end read as zeros. On failure `into` may be partly
// written.
Status read_main_file(std::uint64_t page_count, std::uint64_t offset, std::span<std::uint8_t> into,
                      const std::function<Result<SharedPage>(std::uint64_t)>& read_page);

class CaptureBracket : public TransactionCapture {
 public:
  bool closed() const { return closed_; }

  // A connection that serves one fixed revision: the capture refuses its changes with
  // ReadOnlyRevision. Set before the capture is registered with its VFS.
  void set_exact_revision(bool exact_revision) { exact_revision_ = exact_revision; }
  bool exact_revision() const { return exact_revision_; }

  bool active() const override { return active_; }
  bool transaction_signaled() const override { return signaled_; }
  // The open bracket can no longer commit.
  bool rollback_only() const { return rollback_only_; }
  Status arm_transaction_id(TransactionId transaction_id) override;
  Status record(Statement statement) override;
  Status record_checked_under(Statement statement, std::optional<std::string> context,
                              std::vector<std::string> settings) override;
  Status complete_statement(StatementOutcome outcome) override;
  void expect_statements(std::size_t count) override;
  void set_rollback_observer(const ObserverFlag& flag) override;
  void set_replay_guard(bool on) override;
  const SharedText* last_recorded_sql() const override {
    return active_ && !statements_.empty() ? &statements_.back().sql : nullptr;
  }
  Status unrecord_last(const Statement& statement) override;
  Status mark_rollback_only() override;

  // ---- Sparse reads and prefetch ----------------------------------------------------------------

  // The sparse remote of the capture VFS context that serves this capture; null for a local
  // database. The context keeps it alive as long as the capture.
  void set_sparse_remote(SparseRemote* remote) { sparse_remote_ = remote; }
  SparseRemote* sparse_remote() const { return sparse_remote_; }
  // The sparse remote carries a prefetch runtime.
  bool prefetch_active() const;
  // With a prefetch runtime, its begin of statement; otherwise nothing.
  Status begin_prefetch_statement(StatementHint hint);
  // With a sparse remote, its end of statement, which reports the branch's residency when
  // `statement_wrote` (the statement was handed to the prefetch and is not read-only).
  Status end_prefetch_statement(bool statement_wrote);
  // A statement begins: the pages the sparse remote reads directly wait for its end.
  void hold_fetched_pages();
  // The statement ended: the pages the sparse remote read directly and still holds go to the
  // branch in one group; reads outside a statement install at once again.
  Status install_fetched_pages();
  // The runtime's install generation; none without a sparse remote with prefetch.
  Result<std::optional<PrefetchInstallGeneration>> prefetch_install_generation();
  // Hands a demand install's report to the runtime together with the demand buffer's deferred
  // leave (taken and cleared); without a runtime the report is dropped.
  Status apply_prefetch_demand_install(PrefetchInstallReport report);

 protected:
  // `closed_message`: the StorageUnavailable text every call of a closed capture fails with.
  explicit CaptureBracket(std::string_view closed_message);

  Status refuse_closed() const;
  // Closed, or no open bracket: "SQLite file traffic occurred outside a transaction".
  Status refuse_outside() const;
  // ReadOnlyRevision "exact-revision session cannot write the main database" when pinned.
  Status refuse_exact_revision() const;
  // What recording or withdrawing a recipe statement requires of the bracket.
  virtual Status refuse_recording() const = 0;
  // The access the capture reads the branch through.
  virtual BranchAccess& branch_access() = 0;
  // A main-file page as the branch answered it, passed through the sparse remote (if any): a page
  // the branch does not hold is fetched from the remote base.
  Result<SharedPage> resolve_branch_page(std::uint64_t index, BranchPageRead read);

  std::unique_ptr<TransactionIdSource> transaction_ids_;
  std::vector<Statement> statements_;
  CaptureOutcomes outcomes_;
  std::optional<TransactionId> armed_transaction_id_;
  std::optional<TransactionId> transaction_id_;
  bool active_ = false;
  bool signaled_ = false;
  bool rollback_only_ = false;
  bool closed_ = false;
  bool exact_revision_ = false;

 private:
  std::string closed_message_;
  SparseRemote* sparse_remote_ = nullptr;
};

}  // namespace quillmere
