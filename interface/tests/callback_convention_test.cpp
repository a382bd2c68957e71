// The host callback convention: statuses and error records into the engine's errors, and the
// emit function's answers.
#include "lib.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.hpp"

namespace quillmere {
namespace {

using testing::expect_error;

// Statuses 1 to 21, 23 and 24 are known; 22 and those from 25 up are refused as unknown, and then
// the host's own message is dropped for the fixed text.
TEST(HostResult, EveryRuntimeStatusMapsToItsKindAndOthersAreUnknown) {
  for (std::uint32_t status = 1; status <= 30; ++status) {
    SCOPED_TRACE(status);
    const std::string message = "host said " + std::to_string(status);
    HostErrorV1 error = fresh_host_error();
    // The record only points at `message`, so the string must outlive the conversion.
    error.message_data = reinterpret_cast<const std::uint8_t*>(message.data());
    error.message_len = message.size();
    const Status result = host_result(status, error, kBucketResultTexts);
    ASSERT_FALSE(result.has_value());
    const bool known = status <= 21 || status == 23 || status == 24;
    if (!known) {
      expect_error(result, ErrorKind::ContractViolation,
                   "host adapter returned an unknown error code");
      continue;
    }
    // A known status is its kind's status: the table is the inverse of the runtime's.
    EXPECT_EQ(error_kind_status(result.error().kind()), status);
    EXPECT_NE(result.error().kind(), ErrorKind::ReplayMismatch);
    EXPECT_EQ(result.error().message(), message);
  }
  HostErrorV1 error = fresh_host_error();
  expect_error(host_result(99, error, kBucketResultTexts), ErrorKind::ContractViolation,
               "host adapter returned an unknown error code");
  EXPECT_TRUE(host_result(0, error, kBucketResultTexts).has_value());
}

TEST(HostResult, EmptyMessagesTakeEachAdaptersTextAndOnlyStatusTwentyCarriesCodes) {
  HostErrorV1 error = fresh_host_error();
  // Both codes are set for each case, so a status other than 20 has to ignore them, not just find
  // none. The two differ so that a swap of primary and extended would show.
  error.primary_code = 5;
  error.extended_code = 517;
  const struct {
    const HostResultTexts* texts;
    std::uint32_t status;
    const char* message;
  } cases[] = {
      {&kBucketResultTexts, 3, "host bucket adapter returned storage_full"},
      {&kLocalResultTexts, 3, "host local adapter returned storage_full"},
      {&kPolicyResultTexts, 3, "host concurrency policy returned storage_full"},
      {&kPolicyResultTexts, 7, "host concurrency policy returned unavailable"},
      {&kBucketResultTexts, 20, "host bucket adapter returned sqlite_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Status result = host_result(c.status, error, *c.texts);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    if (c.status == 20) {
      EXPECT_EQ(result.error().kind(), ErrorKind::Sqlite);
      EXPECT_EQ(result.error().detail(), ErrorDetail(SqliteDetail{5, 517}));
    } else {
      EXPECT_EQ(result.error().detail(), ErrorDetail(NoDetail{}));
    }
  }
}

// The record's header is checked before the status is believed, so a wrong size fails status 0 and
// also hides the unknown status 99. The policy texts word the same faults as `host policy` instead
// of `host adapter`.
TEST(HostResult, DamagedRecordsAndMessagesAreRefusedEvenAfterSuccess) {
  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is not a continuation byte.
  const std::string bad_utf8 = "\xC3\x28";
  const struct {
    const char* name;
    std::uint32_t status;
    // A plain function pointer takes no capturing lambda, so the bad text is passed in as an
    // argument.
    void (*damage)(HostErrorV1&, const std::string&);
    const HostResultTexts* texts;
    const char* message;
  } cases[] = {
      {"size after status 0", 0, [](HostErrorV1& e, const std::string&) { e.size = 31; },
       &kBucketResultTexts, "host adapter error has the wrong structure size"},
      {"version after status 0", 0, [](HostErrorV1& e, const std::string&) { e.version = 2; },
       &kBucketResultTexts, "host adapter error has an unsupported ABI version"},
      {"size before an unknown status", 99, [](HostErrorV1& e, const std::string&) { e.size = 0; },
       &kBucketResultTexts, "host adapter error has the wrong structure size"},
      {"policy size", 0, [](HostErrorV1& e, const std::string&) { e.size = 48; },
       &kPolicyResultTexts, "host policy error has the wrong structure size"},
      {"policy version", 4, [](HostErrorV1& e, const std::string&) { e.version = 0; },
       &kPolicyResultTexts, "host policy error has an unsupported ABI version"},
      {"policy unknown status", 22, [](HostErrorV1&, const std::string&) {},
       &kPolicyResultTexts, "host policy returned an unknown error code"},
      {"null message", 4, [](HostErrorV1& e, const std::string&) { e.message_len = 3; },
       &kLocalResultTexts, "host adapter error message data is null for a nonempty slice"},
      {"policy null message", 4, [](HostErrorV1& e, const std::string&) { e.message_len = 3; },
       &kPolicyResultTexts, "host policy error message data is null for a nonempty slice"},
      {"message not UTF-8", 4,
       [](HostErrorV1& e, const std::string& text) {
         e.message_data = reinterpret_cast<const std::uint8_t*>(text.data());
         e.message_len = text.size();
       },
       &kBucketResultTexts, "host adapter error message is not UTF-8"},
      {"policy message not UTF-8", 4,
       [](HostErrorV1& e, const std::string& text) {
         e.message_data = reinterpret_cast<const std::uint8_t*>(text.data());
         e.message_len = text.size();
       },
       &kPolicyResultTexts, "host policy error message is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostErrorV1 error = fresh_host_error();
    c.damage(error, bad_utf8);
    expect_error(host_result(c.status, error, *c.texts), ErrorKind::ContractViolation, c.message);
  }
}

TEST(CollectBytes, CopiesEachValueAtOnceAndAcceptsEmptyNullValues) {
  EmitContext context("host bucket emission");
  std::string buffer = "first";
  EXPECT_EQ(collect_bytes(context.handle(), reinterpret_cast<const std::uint8_t*>(buffer.data()),
                          buffer.size()),
            0u);
  // Same length as before, so the characters are overwritten in place: had the context kept the
  // pointer, the first value would now read as X's.
  buffer = "XXXXX";  // the host reuses its buffer
  // Null with length 0 is an empty value: it is accepted and counts as an emission of its own.
  EXPECT_EQ(collect_bytes(context.handle(), nullptr, 0), 0u);
  ASSERT_EQ(context.values().size(), 2u);
  EXPECT_EQ(context.values()[0], testing::byte_vector("first"));
  EXPECT_TRUE(context.values()[1].empty());
  // `failure()` is a status, so holding a value means that nothing was refused.
  EXPECT_TRUE(context.failure().has_value());
}

// A refusal sticks: after the null data with length 3, the valid one-byte emission is refused too,
// and the first failure is the one kept.
TEST(CollectBytes, RefusesNullContextsNullDataAndEveryLaterEmission) {
  EXPECT_EQ(collect_bytes(nullptr, reinterpret_cast<const std::uint8_t*>("a"), 1), 18u);

  EmitContext context("host adapter emission");
  EXPECT_EQ(collect_bytes(context.handle(), nullptr, 3), 18u);
  EXPECT_EQ(collect_bytes(context.handle(), reinterpret_cast<const std::uint8_t*>("a"), 1), 18u);
  EXPECT_TRUE(context.values().empty());
  expect_error(context.failure(), ErrorKind::ContractViolation,
               "host adapter emission data is null for a nonempty slice");
}

TEST(CollectBytes, RangesNoHostCanReadAreRefusedBeforeAByteIsRead) {
  const std::uint8_t byte = 0;
  // Two bytes from here end at (UINTPTR_MAX - 1) + 2, which wraps to 0. The address is made up and
  // must not be read.
  const auto* last_address = reinterpret_cast<const std::uint8_t*>(UINTPTR_MAX - 1);
  // Lengths 2^63 and 2^64 - 1 start at a real single byte, so a copy begun before the range check
  // would run far past it.
  const struct {
    const char* name;
    const std::uint8_t* data;
    std::uint64_t length;
    const char* message;
  } cases[] = {
      {"null with a length", nullptr, 3, "host bucket emission data is null for a nonempty slice"},
      {"half the address space", &byte, std::uint64_t{1} << 63,
       "host bucket emission data runs past the end of the address space"},
      {"the largest length", &byte, ~std::uint64_t{0},
       "host bucket emission data runs past the end of the address space"},
      {"wrapping past the last address", last_address, 2,
       "host bucket emission data runs past the end of the address space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmitContext context("host bucket emission");
    EXPECT_EQ(collect_bytes(context.handle(), c.data, c.length), 18u);
    // A valid byte afterwards is refused as well, so a context with a bad range does not yield a
    // partial answer.
    EXPECT_EQ(collect_bytes(context.handle(), &byte, 1), 18u);
    expect_error(context.failure(), ErrorKind::ContractViolation, c.message);
    EXPECT_TRUE(context.values().empty());
  }
}

// The handle is a key that stops working when its context ends: `later` may occupy the same stack
// space as `first`, and the old key must still not reach it.
TEST(CollectBytes, AnEndedContextTakesNothingAndItsKeyNamesNoLaterContext) {
  const std::uint8_t byte = 7;
  void* ended = nullptr;
  {
    EmitContext first("host bucket emission");
    ended = first.handle();
    EXPECT_EQ(collect_bytes(ended, &byte, 1), 0u);
  }
  EmitContext later("host bucket emission");
  EXPECT_EQ(collect_bytes(ended, &byte, 1), 18u);
  EXPECT_EQ(collect_bytes(later.handle(), &byte, 1), 0u);
  EXPECT_EQ(later.values(), (std::vector<std::vector<std::uint8_t>>{{7}}));
  // Reading the results ended the emission: what the adapter checked is what it keeps.
  EXPECT_EQ(collect_bytes(later.handle(), &byte, 1), 18u);
  // The late emission is answered 18 but not recorded as a failure, so a result already accepted
  // does not turn into an error.
  EXPECT_TRUE(later.failure().has_value());
  EXPECT_EQ(later.values().size(), 1u);
}

// A host thread that keeps emitting while the adapter reads the results: every emission answered
// 0 is among the values read, every later one is refused, and nothing races.
TEST(CollectBytes, AnEmitterOnAnotherThreadIsCutOffCleanlyWhenTheResultsAreRead) {
  EmitContext context("host bucket emission");
  void* const key = context.handle();
  const std::uint8_t byte = 1;
  // Counts emissions answered 0. The loop ends at the first refusal or after 10,000, so the thread
  // finishes even if the read comes late.
  std::atomic<std::uint64_t> taken{0};
  std::thread emitter([&] {
    for (int i = 0; i < 10'000 && collect_bytes(key, &byte, 1) == 0; ++i) taken.fetch_add(1);
  });
  while (taken.load() == 0) std::this_thread::yield();
  // The loop above waits for one accepted emission so that the read has something to cut off.
  // Asking for the values also closes the context to further emissions.
  const std::size_t read = context.values().size();
  // The counts are compared only after this join: the emitter may have had its last 0 answer but
  // not yet raised `taken` when the values were read.
  emitter.join();
  EXPECT_EQ(read, taken.load());
  EXPECT_EQ(collect_bytes(key, &byte, 1), 18u);
  EXPECT_EQ(context.values().size(), read);
}

}  // namespace
}  // namespace quillmere
