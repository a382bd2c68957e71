/*
 * Answers SQLite's file operations from memory and the branch, and carries each write transaction
 * from its first page change to a promoted or withdrawn commit. The first change in a bracket
 * takes an identifier in `promote_write` and fills `dirty_pages_`; `main_sync` prepares those
 * pages with the recipe, an invalidated journal leads to `commit_signal`, and `end` clears what is
 * left. Two numbers tie these steps together: `dirty_generation_` must equal `synced_generation_`
 * before a commit can be signalled, and a changed outcome revision makes the signal prepare the
 * recipe again.
 */
#include "rollback_capture.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace quillmere {

namespace {

// SQLite ends a rollback-journal transaction by zeroing this many header bytes.
constexpr std::size_t kJournalHeaderBytes = 28;

// The parts of SQLite's 100-byte database header that the main-file sync reads.
constexpr std::array<std::uint8_t, 16> kHeaderMagic = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                       'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr std::size_t kChangeCounterOffset = 24;
// This size counts only while the numbers at offsets 24 and 92 agree, which `main_sync` checks
// before using it.
constexpr std::size_t kDatabaseSizeOffset = 28;
constexpr std::size_t kVersionValidForOffset = 92;

// SQLite stores header integers with the most significant byte first, so the bytes 0, 0, 1, 2 read
// as 258. Nothing here checks the bounds: all four bytes must lie within the page.
std::uint32_t read_big_endian_u32(const PageBytes& page, std::size_t offset) {
  return (std::uint32_t{page[offset]} << 24) | (std::uint32_t{page[offset + 1]} << 16) |
         (std::uint32_t{page[offset + 2]} << 8) | std::uint32_t{page[offset + 3]};
}

// An observer that was not set counts as not raised. The commit observer needs the opposite
// reading, so its callers test it for null themselves.
bool flag_set(const ObserverFlag& flag) { return flag != nullptr && flag->load(); }

}  // namespace

// ---- Construction and end ----------------------------------------------------------------------

RollbackCapture::RollbackCapture(std::unique_ptr<BranchAccess> branch, std::uint64_t page_count)
    : CaptureBracket("rollback capture is closed"),
      branch_(std::move(branch)),
      page_count_(page_count) {}

Result<std::unique_ptr<RollbackCapture>> RollbackCapture::with_shared_branch(
    std::unique_ptr<BranchAccess> branch) {
  auto page_count = branch->page_count();
  if (!page_count) return std::unexpected(std::move(page_count).error());
  // Older builds kept the journal in local storage under this name; a journal never outlives its
  // process now, so a left-over one is only clutter.
  auto legacy_journal = LocalName::parse("vfs/rollback-journal");
  if (!legacy_journal)
    return fail(to_runtime_error(legacy_journal.error(), ErrorKind::InternalFailure));
  auto exists = branch->auxiliary_exists(*legacy_journal);
  if (!exists) return std::unexpected(std::move(exists).error());
  if (*exists) QM_TRY_STATUS(branch->delete_auxiliary({*legacy_journal}));
  return std::unique_ptr<RollbackCapture>(new RollbackCapture(std::move(branch), *page_count));
}

// The failure is lost here; a caller that needs it runs `close` first, after which this call
// returns at once.
RollbackCapture::~RollbackCapture() { (void)close(); }

Status RollbackCapture::close() {
  if (closed_) return {};
  // At most one of these two steps finds something to withdraw: `begin` fails while an earlier
  // withdrawal is outstanding, so no new commit can be prepared beside it.
  Status withdrawn = retry_withdrawal();
  if (withdrawn && active_ && prepared_ && !signaled_) withdrawn = abort_prepared();
  // Closing tries the withdrawal once. Even after a failure the state is dropped and the branch
  // closed, and a second `close` reports success.
  unwithdrawn_.reset();
  clear_transaction();
  armed_transaction_id_.reset();
  Status branch_closed = branch_->close_held_branch();
  closed_ = true;
  if (!withdrawn) return withdrawn;
  return branch_closed;
}

// ---- Refusals ----------------------------------------------------------------------------------

Status RollbackCapture::refuse_change() const {
  QM_TRY_STATUS(refuse_exact_revision());
  return refuse_outside();
}

// ---- Main file -------------------------------------------------------------------------------

Result<std::uint64_t> RollbackCapture::current_page_count() {
  // Once a write transaction has started, its own size counts, because its pages may have grown or
  // cut the file; until then the branch is asked each time.
  if (transaction_id_) return page_count_;
  return branch_->page_count();
}

Result<SharedPage> RollbackCapture::fetch_page(std::uint64_t index) {
  // Dirty pages win over the branch for the whole bracket, also after a sync or a commit signal,
  // since neither empties the map.
  if (active_) {
    if (auto dirty = dirty_pages_.find(index); dirty != dirty_pages_.end()) {
      return SharedPage(dirty->second);
    }
  }
  // A sparse base page not held locally comes from the remote; without one it is the failure.
  return whole_branch_page(resolve_branch_page(index, branch_->read_piece_with_base(index)), index);
}

Result<PageBytes> RollbackCapture::main_read(std::uint64_t offset, std::uint64_t length) {
  PageBytes bytes(length);
  QM_TRY_STATUS(main_read_into(offset, bytes));
  return bytes;
}

Status RollbackCapture::main_read_into(std::uint64_t offset, std::span<std::uint8_t> into) {
  QM_TRY_STATUS(refuse_closed());
  auto pages = current_page_count();
  if (!pages) return std::unexpected(std::move(pages).error());
  QM_TRY_STATUS(read_main_file(*pages, offset, into,
                               [this](std::uint64_t index) { return fetch_page(index); }));
  // Counted after the copy, so failed reads do not count; on overflow the call fails although
  // `into` is already filled.
  return bump_counter(counters_.main_reads, "main read counter");
}

Status RollbackCapture::main_write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  QM_TRY_STATUS(refuse_change());
  // The promoted commit holds the pages as they were last synced, so a page written now would
  // belong to no commit.
  if (signaled_) return contract_violation("main write follows the durable commit signal");
  if (offset % kDatabasePageBytes != 0) {
    return contract_violation("main xWrite offset is not page aligned");
  }
  if (bytes.size() != kDatabasePageBytes) {
    return contract_violation("main xWrite must replace exactly one complete page");
  }
  // Must run before the gap loop below, because the first change of a bracket sets `page_count_`
  // to the branch's current size here.
  QM_TRY_STATUS(promote_write());
  // A wrapped generation could equal the synced one again and hide unsynced pages from
  // `commit_signal`.
  if (dirty_generation_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "main dirty generation overflowed");
  }
  QM_TRY_STATUS(bump_counter(counters_.main_writes, "main write counter"));
  const std::uint64_t index = offset / kDatabasePageBytes;
  // A write past the end leaves no holes: with 5 pages, a write to index 7 adds zero pages 5 and 6
  // and makes the count 8.
  for (std::uint64_t gap = page_count_; gap < index; ++gap) {
    dirty_pages_.insert_or_assign(gap, PageBytes(kDatabasePageBytes, 0));
  }
  dirty_pages_.insert_or_assign(index, PageBytes(bytes.begin(), bytes.end()));
  page_count_ = std::max(page_count_, index + 1);
  ++dirty_generation_;
  return {};
}

Status RollbackCapture::main_truncate(std::uint64_t size) {
  QM_TRY_STATUS(refuse_change());
  if (size % kDatabasePageBytes != 0) {
    return contract_violation("main xTruncate size is not page aligned");
  }
  const std::uint64_t target = size / kDatabasePageBytes;
  auto current = current_page_count();
  if (!current) return std::unexpected(std::move(current).error());
  // Leaves before `promote_write`, so setting the size the file already has starts no write
  // transaction, and it is accepted even after the commit signal.
  if (target == *current) return {};
  if (signaled_) return contract_violation("main size change follows the durable commit signal");
  QM_TRY_STATUS(promote_write());
  if (dirty_generation_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "main dirty generation overflowed");
  }
  QM_TRY_STATUS(bump_counter(counters_.main_truncates, "main truncate counter"));
  // Going from 10 pages to 7 drops dirty pages 7 and above; going from 7 to 9 adds zero pages 7
  // and 8. The dropped pages must go, or a later growth would show their old content.
  page_count_ = target;
  dirty_pages_.erase(dirty_pages_.lower_bound(target), dirty_pages_.end());
  for (std::uint64_t grown = *current; grown < target; ++grown) {
    dirty_pages_.insert_or_assign(grown, PageBytes(kDatabasePageBytes, 0));
  }
  // Raised before the sync below, which records this value; raised afterwards, it would make the
  // commit signal see unsynchronized writes.
  ++dirty_generation_;
  // SQLite shrinks the file only while committing; the shrunken image is what it will sync.
  if (target < *current) return main_sync();
  return {};
}

Result<std::uint64_t> RollbackCapture::main_file_size() {
  QM_TRY_STATUS(refuse_closed());
  auto pages = current_page_count();
  if (!pages) return pages;
  return main_file_bytes(*pages);
}

// ---- Journal
// -------------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> RollbackCapture::journal_read(std::uint64_t offset,
                                                                std::uint64_t length) {
  QM_TRY_STATUS(refuse_outside());
  // Bytes past the journal's end read as zeros instead of failing: with 10 bytes held, reading 8
  // at offset 6 gives 4 stored bytes and 4 zeros.
  std::vector<std::uint8_t> result(length, 0);
  if (offset < journal_.size()) {
    const std::uint64_t count = std::min<std::uint64_t>(length, journal_.size() - offset);
    std::memcpy(result.data(), journal_.data() + offset, count);
  }
  return result;
}

Status RollbackCapture::journal_write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  QM_TRY_STATUS(refuse_change());
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, bytes.size(), &end)) {
    return contract_violation("journal write is too large");
  }
  QM_TRY_STATUS(bump_counter(counters_.journal_writes, "journal write counter"));
  // A write beyond the end fills the gap with zeros, and a write inside the journal keeps the
  // bytes after it.
  if (journal_.size() < end) journal_.resize(end, 0);
  std::copy(bytes.begin(), bytes.end(), journal_.begin() + static_cast<std::ptrdiff_t>(offset));
  // Tests the journal's first 28 bytes after the write, not the bytes written: 12 zeros at offset
  // 0 count too if the 16 bytes behind them are already zero. A journal shorter than 28 bytes does
  // not qualify.
  const bool header_zeroed = offset == 0 && journal_.size() >= kJournalHeaderBytes &&
                             std::all_of(journal_.begin(), journal_.begin() + kJournalHeaderBytes,
                                         [](std::uint8_t byte) { return byte == 0; });
  if (!header_zeroed) return {};
  // The commit is already promoted, so a further invalidation only empties the journal.
  if (signaled_) {
    journal_.clear();
    return {};
  }
  // When no commit may be signalled, as during a rollback, the zeros stay in the journal as
  // ordinary content.
  if (invalidation_eligible()) return commit_signal();
  return {};
}

Status RollbackCapture::journal_truncate(std::uint64_t size) {
  QM_TRY_STATUS(refuse_change());
  // `commit_signal` empties the journal itself, and only on success, so a failed promotion leaves
  // its bytes in place.
  if (size == 0 && invalidation_eligible()) return commit_signal();
  journal_.resize(size, 0);
  return {};
}

Status RollbackCapture::journal_delete() {
  QM_TRY_STATUS(refuse_change());
  if (invalidation_eligible()) return commit_signal();
  // Reached on a rollback, without a write transaction or after the signal: the journal goes and
  // nothing is promoted.
  journal_.clear();
  return {};
}

// The journal lives in memory, so there is nothing to flush; the call is only checked and counted.
Status RollbackCapture::journal_sync() {
  QM_TRY_STATUS(refuse_change());
  return bump_counter(counters_.journal_syncs, "journal sync counter");
}

Result<std::uint64_t> RollbackCapture::journal_file_size() {
  QM_TRY_STATUS(refuse_outside());
  return journal_.size();
}

// ---- Bracket state ------------------------------------------------------------------------------

void RollbackCapture::clear_transaction() {
  // `armed_transaction_id_` and `unwithdrawn_` are left alone on purpose: `begin` also clears
  // through here, and an identifier armed before it must survive, as must a commit still to be
  // withdrawn.
  active_ = false;
  transaction_id_.reset();
  statements_.clear();
  // The connection's hooks hold the same flag and must see that this bracket's commit is over.
  if (const ObserverFlag& commit_observer = outcomes_.commit_observer()) {
    commit_observer->exchange(false);
  }
  outcomes_ = CaptureOutcomes();
  prepared_revision_ = 0;
  dirty_pages_.clear();
  dirty_generation_ = 0;
  synced_generation_.reset();
  prepared_ = false;
  signaled_ = false;
  rollback_only_ = false;
  // Swapping with an empty vector gives the memory back, where `clear` would keep the capacity of
  // a large journal.
  std::vector<std::uint8_t>().swap(journal_);
}

Status RollbackCapture::promote_write() {
  // Only the first change of a bracket gets past this line; reading the branch's size again later
  // would overwrite the growth or cut made since.
  if (transaction_id_) return {};
  auto pages = branch_->page_count();
  if (!pages) return std::unexpected(std::move(pages).error());
  page_count_ = *pages;
  // An armed identifier is used instead of a fresh one, so the commit appears under the identifier
  // that the caller chose.
  std::optional<TransactionId> identifier = armed_transaction_id_;
  if (!identifier) {
    auto fresh = transaction_ids_->next_transaction_id();
    if (!fresh) return std::unexpected(std::move(fresh).error());
    identifier = std::move(*fresh);
  }
  QM_TRY_STATUS(bump_counter(counters_.transaction_ids, "transaction ID counter"));
  // Stored last, so that a failure above leaves the bracket without a write transaction.
  transaction_id_ = std::move(identifier);
  return {};
}

// SQLite also invalidates the journal after playing back a rollback, so the act alone does not
// prove a commit. It counts only in a write transaction not yet signalled or marked rollback-only,
// with no rollback observed and, where a commit observer is set, with that flag raised.
bool RollbackCapture::invalidation_eligible() const {
  if (signaled_ || !transaction_id_ || rollback_only_) return false;
  if (flag_set(outcomes_.rollback_observer())) return false;
  const ObserverFlag& commit_observer = outcomes_.commit_observer();
  return commit_observer == nullptr || commit_observer->load();
}

// ---- Commit protocol ----------------------------------------------------------------------------

Status RollbackCapture::main_sync() {
  QM_TRY_STATUS(refuse_outside());
  QM_TRY_STATUS(bump_counter(counters_.main_syncs, "main sync counter"));
  // Pages that changed after the commit was prepared and are now synced again mark the transaction
  // as one that cannot commit. The mark stays until the bracket ends, when `end` withdraws the
  // prepared commit. A repeated sync without page changes does not set it.
  if (prepared_ && synced_generation_ != dirty_generation_) rollback_only_ = true;
  // Nothing may be prepared for a transaction that cannot commit, nor during the playback of a
  // rollback, when SQLite's commit hook has not run.
  const ObserverFlag& commit_observer = outcomes_.commit_observer();
  if (rollback_only_ || flag_set(outcomes_.rollback_observer()) ||
      (commit_observer != nullptr && !commit_observer->load())) {
    return {};
  }
  if (!transaction_id_) {
    // With no write transaction there is nothing to prepare.
    synced_generation_ = dirty_generation_;
    return {};
  }

  // Without a dirty page 0 that starts with SQLite's magic, the header says nothing new and the
  // written size stands.
  if (auto header = dirty_pages_.find(0);
      header != dirty_pages_.end() &&
      std::equal(kHeaderMagic.begin(), kHeaderMagic.end(), header->second.begin())) {
    const std::uint32_t change_counter = read_big_endian_u32(header->second, kChangeCounterOffset);
    const std::uint32_t database_size = read_big_endian_u32(header->second, kDatabaseSizeOffset);
    const std::uint32_t valid_for = read_big_endian_u32(header->second, kVersionValidForOffset);
    // The header's size replaces the written one only when it is current and not zero. With 12
    // pages written and a header size of 10, the count becomes 10 and dirty pages 10 and 11 are
    // dropped; a header size of 13 is refused, because that page was not written.
    if (change_counter == valid_for && database_size != 0) {
      if (database_size > page_count_) {
        return contract_violation("database header size exceeds the written main file");
      }
      page_count_ = database_size;
      dirty_pages_.erase(dirty_pages_.lower_bound(database_size), dirty_pages_.end());
    }
  }

  if (statements_.empty()) return contract_violation("write transaction has no recorded statement");
  auto recipe = outcomes_.recipe(transaction_id_->text(), statements_);
  if (!recipe) return std::unexpected(std::move(recipe).error());
  auto stored =
      branch_->prepare_commit(*transaction_id_, std::move(*recipe), dirty_pages_, page_count_);
  if (!stored) return std::unexpected(std::move(stored).error());
  // Only a commit the branch reports as stored is counted; on the other answer the transaction
  // still goes on as prepared.
  if (*stored) QM_TRY_STATUS(bump_counter(counters_.prepared_commits, "prepared commit counter"));
  prepared_ = true;
  // Remembers which outcomes the recipe contains, so that `commit_signal` can tell whether more
  // were recorded since.
  prepared_revision_ = outcomes_.revision();
  synced_generation_ = dirty_generation_;
  return {};
}

Status RollbackCapture::commit_signal() {
  // `synced_generation_` is empty until the first sync, and an empty optional equals no number, so
  // a bracket that was never synced is refused even at generation 0.
  if (synced_generation_ != dirty_generation_) {
    return contract_violation("journal invalidation follows unsynchronized writes");
  }
  if (!prepared_) return contract_violation("journal invalidation has no prepared write");
  if (outcomes_.replay_guard()) return contract_violation("replay prefix cannot publish");
  // Outcomes recorded after the sync are missing from the stored recipe, so it is prepared again.
  // The generations are equal at this point, so this sync does not mark the transaction
  // rollback-only.
  if (prepared_revision_ != outcomes_.revision()) QM_TRY_STATUS(main_sync());
  auto promoted = branch_->promote_prepared(*transaction_id_);
  if (!promoted) return std::unexpected(std::move(promoted).error());
  QM_TRY_STATUS(bump_counter(counters_.commit_signals, "commit signal counter"));
  QM_TRY_STATUS(bump_counter(counters_.promoted_commits, "promoted commit counter"));
  // Lowered so that `end` and `close` do not try to withdraw a commit that is now local.
  prepared_ = false;
  signaled_ = true;
  journal_.clear();
  return {};
}

Status RollbackCapture::withdraw(const TransactionId& transaction_id) {
  auto withdrawn = branch_->abort_prepared(transaction_id);
  if (!withdrawn) return std::unexpected(std::move(withdrawn).error());
  if (*withdrawn) QM_TRY_STATUS(bump_counter(counters_.aborted_commits, "aborted commit counter"));
  return {};
}

// On failure the identifier moves to a field that outlives the bracket, because `finish_bracket`
// resets `transaction_id_` right afterwards.
Status RollbackCapture::abort_prepared() {
  if (Status withdrawn = withdraw(*transaction_id_); !withdrawn) {
    // The branch still holds the prepared commit and refuses every other one until it goes.
    unwithdrawn_ = transaction_id_;
    return withdrawn;
  }
  prepared_ = false;
  return {};
}

Status RollbackCapture::retry_withdrawal() {
  if (!unwithdrawn_) return {};
  QM_TRY_STATUS(withdraw(*unwithdrawn_));
  // Forgotten only once the branch has answered without failure; until then each `begin` tries
  // again.
  unwithdrawn_.reset();
  return {};
}

// ---- Transaction bracket ------------------------------------------------------------------------

Status RollbackCapture::begin() {
  QM_TRY_STATUS(refuse_closed());
  if (active_) return contract_violation("a transaction bracket is already active");
  QM_TRY_STATUS(retry_withdrawal());
  auto pages = branch_->page_count();
  if (!pages) return std::unexpected(std::move(pages).error());
  // Clears only after the page count was read, so a failed read leaves the capture idle, and
  // before `active_` is raised, which the clearing would lower again.
  clear_transaction();
  page_count_ = *pages;
  active_ = true;
  return {};
}

void RollbackCapture::set_commit_observer(const ObserverFlag& flag) {
  outcomes_.set_commit_observer(flag);
}

// The bracket always ends here: SQLite has left its transaction, so a bracket kept open would
// disagree with it at every later statement. The page count is not read again; outside a write
// transaction every read asks the branch, and the next bracket reads it when it begins.
void RollbackCapture::finish_bracket() {
  // An armed identifier serves one bracket only; left armed, it would name the next transaction as
  // well.
  armed_transaction_id_.reset();
  clear_transaction();
}

Status RollbackCapture::end(bool committed) {
  QM_TRY_STATUS(refuse_outside());
  // Success needs no more work in two cases: the bracket wrote nothing, or the journal's
  // invalidation has already promoted its commit.
  if (committed && (!transaction_id_ || signaled_)) {
    finish_bracket();
    return {};
  }
  if (committed) {
    Status withdrawn;
    // Withdrawn before the bracket is finished, which resets the identifier and the prepared flag
    // that this step needs. A failed withdrawal is reported in place of the contract violation
    // below.
    if (prepared_) withdrawn = abort_prepared();
    finish_bracket();
    if (!withdrawn) return withdrawn;
    return contract_violation("engine reported commit without journal invalidation");
  }
  // The commit is already local and stays so; the bracket ends and the disagreement is reported.
  if (signaled_) {
    finish_bracket();
    return contract_violation("engine reported rollback after durable commit signal");
  }
  // An ordinary rollback: a commit that was prepared but not promoted is withdrawn, and without
  // one the result is success.
  Status withdrawn;
  if (prepared_) withdrawn = abort_prepared();
  finish_bracket();
  return withdrawn;
}

}  // namespace quillmere
