/*
 * Checks how a reader turns bucket keys and the head cell into verified snapshots, and what it
 * answers when that cannot be done. The batch reader and the key adapter are tried on their own
 * first; the later tests use a fixture in which a writer fills a directory bucket and the reader
 * usually sees it through a scripted wrapper. The wrapper counts calls and injects failures or
 * cell moves, while a cost counter on the underlying bucket tells object reads from cell reads.
 * Most expectations compare outcome text, so both the error kind and its wording are fixed here.
 */
#include "remote_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "record_fixtures.hpp"
#include "remote_bucket_writer.hpp"
#include "scripted_bucket_storage.hpp"

namespace quillmere::remote_reader_test {
namespace {

using quillmere::testing::BucketCosts;
using quillmere::testing::Bytes;
using quillmere::testing::bytes;
using quillmere::testing::outcome;
using quillmere::testing::random_page;
using quillmere::testing::RecordingBatchReader;
using quillmere::testing::RemoteBucketWriter;
using quillmere::testing::ScriptedBucketStorage;
using quillmere::testing::TempDirectory;
using record_fixtures::digest_of_char;
using Operation = ScriptedBucketStorage::Operation;
using Reads = BucketCosts::Reads;

// Seals one writer's revisions in the header checks. The wrong key used there is a copy of this
// one with the bits of its first byte flipped.
const EncryptionKey kKey(std::array<std::uint8_t, 32>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9,
                                                      8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8,
                                                      7, 6, 5, 4, 3, 2, 1, 0, 9, 8});

// ---- Batch reads -------------------------------------------------------------------------------

TEST(PlatformImmutableBatchReaderTest, ConcurrencyMustBeBetweenOneAnd256) {
  TempDirectory directory;
  std::shared_ptr<BucketStorage> bucket = quillmere::testing::open_bucket(directory.path());
  const std::string refused =
      "ContractViolation: immutable read concurrency must be between 1 and 256";
  // Both ends of the range from either side: 0 and 257 are refused, 1 and 256 are accepted.
  const struct {
    std::size_t concurrency;
    std::string result;
  } cases[] = {{0, refused}, {1, "ok"}, {256, "ok"}, {257, refused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency);
    EXPECT_EQ(outcome(PlatformImmutableBatchReader::create(c.concurrency)), c.result);
    // Building a whole reader has to pass on the batch reader's refusal with its kind and words
    // intact.
    EXPECT_EQ(outcome(RemoteReader::with_platform_reader(
                  bucket, SqliteEngineProfile::WalExclusiveV1, std::nullopt, c.concurrency)),
              c.result);
  }
}

TEST(PlatformImmutableBatchReaderTest, ReadsEachDistinctKeyOnceAndAnswersEveryPosition) {
  TempDirectory directory;
  auto scripted =
      std::make_shared<ScriptedBucketStorage>(quillmere::testing::open_bucket(directory.path()));
  const BucketKey a = remote::chunk_key(digest_of_char('a'));
  const BucketKey b = remote::chunk_key(digest_of_char('b'));
  // These bytes do not hash to the name they are stored under, and the batch reader still returns
  // them. Checking content against its digest is the caller's work, so raw batch results must not
  // be taken as verified.
  ASSERT_TRUE(scripted->put(a, bytes("first")));
  ASSERT_TRUE(scripted->put(b, bytes("second")));
  auto reader = PlatformImmutableBatchReader::create(8).value();

  // Positions 0 and 2 ask for the same key: two reads have to fill three answers, in the order of
  // the request.
  const std::vector<BucketKey> keys = {a, b, a};
  auto values = reader->read(*scripted, keys);
  ASSERT_EQ(outcome(values), "ok");
  EXPECT_EQ(*values, (std::vector<Bytes>{bytes("first"), bytes("second"), bytes("first")}));
  // With up to eight reads at once the order of the gets is not fixed, so they are sorted before
  // the comparison.
  std::vector<std::string> gets = scripted->gets();
  std::sort(gets.begin(), gets.end());
  EXPECT_EQ(gets, (std::vector<std::string>{a.text(), b.text()}));

  // One absent key fails the whole batch. The value of the key that was found is not handed back
  // as a partial result.
  const std::vector<BucketKey> with_missing = {a, remote::chunk_key(digest_of_char('c'))};
  auto missing = reader->read(*scripted, with_missing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Missing);

  // The failure of one key becomes the result of the batch, with the storage's own kind and
  // message.
  scripted->on_key(Operation::Get, b.text(),
                   ScriptedBucketStorage::Fail{{ErrorKind::StorageUnavailable, "bucket offline"}});
  EXPECT_EQ(outcome(reader->read(*scripted, keys)), "StorageUnavailable: bucket offline");
}

// The adapter takes plain text where the storage takes a checked key, so it must refuse whatever
// could not be such a key.
TEST(BucketStorageReadAdapterTest, RefusesKeyTextsThatAreNoBucketKeysWithoutCallingTheStorage) {
  TempDirectory directory;
  ScriptedBucketStorage scripted(quillmere::testing::open_bucket(directory.path()));
  BucketStorageReadAdapter adapter(scripted);
  // Parent steps inside and in front, a leading slash, an empty segment, an empty text and a dot
  // segment.
  for (const char* text : {"a/../b", "/a", "a//b", "", "a/./b", "../a"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(adapter.get(text)),
              "InternalFailure: bucket key is not a portable relative name");
  }
  // A count of zero shows that the texts were refused before the storage was asked.
  EXPECT_EQ(scripted.calls(Operation::Get), 0u);
  // The counterpart: a well-formed text reaches the storage, which reports the object as missing,
  // and the counter moves to 1. Without it the zero above could come from a counter that does not
  // count.
  EXPECT_EQ(adapter.get("chunks/x").error().kind(), ErrorKind::Missing);
  EXPECT_EQ(scripted.calls(Operation::Get), 1u);
}

// ---- Resolution --------------------------------------------------------------------------------

class RemoteReaderTest : public ::testing::Test {
 public:
  // The writer works on the directory bucket itself, so its traffic does not shift the call
  // numbers that scripts on the wrapper refer to. The cost counter sits on that same bucket, which
  // is why tests empty it with take() after their setup.
  RemoteReaderTest()
      : bucket_(quillmere::testing::open_bucket(directory_.path() / "bucket")),
        scripted_(std::make_shared<ScriptedBucketStorage>(bucket_)),
        writer_(bucket_),
        costs_(*bucket_) {}

  // Starts with an empty snapshot queue and no retained history, so a first resolution pays its
  // full read cost.
  RemoteReader reader(std::optional<EncryptionKey> key = std::nullopt,
                      SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1) {
    return RemoteReader::with_platform_reader(scripted_, profile, key, 4).value();
  }

  // Declaration order matters: the bucket is opened inside the directory, and the wrapper, the
  // writer and the counter are built from the bucket. The members are public because setup
  // callbacks reach them through a reference to the fixture.
  TempDirectory directory_;
  std::shared_ptr<FilesystemBucketStorage> bucket_;
  std::shared_ptr<ScriptedBucketStorage> scripted_;
  RemoteBucketWriter writer_;
  BucketCosts costs_;
};

// An absent head is a successful answer holding nothing, not an error, and the reader does not go
// on to read objects.
TEST_F(RemoteReaderTest, ABucketWithoutAHeadResolvesToNothingAfterOneCellRead) {
  RemoteReader remote = reader();
  costs_.take();
  auto head = remote.resolve_head();
  ASSERT_EQ(outcome(head), "ok");
  EXPECT_FALSE(head->has_value());
  EXPECT_EQ(costs_.take().objects, 0u);
  EXPECT_EQ(scripted_->calls(Operation::HeadGet), 1u);
  EXPECT_EQ(scripted_->calls(Operation::Get), 0u);
}

TEST_F(RemoteReaderTest, TheHeadResolvesToItsVerifiedSnapshot) {
  writer_.publish({random_page(1)});
  auto uploaded = writer_.upload_revision(writer_.chain().back(), {random_page(2), random_page(3), random_page(2)},
                                          {"t9"});
  // Uploading a revision leaves the head where it was; this call makes the head name it. The
  // returned cell bytes let the test check that the reader hands back the raw cell as well as the
  // decoded head.
  const Bytes head_bytes = writer_.set_head(uploaded.revision, std::nullopt, 4);
  RemoteReader remote = reader();
  costs_.take();

  auto head = remote.resolve_head();
  ASSERT_EQ(outcome(head), "ok");
  ASSERT_TRUE(head->has_value());
  EXPECT_EQ((*head)->head_bytes, head_bytes);
  EXPECT_EQ((*head)->head.epoch, 4u);
  EXPECT_EQ((*head)->snapshot->revision->digest, uploaded.revision);
  // The snapshot keeps the record's fields; its recipes stay in the bucket until rebase needs them.
  EXPECT_EQ((*head)->snapshot->revision->revision, uploaded.record.without_recipes());
  EXPECT_TRUE((*head)->snapshot->revision->revision.recipes().is_unread());
  EXPECT_EQ(*(*head)->snapshot->piece_digests, uploaded.piece_digests);
  // The head cell, then revision, manifest and one chunk; neither floor nor proof.
  EXPECT_EQ(costs_.take(), (Reads{3, 1}));
}

// The queue holds two snapshots, the least recently used first. Resolving r1 again moves it to the
// back, giving r2, r1. Reading r3 then pushes out r2, so the last step pays three object reads for
// r2 and pushes out r1.
TEST_F(RemoteReaderTest, TheTwoMostRecentSnapshotsCostNoRead) {
  const Digest r1 = writer_.publish({random_page(1), random_page(2)});
  const Digest r2 = writer_.publish({random_page(3)});
  const Digest r3 = writer_.publish({random_page(4)});
  RemoteReader remote = reader();
  costs_.take();
  // Revision, manifest and chunk for each one read; nothing for a queued one.
  const struct {
    Digest revision;
    std::uint64_t objects;
    std::vector<Digest> queue;
  } steps[] = {
      {r1, 3, {r1}}, {r2, 3, {r1, r2}}, {r1, 0, {r2, r1}}, {r3, 3, {r1, r3}}, {r2, 3, {r3, r2}},
  };
  for (const auto& step : steps) {
    auto snapshot = remote.resolve_revision(step.revision);
    ASSERT_EQ(outcome(snapshot), "ok");
    EXPECT_EQ((*snapshot)->revision->digest, step.revision);
    // Zero cell reads: resolving by digest does not consult the head.
    EXPECT_EQ(costs_.take(), (Reads{step.objects, 0}));
    EXPECT_EQ(remote.snapshot_revisions(), step.queue);
  }

  // A copy starts with the same entries and shares nothing of its queue afterwards.
  RemoteReader copy = remote;
  // The copy starts with r3, r2. Using r3 turns that into r2, r3 without a read, and reading r1
  // pushes out r2, which leaves r3, r1. The original still holds r3, r2.
  ASSERT_EQ(outcome(copy.resolve_revision(r3)), "ok");
  EXPECT_EQ(costs_.take(), (Reads{0, 0}));
  ASSERT_EQ(outcome(copy.resolve_revision(r1)), "ok");
  EXPECT_EQ(copy.snapshot_revisions(), (std::vector<Digest>{r3, r1}));
  EXPECT_EQ(remote.snapshot_revisions(), (std::vector<Digest>{r3, r2}));
  EXPECT_EQ(copy.batch_reader(), remote.batch_reader());
}

TEST_F(RemoteReaderTest, AChunkListedTwiceIsReadAndDecodedOnce) {
  // Chunk a is filled to the limit and chunk b holds two pieces, so the list a, b, a expands to
  // twice the limit plus 2. The differing piece at index 7 makes a shifted or reordered expansion
  // show up in the comparison.
  std::vector<Digest> first(Chunk::kMaxPieces, digest_of_char('a'));
  first[7] = digest_of_char('e');
  const Chunk a = Chunk::create(first).value();
  const Chunk b = Chunk::create({digest_of_char('b'), digest_of_char('c')}).value();
  auto uploaded = writer_.upload_revision_of_chunks(std::nullopt, {a, b, a}, {"t1"});
  // Keeps the key list of each batch, which shows what was asked for together and not just how
  // often.
  auto recording = std::make_shared<RecordingBatchReader>();
  RemoteReader remote = RemoteReader::create(scripted_, SqliteEngineProfile::WalExclusiveV1,
                                             std::nullopt, recording);

  auto snapshot = remote.resolve_revision(uploaded.revision);
  ASSERT_EQ(outcome(snapshot), "ok");
  EXPECT_EQ(*(*snapshot)->piece_digests, uploaded.piece_digests);
  EXPECT_EQ((*snapshot)->piece_digests->size(), 2 * Chunk::kMaxPieces + 2);
  const std::string key_a = remote::chunk_key(Digest::of(wire_records::encode_chunk(a))).text();
  const std::string key_b = remote::chunk_key(Digest::of(wire_records::encode_chunk(b))).text();
  // One batch of two keys in order of first appearance: the repeated chunk is dropped before the
  // batch is issued. The revision and the manifest are absent from the record because they do not
  // go through the batch reader.
  EXPECT_EQ(recording->calls(), (std::vector<std::vector<std::string>>{{key_a, key_b}}));
}

// A missing object is ambiguous by itself, so the reader reads the head a second time. If the head
// is unchanged, the bucket is damaged and the answer is Integrity; if it moved, the objects may
// have been retired and the answer is SyncDeferred. Other failures keep their own error.
TEST_F(RemoteReaderTest, HeadResolutionRefusals) {
  using Setup = std::function<void(RemoteReaderTest&, const RemoteBucketWriter::Uploaded&)>;
  const auto manifest_of = [](const RemoteBucketWriter::Uploaded& uploaded) {
    return remote::manifest_key(uploaded.record.manifest_digest());
  };
  const struct {
    const char* name;
    // Runs after the bucket is filled and the queue is seeded, just before the head is resolved.
    Setup setup;
    std::string result;
  } cases[] = {
      {"manifest gone, head unchanged",
       [&](auto& t, const auto& uploaded) { t.writer_.remove(manifest_of(uploaded)); },
       "Integrity: remote head snapshot metadata is missing"},
      {"chunk gone, head unchanged",
       [](auto& t, const auto& uploaded) {
         // Read from the directory bucket itself, so this lookup neither counts as a call on the
         // wrapper nor triggers a script there.
         auto manifest = t.bucket_->get(remote::manifest_key(uploaded.record.manifest_digest()));
         const auto chunks = wire_records::decode_manifest(manifest.value()).value();
         t.writer_.remove(remote::chunk_key(chunks[0]));
       },
       "Integrity: remote head snapshot metadata is missing"},
      {"manifest gone, head moved between the reads",
       [&](auto& t, const auto& uploaded) {
         t.writer_.remove(manifest_of(uploaded));
         // Same revision, epoch 2: a changed epoch alone counts as a move, so it is not enough to
         // compare the revisions the two heads name.
         const Bytes moved =
             wire_records::encode_head(Head{uploaded.revision, 2, HeadState::Open, {}}).value();
         // The first head read starts the resolution and the second is the check after the miss.
         // The empty second value leaves the floor alone.
         t.scripted_->on_call(Operation::HeadGet, 2, ScriptedBucketStorage::MoveCells{moved, {}});
       },
       "SyncDeferred: remote head changed while its snapshot was resolved"},
      {"revision gone, head moved between the reads",
       [](auto& t, const auto& uploaded) {
         t.writer_.remove(remote::revision_key(uploaded.revision));
         // The new head names a revision that was not uploaded. The reader defers without trying
         // to follow the head to it.
         const Bytes moved =
             wire_records::encode_head(Head{digest_of_char('d'), 1, HeadState::Open, {}}).value();
         t.scripted_->on_call(Operation::HeadGet, 2, ScriptedBucketStorage::MoveCells{moved, {}});
       },
       "SyncDeferred: remote head changed while its snapshot was resolved"},
      {"cleaning tenure",
       [](auto& t, const auto& uploaded) {
         // The snapshot is complete in the bucket; the state of the head alone causes the
         // deferral.
         t.writer_.set_head(uploaded.revision, std::nullopt, 1, HeadState::Cleaning);
       },
       "SyncDeferred: remote head is in a cleaning tenure"},
      {"head unreadable",
       [](auto& t, const auto&) {
         t.scripted_->on_call(
             Operation::HeadGet, 1,
             ScriptedBucketStorage::Fail{{ErrorKind::StorageUnavailable, "bucket offline"}});
       },
       "StorageUnavailable: bucket offline"},
      {"manifest unreadable",
       [&](auto& t, const auto& uploaded) {
         // An unreachable object is not an absent one, so the storage error must come through and
         // not turn into a report of missing metadata.
         t.scripted_->on_key(
             Operation::Get, manifest_of(uploaded).text(),
             ScriptedBucketStorage::Fail{{ErrorKind::StorageUnavailable, "bucket offline"}});
       },
       "StorageUnavailable: bucket offline"},
      {"altered revision bytes",
       [](auto& t, const auto& uploaded) {
         // The text is not JSON, yet the digest is what gets reported: bytes are checked against
         // their name before they are parsed.
         t.writer_.replace(remote::revision_key(uploaded.revision), bytes("not even JSON"));
       },
       "Integrity: content-addressed object digest disagrees with its name"},
      {"altered chunk bytes",
       [](auto& t, const auto& uploaded) {
         auto manifest = t.bucket_->get(remote::manifest_key(uploaded.record.manifest_digest()));
         const auto chunks = wire_records::decode_manifest(manifest.value()).value();
         t.writer_.replace(remote::chunk_key(chunks[0]), bytes("{}"));
       },
       "Integrity: content-addressed object digest disagrees with its name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bucket, wrapper and writer for each case, so removals and scripts do not leak into
    // the next. The test framework's base class leaves TestBody pure virtual, hence the empty
    // override.
    struct World : RemoteReaderTest {
      void TestBody() override {}
    } world;
    world.writer_.publish({random_page(1)});
    auto uploaded = world.writer_.upload_revision(world.writer_.chain().back(), {random_page(2)}, {"u"});
    world.writer_.set_head(uploaded.revision, std::nullopt);
    RemoteReader remote = world.reader();
    // Seeds the queue with the parent and not with the head's revision. A queued snapshot is
    // served without a read, so resolving the head's revision here would hide the objects that the
    // setup removes or alters.
    ASSERT_EQ(outcome(remote.resolve_revision(world.writer_.chain().back())), "ok");
    c.setup(world, uploaded);
    EXPECT_EQ(outcome(remote.resolve_head()), c.result);
    EXPECT_EQ(remote.snapshot_revisions(), std::vector<Digest>{world.writer_.chain().back()})
        << "a failed resolution leaves the queue as it was";
  }
}

// Keys are checked in both directions: a sealed revision needs exactly its own key, and a plain
// one is refused when the reader has a key configured.
TEST_F(RemoteReaderTest, RevisionHeadersAreCheckedForProfileAndKey) {
  RemoteBucketWriter rollback(bucket_, SqliteEngineProfile::RollbackV1);
  RemoteBucketWriter sealed(bucket_, SqliteEngineProfile::WalExclusiveV1, kKey);
  EncryptionKey other = kKey;
  // Still a well-formed key, so the refusal has to come from comparing key identities.
  other[0] ^= 0xff;
  const Digest rollback_revision = rollback.upload_revision(std::nullopt, {random_page(1)}, {"r"}).revision;
  const Digest sealed_revision = sealed.upload_revision(std::nullopt, {random_page(2)}, {"s"}).revision;
  const Digest plain_revision = writer_.upload_revision(std::nullopt, {random_page(3)}, {"p"}).revision;
  const struct {
    const char* name;
    Digest revision;
    std::optional<EncryptionKey> key;
    std::string result;
  } cases[] = {
      {"rollback revision, wal reader", rollback_revision, std::nullopt,
       "ContractViolation: remote revision uses a different SQLite engine profile"},
      {"sealed revision, no key", sealed_revision, std::nullopt,
       "KeyRequired: piece encryption key is required"},
      {"sealed revision, other key", sealed_revision, other,
       "WrongKeyOrCorrupt: revision encryption key identity disagrees"},
      {"sealed revision, its key", sealed_revision, kKey, "ok"},
      {"plain revision, a key", plain_revision, kKey,
       "WrongKeyOrCorrupt: configured encryption key disagrees with plaintext revision"},
      {"plain revision, no key", plain_revision, std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, so no header accepted under another key can answer from a cache.
    RemoteReader remote = reader(c.key);
    // The checks belong to the header, so resolving the full snapshot must fail with the same
    // words.
    EXPECT_EQ(outcome(remote.resolve_revision_header(c.revision)), c.result);
    EXPECT_EQ(outcome(remote.resolve_revision(c.revision)), c.result);
  }
  // The revision refused above is sound; it resolves once the reader's profile matches.
  RemoteReader rollback_reader = reader(std::nullopt, SqliteEngineProfile::RollbackV1);
  EXPECT_EQ(outcome(rollback_reader.resolve_revision(rollback_revision)), "ok");
}

TEST_F(RemoteReaderTest, ARetainedRevisionHeaderIsNeverReadAgain) {
  const Digest r1 = writer_.publish({random_page(1)});
  const Digest r2 = writer_.publish({random_page(2)});
  RemoteReader remote = reader();
  // Verifying the history loads the headers of r1 and r2, and the retained history keeps them.
  ASSERT_EQ(outcome(remote.stabilize_retained_history()), "ok");
  costs_.take();
  auto header = remote.resolve_revision_header(r1);
  ASSERT_EQ(outcome(header), "ok");
  EXPECT_EQ((*header)->digest, r1);
  EXPECT_EQ(costs_.take(), (Reads{0, 0}));
  // A snapshot of a retained revision reads its manifest and chunk only.
  ASSERT_EQ(outcome(remote.resolve_revision(r2)), "ok");
  // Two objects where a revision that is not retained costs three: the header comes from the
  // retained history.
  EXPECT_EQ(costs_.take(), (Reads{2, 0}));
}

// The reader may fetch a record in parts and leave its recipes unread. That must not let through a
// record which decoding the whole bytes would refuse, nor change the words of the refusal.
TEST_F(RemoteReaderTest, ARecordUnderItsOwnNameIsRefusedAsItsWholeBytesAre) {
  const RemoteBucketWriter::Uploaded uploaded =
      writer_.upload_revision(std::nullopt, {random_page(1)}, {"t1", "t2"});
  const std::string record = quillmere::testing::text(
      bucket_->get(remote::revision_key(uploaded.revision)).value());
  // Replaces the first occurrence only. A text that is not found is reported by name, and then
  // replace throws out_of_range, so a case cannot silently run on the unaltered record.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string altered = record;
    const std::size_t at = altered.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return altered.replace(at, from.size(), to);
  };
  // The escaped slash is valid JSON but not the canonical spelling. For the recipes of the wrong
  // kind, the brace added at the end balances the one opened before "a", so the text still parses
  // and the shape check has to refuse it.
  const struct {
    const char* name;
    std::string record;
    std::string result;
  } cases[] = {
      {"as written", record, "ok"},
      {"an escaped slash in a recipe", with("INSERT", "INSERT\\/"),
       "Integrity: wire JSON is not canonical"},
      {"recipes out of key order", with("\"statements\"", "\"zz\":1,\"statements\""),
       "Integrity: wire JSON is not canonical"},
      {"recipes of the wrong kind", with("\"recipes\":[", "\"recipes\":{\"a\":[") + "}",
       "Integrity: invalid wire record: revision has an invalid object shape"},
      {"not JSON", "recipes", "Integrity: invalid wire JSON: unexpected value"},
      {"a header field misnamed", with("\"seq\":", "\"sequence\":"),
       "Integrity: invalid wire record: revision has an invalid object shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Named by the digest of the altered bytes, so the digest check passes and the refusal comes
    // from the record's content.
    const Digest named = Digest::of(c.record);
    ASSERT_EQ(outcome(bucket_->put(remote::revision_key(named), bytes(c.record))), "ok");
    // The directory bucket reads it in parts; the whole bytes are the reference.
    RemoteReader direct =
        RemoteReader::with_platform_reader(bucket_, SqliteEngineProfile::WalExclusiveV1,
                                           std::nullopt, 4)
            .value();
    // Comparing the two outcomes with each other and then with the fixed text shows both that the
    // paths agree and that they agree on the right answer.
    const std::string whole = outcome(direct.decode_revision_header(named, bytes(c.record)));
    EXPECT_EQ(outcome(direct.resolve_revision_header(named)), whole);
    EXPECT_EQ(whole, c.result);
  }
}

}  // namespace
}  // namespace quillmere::remote_reader_test
