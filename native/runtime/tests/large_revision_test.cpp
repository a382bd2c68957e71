// A revision of 200,000 recipes, as one long load publishes it, in a directory bucket: its bytes
// stay those the record writer has always written; the bucket readers open it as the head and as
// a snapshot without building its recipes, and rebase matching reads them from the bucket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "rebase.hpp"
#include "rebase_prepare.hpp"
#include "remote_bucket_writer.hpp"
#include "remote_reader.hpp"
#include "temp_directory.hpp"

namespace quillmere::large_revision_test {
namespace {

using testing::random_page;
using testing::RemoteBucketWriter;
using testing::TempDirectory;

constexpr std::size_t kRecipes = 200'000;
// The digest of the record the tree-building writer produced for this revision.
constexpr std::string_view kRevisionDigest =
    "1b4e34d6ef49c0aa691de279f68decb907dc3c23523976e6ec72d6e18dea3992";

std::string transaction(std::size_t n) { return "t" + std::to_string(n); }

class LargeRevisionTest : public ::testing::Test {
 protected:
  LargeRevisionTest() : bucket_(testing::open_bucket(directory_.path() / "bucket")) {
    RemoteBucketWriter writer(bucket_);
    std::vector<std::string> ids;
    ids.reserve(kRecipes);
    for (std::size_t n = 0; n < kRecipes; ++n) ids.push_back(transaction(n));
    revision_ = writer.upload_revision(std::nullopt, {random_page(1)}, std::move(ids)).revision;
    writer.set_head(revision_, std::nullopt);
  }

  RemoteReader reader() {
    return RemoteReader::with_platform_reader(bucket_, SqliteEngineProfile::WalExclusiveV1,
                                              std::nullopt, 4)
        .value();
  }

  TempDirectory directory_;
  std::shared_ptr<FilesystemBucketStorage> bucket_;
  Digest revision_ = Digest::of("unset");
};

TEST_F(LargeRevisionTest, IsOpenedWithoutItsRecipesAndMatchedFromTheBucket) {
  EXPECT_EQ(revision_.text(), kRevisionDigest);

  RemoteReader at_head = reader();
  auto head = at_head.resolve_head();
  ASSERT_TRUE(head && *head) << (head ? "no head" : head.error().debug_string());
  const SharedRemoteRevision& opened = (*head)->snapshot->revision;
  EXPECT_EQ(opened->digest, revision_);
  EXPECT_TRUE(opened->revision.recipes().is_unread());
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

}  // namespace
}  // namespace quillmere::large_revision_test
