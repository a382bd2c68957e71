// A revision of 200,000 recipes, as one long load publishes it, in a directory bucket, built once
// per form (plain, sealed) and shared by the tests of a program; a bucket wrapper that records how
// each read went.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "rebase.hpp"
#include "rebase_prepare.hpp"
#include "remote_bucket_writer.hpp"
#include "remote_reader.hpp"
#include "temp_directory.hpp"
#include "wire_records_recipe_batches.hpp"

namespace quillmere::testing {

constexpr std::size_t kRecipes = 200'000;
// The digest of the record the tree-building writer produced for this revision.
constexpr std::string_view kRevisionDigest =
    "1b4e34d6ef49c0aa691de279f68decb907dc3c23523976e6ec72d6e18dea3992";

inline const EncryptionKey kKey(std::array<std::uint8_t, 32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                      23, 24, 25, 26, 27, 28, 29, 30, 31, 32});

inline std::string transaction(std::size_t n) { return "t" + std::to_string(n); }

// A bucket over another that reports what reading through it cost: the largest part a part-wise
// read handed over, the bytes handed over that way, and the keys read whole. Without `parts` it
// reads as a host bucket does, whole, through the seam's default.
class ReadRecordingBucket final : public BucketStorage {
 public:
  ReadRecordingBucket(std::shared_ptr<BucketStorage> inner, bool parts)
      : inner_(std::move(inner)), parts_(parts) {}

  Result<std::vector<std::uint8_t>> get(const BucketKey& key) override {
    whole_reads.push_back(key.text());
    return inner_->get(key);
  }
  Status read_parts(const BucketKey& key, std::size_t part_bytes,
                    const ObjectPartConsumer& consume) override {
    if (!parts_) return BucketStorage::read_parts(key, part_bytes, consume);
    return inner_->read_parts(key, part_bytes, [&](std::span<const std::uint8_t> part) {
      largest_part = std::max(largest_part, part.size());
      part_bytes_read += part.size();
      return consume(part);
    });
  }
  Status put(const BucketKey& key, std::span<const std::uint8_t> bytes) override {
    return inner_->put(key, bytes);
  }
  Result<bool> exists(const BucketKey& key) override { return inner_->exists(key); }
  Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) override {
    return inner_->list(prefix);
  }
  Status remove(const BucketKey& key) override { return inner_->remove(key); }
  Result<std::vector<std::uint8_t>> head_get() override { return inner_->head_get(); }
  Result<bool> head_swap(std::optional<std::span<const std::uint8_t>> expected,
                         std::span<const std::uint8_t> replacement) override {
    return inner_->head_swap(expected, replacement);
  }
  Result<std::vector<std::uint8_t>> floor_get() override { return inner_->floor_get(); }
  Result<bool> floor_swap(std::optional<std::span<const std::uint8_t>> expected,
                          std::span<const std::uint8_t> replacement) override {
    return inner_->floor_swap(expected, replacement);
  }
  void close() override { inner_->close(); }
  BucketCounterSnapshot counters() override { return inner_->counters(); }

  std::size_t largest_part = 0;
  std::size_t part_bytes_read = 0;
  std::vector<std::string> whole_reads;

 private:
  std::shared_ptr<BucketStorage> inner_;
  bool parts_;
};

// One bucket per form, built on first use and shared by the tests of that form: a test that
// alters the record puts the original back.
struct LargeBucket {
  TempDirectory directory;
  std::shared_ptr<FilesystemBucketStorage> bucket;
  Digest revision = Digest::of("unset");
  std::vector<std::uint8_t> record;
};

inline std::optional<EncryptionKey> key_of(bool sealed) {
  return sealed ? std::optional<EncryptionKey>(kKey) : std::nullopt;
}

inline const LargeBucket& large_bucket(bool sealed) {
  static std::map<bool, std::unique_ptr<LargeBucket>> buckets;
  std::unique_ptr<LargeBucket>& built = buckets[sealed];
  if (built) return *built;
  built = std::make_unique<LargeBucket>();
  built->bucket = testing::open_bucket(built->directory.path() / "bucket");
  RemoteBucketWriter writer(built->bucket, SqliteEngineProfile::WalExclusiveV1, key_of(sealed));
  std::vector<std::string> ids;
  ids.reserve(kRecipes);
  for (std::size_t n = 0; n < kRecipes; ++n) ids.push_back(transaction(n));
  built->revision =
      writer.upload_revision(std::nullopt, {random_page(1)}, std::move(ids)).revision;
  writer.set_head(built->revision, std::nullopt);
  built->record = built->bucket->get(remote::revision_key(built->revision)).value();
  return *built;
}

// Plain (the parameter false) or sealed under `kKey`.
class LargeRevisionFixture : public ::testing::TestWithParam<bool> {
 protected:
  LargeRevisionFixture()
      : large_(large_bucket(GetParam())),
        bucket_(large_.bucket),
        revision_(large_.revision),
        record_(large_.record) {}

  std::optional<EncryptionKey> key() const { return key_of(GetParam()); }

  RemoteReader reader(std::shared_ptr<BucketStorage> storage = nullptr) {
    return RemoteReader::with_platform_reader(storage ? storage : bucket_,
                                              SqliteEngineProfile::WalExclusiveV1, key(), 4)
        .value();
  }

  // What the reader makes of the record's bytes taken whole.
  Result<SharedRemoteRevision> decoded_whole(const std::vector<std::uint8_t>& bytes) {
    return reader().decode_revision_header(revision_, bytes);
  }

  // The remote recipe digests of the record's every recipe, decoded from the record taken whole.
  std::vector<RemoteRecipeDigest> digests_of_whole_record() {
    const std::optional<EncryptionKey> held = key();
    std::optional<wire::KeyView> view;
    if (held) view = wire::KeyView(*held);
    auto record = wire_records::decode_revision(record_).value();
    const std::vector<Recipe> recipes = wire_records::open_revision_recipes(record, view).value();
    std::vector<RemoteRecipeDigest> digests;
    for (const Recipe& recipe : recipes) {
      digests.push_back(RemoteRecipeDigest{TransactionId::parse(recipe.transaction_id()).value(),
                                           rebase::recipe_digest(recipe).value()});
    }
    return digests;
  }

  // The record with the byte at `at` changed, or only its first `length` bytes.
  std::vector<std::uint8_t> flipped_record(std::size_t at) const {
    std::vector<std::uint8_t> bytes = record_;
    bytes[at] ^= 0x01;
    return bytes;
  }
  std::vector<std::uint8_t> cut_record(std::size_t length) const {
    return std::vector<std::uint8_t>(record_.begin(),
                                     record_.begin() + static_cast<std::ptrdiff_t>(length));
  }

  const LargeBucket& large_;
  const std::shared_ptr<FilesystemBucketStorage>& bucket_;
  const Digest& revision_;
  const std::vector<std::uint8_t>& record_;
};

}  // namespace quillmere::testing
