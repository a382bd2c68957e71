// A key held by SDK options reads like an optional 32 bytes and leaves zeros behind when it goes.
#include "application_sdk/integrator/secret_key.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "application_sdk/options.hpp"

namespace quillmere::application_sdk::integrator::sdk_secret_key_test {
namespace {

// 1, 2, ..., 32.
constexpr std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}();

// Whether any byte of the key's pattern survives in `storage`.
bool holds_key_bytes(const unsigned char* storage, std::size_t size) {
  for (std::size_t at = 0; at + 4 <= size; ++at) {
    if (std::memcmp(storage + at, kKey.data() + 8, 4) == 0) return true;
  }
  return false;
}

TEST(SdkSecretKey, ReadsLikeAnOptionalKey) {
  SecretKey none;
  EXPECT_FALSE(none);
  SecretKey key = kKey;
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kKey);
  EXPECT_EQ(key->size(), 32u);
  SecretKey copy = key;
  EXPECT_EQ(copy, key);
  EXPECT_FALSE(copy == none);
  none.emplace();
  EXPECT_TRUE(none);
}

TEST(SdkSecretKey, DestroyedCopiesAndMovedFromValuesLeaveZeros) {
  alignas(SecretKey) unsigned char first[sizeof(SecretKey)];
  alignas(SecretKey) unsigned char second[sizeof(SecretKey)];
  auto* original = new (first) SecretKey(kKey);
  auto* moved = new (second) SecretKey(std::move(*original));
  EXPECT_EQ(**moved, kKey);
  EXPECT_TRUE(holds_key_bytes(first, sizeof(first))) << "a moved-from optional keeps its bytes";
  original->~SecretKey();
  moved->~SecretKey();
  EXPECT_FALSE(holds_key_bytes(first, sizeof(first)));
  EXPECT_FALSE(holds_key_bytes(second, sizeof(second)));

  // Through the options that carry it into a session.
  alignas(OpenOptions) unsigned char storage[sizeof(OpenOptions)];
  auto* options = new (storage) OpenOptions();
  options->encryption_key = kKey;
  EXPECT_EQ(runtime_options(*options, false).encryption_key, options->encryption_key);
  options->~OpenOptions();
  EXPECT_FALSE(holds_key_bytes(storage, sizeof(storage)));
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_secret_key_test
