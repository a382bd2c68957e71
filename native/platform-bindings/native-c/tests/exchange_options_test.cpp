/*
 * Checks how the parsers for exchange options and key-rotation options turn a host-filled C record
 * into typed settings or a refusal with a fixed message. A test takes the record from the
 * library's init function, changes some fields, parses it and examines the result through accepted
 * or refused_with. Many table rows break two fields at once, so the message that comes back also
 * fixes the order of the checks. Client names are passed as pointer and length, so their text has
 * to outlive the parse.
 */
#include "exchange_options.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "quillmere_runtime.h"
#include "refusals.hpp"

namespace quillmere::exchange_options_test {
namespace {

using testing_support::accepted;
using testing_support::refused_with;

// Starting from the init record gives a valid size and version, so a test changes only the fields
// it is about.
ExchangeOptionsV1 exchange_defaults() {
  ExchangeOptionsV1 options;
  quillmere_runtime_exchange_options_init_v1(&options);
  return options;
}

// The init record with a new key filled in, as a host must.
KeyRotationOptionsV1 rotation_defaults() {
  KeyRotationOptionsV1 options;
  quillmere_runtime_key_rotation_options_init_v1(&options);
  // The parser refuses an all-zero new key, so without this nonzero filler the accepting tests
  // would fail.
  std::memset(options.new_key, 0x5A, sizeof options.new_key);
  return options;
}

// 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the text is cut short. These
// strings live at namespace scope because set_client stores only a pointer to them.
const std::string kNotUtf8 = "k\xC3";
const std::string kDashClient = "-rotator";
const std::string kRotator = "rotator.7";

// Stores the address and length of the text without copying it. Pass a string that outlives the
// parse call; a temporary would leave client_id dangling.
void set_client(KeyRotationOptionsV1& o, const std::string& text) {
  o.client_id = reinterpret_cast<const std::uint8_t*>(text.data());
  o.client_id_len = text.size();
}

TEST(ExchangeOptions, TheInitRecordGivesSixteenAndSixteenWithoutRetention) {
  const ExchangeOptionsV1 record = exchange_defaults();
  auto settings = parse_exchange_options(&record);
  ASSERT_TRUE(accepted(settings));
  EXPECT_EQ(settings->read_concurrency, 16u);
  EXPECT_EQ(settings->write_concurrency, 16u);
  EXPECT_EQ(settings->retention, std::nullopt);
}

// Fixes the order null, size, version, read concurrency, write concurrency, retention. For
// example, the first row has size 24 and version 0, and the size message must win. Moving a check
// in the parser changes which message a host with two mistakes sees.
TEST(ExchangeOptions, ChecksComeInOrderWithTheirMessages) {
  EXPECT_TRUE(refused_with(parse_exchange_options(nullptr), "exchange options are null"));
  struct Case {
    const char* name;
    std::function<void(ExchangeOptionsV1&)> change;
    const char* error;  // nullptr: accepted
  };
  // Limits are tried on both sides: read 256 passes and 257 is refused, write 128 passes and 129
  // is refused. A watermark equal to its target is refused too, so 10 with 10 fails while the next
  // test accepts 10 with 20.
  const Case cases[] = {
      {"size 24", [](auto& o) { o.size = 24; o.version = 0; },
       "exchange options have the wrong structure size"},
      {"version 2", [](auto& o) { o.version = 2; o.read_concurrency = 0; },
       "exchange options have an unsupported ABI version"},
      {"read 0 before write", [](auto& o) { o.read_concurrency = 0; o.write_concurrency = 0; },
       "immutable read concurrency must be between 1 and 256"},
      {"read 257", [](auto& o) { o.read_concurrency = 257; },
       "immutable read concurrency must be between 1 and 256"},
      {"read 256", [](auto& o) { o.read_concurrency = 256; }, nullptr},
      {"write 0 before retention",
       [](auto& o) { o.write_concurrency = 0; o.retention_target = 1; },
       "immutable write concurrency must be between 1 and 128"},
      {"write 129", [](auto& o) { o.write_concurrency = 129; },
       "immutable write concurrency must be between 1 and 128"},
      {"write 128 and read 1",
       [](auto& o) { o.write_concurrency = 128; o.read_concurrency = 1; }, nullptr},
      {"target 0 with watermark 10", [](auto& o) { o.retention_high_watermark = 10; },
       "retention target and high watermark must both be zero or both be positive"},
      {"target 10 with watermark 0", [](auto& o) { o.retention_target = 10; },
       "retention target and high watermark must both be zero or both be positive"},
      {"target 10 with watermark 10",
       [](auto& o) { o.retention_target = 10; o.retention_high_watermark = 10; },
       "retention high watermark must exceed its target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row keeps one row's change from reaching the next.
    ExchangeOptionsV1 options = exchange_defaults();
    c.change(options);
    auto settings = parse_exchange_options(&options);
    if (c.error == nullptr) {
      EXPECT_TRUE(accepted(settings));
    } else {
      EXPECT_TRUE(refused_with(settings, c.error));
    }
  }
}

// The four values 3, 5, 10 and 20 all differ, so a parser that swapped two fields would fail here.
TEST(ExchangeOptions, BothRetentionWordsGiveBoundedRetention) {
  ExchangeOptionsV1 options = exchange_defaults();
  options.retention_target = 10;
  options.retention_high_watermark = 20;
  options.read_concurrency = 3;
  options.write_concurrency = 5;
  auto settings = parse_exchange_options(&options);
  ASSERT_TRUE(accepted(settings));
  EXPECT_EQ(settings->read_concurrency, 3u);
  EXPECT_EQ(settings->write_concurrency, 5u);
  ASSERT_TRUE(settings->retention.has_value());
  EXPECT_EQ(settings->retention->target(), 10u);
  EXPECT_EQ(settings->retention->high_watermark(), 20u);
}

// With no flags changed, the optional source key and source revision stay empty, and the client
// name falls back to a default. The new key is the one value the helper adds to the init record.
TEST(KeyRotationOptions, TheInitRecordRotatesTheHeadUnderTheDefaultClient) {
  const KeyRotationOptionsV1 record = rotation_defaults();
  auto plan = parse_key_rotation_options(&record);
  ASSERT_TRUE(accepted(plan));
  EXPECT_EQ(plan->client_id.text(), "key-rotation");
  EXPECT_EQ(plan->engine_profile, SqliteEngineProfile::WalExclusiveV1);
  EXPECT_EQ(plan->source_key, std::nullopt);
  EncryptionKey filled;
  filled.fill(0x5A);
  EXPECT_EQ(plan->new_key, filled);
  EXPECT_EQ(plan->source_revision, std::nullopt);
  EXPECT_EQ(plan->read_concurrency, 16u);
  EXPECT_EQ(plan->write_concurrency, 16u);
}

// The order here is null, size, version, flags, engine profile, concurrency, client_id, then the
// new key. Flags 4 sets a bit beyond the two that the parser knows, and rows that pair it with a
// bad size, version or profile show where the flag check stands.
TEST(KeyRotationOptions, ChecksComeInOrderWithTheirMessages) {
  EXPECT_TRUE(refused_with(parse_key_rotation_options(nullptr), "key-rotation options are null"));
  struct Case {
    const char* name;
    std::function<void(KeyRotationOptionsV1&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"size 128", [](auto& o) { o.size = 128; o.flags = 4; },
       "key-rotation options have the wrong structure size"},
      {"version 0", [](auto& o) { o.version = 0; o.flags = 4; },
       "key-rotation options have an unsupported ABI version"},
      {"flags 4 before the profile", [](auto& o) { o.flags = 4; o.engine_profile = 9; },
       "key-rotation options contain unknown flags"},
      {"profile 0 before concurrency", [](auto& o) { o.engine_profile = 0; o.read_concurrency = 0; },
       "key-rotation engine_profile is invalid"},
      {"read 257", [](auto& o) { o.read_concurrency = 257; },
       "immutable read concurrency must be between 1 and 256"},
      {"write 0 before client_id",
       [](auto& o) { o.write_concurrency = 0; o.client_id_len = 5; },
       "immutable write concurrency must be between 1 and 128"},
      {"client_id null for 5 bytes", [](auto& o) { o.client_id_len = 5; },
       "key-rotation client_id data is null for a nonempty slice"},
      {"client_id not UTF-8", [](auto& o) { set_client(o, kNotUtf8); },
       "key-rotation client_id is not UTF-8"},
      {"client_id starting with a dash", [](auto& o) { set_client(o, kDashClient); },
       "client_id: client_id is not a portable non-empty token"},
      {"a zero new key, before the comparison with the source key",
       [](auto& o) {
         // Flag bit 0 makes the source key count, so these two zero keys are also equal. Both key
         // refusals could apply, and the expected message shows that the zero check runs first.
         o.flags = 1;
         std::memset(o.source_key, 0, sizeof o.source_key);
         std::memset(o.new_key, 0, sizeof o.new_key);
       },
       "new encryption key must not be all zero"},
      {"the init record's zero new key", [](auto& o) { std::memset(o.new_key, 0, 32); },
       "new encryption key must not be all zero"},
      {"equal keys with a source key",
       [](auto& o) {
         // The flag is needed for this refusal: the keys are compared only when a source key is
         // present. The value 7 keeps the zero check out of the way.
         o.flags = 1;
         std::memset(o.source_key, 7, sizeof o.source_key);
         std::memset(o.new_key, 7, sizeof o.new_key);
       },
       "new encryption key must differ from the source key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRotationOptionsV1 options = rotation_defaults();
    c.change(options);
    // Each row in this table is a refusal, so there is no accepting branch as in the exchange
    // test; a row with a null error would not work here.
    EXPECT_TRUE(refused_with(parse_key_rotation_options(&options), c.error));
  }
}

TEST(KeyRotationOptions, ReadsKeysAndRevisionOnlyWithTheirFlags) {
  KeyRotationOptionsV1 both = rotation_defaults();
  // 3 sets both bits: bit 0 makes source_key count and bit 1 makes source_revision count.
  both.flags = 3;
  both.engine_profile = 1;
  set_client(both, kRotator);
  // Source key, new key and revision get different fill bytes, so reading one in place of another
  // would show up below.
  std::memset(both.source_key, 1, sizeof both.source_key);
  std::memset(both.new_key, 2, sizeof both.new_key);
  std::memset(both.source_revision, 0xAB, sizeof both.source_revision);
  auto plan = parse_key_rotation_options(&both);
  ASSERT_TRUE(accepted(plan));
  EXPECT_EQ(plan->client_id.text(), "rotator.7");
  EXPECT_EQ(plan->engine_profile, SqliteEngineProfile::RollbackV1);
  EncryptionKey ones;
  ones.fill(1);
  EncryptionKey twos;
  twos.fill(2);
  EXPECT_EQ(plan->source_key, ones);
  EXPECT_EQ(plan->new_key, twos);
  Digest::Raw revision;
  revision.fill(0xAB);
  EXPECT_EQ(plan->source_revision, Digest::from_bytes(revision));

  // Without flag bit 0 equal key bytes are not compared; without bit 1 the revision is unread.
  KeyRotationOptionsV1 neither = rotation_defaults();
  neither.client_id = reinterpret_cast<const std::uint8_t*>("ignored");  // length 0: empty
  std::memset(neither.source_key, 7, sizeof neither.source_key);
  std::memset(neither.new_key, 7, sizeof neither.new_key);
  std::memset(neither.source_revision, 0xCD, sizeof neither.source_revision);
  auto plain = parse_key_rotation_options(&neither);
  ASSERT_TRUE(accepted(plain));
  // The pointer was not null but the length was 0, so the length alone decides that the default
  // name applies.
  EXPECT_EQ(plain->client_id.text(), "key-rotation");
  EXPECT_EQ(plain->source_key, std::nullopt);
  EXPECT_EQ(plain->source_revision, std::nullopt);
}

TEST(KeyRotationOptions, AZeroSourceKeyIsAccepted) {
  // Data sealed under a zero key may exist; only a new zero key is refused.
  KeyRotationOptionsV1 record = rotation_defaults();
  record.flags = 1;
  auto plan = parse_key_rotation_options(&record);
  ASSERT_TRUE(accepted(plan));
  // An optional compares equal to a value only when it holds one, so this also proves that the
  // zero key was kept and not taken as absent.
  EXPECT_EQ(plan->source_key, EncryptionKey{});
}

}  // namespace
}  // namespace quillmere::exchange_options_test
