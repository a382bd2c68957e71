/*
 * Pins how bucket keys map to file names on disk, how such names are read back, and what the
 * staging and lock files are called. A key is written as the lower-case hex of its bytes plus
 * ".obj"; from 126 bytes on, the leading digits move into a shard directory. Decoding must accept
 * exactly the names that encoding produces, so that each key has one name and stray files are not
 * mistaken for objects. Staging names are likewise built by one function and recognised by
 * another, and the tests hold the two together.
 */
#include "adapters/filesystem_bucket_names.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bucket_fixtures.hpp"
#include "remote.hpp"

namespace quillmere::filesystem_bucket::filesystem_bucket_names_test {
namespace {

using quillmere::testing::key;

// Empty text passes too, so the caller checks the length separately.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(FilesystemBucketNamesTest, KnownKeysGetKnownNamesAndStripes) {
  EXPECT_EQ(encoded_name(key("ab")), (ObjectName{"", "6162.obj"}));

  const BucketKey piece = remote::piece_key(Digest::of(std::string_view("")));
  const ObjectName piece_name = encoded_name(piece);
  EXPECT_EQ(piece_name.shard, "");
  // 142 hex digits and the four characters of ".obj", which makes a key of 71 bytes.
  EXPECT_EQ(piece_name.file.size(), 146u);
  EXPECT_TRUE(piece_name.file.starts_with("7069656365732f")) << piece_name.file;
  EXPECT_EQ(stripe_lock_name(piece), "object-27");

  // The longest key without a shard: 125 * 2 + 4 = 254 characters.
  const ObjectName longest_direct = encoded_name(key(std::string(125, 'k')));
  EXPECT_EQ(longest_direct.shard, "");
  EXPECT_EQ(longest_direct.file.size(), 254u);

  // One byte more would need 256 characters, so the first byte, 'k' or 6b, moves into the shard
  // and the file is back at 250 + 4.
  const ObjectName shortest_sharded = encoded_name(key(std::string(126, 'k')));
  EXPECT_EQ(shortest_sharded.shard, "6b");
  EXPECT_EQ(shortest_sharded.file.size(), 254u);

  // Of 320 digits the last 250 stay in the file name and the first 70 form the shard.
  const ObjectName longest = encoded_name(key(std::string(160, 'k')));
  EXPECT_EQ(longest.shard.size(), 70u);
  EXPECT_EQ(longest.file.size(), 254u);
}

// Random portable keys of every length: each maps to hex text plus ".obj", at most one shard
// below "objects", and reads back as itself.
TEST(FilesystemBucketNamesTest, EveryKeyEncodesToHexAtMostOneShardDeepAndDecodesBack) {
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._/";
  // The seed is fixed, so each run tries the same keys and a failure can be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 4000; ++round) {
    const std::size_t length = 1 + random() % BucketKey::kMaxBytes;
    std::string text;
    while (text.size() < length) text.push_back(alphabet[random() % alphabet.size()]);
    auto parsed = BucketKey::parse(text);
    // Random text can break the rules for keys, for example by starting with a slash; such rounds
    // are skipped.
    if (!parsed) continue;
    SCOPED_TRACE(text);
    const ObjectName name = encoded_name(*parsed);
    ASSERT_TRUE(name.file.ends_with(".obj"));
    // Shard and file name joined, without the suffix, must give the whole key in hex, two digits
    // per byte.
    const std::string hex = name.shard + name.file.substr(0, name.file.size() - 4);
    ASSERT_EQ(hex.size(), 2 * text.size());
    ASSERT_TRUE(is_lower_hex(hex));
    ASSERT_EQ(name.shard.empty(), text.size() < 126);
    ASSERT_LE(name.file.size(), 254u);
    ASSERT_EQ(name.shard.find('/'), std::string::npos);
    ASSERT_EQ(decoded_name(name.shard, name.file), parsed);
    ASSERT_LT(stripe(*parsed), kStripes);
  }
}

TEST(FilesystemBucketNamesTest, NamesThatNoKeyEncodesToAreNotObjects) {
  // 130 bytes give 260 digits: 10 in the shard and 250 in the file.
  const ObjectName sharded = encoded_name(key(std::string(130, 'q')));
  // Several rows are valid hex and still refused, because encoding would never give that name:
  // upper-case digits, a short key in a shard, or the right digits cut in the wrong place. The
  // last row has 82 + 250 = 332 digits, a key of 166 bytes.
  const struct {
    const char* name;
    std::string shard;
    std::string file;
  } cases[] = {
      {"no suffix", "", "6162"},
      {"other suffix", "", "6162.tmp"},
      {"odd length", "", "616.obj"},
      {"upper-case digits", "", "6A62.obj"},
      {"not hexadecimal", "", "zz62.obj"},
      {"empty key", "", ".obj"},
      {"leading slash", "", "2f61.obj"},
      {"dot-dot segment", "", "612f2e2e2f62.obj"},
      {"first byte not a letter or digit", "", "2d61.obj"},
      {"not ASCII", "", "c3a9.obj"},
      {"short key in a shard", "61", "62.obj"},
      {"sharded key without its shard", "", sharded.shard + sharded.file},
      {"shard cut in the wrong place", sharded.shard + "71", sharded.file.substr(2)},
      {"key over 160 bytes", std::string(82, '6'), std::string(250, '6') + ".obj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded_name(c.shard, c.file), std::nullopt);
  }
  // The same key under its proper name does decode, so the sharded rows above fail for their
  // changes alone.
  EXPECT_EQ(decoded_name(sharded.shard, sharded.file), key(std::string(130, 'q')));
}

TEST(FilesystemBucketNamesTest, OnlyNamesAWriterCouldHaveGivenAreStagingLeftovers) {
  const std::string digest(64, 'd');
  // A leftover has two non-empty decimal numbers and, optionally, a digest of 64 lower-case hex
  // digits, with ".tmp" at the very end. Looser matching would take in files that no writer made.
  const struct {
    std::string name;
    bool leftover;
  } cases[] = {
      {"write-12-7-" + digest + ".tmp", true},
      {"write-12-7.tmp", true},
      {staging_name(4242, 9, "head"), true},
      {"write-x-7.tmp", false},
      {"write-12-7-zz.tmp", false},
      {"write-12-7-" + std::string(64, 'D') + ".tmp", false},
      {"write--7.tmp", false},
      {"write-12-.tmp", false},
      {"write-12.tmp", false},
      {"write-1.tmp", false},
      {"notes.txt", false},
      {"write-12-7-" + digest + ".tmp.bak", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_staging_leftover(c.name), c.leftover);
  }
  // The third argument appears only as its digest, so the name has a fixed form whatever text is
  // passed.
  EXPECT_EQ(staging_name(4242, 9, "head"),
            "write-4242-9-" + Digest::of(std::string_view("head")).to_string() + ".tmp");
}

TEST(FilesystemBucketNamesTest, LocksAreTakenStripesFirstThenHeadThenFloor) {
  const auto names = lock_names();
  // The position in the list is what counts: stripes at 0 to 63, then head, then floor. Holders
  // that all lock in this one order cannot each wait for a lock the other has.
  EXPECT_EQ(names.front(), "object-0");
  EXPECT_EQ(names[63], "object-63");
  EXPECT_EQ(names[64], "head.lock");
  EXPECT_EQ(names[65], "floor.lock");
}

}  // namespace
}  // namespace quillmere::filesystem_bucket::filesystem_bucket_names_test
