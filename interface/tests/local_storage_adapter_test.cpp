// The local adapter over the C test host: the table's checks, each operation's answers and
// refusals, close once and destroy once, the callback depth, and a local branch kept by the host
// across close and reopen.
#include "local_storage_adapter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "branch.hpp"
#include "host_fixture.hpp"
#include "lib.hpp"

namespace quillmere {
namespace {

using testing::byte_vector;
using testing::expect_error;

LocalName name(const std::string& text) { return LocalName::parse(text).value(); }
LocalPrefix local_prefix(const std::string& text) { return LocalPrefix::parse(text).value(); }
GroupId group(const std::string& text) { return GroupId::parse(text).value(); }

// The helpers for put, append and remove wrap one alternative each, so a test can list a group's
// operations in the order the host should receive them.
LocalOperation put(const std::string& n, const std::string& value) {
  return LocalOperation{LocalOperation::Put{name(n), byte_vector(value)}};
}
LocalOperation append(const std::string& n, const std::string& value) {
  return LocalOperation{LocalOperation::Append{name(n), byte_vector(value)}};
}
LocalOperation remove(const std::string& n) {
  return LocalOperation{LocalOperation::Delete{name(n)}};
}

// Gives each test its own host and a valid table over it. Adapters are locals of the test body, so
// they are released before the host they call into.
class LocalAdapterTest : public ::testing::Test {
 protected:
  LocalAdapterTest() { test_host_local_table(&fixture.host, &table); }

  // Each call builds a new storage over the same host, which is how the tests imitate a reopen.
  // The check is an EXPECT because gtest's ASSERT macros need a function that returns void.
  std::unique_ptr<CallbackLocalStorage> adapter() {
    auto storage = CallbackLocalStorage::from_adapter(&table);
    EXPECT_TRUE(storage.has_value());
    return std::move(storage).value();
  }

  testing::HostFixture fixture;
  LocalAdapterV1 table;
};

// The first two cases break two things at once, so the expected message shows which check comes
// first: size before version, and version before callbacks.
TEST_F(LocalAdapterTest, TheTableIsCheckedInOrderAndARefusedTableIsNeverDestroyed) {
  const struct {
    const char* name;
    std::function<void(LocalAdapterV1&)> change;
    const char* message;
  } cases[] = {
      {"size 72 before version", [](auto& t) { t.size = 72; t.version = 0; },
       "local adapter has the wrong structure size"},
      {"version 0", [](auto& t) { t.version = 0; t.read = nullptr; },
       "local adapter has an unsupported ABI version"},
      {"no read", [](auto& t) { t.read = nullptr; }, "local adapter is missing a required callback"},
      {"no destroy", [](auto& t) { t.destroy = nullptr; },
       "local adapter is missing a required callback"},
  };
  expect_error(CallbackLocalStorage::validate(nullptr), ErrorKind::ContractViolation,
               "local adapter is null");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so one broken field does not carry over to the next case.
    LocalAdapterV1 changed = table;
    c.change(changed);
    expect_error(CallbackLocalStorage::from_adapter(&changed), ErrorKind::ContractViolation,
                 c.message);
  }
  // Every callback raises this count, destroy included, so 0 shows that refusing a table calls
  // nothing on it.
  EXPECT_EQ(fixture.host.calls, 0u);
}

TEST_F(LocalAdapterTest, AGroupReachesTheHostAsKindsOneTwoThreeAndAppliesOnce) {
  auto storage = adapter();
  // Gives "a/x" the value "1" first, so the append in the next group has something to extend.
  ASSERT_EQ(storage->commit(group("g-0"), {put("a/x", "1")}), true);
  const std::vector<LocalOperation> operations = {put("a/y", "v"), append("a/x", "23"),
                                                  remove("a/y")};
  ASSERT_EQ(storage->commit(group("g-1"), operations), true);
  ASSERT_EQ(fixture.host.last_operation_count, 3u);
  EXPECT_EQ(fixture.host.last_kinds[0], 1u);
  EXPECT_EQ(fixture.host.last_kinds[1], 2u);
  EXPECT_EQ(fixture.host.last_kinds[2], 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fixture.host.last_reserved[i], 0u);
  // A delete has no value, so it must arrive as a NULL pointer with length 0, while the put at
  // index 0 carries a real pointer.
  EXPECT_TRUE(fixture.host.last_value_null[2]);
  EXPECT_EQ(fixture.host.last_value_len[2], 0u);
  EXPECT_FALSE(fixture.host.last_value_null[0]);

  // "1" from g-0 plus the appended "23". "a/y" was put and removed within the same group, so the
  // next read finds it missing.
  EXPECT_EQ(storage->read(name("a/x")), byte_vector("123"));
  expect_error(storage->read(name("a/y")), ErrorKind::Missing, "no such record");
  // The host finds g-1 stored with identical bytes and answers applied 0 without running the
  // operations. The next call reuses the id for another operation, which makes the stored bytes
  // differ.
  EXPECT_EQ(storage->commit(group("g-1"), operations), false);
  expect_error(storage->commit(group("g-1"), {put("a/z", "")}), ErrorKind::IdentityCollision,
               "group id reused");
  // An empty group still reaches the host and counts as applied the first time its id is seen.
  EXPECT_EQ(storage->commit(group("g-2"), {}), true);
  EXPECT_EQ(fixture.host.last_operation_count, 0u);
  EXPECT_EQ(storage->list(local_prefix("a/")), (std::vector<LocalName>{name("a/x")}));
}

TEST_F(LocalAdapterTest, AnswersAHostMayGetWrongAreRefused) {
  auto storage = adapter();
  // Shared by two cases: one breaks the order ("branch/base" after "branch/clock") and the other
  // emits a valid name outside the requested prefix.
  const std::string order = "host local list must emit matching names in strict lexical order";
  const struct {
    const char* name;
    std::vector<std::string> values;
    std::string message;
  } listings[] = {
      {"descending", {"branch/clock", "branch/base"}, order},
      {"outside the prefix", {"other/clock"}, order},
      {"leading slash", {"/branch/clock"},
       "host local list emitted an invalid local_name: local name must be a relative portable path"},
      {"backslash", {"branch\\clock"},
       "host local list emitted an invalid local_name: local name must be a relative portable path"},
      {"empty", {""},
       "host local list emitted an invalid local_name: local name must contain between 1 and "
       "1024 ASCII bytes"},
      {"not UTF-8", {"branch/\xC0"}, "host local list emitted a non-UTF-8 name"},
  };
  for (const auto& c : listings) {
    SCOPED_TRACE(c.name);
    // The emitted names replace the host's own listing for one call, so the host needs no records
    // and one storage serves every case.
    fixture.emit_next(c.values);
    expect_error(storage->list(local_prefix("branch/")), ErrorKind::ContractViolation, c.message);
  }
  // A correct listing is accepted after all the refusals, so a bad answer does not spoil the
  // storage for later calls.
  fixture.emit_next({"branch/clock"});
  EXPECT_EQ(storage->list(local_prefix("branch/")), (std::vector<LocalName>{name("branch/clock")}));

  // Success without any emission is refused, because a read must deliver one value.
  fixture.emit_next({});
  expect_error(storage->read(name("a")), ErrorKind::ContractViolation,
               "host local read callback must emit exactly one value");
  // A NULL pointer with length 3 cannot be written as a string, so this emission is put into the
  // script by hand. It must stay alive until the read has returned.
  const TestHostBytes null_three{nullptr, 3};
  fixture.fail_next(0);
  fixture.host.script.emits = &null_three;
  fixture.host.script.emit_count = 1;
  expect_error(storage->read(name("a")), ErrorKind::ContractViolation,
               "host adapter emission data is null for a nonempty slice");

  fixture.fail_next(0);  // applied left at its preset
  // Status 0 alone does not make a commit succeed; the flag must also hold a valid answer.
  expect_error(storage->commit(group("g"), {put("a", "1")}), ErrorKind::ContractViolation,
               "host local commit callback returned an invalid applied flag");
  // No message is given this time, so the adapter supplies its own text for the status.
  fixture.fail_next(3);
  expect_error(storage->commit(group("g"), {put("a", "1")}), ErrorKind::StorageFull,
               "host local adapter returned storage_full");
}

// As for the bucket: an emission after the callback returned is refused and changes nothing.
TEST_F(LocalAdapterTest, AnEmissionAfterTheCallbackReturnedIsRefused) {
  auto storage = adapter();
  ASSERT_EQ(storage->commit(group("g-0"), {put("a/x", "1")}), true);
  const struct {
    const char* name;
    std::function<bool()> run;
  } operations[] = {
      {"read", [&] { return storage->read(name("a/x")).has_value(); }},
      {"list", [&] { return storage->list(local_prefix("a/")).has_value(); }},
  };
  // One readable byte with a matching length, so a refusal cannot be blamed on a NULL pointer.
  const std::uint8_t byte = 0;
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    // Cleared before each operation, so the check after it proves that this operation handed out
    // its own emit function.
    fixture.host.kept_emit = nullptr;
    ASSERT_TRUE(operation.run());
    ASSERT_NE(fixture.host.kept_emit, nullptr);
    // Calls the kept function after the callback has ended; the nonzero answer is the refusal.
    EXPECT_EQ(fixture.host.kept_emit(fixture.host.kept_context, &byte, 1), 18u);
  }
  // Reading "1" again shows that the late byte changed neither the stored record nor the adapter's
  // ability to read.
  EXPECT_EQ(storage->read(name("a/x")), byte_vector("1"));
}

TEST_F(LocalAdapterTest, CountersAreTheHostsTwelveValues) {
  auto storage = adapter();
  // Slot i holds 10 * (i + 1), so each slot is distinct and a swapped field would show: 10 comes
  // from slot 0, 70 from slot 6 and 120 from slot 11.
  for (std::size_t i = 0; i < 12; ++i) fixture.host.local_counters[i] = 10 * (i + 1);
  const LocalCounterSnapshot counters = storage->counters();
  EXPECT_EQ(counters.reads, 10u);
  EXPECT_EQ(counters.value_bytes_committed, 70u);
  EXPECT_EQ(counters.compaction_bytes_reclaimed, 120u);
}

// The three blocks share one host, so the counts add up: each block must raise close and destroy
// by exactly one.
TEST_F(LocalAdapterTest, CloseRunsOnceAndDestroyExactlyOnceWhateverHappened) {
  {  // closed, closed again, released: one close, one destroy
    auto storage = adapter();
    EXPECT_TRUE(storage->close().has_value());
    EXPECT_TRUE(storage->close().has_value());
    EXPECT_EQ(fixture.host.close_calls, 1u);
    EXPECT_EQ(fixture.host.destroy_calls, 0u);
  }
  EXPECT_EQ(fixture.host.close_calls, 1u);
  EXPECT_EQ(fixture.host.destroy_calls, 1u);

  {  // a failed close is not tried again
    auto storage = adapter();
    fixture.fail_next(4, "flush failed");
    expect_error(storage->close(), ErrorKind::StorageUnavailable, "flush failed");
    // The script was used up by the first close, so a second host call would succeed as well. Only
    // the close count of 2 below proves that none was made.
    EXPECT_TRUE(storage->close().has_value());
  }
  EXPECT_EQ(fixture.host.close_calls, 2u);
  EXPECT_EQ(fixture.host.destroy_calls, 2u);

  {  // released while open, with a close that fails: destroyed still, at depth one
    auto storage = adapter();
    // The storage is released without an explicit close, so this failure meets the close made
    // during release, where no caller can receive the error.
    fixture.fail_next(1, "close failed");
  }
  EXPECT_EQ(fixture.host.close_calls, 3u);
  EXPECT_EQ(fixture.host.destroy_calls, 3u);
  // Destroy is the last callback to run, so this is the depth seen inside destroy.
  EXPECT_EQ(fixture.host.depth_seen, 1u);
  EXPECT_EQ(CALLBACK_DEPTH, 0u);
}

TEST_F(LocalAdapterTest, CallbacksRunAtDepthOneAndADepthOfZeroFollowsAFailure) {
  auto storage = adapter();
  // One storage serves all the operations, so close comes last. Results are discarded because only
  // the depth matters here.
  const std::vector<std::function<void(CallbackLocalStorage&)>> operations = {
      [](auto& s) { (void)s.read(name("a")); },
      [](auto& s) { (void)s.list(local_prefix("")); },
      [](auto& s) { (void)s.commit(group("g"), {put("a", "1")}); },
      [](auto& s) { (void)s.counters(); },
      [](auto& s) { (void)s.close(); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    SCOPED_TRACE(i);
    // Cleared each time, so a 1 left by the previous operation cannot pass for this one.
    fixture.host.depth_seen = 0;
    // Makes the first read fail, to show that the depth returns to 0 on the error path too.
    if (i == 0) fixture.fail_next(5, "torn");
    operations[i](*storage);
    EXPECT_EQ(fixture.host.depth_seen, 1u);
    EXPECT_EQ(CALLBACK_DEPTH, 0u);
  }
}

// ---- A local branch kept by the host -------------------------------------------------------------

PageBytes page(std::uint8_t fill) { return PageBytes(kDatabasePageBytes, fill); }

// Every open uses the same client id and limits, so a reopened branch differs from the first only
// by the profile the test passes.
LocalBranchOptions options(SqliteEngineProfile profile) {
  return LocalBranchOptions{.client_id = ClientId::parse("client-a").value(),
                            .local_budget_bytes = 64 * kDatabasePageBytes,
                            .minimum_local_budget_bytes = 0,
                            .quarantine_diagnostic_limit = 100,
                            .encryption_key = std::nullopt,
                            .engine_profile = profile};
}

// The statement is fixed, so two recipes differ only by their id.
Recipe recipe(const std::string& id) {
  return Recipe::create(id, {Statement{"INSERT INTO t VALUES (1)", {}}}).value();
}

TransactionId tx(const std::string& id) { return TransactionId::parse(id).value(); }

class HostedBranchTest : public LocalAdapterTest {
 protected:
  // Opens a branch on a fresh adapter over the shared host and hands the storage over to it. On
  // failure it returns nullopt, so the calling test can stop with its own ASSERT.
  std::optional<LocalBranch> open(SqliteEngineProfile profile) {
    auto branch = LocalBranch::open(adapter(), options(profile));
    // gtest evaluates the streamed part only when the check fails, so error() is not called on a
    // branch that opened.
    EXPECT_TRUE(branch.has_value()) << branch.error().debug_string();
    if (!branch) return std::nullopt;
    return std::move(*branch);
  }
};

// The inner scope destroys the first branch before the second opens, so whatever the second one
// finds must come from the host's records.
TEST_F(HostedBranchTest, WalCommitsSurviveCloseAndReopen) {
  const auto wal = SqliteEngineProfile::WalExclusiveV1;
  {
    auto branch = open(wal);
    ASSERT_TRUE(branch);
    ASSERT_EQ(branch->append_commit(tx("t0"), wal, recipe("t0"), {{0, page(1)}}, 1), true);
    ASSERT_EQ(branch->append_commit(tx("t1"), wal, recipe("t1"), {{1, page(2)}}, 2), true);
    // The same transaction with the same intent writes nothing.
    EXPECT_EQ(branch->append_commit(tx("t1"), wal, recipe("t1"), {{1, page(2)}}, 2), false);
    ASSERT_TRUE(branch->close().has_value());
  }
  // The explicit close is the only one; destroying the branch afterwards adds a destroy but no
  // second close.
  EXPECT_EQ(fixture.host.close_calls, 1u);
  EXPECT_EQ(fixture.host.destroy_calls, 1u);

  auto reopened = open(wal);
  ASSERT_TRUE(reopened);
  auto commits = reopened->pending_commits();
  ASSERT_TRUE(commits.has_value());
  // Two commits, not three: the repeated t1 added nothing. They come back in the order they were
  // appended.
  ASSERT_EQ(commits->size(), 2u);
  EXPECT_EQ((*commits)[0].transaction_id(), "t0");
  EXPECT_EQ((*commits)[1].transaction_id(), "t1");
  EXPECT_EQ(reopened->page_count(), 2u);
  EXPECT_EQ(reopened->read_piece(0), page(1));
  EXPECT_EQ(reopened->read_piece(1), page(2));
  // The id t1 is reused with page fill 3 instead of 2, which is a collision. The reopened branch
  // therefore still knows what t1 first contained.
  expect_error(reopened->append_commit(tx("t1"), wal, recipe("t1"), {{1, page(3)}}, 2),
               ErrorKind::IdentityCollision, "identity collision: t1");
}

// r0 is prepared and promoted, r1 only prepared. After the reopen r0 must be pending and r1 gone.
TEST_F(HostedBranchTest, RollbackCommitsSurviveReopenAndAnUnpromotedOneIsDiscarded) {
  const auto rollback = SqliteEngineProfile::RollbackV1;
  {
    auto branch = open(rollback);
    ASSERT_TRUE(branch);
    ASSERT_EQ(branch->prepare_commit(tx("r0"), rollback, recipe("r0"), {{0, page(7)}}, 1), true);
    ASSERT_TRUE(branch->promote_prepared(tx("r0"), {}).has_value());
    ASSERT_EQ(branch->prepare_commit(tx("r1"), rollback, recipe("r1"), {{1, page(8)}}, 2), true);
  }  // dropped without close: the branch closes its storage, which is then destroyed
  EXPECT_EQ(fixture.host.close_calls, 1u);
  EXPECT_EQ(fixture.host.destroy_calls, 1u);

  auto branch = open(rollback);
  ASSERT_TRUE(branch);
  // The preparation of r1 is not offered again, and the page count below is 1 rather than the 2
  // that r1 would have brought.
  EXPECT_FALSE(branch->prepared().has_value());
  auto commits = branch->pending_commits();
  ASSERT_TRUE(commits.has_value());
  ASSERT_EQ(commits->size(), 1u);
  EXPECT_EQ((*commits)[0].transaction_id(), "r0");
  EXPECT_EQ(branch->page_count(), 1u);
  EXPECT_EQ(branch->read_piece(0), page(7));
}

TEST_F(HostedBranchTest, AFailedGroupLeavesTheBranchAmbiguousUntilReopened) {
  const auto wal = SqliteEngineProfile::WalExclusiveV1;
  {
    auto branch = open(wal);
    ASSERT_TRUE(branch);
    // Armed after the open, so the failure meets the commit and not a callback made while opening.
    // The host answers from the script before storing anything.
    fixture.fail_next(4, "host storage went away");
    expect_error(branch->append_commit(tx("t0"), wal, recipe("t0"), {{0, page(1)}}, 1),
                 ErrorKind::StorageUnavailable, "host storage went away");
    EXPECT_TRUE(branch->ambiguous());
    // The script is already used up, so this refusal comes from the branch itself, as its
    // different message shows.
    expect_error(branch->append_commit(tx("t0"), wal, recipe("t0"), {{0, page(1)}}, 1),
                 ErrorKind::StorageUnavailable, "ambiguous local commit requires close and reopen");
  }
  auto reopened = open(wal);
  ASSERT_TRUE(reopened);
  // True means the transaction was new. The failed attempt left no trace in the host; had it been
  // stored, the same transaction and intent would give false.
  EXPECT_EQ(reopened->append_commit(tx("t0"), wal, recipe("t0"), {{0, page(1)}}, 1), true);
}

}  // namespace
}  // namespace quillmere
