// A revision of 200,000 recipes in a directory bucket: its bytes stay those the record writer has
// always written; the bucket readers open it as the head and as a snapshot without building its
// recipes, reading it through one bounded buffer. Plain and sealed alike; an altered or cut record
// is refused exactly as when it was read whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "large_revision_fixture.hpp"

namespace quillmere::large_revision_test {
namespace {

using testing::kRecipes;
using testing::kRevisionDigest;
using testing::outcome;
using testing::ReadRecordingBucket;
using testing::RemoteBucketWriter;
using testing::transaction;

class LargeRevisionTest : public testing::LargeRevisionFixture {};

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
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"first byte flipped", flipped_record(0)},
      {"a header byte flipped", flipped_record(20)},
      {"a byte deep in the recipes flipped", flipped_record(size / 2)},
      {"a byte at a part's edge flipped", flipped_record(RemoteReader::kRevisionReadPart)},
      {"last byte flipped", flipped_record(size - 1)},
      {"cut by one byte", cut_record(size - 1)},
      {"cut in the recipes", cut_record(size / 2)},
      {"cut at a part's edge", cut_record(RemoteReader::kRevisionReadPart)},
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

// Altered records put under their own names, so that the digest holds and the fault is the
// record's form: each deep in the recipes, past the first parts, where the reader skims while the
// digest is computed beside it. The reader names each fault as the whole record's decoder does.
TEST_P(LargeRevisionTest, AnAlteredRecordUnderItsOwnNameIsRefusedAsWhenReadWhole) {
  // A position inside a string at or after `from`: the SQL of a plain recipe, the sealed list's
  // Base64 text.
  const auto inside_a_string = [&](std::size_t from) {
    if (GetParam()) return from;
    const std::string_view text(reinterpret_cast<const char*>(record_.data()), record_.size());
    const std::size_t at = text.find("INSERT INTO", from);
    EXPECT_NE(at, std::string_view::npos);
    return at + 3;
  };
  const auto inserted = [&](std::size_t at, std::string_view bytes) {
    std::vector<std::uint8_t> altered = record_;
    altered.insert(altered.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    return altered;
  };
  const std::size_t deep = inside_a_string(record_.size() / 2);
  const std::size_t second_part = inside_a_string(RemoteReader::kRevisionReadPart + 5);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* result;  // none: only that it is refused as the whole bytes are
  } cases[] = {
      {"an escaped slash deep in the recipes", inserted(deep, "\\/"),
       "Integrity: wire JSON is not canonical"},
      {"an escaped slash in the second part", inserted(second_part, "\\/"),
       "Integrity: wire JSON is not canonical"},
      {"a quote escaped as a code point", inserted(deep, "\\u0022"),
       "Integrity: wire JSON is not canonical"},
      {"a raw line feed", inserted(deep, "\n"), nullptr},
      {"a raw control character a few bytes further", inserted(deep + 7 - deep % 8, "\x01"),
       nullptr},
      {"a byte that is not UTF-8", inserted(deep, "\xff"), nullptr},
      {"a stray quote", inserted(deep, "\""), nullptr},
      {"cut in the recipes", cut_record(deep), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Digest named = Digest::of(c.bytes);
    RemoteBucketWriter(bucket_).replace(remote::revision_key(named), c.bytes);
    const std::string whole = outcome(reader().decode_revision_header(named, c.bytes));
    EXPECT_NE(whole, "ok");
    if (c.result != nullptr) {
      EXPECT_EQ(whole, c.result);
    }
    EXPECT_EQ(outcome(reader().resolve_revision_header(named)), whole);
  }
}

}  // namespace
}  // namespace quillmere::large_revision_test
