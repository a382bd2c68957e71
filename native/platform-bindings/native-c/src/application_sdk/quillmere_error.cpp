#include "application_sdk/quillmere_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "access_refusal_texts.hpp"
#include "cleaning_tenure_texts.hpp"
#include "local_sync_refusal_texts.hpp"
#include "reopen_required_texts.hpp"
#include "statement_refusal_texts.hpp"

namespace quillmere::application_sdk {

namespace {

struct Translation {
  std::string_view code;
  std::string_view remedy;
  ErrorCategory category;
};

constexpr std::uint32_t kStorageUnavailable = 4;
constexpr std::uint32_t kSyncDeferred = 14;
constexpr std::uint32_t kContractViolation = 18;
constexpr std::uint32_t kSqliteFailure = 20;
constexpr std::uint32_t kSqliteConstraint = 19;
constexpr std::uint32_t kInvalidArgument = 25;

constexpr Translation kInternal{code::kInternalFailure, remedy::kReportFailure,
                                ErrorCategory::Internal};

// The row of the table for a status; `sqlite_primary` is read only for status 20 and is absent
// where only the status is known.
constexpr Translation row_for(std::uint32_t status, std::optional<std::uint32_t> sqlite_primary) {
  using enum ErrorCategory;
  switch (status) {
    case 2:
    case 11:
      return {code::kDataMissing, remedy::kRestoreMissingData, DataCondition};
    case 3:
      return {code::kLocalStorageFull, remedy::kFreeLocalSpace, Transient};
    case 4:
    case 7:
    case 14:
      return {code::kTemporarilyUnavailable, remedy::kRetryWhenAvailable, Transient};
    case 5:
    case 19:
      return {code::kIntegrityFailure, remedy::kPreserveAndInvestigate, DataCondition};
    case 8:
      return {code::kUnsupportedFormat, remedy::kUseSupportingVersion, DataCondition};
    case 9:
      return {code::kEncryptionKeyRequired, remedy::kSupplyKey, ChangeRequired};
    case 10:
      return {code::kWrongKeyOrCorrupt, remedy::kVerifyKey, DataCondition};
    case 12:
      return {code::kReadOnlySnapshot, remedy::kUseWritableDatabase, ChangeRequired};
    case 13:
      return {code::kRevisionRetired, remedy::kOpenRetainedRevision, DataCondition};
    case 15:
      return {code::kLocalBudgetExceeded, remedy::kRaiseBudgetOrSync, ChangeRequired};
    case 16:
      return {code::kLocalBudgetTooSmall, remedy::kRaiseLocalBudget, ChangeRequired};
    case 17:
    case 18:
      return {code::kInvalidState, remedy::kFinishActiveOperation, ChangeRequired};
    case 20:
      if (sqlite_primary == kSqliteBusy || sqlite_primary == kSqliteLocked) {
        return {code::kDatabaseBusy, remedy::kRetryAfterCompetingTransaction, Transient};
      }
      if (sqlite_primary == kSqliteConstraint) {
        return {code::kSqliteConstraint, remedy::kCorrectConstraint, ChangeRequired};
      }
      return {code::kSqliteError, remedy::kCorrectSql, ChangeRequired};
    case 21:
      return {code::kAnalyticalEngineError, remedy::kCorrectSql, ChangeRequired};
    case 23:
      return {code::kUnsupportedStorage, remedy::kUseConditionalStore, DataCondition};
    case 24:
      return {code::kBucketNotFound, remedy::kCreateBucket, DataCondition};
    case 25:
      return {code::kInvalidArgument, remedy::kCorrectArgument, ChangeRequired};
    default:  // 0, 1, 6 (a runtime conflict), 22, 26 and above
      return kInternal;
  }
}

bool starts_with_any(std::string_view message, std::initializer_list<std::string_view> texts) {
  return std::ranges::any_of(texts,
                             [message](std::string_view text) { return message.starts_with(text); });
}

// The deferrals that a cleaning tenure causes. Their status says "retry", which never helps once
// the tenure's collector is gone.
bool held_by_cleaning_tenure(std::uint32_t status, std::string_view message) {
  return status == kSyncDeferred &&
         starts_with_any(message, {cleaning_tenure::kHeadRefused, cleaning_tenure::kSourceRefused,
                                   cleaning_tenure::kMaintenanceDeferred,
                                   cleaning_tenure::kEntryMayHaveLanded});
}

// The refusals of a connection or database that stays refused until it is opened again. Their
// status says "retry", which never helps.
bool requires_reopen(std::uint32_t status, std::string_view message) {
  return status == kStorageUnavailable &&
         starts_with_any(message, {reopen_required::kSqliteAttachment,
                                   reopen_required::kPrefetchInstallation,
                                   reopen_required::kLocalCommit, reopen_required::kLocalStorage});
}

constexpr Translation kReopen{code::kInvalidState, remedy::kCloseAndReopen,
                              ErrorCategory::ChangeRequired};

// A folder whose permissions or mount refuse this process: the path in the message may be right,
// its access is not.
bool refuses_access(std::uint32_t status, std::string_view message) {
  return status == kInvalidArgument &&
         starts_with_any(message, {access_refusal::kBucketCall, access_refusal::kLocalStorageCall});
}

// A sync or rebase step refused while another connection is inside a transaction: the same call
// succeeds once that transaction ends, so it is a wait, not a change to make.
bool waits_for_other_transactions(std::uint32_t status, std::string_view message) {
  return status == kContractViolation &&
         message.starts_with(local_sync_refusal::kAutocommitRequired);
}

constexpr Translation kWaitForTransactions{code::kInvalidState,
                                           remedy::kRetryAfterOtherTransactions,
                                           ErrorCategory::Transient};

// A call refused while a conflict resolution or a pull holds the database: no transaction
// competes, so the remedy names what does.
bool held_by_local_operation(std::uint32_t status, std::string_view message) {
  return status == kSqliteFailure && message == local_sync_refusal::kActiveLocalOperation;
}

bool is_statement_count_message(std::string_view message) {
  return message == statement_refusal::kNoStatement ||
         message == statement_refusal::kSeveralStatements;
}

// What to run instead of a statement the runtime refuses whatever the state or options: its
// contract-violation row would send the caller to finish an operation or change options.
std::optional<std::string_view> statement_refusal_remedy(std::uint32_t status,
                                                         std::string_view message) {
  namespace text = statement_refusal;
  if (status != kContractViolation) return std::nullopt;
  if (message == text::kNoStatement) return remedy::kPassOneStatement;
  if (message == text::kSeveralStatements) return remedy::kSplitStatements;
  if (message == text::kVacuum) return remedy::kLeaveVacuum;
  if (message == text::kAttach || message == text::kDetach) return remedy::kOpenEachDatabase;
  if (message.starts_with(text::kLibraryOwnedPragmaPrefix) &&
      message.ends_with(text::kLibraryOwnedPragmaSuffix)) {
    return remedy::kLeaveLibraryPragma;
  }
  return std::nullopt;
}

QuillmereError with_row(std::string message, std::uint32_t status, Translation row) noexcept {
  if (held_by_cleaning_tenure(status, message)) row.remedy = remedy::kEndCleaningTenure;
  if (requires_reopen(status, message)) row = kReopen;
  if (refuses_access(status, message)) row.remedy = remedy::kGrantAccess;
  if (waits_for_other_transactions(status, message)) row = kWaitForTransactions;
  if (held_by_local_operation(status, message)) row.remedy = remedy::kRetryAfterSyncStep;
  if (auto instead = statement_refusal_remedy(status, message)) {
    row = {code::kStatementNotAccepted, *instead, ErrorCategory::ChangeRequired};
  }
  return QuillmereError{std::move(message), row.code, row.remedy, row.category};
}

}  // namespace

QuillmereError translate(integrator::Error error) noexcept {
  return with_row(std::move(error.message), error.status, row_for(error.status, error.detail[0]));
}

QuillmereError translate_status(std::optional<std::uint32_t> status, std::string message) noexcept {
  if (!status) return with_row(std::move(message), 0, kInternal);
  return with_row(std::move(message), *status, row_for(*status, std::nullopt));
}

bool is_statement_count_refusal(std::uint32_t status, std::string_view message) {
  return status == kContractViolation && is_statement_count_message(message);
}

QuillmereError naming_call(QuillmereError error, std::string_view call) {
  if (error.code != code::kStatementNotAccepted || !is_statement_count_message(error.message)) {
    return error;
  }
  error.message.replace(0, statement_refusal::kStatementCountVerb.size(), call);
  return error;
}

QuillmereError attach_cleanup_failure(QuillmereError primary, const QuillmereError& cleanup,
                                      std::string_view label) {
  primary.message += fmt::format(" ({} also failed: {})", label, cleanup.message);
  return primary;
}

}  // namespace quillmere::application_sdk
