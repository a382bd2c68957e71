/*
 * Tests the bodies that `TransactionCapture` and `BucketStorage` provide themselves, each run on a
 * small subclass that overrides other operations. The tests call through a reference to the base
 * class, so a call enters the provided body, which may in turn reach the subclass's overrides. On
 * the capture side a mock checks what is forwarded and what comes back. On the bucket side a stub
 * with fixed answers stands in for storage, and a variant of it serves one chosen object or error
 * to the read in parts.
 */
#include "seams.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "remote.hpp"

namespace quillmere::seams_test {
namespace {

using ::testing::_;
using ::testing::Return;

// Only the operations without a provided body are mocked, so the provided ones run for real.
class MockCapture : public TransactionCapture {
 public:
  MOCK_METHOD(bool, active, (), (const, override));
  MOCK_METHOD(bool, transaction_signaled, (), (const, override));
  MOCK_METHOD(Status, arm_transaction_id, (TransactionId), (override));
  MOCK_METHOD(Status, begin, (), (override));
  MOCK_METHOD(Status, record, (Statement), (override));
  MOCK_METHOD(Status, record_checked_under, (Statement, std::optional<std::string>, std::vector<std::string>),
              (override));
  MOCK_METHOD(Status, complete_statement, (StatementOutcome), (override));
  MOCK_METHOD(void, set_rollback_observer, (const ObserverFlag&), (override));
  MOCK_METHOD(void, set_replay_guard, (bool), (override));
  MOCK_METHOD(Status, unrecord_last, (const Statement&), (override));
  MOCK_METHOD(Status, mark_rollback_only, (), (override));
  MOCK_METHOD(Status, end, (bool), (override));
};

TEST(TransactionCapture, RecordCheckedIsRecordCheckedUnderWithNoSettings) {
  MockCapture capture;
  const Statement statement{"INSERT INTO t VALUES (?)", {'B', 'R', 'B', '1'}};
  const QuillmereRuntimeError refusal(ErrorKind::ContractViolation, "checked capture cannot follow legacy statements");
  // The two actions set the expected count at exactly two calls and are used in order: the first
  // call succeeds, the second is refused. Arguments are compared by value, so a missing note or a
  // non-empty settings list fails the test.
  EXPECT_CALL(capture, record_checked_under(statement, std::optional<std::string>("note"), std::vector<std::string>{}))
      .WillOnce(Return(Status{}))
      .WillOnce(Return(Status(std::unexpected(refusal))));
  TransactionCapture& table = capture;
  EXPECT_TRUE(table.record_checked(statement, "note").has_value());
  const Status refused = table.record_checked(statement, "note");
  // An assertion rather than an expectation, because `error()` may not be read from a status that
  // holds success.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), refusal);
}

TEST(TransactionCapture, ProvidedCommitObserverKeepsNothing) {
  MockCapture capture;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  TransactionCapture& table = capture;
  table.set_commit_observer(flag);
  // The one owner left is the test's own `flag`; a shared pointer kept by the capture would make
  // the count 2.
  EXPECT_EQ(flag.use_count(), 1);
}

// The empty braces returned here are successes holding an empty value, not errors. `cell_pair_get`
// and `read_parts` are left out on purpose, so the base class answers them.
class NoPairBucket : public BucketStorage {
 public:
  Result<std::vector<std::uint8_t>> get(const BucketKey&) override { return {}; }
  Status put(const BucketKey&, std::span<const std::uint8_t>) override { return {}; }
  Result<bool> exists(const BucketKey&) override { return false; }
  Result<std::vector<BucketKey>> list(const BucketPrefix&) override { return {}; }
  Status remove(const BucketKey&) override { return {}; }
  Result<std::vector<std::uint8_t>> head_get() override { return {}; }
  Result<bool> head_swap(std::optional<std::span<const std::uint8_t>>, std::span<const std::uint8_t>) override {
    return false;
  }
  Result<std::vector<std::uint8_t>> floor_get() override { return {}; }
  Result<bool> floor_swap(std::optional<std::span<const std::uint8_t>>, std::span<const std::uint8_t>) override {
    return false;
  }
  void close() override {}
  BucketCounterSnapshot counters() override { return {}; }
};

TEST(BucketStorage, ProvidedCellPairReadAnswersThatItCannot) {
  NoPairBucket bucket;
  const auto pair = static_cast<BucketStorage&>(bucket).cell_pair_get();
  // Two layers are checked: the outer result says the call did not fail, the inner one that there
  // is no pair to give.
  ASSERT_TRUE(pair.has_value());
  EXPECT_FALSE(pair->has_value());
}

// A bucket that reads only whole objects, as a host's does.
class WholeObjectBucket final : public NoPairBucket {
 public:
  // Takes a whole result rather than bytes, so a case can also make `get` fail.
  explicit WholeObjectBucket(Result<std::vector<std::uint8_t>> object) : object_(std::move(object)) {}
  Result<std::vector<std::uint8_t>> get(const BucketKey&) override { return object_; }

 private:
  Result<std::vector<std::uint8_t>> object_;
};

// Seven bytes in parts of three arrive as 3, 3 and 1. An empty object succeeds without a call to
// the consumer, and an error from `get` comes back unchanged, also without one.
TEST(BucketStorage, ProvidedReadInPartsSlicesTheWholeObject) {
  // Any key serves, since the bucket's `get` ignores it.
  const BucketKey name = remote::piece_key(Digest::of("any"));
  const std::vector<std::uint8_t> object = {1, 2, 3, 4, 5, 6, 7};
  const QuillmereRuntimeError missing(ErrorKind::Missing, "bucket object not found");
  const QuillmereRuntimeError stop(ErrorKind::Unavailable, "consumer gave up");
  const struct {
    const char* name;
    Result<std::vector<std::uint8_t>> stored;
    std::size_t part_bytes;
    std::size_t stop_at;  // the call whose part the consumer refuses; 0 for none
    std::vector<std::vector<std::uint8_t>> parts;
    Status result;
  } cases[] = {
      {"in parts of three", object, 3, 0, {{1, 2, 3}, {4, 5, 6}, {7}}, {}},
      {"one part", object, 100, 0, {object}, {}},
      {"empty", std::vector<std::uint8_t>{}, 3, 0, {}, {}},
      {"absent", std::unexpected(missing), 3, 0, {}, std::unexpected(missing)},
      {"stopped", object, 2, 2, {{1, 2}, {3, 4}}, std::unexpected(stop)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WholeObjectBucket bucket(c.stored);
    std::vector<std::vector<std::uint8_t>> parts;
    const Status result = static_cast<BucketStorage&>(bucket).read_parts(
        name, c.part_bytes, [&](std::span<const std::uint8_t> part) -> Status {
          parts.emplace_back(part.begin(), part.end());
          // The part is stored before this check, so the refused one is counted and listed too:
          // with `stop_at` 2, {3, 4} is recorded and {5, 6} must never arrive. A `stop_at` of 0
          // cannot match, as the size is at least 1 here.
          if (parts.size() == c.stop_at) return std::unexpected(stop);
          return {};
        });
    EXPECT_EQ(parts, c.parts);
    // For the stopped case this requires the consumer's own error to be returned as it was.
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
}  // namespace quillmere::seams_test
