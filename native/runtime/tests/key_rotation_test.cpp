/*
 * Rotates published databases from one bucket into another under a new encryption key, then checks
 * the target's objects, head and pages, the write counts and the exact error texts. Most tests
 * publish a source first, run a rotator into a second directory bucket, and read the result back
 * with the new key. Counters and key listings taken around a run show whether it wrote anything.
 * The batch test uses memory buckets and a recording writer instead, while a scripted bucket
 * supplies the failed upload and the head that moves during the swap.
 */
#include "key_rotation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "memory_bucket_storage.hpp"
#include "remote.hpp"
#include "remote_bucket_writer.hpp"
#include "remote_reader.hpp"
#include "scripted_bucket_storage.hpp"
#include "wire_records_ancestry.hpp"

namespace quillmere::key_rotation_test {
namespace {

using testing::Bytes;
using testing::outcome;
using testing::random_page;
using testing::RemoteBucketWriter;
using testing::ScriptedBucketStorage;
using testing::TempDirectory;
using Operation = ScriptedBucketStorage::Operation;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;

// Byte i is seed + 3 * i, cut to eight bits: seed 1 gives 1, 4, 7 and so on up to 94, and seed 201
// wraps from 255 to 2 at i = 19. Different seeds give different first bytes, so their keys differ.
EncryptionKey key_of(std::uint8_t seed) {
  EncryptionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return key;
}

// The three keys must stay distinct: a rotator refuses a new key equal to the source key, and the
// refusal tests need a third key that did not seal the target.
const EncryptionKey kOldKey = key_of(1);
const EncryptionKey kNewKey = key_of(101);
const EncryptionKey kOtherKey = key_of(201);

ClientId client(const char* text) { return ClientId::parse(text).value(); }

// Computes the expected identity straight from the key, to be compared with the ones in the
// reports and in the genesis record.
Digest identity(const EncryptionKey& key) { return wire::key_identity(wire::KeyView(key)); }

// Uploads through a platform writer and records the keys of every batch it is handed.
class RecordingWriter final : public ImmutableBatchWriter {
 public:
  explicit RecordingWriter(std::uint32_t concurrency = 4)
      : inner_(PlatformImmutableBatchWriter::create(concurrency).value()) {}

  // Drains the whole source before uploading anything, so the recorded keys keep the order in
  // which the rotator handed them over, whatever order the concurrent uploads finish in. If the
  // source fails midway, its error is returned and that batch uploads nothing.
  Status write(BucketStorage& storage, ImmutableObjectSource& source) override {
    Drained drained;
    std::vector<std::string>& keys = record();
    for (;;) {
      auto next = source.next_object();
      // There are two layers to tell apart: a failed result is an error, and an empty optional
      // inside a good result is the normal end of the batch.
      if (!next) return fail(std::move(next).error());
      if (!*next) break;
      // The key is copied out first because the next line moves the object away.
      keys.push_back((*next)->key.text());
      drained.objects.push_back(std::move(**next));
    }
    // The drained objects are replayed as a source of their own, so the real platform writer still
    // does the upload.
    return inner_->write(storage, drained);
  }

  // Returns a copy, so a test can inspect the batches without holding the lock.
  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard guard(mutex_);
    return batches_;
  }

 private:
  // Replays the collected objects once. Each is moved out as it is handed over, so a second pass
  // over the same instance is not possible.
  struct Drained final : ImmutableObjectSource {
    Result<std::optional<ImmutableObject>> next_object() override {
      // At the end the index no longer advances, so further calls keep answering with an empty
      // optional.
      if (next == objects.size()) return std::optional<ImmutableObject>();
      return std::optional<ImmutableObject>(std::move(objects[next++]));
    }
    std::vector<ImmutableObject> objects;
    std::size_t next = 0;
  };

  std::vector<std::string>& record() {
    std::lock_guard guard(mutex_);
    return batches_.emplace_back();
  }

  std::shared_ptr<PlatformImmutableBatchWriter> inner_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> batches_;
};

// What the directory bucket wrote since it was opened.
struct Writes {
  std::uint64_t objects = 0;
  std::uint64_t identical = 0;
  std::uint64_t swaps = 0;
  // Compares all three counters, so two equal values also rule out puts that merely repeated an
  // object already stored.
  bool operator==(const Writes&) const = default;
};

// Copies the counters out at this moment, so a value taken before a rotation remains a fixed
// baseline to compare with afterwards.
Writes writes_of(FilesystemBucketStorage& bucket) {
  const BucketCounterSnapshot counters = bucket.counters();
  return Writes{counters.values[FilesystemBucketStorage::kObjectWrites],
                counters.values[FilesystemBucketStorage::kIdenticalWrites],
                counters.values[FilesystemBucketStorage::kCellSwaps]};
}

// An empty prefix lists the whole bucket. The head and the floor are not objects and do not
// appear: a bucket with only a floor lists as empty.
std::vector<std::string> keys_under(BucketStorage& bucket, const char* prefix) {
  const std::vector<BucketKey> listed = bucket.list(BucketPrefix::parse(prefix).value()).value();
  std::vector<std::string> keys;
  for (const BucketKey& key : listed) keys.push_back(key.text());
  return keys;
}

// Needs a bucket whose head is already set, because both the read and the decoding are unwrapped
// without a check.
Head head_of(BucketStorage& bucket) {
  return wire_records::decode_head(bucket.head_get().value()).value();
}

// A source bucket (sealed under the old key unless told otherwise) and an empty target, both
// directory buckets.
class KeyRotationTest : public ::testing::Test {
 public:
  KeyRotationTest()
      : source_(testing::open_bucket(directory_.path() / "source")),
        target_(testing::open_bucket(directory_.path() / "target")),
        writer_(source_, kWal, kOldKey) {}

  // A null target means the fixture's own target bucket, and a null writer means a new platform
  // writer. The source key is optional because a plaintext source has none.
  Result<KeyRotator> rotator(const EncryptionKey& new_key, const char* client_id = "rotation",
                             std::optional<EncryptionKey> source_key = kOldKey,
                             std::shared_ptr<BucketStorage> target = nullptr,
                             std::shared_ptr<ImmutableBatchWriter> writer = nullptr) {
    if (!writer) writer = PlatformImmutableBatchWriter::create(4).value();
    return KeyRotator::create(source_, target ? target : target_, kWal, source_key, new_key,
                              client(client_id), PlatformImmutableBatchReader::create(4).value(),
                              PlatformImmutableBatchReader::create(4).value(), std::move(writer));
  }

  // Builds a new rotator for each call, so a repeated rotation can rely only on what the buckets
  // hold. A refusal at creation comes back through the same result as one from the rotation
  // itself. Without a revision, the source's head is rotated.
  Result<KeyRotationReport> rotate(const EncryptionKey& new_key, const char* client_id = "rotation",
                                   const std::optional<Digest>& revision = std::nullopt) {
    auto made = rotator(new_key, client_id);
    if (!made) return fail(std::move(made).error());
    return made->rotate(revision);
  }

  RemoteReader reader_of(std::shared_ptr<BucketStorage> bucket, std::optional<EncryptionKey> key) {
    return RemoteReader::with_platform_reader(std::move(bucket), kWal, key, 4).value();
  }

  // Every page of the target's head, read with the new key, equals the source's page at the same
  // index in `revision`.
  void expect_pages_copied(const Digest& revision) {
    // The fatal assertions below leave only this helper; the calling test carries on after it.
    RemoteReader source = reader_of(source_, kOldKey);
    RemoteReader target = reader_of(target_, kNewKey);
    auto head = target.resolve_head();
    ASSERT_EQ(outcome(head), "ok");
    ASSERT_TRUE(head->has_value());
    const std::vector<Digest>& digests = *(*head)->snapshot->piece_digests;
    auto expected = source.resolve_revision(revision);
    ASSERT_EQ(outcome(expected), "ok");
    // Digests are taken over the plain page content, so they must be equal although the two
    // buckets are sealed under different keys. Comparing the lists first also makes one index
    // range valid for both sides.
    ASSERT_EQ(digests, *(*expected)->piece_digests);
    for (std::uint64_t index = 0; index < digests.size(); ++index) {
      // Both reads use the same index and digest, but each names the revision of its own bucket,
      // since the genesis has a different digest from the revision it was made from.
      auto copied = target.fetch_piece((*head)->head.revision, index, digests[index]);
      auto original = source.fetch_piece(revision, index, digests[index]);
      ASSERT_EQ(outcome(copied), "ok") << index;
      ASSERT_EQ(outcome(original), "ok") << index;
      EXPECT_EQ(*copied, *original) << index;
    }
  }

  // Declared first because members are built in this order: the buckets open paths inside the
  // directory, and the writer needs the source bucket. Destruction runs backwards, so the
  // directory goes last.
  TempDirectory directory_;
  std::shared_ptr<FilesystemBucketStorage> source_;
  std::shared_ptr<FilesystemBucketStorage> target_;
  RemoteBucketWriter writer_;
};

// ---- Into an empty target ----------------------------------------------------------------------

TEST_F(KeyRotationTest, AnEmptyTargetGetsAGenesisUnderTheNewKeyAndTheSourceIsOnlyRead) {
  writer_.publish({random_page(1), random_page(2)});
  // The head's revision carries hot pieces, which the genesis keeps: a second record over the
  // image of an uploaded one.
  RemoteBucketWriter::Uploaded base =
      writer_.upload_revision(writer_.chain().back(), {random_page(3), random_page(4), random_page(3)}, {"t9"});
  // The image is pages 3, 4 and 3 again: three digests, two of them distinct. Building the
  // manifest again only yields the chunk digests for the second record, as the chunks themselves
  // are already uploaded.
  const Manifest manifest = wire_records::build_manifest(base.piece_digests);
  const Revision hot =
      wire_records::make_revision(writer_.chain().back(), manifest.chunk_digests, "writer", kWal, 2,
                                  {}, {0, 2}, wire::KeyView(kOldKey))
          .value();
  const Bytes hot_bytes = wire_records::encode_revision(hot).value();
  // A revision is stored under the digest of its encoded bytes, so the digest must be taken from
  // exactly the bytes that are put.
  const Digest head_revision = Digest::of(hot_bytes);
  ASSERT_EQ(outcome(source_->put(remote::revision_key(head_revision), hot_bytes)), "ok");
  // The proof lists the first published revision and the hot one. The base revision lends its
  // pieces and chunks but stays outside the ancestry the head names.
  writer_.set_head(head_revision,
                   writer_.upload_proof(std::nullopt, {writer_.chain().front(), head_revision}));
  // The listing, the head and the counters are taken after the last write to the source and before
  // the rotation; the final checks compare against them to show that the source was only read.
  const auto source_objects = keys_under(*source_, "");
  const auto source_head = source_->head_get().value();
  const Writes source_writes = writes_of(*source_);

  auto report = rotate(kNewKey);
  ASSERT_EQ(outcome(report), "ok");
  EXPECT_TRUE(report->head_written);
  EXPECT_EQ(report->source_revision, head_revision);
  // Pages are counted by index, so the repeated page counts twice: three pages here, but two
  // stored pieces below.
  EXPECT_EQ(report->page_count, 3u);
  EXPECT_EQ(report->source_key_identity, identity(kOldKey));
  EXPECT_EQ(report->target_key_identity, identity(kNewKey));

  const Head head = head_of(*target_);
  EXPECT_EQ(head.revision, report->target_revision);
  EXPECT_EQ(head.epoch, 0u);
  EXPECT_EQ(head.state, HeadState::Open);
  ASSERT_TRUE(head.ancestry_proof.has_value());
  const auto proof = wire_records::decode_ancestry_proof(
      target_->get(remote::proof_key(*head.ancestry_proof)).value());
  ASSERT_TRUE(proof.has_value());
  // The proof holds the genesis alone and names no predecessor, so the target's history starts
  // here and does not reach back to the source's revisions.
  EXPECT_EQ(proof->revisions(), std::vector<Digest>{report->target_revision});
  EXPECT_EQ(proof->predecessor(), std::nullopt);
  // The outcome text of an error starts with its kind. Cutting it to seven characters checks for
  // "Missing" and leaves the detail open.
  EXPECT_EQ(outcome(target_->floor_get()).substr(0, 7), "Missing");

  RemoteReader target = reader_of(target_, kNewKey);
  auto genesis = target.resolve_revision_header(report->target_revision);
  ASSERT_EQ(outcome(genesis), "ok");
  const Revision& record = (*genesis)->revision;
  // The genesis starts over with no parent and sequence 0, although the source revision it was
  // made from has a parent.
  EXPECT_EQ(record.parent(), std::nullopt);
  EXPECT_EQ(record.seq(), 0u);
  EXPECT_EQ(record.client_id(), "rotation");
  EXPECT_EQ(record.encryption_key_id(), identity(kNewKey));
  EXPECT_TRUE(record.transaction_ids().empty());
  EXPECT_TRUE(record.recipes().is_sealed());
  EXPECT_EQ(outcome(target.retained_history().recipes(**genesis)), "ok");
  EXPECT_EQ(record.hot_pieces(), (std::vector<std::uint64_t>{0, 2}));
  // Two distinct pages, one chunk, and nothing else.
  EXPECT_EQ(keys_under(*target_, "pieces/").size(), 2u);
  EXPECT_EQ(keys_under(*target_, "chunks/").size(), 1u);
  // Two pieces, one chunk, one manifest, one revision and one proof make six. The head is not in
  // the listing.
  EXPECT_EQ(keys_under(*target_, "").size(), 6u);
  expect_pages_copied(head_revision);

  // The old key opens neither the revision nor a piece; no key opens nothing.
  EXPECT_EQ(outcome(reader_of(target_, kOldKey).resolve_head()),
            "WrongKeyOrCorrupt: revision encryption key identity disagrees");
  EXPECT_EQ(outcome(reader_of(target_, std::nullopt).resolve_head()),
            "KeyRequired: piece encryption key is required");
  // The digest comes from the source image but finds the piece in the target too, because pieces
  // keep their names across a rotation and only their sealing changes.
  const Digest& first = base.piece_digests[0];
  const Bytes stored = target_->get(remote::piece_key(first)).value();
  auto opened = wire::decode_piece(first.text(), stored, wire::KeyView(kOldKey));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().variant(), WireError::Variant::WrongKeyOrCorrupt);

  // The same listing, head bytes and counters as before the rotation: not even an identical object
  // was put into the source.
  EXPECT_EQ(keys_under(*source_, ""), source_objects);
  EXPECT_EQ(source_->head_get().value(), source_head);
  EXPECT_EQ(writes_of(*source_), source_writes);
}

TEST_F(KeyRotationTest, APlaintextSourceTakesAnyNewKeyAndASealedOneRefusesItsOwnKey) {
  TempDirectory plain_directory;
  auto plain = testing::open_bucket(plain_directory.path() / "source");
  // A writer made without a key publishes plaintext pages, so there is no source key for the new
  // one to collide with.
  RemoteBucketWriter(plain).publish({random_page(5), random_page(6)});
  // The old key's value serves as the new key of a plaintext source.
  auto plain_rotator = KeyRotator::with_platform_transfers(plain, target_, kWal, std::nullopt,
                                                           kOldKey, client("rotation"), 2, 2);
  ASSERT_EQ(outcome(plain_rotator), "ok");
  auto report = plain_rotator->rotate();
  ASSERT_EQ(outcome(report), "ok");
  EXPECT_EQ(report->source_key_identity, std::nullopt);
  EXPECT_EQ(report->target_key_identity, identity(kOldKey));
  EXPECT_EQ(outcome(reader_of(target_, kOldKey).resolve_head()), "ok");

  // Both ways of making a rotator refuse the equal key at creation, before any rotation is
  // started.
  EXPECT_EQ(outcome(KeyRotator::with_platform_transfers(source_, target_, kWal, kOldKey, kOldKey,
                                                        client("rotation"), 2, 2)),
            "ContractViolation: new encryption key must differ from the source key");
  EXPECT_EQ(outcome(rotator(kOldKey)),
            "ContractViolation: new encryption key must differ from the source key");

  // Both ends of each range are allowed: 1 to 256 reads and 1 to 128 writes. With both at 0 the
  // read error is the one reported, so reads are checked first.
  const struct {
    std::size_t reads;
    std::uint32_t writes;
    const char* result;
  } concurrencies[] = {
      {1, 1, "ok"},
      {256, 128, "ok"},
      {0, 4, "ContractViolation: immutable read concurrency must be between 1 and 256"},
      {257, 4, "ContractViolation: immutable read concurrency must be between 1 and 256"},
      {4, 0, "ContractViolation: immutable write concurrency must be between 1 and 128"},
      {4, 129, "ContractViolation: immutable write concurrency must be between 1 and 128"},
      {0, 0, "ContractViolation: immutable read concurrency must be between 1 and 256"},
  };
  for (const auto& c : concurrencies) {
    SCOPED_TRACE(std::to_string(c.reads) + "/" + std::to_string(c.writes));
    EXPECT_EQ(outcome(KeyRotator::with_platform_transfers(source_, target_, kWal, kOldKey, kNewKey,
                                                          client("rotation"), c.reads, c.writes)),
              c.result);
  }
}

TEST_F(KeyRotationTest, AnEmptySourceImageRotatesToAGenesisWithoutPieces) {
  writer_.publish({});
  auto report = rotate(kNewKey);
  ASSERT_EQ(outcome(report), "ok");
  EXPECT_EQ(report->page_count, 0u);
  EXPECT_TRUE(keys_under(*target_, "pieces/").empty());
  EXPECT_TRUE(keys_under(*target_, "chunks/").empty());
  // The second run must also verify a genesis that has no chunks and no pieces to look for.
  EXPECT_EQ(outcome(rotate(kNewKey)), "ok");
}

// ---- Repeated and refused rotations ------------------------------------------------------------

TEST_F(KeyRotationTest, TheSameRotationAgainVerifiesAndWritesNothing) {
  writer_.publish({random_page(1), random_page(2), random_page(3)});
  auto first = rotate(kNewKey);
  ASSERT_EQ(outcome(first), "ok");
  const Writes after_first = writes_of(*target_);

  auto second = rotate(kNewKey);
  ASSERT_EQ(outcome(second), "ok");
  // A repeat must report the same as the first run in each field except this one, because the head
  // was already there.
  KeyRotationReport expected = *first;
  expected.head_written = false;
  EXPECT_EQ(*second, expected);
  // Equal counters mean the repeat did not even put identical objects again.
  EXPECT_EQ(writes_of(*target_), after_first);

  // Naming the head's revision explicitly builds the same genesis.
  auto named = rotate(kNewKey, "rotation", first->source_revision);
  ASSERT_EQ(outcome(named), "ok");
  EXPECT_EQ(*named, expected);
  EXPECT_EQ(writes_of(*target_), after_first);
}

TEST_F(KeyRotationTest, ATargetHoldingAnythingElseIsRefusedBeforeAnythingIsWritten) {
  // Two publications leave an older revision in the retained history, which the third refusal
  // below names as its source.
  writer_.publish({random_page(1), random_page(2)});
  writer_.publish({random_page(1), random_page(7)});
  ASSERT_EQ(outcome(rotate(kNewKey)), "ok");
  const Head published = head_of(*target_);
  const Writes before = writes_of(*target_);

  const char* const another =
      "ContractViolation: key-rotation target contains another published database";
  // Each of these refusals changes a single input, first the new key, then the client id, then the
  // source revision. Any one of them makes a different genesis from the published one.
  EXPECT_EQ(outcome(rotate(kOtherKey)), another);
  EXPECT_EQ(outcome(rotate(kNewKey, "another-client")), another);
  // Another source revision is another genesis.
  EXPECT_EQ(outcome(rotate(kNewKey, "rotation", writer_.chain().front())), another);
  // Has to be checked before the next step, which itself writes to the target's head.
  EXPECT_EQ(writes_of(*target_), before);
  // A collection holding the target, even over this very genesis.
  RemoteBucketWriter(target_).set_head(published.revision, published.ancestry_proof, 0,
                                       HeadState::Cleaning);
  EXPECT_EQ(outcome(rotate(kNewKey)), another);

  // A floor without a head: nothing at all is put.
  TempDirectory other;
  auto floored = testing::open_bucket(other.path() / "target");
  RemoteBucketWriter(floored).set_floor(published.revision);
  // The baseline is taken after the floor is set, so that the test's own write is not counted
  // against the rotation.
  const Writes floored_before = writes_of(*floored);
  auto refused = rotator(kNewKey, "rotation", kOldKey, floored);
  // Creating the rotator succeeds, since the target's state is only judged once it rotates.
  ASSERT_EQ(outcome(refused), "ok");
  EXPECT_EQ(outcome(refused->rotate()),
            "ContractViolation: key-rotation target has a floor without a head");
  EXPECT_EQ(writes_of(*floored), floored_before);
  EXPECT_TRUE(keys_under(*floored, "").empty());
}

// ---- Choice of the source revision -------------------------------------------------------------

TEST_F(KeyRotationTest, TheSourceRevisionIsTheHeadOrARetainedOne) {
  // Must run before the first publication, while the source still has no head.
  EXPECT_EQ(outcome(rotate(kNewKey)),
            "ContractViolation: key rotation requires a published source");
  const Digest first = writer_.publish({random_page(1), random_page(2)});
  const Digest second = writer_.publish({random_page(3), random_page(2), random_page(4)});
  const Digest third = writer_.publish({random_page(5)});
  // The floor moves to the second revision, which puts the first outside retained history and
  // leaves the second and third inside.
  writer_.set_floor(second);
  EXPECT_EQ(outcome(rotate(kNewKey, "rotation", first)),
            "HistoryRetired: revision is outside retained history: " + first.to_string());
  // A digest that was never published gets the same error as a retired one.
  const Digest unknown = Digest::of(std::string_view("never published"));
  EXPECT_EQ(outcome(rotate(kNewKey, "rotation", unknown)),
            "HistoryRetired: revision is outside retained history: " + unknown.to_string());
  // The three refused rotations put no object into the target.
  EXPECT_TRUE(keys_under(*target_, "").empty());

  // The revision at the floor still counts as retained, so it can be rotated although the head has
  // moved on to the third.
  auto older = rotate(kNewKey, "rotation", second);
  ASSERT_EQ(outcome(older), "ok");
  EXPECT_EQ(older->source_revision, second);
  EXPECT_EQ(older->page_count, 3u);
  expect_pages_copied(second);

  // The first target now holds the genesis of the second revision and would refuse any other, so
  // rotating the head needs a new one.
  TempDirectory other;
  auto head_target = testing::open_bucket(other.path() / "target");
  auto named_head = rotator(kNewKey, "rotation", kOldKey, head_target);
  ASSERT_EQ(outcome(named_head), "ok");
  auto at_head = named_head->rotate(third);
  ASSERT_EQ(outcome(at_head), "ok");
  EXPECT_EQ(at_head->source_revision, third);
  EXPECT_EQ(at_head->page_count, 1u);
}

TEST_F(KeyRotationTest, ASourceInACleaningTenureIsDeferredWithOrWithoutANamedRevision) {
  const Digest revision = writer_.publish({random_page(1)});
  const Head head = head_of(*source_);
  // Keeps the revision and its proof and changes only the epoch and the state, so the cleaning
  // state is what defers the rotation.
  writer_.set_head(revision, head.ancestry_proof, 1, HeadState::Cleaning);
  // Naming the revision must not get past the check, even though it is the very one the head
  // holds.
  for (const std::optional<Digest>& named : {std::optional<Digest>(), std::optional(revision)}) {
    SCOPED_TRACE(named ? "named" : "head");
    EXPECT_EQ(outcome(rotate(kNewKey, "rotation", named)),
              "SyncDeferred: source head is in a cleaning tenure");
  }
  EXPECT_TRUE(keys_under(*target_, "").empty());
}

// ---- Pieces and chunks -------------------------------------------------------------------------

// A source image of pages whose stored pieces exist only for the distinct digests.
Digest publish_image(BucketStorage& bucket, const std::vector<std::uint32_t>& seeds) {
  // The deleter does nothing, so this pointer does not own the bucket. That holds because the
  // writer is local and the caller's bucket outlives it.
  RemoteBucketWriter writer(std::shared_ptr<BucketStorage>(&bucket, [](BucketStorage*) {}), kWal,
                            kOldKey);
  // Remembers the digest of each seed already sealed. A thousand uses of seed 7 give a thousand
  // digests but a single put.
  std::map<std::uint32_t, Digest> sealed;
  std::vector<Digest> digests;
  for (std::uint32_t seed : seeds) {
    auto found = sealed.find(seed);
    if (found == sealed.end()) {
      const Bytes content = random_page(seed);
      const Digest digest = Digest::of(content);
      // A non-fatal check, because GoogleTest's fatal assertions cannot be used in a function that
      // returns a value.
      EXPECT_EQ(
          outcome(bucket.put(remote::piece_key(digest),
                             wire::encode_sealed_piece(wire::KeyView(kOldKey), content).value())),
          "ok");
      found = sealed.emplace(seed, digest).first;
    }
    digests.push_back(found->second);
  }
  RemoteBucketWriter::Uploaded uploaded = writer.upload_revision_of_chunks(
      std::nullopt, wire_records::build_manifest(digests).chunks, {"t1"});
  // The head is set last, once the pieces, chunks, revision and proof it leads to are stored.
  writer.set_head(uploaded.revision, writer.upload_proof(std::nullopt, {uploaded.revision}));
  return uploaded.revision;
}

TEST(KeyRotationBatches, RepeatedPagesUploadOnePieceAndManyPagesGoSixteenAtATime) {
  const struct {
    const char* name;
    // An empty list stands for the seeds 0 to 256, filled in by the loop below.
    std::vector<std::uint32_t> seeds;
    // Expected piece count of each batch: 257 distinct pages make sixteen batches of 16 and one of
    // 1, while a thousand equal pages make one batch of 1.
    std::vector<std::size_t> piece_batches;
    std::size_t chunks;
  } cases[] = {
      {"one page 1,000 times", std::vector<std::uint32_t>(1000, 7), {1}, 2},
      {"257 distinct pages",
       {},
       {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 1},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> seeds = c.seeds;
    if (seeds.empty()) {
      for (std::uint32_t seed = 0; seed < 257; ++seed) seeds.push_back(seed);
    }
    auto source = std::make_shared<testing::MemoryBucketStorage>();
    auto target = std::make_shared<testing::MemoryBucketStorage>();
    publish_image(*source, seeds);
    // Kept as a shared pointer so the test can still read the recorded batches after the rotator
    // has used it.
    auto writer = std::make_shared<RecordingWriter>();
    auto rotator = KeyRotator::create(source, target, kWal, kOldKey, kNewKey, client("rotation"),
                                      PlatformImmutableBatchReader::create(4).value(),
                                      PlatformImmutableBatchReader::create(4).value(), writer);
    ASSERT_EQ(outcome(rotator), "ok");
    auto report = rotator->rotate();
    ASSERT_EQ(outcome(report), "ok");
    EXPECT_EQ(report->page_count, seeds.size());

    // The piece batches, then one batch of chunks, manifest, revision and proof, in that order.
    const auto batches = writer->batches();
    // Fatal, because the loop below indexes the batches by the expected count.
    ASSERT_EQ(batches.size(), c.piece_batches.size() + 1);
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < c.piece_batches.size(); ++i) {
      EXPECT_EQ(batches[i].size(), c.piece_batches[i]) << i;
      pieces.insert(pieces.end(), batches[i].begin(), batches[i].end());
    }
    // The pieces of all batches are joined first, so the order must hold across batch borders as
    // well. The set comparison after it shows that no piece was handed over twice.
    EXPECT_TRUE(std::is_sorted(pieces.begin(), pieces.end()));
    EXPECT_EQ(std::set<std::string>(pieces.begin(), pieces.end()).size(), pieces.size());
    const std::vector<std::string>& metadata = batches.back();
    // The three besides the chunks are the manifest, the revision and the proof. Objects come
    // before the ones that refer to them.
    ASSERT_EQ(metadata.size(), c.chunks + 3);
    for (std::size_t i = 0; i < c.chunks; ++i) EXPECT_EQ(metadata[i].substr(0, 7), "chunks/");
    EXPECT_EQ(metadata[c.chunks].substr(0, 10), "manifests/");
    EXPECT_EQ(metadata[c.chunks + 1], "revisions/" + report->target_revision.to_string());
    EXPECT_EQ(metadata[c.chunks + 2].substr(0, 7), "proofs/");
    // The target saw exactly as many puts as keys were recorded, so no object reached it around
    // the recording writer.
    EXPECT_EQ(target->puts().size(), pieces.size() + metadata.size());

    RemoteReader reader = RemoteReader::with_platform_reader(target, kWal, kNewKey, 4).value();
    auto head = reader.resolve_head();
    ASSERT_EQ(outcome(head), "ok");
    EXPECT_EQ((*head)->snapshot->piece_digests->size(), seeds.size());
    // The last page, index 999 or 256, is fetched because it depends on the end of the chunk list
    // being right.
    const Digest& last = (*head)->snapshot->piece_digests->back();
    EXPECT_EQ(outcome(reader.fetch_piece((*head)->head.revision, seeds.size() - 1, last)), "ok");
  }
}

// ---- Target verification -----------------------------------------------------------------------

TEST_F(KeyRotationTest, ATamperedTargetHoldingTheGenesisFailsVerification) {
  writer_.publish({random_page(1), random_page(2)});
  const struct {
    const char* name;
    // Receives a writer on the finished target and its head, and changes one thing before the
    // second run.
    std::function<void(RemoteBucketWriter&, const Head&)> tamper;
    // Compared as a prefix, so "Missing" accepts any detail after the kind.
    std::string result;
  } cases[] = {
      {"untouched", [](RemoteBucketWriter&, const Head&) {}, "ok"},
      {"floor at the genesis",
       [](RemoteBucketWriter& w, const Head& h) { w.set_floor(h.revision); }, "ok"},
      {"floor elsewhere",
       [&](RemoteBucketWriter& w, const Head&) { w.set_floor(writer_.chain().front()); },
       "Integrity: key-rotation target floor disagrees with its genesis"},
      {"head names another proof",
       [](RemoteBucketWriter& w, const Head& h) {
         // The proof still covers the genesis but claims an earlier predecessor, which gives it
         // another digest than the one the rotation made.
         w.set_head(h.revision,
                    w.upload_proof(Digest::of(std::string_view("earlier")), {h.revision}), 0);
       },
       "Integrity: key-rotation target ancestry proof disagrees with its genesis"},
      {"head names no proof",
       [](RemoteBucketWriter& w, const Head& h) { w.set_head(h.revision, std::nullopt, 0); },
       "Integrity: key-rotation target ancestry proof disagrees with its genesis"},
      {"genesis manifest deleted",
       [](RemoteBucketWriter& w, const Head& h) {
         // The head names only the revision, so the manifest's key has to be read out of the
         // stored revision record.
         const Bytes bytes = w.storage().get(remote::revision_key(h.revision)).value();
         const Revision revision = wire_records::decode_revision(bytes).value();
         w.remove(remote::manifest_key(revision.manifest_digest()));
       },
       "Missing"},
      {"genesis revision deleted",
       [](RemoteBucketWriter& w, const Head& h) { w.remove(remote::revision_key(h.revision)); },
       "Integrity: retained revision ancestry is missing a revision object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory other;
    auto target = testing::open_bucket(other.path() / "target");
    auto made = rotator(kNewKey, "rotation", kOldKey, target);
    ASSERT_EQ(outcome(made), "ok");
    ASSERT_EQ(outcome(made->rotate()), "ok");
    RemoteBucketWriter tamper(target, kWal, kNewKey);
    c.tamper(tamper, head_of(*target));
    // Taken after the tampering, whose own writes would otherwise be counted.
    const Writes before = writes_of(*target);
    // The rotator that wrote the genesis now meets it again and has to verify instead of write.
    const std::string result = outcome(made->rotate());
    EXPECT_EQ(result.substr(0, c.result.size()), c.result);
    // No new object and no head or floor change: damage is reported and not repaired.
    EXPECT_EQ(writes_of(*target).objects, before.objects);
    EXPECT_EQ(writes_of(*target).swaps, before.swaps);
  }
}

// ---- The head swap -----------------------------------------------------------------------------

TEST_F(KeyRotationTest, ALostHeadSwapSucceedsOnlyForTheSameGenesis) {
  writer_.publish({random_page(1), random_page(2)});
  // The head a winning identical rotation would have written.
  TempDirectory reference;
  // Equal inputs produce the same genesis in any target, so a rotation into a separate bucket
  // yields the exact head bytes a competing run would write.
  auto reference_target = testing::open_bucket(reference.path() / "target");
  ASSERT_EQ(outcome(rotator(kNewKey, "rotation", kOldKey, reference_target)->rotate()), "ok");
  const Bytes genesis_head = reference_target->head_get().value();
  const Head genesis = wire_records::decode_head(genesis_head).value();

  const struct {
    const char* name;
    Bytes moved_head;
    std::string result;
  } cases[] = {
      {"the same genesis", genesis_head, "ok"},
      {"another revision",
       wire_records::encode_head(
           Head{writer_.chain().front(), 0, HeadState::Open, genesis.ancestry_proof})
           .value(),
       "ContractViolation: key-rotation target head was claimed concurrently"},
      {"the genesis in a cleaning tenure",
       wire_records::encode_head(
           Head{genesis.revision, 0, HeadState::Cleaning, genesis.ancestry_proof})
           .value(),
       "ContractViolation: key-rotation target head was claimed concurrently"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory other;
    auto bucket = testing::open_bucket(other.path() / "target");
    auto scripted = std::make_shared<ScriptedBucketStorage>(bucket);
    // The head changes under the rotator at its first head swap. By then its uploads are done and
    // it has seen an empty target, so only the swap can notice the other head.
    scripted->on_call(Operation::HeadSwap, 1, ScriptedBucketStorage::MoveCells{c.moved_head, {}});
    auto made = rotator(kNewKey, "rotation", kOldKey, scripted);
    ASSERT_EQ(outcome(made), "ok");
    auto report = made->rotate();
    ASSERT_EQ(outcome(report), c.result);
    if (report) {
      // The rotation succeeds but must not claim the write, since the head came from the other
      // side.
      EXPECT_FALSE(report->head_written);
    }
    // In each case the other side's head stays as it was; a lost swap is never forced through.
    EXPECT_EQ(bucket->head_get().value(), c.moved_head);
  }
}

TEST_F(KeyRotationTest, AFailedUploadLeavesTheHeadEmptyAndARerunCompletes) {
  std::vector<Bytes> pages;
  // Forty distinct pages go up as batches of 16, 16 and 8, so the twentieth put is a piece in the
  // second batch, well before the manifest, revision or proof.
  for (std::uint32_t seed = 0; seed < 40; ++seed) pages.push_back(random_page(seed));
  const Digest revision = writer_.publish(pages);
  auto scripted = std::make_shared<ScriptedBucketStorage>(target_);
  scripted->on_call(Operation::Put, 20,
                    ScriptedBucketStorage::Fail{
                        QuillmereRuntimeError(ErrorKind::Unavailable, "bucket went away")});
  auto made = rotator(kNewKey, "rotation", kOldKey, scripted);
  ASSERT_EQ(outcome(made), "ok");
  EXPECT_EQ(outcome(made->rotate()), "Unavailable: bucket went away");
  // The head is swapped only after the uploads, so a failure among the pieces leaves no head
  // pointing at an incomplete image.
  EXPECT_EQ(outcome(target_->head_get()).substr(0, 7), "Missing");
  // Pieces from before the failure stay behind, and the re-run has to cope with finding them.
  EXPECT_FALSE(keys_under(*target_, "pieces/").empty());

  // The scripted failure applies to the twentieth put only, so the same rotator and bucket can now
  // finish. The head is written by this run, as the report must say.
  auto report = made->rotate();
  ASSERT_EQ(outcome(report), "ok");
  EXPECT_TRUE(report->head_written);
  // Reads go through the real target, which the scripted bucket wraps, so they see what was
  // actually stored.
  expect_pages_copied(revision);
}

}  // namespace
}  // namespace quillmere::key_rotation_test
