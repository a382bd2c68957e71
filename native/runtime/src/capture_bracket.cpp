/*
 * Keeps a transaction's recipe statements in step with their outcomes, and adds page-wise reads of
 * the main file, checked counters and random transaction identifiers. Recording passes the derived
 * class's refuse_recording first, then appends to statements_, with checked statements registering
 * an outcome beforehand. The prefetch calls forward to the sparse remote, mostly with the derived
 * class's branch_access, and do nothing without one. active_ and closed_ are read here but never
 * set, so the derived class has to maintain them.
 */
#include "capture_bracket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "huge_pages.hpp"
#include "recycled_vectors.hpp"
#include "sparse_remote.hpp"
#include "sqlite3.h"

namespace quillmere {

Result<TransactionId> SqliteRandomTransactionIds::next_transaction_id() {
  std::array<std::uint8_t, 16> random{};
  sqlite3_randomness(static_cast<int>(random.size()), random.data());
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(random.size() * 2);
  for (std::uint8_t byte : random) {
    // High half first, so the byte 0xA7 becomes "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  auto parsed = TransactionId::parse(std::move(text));
  // The text was built just above, not supplied by a caller, so a parse error is reported as an
  // internal failure.
  if (!parsed) return fail(to_runtime_error(parsed.error(), ErrorKind::InternalFailure));
  return std::move(*parsed);
}

Status bump_counter(std::uint64_t& counter, std::string_view name) {
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "{} overflowed", name);
  }
  ++counter;
  return {};
}

Result<std::uint64_t> main_file_bytes(std::uint64_t page_count) {
  // Larger page counts give file sizes beyond what SQLite's signed offsets can address.
  constexpr std::uint64_t kMaxPageCount = (std::uint64_t{1} << 48) - 1;
  if (page_count > kMaxPageCount) return contract_violation("main-file size overflowed");
  return page_count * kDatabasePageBytes;
}

Result<SharedPage> whole_branch_page(Result<SharedPage> page, std::uint64_t index) {
  // A failed read passes through with its own error; only a page that was obtained is measured.
  if (page && page->size() != kDatabasePageBytes) {
    return fail(ErrorKind::ContractViolation, "local branch page {} is {} bytes, not {}", index,
                page->size(), kDatabasePageBytes);
  }
  return page;
}

Status read_main_file(std::uint64_t page_count, std::uint64_t offset, std::span<std::uint8_t> into,
                      const std::function<Result<SharedPage>(std::uint64_t)>& read_page) {
  // The page count is checked before anything else, so an oversized one fails even when into is
  // empty.
  auto file_size = main_file_bytes(page_count);
  if (!file_size) return std::unexpected(std::move(file_size).error());
  constexpr std::uint64_t kPage = kDatabasePageBytes;
  const std::uint64_t length = into.size();
  std::uint64_t done = 0;
  while (done < length) {
    std::uint64_t at = 0;
    if (__builtin_add_overflow(offset, done, &at)) {
      return contract_violation("main read offset overflowed");
    }
    // Stops before asking for a page past the end; the fill after the loop covers the rest.
    if (at >= *file_size) break;
    const std::uint64_t within = at % kPage;
    // Each round stops at the nearest of page end, request end and file end. With pages of P
    // bytes, 10 bytes at offset P - 4 of a two-page file take 4 from page 0 and 6 from page 1; in
    // a one-page file the last 6 become zeros.
    const std::uint64_t count = std::min({kPage - within, length - done, *file_size - at});
    auto page = read_page(at / kPage);
    if (!page) return std::unexpected(std::move(page).error());
    // read_page must return a full page: up to kPage bytes are copied without looking at its size,
    // which is the check whole_branch_page makes.
    std::memcpy(into.data() + done, page->view().data() + within, count);
    done += count;
  }
  std::fill(into.begin() + static_cast<std::ptrdiff_t>(done), into.end(), std::uint8_t{0});
  return {};
}

CaptureBracket::CaptureBracket(std::string_view closed_message)
    : transaction_ids_(std::make_unique<SqliteRandomTransactionIds>()),
      closed_message_(closed_message) {}

Status CaptureBracket::refuse_closed() const {
  if (closed_) return fail(ErrorKind::StorageUnavailable, "{}", closed_message_);
  return {};
}

Status CaptureBracket::refuse_outside() const {
  // Closed is tested first, so a closed capture reports its own message even when no bracket is
  // open.
  QM_TRY_STATUS(refuse_closed());
  if (!active_) return contract_violation("SQLite file traffic occurred outside a transaction");
  return {};
}

Status CaptureBracket::refuse_exact_revision() const {
  if (exact_revision_) {
    return fail(ErrorKind::ReadOnlyRevision,
                "exact-revision session cannot write the main database");
  }
  return {};
}

Status CaptureBracket::arm_transaction_id(TransactionId transaction_id) {
  QM_TRY_STATUS(refuse_closed());
  // A second arming is refused even with the same identifier, and so is one made while a
  // transaction still has its identifier.
  if (active_ || transaction_id_ || armed_transaction_id_) {
    return contract_violation("replay transaction ID requires an idle unarmed capture");
  }
  armed_transaction_id_ = std::move(transaction_id);
  return {};
}

Status CaptureBracket::record(Statement statement) {
  // Unlike record_checked_under, this registers no outcome for the statement.
  QM_TRY_STATUS(refuse_recording());
  RecycledVectors<Statement>::push_back(statements_, std::move(statement));
  return {};
}

Status CaptureBracket::record_checked_under(Statement statement,
                                            std::optional<std::string> context,
                                            std::vector<std::string> settings) {
  // Checked before the outcome is registered, so that a refused statement leaves no pending
  // outcome behind.
  QM_TRY_STATUS(refuse_recording());
  // The current size is the index the statement is about to take: with three recorded, the outcome
  // goes under 3 and the push fills that slot. If registering fails, the recipe is left as it was.
  QM_TRY_STATUS(outcomes_.record(statements_.size(), std::move(context), std::move(settings)));
  RecycledVectors<Statement>::push_back(statements_, std::move(statement));
  return {};
}

Status CaptureBracket::complete_statement(StatementOutcome outcome) {
  // Asks only for an open bracket, not for what refuse_recording demands.
  QM_TRY_STATUS(refuse_outside());
  return outcomes_.complete(std::move(outcome));
}

void CaptureBracket::expect_statements(std::size_t count) {
  // The count comes on top of what is already recorded: 2 held and 1000 expected reserve room for
  // 1002.
  RecycledVectors<Statement>::reserve(statements_, statements_.size() + count);
  // A bulk transaction holds one entry per row, written once in order.
  prefer_huge_pages(statements_);
  outcomes_.expect(count);
}

void CaptureBracket::set_rollback_observer(const ObserverFlag& flag) {
  outcomes_.set_rollback_observer(flag);
}

void CaptureBracket::set_replay_guard(bool on) { outcomes_.set_replay_guard(on); }

Status CaptureBracket::unrecord_last(const Statement& statement) {
  QM_TRY_STATUS(refuse_recording());
  // Comparing with the last entry keeps a caller from withdrawing a newer statement than the one
  // that failed. Recipe and outcomes then shrink together, so later indexes still line up.
  if (statements_.empty() || statements_.back() != statement) {
    return contract_violation("failed statement is not the latest recipe entry");
  }
  statements_.pop_back();
  outcomes_.unrecord_last();
  return {};
}

Status CaptureBracket::mark_rollback_only() {
  QM_TRY_STATUS(refuse_closed());
  // Without an open bracket the call succeeds and leaves the flag alone, so it does not mark a
  // transaction that has yet to begin.
  if (active_) rollback_only_ = true;
  return {};
}

// ---- Sparse reads and prefetch -----------------------------------------------------------------

bool CaptureBracket::prefetch_active() const {
  // A remote may have no prefetch runtime, so both are tested; the forwarding calls below test
  // only the remote.
  return sparse_remote_ != nullptr && sparse_remote_->prefetch() != nullptr;
}

Status CaptureBracket::begin_prefetch_statement(StatementHint hint) {
  if (sparse_remote_ == nullptr) return {};
  return sparse_remote_->begin_statement_access(branch_access(), std::move(hint));
}

Status CaptureBracket::end_prefetch_statement(bool statement_wrote) {
  if (sparse_remote_ == nullptr) return {};
  return sparse_remote_->end_statement_access(branch_access(), statement_wrote);
}

void CaptureBracket::hold_fetched_pages() {
  if (sparse_remote_ != nullptr) sparse_remote_->hold_direct_reads();
}

Status CaptureBracket::install_fetched_pages() {
  if (sparse_remote_ == nullptr) return {};
  return sparse_remote_->install_held_pages(branch_access());
}

Result<std::optional<PrefetchInstallGeneration>> CaptureBracket::prefetch_install_generation() {
  // Having no remote is a success that holds an empty optional, not an error.
  if (sparse_remote_ == nullptr) return std::optional<PrefetchInstallGeneration>();
  return sparse_remote_->install_generation();
}

Status CaptureBracket::apply_prefetch_demand_install(PrefetchInstallReport report) {
  if (sparse_remote_ == nullptr) return {};
  return sparse_remote_->apply_demand_install(std::move(report));
}

Result<SharedPage> CaptureBracket::resolve_branch_page(std::uint64_t index,
                                                       BranchPageRead read) {
  // The remote is passed on even when null, so the case of a local database is handled inside this
  // call.
  return resolve_sparse_piece_access(branch_access(), sparse_remote_, index, std::move(read));
}

}  // namespace quillmere
