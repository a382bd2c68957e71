/*
 * Exercises how a remote reader pins a published revision, turns index and digest pairs into
 * prepared reads, and fetches the pieces singly, in batches or through a read service. Writers put
 * objects straight into a filesystem bucket, while the readers reach that same bucket through a
 * scripted wrapper that counts operations and can be told to fail. Most checks compare the text
 * from outcome, which is "ok" or an error kind followed by its message, so the wording of errors
 * is part of what is tested. Where cost matters, a count is taken or cleared after pinning, so
 * that it covers only the step under test.
 */
#include "remote_pieces.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "downloads.hpp"
#include "record_fixtures.hpp"
#include "remote_bucket_writer.hpp"
#include "remote_reader.hpp"
#include "scripted_bucket_storage.hpp"

namespace quillmere::remote_pieces_test {
namespace {

using quillmere::testing::BucketCosts;
using quillmere::testing::Bytes;
using quillmere::testing::outcome;
using quillmere::testing::random_page;
using quillmere::testing::RemoteBucketWriter;
using quillmere::testing::ScriptedBucketStorage;
using quillmere::testing::TempDirectory;
using record_fixtures::digest_of_char;
using Operation = ScriptedBucketStorage::Operation;
using Reads = BucketCosts::Reads;

const EncryptionKey kKey(std::array<std::uint8_t, 32>{7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7,
                                                      1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1,
                                                      7, 1, 7, 1, 7, 1, 7, 1, 7, 1});

class RemotePiecesTest : public ::testing::Test {
 public:
  RemotePiecesTest()
      : bucket_(quillmere::testing::open_bucket(directory_.path() / "bucket")),
        scripted_(std::make_shared<ScriptedBucketStorage>(bucket_)),
        writer_(bucket_),
        costs_(*bucket_) {}

  // Builds a separate reader on each call, so one test can compare readers with and without a key,
  // or one that has already pinned a revision with one that has not.
  RemoteReader reader(std::optional<EncryptionKey> key = std::nullopt) {
    return RemoteReader::with_platform_reader(scripted_, SqliteEngineProfile::WalExclusiveV1, key,
                                              4)
        .value();
  }

  // Must stay the first member: bucket_ opens a path inside it, and members are initialised in
  // declaration order and destroyed in reverse. The same rule keeps bucket_ ahead of the three
  // members built from it.
  TempDirectory directory_;
  std::shared_ptr<FilesystemBucketStorage> bucket_;
  std::shared_ptr<ScriptedBucketStorage> scripted_;
  RemoteBucketWriter writer_;
  BucketCosts costs_;
};

TEST_F(RemotePiecesTest, PreparationChecksIndexAndDigestAgainstThePin) {
  const Digest revision = writer_.publish({random_page(1), random_page(2), random_page(3)});
  RemoteReader remote = reader();
  auto pinned = remote.pin_revision_read(revision);
  ASSERT_EQ(outcome(pinned), "ok");
  ASSERT_EQ(pinned->piece_digests()->size(), 3u);
  const std::vector<Digest>& pages = *pinned->piece_digests();
  // Discards the reads made by publishing and pinning, so the count at the end belongs to
  // preparation alone.
  costs_.take();

  // Three pages make 0 to 2 the valid indexes. Index 3 is the first one past the end and
  // UINT64_MAX the extreme. The last case has a valid index but the digest of page 1, so only the
  // digest comparison can refuse it.
  const struct {
    std::uint64_t index;
    Digest digest;
    std::string result;
  } cases[] = {
      {2, pages[2], "ok"},
      {0, pages[0], "ok"},
      {3, pages[2], "ContractViolation: piece index is outside the pinned revision"},
      {UINT64_MAX, pages[0], "ContractViolation: piece index is outside the pinned revision"},
      {0, pages[1], "ContractViolation: piece digest disagrees with the pinned revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto read = pinned->prepare_piece_read(c.index, c.digest);
    EXPECT_EQ(outcome(read), c.result);
    if (read) {
      EXPECT_EQ(read->key, remote::piece_key(c.digest));
      EXPECT_EQ(read->revision, revision);
      EXPECT_EQ(read->index, c.index);
    }
  }
  // The list form stops at the first refusal.
  const std::vector<PieceRequest> requests = {{1, pages[1]}, {5, pages[0]}, {0, pages[1]}};
  // Entry 0 is valid, entry 1 asks for index 5 of three pages, and entry 2 pairs index 0 with the
  // wrong digest. Getting the index message shows that entry 1 decided the result.
  EXPECT_EQ(outcome(pinned->prepare_piece_reads(requests)),
            "ContractViolation: piece index is outside the pinned revision");
  auto prepared = pinned->prepare_piece_reads(std::span(requests).first(1));
  ASSERT_EQ(outcome(prepared), "ok");
  EXPECT_EQ(prepared->size(), 1u);
  EXPECT_EQ(costs_.take(), (Reads{0, 0})) << "preparing reads nothing";
}

TEST_F(RemotePiecesTest, PiecesFetchSinglyAndInBatchesReadingEachDistinctPieceOnce) {
  const Digest revision = writer_.publish({random_page(1), random_page(2), random_page(3)});
  RemoteReader remote = reader();
  const PinnedRevisionRead pinned = remote.pin_revision_read(revision).value();
  const std::vector<Digest>& pages = *pinned.piece_digests();
  costs_.take();

  auto single = remote.fetch_piece(revision, 1, pages[1]);
  ASSERT_EQ(outcome(single), "ok");
  // Indexes start at 0 and the page arguments at 1, so index 1 holds random_page(2).
  EXPECT_EQ(*single, random_page(2));
  EXPECT_EQ(costs_.take(), (Reads{1, 0})) << "the pin is served from the snapshot queue";

  // Index 2 is requested twice. The batch must return three pages in request order, 3, 1, 3, yet
  // cost two piece reads, because the repeated piece is read once and its content used for both
  // positions.
  const std::vector<PieceRequest> requests = {{2, pages[2]}, {0, pages[0]}, {2, pages[2]}};
  const std::vector<PreparedPieceRead> reads = pinned.prepare_piece_reads(requests).value();
  auto batch = remote.fetch_prepared_pieces(reads);
  ASSERT_EQ(outcome(batch), "ok");
  EXPECT_EQ(*batch, (std::vector<Bytes>{random_page(3), random_page(1), random_page(3)}));
  EXPECT_EQ(costs_.take(), (Reads{2, 0}));

  // The same prepared reads, repeat included, go through a service handed to the callback and must
  // give the same pages as the direct batch.
  PlatformImmutableReadServiceRunner runner(4);
  auto through_service = runner.run_for<std::vector<Bytes>>(
      *scripted_, 8,
      [&](ImmutableReadService& service) { return remote.fetch_prepared_pieces_with_service(reads, service); });
  ASSERT_EQ(outcome(through_service), "ok");
  EXPECT_EQ(*through_service, *batch);

  // Earlier fetches have already raised this counter, so the check compares before and after
  // instead of expecting zero.
  const std::size_t gets = scripted_->calls(Operation::Get);
  EXPECT_EQ(outcome(remote.fetch_prepared_pieces({})), "ok");
  EXPECT_TRUE(remote.fetch_prepared_pieces({}).value().empty());
  EXPECT_EQ(scripted_->calls(Operation::Get), gets) << "an empty batch reads nothing";
}

TEST_F(RemotePiecesTest, ABatchOfTwoPinnedRevisionsIsRefusedBeforeAnyRead) {
  const Digest first = writer_.publish({random_page(1)});
  const Digest second = writer_.publish({random_page(2)});
  RemoteReader remote = reader();
  const PinnedRevisionRead a = remote.pin_revision_read(first).value();
  const PinnedRevisionRead b = remote.pin_revision_read(second).value();
  const std::vector<PreparedPieceRead> reads = {
      a.prepare_piece_read(0, (*a.piece_digests())[0]).value(),
      b.prepare_piece_read(0, (*b.piece_digests())[0]).value()};
  // Taken after both pins, so their reads don't count. The final comparison covers both refused
  // calls, direct and through a service.
  const std::size_t gets = scripted_->calls(Operation::Get);
  const std::string refused =
      "ContractViolation: one immutable batch must use one pinned revision";
  EXPECT_EQ(outcome(remote.fetch_prepared_pieces(reads)), refused);
  SerialReadService service(*scripted_, 8);
  EXPECT_EQ(outcome(remote.fetch_prepared_pieces_with_service(reads, service)), refused);
  EXPECT_EQ(scripted_->calls(Operation::Get), gets);
}

TEST_F(RemotePiecesTest, StoredFormsAreOpenedOnlyWithTheRightKeyAndDigest) {
  const Bytes content = random_page(11);
  const Digest digest = Digest::of(content);
  const Bytes plain = wire::encode_plain_piece(content).value();
  const Bytes sealed = wire::encode_sealed_piece(wire::KeyView(kKey), content).value();
  // A well-formed plain envelope around a different page: it decodes without trouble, so only the
  // digest of the content can expose it.
  const Bytes other_page = wire::encode_plain_piece(random_page(12)).value();
  EncryptionKey other_key = kKey;
  // Byte 3 of kKey is 1 and becomes 0, so the two keys differ in a single bit.
  other_key[3] ^= 1;
  const struct {
    const char* name;
    Bytes stored;
    std::optional<EncryptionKey> key;
    std::string result;
  } cases[] = {
      {"plain, no key", plain, std::nullopt, "ok"},
      {"sealed, its key", sealed, kKey, "ok"},
      {"sealed, no key", sealed, std::nullopt, "KeyRequired: piece encryption key is required"},
      {"sealed, another key", sealed, other_key,
       "WrongKeyOrCorrupt: piece nonce or key is incorrect"},
      {"plain, a key", plain, kKey,
       "WrongKeyOrCorrupt: configured encryption key disagrees with plaintext piece"},
      {"another page's piece", other_page, std::nullopt,
       "WrongKeyOrCorrupt: piece plaintext digest is incorrect"},
      {"envelope of another version", Bytes{9, 1, 0}, std::nullopt,
       "FormatVersionUnsupported: unsupported wire format version: 9"},
      {"empty object", Bytes{}, std::nullopt, "Integrity: invalid piece envelope: missing version"},
  };
  // The key comes from the digest of the plaintext, so plain, sealed and damaged forms can all be
  // stored in turn under one key.
  const BucketKey key = remote::piece_key(digest);
  // Built by hand, with a revision digest that was never published. The fetch can still succeed
  // because this function works from the bucket, the key and the prepared read, without pinning a
  // revision.
  const PreparedPieceRead read{key, digest_of_char('a'), digest, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)bucket_->remove(key);
    // The remove before this clears the previous case's object. On the first pass there is nothing
    // to remove, which is why its result is ignored.
    ASSERT_TRUE(bucket_->put(key, c.stored));
    auto fetched = fetch_prepared_piece(*bucket_, c.key, read);
    EXPECT_EQ(outcome(fetched), c.result);
    if (fetched) {
      EXPECT_EQ(*fetched, content);
    }
  }
  (void)bucket_->remove(key);
  // At this level an absent object is reported as plain Missing. Deciding between lost data and
  // retired history is left to the reader, as the missing-piece test shows.
  EXPECT_EQ(fetch_prepared_piece(*bucket_, std::nullopt, read).error().kind(), ErrorKind::Missing);
}

TEST_F(RemotePiecesTest, SealedBucketsNeedTheReadersKeyForPiecesToo) {
  // A second writer on the same bucket, this one given a key.
  RemoteBucketWriter sealed(bucket_, SqliteEngineProfile::WalExclusiveV1, kKey);
  const auto uploaded = sealed.upload_revision(std::nullopt, {random_page(21), random_page(22)}, {"s"});
  sealed.set_head(uploaded.revision, std::nullopt);
  RemoteReader keyed = reader(kKey);
  auto pages = keyed.fetch_piece(uploaded.revision, 1, uploaded.piece_digests[1]);
  ASSERT_EQ(outcome(pages), "ok");
  EXPECT_EQ(*pages, random_page(22));
  // Without the key, the revision itself is refused before any piece is read.
  RemoteReader keyless = reader();
  EXPECT_EQ(outcome(keyless.fetch_piece(uploaded.revision, 1, uploaded.piece_digests[1])),
            "KeyRequired: piece encryption key is required");
}

TEST_F(RemotePiecesTest, MissingPiecesAreClassifiedByTheRetainedHistory) {
  const Digest old = writer_.publish({random_page(1), random_page(2)});
  const Digest newer = writer_.publish({random_page(3)});
  RemoteReader remote = reader();
  // Pinning and preparing come before the removals, because the digests and the piece key are
  // taken from the revision while it is still readable.
  const PinnedRevisionRead pinned = remote.pin_revision_read(old).value();
  const PreparedPieceRead read = pinned.prepare_piece_read(1, (*pinned.piece_digests())[1]).value();
  writer_.remove(read.key);

  // Only the piece is gone and the revision is still retained, so its absence counts as damage,
  // whichever of the three fetch paths finds it.
  const std::string lost = "Integrity: retained revision piece is missing";
  EXPECT_EQ(outcome(remote.fetch_piece(old, 1, read.digest)), lost);
  EXPECT_EQ(outcome(remote.fetch_prepared_pieces(std::vector{read})), lost);
  SerialReadService service(*scripted_, 8);
  EXPECT_EQ(outcome(remote.fetch_prepared_pieces_with_service(std::vector{read}, service)), lost);

  // The floor passes the revision: the same fetches report retired history.
  writer_.set_floor(newer);
  const std::string retired = "HistoryRetired: revision is outside retained history: " +
                              old.to_string();
  EXPECT_EQ(outcome(remote.fetch_piece(old, 1, read.digest)), retired);
  EXPECT_EQ(outcome(remote.fetch_prepared_pieces(std::vector{read})), retired);
  // Its metadata collected too: the pin itself reports retired history.
  writer_.remove(remote::revision_key(old));
  // A new reader has pinned nothing yet, so it has to look for the revision in the bucket, where
  // the metadata no longer exists.
  RemoteReader fresh = reader();
  EXPECT_EQ(outcome(fresh.pin_revision_read(old)), retired);
  // Uses index 0, whose piece this test never removed, so the error comes from the revision and
  // not from a missing piece.
  EXPECT_EQ(outcome(fresh.fetch_piece(old, 0, (*pinned.piece_digests())[0])), retired);

  // Only a Missing error may be classified; another kind, such as StorageUnavailable, is answered
  // with a contract violation. With the floor already past the revision, Missing becomes retired
  // history.
  const struct {
    QuillmereRuntimeError failure;
    std::string result;
  } classifications[] = {
      {{ErrorKind::StorageUnavailable, "bucket offline"},
       "ContractViolation: missing-piece classification requires a Missing error"},
      {{ErrorKind::Missing, "gone"}, retired},
  };
  for (const auto& c : classifications) {
    SCOPED_TRACE(c.failure.message());
    // The classified error is returned as a value, not thrown, so it can be inspected directly.
    const QuillmereRuntimeError raised = remote.raise_missing_piece(read, c.failure);
    EXPECT_EQ(outcome(raised), c.result);
    EXPECT_EQ(raised.detail(), ErrorDetail(NoDetail{}));
  }
}

TEST_F(RemotePiecesTest, AFailingBatchReturnsTheFirstFailureInListOrder) {
  const Digest revision = writer_.publish({random_page(1), random_page(2), random_page(3)});
  RemoteReader remote = reader();
  const PinnedRevisionRead pinned = remote.pin_revision_read(revision).value();
  const auto& pages = *pinned.piece_digests();
  const std::vector<PieceRequest> requests = {{0, pages[0]}, {1, pages[1]}, {2, pages[2]}};
  const std::vector<PreparedPieceRead> reads = pinned.prepare_piece_reads(requests).value();
  // Page 1 damaged, page 2 unreadable: the read failure comes first, then the codec's.
  writer_.replace(reads[1].key, wire::encode_plain_piece(random_page(9)).value());
  // The failure is tied to the key of index 2 alone, so the other two pieces are still read
  // normally. The replaced piece at index 1 is a valid envelope holding random_page(9), which
  // fails only once its digest is checked.
  scripted_->on_key(Operation::Get, reads[2].key.text(),
                    ScriptedBucketStorage::Fail{{ErrorKind::StorageUnavailable, "bucket offline"}});
  // Entry 2 decides the result although entry 1 stands before it in the list: a failed read
  // outranks a piece that was read but does not match its digest.
  EXPECT_EQ(outcome(remote.fetch_prepared_pieces(reads)), "StorageUnavailable: bucket offline");
  // Dropping entry 2 leaves the damaged piece as the only failure. Entry 0 is intact, yet the
  // batch returns the error and no partial result.
  auto damaged = remote.fetch_prepared_pieces(std::span(reads).first(2));
  EXPECT_EQ(outcome(damaged), "WrongKeyOrCorrupt: piece plaintext digest is incorrect");
}

}  // namespace
}  // namespace quillmere::remote_pieces_test
