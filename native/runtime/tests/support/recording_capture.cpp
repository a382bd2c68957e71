/*
 * Keeps a rollback capture in memory, together with the shim double that wraps it. Control runs
 * from begin, which opens a bracket, through the recording and completion of statements, to end,
 * which moves the bracket to the ended list. A recipe reaches the commit list only through
 * transaction_signaled, so that query has to run after SQLite's commit and before end. Calls are
 * logged before they are checked, so a refused call still shows in the log. The SQL functions at
 * the bottom lead into callback_failed, which marks the open bracket and keeps the error.
 */
#include "recording_capture.hpp"

#include <array>
#include <fstream>
#include <utility>

#include <fmt/format.h>

namespace quillmere::testing {
namespace {

std::string outcome_name(const StatementOutcome& outcome) {
  if (std::holds_alternative<StatementOutcome::Observed>(outcome.value)) return "Observed";
  if (outcome.is_physical_commit()) return "PhysicalCommit";
  return "NonReplayable";
}

QuillmereRuntimeError outside_transaction() {
  return QuillmereRuntimeError(ErrorKind::ContractViolation,
                               "SQLite file traffic occurred outside a transaction");
}

}  // namespace

RecordingCapture::RecordingCapture(std::function<std::uint64_t()> write_counter)
    : write_counter_(std::move(write_counter)) {}

// The error is copied out before its entry is erased, so an injected failure is used up by the
// first matching call and the next call proceeds.
std::optional<QuillmereRuntimeError> RecordingCapture::take_failure(const std::string& operation) {
  const auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  QuillmereRuntimeError error = found->second;
  failures_.erase(found);
  return error;
}

// One failure waits per operation name: a second one set before the first is taken replaces it.
void RecordingCapture::fail_next(const std::string& operation, QuillmereRuntimeError error) {
  failures_.insert_or_assign(operation, std::move(error));
}

Status RecordingCapture::refuse_if_closed(const std::string& operation) {
  // The closed check comes first, so a call on a closed capture leaves an injected failure waiting
  // in the map.
  if (closed_) return fail(ErrorKind::StorageUnavailable, "rollback capture is closed");
  if (auto failure = take_failure(operation)) return fail(std::move(*failure));
  return {};
}

Status RecordingCapture::require_bracket(const std::string& operation) {
  // An injected failure wins over a missing bracket, because it is taken before the bracket is
  // looked at.
  QM_TRY_STATUS(refuse_if_closed(operation));
  if (!bracket_) return fail(outside_transaction());
  return {};
}

bool RecordingCapture::active() const {
  calls_.emplace_back("active");
  return bracket_.has_value();
}

// The first call that finds the commit observer set and the write counter changed builds the
// recipe. Later calls in the same bracket return early with true, so a transaction is stored once.
// Because the method is const, the members it changes are mutable.
bool RecordingCapture::transaction_signaled() const {
  calls_.emplace_back("transaction_signaled");
  if (!bracket_) return false;
  if (bracket_->signaled) return true;
  const ObserverFlag& committed = bracket_->outcomes.commit_observer();
  if (!committed || !committed->load()) return false;
  // With a counter of 7 at begin, 7 now means that the commit wrote nothing and the answer stays
  // false, while 8 goes on to the recipe.
  if (write_counter_ && write_counter_() == bracket_->written_at_begin) return false;
  // The durable point: the local commit now exists with its recipe.
  bracket_->signaled = true;
  // The signaled flag is already set, so a recipe that cannot be built leaves its message behind,
  // is not tried again, and does not change the answer.
  auto recipe = bracket_->outcomes.recipe(bracket_->transaction_id, bracket_->statements);
  if (recipe) {
    commits_.push_back(std::move(*recipe));
  } else {
    recipe_failures_.push_back(recipe.error().message());
  }
  return true;
}

Status RecordingCapture::arm_transaction_id(TransactionId transaction_id) {
  calls_.push_back(fmt::format("arm_transaction_id({})", transaction_id.text()));
  QM_TRY_STATUS(refuse_if_closed("arm_transaction_id"));
  if (bracket_ || armed_) {
    return fail(ErrorKind::ContractViolation,
                "replay transaction ID requires an idle unarmed capture");
  }
  armed_ = std::move(transaction_id);
  return {};
}

Status RecordingCapture::begin() {
  calls_.emplace_back("begin");
  QM_TRY_STATUS(refuse_if_closed("begin"));
  if (bracket_)
    return fail(ErrorKind::ContractViolation, "a transaction bracket is already active");
  Bracket bracket;
  // An armed identifier serves one bracket and does not advance the generated count: tx-1, then an
  // armed bracket, then an unarmed one gives tx-2 for the last. A begin refused above leaves the
  // identifier armed.
  if (armed_) {
    bracket.transaction_id = armed_->text();
    armed_.reset();
  } else {
    bracket.transaction_id = fmt::format("tx-{}", next_transaction_++);
  }
  if (write_counter_) bracket.written_at_begin = write_counter_();
  bracket_ = std::move(bracket);
  return {};
}

Status RecordingCapture::record(Statement statement) {
  calls_.push_back(fmt::format("record({})", statement.sql));
  QM_TRY_STATUS(require_bracket("record"));
  bracket_->statements.push_back(std::move(statement));
  return {};
}

Status RecordingCapture::record_checked_under(Statement statement,
                                              std::optional<std::string> context,
                                              std::vector<std::string> settings) {
  calls_.push_back(fmt::format("record_checked_under({})", statement.sql));
  QM_TRY_STATUS(require_bracket("record_checked_under"));
  // The index is that of the statement about to be appended, so 2 when two are held. Passing it to
  // the outcomes first means that a refusal leaves the statement list unchanged.
  QM_TRY_STATUS(bracket_->outcomes.record(bracket_->statements.size(), std::move(context),
                                          std::move(settings)));
  bracket_->statements.push_back(std::move(statement));
  return {};
}

Status RecordingCapture::complete_statement(StatementOutcome outcome) {
  calls_.push_back(fmt::format("complete_statement({})", outcome_name(outcome)));
  QM_TRY_STATUS(require_bracket("complete_statement"));
  return bracket_->outcomes.complete(std::move(outcome));
}

void RecordingCapture::set_rollback_observer(const ObserverFlag& flag) {
  calls_.emplace_back("set_rollback_observer");
  // Without a bracket the flag is dropped rather than kept for the next one, so observers have to
  // be set after begin.
  if (bracket_) bracket_->outcomes.set_rollback_observer(flag);
}

void RecordingCapture::set_commit_observer(const ObserverFlag& flag) {
  calls_.emplace_back("set_commit_observer");
  if (bracket_) bracket_->outcomes.set_commit_observer(flag);
}

void RecordingCapture::set_replay_guard(bool on) {
  calls_.push_back(fmt::format("set_replay_guard({})", on));
  if (bracket_) bracket_->outcomes.set_replay_guard(on);
}

Status RecordingCapture::unrecord_last(const Statement& statement) {
  calls_.push_back(fmt::format("unrecord_last({})", statement.sql));
  QM_TRY_STATUS(require_bracket("unrecord_last"));
  if (bracket_->statements.empty() || bracket_->statements.back() != statement) {
    return fail(ErrorKind::ContractViolation, "failed statement is not the latest recipe entry");
  }
  bracket_->statements.pop_back();
  if (bracket_->outcomes.keeps_outcomes()) bracket_->outcomes.unrecord_last();
  return {};
}

Status RecordingCapture::mark_rollback_only() {
  calls_.emplace_back("mark_rollback_only");
  // No bracket is required here: on an open capture, marking while idle succeeds and changes
  // nothing.
  QM_TRY_STATUS(refuse_if_closed("mark_rollback_only"));
  if (bracket_) bracket_->rollback_only = true;
  return {};
}

Status RecordingCapture::end(bool commit) {
  calls_.push_back(commit ? "end(commit)" : "end(rollback)");
  QM_TRY_STATUS(require_bracket("end"));
  Bracket bracket = std::move(*bracket_);
  bracket_.reset();
  // Read before the bracket is moved into the ended list. A rollback requested after the durable
  // point still closes and files the bracket; only the returned status tells the caller that it
  // came too late.
  const bool late_rollback = !commit && bracket.signaled;
  ended_.push_back(EndedBracket{std::move(bracket), commit});
  if (late_rollback) {
    return fail(ErrorKind::InternalFailure, "the transaction was already durable");
  }
  return {};
}

std::optional<QuillmereRuntimeError> TestCaptureVfs::take_error() {
  non_read_failure_ = false;
  // The exchange empties the slot, which a plain move would leave engaged, so the next failure can
  // be kept as a first one.
  return std::exchange(recorded_, std::nullopt);
}

void TestCaptureVfs::clear_error() {
  recorded_.reset();
  non_read_failure_ = false;
}

Status TestCaptureVfs::begin_prefetch_statement(StatementHint hint) {
  hints_.push_back(std::move(hint));
  if (prefetch_begin_failure_) return fail(*std::exchange(prefetch_begin_failure_, std::nullopt));
  return {};
}

Status TestCaptureVfs::end_prefetch_statement(bool written) {
  prefetch_ends_.push_back(written);
  return {};
}

void TestCaptureVfs::callback_failed(QuillmereRuntimeError error, bool read) {
  // This flag follows later failures too, although the kept error does not change: a failed read
  // followed by a failed write keeps the read error, yet failed_only_reading turns false.
  if (!read) non_read_failure_ = true;
  // What the shim does for every failing callback while a bracket is open.
  capture_.shim_marks_rollback_only();
  if (!recorded_) recorded_ = std::move(error);
}

namespace {

void read_failure_function(sqlite3_context* context, int, sqlite3_value**) {
  auto* vfs = static_cast<TestCaptureVfs*>(sqlite3_user_data(context));
  vfs->callback_failed(QuillmereRuntimeError(ErrorKind::StorageUnavailable, "page 3 is unreadable"),
                       true);
  sqlite3_result_null(context);
}

void write_failure_function(sqlite3_context* context, int, sqlite3_value**) {
  auto* vfs = static_cast<TestCaptureVfs*>(sqlite3_user_data(context));
  vfs->callback_failed(QuillmereRuntimeError(ErrorKind::StorageFull, "no room for page 3"), false);
  sqlite3_result_error_code(context, SQLITE_IOERR);
}

}  // namespace

// SQLite holds the plain address of the shim as user data and gets no destructor for it, so the
// shim has to outlive the functions' use on this connection.
void install_capture_failure_functions(sqlite3* handle, TestCaptureVfs& vfs) {
  sqlite3_create_function_v2(handle, "capture_read_failure", 0, SQLITE_UTF8, &vfs,
                             &read_failure_function, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(handle, "capture_write_failure", 0, SQLITE_UTF8, &vfs,
                             &write_failure_function, nullptr, nullptr, nullptr);
}

std::uint64_t database_change_counter(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::array<unsigned char, 28> header{};
  // A missing file, or one shorter than 28 bytes, fails the read and counts as 0.
  if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
  // The counter is stored big-endian at offset 24: bytes 0, 0, 1, 2 give 256 + 2 = 258.
  return (std::uint64_t{header[24]} << 24) | (std::uint64_t{header[25]} << 16) |
         (std::uint64_t{header[26]} << 8) | std::uint64_t{header[27]};
}

}  // namespace quillmere::testing
