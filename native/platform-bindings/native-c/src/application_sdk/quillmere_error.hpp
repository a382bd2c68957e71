// The failure value of the application SDK and the vocabulary of its code names. Every failure
// the SDK hands its caller is a `QuillmereError`: a message for people, a code name programs branch
// on, a remedy telling the application what to do, and a category saying what kind of reaction it
// asks for. Runtime failures arrive as `integrator::Error` and pass through `translate`; the SDK's
// own failures are built from the same code names. Constant data and pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "application_sdk/integrator/runtime_calls.hpp"

namespace quillmere::application_sdk {

// What the failure asks of the application.
enum class ErrorCategory : std::uint8_t {
  ChangeRequired = 0,  // change an argument, option, the SQL, the key or the objects' state
  Transient = 1,       // the same call may succeed later unchanged
  DataCondition = 2,   // stored data or the storage is missing, damaged, retired or unsuitable
  Internal = 3,        // a fault of the library
};

struct QuillmereError {
  std::string message;       // lower-case, no final stop
  std::string_view code;     // a fixed snake_case name from the vocabulary below
  std::string_view remedy;   // a fixed imperative sentence ending in a full stop
  ErrorCategory category = ErrorCategory::Internal;
  // The remedy with the caller's own path in it, where the fixed one cannot say which path and
  // the message, a fixed text that programs compare, must not; empty for every other failure.
  std::string remedy_naming_path;

  // The remedy the application reads.
  std::string_view shown_remedy() const {
    return remedy_naming_path.empty() ? remedy : std::string_view(remedy_naming_path);
  }

  bool operator==(const QuillmereError&) const = default;
};

template <typename T>
using SdkResult = std::expected<T, QuillmereError>;

// SQLite's primary result codes of a busy and of a locked database.
inline constexpr std::uint32_t kSqliteBusy = 5;
inline constexpr std::uint32_t kSqliteLocked = 6;

// Code names: those that runtime failures translate to, then those the SDK raises itself.
namespace code {
inline constexpr std::string_view kDataMissing = "data_missing";
inline constexpr std::string_view kLocalStorageFull = "local_storage_full";
inline constexpr std::string_view kTemporarilyUnavailable = "temporarily_unavailable";
inline constexpr std::string_view kIntegrityFailure = "integrity_failure";
inline constexpr std::string_view kUnsupportedFormat = "unsupported_format";
inline constexpr std::string_view kEncryptionKeyRequired = "encryption_key_required";
inline constexpr std::string_view kWrongKeyOrCorrupt = "wrong_key_or_corrupt";
inline constexpr std::string_view kReadOnlySnapshot = "read_only_snapshot";
inline constexpr std::string_view kRevisionRetired = "revision_retired";
inline constexpr std::string_view kLocalBudgetExceeded = "local_budget_exceeded";
inline constexpr std::string_view kLocalBudgetTooSmall = "local_budget_too_small";
inline constexpr std::string_view kInvalidState = "invalid_state";
inline constexpr std::string_view kDatabaseBusy = "database_busy";
inline constexpr std::string_view kSqliteConstraint = "sqlite_constraint";
inline constexpr std::string_view kSqliteError = "sqlite_error";
inline constexpr std::string_view kAnalyticalEngineError = "analytical_engine_error";
inline constexpr std::string_view kUnsupportedStorage = "unsupported_storage";
inline constexpr std::string_view kBucketNotFound = "bucket_not_found";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kInternalFailure = "internal_failure";

inline constexpr std::string_view kDatabaseClosed = "database_closed";
inline constexpr std::string_view kConnectionClosed = "connection_closed";
inline constexpr std::string_view kSnapshotClosed = "snapshot_closed";
inline constexpr std::string_view kRemoteClosed = "remote_closed";
inline constexpr std::string_view kRemoteRequired = "remote_required";
inline constexpr std::string_view kTransactionControlSql = "transaction_control_sql";
inline constexpr std::string_view kReadInExecute = "read_in_execute";
inline constexpr std::string_view kWriteInQuery = "write_in_query";
inline constexpr std::string_view kResultLimitExceeded = "result_limit_exceeded";
inline constexpr std::string_view kAnalyticalEngineUnavailable = "analytical_engine_unavailable";
// SQL that no call accepts: not exactly one statement, or outside the single-database profile.
inline constexpr std::string_view kStatementNotAccepted = "statement_not_accepted";
}  // namespace code

// Every remedy reaches a host through the C interfaces, so it names their exports and records,
// never a method or type of the SDK.
namespace remedy {
inline constexpr std::string_view kRestoreMissingData =
    "Restore the missing retained data or open another revision.";
inline constexpr std::string_view kFreeLocalSpace =
    "Free local space or raise the local budget, then close and reopen the database and retry.";
inline constexpr std::string_view kRetryWhenAvailable = "Retry after storage is available.";
inline constexpr std::string_view kPreserveAndInvestigate =
    "Preserve the data and investigate the reported identity.";
inline constexpr std::string_view kUseSupportingVersion =
    "Use a quillmere version that supports this data format.";
inline constexpr std::string_view kSupplyKey =
    "Supply the database encryption key in QuillmereOpenOptionsV1.";
inline constexpr std::string_view kVerifyKey =
    "Verify the encryption key and remote data before retrying.";
inline constexpr std::string_view kUseWritableDatabase =
    "Run the mutation on a database opened with quillmere_open_v1.";
inline constexpr std::string_view kOpenRetainedRevision =
    "Open a revision that is still retained; for a database, synchronize, then retry the "
    "statement.";
inline constexpr std::string_view kRaiseBudgetOrSync =
    "Raise the local budget or synchronize pending writes.";
inline constexpr std::string_view kRaiseLocalBudget =
    "Raise QuillmereOpenOptionsV1.local_budget_bytes.";
inline constexpr std::string_view kFinishActiveOperation =
    "Finish the active operation or use matching options, then retry.";
inline constexpr std::string_view kRetryAfterCompetingTransaction =
    "Retry after the competing transaction ends.";
// A call refused while a conflict resolution or a pull of the database's sync holds it.
inline constexpr std::string_view kRetryAfterSyncStep =
    "Retry after the database's conflict resolution or sync ends.";
// A sync or conflict resolution refused while another connection of the database is inside a
// transaction.
inline constexpr std::string_view kRetryAfterOtherTransactions =
    "Retry after the other connections' open transactions end.";
inline constexpr std::string_view kCorrectConstraint =
    "Inspect the transaction state and correct the constraint violation before retrying.";
inline constexpr std::string_view kCorrectSql = "Correct the SQL or bindings and retry.";
inline constexpr std::string_view kUseConditionalStore =
    "Place the database on a store that enforces conditional writes, such as one the "
    "before-production page lists.";
inline constexpr std::string_view kCreateBucket =
    "Create the bucket or container, or correct the name the remote was configured with.";
inline constexpr std::string_view kCorrectArgument = "Correct the argument and retry.";
// A bucket or database folder that refuses this process, by its permissions or a read-only
// mount.
inline constexpr std::string_view kGrantAccess =
    "Give this process read and write access to the path the message names, or use another "
    "folder, then retry.";
inline constexpr std::string_view kReportFailure =
    "Preserve the error details and report this failure.";
// A database, snapshot or connection that refuses every call until it is opened again, whatever
// the storage does meanwhile.
inline constexpr std::string_view kCloseAndReopen =
    "Close the database or snapshot (its connections first), open it again, then retry.";
// A remote held in a cleaning tenure: a collector that died or lost its reply never ends it.
inline constexpr std::string_view kEndCleaningTenure =
    "Wait for the running collection to finish, then retry; if no collector is running anywhere, "
    "call quillmere_remote_recover_abandoned_collection_v1 on the remote, then retry.";

inline constexpr std::string_view kOpenDatabaseAgain = "Open the database again before using it.";
inline constexpr std::string_view kOpenAnotherConnection = "Open another connection and retry.";
inline constexpr std::string_view kOpenRevisionAgain =
    "Open the revision again before querying it.";
inline constexpr std::string_view kOpenNewRemote =
    "Open a new remote with quillmere_remote_from_directory_v1 or "
    "quillmere_remote_from_storage_v1 and retry.";
// A remote that databases or snapshots still borrow cannot close, and the same remote cannot be
// both ends of a re-encryption.
inline constexpr std::string_view kCloseRemoteBorrowers =
    "Close every database and snapshot opened with this remote first, then retry.";
inline constexpr std::string_view kPassDistinctTarget =
    "Open the target as a remote of its own and pass that handle, then retry.";
inline constexpr std::string_view kOpenWithRemoteToSync =
    "Open the database with a remote handle in quillmere_open_v1 before synchronizing.";
inline constexpr std::string_view kOpenWithRemoteToResolve =
    "Open the database with a remote handle in quillmere_open_v1 before resolving conflicts.";
inline constexpr std::string_view kUseTransaction =
    "Begin with quillmere_database_transaction_begin_v1 or "
    "quillmere_connection_transaction_begin_v1 and end with quillmere_transaction_commit_v1 or "
    "quillmere_transaction_rollback_v1.";
inline constexpr std::string_view kUseQuery = "Use query for this statement.";
inline constexpr std::string_view kUseExecute = "Use execute for this statement.";
inline constexpr std::string_view kAddLimit =
    "Add a SQL LIMIT or raise QuillmereConnectionOptionsV1.maximum_rows.";

// The statements no call accepts, each with what to run instead.
inline constexpr std::string_view kPassOneStatement = "Pass exactly one SQL statement and retry.";
inline constexpr std::string_view kSplitStatements =
    "Split the text and run each statement with a call of its own.";
inline constexpr std::string_view kLeaveVacuum =
    "Remove the VACUUM: quillmere compacts its local storage itself once it grows past "
    "QuillmereOpenOptionsV1.local_compaction_bytes.";
inline constexpr std::string_view kOpenEachDatabase =
    "Open each database with a quillmere_open_v1 call of its own instead of attaching it.";
inline constexpr std::string_view kLeaveLibraryPragma =
    "Remove this PRAGMA: quillmere sets it on every connection, and checkpoints follow "
    "QuillmereConnectionOptionsV1 or quillmere_connection_checkpoint_v1.";
}  // namespace remedy

// A runtime failure in the application's vocabulary, chosen by the status alone and, for a
// SQLite failure (status 20), by SQLite's primary result code. Four kinds of message refine it: a
// deferral (status 14) saying the remote is or may be held in a cleaning tenure gets
// `kEndCleaningTenure`; a storage failure (status 4) saying that only a reopen ends it is
// `invalid_state` with `kCloseAndReopen`; an invalid argument (status 25) that is a folder
// refusing access to the directory bucket or to the local storage's open gets `kGrantAccess`; and
// a contract violation (status 18) refusing the statement itself (not exactly one statement,
// VACUUM, ATTACH, DETACH, a library-owned PRAGMA) is `statement_not_accepted` with a remedy
// saying what to run instead. The message is moved over unchanged; nothing is allocated and
// nothing can fail.
QuillmereError translate(integrator::Error error) noexcept;

// A failed runtime call as the SDK's failure.
template <typename T>
std::unexpected<QuillmereError> translated(integrator::Expected<T>&& failed) {
  return std::unexpected(translate(std::move(failed).error()));
}

// The same table where only a runtime status is known: a SQLite failure is then always
// `sqlite_error`, and no status at all is `internal_failure`.
QuillmereError translate_status(std::optional<std::uint32_t> status, std::string message) noexcept;

// Whether a runtime failure refuses a text that holds no statement or more than one.
bool is_statement_count_refusal(std::uint32_t status, std::string_view message);

// The runtime's refusal of a text that is not exactly one statement names the runtime's execute
// call; this names `call` instead, the one the application made ("query", "statement kind" ...).
// Any other error is returned as it is.
QuillmereError naming_call(QuillmereError error, std::string_view call);

template <typename T>
SdkResult<T> naming_call(SdkResult<T>&& result, std::string_view call) {
  if (!result) return std::unexpected(naming_call(std::move(result).error(), call));
  return std::move(result);
}

// An error the SDK raises itself.
inline QuillmereError sdk_error(std::string message, std::string_view code,
                                std::string_view remedy, ErrorCategory category) {
  return QuillmereError{std::move(message), code, remedy, category};
}

// Keeps the first failure as the one the caller acts on and records a failed clean-up
// step after it in the message: " ({label} also failed: {cleanup message})".
QuillmereError attach_cleanup_failure(QuillmereError primary, const QuillmereError& cleanup,
                                      std::string_view label);

}  // namespace quillmere::application_sdk
