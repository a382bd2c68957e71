/*
 * Exercises the helpers that stand between a content-addressed bucket and its callers: building
 * object keys, checking bytes against the digest that names them, turning codec errors into
 * runtime errors, and reading the head and floor cells as one observation. The key, digest and
 * error tests are plain tables without storage. The cell tests seed a real directory bucket and
 * then observe it either directly or through a scripted wrapper that counts calls and can inject
 * failures or changes. An observation keeps both the stored bytes and their decoded form, and the
 * tests pin down which of the two each helper relies on.
 */
#include "remote.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "record_fixtures.hpp"
#include "scripted_bucket_storage.hpp"

namespace quillmere::remote::remote_test {
namespace {

using quillmere::testing::Bytes;
using quillmere::testing::bytes;
using quillmere::testing::outcome;
using quillmere::testing::ScriptedBucketStorage;
using quillmere::testing::TempDirectory;
using Operation = ScriptedBucketStorage::Operation;
using record_fixtures::digest_of_char;

TEST(RemoteKeysTest, EveryKindIsItsPrefixWordASlashAndTheDigest) {
  const Digest digest = Digest::of(std::string_view("page"));
  const struct {
    std::function<BucketKey(const Digest&)> build;
    std::string prefix;
  } cases[] = {
      {revision_key, "revisions"}, {manifest_key, "manifests"}, {chunk_key, "chunks"},
      {proof_key, "proofs"},       {piece_key, "pieces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const BucketKey key = c.build(digest);
    EXPECT_EQ(key.text(), c.prefix + "/" + digest.to_string());
    // The digest text is 64 characters, so "pieces" gives 6 + 1 + 64 = 71 and "revisions" gives 9
    // + 1 + 64 = 74, the shortest and longest keys in the table.
    EXPECT_GE(key.text().size(), 71u);
    EXPECT_LE(key.text().size(), 74u);
  }
  EXPECT_EQ(piece_key(digest).text().size(), 71u);

  // The digests are passed in descending order, so a helper that sorted its input would fail here;
  // the keys must match the input position by position.
  const std::vector<Digest> chunks = {digest_of_char('b'), digest_of_char('a')};
  const std::vector<BucketKey> keys = chunk_keys(chunks);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], chunk_key(digest_of_char('b')));
  EXPECT_EQ(keys[1], chunk_key(digest_of_char('a')));
}

TEST(RemoteKeysTest, VerifyNamedAcceptsOnlyBytesThatHashToTheDigest) {
  const Digest empty = Digest::of(std::string_view(""));
  const Digest record = Digest::of(std::string_view("{\"format\":2}"));
  // A mismatch gives this one message whatever the bytes were, so neither digest nor content shows
  // up in the error text.
  const std::string refused =
      "Integrity: content-addressed object digest disagrees with its name";
  // Empty content is valid when the digest is that of the empty string, and only then. The last
  // row needs the counted string constructor: a "\0" literal would convert to an empty string and
  // the case would wrongly be expected to fail.
  const struct {
    Digest expected;
    std::string bytes;
    std::string result;
  } cases[] = {
      {empty, "", "ok"},
      {record, "", refused},
      {record, "{\"format\":2}", "ok"},
      {record, "{\"format\":3}", refused},
      {empty, std::string(1, '\0'), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(outcome(verify_named(c.expected, bytes(c.bytes))), c.result);
  }
}

TEST(RemoteWireTest, EveryCodecVariantMapsToItsKindWithTheCodecText) {
  // Four variants leave the Integrity group: both key failures become WrongKeyOrCorrupt, a missing
  // key becomes KeyRequired, and an unknown format becomes FormatVersionUnsupported. A caller can
  // therefore tell a key problem from damaged data by kind alone.
  const struct {
    WireError error;
    ErrorKind kind;
  } cases[] = {
      {WireError::compression("Destination buffer is too small"), ErrorKind::Integrity},
      {WireError::crypto(), ErrorKind::WrongKeyOrCorrupt},
      {WireError::duplicate_key("epoch"), ErrorKind::Integrity},
      {WireError::invalid_json("trailing input"), ErrorKind::Integrity},
      {WireError::invalid_piece("missing flags"), ErrorKind::Integrity},
      {WireError::invalid_record("head must be an object"), ErrorKind::Integrity},
      {WireError::key_required(), ErrorKind::KeyRequired},
      {WireError::non_canonical_json(), ErrorKind::Integrity},
      {WireError::unsupported_format(3), ErrorKind::FormatVersionUnsupported},
      {WireError::wrong_key_or_corrupt("piece plaintext digest is incorrect"),
       ErrorKind::WrongKeyOrCorrupt},
      {WireError::wrong_piece_size(12), ErrorKind::Integrity},
      {WireError::wrong_zstd_version(10506), ErrorKind::Integrity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    const QuillmereRuntimeError error = remote_wire(c.error);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.error.display());
    EXPECT_EQ(error.detail(), ErrorDetail(NoDetail{}));
  }
  // The loop compares against the codec's own display text, so it would still pass if that text
  // changed. These two literals pin the actual wording.
  EXPECT_EQ(remote_wire(WireError::crypto()).message(), "AES-256-GCM operation failed");
  EXPECT_EQ(remote_wire(WireError::unsupported_format(3)).message(),
            "unsupported wire format version: 3");
}

// ---- Observations over a real directory bucket -------------------------------------------------

Bytes head_bytes(char revision, std::uint64_t epoch = 1) {
  // The digest is one character repeated 64 times, so two heads differ visibly by a single letter,
  // and the encoder yields the canonical form that the observation demands.
  return wire_records::encode_head(Head{digest_of_char(revision), epoch, HeadState::Open, {}})
      .value();
}

// Holds one real bucket and a scripted wrapper around it. Writes through bucket_ bypass the script
// and its call counts, while reads through scripted_ see the same cells.
class CellObservationTest : public ::testing::Test {
 protected:
  CellObservationTest() : bucket_(quillmere::testing::open_bucket(directory_.path() / "bucket")),
                          scripted_(bucket_) {}

  // The expected old value is nullopt, so this suits a head cell that has not been written yet. A
  // fatal assertion here leaves only the helper, and the calling test carries on.
  void set_head(const Bytes& value) {
    ASSERT_TRUE(bucket_->head_swap(std::nullopt, value).value());
  }
  void set_floor(const Bytes& value) {
    ASSERT_TRUE(bucket_->floor_swap(std::nullopt, value).value());
  }

  // Members are initialised in declaration order: the bucket opens inside the directory and the
  // wrapper takes the bucket, so this order must stay.
  TempDirectory directory_;
  std::shared_ptr<FilesystemBucketStorage> bucket_;
  ScriptedBucketStorage scripted_;
};

TEST_F(CellObservationTest, ReadsTheCellsAsTheyAreStoredOrRefusesWhatNoBucketMayHold) {
  const std::string floor_text(64, 'c');
  // Valid JSON of a valid head, with its keys out of order.
  const std::string non_canonical_head =
      "{\"state\":\"open\",\"epoch\":1,\"revision\":\"" + std::string(64, 'a') + "\"}";
  // Both failing-read cases return the same error, so only the number of floor reads tells which
  // read failed.
  const QuillmereRuntimeError unavailable(ErrorKind::StorageUnavailable, "bucket offline");
  const struct {
    const char* name;
    std::optional<Bytes> head;
    std::optional<Bytes> floor;
    std::function<void(ScriptedBucketStorage&)> script;
    std::string result;
    // The head is read first, and a storage failure there ends the observation with 0 floor reads.
    // A malformed head still expects 1, because both cells are fetched before either is judged.
    std::size_t floor_reads;
  } cases[] = {
      {"no cells", {}, {}, {}, "ok", 1},
      {"head only", head_bytes('a'), {}, {}, "ok", 1},
      {"head and floor", head_bytes('a'), bytes(floor_text), {}, "ok", 1},
      {"floor without head", {}, bytes(floor_text), {},
       "Integrity: remote floor exists without a head", 1},
      {"non-canonical head", bytes(non_canonical_head), {}, {},
       "Integrity: wire JSON is not canonical", 1},
      {"head of the wrong shape", bytes("{\"epoch\":1}"), {}, {},
       "Integrity: invalid wire record: head has an invalid object shape", 1},
      {"floor that is no digest", head_bytes('a'), bytes(floor_text + "\n"), {},
       "Integrity: invalid wire record: floor is not a lowercase SHA-256 digest", 1},
      {"failing head read", head_bytes('a'), bytes(floor_text),
       [&](ScriptedBucketStorage& s) {
         s.on_call(Operation::HeadGet, 1, ScriptedBucketStorage::Fail{unavailable});
       },
       "StorageUnavailable: bucket offline", 0},
      {"failing floor read", head_bytes('a'), {},
       [&](ScriptedBucketStorage& s) {
         s.on_call(Operation::FloorGet, 1, ScriptedBucketStorage::Fail{unavailable});
       },
       "StorageUnavailable: bucket offline", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own bucket, so cells from an earlier row cannot leak in. The storage
    // itself accepts a floor without a head; the refusal comes from observe_cells.
    TempDirectory directory;
    auto bucket = quillmere::testing::open_bucket(directory.path());
    if (c.head) {
      ASSERT_TRUE(bucket->head_swap(std::nullopt, *c.head).value());
    }
    if (c.floor) {
      ASSERT_TRUE(bucket->floor_swap(std::nullopt, *c.floor).value());
    }
    // Wrapping happens after the cells are seeded, which keeps the counts below limited to what
    // observe_cells does.
    ScriptedBucketStorage scripted(bucket);
    if (c.script) c.script(scripted);

    auto observed = observe_cells(scripted);
    EXPECT_EQ(outcome(observed), c.result);
    EXPECT_EQ(scripted.calls(Operation::HeadGet), 1u);
    EXPECT_EQ(scripted.calls(Operation::FloorGet), c.floor_reads);
    if (!observed) continue;
    EXPECT_EQ(observed->head_bytes, c.head);
    EXPECT_EQ(observed->floor_bytes, c.floor);
    EXPECT_EQ(observed->head.has_value(), c.head.has_value());
    EXPECT_EQ(observed->floor.has_value(), c.floor.has_value());
    if (observed->head) {
      EXPECT_EQ(observed->head->revision, digest_of_char('a'));
    }
    if (observed->floor) {
      EXPECT_EQ(observed->floor->to_string(), floor_text);
    }
    // This observes a second time, so it has to come after the call counts are checked.
    EXPECT_TRUE(same_cells(*observed, observe_cells(scripted).value()));
  }
}

TEST_F(CellObservationTest, AStorageThatReadsThePairIsNeverAskedForSingleCells) {
  set_head(head_bytes('a'));
  set_floor(bytes(std::string(64, 'b')));
  // Once the storage offers the pair read, both cells come from a single call, leaving no gap in
  // which one could change between two reads.
  scripted_.offer_cell_pair(true);

  auto observed = observe_cells(scripted_);
  ASSERT_TRUE(observed) << outcome(observed);
  EXPECT_EQ(observed->head_bytes, head_bytes('a'));
  EXPECT_EQ(observed->floor, digest_of_char('b'));
  EXPECT_EQ(scripted_.calls(Operation::CellPairGet), 1u);
  EXPECT_EQ(scripted_.calls(Operation::HeadGet), 0u);
  EXPECT_EQ(scripted_.calls(Operation::FloorGet), 0u);

  // Its failure is final: no fallback to single reads.
  scripted_.on_call(Operation::CellPairGet, 2,
                    ScriptedBucketStorage::Fail{{ErrorKind::Unavailable, "pair read failed"}});
  // The scripted failure is set on call 2 because the successful observation above already used
  // call 1.
  EXPECT_EQ(outcome(observe_cells(scripted_)), "Unavailable: pair read failed");
  EXPECT_EQ(scripted_.calls(Operation::HeadGet), 0u);
  EXPECT_EQ(scripted_.calls(Operation::FloorGet), 0u);
}

// A Missing error becomes a successful empty result, whereas an error such as Unavailable passes
// through. Folding that into absence would make an unreachable bucket look like an empty one.
TEST_F(CellObservationTest, OptionalCellTurnsOnlyMissingIntoAbsence) {
  EXPECT_EQ(optional_cell(bytes("x")).value(), bytes("x"));
  EXPECT_EQ(optional_cell(fail(ErrorKind::Missing, "head")).value(), std::nullopt);
  EXPECT_EQ(outcome(optional_cell(fail(ErrorKind::Unavailable, "down"))), "Unavailable: down");
}

TEST_F(CellObservationTest, ObservationsCompareByTheirBytesAlone) {
  set_head(head_bytes('a'));
  const CellObservation first = observe_cells(*bucket_).value();
  // The copy keeps its decoded head and gains one trailing byte, so the records agree while the
  // bytes do not. The next pair is the reverse: epoch 99 in the decoded head over unchanged bytes.
  CellObservation same_record_other_bytes = first;
  same_record_other_bytes.head_bytes->push_back(' ');
  EXPECT_FALSE(same_cells(first, same_record_other_bytes));

  CellObservation other_record_same_bytes = first;
  other_record_same_bytes.head->epoch = 99;
  EXPECT_TRUE(same_cells(first, other_record_same_bytes));

  // Only the floor changes here, which shows that an equal head is not enough for two observations
  // to match.
  ASSERT_TRUE(bucket_->floor_swap(std::nullopt, bytes(std::string(64, 'd'))).value());
  EXPECT_FALSE(same_cells(first, observe_cells(*bucket_).value()));
}

TEST_F(CellObservationTest, WithHeadPredictsTheObservationAfterTheSwapLands) {
  // From a bucket without cells: a head and no floor.
  const CellObservation empty = observe_cells(*bucket_).value();
  const Head first{digest_of_char('a'), 1, HeadState::Open, {}};
  // The prediction is made without writing anything. Its encoded bytes are what the swap then
  // stores, so a fresh observation must match it byte for byte.
  const CellObservation expected_first = empty.with_head(first).value();
  EXPECT_EQ(expected_first.head, first);
  EXPECT_EQ(expected_first.floor_bytes, std::nullopt);
  ASSERT_TRUE(bucket_->head_swap(std::nullopt, *expected_first.head_bytes).value());
  EXPECT_TRUE(same_cells(expected_first, observe_cells(*bucket_).value()));

  // With a floor: the floor is carried over unchanged.
  set_floor(bytes(std::string(64, 'e')));
  const CellObservation before = observe_cells(*bucket_).value();
  const Head second{digest_of_char('b'), 2, HeadState::Cleaning, digest_of_char('f')};
  const CellObservation expected_second = before.with_head(second).value();
  EXPECT_EQ(expected_second.floor_bytes, before.floor_bytes);
  EXPECT_EQ(expected_second.floor, before.floor);
  // The swap names the previously observed bytes as the expected old value, as a publisher would
  // after reading the cells.
  ASSERT_TRUE(bucket_->head_swap(*before.head_bytes, *expected_second.head_bytes).value());
  EXPECT_TRUE(same_cells(expected_second, observe_cells(*bucket_).value()));

  // The epoch is 9223372036854775807 + 1, one past the signed 64-bit range. The cast comes before
  // the addition because adding in the signed type would overflow. The encoder's refusal must come
  // back as an error, not as a prediction.
  const Head unencodable{digest_of_char('a'),
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1,
                         HeadState::Open,
                         {}};
  auto refused = before.with_head(unencodable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Integrity);
}

// The scripted bucket that later tests of readers and publishers build on: cells that move
// between two readings, and a swap that lands although its caller is told it failed.
TEST_F(CellObservationTest, ScriptedCellsMoveBetweenReadingsAndSwapsLandBeforeAFailure) {
  set_head(head_bytes('a'));
  // The move fires on the second head read, before its value is returned, so the second
  // observation sees both the new head and the new floor.
  scripted_.on_call(
      Operation::HeadGet, 2,
      ScriptedBucketStorage::MoveCells{head_bytes('b', 2), bytes(std::string(64, 'c'))});
  const CellObservation first = observe_cells(scripted_).value();
  const CellObservation second = observe_cells(scripted_).value();
  EXPECT_FALSE(same_cells(first, second));
  EXPECT_EQ(second.head->revision, digest_of_char('b'));
  EXPECT_EQ(second.floor, digest_of_char('c'));

  const Bytes landed = head_bytes('d', 3);
  // The caller sees Unavailable although the bucket already holds the new head. After such an
  // error only a fresh read can tell whether the swap landed.
  scripted_.on_call(Operation::HeadSwap, 1,
                    ScriptedBucketStorage::LandThenFail{{ErrorKind::Unavailable, "reply lost"}});
  EXPECT_EQ(outcome(scripted_.head_swap(*second.head_bytes, landed)), "Unavailable: reply lost");
  EXPECT_EQ(bucket_->head_get().value(), landed);

  // A plain Fail, in contrast, never reaches the bucket: the object stays Missing, yet the attempt
  // still counts as a call.
  scripted_.on_call(Operation::Put, 1,
                    ScriptedBucketStorage::Fail{{ErrorKind::Unavailable, "down"}});
  EXPECT_EQ(outcome(scripted_.put(quillmere::testing::key("x"), bytes("x"))), "Unavailable: down");
  EXPECT_EQ(outcome(bucket_->get(quillmere::testing::key("x"))), "Missing: x");
  EXPECT_EQ(scripted_.calls(Operation::Put), 1u);
}

}  // namespace
}  // namespace quillmere::remote::remote_test
