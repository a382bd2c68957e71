// Rebase matching against a revision of 200,000 recipes: the recipes are read from the bucket as
// the record passes, a batch at a time, and give the digests the whole record gives; an altered
// record, recipes that disagree with their header and a key that disagrees are refused exactly as
// when the record was read whole. Plain and sealed alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "large_revision_fixture.hpp"

namespace quillmere::large_revision_matching_test {
namespace {

using testing::kKey;
using testing::kRecipes;
using testing::outcome;
using testing::ReadRecordingBucket;
using testing::RemoteBucketWriter;
using testing::transaction;

class LargeRevisionMatchingTest : public testing::LargeRevisionFixture {};

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, LargeRevisionMatchingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sealed" : "Plain"; });

TEST_P(LargeRevisionMatchingTest, AConflictIsMatchedAgainstTheRecipesReadInParts) {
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

TEST_P(LargeRevisionMatchingTest, MatchingRefusesAnAlteredRecordAsWhenReadWhole) {
  auto header = reader().resolve_revision_header(revision_);
  ASSERT_EQ(outcome(header), "ok");
  const std::size_t size = record_.size();
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"a byte deep in the recipes flipped", flipped_record(size / 2)},
      {"a byte at a part's edge flipped", flipped_record(RemoteReader::kRevisionReadPart)},
      {"last byte flipped", flipped_record(size - 1)},
      {"cut in the recipes", cut_record(size / 2)},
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

TEST_P(LargeRevisionMatchingTest, MatchingWithAKeyThatDisagreesIsRefusedAsWhenReadWhole) {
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
TEST_P(LargeRevisionMatchingTest, MatchingRefusesRecipesThatDisagreeWithTheirHeaderAsWhenReadWhole) {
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

}  // namespace
}  // namespace quillmere::large_revision_matching_test
