/*
 * Backs the runtime's error values with one constant table and the text forms built from it. The
 * three public lookups go through the same linear search, so a kind's code, name and status come
 * from a single row. The factories write the message and the structured detail from the same
 * arguments, which keeps the two in agreement. The debug form joins the kind's name, the quoted
 * message and whichever detail the variant holds.
 */
#include "error.hpp"

#include <array>

namespace quillmere {
namespace {

// One row per enumerator. A kind added to the enumeration without a row here would be reported
// with the InternalFailure texts and status 1, since that is what the lookup falls back to.
struct KindRow {
  ErrorKind kind;
  std::string_view name;
  std::string_view code;
  std::uint32_t status;
};

// ReplayMismatch shares ContractViolation's status; from ExecutionEngine on the status is the index.
constexpr std::array<KindRow, 25> kKinds{{
    {ErrorKind::InternalFailure, "InternalFailure", "internal_failure", 1},
    {ErrorKind::Missing, "Missing", "missing", 2},
    {ErrorKind::StorageFull, "StorageFull", "storage_full", 3},
    {ErrorKind::StorageUnavailable, "StorageUnavailable", "storage_unavailable", 4},
    {ErrorKind::Integrity, "Integrity", "integrity_error", 5},
    {ErrorKind::Conflict, "Conflict", "conflict", 6},
    {ErrorKind::Unavailable, "Unavailable", "unavailable", 7},
    {ErrorKind::FormatVersionUnsupported, "FormatVersionUnsupported", "format_version_unsupported", 8},
    {ErrorKind::KeyRequired, "KeyRequired", "key_required", 9},
    {ErrorKind::WrongKeyOrCorrupt, "WrongKeyOrCorrupt", "wrong_key_or_corrupt", 10},
    {ErrorKind::RemoteReadRequired, "RemoteReadRequired", "remote_read_required", 11},
    {ErrorKind::ReadOnlyRevision, "ReadOnlyRevision", "read_only_revision", 12},
    {ErrorKind::HistoryRetired, "HistoryRetired", "history_retired", 13},
    {ErrorKind::SyncDeferred, "SyncDeferred", "sync_deferred", 14},
    {ErrorKind::WriteCapacityExceeded, "WriteCapacityExceeded", "write_capacity_exceeded", 15},
    {ErrorKind::BudgetRefused, "BudgetRefused", "budget_refused", 16},
    {ErrorKind::IdentityRefused, "IdentityRefused", "identity_refused", 17},
    {ErrorKind::ContractViolation, "ContractViolation", "contract_violation", 18},
    {ErrorKind::IdentityCollision, "IdentityCollision", "identity_collision", 19},
    {ErrorKind::Sqlite, "Sqlite", "sqlite_error", 20},
    {ErrorKind::ReplayMismatch, "ReplayMismatch", "replay_mismatch", 18},
    {ErrorKind::ExecutionEngine, "ExecutionEngine", "execution_engine_error", 21},
    {ErrorKind::StorageUnsupported, "StorageUnsupported", "storage_unsupported", 23},
    {ErrorKind::BucketNotFound, "BucketNotFound", "bucket_not_found", 24},
    {ErrorKind::InvalidArgument, "InvalidArgument", "invalid_argument", 25},
}};

// Searches by value because a row's position isn't always the enumerator: with 22 skipped,
// StorageUnsupported is 23 but sits at position 22.
const KindRow& row_of(ErrorKind kind) {
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return row;
  }
  return kKinds.front();  // unreachable for a valid enumerator
}

// Visitor for the detail variant. It needs an overload for each alternative, or the visit in
// debug_string won't compile. Text fields use {:?}, which quotes and escapes them, while numbers
// are printed bare.
struct DetailDebug {
  std::string operator()(const NoDetail&) const { return "None"; }
  std::string operator()(const RemoteReadDetail& d) const {
    return fmt::format("RemoteRead {{ index: {}, digest: {:?} }}", d.index, d.digest);
  }
  std::string operator()(const IdentityMismatchDetail& d) const {
    return fmt::format("IdentityMismatch {{ field: {:?}, expected: {:?}, actual: {:?} }}", d.field,
                       d.expected, d.actual);
  }
  std::string operator()(const IdentifierDetail& d) const {
    return fmt::format("Identifier({:?})", d.identifier);
  }
  std::string operator()(const SqliteDetail& d) const {
    return fmt::format("Sqlite {{ primary_code: {}, extended_code: {} }}", d.primary_code,
                       d.extended_code);
  }
};

}  // namespace

std::string_view error_kind_code(ErrorKind kind) { return row_of(kind).code; }
std::string_view error_kind_name(ErrorKind kind) { return row_of(kind).name; }
// Statuses can't be mapped back to kinds: both ContractViolation and ReplayMismatch give 18. Nor
// is the status the enumerator: Sqlite is 19 and gives 20.
std::uint32_t error_kind_status(ErrorKind kind) { return row_of(kind).status; }

QuillmereRuntimeError QuillmereRuntimeError::identity_refused(std::string_view field,
                                                              std::string expected,
                                                              std::string actual) {
  // Formatted before the return statement, which moves expected and actual into the detail and
  // leaves nothing to print.
  std::string message =
      fmt::format("durable identity mismatch for {}: expected {}, found {}", field, expected, actual);
  return QuillmereRuntimeError(
      ErrorKind::IdentityRefused, std::move(message),
      IdentityMismatchDetail{std::string(field), std::move(expected), std::move(actual)});
}

QuillmereRuntimeError QuillmereRuntimeError::identity_collision(std::string identifier) {
  // The message has to be built first here too, as the identifier is moved into the detail.
  std::string message = fmt::format("identity collision: {}", identifier);
  return QuillmereRuntimeError(ErrorKind::IdentityCollision, std::move(message),
                               IdentifierDetail{std::move(identifier)});
}

QuillmereRuntimeError QuillmereRuntimeError::with_cleanup_failure(
    const QuillmereRuntimeError& cleanup) && {
  // With "disk full" here and "detach failed" in the clean-up error, the message becomes "disk
  // full; attachment cleanup also failed: detach failed". The new text is complete before it
  // replaces the old one it reads.
  message_ = fmt::format("{}; attachment cleanup also failed: {}", message_, cleanup.message_);
  return std::move(*this);
}

// A Missing error with message "no page" and no detail gives: QuillmereRuntimeError { kind:
// Missing, message: "no page", detail: None }. Doubled braces in the format stand for single ones.
std::string QuillmereRuntimeError::debug_string() const {
  return fmt::format("QuillmereRuntimeError {{ kind: {}, message: {:?}, detail: {} }}",
                     error_kind_name(kind_), message_, std::visit(DetailDebug{}, detail_));
}

// Unlike display, this shows the field as well as the broken rule.
std::string ValidationError::debug_string() const {
  return fmt::format("ValidationError {{ field: {:?}, message: {:?} }}", field, message);
}

}  // namespace quillmere
