// The remote exports through the C interface: remotes over a directory and over a host bucket kept
// in memory, status, collection, close and release with their refusals in order, a storage callback
// that calls back into the interface, and re-encryption between two remotes with the checks of its
// options, the repeat that writes nothing and the data read back under the new key.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application_abi/handles.hpp"
#include "application_abi/remote_exports.hpp"
#include "application_calls.hpp"
#include "application_errors.hpp"
#include "application_sdk/database.hpp"
#include "export_calls.hpp"
#include "locked_host_bucket.hpp"
#include "quillmere_quillmere.h"
#include "quillmere_runtime.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_remote_exports_test {
namespace {

using quillmere::testing::TempDirectory;
using test::ErrorRecord;
using test::Failure;

// Only the pointer type changes and nothing is copied, so the result is valid as long as the
// storage behind the view. Callers pass the length separately, since the bytes need no terminator.
const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::array<std::uint8_t, 32> filled(std::uint8_t value) {
  std::array<std::uint8_t, 32> key;
  key.fill(value);
  return key;
}

// The two keys differ in all 32 bytes. The re-encryption tests rely on them being different when
// they compare key ids and read the copy back under the new key.
const auto kOldKey = filled(0x11);
const auto kNewKey = filled(0x22);

// The key is optional. With a null pointer both the flag and the key bytes stay as the init call
// left them; with a key, the flag and the 32 bytes are set together, because the flag is what
// announces the key.
QuillmereOpenOptionsV1 manual_options(const std::array<std::uint8_t, 32>* key = nullptr) {
  QuillmereOpenOptionsV1 options;
  quillmere_open_options_init_v1(&options);
  options.sync_policy.mode = 2;
  if (key != nullptr) {
    options.flags |= QUILLMERE_OPEN_ENCRYPTION_KEY_V1;
    std::memcpy(options.encryption_key, key->data(), key->size());
  }
  return options;
}

// The failure of a call that must fail, with its output left as the record says.
Failure must_fail(std::uint32_t result, ErrorRecord& error) {
  // A non-fatal check, so the error record is still taken when the call unexpectedly succeeds and
  // the caller's checks of the message show what came back instead. Tests pass the same record to
  // one call after another, with this take in between.
  EXPECT_EQ(result, 1u);
  return error.take();
}

// GoogleTest builds a new fixture for each test, so each one gets its own temporary directory, and
// names such as "bucket" or "source" do not clash between tests. Handles are plain integers that
// nothing here closes automatically: a test must end its databases and then close and release its
// remotes itself.
class RemoteExports : public ::testing::Test {
 protected:
  std::uint64_t directory_remote(const std::string& name) {
    return test::open_directory_remote(directory_.file(name));
  }

  // Database files and directory remotes share the fixture's temporary directory, so a test must
  // give them different names. The key pointer is read only during the call, while the options are
  // built.
  std::uint64_t open(const std::string& name, std::uint64_t remote,
                     const std::array<std::uint8_t, 32>* key = nullptr) {
    // Held in a local because the export receives a raw pointer and a length; the string has to
    // live until the call has returned.
    const std::string path = directory_.file(name);
    const QuillmereOpenOptionsV1 options = manual_options(key);
    std::uint64_t database = 0;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_open_v1(bytes(path), path.size(), remote, &options, &database, error.get()),
        error));
    return database;
  }

  void execute(std::uint64_t database, std::string_view sql) {
    QuillmereExecuteResultV1 result;
    ErrorRecord error;
    EXPECT_TRUE(
        test::succeeded(quillmere_database_execute_v1(database, bytes(sql), sql.size(), nullptr,
                                                      &result, sizeof(result), error.get()),
                        error))
        << sql;
  }

  // An explicit sync of the database behind the handle, under its entry lock as an export holds it.
  application_sdk::SyncResult synced(std::uint64_t database) {
    // The sync goes straight to the SDK object instead of through the sync export, which gives the
    // tests the SDK's own result with its kind and optional revision. The entry is held in a local
    // for as long as its lock, and the lock, declared later, is dropped first.
    auto entry = lookup_database(database);
    EXPECT_TRUE(entry);
    auto locked = (*entry)->lock(kDatabaseLock);
    EXPECT_TRUE(locked);
    auto result = (*locked)->database->sync();
    EXPECT_TRUE(result) << result.error().message;
    // A failed sync is turned into the Failed kind, so a caller comparing with Published or Pulled
    // fails its own check too, after the error message has been recorded above.
    return result ? *result : application_sdk::SyncResult{application_sdk::SyncResultKind::Failed};
  }
  application_sdk::SyncResultKind sync(std::uint64_t database) { return synced(database).kind; }

  // The order matters: a remote must be closed before it can be released, and the close is refused
  // while a database opened with it is still open. Tests therefore end their databases before
  // calling this.
  void close_and_release(std::uint64_t remote) {
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
    EXPECT_TRUE(test::succeeded(quillmere_remote_release_v1(remote, error.get()), error));
  }

  // The record is filled with 0xAB first, so a field the export did not write would show up as
  // 0xAB bytes and not pass for a zero by chance.
  QuillmereRemoteStatusV1 status(std::uint64_t remote) {
    QuillmereRemoteStatusV1 record;
    std::memset(&record, 0xAB, sizeof(record));
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_remote_status_v1(remote, &record, sizeof(record), error.get()), error));
    return record;
  }

  TempDirectory directory_{"application-remote-exports"};
};

// ---- Lifecycle
// -----------------------------------------------------------------------------------

TEST_F(RemoteExports, CloseIsIdempotentAndReleaseRemovesTheHandleOnce) {
  // The handle goes through its whole life in order: open, closed, closed again, refused work,
  // released, unknown. Close may be repeated without error, while a second release fails because
  // the handle no longer resolves.
  const std::uint64_t remote = directory_remote("bucket");
  const QuillmereRemoteStatusV1 open_status = status(remote);
  EXPECT_EQ(open_status.size, 32u);
  EXPECT_EQ(open_status.closed, 0u);

  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
  EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
  const QuillmereRemoteStatusV1 closed = status(remote);
  EXPECT_EQ(closed.closed, 1u);
  // After a close the retained count is reported as absent, and the value beside it is 0 as well,
  // so a reader that ignores the presence field gets no stale number.
  EXPECT_EQ(closed.retained_count_present, 0u);
  EXPECT_EQ(closed.retained_count, 0u);
  EXPECT_EQ(closed.maintenance_pending, 0u);
  EXPECT_EQ(closed.deferred_maintenance, 0u);

  // A closed remote refuses collection even with a valid policy, and recovery.
  QuillmereRetentionPolicyV1 policy;
  quillmere_retention_policy_init_v1(&policy);
  QuillmereCollectionReportV1 report;
  Failure failure = must_fail(
      quillmere_remote_collect_v1(remote, &policy, &report, sizeof(report), error.get()), error);
  EXPECT_EQ(failure.message, "remote is closed");
  EXPECT_EQ(failure.code, "remote_closed");
  EXPECT_EQ(failure.remedy,
            "Open a new remote with quillmere_remote_from_directory_v1 or "
            "quillmere_remote_from_storage_v1 and retry.");
  // The report was never initialised here, so a size of 104 can only have been written by the call
  // that failed. Outputs are put in a defined state even on refusal.
  EXPECT_EQ(report.size, 104u);
  failure = must_fail(quillmere_remote_recover_abandoned_collection_v1(remote, &report,
                                                                       sizeof(report), error.get()),
                      error);
  EXPECT_EQ(failure.message, "remote is closed");

  EXPECT_TRUE(test::succeeded(quillmere_remote_release_v1(remote, error.get()), error));
  failure = must_fail(quillmere_remote_release_v1(remote, error.get()), error);
  EXPECT_EQ(failure.message, "remote handle is invalid or released");
  EXPECT_EQ(failure.code, "invalid_argument");
  // Zero is told apart from a handle that was once valid: 0 gives "must be nonzero", while the
  // released handle gives "invalid or released".
  failure = must_fail(quillmere_remote_release_v1(0, error.get()), error);
  EXPECT_EQ(failure.message, "remote handle must be nonzero");
  // Left uninitialised on purpose of the check: the size of 32 and the closed value of 0 below
  // have to come from the refused call itself.
  QuillmereRemoteStatusV1 gone;
  failure = must_fail(quillmere_remote_status_v1(remote, &gone, sizeof(gone), error.get()), error);
  EXPECT_EQ(failure.message, "remote handle is invalid or released");
  EXPECT_EQ(gone.size, 32u);
  EXPECT_EQ(gone.closed, 0u);
}

TEST_F(RemoteExports, ABorrowedRemoteCanBeNeitherClosedNorReleased) {
  const std::uint64_t remote = directory_remote("bucket");
  const std::uint64_t database = open("database", remote);
  ErrorRecord error;
  // An open database borrows the remote, so the close is refused, and the release after it fails
  // with its own message and remedy. Neither refusal may change the remote, which the status check
  // then confirms by reading closed as 0.
  Failure failure = must_fail(quillmere_remote_close_v1(remote, error.get()), error);
  EXPECT_EQ(failure.message, "remote still has open databases or snapshots");
  EXPECT_EQ(failure.code, "invalid_state");
  EXPECT_EQ(failure.remedy,
            "Close every database and snapshot opened with this remote first, then retry.");
  failure = must_fail(quillmere_remote_release_v1(remote, error.get()), error);
  EXPECT_EQ(failure.message, "remote must be closed and unborrowed before release");
  EXPECT_EQ(failure.remedy,
            "Close every database and snapshot opened with this remote, then close the remote "
            "with quillmere_remote_close_v1 and retry.");
  EXPECT_EQ(status(remote).closed, 0u) << "the refused close left the remote usable";

  // Ending the database gives up the borrow; only then do the same close and release that failed
  // above succeed.
  test::end_database(database);
  close_and_release(remote);
}

TEST_F(RemoteExports, RefusalsComeInTheirOrder) {
  const std::uint64_t remote = directory_remote("bucket");
  QuillmereRetentionPolicyV1 policy;
  quillmere_retention_policy_init_v1(&policy);
  QuillmereRetentionPolicyV1 inverted = policy;
  // With keep_last raised to 30 and collect_at left at its default, the policy breaks the rule
  // that collect_at must be greater. The other fields stay as in the valid policy, so this is the
  // one fault in it.
  inverted.keep_last = 30;
  QuillmereRemoteOptionsV1 bad_options;
  quillmere_remote_options_init_v1(&bad_options);
  bad_options.read_concurrency = 257;
  const std::string path = directory_.file("other");
  std::uint64_t out = 7;
  QuillmereRemoteStatusV1 status_record;
  QuillmereCollectionReportV1 report;
  // The creation field marks calls that receive the out variable and must reset it to 0 when they
  // fail. The null-output case leaves it false, since that call has no output to write and out
  // keeps its 7.
  struct Case {
    const char* name;
    std::function<std::uint32_t(QuillmereErrorV1*)> call;
    const char* message;
    bool creation = false;
  };
  // Several cases carry two faults at once, and the expected message tells which check runs first.
  // A null report with a null policy reports the report; a null or inverted policy with handle 0
  // reports the policy; handle 0 is named only once both are valid. When adding a check to an
  // export, place it so that these pairs still give the same answer.
  const std::vector<Case> cases = {
      {"null remote output",
       [&](auto* e) {
         return quillmere_remote_from_directory_v1(bytes(path), path.size(), nullptr, nullptr, e);
       },
       "remote output is null"},
      {"empty path",
       [&](auto* e) {
         // The pointer is valid and only the length is 0, which counts as an empty path. The next
         // case is the reverse, a null pointer with length 3, and has its own message.
         return quillmere_remote_from_directory_v1(bytes(path), 0, nullptr, &out, e);
       },
       "remote directory path is empty", true},
      {"null path with a length",
       [&](auto* e) { return quillmere_remote_from_directory_v1(nullptr, 3, nullptr, &out, e); },
       "remote directory path data is null for a nonempty slice", true},
      {"concurrency out of bounds",
       [&](auto* e) {
         return quillmere_remote_from_directory_v1(bytes(path), path.size(), &bad_options, &out, e);
       },
       "remote concurrency is outside the supported bounds", true},
      {"null status", [&](auto* e) { return quillmere_remote_status_v1(remote, nullptr, 32, e); },
       "remote status output is null"},
      {"status size",
       [&](auto* e) { return quillmere_remote_status_v1(remote, &status_record, 40, e); },
       "remote status output has the wrong structure size"},
      {"null report before the policy",
       [&](auto* e) { return quillmere_remote_collect_v1(remote, nullptr, nullptr, 104, e); },
       "collection report output is null"},
      {"report size",
       [&](auto* e) { return quillmere_remote_collect_v1(remote, &policy, &report, 96, e); },
       "collection report output has the wrong structure size"},
      {"null policy before the handle",
       [&](auto* e) { return quillmere_remote_collect_v1(0, nullptr, &report, 104, e); },
       "retention policy is null"},
      {"bad policy before the handle",
       [&](auto* e) { return quillmere_remote_collect_v1(0, &inverted, &report, 104, e); },
       "retention keep_last must be positive and collect_at must be greater"},
      {"zero handle",
       [&](auto* e) { return quillmere_remote_collect_v1(0, &policy, &report, 104, e); },
       "remote handle must be nonzero"},
      {"recovery report size",
       [&](auto* e) {
         return quillmere_remote_recover_abandoned_collection_v1(remote, &report, 0, e);
       },
       "collection report output has the wrong structure size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorRecord error;
    // Set back to 7 before each call, so a 0 afterwards proves that this call wrote it and not an
    // earlier case.
    out = 7;
    const Failure failure = must_fail(c.call(error.get()), error);
    if (c.creation) {
      EXPECT_EQ(out, 0u) << "a failed creation leaves its output 0";
    }
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, "invalid_argument");
    EXPECT_EQ(failure.category, 1u);
  }
  // After all these refusals the remote still closes and releases normally, so none of them left
  // it borrowed or closed.
  close_and_release(remote);
}

TEST_F(RemoteExports, AnAdapterTableOfAnotherLayoutIsRefused) {
  quillmere::testing::HostBucket host;
  ErrorRecord error;
  std::uint64_t remote = 9;
  // A null table and a null output share one message. In this first call remote is a valid output
  // and the table is null; in the second it is the other way round.
  Failure failure =
      must_fail(quillmere_remote_from_storage_v1(nullptr, nullptr, &remote, error.get()), error);
  EXPECT_EQ(failure.message, "storage adapter or remote output is null");
  failure = must_fail(quillmere_remote_from_storage_v1(&host.table, nullptr, nullptr, error.get()),
                      error);
  EXPECT_EQ(failure.message, "storage adapter or remote output is null");
  // Size and version are checked as a pair: 104 with version 2 is refused, and so is 96 with
  // version 1. Matching only one of them is not enough.
  for (auto [size, version] : {std::pair{104u, 2u}, std::pair{96u, 1u}}) {
    // A fresh copy for each round keeps the change to size and version out of the host's own
    // table. The output is set to 9 again so that the final 0 shows it was cleared in this round.
    BucketAdapterV1 table = host.table;
    table.size = size;
    table.version = version;
    remote = 9;
    failure =
        must_fail(quillmere_remote_from_storage_v1(&table, nullptr, &remote, error.get()), error);
    EXPECT_EQ(failure.message, "storage adapter has an incompatible Runtime ABI layout");
    EXPECT_EQ(failure.code, "invalid_argument");
    EXPECT_EQ(remote, 0u);
  }
}

TEST_F(RemoteExports, ACollectionWithoutAFloorReportsNone) {
  const std::uint64_t remote = directory_remote("bucket");
  QuillmereRetentionPolicyV1 policy;
  quillmere_retention_policy_init_v1(&policy);
  QuillmereCollectionReportV1 report;
  // Nothing has been published to this remote, so there is no floor to report. The 0xCD fill makes
  // the zero checks below meaningful: absent floors must be written as zero bytes, not left alone.
  std::memset(&report, 0xCD, sizeof(report));
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      quillmere_remote_collect_v1(remote, &policy, &report, sizeof(report), error.get()), error));
  EXPECT_EQ(report.size, 104u);
  EXPECT_EQ(report.floor_after_present, 0u);
  EXPECT_EQ(report.floor_before_present, 0u);
  for (std::uint8_t byte : report.floor_after) EXPECT_EQ(byte, 0u);
  // Both 0 and 1 are accepted, as the test does not fix whether maintenance was put off. The bound
  // still catches a field left at its fill value.
  EXPECT_LE(report.deferred, 1u);

  // Filled again so that values from the collection cannot stand in for ones the recovery call
  // failed to write.
  std::memset(&report, 0xCD, sizeof(report));
  ASSERT_TRUE(test::succeeded(quillmere_remote_recover_abandoned_collection_v1(
                                  remote, &report, sizeof(report), error.get()),
                              error));
  EXPECT_EQ(report.size, 104u);
  EXPECT_EQ(report.floor_after_present, 0u);
  EXPECT_LE(report.deferred, 1u);
  close_and_release(remote);
}

// ---- A host bucket kept in memory
// ----------------------------------------------------------------

TEST_F(RemoteExports, TwoDatabasesSyncThroughAHostBucketWhoseTableWasFreed) {
  // The bucket is declared first and so outlives all use of the remote, whose callbacks work on
  // it. Only the table struct may go away early, not the host behind it.
  quillmere::testing::LockedHostBucket bucket;
  std::uint64_t remote = 0;
  {
    // The host frees its table as soon as the call returns.
    auto table = std::make_unique<BucketAdapterV1>(bucket.table);
    ErrorRecord error;
    ASSERT_TRUE(test::succeeded(
        quillmere_remote_from_storage_v1(table.get(), nullptr, &remote, error.get()), error));
    // Overwritten before it is freed, so an implementation that kept the pointer would call
    // through 0xEE bytes instead of happening to find the old functions intact. The syncs below
    // pass only if the call copied the table.
    std::memset(table.get(), 0xEE, sizeof(*table));
  }
  ASSERT_NE(remote, 0u);

  const std::uint64_t writer = open("writer", remote);
  execute(writer, "CREATE TABLE items(id INTEGER PRIMARY KEY)");
  execute(writer, "INSERT INTO items(id) VALUES (1), (2)");
  EXPECT_EQ(sync(writer), application_sdk::SyncResultKind::Published);

  // Opened after the first publish, the reader sees rows 1 and 2 without an explicit sync. Row 3,
  // published later, reaches it only through the sync that reports Pulled.
  const std::uint64_t reader = open("reader", remote);
  EXPECT_EQ(test::first_column_integers(reader, "SELECT id FROM items ORDER BY id"),
            (std::vector<std::int64_t>{1, 2}));
  execute(writer, "INSERT INTO items(id) VALUES (3)");
  EXPECT_EQ(sync(writer), application_sdk::SyncResultKind::Published);
  EXPECT_EQ(sync(reader), application_sdk::SyncResultKind::Pulled);
  EXPECT_EQ(test::first_column_integers(reader, "SELECT id FROM items ORDER BY id"),
            (std::vector<std::int64_t>{1, 2, 3}));

  // A bucket callback that calls into the interface is refused; the outer sync completes.
  std::uint32_t inner_result = 0;
  std::string inner_message;
  bool inner_ran = false;
  bucket.host().depth_probe = quillmere::testing::run_callback_probe;
  // The body captures locals by reference, so it must be cleared before they go out of scope.
  // Running it more than once does no harm: inner_message is assigned first and then extended, so
  // each run builds the same text.
  quillmere::testing::callback_probe_body = [&] {
    QuillmereDatabaseStatusV1 status;
    // A plain error record, initialised and released by hand; the message is copied into a string
    // before the release.
    QuillmereErrorV1 error;
    quillmere_error_init_v1(&error);
    // The inner call asks about the reader while the outer sync holds the writer's entry lock. The
    // refusal is thus about re-entering the interface from a callback, not about waiting for a
    // lock already held.
    inner_result = quillmere_database_status_v1(reader, &status, sizeof(status), &error);
    inner_message = test::text_of(error.message);
    (void)quillmere_error_release_v1(&error);
    QuillmereErrorV1 close_error;
    // Closing has a refusal of its own in a callback, which is why both messages are joined with
    // "|" and compared separately below. The same remote also has two open databases, yet the
    // recursion is what gets reported.
    quillmere_error_init_v1(&close_error);
    (void)quillmere_remote_close_v1(remote, &close_error);
    inner_message += "|" + test::text_of(close_error.message);
    (void)quillmere_error_release_v1(&close_error);
    inner_ran = true;
  };
  execute(writer, "INSERT INTO items(id) VALUES (4)");
  EXPECT_EQ(sync(writer), application_sdk::SyncResultKind::Published);
  // Both hooks are removed before the reader syncs, as that sync uses the same bucket and would
  // otherwise run the probe again.
  bucket.host().depth_probe = nullptr;
  quillmere::testing::callback_probe_body = nullptr;
  ASSERT_TRUE(inner_ran);
  EXPECT_EQ(inner_result, 1u);
  EXPECT_EQ(inner_message,
            "recursive Application ABI entry is refused|"
            "recursive close from a storage callback is refused");
  EXPECT_EQ(sync(reader), application_sdk::SyncResultKind::Pulled);
  EXPECT_EQ(test::first_column_integers(reader, "SELECT count(*) FROM items"),
            (std::vector<std::int64_t>{4}));

  test::end_database(writer);
  test::end_database(reader);
  close_and_release(remote);
}

// ---- A stranded cleaning tenure
// ----------------------------------------------------------------

// Armed, the host bucket's next swap that stores a cleaning head lands and then reports a failure:
// the lost reply of a collector entering its tenure.
std::atomic<bool> lose_next_tenure_reply{false};
// The bucket's real swap, saved by the test before it installs the wrapper below. Taking the type
// from the table's field keeps the two signatures the same.
decltype(BucketAdapterV1::head_swap) stored_head_swap = nullptr;

std::uint32_t head_swap_losing_tenure_reply(void* user_data, std::uint32_t has_expected,
                                            const std::uint8_t* expected,
                                            std::uint64_t expected_len, const std::uint8_t* data,
                                            std::uint64_t len, std::uint32_t* swapped,
                                            HostErrorV1* error) {
  // The real swap runs first, so by the time a failure is reported the new head is already stored.
  // That is the difference between a lost reply and a swap that never happened.
  const std::uint32_t status =
      stored_head_swap(user_data, has_expected, expected, expected_len, data, len, swapped, error);
  const std::string_view head(reinterpret_cast<const char*>(data), len);
  // The exchange stands last so that the flag is used up only by a swap that succeeded, took
  // effect and stored a cleaning head. An ordinary publish while armed stops at the text search,
  // returns its true status and leaves the flag set; after one lost reply the flag is false and
  // later swaps pass through.
  if (status != 0 || *swapped != 1 || head.find("\"cleaning\"") == std::string_view::npos ||
      !lose_next_tenure_reply.exchange(false)) {
    return status;
  }
  static constexpr std::string_view kLost = "reply lost";
  // The error carries only a pointer to the text, which is why kLost is static: it must still
  // exist after this function has returned.
  error->message_data = bytes(kLost);
  error->message_len = kLost.size();
  return 4;  // storage unavailable
}

// After a collector lost the reply of its swap into the tenure, every sync of every client, and a
// re-encryption from the remote, is refused with a remedy naming the recovery call; that call
// reopens the remote and syncs go on.
TEST_F(RemoteExports, AStrandedCleaningTenureNamesItsRecoveryUntilRecovered) {
  // One remedy for all the refusals in this test. It puts waiting first, because from the outside
  // a running collection and an abandoned one look alike at first.
  constexpr std::string_view kEndTenure =
      "Wait for the running collection to finish, then retry; if no collector is running "
      "anywhere, call quillmere_remote_recover_abandoned_collection_v1 on the remote, then retry.";
  quillmere::testing::LockedHostBucket bucket;
  // The wrapper goes into a copy of the table, and the original swap is saved before the field is
  // replaced. Reversing those two steps would make the wrapper call itself.
  BucketAdapterV1 table = bucket.table;
  stored_head_swap = table.head_swap;
  table.head_swap = head_swap_losing_tenure_reply;
  std::uint64_t remote = 0;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      quillmere_remote_from_storage_v1(&table, nullptr, &remote, error.get()), error));
  const std::uint64_t writer = open("writer", remote);
  execute(writer, "CREATE TABLE items(id INTEGER PRIMARY KEY)");
  execute(writer, "INSERT INTO items(id) VALUES (1)");
  ASSERT_EQ(sync(writer), application_sdk::SyncResultKind::Published);
  const std::uint64_t reader = open("reader", remote);
  const std::uint64_t target = directory_remote("target");

  // Armed only now, after the first publish and with both the reader and the re-encryption target
  // already open, so the collection is the call that loses its reply.
  lose_next_tenure_reply = true;
  QuillmereRetentionPolicyV1 policy;
  quillmere_retention_policy_init_v1(&policy);
  QuillmereCollectionReportV1 report;
  Failure failure = must_fail(
      quillmere_remote_collect_v1(remote, &policy, &report, sizeof(report), error.get()), error);
  // A cleared flag proves that the failure came from the lost reply and not from some earlier
  // refusal. The host's text "reply lost" then appears inside the message.
  EXPECT_FALSE(lose_next_tenure_reply);
  EXPECT_EQ(failure.message,
            "cleaning tenure entry may have landed although its head swap failed: reply lost; if "
            "no collector is running anywhere, reopen the head with a recover_abandoned "
            "collection");
  EXPECT_EQ(failure.code, "temporarily_unavailable");
  EXPECT_EQ(failure.category, 2u);
  EXPECT_EQ(failure.remedy, kEndTenure);

  // Local writes still work during the tenure; only syncing is refused. Row 2 waits in the writer
  // until the recovery and is published then.
  execute(writer, "INSERT INTO items(id) VALUES (2)");
  QuillmereSyncResultV1 result;
  QuillmereConflictResolutionV1 resolution;
  QuillmereReencryptOptionsV1 reencrypt;
  quillmere_reencrypt_options_init_v1(&reencrypt);
  std::memcpy(reencrypt.new_key, kNewKey.data(), kNewKey.size());
  QuillmereKeyRotationReportV1 rotation;
  // The calls reach the held head by different routes but share code, category and remedy. Only
  // the re-encryption words its message differently, naming the source head, since it deals with
  // two remotes.
  const struct {
    const char* name;
    std::function<std::uint32_t(QuillmereErrorV1*)> call;
    const char* message;
  } refusals[] = {
      {"publishing",
       [&](auto* e) { return quillmere_database_sync_v1(writer, &result, sizeof(result), e); },
       "remote head is in a cleaning tenure"},
      {"asking for the head",
       [&](auto* e) { return quillmere_database_sync_v1(reader, &result, sizeof(result), e); },
       "remote head is in a cleaning tenure"},
      {"resyncing",
       [&](auto* e) {
         return quillmere_database_resolve_conflict_v1(reader, &resolution, sizeof(resolution), e);
       },
       "remote head is in a cleaning tenure"},
      {"re-encrypting from it",
       [&](auto* e) {
         return quillmere_admin_reencrypt_v1(remote, target, &reencrypt, &rotation,
                                             sizeof(rotation), e);
       },
       "source head is in a cleaning tenure"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    failure = must_fail(refusal.call(error.get()), error);
    EXPECT_EQ(failure.message, refusal.message);
    EXPECT_EQ(failure.code, "temporarily_unavailable");
    EXPECT_EQ(failure.category, 2u);
    EXPECT_EQ(failure.remedy, kEndTenure);
  }

  // A collect leaves the held head alone and says so through deferred alone; the head epoch it
  // reports stays put for as long as the tenure stands, which tells a stranded tenure from a
  // running collection (that one ends its tenure by raising the epoch).
  std::uint64_t held_epoch = 0;
  // Two rounds are needed to show that the epoch stands still: the first only records counters[0]
  // in held_epoch, and the second compares with it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(test::succeeded(
        quillmere_remote_collect_v1(remote, &policy, &report, sizeof(report), error.get()),
        error));
    EXPECT_EQ(report.deferred, 1u);
    EXPECT_EQ(report.floor_before_present, report.floor_after_present);
    EXPECT_EQ(std::memcmp(report.floor_before, report.floor_after, 32), 0);
    EXPECT_EQ(report.counters[1], 0u) << "nothing kept";
    EXPECT_EQ(report.counters[2], 0u) << "nothing deleted";
    if (attempt == 1) {
      EXPECT_EQ(report.counters[0], held_epoch);
    }
    held_epoch = report.counters[0];
  }

  // Recovery ends the tenure without collecting anything, hence deferred is still 1. The epoch
  // moves by exactly one from the value both collections reported.
  ASSERT_TRUE(test::succeeded(quillmere_remote_recover_abandoned_collection_v1(
                                  remote, &report, sizeof(report), error.get()),
                              error));
  EXPECT_EQ(report.deferred, 1u) << "recovery only reopens the head";
  EXPECT_EQ(report.counters[0], held_epoch + 1) << "ending the tenure raises the epoch";
  // This publishes the row written while the head was held. The reader, refused until now, pulls
  // it and sees 1 and 2, so the tenure lost no data.
  EXPECT_EQ(sync(writer), application_sdk::SyncResultKind::Published);
  EXPECT_EQ(sync(reader), application_sdk::SyncResultKind::Pulled);
  EXPECT_EQ(test::first_column_integers(reader, "SELECT id FROM items ORDER BY id"),
            (std::vector<std::int64_t>{1, 2}));

  test::end_database(writer);
  test::end_database(reader);
  close_and_release(remote);
  close_and_release(target);
}

// ---- Re-encryption
// ---------------------------------------------------------------------------------

class Reencryption : public RemoteExports {
 protected:
  // The new key is always filled in, so a test that expects another refusal does not trip over the
  // all-zero key check. Going by the tests below, bit 1 makes the source key active and bit 2 the
  // revision; 4 and 8 are refused as unknown.
  QuillmereReencryptOptionsV1 options(std::uint32_t flags) {
    QuillmereReencryptOptionsV1 record;
    quillmere_reencrypt_options_init_v1(&record);
    record.flags = flags;
    std::memcpy(record.new_key, kNewKey.data(), 32);
    return record;
  }

  // The record may be null, as one test needs. The report is filled with 0xAB beforehand, so the
  // size of 152 and the written value of 0 show that the failing call reset it.
  Failure refused(std::uint64_t source, std::uint64_t target,
                  const QuillmereReencryptOptionsV1* record) {
    QuillmereKeyRotationReportV1 report;
    std::memset(&report, 0xAB, sizeof(report));
    ErrorRecord error;
    const std::uint32_t result =
        quillmere_admin_reencrypt_v1(source, target, record, &report, sizeof(report), error.get());
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(report.size, 152u);
    EXPECT_EQ(report.written, 0u) << "a failure leaves the report blank";
    return error.take();
  }
};

TEST_F(Reencryption, OptionChecksComeAfterTheHandlesAndBeforeTheCopy) {
  const std::uint64_t source = directory_remote("source");
  const std::uint64_t target = directory_remote("target");
  QuillmereReencryptOptionsV1 record = options(8);

  // The same handle twice and null options are two faults in one call, and the handles are
  // reported first.
  EXPECT_EQ(refused(source, source, nullptr).message,
            "source and target Remote handles must be distinct");
  EXPECT_EQ(refused(source, target, nullptr).message, "reencryption options are null");
  // This record still carries the unknown flag 8, so the answer about its size shows that the size
  // is checked before the flags are looked at.
  QuillmereReencryptOptionsV1 short_record = record;
  short_record.size = 96;
  EXPECT_EQ(refused(source, target, &short_record).message,
            "reencryption options has the wrong structure size");
  EXPECT_EQ(refused(source, ~0ull - 3, &record).message, "remote handle is invalid or released")
      << "unknown flags are read only once both handles are found";
  Failure failure = refused(source, target, &record);
  EXPECT_EQ(failure.message, "reencryption options contain unknown flags");
  EXPECT_EQ(failure.remedy, "Set only documented option flags and retry.");
  EXPECT_EQ(refused(source, target, &(record = options(4))).message,
            "reencryption options contain unknown flags");

  // A single nonzero byte is enough to count as an inactive field in use. Byte 5 of the source key
  // and byte 31, the last of the revision, are set so that a check of the first byte alone would
  // miss them.
  record = options(0);
  record.source_key[5] = 1;
  failure = refused(source, target, &record);
  EXPECT_EQ(failure.message, "source-key bytes require the source-key flag");
  EXPECT_EQ(failure.remedy, "Set the source-key flag or clear the inactive field.");
  // Flag 1 covers the source key only, so the revision bytes are still refused. The call gets that
  // far although no source key was filled in.
  record = options(1);
  record.revision[31] = 1;
  failure = refused(source, target, &record);
  EXPECT_EQ(failure.message, "revision bytes require the revision flag");
  EXPECT_EQ(failure.remedy, "Set the revision flag or clear the inactive field.");

  // An all-zero new key is refused after the flag checks; an all-zero source key is not.
  record = options(8);
  // With both an unknown flag and a zero key, the flag is reported. With valid flags, as in the
  // next record, the zero key is.
  std::memset(record.new_key, 0, 32);
  EXPECT_EQ(refused(source, target, &record).message, "reencryption options contain unknown flags");
  record = options(1);
  std::memset(record.new_key, 0, 32);
  failure = refused(source, target, &record);
  EXPECT_EQ(failure.message, "new encryption key must not be all zero");
  EXPECT_EQ(failure.code, "invalid_argument");
  EXPECT_EQ(failure.remedy, "Pass the database's 32-byte encryption key and retry.");

  close_and_release(source);
  close_and_release(target);
}

TEST_F(Reencryption, EntryStatesAreReportedBeforeTheOptions) {
  const std::uint64_t source = directory_remote("source");
  const std::uint64_t target = directory_remote("target");
  // Looked up while the handles are still valid. The entries obtained here remain usable after the
  // release below, when the handles themselves no longer resolve.
  auto source_entry = lookup_remote(source);
  auto target_entry = lookup_remote(target);
  ASSERT_TRUE(source_entry && target_entry);
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(quillmere_remote_close_v1(target, error.get()), error));

  // Flag 8 would be refused on its own, so the closed-target message shows that the state of the
  // entries is checked before the options.
  QuillmereReencryptOptionsV1 bad = options(8);
  Failure failure = refused(source, target, &bad);
  EXPECT_EQ(failure.message, "target remote is closed");
  EXPECT_EQ(failure.code, "remote_closed");
  EXPECT_EQ(failure.remedy,
            "Open a new remote with quillmere_remote_from_directory_v1 or "
            "quillmere_remote_from_storage_v1 and retry.");

  // A released source, driven with the entries the export would lock, before the flags.
  ASSERT_TRUE(test::succeeded(quillmere_remote_close_v1(source, error.get()), error));
  ASSERT_TRUE(test::succeeded(quillmere_remote_release_v1(source, error.get()), error));
  {
    // The export would stop at the handle lookup, so the released state can be reached only by
    // locking the saved entries and calling the inner function directly. The block ends before the
    // next exports run, so both locks are dropped by then.
    auto first = (*source_entry)->lock(kRemoteLock);
    auto second = (*target_entry)->lock(kRemoteLock);
    ASSERT_TRUE(first && second);
    // The source is released, the target closed and the flags unknown, all at once. The answer
    // names the source, which puts its check ahead of the other two.
    auto result = run_reencrypt(**first, **second, bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "source remote is released");
    EXPECT_EQ(result.error().code, "invalid_argument");
  }
  // The same handles through the export fail earlier, at the lookup, with the general message for
  // a handle that is gone.
  EXPECT_EQ(refused(source, target, &bad).message, "remote handle is invalid or released");
  ASSERT_TRUE(test::succeeded(quillmere_remote_release_v1(target, error.get()), error));
}

TEST_F(Reencryption, MovesASealedDatabaseToANewKeyOnce) {
  const std::uint64_t source = directory_remote("source");
  const std::uint64_t target = directory_remote("target");
  const std::uint64_t writer = open("writer", source, &kOldKey);
  execute(writer, "CREATE TABLE items(id INTEGER PRIMARY KEY)");
  execute(writer, "INSERT INTO items(id) VALUES (10), (20), (30)");
  // Uses synced instead of sync because the revision is needed later, to name the state to be
  // copied.
  const application_sdk::SyncResult first = synced(writer);
  ASSERT_EQ(first.kind, application_sdk::SyncResultKind::Published);
  ASSERT_TRUE(first.revision);
  // A later revision: the copy takes the one the options name, not the head.
  execute(writer, "INSERT INTO items(id) VALUES (40)");
  ASSERT_EQ(sync(writer), application_sdk::SyncResultKind::Published);
  test::end_database(writer);

  // 3 is 1 plus 2, so both the source key and the revision are active and both must be filled in.
  QuillmereReencryptOptionsV1 record = options(3);
  std::memcpy(record.source_key, kOldKey.data(), 32);
  std::memcpy(record.revision, first.revision->data(), 32);
  std::array<std::uint32_t, 2> written{};
  std::array<QuillmereKeyRotationReportV1, 2> reports{};
  for (std::size_t run = 0; run < 2; ++run) {
    ErrorRecord error;
    // The larger handle as the source: the locks still go smallest first.
    ASSERT_TRUE(test::succeeded(quillmere_admin_reencrypt_v1(source, target, &record, &reports[run],
                                                             sizeof(reports[run]), error.get()),
                                error));
    written[run] = reports[run].written;
  }
  // The first run writes the copy and the second, with identical options, finds it in place and
  // writes nothing. Repeating a finished re-encryption is therefore harmless.
  EXPECT_EQ(written, (std::array<std::uint32_t, 2>{1, 0}));
  EXPECT_EQ(reports[0].size, 152u);
  EXPECT_EQ(reports[0].source_key_id_present, 1u);
  EXPECT_EQ(std::memcmp(reports[0].source_revision, first.revision->data(), 32), 0);
  // Both runs name the same target revision, so a caller that repeats the call still learns where
  // the data is.
  EXPECT_EQ(std::memcmp(reports[0].target_revision, reports[1].target_revision, 32), 0);
  EXPECT_NE(std::memcmp(reports[0].source_key_id, reports[0].new_key_id, 32), 0);

  // Reading through the new key proves the copy can be opened with it. Row 40 is missing because
  // it belongs to the later revision, which the options did not name.
  const std::uint64_t reader = open("reader", target, &kNewKey);
  EXPECT_EQ(test::first_column_integers(reader, "SELECT id FROM items ORDER BY id"),
            (std::vector<std::int64_t>{10, 20, 30}));
  test::end_database(reader);
  close_and_release(source);
  close_and_release(target);
}

TEST_F(Reencryption, OppositeDirectionsAtOnceDoNotDeadlock) {
  const std::uint64_t first = directory_remote("first");
  const std::uint64_t second = directory_remote("second");
  // Unknown flags fail under both locks, so each call takes and drops the pair.
  const QuillmereReencryptOptionsV1 record = options(8);
  // Each thread makes 300 calls with its own report and error, sharing only the constant options.
  // If the locks were taken in argument order, one thread could hold first and wait for second
  // while the other did the reverse, and the joins below would never return.
  auto run = [&](std::uint64_t source, std::uint64_t target) {
    for (int i = 0; i < 300; ++i) {
      QuillmereKeyRotationReportV1 report;
      QuillmereErrorV1 error;
      quillmere_error_init_v1(&error);
      EXPECT_EQ(
          quillmere_admin_reencrypt_v1(source, target, &record, &report, sizeof(report), &error),
          1u);
      EXPECT_EQ(test::text_of(error.message), "reencryption options contain unknown flags");
      (void)quillmere_error_release_v1(&error);
    }
  };
  std::thread forward(run, first, second);
  std::thread backward(run, second, first);
  // Both threads use locals of this test by reference, so they must be joined before it ends and
  // before the remotes are closed, or late calls would fail with a different message.
  forward.join();
  backward.join();
  close_and_release(first);
  close_and_release(second);
}

}  // namespace
}  // namespace quillmere::application_abi::application_remote_exports_test
