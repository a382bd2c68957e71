// The bucket adapter over the C test host: the table's checks, each operation's answers and the
// refusals of what a host may answer wrongly, and the callback depth around every callback.
#include "bucket_storage_adapter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.hpp"
#include "lib.hpp"

namespace quillmere {
namespace {

using testing::byte_vector;
using testing::expect_error;

BucketKey key(const std::string& text) { return BucketKey::parse(text).value(); }
BucketPrefix prefix(const std::string& text) { return BucketPrefix::parse(text).value(); }

// Gives each test its own host, callback table and adapter, so scripts, stored objects and call
// counts do not carry over. Tests that need a damaged table change a copy, which keeps `table`
// usable for `storage`.
class BucketAdapterTest : public ::testing::Test {
 protected:
  BucketAdapterTest() {
    test_host_bucket_table(&fixture.host, &table);
    storage.emplace(CallbackBucketStorage::from_adapter(&table).value());
  }

  testing::HostFixture fixture;
  BucketAdapterV1 table;
  // Optional because it can be built only after the constructor body has filled `table`. Members
  // are destroyed in reverse order, so the adapter goes before the host its callbacks reach.
  std::optional<CallbackBucketStorage> storage;
};

// Two cases carry two faults to fix the order of the checks: size 112 with version 2 must report
// the size, and version 2 with a null `get` must report the version.
TEST_F(BucketAdapterTest, TheTableIsCheckedInOrder) {
  const struct {
    const char* name;
    std::function<void(BucketAdapterV1&)> change;
    const char* message;
  } cases[] = {
      {"size 112 before version", [](auto& t) { t.size = 112; t.version = 2; },
       "bucket adapter has the wrong structure size"},
      {"version 2", [](auto& t) { t.version = 2; t.get = nullptr; },
       "bucket adapter has an unsupported ABI version"},
      {"no get", [](auto& t) { t.get = nullptr; }, "bucket adapter is missing a required callback"},
      {"no floor_swap", [](auto& t) { t.floor_swap = nullptr; },
       "bucket adapter is missing a required callback"},
      {"no counters", [](auto& t) { t.counters = nullptr; },
       "bucket adapter is missing a required callback"},
  };
  expect_error(CallbackBucketStorage::from_adapter(nullptr), ErrorKind::ContractViolation,
               "bucket adapter is null");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BucketAdapterV1 changed = table;
    c.change(changed);
    expect_error(CallbackBucketStorage::from_adapter(&changed), ErrorKind::ContractViolation,
                 c.message);
  }
  // `cell_pair_get` and `user_data` are optional: a table with both null is still accepted, unlike
  // one without `get`, `floor_swap` or `counters`.
  BucketAdapterV1 without_pair = table;
  without_pair.cell_pair_get = nullptr;
  without_pair.user_data = nullptr;
  EXPECT_TRUE(CallbackBucketStorage::from_adapter(&without_pair).has_value());
}

TEST_F(BucketAdapterTest, ObjectsAndCellsRoundTripThroughTheHost) {
  const auto bytes = byte_vector("object bytes");
  ASSERT_TRUE(storage->put(key("objects/b"), bytes));
  // An empty object is stored, not absent: it must later read back as zero bytes, exist and be
  // listed.
  ASSERT_TRUE(storage->put(key("objects/a"), {}));
  ASSERT_TRUE(storage->put(key("other/c"), bytes));
  EXPECT_EQ(storage->get(key("objects/b")), bytes);
  EXPECT_EQ(storage->get(key("objects/a")), std::vector<std::uint8_t>{});
  EXPECT_EQ(storage->exists(key("objects/a")), true);
  EXPECT_EQ(storage->exists(key("objects/z")), false);
  auto listed = storage->list(prefix("objects/"));
  ASSERT_TRUE(listed.has_value());
  // `objects/b` was stored first, so the listing's order is that of the keys, and `other/c` is
  // left out by the prefix.
  EXPECT_EQ(*listed, (std::vector<BucketKey>{key("objects/a"), key("objects/b")}));
  EXPECT_EQ(storage->put(key("objects/b"), byte_vector("other")).error().kind(),
            ErrorKind::Conflict);
  ASSERT_TRUE(storage->remove(key("objects/b")));
  expect_error(storage->get(key("objects/b")), ErrorKind::Missing, "no such object");

  expect_error(storage->head_get(), ErrorKind::Missing, "cell is absent");
  // `std::nullopt` as the expected value means the cell must be absent. It reaches the host as a
  // cleared flag with length 0, which keeps it apart from an expected value that is empty.
  EXPECT_EQ(storage->head_swap(std::nullopt, byte_vector("h1")), true);
  EXPECT_EQ(fixture.host.last_has_expected, 0u);
  EXPECT_EQ(fixture.host.last_expected_len, 0u);
  // The cell now holds `h1`, so expecting absence loses. A lost swap is a successful call
  // answering false, not an error.
  EXPECT_EQ(storage->head_swap(std::nullopt, byte_vector("h2")), false);
  const auto h1 = byte_vector("h1");
  EXPECT_EQ(storage->head_swap(std::span<const std::uint8_t>(h1), byte_vector("h2")), true);
  EXPECT_EQ(fixture.host.last_has_expected, 1u);
  EXPECT_EQ(storage->head_get(), byte_vector("h2"));
  EXPECT_EQ(storage->floor_swap(std::nullopt, byte_vector("f1")), true);
  EXPECT_EQ(storage->floor_get(), byte_vector("f1"));

  auto pair = storage->cell_pair_get();
  ASSERT_TRUE(pair.has_value());
  // Two layers to unwrap: the result says whether the call failed, the optional inside whether the
  // host offers the pair read.
  ASSERT_TRUE(pair->has_value());
  EXPECT_EQ((*pair)->head, byte_vector("h2"));
  EXPECT_EQ((*pair)->floor, byte_vector("f1"));
}

TEST_F(BucketAdapterTest, CountersAreTheHostsSixteenValues) {
  // Distinct values 100 to 115, so a counter that is swapped, shifted or dropped shows up.
  for (std::size_t i = 0; i < 16; ++i) fixture.host.bucket_counters[i] = 100 + i;
  const BucketCounterSnapshot counters = storage->counters();
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(counters.values[i], 100 + i);
}

TEST_F(BucketAdapterTest, CloseNeverCallsTheHostAndAMissingCellPairReadIsUnsupported) {
  storage->close();
  EXPECT_EQ(fixture.host.calls, 0u);

  BucketAdapterV1 without_pair = table;
  without_pair.cell_pair_get = nullptr;
  auto plain = CallbackBucketStorage::from_adapter(&without_pair).value();
  fixture.emit_next({"h"});  // would be played by any callback
  auto pair = plain.cell_pair_get();
  ASSERT_TRUE(pair.has_value());
  EXPECT_FALSE(pair->has_value());
  EXPECT_EQ(fixture.host.calls, 0u);
}

// The scripted host answers status 0 in each case, so the refusal comes from the count of
// emissions alone. Two equal values, as in the floor case, still count as two.
TEST_F(BucketAdapterTest, CellReadsMustEmitExactlyOneValue) {
  const struct {
    const char* name;
    std::vector<std::string> values;
    std::function<Result<std::vector<std::uint8_t>>(CallbackBucketStorage&)> read;
    const char* message;
  } cases[] = {
      {"get of nothing", {}, [](auto& s) { return s.get(key("k")); },
       "host bucket get callback must emit exactly one value"},
      {"get of two", {"a", "b"}, [](auto& s) { return s.get(key("k")); },
       "host bucket get callback must emit exactly one value"},
      {"head of nothing", {}, [](auto& s) { return s.head_get(); },
       "host bucket head-get callback must emit exactly one value"},
      {"floor of two", {"a", "a"}, [](auto& s) { return s.floor_get(); },
       "host bucket floor-get callback must emit exactly one value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.emit_next(c.values);
    expect_error(c.read(*storage), ErrorKind::ContractViolation, c.message);
  }
  // One emission of zero bytes is a value and yields an empty object; it must not be taken for no
  // emission.
  fixture.emit_next({""});
  EXPECT_EQ(storage->get(key("k")), std::vector<std::uint8_t>{});
}

// A flag answers a question with 0 or 1, so a host that stores nothing must not be read as having
// said no. The adapter's preset is outside both values, and is refused with the same message as a
// stored 2.
TEST_F(BucketAdapterTest, FlagsLeftAtTheirPresetOrOutOfRangeAreRefused) {
  fixture.fail_next(0);  // stores nothing
  expect_error(storage->exists(key("k")), ErrorKind::ContractViolation,
               "host bucket exists callback returned an invalid exists flag");
  fixture.fail_next(0).store_flag = 1;
  // Set after `fail_next`, which replaces the whole script and would wipe the flag. 2 is the first
  // value past the valid answers.
  fixture.host.script.flag = 2;
  expect_error(storage->exists(key("k")), ErrorKind::ContractViolation,
               "host bucket exists callback returned an invalid exists flag");
  fixture.fail_next(0);
  expect_error(storage->head_swap(std::nullopt, byte_vector("x")), ErrorKind::ContractViolation,
               "host bucket cell-swap callback returned an invalid swapped flag");
  fixture.fail_next(0).store_flag = 1;
  fixture.host.script.flag = 0xFFFFFFFFu;
  expect_error(storage->floor_swap(std::nullopt, byte_vector("x")), ErrorKind::ContractViolation,
               "host bucket cell-swap callback returned an invalid swapped flag");
  // A failure status wins over the flag it left unset.
  fixture.fail_next(4, "disk gone");
  expect_error(storage->exists(key("k")), ErrorKind::StorageUnavailable, "disk gone");
}

// The keys are parsed before their order is compared: in `p/b`, `p/a`, `_x` the order breaks at
// the second key, yet the invalid third is what gets reported. The `q/b` case is ascending, so
// only its prefix can fail it.
TEST_F(BucketAdapterTest, ListingsMustBeValidAscendingKeysUnderThePrefix) {
  const std::string order = "host bucket list must emit matching keys in strict lexical order";
  const std::string invalid =
      "host bucket list emitted an invalid bucket_key: bucket key is not a portable relative name";
  const struct {
    const char* name;
    std::vector<std::string> values;
    std::string message;
  } cases[] = {
      {"descending", {"p/b", "p/a"}, order},
      {"duplicate", {"p/a", "p/a"}, order},
      {"outside the prefix", {"p/a", "q/b"}, order},
      {"not UTF-8", {"p/a", "p/\xFF"}, "host bucket list emitted a non-UTF-8 key"},
      {"leading slash", {"/p/a"}, invalid},
      {"bad key before bad order", {"p/b", "p/a", "_x"}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.emit_next(c.values);
    expect_error(storage->list(prefix("p/")), ErrorKind::ContractViolation, c.message);
  }
  fixture.emit_next({"p/a", "p/b"});
  EXPECT_EQ(storage->list(prefix("p/")), (std::vector<BucketKey>{key("p/a"), key("p/b")}));
}

TEST_F(BucketAdapterTest, CellPairMayEmitEachCellAtMostOnce) {
  // These vectors own the arrays the script points to, so they must outlive the calls.
  const std::vector<TestHostBytes> two = {testing::bytes_of("a"), testing::bytes_of("b")};
  const std::vector<TestHostBytes> one = {testing::bytes_of("f")};
  fixture.fail_next(0);
  fixture.host.script.floor_emits = two.data();
  fixture.host.script.floor_emit_count = two.size();
  expect_error(storage->cell_pair_get(), ErrorKind::ContractViolation,
               "host bucket cell-pair callback may emit each cell at most once");

  fixture.fail_next(0);
  fixture.host.script.floor_emits = one.data();
  fixture.host.script.floor_emit_count = one.size();
  auto pair = storage->cell_pair_get();
  ASSERT_TRUE(pair.has_value() && pair->has_value());
  // A cell the host did not emit is reported as absent, and the other cell is still delivered.
  EXPECT_EQ((*pair)->head, std::nullopt);
  EXPECT_EQ((*pair)->floor, byte_vector("f"));
}

TEST_F(BucketAdapterTest, ANullEmissionFailsTheOperationEvenAfterStatusZero) {
  const TestHostBytes null_three{nullptr, 3};
  fixture.fail_next(0);
  fixture.host.script.emits = &null_three;
  fixture.host.script.emit_count = 1;
  expect_error(storage->get(key("k")), ErrorKind::ContractViolation,
               "host bucket emission data is null for a nonempty slice");
  ASSERT_EQ(fixture.host.emit_answer_count, 1u);
  // The host learns of the refusal at the emission itself, from the emit function's answer, and
  // the adapter fails the operation later even though the host went on to report status 0.
  EXPECT_EQ(fixture.host.emit_answers[0], 18u);

  // The emission's failure also wins over the host's own failure status; the head cell's first.
  fixture.fail_next(7, "later");
  fixture.host.script.emits = &null_three;
  fixture.host.script.emit_count = 1;
  expect_error(storage->list(prefix("")), ErrorKind::ContractViolation,
               "host bucket emission data is null for a nonempty slice");
}

// A host that keeps the emit function past its callback: the context ended when the callback's
// answer was taken, so a late emission is refused, reaches no freed memory and changes nothing.
TEST_F(BucketAdapterTest, AnEmissionAfterTheCallbackReturnedIsRefused) {
  ASSERT_TRUE(storage->put(key("a/1"), byte_vector("one")).has_value());
  ASSERT_TRUE(storage->head_swap(std::nullopt, byte_vector("head")).value());
  const struct {
    const char* name;
    std::function<bool()> run;
  } operations[] = {
      {"get", [&] { return storage->get(key("a/1")).has_value(); }},
      {"list", [&] { return storage->list(prefix("a/")).has_value(); }},
      {"head-get", [&] { return storage->head_get().has_value(); }},
  };
  const std::uint8_t byte = 0;
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    // Cleared for each operation, so the pointer checked below was kept by this operation's own
    // callback.
    fixture.host.kept_emit = nullptr;
    ASSERT_TRUE(operation.run());
    ASSERT_NE(fixture.host.kept_emit, nullptr);
    // The byte is readable and the length is 1, so the refusal can come only from the ended
    // context.
    EXPECT_EQ(fixture.host.kept_emit(fixture.host.kept_context, &byte, 1), 18u);
  }
  EXPECT_EQ(storage->get(key("a/1")), byte_vector("one"));
}

TEST_F(BucketAdapterTest, HostFailuresPassThroughWithTheirKindsAndSqliteCodes) {
  fixture.fail_next(24, "no such bucket");
  expect_error(storage->put(key("k"), byte_vector("v")), ErrorKind::BucketNotFound,
               "no such bucket");
  // The reference is into the host's script, so the codes are set before the next callback plays
  // it. No message is given, hence the adapter's own text.
  TestHostScript& sqlite = fixture.fail_next(20);
  sqlite.primary_code = 5;
  sqlite.extended_code = 5;
  auto failed = storage->remove(key("k"));
  expect_error(failed, ErrorKind::Sqlite, "host bucket adapter returned sqlite_error");
  EXPECT_EQ(failed.error().detail(), ErrorDetail(SqliteDetail{5, 5}));
  fixture.fail_next(25);
  expect_error(storage->head_get(), ErrorKind::ContractViolation,
               "host adapter returned an unknown error code");
  // The host reports success here, but the error record's size is checked first, so the put fails.
  fixture.fail_next(0).error_size = 31;
  expect_error(storage->put(key("k"), byte_vector("v")), ErrorKind::ContractViolation,
               "host adapter error has the wrong structure size");
}

TEST_F(BucketAdapterTest, CallbacksRunAtDepthOneOnTheCallingThreadOnly) {
  // The results are dropped because the depth must be right whether a call succeeds or fails: the
  // first `get` finds no object, the put after it succeeds.
  const std::vector<std::function<void(CallbackBucketStorage&)>> operations = {
      [](auto& s) { (void)s.get(key("k")); },
      [](auto& s) { (void)s.put(key("k"), byte_vector("v")); },
      [](auto& s) { (void)s.exists(key("k")); },
      [](auto& s) { (void)s.list(prefix("")); },
      [](auto& s) { (void)s.remove(key("k")); },
      [](auto& s) { (void)s.head_get(); },
      [](auto& s) { (void)s.floor_swap(std::nullopt, byte_vector("f")); },
      [](auto& s) { (void)s.cell_pair_get(); },
      [](auto& s) { (void)s.counters(); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    SCOPED_TRACE(i);
    // Reset first, so that a depth left by the previous operation cannot pass for this one.
    fixture.host.depth_seen = 0;
    operations[i](*storage);
    EXPECT_EQ(fixture.host.depth_seen, 1u);
    EXPECT_EQ(CALLBACK_DEPTH, 0u);
  }
  // A failing callback lowers the depth again.
  fixture.fail_next(1, "boom");
  EXPECT_FALSE(storage->get(key("k")).has_value());
  EXPECT_EQ(fixture.host.depth_seen, 1u);
  EXPECT_EQ(CALLBACK_DEPTH, 0u);

  // Another thread's callback does not mark this one.
  std::uint32_t outside = 99;
  std::thread worker([&] {
    (void)storage->get(key("k"));
    // 99 was only a marker; the worker overwrites it with its own depth after its callback has
    // returned.
    outside = CALLBACK_DEPTH;
  });
  worker.join();
  EXPECT_EQ(fixture.host.depth_seen, 1u);
  EXPECT_EQ(outside, 0u);
}

}  // namespace
}  // namespace quillmere
