/*
 * Checks the fixed codes and statuses of the error kinds, the texts and details that runtime
 * errors carry, and the poisoning of a lock whose holder unwinds. The tests share no state and
 * need no order. Messages are compared in full, so rewording one breaks its test.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "poisonable_mutex.hpp"

namespace quillmere::error_test {
namespace {

TEST(ErrorKindTable, CodesAndStatusesMatchTheInterfaceTable) {
  struct Row {
    ErrorKind kind;
    const char* code;
    std::uint32_t status;
  };
  const Row rows[] = {
      {ErrorKind::InternalFailure, "internal_failure", 1},
      {ErrorKind::Missing, "missing", 2},
      {ErrorKind::StorageFull, "storage_full", 3},
      {ErrorKind::StorageUnavailable, "storage_unavailable", 4},
      {ErrorKind::Integrity, "integrity_error", 5},
      {ErrorKind::Conflict, "conflict", 6},
      {ErrorKind::Unavailable, "unavailable", 7},
      {ErrorKind::FormatVersionUnsupported, "format_version_unsupported", 8},
      {ErrorKind::KeyRequired, "key_required", 9},
      {ErrorKind::WrongKeyOrCorrupt, "wrong_key_or_corrupt", 10},
      {ErrorKind::RemoteReadRequired, "remote_read_required", 11},
      {ErrorKind::ReadOnlyRevision, "read_only_revision", 12},
      {ErrorKind::HistoryRetired, "history_retired", 13},
      {ErrorKind::SyncDeferred, "sync_deferred", 14},
      {ErrorKind::WriteCapacityExceeded, "write_capacity_exceeded", 15},
      {ErrorKind::BudgetRefused, "budget_refused", 16},
      {ErrorKind::IdentityRefused, "identity_refused", 17},
      {ErrorKind::ContractViolation, "contract_violation", 18},
      {ErrorKind::IdentityCollision, "identity_collision", 19},
      {ErrorKind::Sqlite, "sqlite_error", 20},
      {ErrorKind::ReplayMismatch, "replay_mismatch", 18},
      {ErrorKind::ExecutionEngine, "execution_engine_error", 21},
      {ErrorKind::StorageUnsupported, "storage_unsupported", 23},
      {ErrorKind::BucketNotFound, "bucket_not_found", 24},
      {ErrorKind::InvalidArgument, "invalid_argument", 25},
  };
  // A second insert of the same status fails, which catches two kinds sharing a number.
  // ReplayMismatch is left out because it shares 18 with ContractViolation on purpose of the
  // table; counting it would fail the check.
  std::set<std::uint32_t> statuses;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(error_kind_code(row.kind), row.code);
    EXPECT_EQ(error_kind_status(row.kind), row.status);
    if (row.kind != ErrorKind::ReplayMismatch) {
      EXPECT_TRUE(statuses.insert(row.status).second) << "status shared with another kind";
    }
  }
  // Pins the enumerator's own number, which is separate from the status: the loop above reads
  // statuses through error_kind_status and not through a cast.
  EXPECT_EQ(static_cast<int>(ErrorKind::InvalidArgument), 25);
}

TEST(QuillmereRuntimeError, PlainErrorHasNoDetail) {
  QuillmereRuntimeError error(ErrorKind::Missing, "");
  EXPECT_EQ(error.kind(), ErrorKind::Missing);
  EXPECT_EQ(error.message(), "");
  // The detail is a variant that holds NoDetail when none was given, so code can visit it without
  // first testing for presence.
  EXPECT_TRUE(std::holds_alternative<NoDetail>(error.detail()));
}

TEST(QuillmereRuntimeError, IdentityRefusedCarriesTheMismatch) {
  // The arguments are the field, the expected value and the found value. The same three go into
  // the message and into the detail, and swapping the last two would turn the report around.
  auto error = QuillmereRuntimeError::identity_refused("engine_profile", "wal-exclusive-v1", "rollback-v1");
  EXPECT_EQ(error.kind(), ErrorKind::IdentityRefused);
  EXPECT_EQ(error.message(),
            "durable identity mismatch for engine_profile: expected wal-exclusive-v1, found rollback-v1");
  EXPECT_EQ(error.detail(),
            ErrorDetail(IdentityMismatchDetail{"engine_profile", "wal-exclusive-v1", "rollback-v1"}));
}

TEST(QuillmereRuntimeError, CleanupFailureGrowsOnlyTheMessage) {
  // The second error adds only its message text. Its StorageFull kind is dropped, so a caller that
  // branches on the kind still handles the first failure.
  auto error = QuillmereRuntimeError::identity_refused("client_id", "a", "b")
                   .with_cleanup_failure(QuillmereRuntimeError(ErrorKind::StorageFull, "disk full"));
  EXPECT_EQ(error.kind(), ErrorKind::IdentityRefused);
  EXPECT_EQ(error.message(),
            "durable identity mismatch for client_id: expected a, found b; attachment cleanup also "
            "failed: disk full");
  EXPECT_EQ(error.detail(), ErrorDetail(IdentityMismatchDetail{"client_id", "a", "b"}));
}

TEST(QuillmereRuntimeError, IdentityCollisionNamesTheIdentifier) {
  auto error = QuillmereRuntimeError::identity_collision("abc");
  EXPECT_EQ(error.kind(), ErrorKind::IdentityCollision);
  EXPECT_EQ(error.display(), "identity collision: abc");
  EXPECT_EQ(error.detail(), ErrorDetail(IdentifierDetail{"abc"}));
}

TEST(QuillmereRuntimeError, DebugFormShowsKindMessageAndDetail) {
  // Both SQLite codes appear in the debug text, the primary 19 and the extended 2067.
  QuillmereRuntimeError error(ErrorKind::Sqlite, "step failed", SqliteDetail{19, 2067});
  EXPECT_EQ(error.debug_string(),
            "QuillmereRuntimeError { kind: Sqlite, message: \"step failed\", detail: Sqlite { "
            "primary_code: 19, extended_code: 2067 } }");
  // The display text is the message alone, without the field name put in front. The conversion
  // keeps that message and takes its kind from the caller.
  ValidationError validation{"digest", "digest must be a lowercase SHA-256 digest"};
  EXPECT_EQ(validation.display(), "digest must be a lowercase SHA-256 digest");
  EXPECT_EQ(to_runtime_error(validation, ErrorKind::Integrity).message(), validation.message);
}

TEST(PoisonableMutex, UnwindingHolderPoisonsTheLock) {
  PoisonableMutex mutex;
  // The guard is a temporary that dies at the end of this statement, so the lock is free again,
  // and still healthy, when the thread starts.
  ASSERT_TRUE(mutex.lock("branch").has_value());
  std::thread([&] {
    try {
      auto guard = mutex.lock("branch");
      ASSERT_TRUE(guard.has_value());
      // The guard is destroyed while this exception unwinds, which is what poisons the lock. The
      // catch sits outside the guard's scope and keeps the exception from leaving the thread,
      // which would end the process.
      throw std::runtime_error("job failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  // The join above guarantees that the poisoning has happened. Locking then gives an error naming
  // the label passed in, not a guard.
  auto again = mutex.lock("branch");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(again.error().message(), "branch lock is poisoned");
}

}  // namespace
}  // namespace quillmere::error_test
