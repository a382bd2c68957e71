// The sync exports through the C interface: two databases over one directory bucket publish,
// pull, conflict and resolve; the refusals come in their order; the records' lists are read
// through the string-list exports and every handle and buffer is given back by the release calls.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "application_abi/handles.hpp"
#include "application_abi/records.hpp"
#include "application_abi/sync_records.hpp"
#include "application_errors.hpp"
#include "application_sdk/remote.hpp"
#include "application_sdk/sync_result.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_sync_exports_test {
namespace {

using application_sdk::SyncResult;
using quillmere::testing::TempDirectory;
using test::ErrorRecord;
using test::Failure;
using Digest = std::array<std::uint8_t, 32>;

// Only the pointer is handed over, so callers pass size() beside it and must keep the text alive
// for the whole call. The text need not end in a zero byte.
const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Copies each item into an owned string, so the answer stays usable after the list is released.
// The list itself is not released here; that stays with the caller's record. EXPECT is used
// because gtest's ASSERT macros need a function that returns void.
std::vector<std::string> list_items(std::uint64_t list) {
  ErrorRecord error;
  std::uint64_t count = 0;
  EXPECT_TRUE(test::succeeded(quillmere_string_list_count_v1(list, &count, error.get()), error));
  std::vector<std::string> items;
  for (std::uint64_t i = 0; i < count; ++i) {
    QuillmereTextSliceV1 item{};
    EXPECT_TRUE(test::succeeded(quillmere_string_list_get_v1(list, i, &item, error.get()), error));
    // The slice is a pointer with a length, so the string is built from both instead of looking
    // for a terminator.
    items.emplace_back(reinterpret_cast<const char*>(item.data), item.len);
  }
  return items;
}

// Asks the handle table directly instead of going through an export, so a test can show that a
// release removed the list without an error record to unpack.
bool registered(std::uint64_t list) { return lookup_string_list(list).has_value(); }

// The reference to an array of exactly 32 bytes makes a field of another length fail to compile,
// which keeps the fixed copy length below in step with the record.
Digest digest_of(const std::uint8_t (&bytes)[32]) {
  Digest digest;
  std::memcpy(digest.data(), bytes, 32);
  return digest;
}

// Compares every byte with the blank record, the size field included. The blank record is not
// plain zeros: release accepts it, while a fully zeroed record is refused for its size.
bool is_empty_result(const QuillmereSyncResultV1& record) {
  const QuillmereSyncResultV1 empty = empty_sync_result();
  return std::memcmp(&record, &empty, sizeof(record)) == 0;
}

// Two databases, A and B, over one directory bucket, both on the manual policy.
class SyncExports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto remote = application_sdk::Remote::from_directory_with_options(bucket_.path().string(), {});
    ASSERT_TRUE(remote) << remote.error().message;
    auto handle = insert_remote(std::move(*remote));
    ASSERT_TRUE(handle);
    // Must be set before the two opens below, because open() passes remote_ on. Both databases get
    // the same handle, and that makes them share the bucket.
    remote_ = *handle;
    a_ = open(root_a_.file("db"));
    b_ = open(root_b_.file("db"));
  }

  // Close comes first and release second: a closed database still has its handle, a released one
  // does not. gtest calls this before the fixture's members are destroyed, so the databases are
  // closed while the directory objects still exist.
  void TearDown() override {
    for (std::uint64_t database : {a_, b_}) {
      ErrorRecord error;
      EXPECT_TRUE(test::succeeded(quillmere_database_close_v1(database, error.get()), error));
      EXPECT_TRUE(test::succeeded(quillmere_database_release_v1(database, error.get()), error));
    }
  }

  std::uint64_t open(const std::string& path) {
    QuillmereOpenOptionsV1 options;
    // The options are uninitialized until this call, so it has to run before any single field is
    // set.
    quillmere_open_options_init_v1(&options);
    // With the manual policy it is the tests' own sync calls that move data between A and B, so
    // the kind each sync answers can be predicted.
    options.sync_policy.mode = 2;
    std::uint64_t database = 0;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_open_v1(bytes(path), path.size(), remote_, &options, &database, error.get()),
        error));
    return database;
  }

  // The ASSERT leaves only this helper, not the test that called it, so a failed statement is
  // reported with its SQL and the test runs on.
  void run(std::uint64_t database, std::string_view sql) {
    QuillmereExecuteResultV1 result;
    ErrorRecord error;
    ASSERT_TRUE(test::succeeded(quillmere_database_execute_v1(database, bytes(sql), sql.size(),
                                                              nullptr, &result, sizeof(result),
                                                              error.get()),
                                error))
        << sql;
  }

  // The returned record still names live buffers and list handles. The caller owns them and must
  // pass the record to quillmere_sync_result_release_v1 once; releasing a second copy would name
  // handles already gone.
  QuillmereSyncResultV1 sync(std::uint64_t database) {
    QuillmereSyncResultV1 result;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_database_sync_v1(database, &result, sizeof(result), error.get()), error));
    return result;
  }

  // Syncs and releases the record; answers its kind.
  std::uint32_t sync_kind(std::uint64_t database) {
    QuillmereSyncResultV1 result = sync(database);
    // Read before the release, which overwrites the whole record with the blank one.
    const std::uint32_t kind = result.kind;
    EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);
    return kind;
  }

  // A creates the table and publishes; B pulls it.
  void seed() {
    // The UNIQUE label matters to race(): two rows with different ids but the same label cannot
    // both be in the table, which is how a replay is made to fail.
    run(a_, "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE)");
    run(a_, "INSERT INTO items VALUES (1, 'a1')");
    QuillmereSyncResultV1 published = sync(a_);
    ASSERT_EQ(published.kind, QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
    ASSERT_EQ(quillmere_sync_result_release_v1(&published), 0u);
    // B has committed nothing yet, so its sync is a plain pull. Afterwards both databases stand on
    // A's revision, the starting point race() relies on.
    QuillmereSyncResultV1 pulled = sync(b_);
    ASSERT_EQ(pulled.kind, QUILLMERE_SYNC_RESULT_PULLED_V1);
    ASSERT_EQ(quillmere_sync_result_release_v1(&pulled), 0u);
  }

  // A publishes item 2 while B commits item 3: B's sync loses the race.
  QuillmereSyncResultV1 race(std::string_view a_label, std::string_view b_label) {
    // Needs seed() first. The ids 2 and 3 never collide, so the labels alone decide the outcome:
    // 'a2' and 'b3' can live together, while 'same' and 'same' break the UNIQUE constraint on
    // replay. The caller owns the returned record.
    run(a_, "INSERT INTO items VALUES (2, '" + std::string(a_label) + "')");
    QuillmereSyncResultV1 published = sync(a_);
    EXPECT_EQ(published.kind, QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
    EXPECT_EQ(quillmere_sync_result_release_v1(&published), 0u);
    // B commits without pulling A's new revision, so its transaction still rests on the seed's
    // base. An earlier sync of B would remove the conflict.
    run(b_, "INSERT INTO items VALUES (3, '" + std::string(b_label) + "')");
    return sync(b_);
  }

  // The bucket is the one directory both databases use; each has its own root for its file. A
  // change made in A can therefore reach B only through a sync.
  TempDirectory bucket_{"application-sync-bucket"};
  TempDirectory root_a_{"application-sync-a"};
  TempDirectory root_b_{"application-sync-b"};
  std::uint64_t remote_ = 0;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

TEST_F(SyncExports, PublishPullAndUpToDateCarryTheirRevisions) {
  // Nothing has been committed or published, so the answer is up to date with no revision. The
  // flag revision_present tells this apart from a real revision; the 32 bytes are zero as well.
  QuillmereSyncResultV1 fresh = sync(a_);
  EXPECT_EQ(fresh.kind, QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1);
  EXPECT_EQ(fresh.revision_present, 0u) << "a new database on an empty remote has no base";
  EXPECT_EQ(digest_of(fresh.revision), Digest{});
  EXPECT_EQ(quillmere_sync_result_release_v1(&fresh), 0u);

  run(a_, "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE)");
  QuillmereSyncResultV1 published = sync(a_);
  ASSERT_EQ(published.kind, QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
  EXPECT_EQ(published.revision_present, 1u);
  // Copied out now because the release below blanks the record, and the later syncs of both
  // databases are compared with this value.
  const Digest head = digest_of(published.revision);
  EXPECT_NE(head, Digest{});
  EXPECT_EQ(published.replayed_transactions, 0u);
  // A token of 0 means that no message buffer was registered, so a published result has no text
  // for the caller to give back.
  EXPECT_EQ(published.conflict_message.token, 0u);
  EXPECT_EQ(quillmere_sync_result_release_v1(&published), 0u);

  QuillmereSyncResultV1 pulled = sync(b_);
  ASSERT_EQ(pulled.kind, QUILLMERE_SYNC_RESULT_PULLED_V1);
  EXPECT_EQ(digest_of(pulled.revision), head) << "the new base is A's publication";
  // In a sync result this field is a list handle and not a count. B had no transactions of its own
  // to replay, so there is no list at all, rather than a list with no items.
  EXPECT_EQ(pulled.replayed_transactions, 0u);
  EXPECT_EQ(pulled.quarantined_transactions, 0u) << "nothing quarantined: handle 0";
  EXPECT_EQ(quillmere_sync_result_release_v1(&pulled), 0u);

  // A second sync with no new commits answers up to date for the publisher and the puller alike.
  // Unlike the very first sync of A, it now carries a revision, and both name the same head.
  for (std::uint64_t database : {a_, b_}) {
    QuillmereSyncResultV1 unchanged = sync(database);
    EXPECT_EQ(unchanged.kind, QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1);
    EXPECT_EQ(unchanged.revision_present, 1u);
    EXPECT_EQ(digest_of(unchanged.revision), head);
    EXPECT_EQ(quillmere_sync_result_release_v1(&unchanged), 0u);
  }
}

TEST_F(SyncExports, AConflictCarriesItsReasonAndTheResolutionItsLists) {
  seed();
  // The labels differ, so B's row can be applied on top of A's and the resolution ends in a
  // replay, not a quarantine.
  QuillmereSyncResultV1 conflict = race("a2", "b3");
  ASSERT_EQ(conflict.kind, QUILLMERE_SYNC_RESULT_CONFLICT_V1);
  EXPECT_EQ(test::text_of(conflict.conflict_message), "remote head is not the prepared base");
  EXPECT_NE(conflict.conflict_message.token, 0u);
  EXPECT_EQ(conflict.revision_present, 1u) << "the head the conflict observed";
  EXPECT_EQ(conflict.replayed_transactions, 0u);
  EXPECT_EQ(conflict.quarantined_transactions, 0u);
  EXPECT_EQ(conflict.error.category, 0u);
  // Saved before the release, so that the resolution can be checked against the head this conflict
  // saw.
  const Digest observed = digest_of(conflict.revision);
  EXPECT_EQ(quillmere_sync_result_release_v1(&conflict), 0u);
  EXPECT_TRUE(is_empty_result(conflict));

  // Left uninitialized on purpose of no importance to the call: it is a pure output, and the size
  // passed beside it is what the export checks.
  QuillmereConflictResolutionV1 resolution;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(quillmere_database_resolve_conflict_v1(b_, &resolution,
                                                                     sizeof(resolution),
                                                                     error.get()),
                              error));
  EXPECT_EQ(resolution.size, 72u);
  // A publishes nothing between the conflict and this call, so the resolution lands on the very
  // revision the conflict reported.
  EXPECT_EQ(digest_of(resolution.revision), observed);
  EXPECT_EQ(resolution.matched_transactions, 0u);
  EXPECT_EQ(resolution.quarantined_transactions, 0u);
  EXPECT_EQ(resolution.remaining_transactions, 0u);
  ASSERT_NE(resolution.replayed_transactions, 0u);
  // B had one unpublished transaction, the insert of (3, 'b3'), so the list has one item. Its text
  // is not fixed by the test, only that it is not empty.
  const std::vector<std::string> replayed = list_items(resolution.replayed_transactions);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_FALSE(replayed.front().empty());

  // A second copy of the record names handles the first release already removed.
  QuillmereConflictResolutionV1 copy = resolution;
  // The copy has to be taken before this call, because release rewrites the record it is given and
  // the handle would be lost.
  EXPECT_EQ(quillmere_conflict_resolution_release_v1(&resolution), 0u);
  EXPECT_FALSE(registered(copy.replayed_transactions));
  // The copy still names the replayed list that is now gone, and this stale handle makes the
  // answer 1. The quarantined handle was 0 and has nothing to release.
  EXPECT_EQ(quillmere_conflict_resolution_release_v1(&copy), 1u);
  // sized_zero sets the size and leaves the rest zero, so the byte comparison also proves that the
  // stale handle was wiped from the copy.
  const QuillmereConflictResolutionV1 empty = sized_zero<QuillmereConflictResolutionV1>();
  EXPECT_EQ(std::memcmp(&copy, &empty, sizeof(copy)), 0) << "rewritten all the same";

  // Resolving changes only B's side; the replayed row reaches the bucket with this sync. B must go
  // before A, since A has nothing to pull until B has published.
  EXPECT_EQ(sync_kind(b_), QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
  EXPECT_EQ(sync_kind(a_), QUILLMERE_SYNC_RESULT_PULLED_V1);
}

TEST_F(SyncExports, AQuarantinedReplayIsCountedAndCleared) {
  seed();
  // Starts at 9 so that the 0 expected below can only come from the call having written it.
  std::uint64_t count = 9;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      quillmere_database_clear_quarantine_records_v1(b_, &count, error.get()), error));
  EXPECT_EQ(count, 0u);

  // A's row is (2, 'same') and B's is (3, 'same'). Once A's row is in B's new base, replaying B's
  // insert violates the UNIQUE label, so the transaction is set aside.
  QuillmereSyncResultV1 conflict = race("same", "same");
  ASSERT_EQ(conflict.kind, QUILLMERE_SYNC_RESULT_CONFLICT_V1);
  EXPECT_EQ(quillmere_sync_result_release_v1(&conflict), 0u);
  QuillmereConflictResolutionV1 resolution;
  ASSERT_TRUE(test::succeeded(quillmere_database_resolve_conflict_v1(b_, &resolution,
                                                                     sizeof(resolution),
                                                                     error.get()),
                              error));
  // The lone transaction was quarantined, so the replayed side has no list and its handle is 0.
  EXPECT_EQ(resolution.replayed_transactions, 0u);
  ASSERT_EQ(list_items(resolution.quarantined_transactions).size(), 1u);
  // This gives back the list of the record, not the quarantine kept in the database: the clear
  // that follows still finds one entry.
  EXPECT_EQ(quillmere_conflict_resolution_release_v1(&resolution), 0u);

  // The count is the number of entries this call removed: 1 for B's insert, then 0 when the same
  // call is repeated.
  ASSERT_TRUE(test::succeeded(
      quillmere_database_clear_quarantine_records_v1(b_, &count, error.get()), error));
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(test::succeeded(
      quillmere_database_clear_quarantine_records_v1(b_, &count, error.get()), error));
  EXPECT_EQ(count, 0u);
}

// The output checks come before the handle is looked up: handle 0 is never reached.
TEST_F(SyncExports, OutputChecksComeBeforeTheLookup) {
  QuillmereSyncResultV1 result;
  QuillmereConflictResolutionV1 resolution;
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to a plain function pointer. Each is given both
    // records and uses the one it needs, which lets one loop drive three different exports.
    std::uint32_t (*call)(QuillmereSyncResultV1*, QuillmereConflictResolutionV1*,
                          QuillmereErrorV1*);
    std::string_view message;
    std::string_view remedy;
  };
  const Case cases[] = {
      {"null sync output",
       [](QuillmereSyncResultV1*, QuillmereConflictResolutionV1*, QuillmereErrorV1* e) {
         // Every case passes database handle 0. If the lookup ran first, all of them would answer
         // "database handle must be nonzero" instead of the message listed here.
         return quillmere_database_sync_v1(0, nullptr, 184, e);
       },
       "sync result output is null", "Pass a writable output structure and retry."},
      {"sync size 183",
       [](QuillmereSyncResultV1* r, QuillmereConflictResolutionV1*, QuillmereErrorV1* e) {
         // 183 and 185 lie on either side of the accepted 184, so the size must match exactly. A
         // larger buffer is refused just like a smaller one.
         return quillmere_database_sync_v1(0, r, 183, e);
       },
       "sync result output has the wrong structure size",
       "Use the matching Application ABI header and retry."},
      {"sync size 185",
       [](QuillmereSyncResultV1* r, QuillmereConflictResolutionV1*, QuillmereErrorV1* e) {
         return quillmere_database_sync_v1(0, r, 185, e);
       },
       "sync result output has the wrong structure size",
       "Use the matching Application ABI header and retry."},
      {"null resolution output",
       [](QuillmereSyncResultV1*, QuillmereConflictResolutionV1*, QuillmereErrorV1* e) {
         return quillmere_database_resolve_conflict_v1(0, nullptr, 72, e);
       },
       "conflict resolution output is null", "Pass a writable output structure and retry."},
      {"resolution size 71",
       [](QuillmereSyncResultV1*, QuillmereConflictResolutionV1* r, QuillmereErrorV1* e) {
         // One byte below the accepted 72. The message names the conflict resolution, so a caller
         // can tell which output was wrong.
         return quillmere_database_resolve_conflict_v1(0, r, 71, e);
       },
       "conflict resolution output has the wrong structure size",
       "Use the matching Application ABI header and retry."},
      {"null quarantine count",
       [](QuillmereSyncResultV1*, QuillmereConflictResolutionV1*, QuillmereErrorV1* e) {
         return quillmere_database_clear_quarantine_records_v1(0, nullptr, e);
       },
       "quarantine count output is null", "Pass a writable count output and retry."},
  };
  for (const Case& c : cases) {
    ErrorRecord error;
    EXPECT_EQ(c.call(&result, &resolution, error.get()), 1u) << c.name;
    const Failure failure = error.take();
    EXPECT_EQ(failure.message, c.message) << c.name;
    EXPECT_EQ(failure.remedy, c.remedy) << c.name;
    EXPECT_EQ(failure.code, "invalid_argument") << c.name;
    // The numeric category and the text code are checked together: invalid_argument goes with
    // category 1.
    EXPECT_EQ(failure.category, 1u) << c.name;
  }

  // With sound outputs the lookup speaks, and the outputs are already blank.
  std::memset(&result, 0xAB, sizeof(result));
  // The 0xAB filler makes any byte the call failed to write show up, which zeroed memory would
  // hide.
  std::memset(&resolution, 0xAB, sizeof(resolution));
  std::uint64_t count = 5;
  ErrorRecord error;
  EXPECT_EQ(quillmere_database_sync_v1(0, &result, sizeof(result), error.get()), 1u);
  EXPECT_EQ(error.take().message, "database handle must be nonzero");
  EXPECT_TRUE(is_empty_result(result));
  EXPECT_EQ(quillmere_database_resolve_conflict_v1(0, &resolution, sizeof(resolution),
                                                   error.get()),
            1u);
  EXPECT_EQ(error.take().message, "database handle must be nonzero");
  // Even a refused call leaves a record with its proper size and no list handle, so the caller has
  // nothing to give back.
  EXPECT_EQ(resolution.size, 72u);
  EXPECT_EQ(resolution.replayed_transactions, 0u);
  EXPECT_EQ(quillmere_database_clear_quarantine_records_v1(0, &count, error.get()), 1u);
  EXPECT_EQ(error.take().message, "database handle must be nonzero");
  // The count began at 5, so 0 shows that the output is cleared before the lookup refuses the
  // handle.
  EXPECT_EQ(count, 0u);
}

TEST_F(SyncExports, EntryChecksRefuseAnActiveTransactionAndAClosedDatabase) {
  QuillmereSyncResultV1 result;
  QuillmereConflictResolutionV1 resolution;
  std::uint64_t count = 0;
  ErrorRecord error;
  std::uint64_t transaction = 0;
  // A transaction that is merely open is enough to block all three exports below. The deferred
  // kind is begun and no statement is run in it.
  ASSERT_TRUE(test::succeeded(quillmere_database_transaction_begin_v1(
                                  a_, QUILLMERE_TRANSACTION_DEFERRED_V1, &transaction, error.get()),
                              error));
  EXPECT_EQ(quillmere_database_sync_v1(a_, &result, sizeof(result), error.get()), 1u);
  EXPECT_EQ(error.take().message, "database has an active transaction");
  EXPECT_EQ(quillmere_database_resolve_conflict_v1(a_, &resolution, sizeof(resolution),
                                                   error.get()),
            1u);
  EXPECT_EQ(error.take().message, "database has an active transaction");
  EXPECT_EQ(quillmere_database_clear_quarantine_records_v1(a_, &count, error.get()), 1u);
  EXPECT_EQ(error.take().message, "database has an active transaction");
  // The transaction is released without a commit, and that alone makes the database usable for a
  // sync again.
  ASSERT_TRUE(
      test::succeeded(quillmere_transaction_release_v1(transaction, error.get()), error));
  // The exact kind is left open because the test only needs to know that the sync ran; the
  // revision flow is covered by the first test.
  QuillmereSyncResultV1 idle = sync(a_);
  EXPECT_NE(idle.kind, 0u) << "free again once it ended";
  EXPECT_EQ(quillmere_sync_result_release_v1(&idle), 0u);

  // A database without a remote: the SDK's refusal, translated.
  TempDirectory local_root("application-sync-local");
  // This database is not one of the fixture's two, so TearDown does not know it. The test has to
  // close and release it itself.
  const std::string path = local_root.file("db");
  std::uint64_t local = 0;
  // Remote handle 0 opens the database without a remote, and null options are accepted.
  ASSERT_TRUE(test::succeeded(
      quillmere_open_v1(bytes(path), path.size(), 0, nullptr, &local, error.get()), error));
  EXPECT_EQ(quillmere_database_sync_v1(local, &result, sizeof(result), error.get()), 1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "database has no remote");
  EXPECT_EQ(failure.code, "remote_required");
  EXPECT_TRUE(is_empty_result(result));
  // The same handle now passes through three states, each with its own refusal: no remote while
  // open, closed after this call, invalid or released after the release. The closed check comes
  // before the remote check, since the database still has no remote.
  ASSERT_TRUE(test::succeeded(quillmere_database_close_v1(local, error.get()), error));
  EXPECT_EQ(quillmere_database_sync_v1(local, &result, sizeof(result), error.get()), 1u);
  failure = error.take();
  EXPECT_EQ(failure.message, "database is closed");
  EXPECT_EQ(failure.code, "database_closed");
  // The quarantine export needs the database to be open too, although it deals with records kept
  // locally.
  EXPECT_EQ(quillmere_database_clear_quarantine_records_v1(local, &count, error.get()), 1u);
  EXPECT_EQ(error.take().message, "database is closed");
  ASSERT_TRUE(test::succeeded(quillmere_database_release_v1(local, error.get()), error));
  EXPECT_EQ(quillmere_database_sync_v1(local, &result, sizeof(result), error.get()), 1u);
  EXPECT_EQ(error.take().message, "database handle is invalid or released");
}

TEST(SyncResultRecords, APulledResultsListsAreReadThroughTheStringListExports) {
  // The remaining 29 bytes are zero, and all 32 are compared, so a copy that stopped short or
  // shifted the bytes would fail.
  const Digest base{1, 2, 3};
  auto built = build_sync_result(SyncResult::pulled({"t1", "t2"}, {"q1"}, base));
  ASSERT_TRUE(built) << built.error().message;
  // A plain copy that shares its handles with the one in built. Only this copy is released, so
  // each handle goes back once.
  QuillmereSyncResultV1 record = *built;
  EXPECT_EQ(record.kind, QUILLMERE_SYNC_RESULT_PULLED_V1);
  EXPECT_EQ(record.revision_present, 1u);
  EXPECT_EQ(digest_of(record.revision), base);
  EXPECT_EQ(list_items(record.replayed_transactions), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(list_items(record.quarantined_transactions), (std::vector<std::string>{"q1"}));
  // Kept aside because the release wipes the record, and the test then asks the table for this
  // very handle.
  const std::uint64_t replayed = record.replayed_transactions;
  EXPECT_EQ(quillmere_sync_result_release_v1(&record), 0u);
  EXPECT_TRUE(is_empty_result(record));
  EXPECT_FALSE(registered(replayed));
}

TEST(SyncResultRecords, AResultOfAnyKindCarriesTheQuarantinesItReports) {
  const Digest revision{4, 5, 6};
  struct Case {
    const char* name;
    SyncResult result;
    std::uint32_t kind;
  };
  const Case cases[] = {
      {"up to date", SyncResult::up_to_date(revision), QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1},
      {"published", SyncResult::published(revision), QUILLMERE_SYNC_RESULT_PUBLISHED_V1},
      {"conflict", SyncResult::conflict("reason", revision), QUILLMERE_SYNC_RESULT_CONFLICT_V1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const and its factory takes no quarantine list, so a copy is made and the field
    // is filled by hand.
    SyncResult reported = c.result;
    reported.quarantined_transactions = {"q1", "q2"};
    auto built = build_sync_result(reported);
    ASSERT_TRUE(built) << built.error().message;
    QuillmereSyncResultV1 record = *built;
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(digest_of(record.revision), revision);
    // No replayed transactions were set, so this handle stays 0 while the quarantined list beside
    // it is registered. The two lists are handled independently.
    EXPECT_EQ(record.replayed_transactions, 0u);
    EXPECT_EQ(list_items(record.quarantined_transactions), (std::vector<std::string>{"q1", "q2"}));
    const std::uint64_t quarantined = record.quarantined_transactions;
    EXPECT_EQ(quillmere_sync_result_release_v1(&record), 0u);
    EXPECT_FALSE(registered(quarantined));
  }
}

TEST(SyncResultRecords, EachKindFillsOnlyItsOwnFields) {
  // Neither a reason nor a revision is given, which leaves the kind as the only thing the conflict
  // reports.
  auto conflict = build_sync_result(SyncResult::conflict("", std::nullopt));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->kind, QUILLMERE_SYNC_RESULT_CONFLICT_V1);
  EXPECT_EQ(conflict->revision_present, 0u);
  EXPECT_EQ(conflict->conflict_message.token, 0u) << "an empty reason registers nothing";
  EXPECT_EQ(conflict->conflict_message.data, nullptr);

  auto failed = build_sync_result(SyncResult::failed(
      invalid_argument("near \"SELEC\": syntax error", "Correct the SQL and retry.")));
  ASSERT_TRUE(failed);
  QuillmereSyncResultV1 record = *failed;
  EXPECT_EQ(record.kind, QUILLMERE_SYNC_RESULT_FAILED_V1);
  EXPECT_EQ(record.revision_present, 0u);
  // The nested error record carries its own size, separate from the size of the sync result around
  // it.
  EXPECT_EQ(record.error.size, 96u);
  EXPECT_EQ(record.error.category, 1u);
  EXPECT_EQ(test::text_of(record.error.message), "near \"SELEC\": syntax error");
  EXPECT_EQ(test::text_of(record.error.code), "invalid_argument");
  // One call gives back the message and the other buffers of the nested error; the test does not
  // release them one by one.
  EXPECT_EQ(quillmere_sync_result_release_v1(&record), 0u);
  EXPECT_TRUE(is_empty_result(record));
  EXPECT_EQ(quillmere_sync_result_release_v1(&record), 0u) << "the empty record releases cleanly";
}

TEST(SyncResultRecords, AFailedBuildLeavesNothingRegistered) {
  // The handle counter is shared by the whole test process, so its value is kept to be put back.
  const std::uint64_t saved = testing::next_handle();
  // The first list takes the last handle; the second finds the space exhausted.
  testing::set_next_handle(std::numeric_limits<std::uint64_t>::max() - 1);
  // The list for "t1" gets the handle 2^64 - 2. That moves the counter to 2^64 - 1, a value that
  // is not handed out, so the list for "q1" fails.
  auto built = build_sync_result(SyncResult::pulled({"t1"}, {"q1"}, Digest{}));
  // Restored before the ASSERT, which may leave the test early and would otherwise leave later
  // tests with an exhausted counter.
  testing::set_next_handle(saved);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "string list handle space is exhausted");
  // The first list had been registered when the second failed, so the build has to take it back.
  // The caller gets no record through which to release it.
  EXPECT_FALSE(registered(std::numeric_limits<std::uint64_t>::max() - 1));
}

TEST(SyncResultRecords, ReleaseRefusesAForeignSizeAndCountsBadTriples) {
  // A null record counts as nothing to release and answers 0, for both release calls.
  EXPECT_EQ(quillmere_sync_result_release_v1(nullptr), 0u);
  EXPECT_EQ(quillmere_conflict_resolution_release_v1(nullptr), 0u);
  // A zeroed record has size 0, which is not the expected size, so it is refused and answers 1
  // with no field read as a handle.
  QuillmereSyncResultV1 zero{};
  EXPECT_EQ(quillmere_sync_result_release_v1(&zero), 1u);
  EXPECT_EQ(zero.size, 0u) << "left untouched";
  QuillmereConflictResolutionV1 foreign{};
  foreign.size = 71;
  // A marker value: finding the 5 again shows that a record of foreign size is not blanked, unlike
  // one with stale handles.
  foreign.matched_transactions = 5;
  EXPECT_EQ(quillmere_conflict_resolution_release_v1(&foreign), 1u);
  EXPECT_EQ(foreign.matched_transactions, 5u) << "left untouched";

  // A pointer without a token is a failure, and the others are still released.
  auto built = build_sync_result(SyncResult::conflict("reason", std::nullopt));
  ASSERT_TRUE(built);
  QuillmereSyncResultV1 record = *built;
  // Keeps the message's token, because the record is blank after the release and could no longer
  // show whether the buffer was given back.
  const QuillmereBufferV1 message = record.conflict_message;
  // The conflict registered no error remedy, so this length of 3 belongs to a buffer without a
  // token.
  record.error.remedy.len = 3;
  EXPECT_EQ(quillmere_sync_result_release_v1(&record), 1u);
  EXPECT_TRUE(is_empty_result(record));
  // Releasing through the saved copy answers 1 because its token is already gone, which proves
  // that the bad remedy did not stop the release of the message.
  QuillmereBufferV1 again = message;
  EXPECT_EQ(quillmere_buffer_release_v1(&again), 1u) << "the message was released";
}

}  // namespace
}  // namespace quillmere::application_abi::application_sync_exports_test
