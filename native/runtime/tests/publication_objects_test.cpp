// The objects of a publication attempt: their order, where pieces come from, the checks on the
// way out, and encoding ahead on workers giving exactly what encoding one by one gives.
#include "publication_objects.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"
#include "publication_fixtures.hpp"
#include "remote.hpp"
#include "wire.hpp"

namespace quillmere::publication_objects_test {
namespace {

using testing::outcome;
using testing::random_page;
using testing::PublicationScene;
using Upload = PublicationObjectSource::Upload;

// Draws upload objects one at a time from a PublicationObjectSource and checks their order, names
// and bytes against the plan that the source was built from. The tests set up a scene, commit
// pages, prepare a sync and, where reads must be missed, failed or counted, rebuild that sync
// around a FilteringPieceSource. Drawing without lookahead gives the reference sequence, and the
// lookahead runs must reproduce it, failures included. The order that ties these steps together is
// commit, prepare, wrap the piece source, then draw; a source is used up by drawing, so a new run
// needs a new one.
constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;

// One repeated byte makes a key that is the same on each run, and two different fills give two
// different keys.
EncryptionKey key_of(std::uint8_t fill) {
  EncryptionKey key;
  key.fill(fill);
  return key;
}

// Serves the pages of another source, except those it is told to miss or to fail, and counts
// its reads.
class FilteringPieceSource final : public PreparedPieceSource {
 public:
  explicit FilteringPieceSource(std::shared_ptr<PreparedPieceSource> inner)
      : inner_(std::move(inner)) {}

  // The read is counted before the filters, so failed and missed reads count too. A digest in both
  // sets fails, because `failing` is tested first. A miss is a success that holds no value, which
  // callers must tell apart from an error.
  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override {
    ++reads;
    if (std::this_thread::get_id() != caller) ++reads_elsewhere;
    if (failing.contains(digest)) return fail(ErrorKind::StorageUnavailable, "read failed");
    if (missing.contains(digest)) return std::optional<std::vector<std::uint8_t>>();
    return inner_->read_piece(digest);
  }
  // The call is counted and then passed to the base version by its qualified name. The sum in
  // calls() needs that version to send the digests through read_piece above: 3 calls for 12 pieces
  // plus 2 single reads give reads 14, batched_reads 12 and calls 5. If it bypassed read_piece,
  // the subtraction would wrap below zero.
  std::vector<PieceRead> read_pieces(std::span<const Digest> digests) override {
    ++batches;
    batched_reads += digests.size();
    return PreparedPieceSource::read_pieces(digests);
  }
  // Calls made to the source, each read of several pieces counted once.
  std::size_t calls() const { return batches + (reads - batched_reads); }

  // The two sets have no lock, and workers may look into them at the same time. Fill them before
  // the first object is drawn and leave them alone afterwards.
  std::set<Digest> missing;
  std::set<Digest> failing;
  // The counters are atomic because workers increment them while the drawing thread compares them.
  std::atomic<std::size_t> reads{0};
  // Calls that asked for several pieces at once, and the pieces they asked for.
  std::atomic<std::size_t> batches{0};
  std::atomic<std::size_t> batched_reads{0};
  // Reads made on another thread than the one that built the source.
  std::atomic<std::size_t> reads_elsewhere{0};
  // Fixed when the object is built, so build it on the thread that will draw; otherwise the
  // drawing thread's own reads would count as made elsewhere.
  const std::thread::id caller = std::this_thread::get_id();

 private:
  std::shared_ptr<PreparedPieceSource> inner_;
};

// The prepared sync again, reading through `source`.
PreparedSync with_source(const PreparedSync& prepared, std::shared_ptr<PreparedPieceSource> source) {
  // The identity and the plan are passed on as they are, so the new sync still agrees with its
  // plan and differs only in where pieces are read. A refusal by create would surface as an
  // exception from value().
  return PreparedSync::create(prepared.identifier(), prepared.snapshot(), prepared.client_id(),
                              prepared.engine_profile(), prepared.encryption_key(),
                              std::move(source), prepared.plan())
      .value();
}

// Everything a source yields until it is exhausted, failures included as "Kind: message"; a
// failed object is consumed, so drawing goes on after it.
std::vector<std::string> drain(PublicationObjectSource& source, std::optional<std::uint32_t> lookahead,
                               FilteringPieceSource* counted = nullptr,
                               std::size_t* most_read_ahead = nullptr) {
  // Set before the first draw. With no lookahead the call is left out altogether, which is a
  // different case from a lookahead of 1.
  if (lookahead) source.expect_lookahead(*lookahead);
  std::vector<std::string> drawn;
  for (std::size_t i = 0;; ++i) {
    auto next = source.next_object();
    // After draw i, i + 1 reads are accounted for and the rest were made ahead: 6 reads after the
    // third draw (i = 2) means 3 ahead. The counter may grow between the two loads, but it never
    // shrinks, so the subtraction cannot wrap.
    if (counted != nullptr && most_read_ahead != nullptr && counted->reads > i + 1) {
      *most_read_ahead = std::max(*most_read_ahead, counted->reads - (i + 1));
    }
    // The loop goes on after a failure, so it ends only if the source moves past the failed
    // object; one that repeated its failure would keep this loop running for ever.
    if (!next) {
      drawn.push_back(outcome(next.error()));
      continue;
    }
    // A success without an object marks the end, and it is the sole way out of the loop.
    if (!next->has_value()) return drawn;
    const ImmutableObject& object = **next;
    // Hashing the bytes lets two runs be compared for content as well as name without keeping the
    // objects.
    drawn.push_back(object.key.text() + " " + wire::sha256_hex(wire::ByteView(*object.bytes)));
  }
}

// The kind of object is the part of the key before the first slash. Text without a slash comes
// back whole, since substr accepts npos as a length.
std::string prefix_of(const std::string& drawn) { return drawn.substr(0, drawn.find('/')); }

// The name is the digest of these same bytes, so the record is consistent until a test alters one
// half of it.
NamedRecord proof_record(const std::string& text) {
  wire::Bytes bytes(text.begin(), text.end());
  return {Digest::of(text), bytes};
}

// One page gives one piece and one chunk, which with the proof, the manifest and the revision
// makes five objects. Both passes, with and without a key, expect the same order.
TEST(PublicationObjects, OnePageGivesPieceChunkProofManifestAndRevisionInThatOrder) {
  for (const std::optional<EncryptionKey>& key : {std::optional<EncryptionKey>(), std::optional(key_of(5))}) {
    SCOPED_TRACE(key ? "sealed" : "plain");
    PublicationScene scene(key);
    scene.commit("t1", {{0, 1}}, 1);
    const PreparedSync prepared = scene.prepare();
    const RemoteReader reader = RemoteReader::with_platform_reader(scene.bucket, kWal, key, 2).value();
    PublicationObjectSource source(prepared, prepared.plan(), reader, proof_record("proof"),
                                   Upload::Normal);
    std::vector<ImmutableObject> objects;
    for (;;) {
      auto next = source.next_object();
      ASSERT_TRUE(next.has_value()) << next.error().debug_string();
      if (!next->has_value()) break;
      objects.push_back(std::move(**next));
    }
    const PublicationPlan& plan = *prepared.plan();
    ASSERT_EQ(objects.size(), 5u);
    // The piece is named by the digest of the plain page, so the expected name is the same whether
    // or not the content is sealed.
    const Digest piece = Digest::of(random_page(1));
    EXPECT_EQ(objects[0].key, remote::piece_key(piece));
    EXPECT_EQ(wire::decode_piece(piece.text(), *objects[0].bytes,
                                 key ? std::optional<wire::KeyView>(*key) : std::nullopt)
                  .value(),
              random_page(1));
    EXPECT_EQ((*objects[0].bytes)[1], key ? 3 : 1);  // sealed or plain envelope flags
    EXPECT_EQ(objects[1].key, remote::chunk_key(plan.manifest.chunk_digests[0]));
    EXPECT_EQ(*objects[1].bytes, plan.chunk_objects[0].second);
    EXPECT_EQ(objects[2].key, remote::proof_key(Digest::of("proof")));
    EXPECT_EQ(objects[3].key, remote::manifest_key(plan.revision.manifest_digest()));
    EXPECT_EQ(*objects[3].bytes, plan.manifest_bytes);
    EXPECT_EQ(objects[4].key, remote::revision_key(plan.revision_digest));
    EXPECT_EQ(*objects[4].bytes, plan.revision_bytes);
    // The records the plan keeps go out as the plan's own bytes: a large revision is not copied.
    EXPECT_EQ(objects[1].bytes->data(), plan.changed_chunk_objects[0].second.data());
    EXPECT_EQ(objects[3].bytes->data(), plan.manifest_bytes.data());
    EXPECT_EQ(objects[4].bytes->data(), plan.revision_bytes.data());
    // Drawing once more after the end is still a success, not an error.
    EXPECT_EQ(outcome(source.next_object()), "ok");
  }
}

TEST(PublicationObjects, EncodingAheadGivesTheSameObjectsAndFailuresAtTheSamePositions) {
  PublicationScene scene(key_of(9));
  std::map<std::uint64_t, std::uint32_t> seeds;
  // Forty different seeds give forty different pages, so no two share a digest and the plan lists
  // forty new pieces.
  for (std::uint64_t i = 0; i < 40; ++i) seeds.emplace(i, static_cast<std::uint32_t>(100 + i));
  scene.commit("t1", seeds, 40);
  const PreparedSync prepared = scene.prepare();
  const std::vector<Digest>& pieces = prepared.plan()->new_pieces;
  ASSERT_EQ(pieces.size(), 40u);
  const RemoteReader reader =
      RemoteReader::with_platform_reader(scene.bucket, kWal, scene.key, 2).value();

  std::vector<std::vector<std::string>> runs;
  // The values cover no lookahead at all, one piece, small windows, and a window larger than the
  // forty pieces.
  for (std::optional<std::uint32_t> lookahead :
       {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(1),
        std::optional<std::uint32_t>(3), std::optional<std::uint32_t>(8),
        std::optional<std::uint32_t>(128)}) {
    // A new counter for each run starts from zero, while the pages still come from the same
    // underlying source.
    auto counted = std::make_shared<FilteringPieceSource>(prepared.piece_source());
    // Pieces are drawn first and in plan order, so an index into `pieces` is also the position at
    // which the failure must appear.
    counted->failing.insert(pieces[9]);
    counted->missing.insert(pieces[30]);
    const PreparedSync reading = with_source(prepared, counted);
    PublicationObjectSource source(reading, reading.plan(), reader, std::nullopt, Upload::Normal);
    std::size_t most_ahead = 0;
    runs.push_back(drain(source, lookahead, counted.get(), &most_ahead));
    // Without a lookahead no read may run ahead of the draws. With 8, at most 9 reads may have
    // happened when the first object is handed over.
    EXPECT_LE(most_ahead, lookahead.value_or(0));
    // Pieces are encoded on workers exactly when more than one may be prepared ahead.
    EXPECT_EQ(counted->reads_elsewhere > 0, lookahead.value_or(0) > 1);
    // Each piece is read once; workers read several in one call, so fewer calls than pieces.
    EXPECT_EQ(counted->reads, pieces.size());
    if (lookahead.value_or(0) > 1) {
      EXPECT_LT(counted->calls(), pieces.size());
    }
  }
  const std::vector<std::string>& serial = runs.front();
  // Forty pieces fit in one chunk, so the chunk, the manifest and the revision are the three extra
  // entries. The failed and the missing piece still take up their positions.
  ASSERT_EQ(serial.size(), 40u + 3u);
  EXPECT_EQ(serial[9], "StorageUnavailable: read failed");
  EXPECT_EQ(serial[30], "Integrity: immutable local piece is missing: " + pieces[30].to_string());
  EXPECT_EQ(prefix_of(serial[39]), "pieces");
  EXPECT_EQ(prefix_of(serial[40]), "chunks");
  EXPECT_EQ(prefix_of(serial[41]), "manifests");  // no proof was given
  EXPECT_EQ(prefix_of(serial[42]), "revisions");
  // The scene has a key and the entries include a hash of the uploaded bytes, so this also demands
  // that sealing the same piece again gives the same bytes.
  for (const auto& run : runs) EXPECT_EQ(run, serial);
}

// Workers wake the drawing thread once a short run of pieces in order is in place, the run growing
// with the lookahead (1, 2, 4 and 8 pieces here). Publications that end part-way through such a
// run, or hold fewer pieces than one (the drawing thread then waits for its very first piece
// while the workers start), still yield every piece in order, each failure at its own position.
TEST(PublicationObjects, EncodingAheadYieldsEveryPieceOfARunCutShortByTheEnd) {
  // Five pieces are fewer than one run of 8. Forty-five leave 5 over after five runs of 8, and 1
  // over after eleven runs of 4.
  for (std::uint64_t count : {5u, 45u}) {
    SCOPED_TRACE(count);
    PublicationScene scene(key_of(4));
    std::map<std::uint64_t, std::uint32_t> seeds;
    for (std::uint64_t i = 0; i < count; ++i) {
      seeds.emplace(i, static_cast<std::uint32_t>(300 + i));
    }
    scene.commit("t1", seeds, count);
    const PreparedSync prepared = scene.prepare();
    const std::vector<Digest>& pieces = prepared.plan()->new_pieces;
    ASSERT_EQ(pieces.size(), count);
    const RemoteReader reader =
        RemoteReader::with_platform_reader(scene.bucket, kWal, scene.key, 2).value();
    const auto draw = [&](std::optional<std::uint32_t> lookahead) {
      auto counted = std::make_shared<FilteringPieceSource>(prepared.piece_source());
      // For 45 pieces the failure is at 42 and the miss at 44, the very last, with a good piece at
      // 43 between them. All three lie in the unfinished run 40 to 44 when runs are 8 long.
      counted->failing.insert(pieces[count - 3]);
      counted->missing.insert(pieces[count - 1]);
      const PreparedSync reading = with_source(prepared, counted);
      PublicationObjectSource source(reading, reading.plan(), reader, std::nullopt,
                                     Upload::Normal);
      return drain(source, lookahead);
    };
    const std::vector<std::string> serial = draw(std::nullopt);
    ASSERT_EQ(serial.size(), count + 3);
    EXPECT_EQ(serial[count - 3], "StorageUnavailable: read failed");
    EXPECT_EQ(prefix_of(serial[count - 2]), "pieces");
    EXPECT_EQ(serial[count - 1],
              "Integrity: immutable local piece is missing: " + pieces[count - 1].to_string());
    for (std::uint32_t lookahead : {16u, 32u, 64u, 128u}) {
      SCOPED_TRACE(lookahead);
      EXPECT_EQ(draw(lookahead), serial);
    }
  }
}

TEST(PublicationObjects, ANormalUploadNeverFetchesEvenWhenTheBaseHoldsThePage) {
  PublicationScene scene;
  // The base holds the pages of seeds 1 and 2. After the commit both pages of the image have the
  // content of seed 1, which the bucket already has under that digest.
  scene.remote_base({1, 2}, {"r1"});
  scene.commit("t1", {{1, 1}}, 2);  // page 1 takes the content of the base's page 0
  const PreparedSync prepared = scene.prepare();
  auto missing = std::make_shared<FilteringPieceSource>(prepared.piece_source());
  missing->missing.insert(Digest::of(random_page(1)));
  const PreparedSync reading = with_source(prepared, missing);
  const RemoteReader reader = RemoteReader::with_platform_reader(scene.bucket, kWal, std::nullopt, 2).value();
  PublicationObjectSource source(reading, reading.plan(), reader, std::nullopt, Upload::Normal);
  // The written page is the one new piece, so it is the first object drawn. Its absence from the
  // branch is reported even though the bucket could supply it.
  EXPECT_EQ(outcome(source.next_object()),
            "Integrity: immutable local piece is missing: " + Digest::of(random_page(1)).to_string());
}

TEST(PublicationObjects, ACompleteUploadFetchesWhatTheBranchDoesNotHoldFromTheBase) {
  PublicationScene scene;
  const auto base = scene.remote_base({1, 2, 3}, {"r1"});
  scene.commit("t1", {{1, 10}}, 3);
  const PreparedSync prepared = scene.prepare();
  const PublicationPlan& plan = *prepared.plan();
  // The reader goes through the scripted bucket, whose recorded gets are checked at the end.
  const RemoteReader reader = RemoteReader::with_platform_reader(scene.scripted, kWal, std::nullopt, 2).value();

  for (std::optional<std::uint32_t> lookahead : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(8)}) {
    SCOPED_TRACE(lookahead ? "ahead" : "one by one");
    PublicationObjectSource source(prepared, prepared.plan(), reader, std::nullopt, Upload::Complete);
    if (lookahead) source.expect_lookahead(*lookahead);
    std::map<std::string, std::vector<std::uint8_t>> pieces;
    std::vector<std::string> order;
    for (;;) {
      auto next = source.next_object();
      ASSERT_TRUE(next.has_value()) << next.error().debug_string();
      if (!next->has_value()) break;
      order.push_back((*next)->key.text());
      // The bytes are copied because the drawn object is gone at the end of this pass of the loop.
      if (prefix_of((*next)->key.text()) == "pieces") pieces[(*next)->key.text()] = *(*next)->bytes;
    }
    // Every page of the image, ascending by digest; every chunk; manifest; revision.
    ASSERT_EQ(order.size(), 3u + plan.chunk_objects.size() + 2u);
    // Seed 2 is absent because the commit replaced that page with seed 10. Seeds 1 and 3 are
    // unchanged pages of the base.
    for (std::uint32_t seed : {1u, 10u, 3u}) {
      const Digest digest = Digest::of(random_page(seed));
      ASSERT_TRUE(pieces.contains(remote::piece_key(digest).text()));
      EXPECT_EQ(wire::decode_piece(digest.text(), pieces[remote::piece_key(digest).text()],
                                   std::nullopt)
                    .value(),
                random_page(seed));
    }
    EXPECT_EQ(prefix_of(order[3]), "chunks");
    EXPECT_EQ(prefix_of(order.back()), "revisions");
  }
  // The base pages came from the bucket.
  EXPECT_GE(scene.scripted->gets().size(), 2u);
  (void)base;
}

TEST(PublicationObjects, ACompleteUploadStillNeedsTheNewPiecesAndABase) {
  {
    SCOPED_TRACE("a new piece missing locally");
    PublicationScene scene;
    scene.remote_base({1, 2}, {"r1"});
    scene.commit("t1", {{1, 10}}, 2);
    const PreparedSync prepared = scene.prepare();
    auto missing = std::make_shared<FilteringPieceSource>(prepared.piece_source());
    // The base holds seeds 1 and 2 but not 10, so the page written by the commit can come from the
    // branch alone.
    missing->missing.insert(Digest::of(random_page(10)));
    const PreparedSync reading = with_source(prepared, missing);
    const RemoteReader reader =
        RemoteReader::with_platform_reader(scene.bucket, kWal, std::nullopt, 2).value();
    PublicationObjectSource source(reading, reading.plan(), reader, std::nullopt, Upload::Complete);
    const std::vector<std::string> drawn = drain(source, std::nullopt);
    // The failure is searched for instead of expected at a fixed position, since the place of a
    // piece depends on how the digests sort.
    EXPECT_TRUE(std::find(drawn.begin(), drawn.end(),
                          "Integrity: immutable local piece is missing: " +
                              Digest::of(random_page(10)).to_string()) != drawn.end());
  }
  {
    SCOPED_TRACE("no base");
    PublicationScene scene;
    // With no earlier revision both pages are new, and there is no base to fetch the missing one
    // from.
    scene.commit("t1", {{0, 1}, {1, 2}}, 2);
    const PreparedSync prepared = scene.prepare();
    auto missing = std::make_shared<FilteringPieceSource>(prepared.piece_source());
    missing->missing.insert(Digest::of(random_page(2)));
    const PreparedSync reading = with_source(prepared, missing);
    const RemoteReader reader =
        RemoteReader::with_platform_reader(scene.bucket, kWal, std::nullopt, 2).value();
    PublicationObjectSource source(reading, reading.plan(), reader, std::nullopt, Upload::Complete);
    const std::vector<std::string> drawn = drain(source, 4);
    EXPECT_TRUE(std::find(drawn.begin(), drawn.end(),
                          "Integrity: immutable local piece is missing: " +
                              Digest::of(random_page(2)).to_string()) != drawn.end());
  }
}

TEST(PublicationObjects, EachRecordIsCheckedAgainstItsName) {
  PublicationScene scene;
  scene.commit("t1", {{0, 1}}, 1);
  const PreparedSync prepared = scene.prepare();
  const RemoteReader reader = RemoteReader::with_platform_reader(scene.bucket, kWal, std::nullopt, 2).value();
  struct Case {
    const char* name;
    std::function<void(PublicationPlan&)> damage;
    std::optional<NamedRecord> proof;
    std::string failure;
  };
  NamedRecord misnamed = proof_record("proof");
  // The name still belongs to "proof" while the bytes are now "proof!", so the two disagree.
  misnamed.second.push_back('!');
  const Case cases[] = {
      {"proof", [](PublicationPlan&) {}, misnamed,
       "Integrity: ancestry proof name disagrees with its bytes"},
      {"manifest", [](PublicationPlan& plan) { plan.manifest_bytes.push_back(' '); }, std::nullopt,
       "Integrity: revision manifest name disagrees with its bytes"},
      {"revision", [](PublicationPlan& plan) { plan.revision_bytes.push_back(' '); }, std::nullopt,
       "Integrity: revision name disagrees with its bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy of the plan, so one case's damage does not carry over to the
    // next.
    PublicationPlan damaged = *prepared.plan();
    c.damage(damaged);
    // The damaged plan goes straight to the object source, while the prepared sync keeps its
    // intact one. The mismatch is thus met while drawing, not while preparing.
    PublicationObjectSource source(prepared, std::make_shared<const PublicationPlan>(damaged),
                                   reader, c.proof, Upload::Normal);
    const std::vector<std::string> drawn = drain(source, std::nullopt);
    // Exactly one entry: the bad record is reported at its turn and not again, though drawing
    // continues after it.
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), c.failure), 1);
  }
}

}  // namespace
}  // namespace quillmere::publication_objects_test
