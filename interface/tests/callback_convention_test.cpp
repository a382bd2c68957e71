// The host callback convention: statuses and error records into the engine's errors, and the
// emit function's answers.
#include "lib.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_fixture.hpp"

namespace quillmere {
namespace {

using testing::expect_error;

TEST(HostResult, EveryRuntimeStatusMapsToItsKindAndOthersAreUnknown) {
  for (std::uint32_t status = 1; status <= 30; ++status) {
    SCOPED_TRACE(status);
    const std::string message = "host said " + std::to_string(status);
    HostErrorV1 error = fresh_host_error();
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

TEST(HostResult, DamagedRecordsAndMessagesAreRefusedEvenAfterSuccess) {
  const std::string bad_utf8 = "\xC3\x28";
  const struct {
    const char* name;
    std::uint32_t status;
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
  buffer = "XXXXX";  // the host reuses its buffer
  EXPECT_EQ(collect_bytes(context.handle(), nullptr, 0), 0u);
  ASSERT_EQ(context.values().size(), 2u);
  EXPECT_EQ(context.values()[0], testing::byte_vector("first"));
  EXPECT_TRUE(context.values()[1].empty());
  EXPECT_TRUE(context.failure().has_value());
}

TEST(CollectBytes, RefusesNullContextsNullDataAndEveryLaterEmission) {
  EXPECT_EQ(collect_bytes(nullptr, reinterpret_cast<const std::uint8_t*>("a"), 1), 18u);

  EmitContext context("host adapter emission");
  EXPECT_EQ(collect_bytes(context.handle(), nullptr, 3), 18u);
  EXPECT_EQ(collect_bytes(context.handle(), reinterpret_cast<const std::uint8_t*>("a"), 1), 18u);
  EXPECT_TRUE(context.values().empty());
  expect_error(context.failure(), ErrorKind::ContractViolation,
               "host adapter emission data is null for a nonempty slice");
}

TEST(CollectBytes, AValueThatCannotBeCopiedIsAnInternalFailureNotAnException) {
  EmitContext context("host bucket emission");
  // A length no allocation can hold: the copy fails before reading a byte.
  const std::uint8_t byte = 0;
  EXPECT_EQ(collect_bytes(context.handle(), &byte, ~std::uint64_t{0}), 18u);
  const Status failure = context.failure();
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().kind(), ErrorKind::InternalFailure);
  EXPECT_TRUE(failure.error().message().starts_with("host bucket emission could not be copied"))
      << failure.error().message();
  EXPECT_EQ(collect_bytes(context.handle(), &byte, 1), 18u);
}

}  // namespace
}  // namespace quillmere
