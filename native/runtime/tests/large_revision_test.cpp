// A revision of 200,000 recipes, as one long load publishes it, in a directory bucket: its bytes
// stay those the record writer has always written; the bucket readers open it as the head and as
// a snapshot without building its recipes, reading it through one bounded buffer, and rebase
// matching reads them from the bucket. Plain and sealed alike; an altered or cut record is refused
// exactly as when it was read whole.
#include <gtest/gtest.h>

#include <algorithm>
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

namespace quillmere::large_revision_test {
namespace {

using testing::outcome;
using testing::random_page;
using testing::RemoteBucketWriter;
using testing::TempDirectory;

constexpr std::size_t kRecipes = 200'000;
// The digest of the record the tree-building writer produced for this revision.
constexpr std::string_view kRevisionDigest =
    "1b4e34d6ef49c0aa691de279f68decb907dc3c23523976e6ec72d6e18dea3992";

const EncryptionKey kKey(std::array<std::uint8_t, 32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                      23, 24, 25, 26, 27, 28, 29, 30, 31, 32});

std::string transaction(std::size_t n) { return "t" + std::to_string(n); }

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

std::optional<EncryptionKey> key_of(bool sealed) {
  return sealed ? std::optional<EncryptionKey>(kKey) : std::nullopt;
}

const LargeBucket& large_bucket(bool sealed) {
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
class LargeRevisionTest : public ::testing::TestWithParam<bool> {
 protected:
  LargeRevisionTest()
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

  const LargeBucket& large_;
  const std::shared_ptr<FilesystemBucketStorage>& bucket_;
  const Digest& revision_;
  const std::vector<std::uint8_t>& record_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, LargeRevisionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

TEST_P(LargeRevisionTest, IsOpenedWithoutItsRecipesAndMatchedFromTheBucket) {
  if (!GetParam()) {
    EXPECT_EQ(revision_.text(), kRevisionDigest);
  }

  RemoteReader at_head = reader();
  auto head = at_head.resolve_head();
  ASSERT_TRUE(head && *head) << (head ? "no head" : head.error().debug_string());
  const SharedRemoteRevision& opened = (*head)->snapshot->revision;
  EXPECT_EQ(opened->digest, revision_);
  EXPECT_TRUE(opened->revision.recipes().is_unread());
  EXPECT_EQ(opened->revision.recipes().is_sealed(), GetParam());
  ASSERT_EQ(opened->revision.transaction_ids().size(), kRecipes);
  EXPECT_EQ(opened->revision.transaction_ids().back(), transaction(kRecipes - 1));

  RemoteReader as_snapshot = reader();
  auto snapshot = as_snapshot.resolve_revision(revision_);
  ASSERT_TRUE(snapshot) << snapshot.error().debug_string();
  EXPECT_TRUE((*snapshot)->revision->revision.recipes().is_unread());
  EXPECT_EQ(*(*snapshot)->piece_digests, *(*head)->snapshot->piece_digests);

  // Matching a local commit against the remote needs every recipe's digest.
  auto matched = rebase_prepare::remote_recipe_digests(at_head, {opened});
  ASSERT_TRUE(matched) << matched.error().debug_string();
  ASSERT_EQ(matched->size(), kRecipes);
  const Recipe last = Recipe::create(transaction(kRecipes - 1),
                                     {Statement{"INSERT INTO t VALUES (1)", {}}})
                          .value();
  EXPECT_EQ(matched->back().transaction_id.text(), transaction(kRecipes - 1));
  EXPECT_EQ(matched->back().recipe_digest, rebase::recipe_digest(last).value());
  // Read a batch at a time, and none kept once matched.
  auto locked = at_head.retained_history().lock();
  ASSERT_TRUE(locked) << locked.error().debug_string();
  EXPECT_TRUE(locked->state().recipes.empty());
}

TEST_P(LargeRevisionTest, AConflictIsMatchedAgainstTheRecipesReadInParts) {
  auto streaming = std::make_shared<ReadRecordingBucket>(bucket_, true);
  RemoteReader remote = reader(streaming);
  auto head = remote.resolve_head();
  ASSERT_TRUE(head && *head) << (head ? "no head" : head.error().debug_string());
  const SharedRemoteRevision opened = (*head)->snapshot->revision;
  streaming->part_bytes_read = 0;
  streaming->largest_part = 0;
  streaming->whole_reads.clear();

  auto matched = rebase_prepare::remote_recipe_digests(remote, {opened});
  ASSERT_EQ(outcome(matched), "ok");
  ASSERT_EQ(matched->size(), kRecipes);
  EXPECT_TRUE(*matched == digests_of_whole_record()) << "the digests the whole record gives";
  const std::string record_key(remote::revision_key(revision_).text());
  EXPECT_EQ(streaming->part_bytes_read, record_.size());
  EXPECT_LE(streaming->largest_part, RemoteReader::kRevisionReadPart);
  EXPECT_EQ(std::ranges::count(streaming->whole_reads, record_key), 0)
      << "the record is never held whole";

  // The local side of a lost publication: a commit the remote already holds with the same recipe
  // is matched and dropped, one of its own queued for replay, and one whose ID the remote used for
  // another recipe refused.
  const auto commit = [](std::uint64_t sequence, const std::string& id, const char* sql) {
    auto recipe = Recipe::create(id, {Statement{sql, {}}}).value();
    return LocalCommit::create(sequence, id, SqliteEngineProfile::WalExclusiveV1, 1, 1,
                               std::move(recipe), {{0, Digest::of(std::string_view("page"))}})
        .value();
  };
  const std::vector<LocalCommit> lost{commit(1, transaction(150'000), "INSERT INTO t VALUES (1)"),
                                      commit(2, "local-1", "INSERT INTO t VALUES (2)")};
  auto classified = rebase::classify_replay_queue(lost, *matched);
  ASSERT_EQ(outcome(classified), "ok");
  EXPECT_EQ(classified->published,
            std::vector<TransactionId>{TransactionId::parse(transaction(150'000)).value()});
  ASSERT_EQ(classified->queue.size(), 1u);
  EXPECT_EQ(classified->queue.front().recipe.transaction_id(), "local-1");
  EXPECT_EQ(classified->queue.front().sequence, 2u);
  const std::vector<LocalCommit> colliding{
      commit(1, transaction(199'999), "INSERT INTO t VALUES (3)")};
  EXPECT_EQ(outcome(rebase::classify_replay_queue(colliding, *matched)),
            "IdentityCollision: identity collision: " + transaction(199'999));
}

TEST_P(LargeRevisionTest, MatchingRefusesAnAlteredRecordAsWhenReadWhole) {
  auto header = reader().resolve_revision_header(revision_);
  ASSERT_EQ(outcome(header), "ok");
  const std::size_t size = record_.size();
  const auto flipped = [&](std::size_t at) {
    std::vector<std::uint8_t> bytes = record_;
    bytes[at] ^= 0x01;
    return bytes;
  };
  const auto cut = [&](std::size_t length) {
    return std::vector<std::uint8_t>(record_.begin(),
                                     record_.begin() + static_cast<std::ptrdiff_t>(length));
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"a byte deep in the recipes flipped", flipped(size / 2)},
      {"a byte at a part's edge flipped", flipped(RemoteReader::kRevisionReadPart)},
      {"last byte flipped", flipped(size - 1)},
      {"cut in the recipes", cut(size / 2)},
      {"emptied", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteBucketWriter(bucket_).replace(remote::revision_key(revision_), c.bytes);
    EXPECT_EQ(outcome(rebase_prepare::remote_recipe_digests(reader(), {*header})),
              "Integrity: content-addressed object digest disagrees with its name");
  }
  RemoteBucketWriter(bucket_).replace(remote::revision_key(revision_), record_);
  EXPECT_EQ(outcome(rebase_prepare::remote_recipe_digests(reader(), {*header})), "ok");
}

TEST_P(LargeRevisionTest, MatchingWithAKeyThatDisagreesIsRefusedAsWhenReadWhole) {
  auto header = reader().resolve_revision_header(revision_);
  ASSERT_EQ(outcome(header), "ok");
  const EncryptionKey other(std::array<std::uint8_t, 32>{9, 9, 9});
  const std::vector<std::optional<EncryptionKey>> keys =
      GetParam() ? std::vector<std::optional<EncryptionKey>>{std::nullopt, other}
                 : std::vector<std::optional<EncryptionKey>>{kKey};
  for (const std::optional<EncryptionKey>& key : keys) {
    SCOPED_TRACE(key ? "another key" : "no key");
    std::optional<wire::KeyView> view;
    if (key) view = wire::KeyView(*key);
    auto whole = wire_records::read_revision_recipes_in_batches(
        record_, (*header)->revision, view, 1024,
        [](std::span<const Recipe>) -> WireResult<void> { return {}; });
    ASSERT_FALSE(whole);
    RemoteReader keyed = RemoteReader::with_platform_reader(
                             bucket_, SqliteEngineProfile::WalExclusiveV1, key, 4)
                             .value();
    EXPECT_EQ(outcome(rebase_prepare::remote_recipe_digests(keyed, {*header})),
              outcome(rebase_prepare::rebase_wire(std::move(whole).error())));

    // The record's own fault comes first.
    std::vector<std::uint8_t> altered = record_;
    altered[altered.size() / 2] ^= 0x01;
    RemoteBucketWriter(bucket_).replace(remote::revision_key(revision_), altered);
    EXPECT_EQ(outcome(rebase_prepare::remote_recipe_digests(keyed, {*header})),
              "Integrity: content-addressed object digest disagrees with its name");
    RemoteBucketWriter(bucket_).replace(remote::revision_key(revision_), record_);
  }
}

// Records stored under their own digest whose recipes disagree with their header, or whose seal
// does not open: matching streams them and refuses each as the whole record's batches do.
TEST_P(LargeRevisionTest, MatchingRefusesRecipesThatDisagreeWithTheirHeaderAsWhenReadWhole) {
  const std::string record(record_.begin(), record_.end());
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string altered = record;
    const std::size_t at = altered.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) altered.replace(at, from.size(), to);
    return altered;
  };
  // The SQL text of the recipe of "t150000" as an integer.
  const auto statement_replaced = [&] {
    std::string altered = record;
    const std::size_t id_at = altered.find(R"("transaction_id":"t150000")");
    const std::string_view sql = R"x("sql":"INSERT INTO t VALUES (1)")x";
    const std::size_t at = altered.rfind(sql, id_at);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) altered.replace(at, sql.size(), R"("sql":7)");
    return altered;
  };
  // One character deep in the sealed list's Base64 changed for another of the alphabet, so the
  // text stays canonical and the ciphertext changes.
  const auto sealed_character_changed = [&](std::size_t from_end) {
    std::string altered = record;
    const std::size_t end = altered.find('"', altered.find(R"("recipes_sealed":")") + 18);
    char& c = altered[end - from_end];
    c = c == 'A' ? 'B' : 'A';
    return altered;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases =
      GetParam()
          ? std::vector<Case>{{"a ciphertext character deep in the list changed",
                               sealed_character_changed(record.size() / 3)},
                              {"a tag character changed", sealed_character_changed(4)}}
          : std::vector<Case>{
                {"a recipe deep in the list under another ID",
                 replaced(R"("transaction_id":"t150000")", R"("transaction_id":"t15000x")")},
                {"a recipe deep in the list with a statement of another shape",
                 statement_replaced()}};
  const std::optional<EncryptionKey> held = key();
  std::optional<wire::KeyView> view;
  if (held) view = wire::KeyView(*held);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    const Digest digest = Digest::of(bytes);
    RemoteBucketWriter(bucket_).replace(remote::revision_key(digest), bytes);
    RemoteReader remote = reader();
    auto header = remote.resolve_revision_header(digest);
    ASSERT_EQ(outcome(header), "ok");
    auto whole = wire_records::read_revision_recipes_in_batches(
        bytes, (*header)->revision, view, 1024,
        [](std::span<const Recipe>) -> WireResult<void> { return {}; });
    ASSERT_FALSE(whole);
    const std::string expected = outcome(rebase_prepare::rebase_wire(std::move(whole).error()));
    EXPECT_EQ(outcome(rebase_prepare::remote_recipe_digests(remote, {*header})), expected);
    ASSERT_TRUE(bucket_->remove(remote::revision_key(digest)));
  }
}

TEST_P(LargeRevisionTest, IsReadThroughOneBoundedBufferAndGivesWhatTheWholeRecordGives) {
  ASSERT_GT(record_.size(), 4 * RemoteReader::kRevisionReadPart);
  auto whole = decoded_whole(record_);
  ASSERT_EQ(outcome(whole), "ok");

  auto streaming = std::make_shared<ReadRecordingBucket>(bucket_, true);
  auto header = reader(streaming).resolve_revision_header(revision_);
  ASSERT_EQ(outcome(header), "ok");
  EXPECT_EQ(**header, **whole);
  EXPECT_EQ(streaming->part_bytes_read, record_.size());
  EXPECT_LE(streaming->largest_part, RemoteReader::kRevisionReadPart);
  EXPECT_TRUE(streaming->whole_reads.empty()) << "the record is never held whole";

  // The snapshot open first finds the revision in the retained history, whose walk reads it the
  // same way.
  auto walking = std::make_shared<ReadRecordingBucket>(bucket_, true);
  auto retained = reader(walking).retained_revision(revision_);
  ASSERT_EQ(outcome(retained), "ok");
  EXPECT_EQ(**retained, **whole);
  EXPECT_LE(walking->largest_part, RemoteReader::kRevisionReadPart);
  const std::string record_key(remote::revision_key(revision_).text());
  EXPECT_EQ(std::ranges::count(walking->whole_reads, record_key), 0);

  // A host bucket, which reads only whole objects, gives the same through the seam's default.
  auto host = std::make_shared<ReadRecordingBucket>(bucket_, false);
  auto from_host = reader(host).resolve_revision_header(revision_);
  ASSERT_EQ(outcome(from_host), "ok");
  EXPECT_EQ(**from_host, **whole);
  EXPECT_EQ(host->whole_reads, std::vector<std::string>{record_key});
}

TEST_P(LargeRevisionTest, AnAlteredOrCutRecordIsRefusedAsWhenReadWhole) {
  const std::size_t size = record_.size();
  const auto flipped = [&](std::size_t at) {
    std::vector<std::uint8_t> bytes = record_;
    bytes[at] ^= 0x01;
    return bytes;
  };
  const auto cut = [&](std::size_t length) {
    return std::vector<std::uint8_t>(record_.begin(),
                                     record_.begin() + static_cast<std::ptrdiff_t>(length));
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"first byte flipped", flipped(0)},
      {"a header byte flipped", flipped(20)},
      {"a byte deep in the recipes flipped", flipped(size / 2)},
      {"a byte at a part's edge flipped", flipped(RemoteReader::kRevisionReadPart)},
      {"last byte flipped", flipped(size - 1)},
      {"cut by one byte", cut(size - 1)},
      {"cut in the recipes", cut(size / 2)},
      {"cut at a part's edge", cut(RemoteReader::kRevisionReadPart)},
      {"emptied", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteBucketWriter(bucket_).replace(remote::revision_key(revision_), c.bytes);
    const std::string expected = outcome(decoded_whole(c.bytes));
    EXPECT_EQ(expected, "Integrity: content-addressed object digest disagrees with its name");
    EXPECT_EQ(outcome(reader().resolve_revision_header(revision_)), expected);
    EXPECT_EQ(outcome(reader().resolve_revision(revision_)), expected);
  }
  RemoteBucketWriter(bucket_).replace(remote::revision_key(revision_), record_);
  EXPECT_EQ(outcome(reader().resolve_revision_header(revision_)), "ok");
}

}  // namespace
}  // namespace quillmere::large_revision_test
