#include "application_sdk/quillmere_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace quillmere::application_sdk::sdk_error_translation_test {
namespace {

struct Row {
  std::uint32_t status;
  const char* code;
  int category;
  const char* remedy;
};

constexpr const char* kReport = "Preserve the error details and report this failure.";
constexpr const char* kMissing = "Restore the missing retained data or open another revision.";
constexpr const char* kUnavailable = "Retry after storage is available.";
constexpr const char* kIntegrity = "Preserve the data and investigate the reported identity.";
constexpr const char* kState = "Finish the active operation or use matching options, then retry.";
constexpr const char* kSql = "Correct the SQL or bindings and retry.";

// Written out from the translation table, one line per status; status 20 here carries SQLite's
// generic error code 1.
const Row kTable[] = {
    {0, "internal_failure", 3, kReport},
    {1, "internal_failure", 3, kReport},
    {2, "data_missing", 2, kMissing},
    {3, "local_storage_full", 1,
     "Free local space or raise the local budget, then close and reopen the database and retry."},
    {4, "temporarily_unavailable", 1, kUnavailable},
    {5, "integrity_failure", 2, kIntegrity},
    {6, "internal_failure", 3, kReport},
    {7, "temporarily_unavailable", 1, kUnavailable},
    {8, "unsupported_format", 2, "Use a quillmere version that supports this data format."},
    {9, "encryption_key_required", 0,
     "Supply the database encryption key in QuillmereOpenOptionsV1."},
    {10, "wrong_key_or_corrupt", 2, "Verify the encryption key and remote data before retrying."},
    {11, "data_missing", 2, kMissing},
    {12, "read_only_snapshot", 0,
     "Run the mutation on a database opened with quillmere_open_v1."},
    {13, "revision_retired", 2,
     "Open a revision that is still retained; for a database, synchronize, then retry the "
     "statement."},
    {14, "temporarily_unavailable", 1, kUnavailable},
    {15, "local_budget_exceeded", 0, "Raise the local budget or synchronize pending writes."},
    {16, "local_budget_too_small", 0, "Raise QuillmereOpenOptionsV1.local_budget_bytes."},
    {17, "invalid_state", 0, kState},
    {18, "invalid_state", 0, kState},
    {19, "integrity_failure", 2, kIntegrity},
    {20, "sqlite_error", 0, kSql},
    {21, "analytical_engine_error", 0, kSql},
    {22, "internal_failure", 3, kReport},
    {23, "unsupported_storage", 2,
     "Place the database on a store that enforces conditional writes, such as one the "
     "before-production page lists."},
    {24, "bucket_not_found", 2,
     "Create the bucket or container, or correct the name the remote was configured with."},
    {25, "invalid_argument", 0, "Correct the argument and retry."},
    {26, "internal_failure", 3, kReport},
    {27, "internal_failure", 3, kReport},
    {28, "internal_failure", 3, kReport},
    {29, "internal_failure", 3, kReport},
    {30, "internal_failure", 3, kReport},
};

void expect_row(const QuillmereError& error, const Row& row) {
  EXPECT_EQ(error.code, row.code);
  EXPECT_EQ(static_cast<int>(error.category), row.category);
  EXPECT_EQ(error.remedy, row.remedy);
}

TEST(ErrorTranslation, EachStatusGivesItsRowAndKeepsTheMessage) {
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.status);
    const std::string message = "runtime said " + std::to_string(row.status);
    const QuillmereError error = translate(integrator::Error{message, row.status, {1, 1}});
    EXPECT_EQ(error.message, message);
    expect_row(error, row);
  }
}

TEST(ErrorTranslation, SqliteFailuresChooseByThePrimaryCodeAlone) {
  struct Case {
    std::uint32_t primary;
    std::uint32_t extended;
    Row row;
  };
  const Case cases[] = {
      {5, 5, {20, "database_busy", 1, "Retry after the competing transaction ends."}},
      {6, 262, {20, "database_busy", 1, "Retry after the competing transaction ends."}},
      {19, 2067,
       {20, "sqlite_constraint", 0,
        "Inspect the transaction state and correct the constraint violation before retrying."}},
      {1, 2067, {20, "sqlite_error", 0, kSql}},
      {0, 5, {20, "sqlite_error", 0, kSql}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.primary);
    expect_row(translate(integrator::Error{"m", 20, {test.primary, test.extended}}), test.row);
  }
  // The detail words mean nothing outside a SQLite failure.
  expect_row(translate(integrator::Error{"m", 18, {5, 5}}), kTable[18]);
}

TEST(ErrorTranslation, MovesTheMessageByteForByte) {
  std::string message(200, 'x');
  message += "\xEF\xBF\xBD and more";
  const std::string copy = message;
  const char* storage = message.data();
  const QuillmereError error = translate(integrator::Error{std::move(message), 4, {0, 0}});
  EXPECT_EQ(error.message, copy);
  // The same storage: the message was moved, not copied.
  EXPECT_EQ(error.message.data(), storage);
}

TEST(ErrorTranslation, TheStatusOnlyFormUsesTheSameTable) {
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.status);
    const QuillmereError error = translate_status(row.status, "m");
    EXPECT_EQ(error.message, "m");
    expect_row(error, row);
  }
  expect_row(translate_status(20, "busy"), {20, "sqlite_error", 0, kSql});
  expect_row(translate_status(std::nullopt, "no status"), kTable[0]);
}

// A runtime failure whose message refines the row its status alone would give.
struct Refined {
  std::uint32_t status;
  const char* message;
  Row row;
};

// Each case keeps its message and gets its row, in both forms of the translation; status 20 here
// carries SQLite's generic error code 1.
void expect_refined_rows(std::initializer_list<Refined> cases) {
  for (const Refined& c : cases) {
    SCOPED_TRACE(c.message);
    const QuillmereError translated = translate(integrator::Error{c.message, c.status, {1, 1}});
    EXPECT_EQ(translated.message, c.message);
    expect_row(translated, c.row);
    expect_row(translate_status(c.status, c.message), c.row);
  }
}

// Retrying alone never ends a cleaning tenure whose collector is gone: the deferrals it causes
// name the recovery, in both forms of the translation, and keep the rest of their row.
TEST(ErrorTranslation, DeferralsOfACleaningTenureNameTheRecovery) {
  const Row tenure{14, "temporarily_unavailable", 1,
                   "Wait for the running collection to finish, then retry; if no collector is "
                   "running anywhere, call quillmere_remote_recover_abandoned_collection_v1 on the "
                   "remote, then retry."};
  expect_refined_rows({
      {14, "remote head is in a cleaning tenure", tenure},
      {14, "source head is in a cleaning tenure", tenure},
      {14, "scheduled retention maintenance was deferred", tenure},
      {14,
       "cleaning tenure entry may have landed although its head swap failed: bucket blip; if no "
       "collector is running anywhere, reopen the head with a recover_abandoned collection",
       tenure},
      {14, "remote head is in a cleaning tenure; rebase-stage cleanup also failed: gone", tenure},
      // Only the runtime's deferral carries these texts; anything else keeps its row.
      {14, "another deferral", kTable[14]},
      {14, "the remote head is in a cleaning tenure", kTable[14]},
      {4, "remote head is in a cleaning tenure", kTable[4]},
  });
}

// A connection or database that stays refused until it is opened again says so, in both forms of
// the translation: retrying, which its status alone asks for, never ends the refusal.
TEST(ErrorTranslation, RefusalsThatOnlyAReopenEndsNameTheReopen) {
  const Row reopen{4, "invalid_state", 0,
                   "Close the database or snapshot (its connections first), open it again, then "
                   "retry."};
  expect_refined_rows({
      {4, "SQLite attachment requires close and reopen", reopen},
      {4, "ambiguous local prefetch installation requires close and reopen", reopen},
      {4, "ambiguous local commit requires close and reopen", reopen},
      {4, "local storage must be reopened after failure", reopen},
      {4, "SQLite attachment requires close and reopen; attachment cleanup also failed: gone",
       reopen},
      // Only the runtime's storage refusal carries these texts; anything else keeps its row.
      {4, "bucket read failed", kTable[4]},
      {4, "the SQLite attachment requires close and reopen", kTable[4]},
      {7, "SQLite attachment requires close and reopen", kTable[7]},
      {18, "ambiguous local commit requires close and reopen", kTable[18]},
  });
}

// A folder that refuses this process names no wrong argument: the path may be right, its access
// is not. The remedy says so, in both forms of the translation.
TEST(ErrorTranslation, AFolderThatRefusesAccessAsksForTheAccess) {
  const Row grant{25, "invalid_argument", 0,
                  "Give this process read and write access to the path the message names, or use "
                  "another folder, then retry."};
  expect_refined_rows({
      {25, "bucket filesystem open failed: /srv/bucket: Permission denied", grant},
      {25, "bucket filesystem staging create failed: /srv/bucket/staging: Read-only file system",
       grant},
      {25, "local storage failed during acquire owner lock: /srv/db/lock: Permission denied",
       grant},
      // Only those refusals; anything else keeps its row.
      {25, "bucket directory path is not a directory: /srv/file: File exists", kTable[25]},
      {7, "bucket filesystem read failed: Input/output error", kTable[7]},
      {4, "local storage failed during open container: Input/output error", kTable[4]},
      {4, "bucket filesystem open failed: /srv/bucket: Permission denied", kTable[4]},
  });
}

// A sync or conflict resolution refused while another connection is inside a transaction asks
// for nothing to change: the same call succeeds once that transaction ends. Its remedy and
// category say to wait, in both forms of the translation.
TEST(ErrorTranslation, ASyncRefusedBesideAnOpenTransactionIsAWait) {
  const Row wait{18, "invalid_state", 1,
                 "Retry after the other connections' open transactions end."};
  expect_refined_rows({
      {18, "local synchronization requires SQLite autocommit mode", wait},
      {18, "local synchronization requires SQLite autocommit mode; cleanup also failed: gone",
       wait},
      // Only that refusal; anything else keeps its row.
      {18, "local synchronization requires a terminal transaction bracket", kTable[18]},
      {18, "a local synchronization requires SQLite autocommit mode", kTable[18]},
      {4, "local synchronization requires SQLite autocommit mode", kTable[4]},
  });
}

// A call refused while a conflict resolution or a pull holds the database has no competing
// transaction to wait for: its remedy names what holds the database, and the rest of SQLite's busy
// row stays. Only the runtime's busy refusal carries that remedy; the leaseholder's own thread,
// which could never see the lease end, keeps its contract row.
TEST(ErrorTranslation, ARefusalDuringALeaseNamesTheResolutionOrSync) {
  constexpr const char* kHeld = "session handle has an active local operation";
  const Row held{20, "database_busy", 1,
                 "Retry after the database's conflict resolution or sync ends."};
  const Row competing{20, "database_busy", 1, "Retry after the competing transaction ends."};
  struct Case {
    std::uint32_t status;
    const char* message;
    std::uint32_t primary;
    Row row;
  };
  const Case cases[] = {
      {20, kHeld, 5, held},
      {20, kHeld, 6, held},
      {20, "database is locked", 5, competing},
      {20, "a session handle has an active local operation", 5, competing},
      {18, kHeld, 0, kTable[18]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const QuillmereError translated =
        translate(integrator::Error{c.message, c.status, {c.primary, c.primary}});
    EXPECT_EQ(translated.message, c.message);
    expect_row(translated, c.row);
  }
}

// SQL that no call accepts is no state to finish or option to match: the runtime's refusals of
// such statements say what to run instead, in both forms of the translation.
TEST(ErrorTranslation, RefusedStatementsSayWhatToRunInstead) {
  constexpr const char* kPragma =
      "Remove this PRAGMA: quillmere sets it on every connection, and checkpoints follow "
      "QuillmereConnectionOptionsV1 or quillmere_connection_checkpoint_v1.";
  constexpr const char* kAttach =
      "Open each database with a quillmere_open_v1 call of its own instead of attaching it.";
  expect_refined_rows({
      {18, "execute requires exactly one SQL statement",
       {18, "statement_not_accepted", 0, "Pass exactly one SQL statement and retry."}},
      {18, "execute accepts exactly one SQL statement",
       {18, "statement_not_accepted", 0,
        "Split the text and run each statement with a call of its own."}},
      {18, "VACUUM is outside the single-main-database profile",
       {18, "statement_not_accepted", 0,
        "Remove the VACUUM: quillmere compacts its local storage itself once it grows past "
        "QuillmereOpenOptionsV1.local_compaction_bytes."}},
      {18, "ATTACH is outside the single-main-database profile",
       {18, "statement_not_accepted", 0, kAttach}},
      {18, "DETACH is outside the single-main-database profile",
       {18, "statement_not_accepted", 0, kAttach}},
      {18, "library-owned PRAGMA page_size cannot be invoked",
       {18, "statement_not_accepted", 0, kPragma}},
      {18, "library-owned PRAGMA wal_checkpoint cannot be invoked",
       {18, "statement_not_accepted", 0, kPragma}},
      // Only these texts of a contract violation; anything else keeps its row.
      {18, "connection initializer cannot mutate the main database", kTable[18]},
      {18, "library-owned PRAGMA page_size", kTable[18]},
      {18, "execute requires exactly one SQL statement (close also failed: gone)", kTable[18]},
      {20, "VACUUM is outside the single-main-database profile", {20, "sqlite_error", 0, kSql}},
      {25, "execute accepts exactly one SQL statement",
       {25, "invalid_argument", 0, "Correct the argument and retry."}},
  });
}

// A statement-count refusal names the call the application made; every other error, one named
// already among them, passes unchanged.
TEST(ErrorTranslation, AStatementCountRefusalNamesTheCallMade) {
  const auto refused = [](const char* message) {
    return translate(integrator::Error{message, 18, {0, 0}});
  };
  QuillmereError named =
      naming_call(refused("execute requires exactly one SQL statement"), "query");
  EXPECT_EQ(named.message, "query requires exactly one SQL statement");
  EXPECT_EQ(named.code, "statement_not_accepted");
  named = naming_call(std::move(named), "statement kind");
  EXPECT_EQ(named.message, "query requires exactly one SQL statement");
  EXPECT_EQ(naming_call(refused("execute accepts exactly one SQL statement"), "statement info")
                .message,
            "statement info accepts exactly one SQL statement");
  for (const QuillmereError& other :
       {refused("VACUUM is outside the single-main-database profile"),
        translate(integrator::Error{"execute requires exactly one SQL statement", 25, {0, 0}}),
        translate(integrator::Error{"execute ran out of memory", 18, {0, 0}})}) {
    SCOPED_TRACE(other.message);
    EXPECT_EQ(naming_call(other, "query"), other);
  }
}

TEST(ErrorTranslation, ACleanupFailureExtendsOnlyThePrimaryMessage) {
  const QuillmereError primary = translate_status(6, "database is locked");
  const QuillmereError cleanup = translate_status(18, "close failed");
  const QuillmereError combined =
      attach_cleanup_failure(primary, cleanup, "snapshot initialization close");
  EXPECT_EQ(combined.message,
            "database is locked (snapshot initialization close also failed: close failed)");
  EXPECT_EQ(combined.code, primary.code);
  EXPECT_EQ(combined.remedy, primary.remedy);
  EXPECT_EQ(combined.category, primary.category);
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_error_translation_test
