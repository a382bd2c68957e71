/*
 * Drives TokenRegistry through insert, lookup, lock, find and take, and checks the error kind and
 * exact text of its refusals. A table pairs each names object with the messages it must produce,
 * and one test walks every row through the same steps, ending with a poisoned registry. Misused
 * tokens are expected as ContractViolation, while collision, exhaustion and poisoning are
 * InternalFailure. Two further tests cover ownership: shared entries survive removal, and value
 * entries are handed out as copies.
 */
#include "token_registry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <variant>

#include "next_resource_override.hpp"

namespace quillmere::token_registry_test {
namespace {

// Also requires NoDetail, so a refusal that starts to carry a detail payload fails even if its
// kind and text still match.
void expect_refusal(const QuillmereRuntimeError& error, ErrorKind kind, std::string_view message) {
  EXPECT_EQ(error.kind(), kind);
  EXPECT_EQ(error.message(), message);
  EXPECT_TRUE(std::holds_alternative<NoDetail>(error.detail()));
}

// Throws while the lock guard is alive, so the guard is destroyed during stack unwinding, and the
// registry must refuse later use. The exception is swallowed here because only that after-effect
// matters. A failed ASSERT_TRUE returns from this helper alone, not from the calling test.
void poison(TokenRegistry<int>& registry) {
  try {
    auto locked = registry.lock();
    ASSERT_TRUE(locked.has_value());
    throw std::runtime_error("failure while the registry is locked");
  } catch (const std::runtime_error&) {
  }
}

struct Expected {
  const RegistryNames* names;
  const char* exhausted;
  const char* zero_token;  // null: the registry is never asked for token 0
  const char* unknown_token;
  const char* poisoned;
  const char* collision;
};

// The texts are spelled out instead of being read from the names objects, so an accidental edit to
// a message is caught. The buffer row has a null zero_token, which makes the test skip both of its
// token 0 checks.
const Expected kRegistries[] = {
    {&kSessionRegistryNames, "engine token space is exhausted", "session handle must be nonzero",
     "session handle is invalid or released", "engine registry lock is poisoned",
     "session handle collision"},
    {&kConnectionRegistryNames, "connection token space is exhausted",
     "connection handle must be nonzero", "connection handle is invalid or released",
     "connection registry lock is poisoned", "connection handle collision"},
    {&kExchangeRegistryNames, "exchange token space is exhausted",
     "exchange handle must be nonzero", "exchange handle is invalid or released",
     "exchange registry lock is poisoned", "exchange handle collision"},
    {&kPreparedRegistryNames, "prepared sync token space is exhausted",
     "prepared-sync token must be nonzero", "prepared-sync token is invalid or released",
     "prepared-sync registry lock is poisoned", "prepared-sync token collision"},
    {&kRebaseRegistryNames, "prepared rebase token space is exhausted",
     "prepared-rebase token must be nonzero", "prepared-rebase token is invalid or released",
     "prepared-rebase registry lock is poisoned", "prepared-rebase token collision"},
    {&kOutcomeRegistryNames, "sync outcome token space is exhausted",
     "sync-outcome token must be nonzero", "sync-outcome token is invalid or released",
     "sync-outcome registry lock is poisoned", "sync-outcome token collision"},
    {&kSyncOperationRegistryNames, "sync operation token space is exhausted",
     "sync-operation handle must be nonzero", "sync-operation handle is invalid or released",
     "sync-operation registry lock is poisoned", "sync-operation handle collision"},
    {&kBufferRegistryNames, "buffer token space is exhausted", nullptr,
     "buffer token is invalid or released", "buffer registry lock is poisoned",
     "buffer token collision"},
};

TEST(TokenRegistry, EachRegistryRefusesWithItsOwnMessages) {
  for (const Expected& expected : kRegistries) {
    SCOPED_TRACE(expected.unknown_token);
    // Each row needs its own registry, because the steps end by poisoning it.
    TokenRegistry<int> registry(*expected.names);
    auto token = registry.insert(7);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(registry.lookup(*token).value_or(0), 7);

    if (expected.zero_token != nullptr) {
      expect_refusal(registry.lookup(0).error(), ErrorKind::ContractViolation,
                     expected.zero_token);
    }
    // This registry has issued a single token, so an offset of a billion names an entry it does
    // not hold.
    expect_refusal(registry.lookup(*token + 1'000'000'000).error(),
                   ErrorKind::ContractViolation, expected.unknown_token);
    {
      // The inner block drops the guard before the later steps call the registry again.
      auto locked = registry.lock();
      ASSERT_TRUE(locked.has_value());
      expect_refusal(locked->take(*token + 1'000'000'000).error(),
                     ErrorKind::ContractViolation, expected.unknown_token);
    }
    {
      // Makes the next insert draw the token already in use. The insert must be refused and the
      // stored 7 must stay, not be overwritten by 8.
      testing_support::NextResourceOverride onto_existing(*token);
      expect_refusal(registry.insert(8).error(), ErrorKind::InternalFailure, expected.collision);
      EXPECT_EQ(registry.lookup(*token).value_or(0), 7);
    }
    {
      testing_support::NextResourceOverride exhausted(std::numeric_limits<std::uint64_t>::max());
      expect_refusal(registry.insert(9).error(), ErrorKind::InternalFailure, expected.exhausted);
    }

    // Must come after the steps that need a working registry: from here lookup, insert and lock
    // all report poisoning, even for the valid token.
    poison(registry);
    expect_refusal(registry.lookup(*token).error(), ErrorKind::InternalFailure,
                   expected.poisoned);
    expect_refusal(registry.insert(10).error(), ErrorKind::InternalFailure, expected.poisoned);
    expect_refusal(registry.lock().error(), ErrorKind::InternalFailure, expected.poisoned);
    if (expected.zero_token != nullptr) {
      // Token 0 is refused before any lock is taken.
      expect_refusal(registry.lookup(0).error(), ErrorKind::ContractViolation,
                     expected.zero_token);
    }
  }
}

TEST(TokenRegistry, SharedEntriesOutliveTheirRemoval) {
  TokenRegistry<std::shared_ptr<std::string>> registry(kConnectionRegistryNames);
  auto token = registry.insert(std::make_shared<std::string>("connection"));
  ASSERT_TRUE(token.has_value());

  auto looked_up = registry.lookup(*token);
  ASSERT_TRUE(looked_up.has_value());
  auto again = registry.lookup(*token);
  ASSERT_TRUE(again.has_value());
  // Equal raw pointers show that both lookups share one string instead of copying it.
  EXPECT_EQ(looked_up->get(), again->get());

  {
    auto locked = registry.lock();
    ASSERT_TRUE(locked.has_value());
    auto found = locked->find(*token);
    ASSERT_TRUE(found.has_value());
    // find yields a pointer to the stored shared_ptr, so it adds no reference. It must not be used
    // once take has removed the entry.
    EXPECT_EQ((*found)->get(), looked_up->get());
    ASSERT_TRUE(locked->take(*token).has_value());
  }
  EXPECT_EQ(**looked_up, "connection");
  // Before take there were three owners: the registry, looked_up and again. The pointer returned
  // by take dies at the end of its statement, which leaves two.
  EXPECT_EQ(looked_up->use_count(), 2);
  expect_refusal(registry.lookup(*token).error(), ErrorKind::ContractViolation,
                 "connection handle is invalid or released");
}

TEST(TokenRegistry, ValueEntriesAreCopiedOut) {
  TokenRegistry<std::vector<int>> registry(kPreparedRegistryNames);
  auto token = registry.insert(std::vector<int>{1, 2, 3});
  ASSERT_TRUE(token.has_value());
  auto copy = registry.lookup(*token);
  ASSERT_TRUE(copy.has_value());
  copy->push_back(4);
  // A second lookup still gives three elements, so the 4 pushed onto the first result never
  // reached the stored vector.
  EXPECT_EQ(registry.lookup(*token).value(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quillmere::token_registry_test
