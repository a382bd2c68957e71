/*
 * Pins the stored JSON form of local commits and of frozen prefixes, a frozen prefix being a list
 * of commits identified by one digest. Expected bytes and digests are put together from
 * hand-written text, so a change to the format shows up even if encoder and decoder change
 * together. The commit tests cover the round trip, the order in which faults are reported and the
 * range of the counters. The prefix tests freeze a snapshot, turn it into a marker, store and read
 * that marker, and restore the prefix against a snapshot. The two sample commits feed both halves.
 */
#include "commit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "record_fixtures.hpp"

namespace quillmere::commit_test {
namespace {

using namespace record_fixtures;

// 2^63, one above the largest signed 64-bit value. It fits the unsigned fields of a commit but not
// the stored form.
constexpr std::uint64_t kBeyondWire = 9223372036854775808ULL;

// The stored recipes of the two sample commits, written out by hand.
const std::string kPlainRecipeJson =
    "{\"statements\":[{\"params\":\"AQID\",\"sql\":\"INSERT INTO t VALUES (?)\"}],"
    "\"transaction_id\":\"tx-1\"}";
// Unlike the plain recipe, this form carries a format number, a context and an outcome for its
// statement. Which of the two forms a commit holds decides the commit's own format number.
const std::string kCheckedRecipeJson =
    "{\"context\":null,\"format\":2,\"statements\":[{\"outcome\":{\"tag\":\"physical_commit\"},"
    "\"params\":\"\",\"sql\":\"COMMIT\"}],\"transaction_id\":\"tx-2\"}";

// The ID is a parameter because a commit is refused when its recipe names another transaction. The
// parameter bytes 1, 2, 3 are what kPlainRecipeJson stores as AQID.
Recipe sample_plain_recipe(std::string transaction_id = "tx-1") {
  return plain_recipe(std::move(transaction_id),
                      {statement("INSERT INTO t VALUES (?)", {1, 2, 3})});
}

// Grows the database from 2 to 3 pages and rewrites page 0.
LocalCommit plain_commit() {
  // Page 2 is new, so it must have an after-image; page 0 already existed, so its image is a
  // rewrite. The indexes have to be ascending and unique.
  return LocalCommit::create(7, "tx-1", SqliteEngineProfile::WalExclusiveV1, 2, 3,
                             sample_plain_recipe(),
                             {{0, digest_of_char('a')}, {2, digest_of_char('b')}})
      .value();
}

// Shrinks the database from 4 pages to 1 under a checked recipe.
LocalCommit checked_commit() {
  // A shrinking commit needs no after-images, since the change of size from 4 to 1 is a change in
  // itself. Sequence 0 is valid.
  return LocalCommit::create(0, "tx-2", SqliteEngineProfile::RollbackV1, 4, 1,
                             checked_recipe("tx-2", {statement("COMMIT")}), {})
      .value();
}

// The values are raw JSON text, which is why strings carry their own quotes. A test can then swap
// in a value of the wrong type or an impossible number without going through the encoder.
RawFields plain_commit_fields() {
  return {{"after_images", "[{\"digest\":\"" + digest_text('a') + "\",\"index\":0},{\"digest\":\"" +
                               digest_text('b') + "\",\"index\":2}]"},
          {"format", "1"},
          {"piece_count", "3"},
          {"previous_piece_count", "2"},
          {"profile", "\"wal\""},
          {"recipe", kPlainRecipeJson},
          {"sequence", "7"},
          {"transaction_id", "\"tx-1\""}};
}

// Format 2 goes with the checked recipe. The profile is stored under a short name, not the
// engine's own one, and the decoder refuses the latter.
RawFields checked_commit_fields() {
  return {{"after_images", "[]"},      {"format", "2"},
          {"piece_count", "1"},        {"previous_piece_count", "4"},
          {"profile", "\"rollback\""}, {"recipe", kCheckedRecipeJson},
          {"sequence", "0"},           {"transaction_id", "\"tx-2\""}};
}

// Reduces a decoding result to text, "ok" or the refusal, so that a table can compare both kinds
// with one expectation.
std::string decoded(const std::string& json) {
  return outcome(commit::decode_local_commit(wire::bytes_of(json)));
}

// ---- Local commit ---------------------------------------------------------------------------

TEST(LocalCommitRecord, RoundTripsByteForByte) {
  // Both recipe forms go through the same steps, since they differ in format number and in recipe
  // layout.
  for (const auto& [commit, fields] : {std::pair{plain_commit(), plain_commit_fields()},
                                       std::pair{checked_commit(), checked_commit_fields()}}) {
    const std::string json = json_object(fields);
    SCOPED_TRACE(json);
    auto read = commit::decode_local_commit(wire::bytes_of(json));
    ASSERT_TRUE(read) << read.error().debug_string();
    EXPECT_EQ(*read, commit);
    // Equality of the decoded value is not enough: the encoder must give back the same bytes, with
    // the same key order and no added spaces.
    EXPECT_EQ(text_of(commit::encode_local_commit(commit).value()), json);
    EXPECT_TRUE(commit::validate_local_commit(commit));
  }
}

TEST(LocalCommitRecord, EncodingOverAKeptBufferWritesOnlyTheNewRecord) {
  // Each commit over a buffer still holding the other's record, longer or shorter than its own.
  const LocalCommit commits[] = {plain_commit(), checked_commit()};
  // Covers the four ordered pairs, including a record written over itself. If the encoder did not
  // clear or cut the buffer, the end of the longer record would remain behind the shorter one.
  for (const LocalCommit& before : commits) {
    for (const LocalCommit& commit : commits) {
      wire::Bytes buffer;
      ASSERT_TRUE(commit::encode_local_commit_into(before, buffer));
      ASSERT_TRUE(commit::encode_local_commit_into(commit, buffer));
      EXPECT_EQ(buffer, commit::encode_local_commit(commit).value());
    }
  }
}

TEST(LocalCommitRecord, FormatMustMatchTheRecipeForm) {
  // The checked commit stored as format 1, the plain one as format 2: nothing else changed.
  EXPECT_EQ(decoded(json_object(with_field(checked_commit_fields(), "format", "1"))),
            refused("local commit version disagrees with recipe"));
  EXPECT_EQ(decoded(json_object(with_field(plain_commit_fields(), "format", "2"))),
            refused("local commit version disagrees with recipe"));
  // A number out of range, a null and a quoted 1 share one message; the format is not reported as
  // having the wrong type.
  for (const char* format : {"3", "0", "null", "\"1\""}) {
    EXPECT_EQ(decoded(json_object(with_field(plain_commit_fields(), "format", format))),
              refused("local commit format is unsupported"))
        << format;
  }
}

TEST(LocalCommitRecord, DecodingRefusesWithTheFirstFaultInOrder) {
  const RawFields fields = plain_commit_fields();
  auto images = [](const std::string& items) { return "[" + items + "]"; };
  // The index is passed as text so that a row can write -1 or a number beyond the database.
  auto image = [](const std::string& index, char digest) {
    return "{\"digest\":\"" + digest_text(digest) + "\",\"index\":" + index + "}";
  };
  struct Case {
    const char* what;
    RawFields fields;
    std::string expected;
  };
  // Several rows break two fields at once, and the expected message shows which is tested first:
  // shape before format, transaction ID before sequence, previous count before piece count.
  // Messages starting with "local commit is invalid" concern rules between fields. For example,
  // piece count 4 after 2 needs images for pages 2 and 3 but has one for 2 alone, and the index
  // 2^63 - 1 is a valid number yet lies outside a database of 3 pages. Passing {} as the new value
  // leaves the key out.
  const Case cases[] = {
      {"extra key, bad format too", with_field(with_field(fields, "note", "null"), "format", "9"),
       refused("local commit has an invalid object shape")},
      {"missing key", with_field(fields, "sequence", {}),
       refused("local commit has an invalid object shape")},
      {"after-images not an array", with_field(fields, "after_images", "{}"),
       refused("local commit after_images must be an array")},
      {"after-image with an extra key",
       with_field(fields, "after_images",
                  images("{\"digest\":\"" + digest_text('a') + "\",\"index\":0,\"x\":0}")),
       refused("local after image has an invalid object shape")},
      {"negative index", with_field(fields, "after_images", images(image("-1", 'a'))),
       refused("after-image index must be a non-negative integer")},
      {"index outside the database",
       with_field(fields, "after_images", images(image("9223372036854775807", 'a'))),
       refused("local commit is invalid: after-image index is outside the committed database")},
      {"bad digest", with_field(fields, "after_images", images("{\"digest\":\"A\",\"index\":0}")),
       refused("after-image digest is not a lowercase SHA-256 digest")},
      {"repeated index",
       with_field(fields, "after_images", images(image("2", 'a') + "," + image("2", 'b'))),
       refused("local commit is invalid: after images must be sorted with unique indexes")},
      {"descending indexes",
       with_field(fields, "after_images", images(image("2", 'a') + "," + image("0", 'b'))),
       refused("local commit is invalid: after images must be sorted with unique indexes")},
      {"transaction ID a number, sequence bad too",
       with_field(with_field(fields, "transaction_id", "5"), "sequence", "-1"),
       refused("transaction_id must be a string")},
      {"transaction ID not portable", with_field(fields, "transaction_id", "\"tx 1\""),
       refused("transaction_id is not a portable transaction ID")},
      {"negative sequence", with_field(fields, "sequence", "-1"),
       refused("commit sequence must be a non-negative integer")},
      {"profile in capitals", with_field(fields, "profile", "\"WAL\""),
       refused("commit profile must be rollback or wal")},
      {"profile the engine's name", with_field(fields, "profile", "\"wal-exclusive-v1\""),
       refused("commit profile must be rollback or wal")},
      {"profile a number", with_field(fields, "profile", "1"),
       refused("commit profile must be a string")},
      {"previous count negative, piece count too",
       with_field(with_field(fields, "previous_piece_count", "-2"), "piece_count", "-3"),
       refused("previous piece count must be a non-negative integer")},
      {"piece count a string", with_field(fields, "piece_count", "\"3\""),
       refused("piece count must be a non-negative integer")},
      {"recipe not an object", with_field(fields, "recipe", "[]"),
       refused("recipe must be an object")},
      {"recipe of another transaction", with_field(fields, "transaction_id", "\"tx-9\""),
       refused("local commit is invalid: recipe transaction ID disagrees with its commit")},
      {"grown page without an after-image", with_field(fields, "piece_count", "4"),
       refused("local commit is invalid: every newly grown piece requires an after image")},
      {"no change at all", with_field(with_field(fields, "after_images", "[]"), "piece_count", "2"),
       refused("local commit is invalid: a local commit must change a page or database size")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decoded(json_object(c.fields)), c.expected);
  }
  // The space after the colon is already a syntax error, because the reader takes only the compact
  // form. It is reported ahead of the missing keys, which would be a shape error.
  EXPECT_EQ(commit::decode_local_commit(wire::bytes_of("{\"after_images\": []}")).error(),
            WireError::invalid_json("unexpected value"));
}

TEST(LocalCommitRecord, CountersBeyondTheSignedRangeCannotBeWritten) {
  struct Case {
    const char* what;
    LocalCommit commit;
    std::string expected;
  };
  const Recipe recipe = sample_plain_recipe();
  // The commits are created successfully, since the model accepts the full unsigned range; the
  // limit applies when they are written. The profile and recipe stay the same, so a row varies
  // just the numbers and images.
  const auto make = [&](std::uint64_t sequence, std::uint64_t previous, std::uint64_t count,
                        std::vector<AfterImage> images) {
    return LocalCommit::create(sequence, "tx-1", SqliteEngineProfile::RollbackV1, previous, count,
                               recipe, std::move(images))
        .value();
  };
  // In the first row the four numbers are all too large, and the piece count is one more than the
  // index because the page must lie inside the database. The second row has both counts too large
  // and names the piece count, so writing tests it before the previous count, the reverse of
  // reading. The last row uses 2^63 - 1, which still fits.
  const Case cases[] = {
      // The after-images are tested first, then the piece counts, then the sequence.
      {"after-image index",
       make(kBeyondWire, kBeyondWire + 1, kBeyondWire + 1, {{kBeyondWire, digest_of_char('a')}}),
       refused("after-image index exceeds the signed 64-bit wire range")},
      {"piece count", make(kBeyondWire, kBeyondWire + 1, kBeyondWire, {}),
       refused("piece count exceeds the signed 64-bit wire range")},
      {"previous piece count", make(kBeyondWire, kBeyondWire, 1, {}),
       refused("previous piece count exceeds the signed 64-bit wire range")},
      {"sequence", make(kBeyondWire, 2, 1, {}),
       refused("commit sequence exceeds the signed 64-bit wire range")},
      {"largest values fit", make(kBeyondWire - 1, kBeyondWire - 1, 1, {}), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(commit::encode_local_commit(c.commit)), c.expected);
  }
}

// ---- Frozen prefix --------------------------------------------------------------------------

std::string quoted_digests(const std::vector<Digest>& digests) {
  std::string out = "[";
  for (const Digest& digest : digests) {
    // The text is longer than its opening bracket once an item has been added, so the comma goes
    // before the later items and not the first. An empty list gives [].
    out += (out.size() > 1 ? ",\"" : "\"") + digest.to_string() + "\"";
  }
  return out + "]";
}

// The manifest root of the pages, computed from hand-written chunk and root texts.
Digest expected_root(const std::vector<Digest>& pages) {
  // The root has two levels: runs of up to 256 page digests are hashed as chunk records, then the
  // list of chunk digests is hashed. This repeats the calculation without the code under test, so
  // 257 pages give runs of 256 and 1.
  std::vector<Digest> chunks;
  for (std::size_t start = 0; start < pages.size(); start += 256) {
    const std::vector<Digest> run(
        pages.begin() + static_cast<std::ptrdiff_t>(start),
        pages.begin() + static_cast<std::ptrdiff_t>(std::min(pages.size(), start + 256)));
    chunks.push_back(Digest::of("{\"format\":2,\"piece_digests\":" + quoted_digests(run) + "}"));
  }
  // The root hashes the bare array of chunk digests, with no format field around it, unlike the
  // chunks.
  return Digest::of(quoted_digests(chunks));
}

std::vector<Digest> page_digests(std::size_t count) {
  std::vector<Digest> pages;
  // Hashing the page number gives the pages different digests, so a swapped or dropped page
  // changes the root.
  for (std::size_t i = 0; i < count; ++i) pages.push_back(Digest::of(std::to_string(i)));
  return pages;
}

PrefixSnapshot sample_snapshot(std::optional<Digest> base = digest_of_char('c')) {
  // The IDs come in the order tx-2, tx-1, which is not sorted, so the tests would notice if the
  // prefix reordered them. The first commit ends at 1 page and the second starts from 2; freezing
  // accepts this, so it does not check that sizes follow on from one another.
  return PrefixSnapshot{{checked_commit(), plain_commit()}, page_digests(3), std::move(base)};
}

TEST(FrozenPrefix, IdentifierAndRecordAgreeWithHandWrittenPayload) {
  const PrefixSnapshot snapshot = sample_snapshot();
  const Digest root = expected_root(snapshot.piece_digests);
  // This is the record without its identifier. The identifier is the digest of this exact text and
  // so cannot be part of it.
  const std::string payload = "{\"base_revision\":\"" + digest_text('c') +
                              "\",\"commit_count\":2,\"format\":1,\"manifest_root\":\"" +
                              root.to_string() + "\",\"transaction_ids\":[\"tx-2\",\"tx-1\"]}";
  const Digest identifier = Digest::of(payload);

  const FrozenPrefix frozen = commit::freeze_prefix(snapshot).value();
  EXPECT_EQ(frozen.snapshot, snapshot);
  EXPECT_EQ(frozen.manifest, wire_records::build_manifest(snapshot.piece_digests));
  EXPECT_EQ(frozen.identifier, identifier);
  // Compares the text before hashing as well, so that a mismatch shows which field differs and not
  // just two unequal digests.
  EXPECT_EQ(text_of(canonical_json(commit::frozen_payload(snapshot, frozen.manifest).value())),
            payload);

  // The stored record is the payload with the identifier added in its alphabetical place, between
  // format and manifest_root.
  const std::string record = "{\"base_revision\":\"" + digest_text('c') +
                             "\",\"commit_count\":2,\"format\":1,\"identifier\":\"" +
                             identifier.to_string() + "\",\"manifest_root\":\"" + root.to_string() +
                             "\",\"transaction_ids\":[\"tx-2\",\"tx-1\"]}";
  EXPECT_EQ(text_of(commit::encode_frozen_prefix(frozen).value()), record);
  // The marker keeps the IDs in commit order along with the digests, base and count, but not the
  // commits or pages themselves.
  const FrozenPrefixMarker marker{
      {TransactionId::parse("tx-2").value(), TransactionId::parse("tx-1").value()},
      identifier,
      root,
      digest_of_char('c'),
      2};
  EXPECT_EQ(commit::frozen_prefix_marker(frozen).value(), marker);
  EXPECT_EQ(commit::decode_frozen_prefix_marker(wire::bytes_of(record)).value(), marker);
  // A marker and the frozen prefix it came from must encode to the same bytes.
  EXPECT_EQ(text_of(commit::encode_frozen_prefix_marker(marker).value()), record);

  // A branch never published freezes with a null base.
  const FrozenPrefix unbased = commit::freeze_prefix(sample_snapshot(std::nullopt)).value();
  const std::string unbased_record = text_of(commit::encode_frozen_prefix(unbased).value());
  // The key stays in the record with a null value; leaving it out would change the shape, and
  // decoding refuses a missing key.
  EXPECT_NE(unbased_record.find("\"base_revision\":null,"), std::string::npos);
  EXPECT_EQ(commit::decode_frozen_prefix_marker(wire::bytes_of(unbased_record)).value(),
            commit::frozen_prefix_marker(unbased).value());
}

TEST(FrozenPrefix, ManifestChunksHoldAtMost256Pages) {
  struct Case {
    std::size_t pages;
    std::vector<std::size_t> chunk_sizes;
  };
  // Sizes around the boundary: 256 pages fill one chunk, 257 open a second holding a single page,
  // and 513 split into 256, 256 and 1.
  const Case cases[] = {{1, {1}}, {256, {256}}, {257, {256, 1}}, {513, {256, 256, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    PrefixSnapshot snapshot = sample_snapshot();
    // The page list is replaced without touching the commits. Freezing does not compare its length
    // with their piece counts, so the commits can stay as they are.
    snapshot.piece_digests = page_digests(c.pages);
    const FrozenPrefix frozen = commit::freeze_prefix(snapshot).value();
    std::vector<std::size_t> sizes;
    for (const Chunk& chunk : frozen.manifest.chunks) sizes.push_back(chunk.piece_digests().size());
    EXPECT_EQ(sizes, c.chunk_sizes);
    EXPECT_EQ(frozen.manifest.chunk_digests.size(), c.chunk_sizes.size());
    EXPECT_EQ(commit::frozen_prefix_marker(frozen).value().manifest_root,
              expected_root(snapshot.piece_digests));
  }
}

TEST(FrozenPrefix, IdentifierDependsOnBaseCountRootAndIdsAlone) {
  const Digest reference = commit::freeze_prefix(sample_snapshot()).value().identifier;
  // Takes a copy so that the variants below stay intact and the snapshot can be moved into the
  // freeze.
  const auto identifier_of = [](PrefixSnapshot snapshot) {
    return commit::freeze_prefix(std::move(snapshot)).value().identifier;
  };

  PrefixSnapshot other_base = sample_snapshot(digest_of_char('d'));
  PrefixSnapshot no_base = sample_snapshot(std::nullopt);
  PrefixSnapshot other_page = sample_snapshot();
  // The number of pages stays at three, so the difference has to come through the manifest root
  // alone.
  other_page.piece_digests[1] = digest_of_char('9');
  PrefixSnapshot fewer = sample_snapshot();
  fewer.commits.pop_back();
  PrefixSnapshot other_order = sample_snapshot();
  // The set of IDs and the count are unchanged, which shows that the identifier covers the order
  // of the commits.
  std::swap(other_order.commits[0], other_order.commits[1]);
  for (const auto& [what, snapshot] :
       {std::pair{"other base", other_base}, std::pair{"no base", no_base},
        std::pair{"other page", other_page}, std::pair{"one commit fewer", fewer},
        std::pair{"commits reordered", other_order}}) {
    EXPECT_NE(identifier_of(snapshot), reference) << what;
  }

  // Same IDs, pages and base, but other SQL, sequences and after-images: the same prefix.
  PrefixSnapshot other_content = sample_snapshot();
  // Keeps the ID tx-1 in the same position and changes the rest of the commit. An equal identifier
  // therefore does not prove that two prefixes hold the same SQL or after-images.
  other_content.commits[1] = LocalCommit::create(99, "tx-1", SqliteEngineProfile::RollbackV1, 5, 6,
                                                 plain_recipe("tx-1", {statement("DELETE FROM t")}),
                                                 {{5, digest_of_char('0')}})
                                 .value();
  EXPECT_EQ(identifier_of(other_content), reference);
  // Freezing an equal snapshot again must give the same identifier, with nothing from the
  // particular run mixed in.
  EXPECT_EQ(identifier_of(sample_snapshot()), reference);
}

TEST(FrozenPrefix, FreezingNeedsCommitsWithPortableIds) {
  EXPECT_EQ(outcome(commit::freeze_prefix(PrefixSnapshot{{}, page_digests(1), std::nullopt})),
            refused("a frozen prefix must contain at least one commit"));
  PrefixSnapshot odd_id = sample_snapshot();
  // The space makes the ID not portable. LocalCommit::create accepts it because the recipe agrees
  // with it, so freezing has to test the ID itself.
  odd_id.commits.push_back(LocalCommit::create(8, "tx 3", SqliteEngineProfile::RollbackV1, 3, 2,
                                               plain_recipe("tx 3", {statement("DELETE FROM t")}),
                                               {})
                               .value());
  EXPECT_EQ(outcome(commit::freeze_prefix(odd_id)),
            refused("frozen transaction ID is not a portable transaction ID"));
}

TEST(FrozenPrefix, MarkerRefusesAnIdentifierOfAnotherSnapshot) {
  FrozenPrefix frozen = commit::freeze_prefix(sample_snapshot()).value();
  // Changes the base after the identifier was computed. The identifier covers the base, so it no
  // longer belongs to this snapshot.
  frozen.snapshot.base_revision = digest_of_char('d');
  EXPECT_EQ(outcome(commit::frozen_prefix_marker(frozen)),
            refused("frozen prefix identifier disagrees with its snapshot"));
  // Encoding applies the same test, so a prefix that has been altered cannot be written out.
  EXPECT_EQ(outcome(commit::encode_frozen_prefix(frozen)),
            refused("frozen prefix identifier disagrees with its snapshot"));
}

TEST(FrozenPrefix, MarkerDecodingRefusesWithTheFirstFaultInOrder) {
  // The two digests are placeholders that were not computed from the other fields, yet the
  // unchanged record decodes. Decoding tests the form of the marker; agreement with real commits
  // is tested when the prefix is restored.
  const RawFields fields = {{"base_revision", "null"},
                            {"commit_count", "2"},
                            {"format", "1"},
                            {"identifier", json_string(digest_text('1'))},
                            {"manifest_root", json_string(digest_text('2'))},
                            {"transaction_ids", "[\"a\",\"b\"]"}};
  struct Case {
    const char* what;
    RawFields fields;
    std::string expected;
  };
  // Rows with two faults fix the order: shape before format, format before count, and the form of
  // the IDs before the count. The count must be at least one and equal the number of IDs, so zero
  // is refused even with an empty list, and three is refused for two IDs.
  const Case cases[] = {
      {"valid", fields, "ok"},
      {"extra key, bad format too", with_field(with_field(fields, "x", "0"), "format", "2"),
       refused("frozen prefix has an invalid object shape")},
      {"missing identifier", with_field(fields, "identifier", {}),
       refused("frozen prefix has an invalid object shape")},
      {"format 2, count bad too",
       with_field(with_field(fields, "format", "2"), "commit_count", "0"),
       refused("frozen prefix format is unsupported")},
      {"negative count", with_field(fields, "commit_count", "-1"),
       refused("frozen commit count must be a non-negative integer")},
      {"IDs not an array", with_field(fields, "transaction_ids", "\"a\""),
       refused("frozen transaction_ids must be an array")},
      {"ID a number", with_field(fields, "transaction_ids", "[\"a\",2]"),
       refused("frozen transaction ID must be a string")},
      {"ID not portable, count bad too",
       with_field(with_field(fields, "transaction_ids", "[\"a\",\".b\"]"), "commit_count", "0"),
       refused("frozen transaction ID is not a portable transaction ID")},
      {"count zero", with_field(with_field(fields, "commit_count", "0"), "transaction_ids", "[]"),
       refused("frozen prefix commit count is invalid")},
      {"count three for two IDs", with_field(fields, "commit_count", "3"),
       refused("frozen prefix commit count is invalid")},
      {"identifier not a digest", with_field(fields, "identifier", "\"x\""),
       refused("frozen prefix identifier is not a lowercase SHA-256 digest")},
      {"base a number", with_field(fields, "base_revision", "1"),
       refused("frozen base revision must be a string")},
      {"root null", with_field(fields, "manifest_root", "null"),
       refused("frozen manifest root must be a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(commit::decode_frozen_prefix_marker(wire::bytes_of(json_object(c.fields)))),
              c.expected);
  }
  // An array is valid JSON, so this is refused for its type before the keys are looked at.
  EXPECT_EQ(outcome(commit::decode_frozen_prefix_marker(wire::bytes_of("[]"))),
            refused("frozen prefix must be an object"));
}

TEST(FrozenPrefix, RestoringRequiresTheOutboxThatWasFrozen) {
  const FrozenPrefix frozen = commit::freeze_prefix(sample_snapshot()).value();
  // The marker passes through its stored bytes, so the restore relies on nothing that the record
  // does not hold.
  const FrozenPrefixMarker stored =
      commit::decode_frozen_prefix_marker(commit::encode_frozen_prefix(frozen).value()).value();
  auto restored = commit::restore_frozen_prefix(stored, sample_snapshot());
  ASSERT_TRUE(restored) << restored.error().debug_string();
  // The marker alone holds neither commits nor pages; with a matching snapshot the whole frozen
  // prefix comes back, manifest included.
  EXPECT_EQ(*restored, frozen);

  PrefixSnapshot other_ids = sample_snapshot();
  // The recipe gets the new ID too, as the commit could not be created otherwise. Sequence, sizes
  // and after-images stay the same, so the ID is the difference being tested.
  other_ids.commits[1] = LocalCommit::create(7, "tx-3", SqliteEngineProfile::WalExclusiveV1, 2, 3,
                                             sample_plain_recipe("tx-3"),
                                             {{0, digest_of_char('a')}, {2, digest_of_char('b')}})
                             .value();
  PrefixSnapshot other_pages = sample_snapshot();
  other_pages.piece_digests.push_back(digest_of_char('9'));
  PrefixSnapshot other_base = sample_snapshot(std::nullopt);
  PrefixSnapshot longer = sample_snapshot();
  // A commit added after the freeze makes the outbox differ as well. The snapshot handed in must
  // hold exactly the frozen commits, not those and later ones.
  longer.commits.push_back(LocalCommit::create(8, "tx-4", SqliteEngineProfile::RollbackV1, 3, 2,
                                               plain_recipe("tx-4", {statement("DELETE FROM t")}),
                                               {})
                               .value());
  // The four differences share one message, which does not say what part disagreed.
  for (const auto& [what, snapshot] :
       {std::pair{"other IDs", other_ids}, std::pair{"other pages", other_pages},
        std::pair{"other base", other_base}, std::pair{"more commits", longer}}) {
    EXPECT_EQ(outcome(commit::restore_frozen_prefix(stored, snapshot)),
              refused("frozen prefix marker disagrees with the outbox"))
        << what;
  }
  // An empty snapshot gets the message known from freezing, not the one about disagreement, so it
  // is refused before the marker is compared.
  EXPECT_EQ(outcome(commit::restore_frozen_prefix(stored, PrefixSnapshot{{}, {}, std::nullopt})),
            refused("a frozen prefix must contain at least one commit"));
}

}  // namespace
}  // namespace quillmere::commit_test
