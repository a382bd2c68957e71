/*
 * Builds bucket contents from the bottom up and moves the cells that point at them. Pages become
 * pieces, piece digests become chunks, and chunk digests go into a manifest and a revision;
 * objects are stored under digests, so what a record names is known before the record is encoded.
 * The publish method ties this together: it uploads a child of the last chain entry, proves the
 * chain and then swaps the head. Setup failures abort the process, so callers get no status to
 * check. Two small observers complete the set, one for read counts and one for the keys of batch
 * reads.
 */
#include "remote_bucket_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "remote.hpp"
#include "wire_records_ancestry.hpp"

namespace quillmere::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ADD_FAILURE records a failure but lets execution go on, and there is no value to return here, so
// the process is aborted after the report.
template <typename T, typename E>
T must(std::expected<T, E> result, std::string_view what) {
  if (!result) {
    ADD_FAILURE() << what << " failed";
    std::abort();
  }
  return std::move(*result);
}

void must_put(BucketStorage& storage, const BucketKey& key, std::span<const std::uint8_t> bytes) {
  if (auto put = storage.put(key, bytes); !put) {
    ADD_FAILURE() << "put " << key.text() << " failed: " << put.error().message();
    std::abort();
  }
}

Recipe recipe_for(const std::string& transaction_id) {
  Statement statement{"INSERT INTO t VALUES (1)", {}};
  return must(Recipe::create(transaction_id, {statement}), "recipe");
}

// Swaps a cell from whatever it holds to `bytes`.
template <typename Get, typename Swap>
void swap_cell(Get get, Swap swap, const Bytes& bytes) {
  // The read separates an absent cell, which gives an empty optional, from a failed read, which
  // aborts.
  auto current = remote::optional_cell(get());
  if (!current) {
    ADD_FAILURE() << "cell read failed: " << current.error().message();
    std::abort();
  }
  std::optional<std::span<const std::uint8_t>> expected;
  // The span only points into the bytes held by current, which therefore has to stay alive until
  // the swap returns. For an absent cell the expectation stays empty.
  if (*current) expected = std::span<const std::uint8_t>(**current);
  auto swapped = swap(expected, bytes);
  // Both an error and a false answer end the test. There is no retry, so nothing else may move the
  // cell between the read and the swap.
  if (!swapped || !*swapped) {
    ADD_FAILURE() << "cell swap failed";
    std::abort();
  }
}

}  // namespace

Bytes random_page(std::uint32_t seed) {
  Bytes bytes(65536);
  std::uint32_t state = seed * 2654435761u + 1;
  // One byte in 64 is set, 1,024 in all, and the rest stay zero. Unsigned arithmetic wraps, so a
  // seed gives the same page on any platform: seed 0 starts from state 1, steps to 1103527590, and
  // its bits 16 to 23 make the first byte 198.
  for (std::size_t i = 0; i < bytes.size(); i += 64) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

RemoteBucketWriter::RemoteBucketWriter(std::shared_ptr<BucketStorage> storage,
                                       SqliteEngineProfile profile,
                                       std::optional<EncryptionKey> key)
    : storage_(std::move(storage)), profile_(profile), key_(std::move(key)) {}

RemoteBucketWriter::Uploaded RemoteBucketWriter::upload_revision(
    std::optional<Digest> parent, const std::vector<Bytes>& pages,
    std::vector<std::string> transaction_ids) {
  std::vector<Digest> digests;
  for (const Bytes& content : pages) {
    // The digest is taken over the plain content even when the piece is sealed, so the object key
    // does not depend on the encryption key.
    const Digest digest = Digest::of(content);
    Bytes stored = key_ ? must(wire::encode_sealed_piece(wire::KeyView(*key_), content), "seal")
                        : must(wire::encode_plain_piece(content), "piece");
    must_put(*storage_, remote::piece_key(digest), stored);
    digests.push_back(digest);
  }
  Manifest manifest = wire_records::build_manifest(digests);
  Uploaded uploaded =
      upload_revision_of_chunks(std::move(parent), manifest.chunks, std::move(transaction_ids));
  // Replaces the list gathered from the chunks with one digest per page in page order, in which
  // equal pages repeat.
  uploaded.piece_digests = std::move(digests);
  return uploaded;
}

// Writes chunks, then the manifest, then the revision that names the chunks. Pieces are neither
// written nor looked up, so an image can refer to pages that do not exist.
RemoteBucketWriter::Uploaded RemoteBucketWriter::upload_revision_of_chunks(
    std::optional<Digest> parent, const std::vector<Chunk>& chunks,
    std::vector<std::string> transaction_ids, std::optional<SqliteEngineProfile> profile) {
  std::vector<Digest> chunk_digests;
  std::vector<Digest> piece_digests;
  for (const Chunk& chunk : chunks) {
    const Bytes bytes = wire_records::encode_chunk(chunk);
    const Digest digest = Digest::of(bytes);
    must_put(*storage_, remote::chunk_key(digest), bytes);
    chunk_digests.push_back(digest);
    piece_digests.insert(piece_digests.end(), chunk.piece_digests().begin(),
                         chunk.piece_digests().end());
  }
  const Bytes manifest = wire_records::encode_manifest(chunk_digests);
  must_put(*storage_, remote::manifest_key(Digest::of(manifest)), manifest);

  std::vector<Recipe> recipes;
  for (const std::string& id : transaction_ids) recipes.push_back(recipe_for(id));
  std::optional<wire::KeyView> key;
  if (key_) key = wire::KeyView(*key_);
  // The manifest and the record are built from the same digest list, which keeps their chunk order
  // equal. A profile passed in overrides the writer's own for this revision only.
  Revision record = must(wire_records::make_revision(std::move(parent), chunk_digests, "writer",
                                                     profile.value_or(profile_), 1,
                                                     std::move(recipes), {}, key),
                         "revision");
  const Bytes bytes = must(wire_records::encode_revision(record), "revision encoding");
  const Digest digest = Digest::of(bytes);
  must_put(*storage_, remote::revision_key(digest), bytes);
  return Uploaded{digest, std::move(record), std::move(piece_digests)};
}

Digest RemoteBucketWriter::upload_proof(std::optional<Digest> predecessor,
                                        std::vector<Digest> revisions) {
  AncestryProof proof =
      must(AncestryProof::build(std::move(predecessor), std::move(revisions)), "proof");
  const Bytes bytes = wire_records::encode_ancestry_proof(proof);
  const Digest digest = Digest::of(bytes);
  must_put(*storage_, remote::proof_key(digest), bytes);
  return digest;
}

// Does not look up the revision or the proof, and leaves the chain alone: a later publish still
// takes its parent from the last published revision, not from the head.
Bytes RemoteBucketWriter::set_head(const Digest& revision, std::optional<Digest> proof,
                                   std::uint64_t epoch, HeadState state) {
  const Bytes bytes =
      must(wire_records::encode_head(Head{revision, epoch, state, std::move(proof)}), "head");
  swap_cell([&] { return storage_->head_get(); },
            [&](auto expected, const Bytes& value) { return storage_->head_swap(expected, value); },
            bytes);
  return bytes;
}

Bytes RemoteBucketWriter::set_floor(const Digest& revision) {
  const Bytes bytes(revision.text().begin(), revision.text().end());
  swap_cell([&] { return storage_->floor_get(); },
            [&](auto expected, const Bytes& value) { return storage_->floor_swap(expected, value); },
            bytes);
  return bytes;
}

Digest RemoteBucketWriter::publish(const std::vector<Bytes>& pages, bool proof,
                                   const std::function<void(const Digest&)>& before_head) {
  std::optional<Digest> parent;
  if (!chain_.empty()) parent = chain_.back();
  Uploaded uploaded = upload_revision(parent, pages, {"t" + std::to_string(next_transaction_++)});
  // Appended before the proof is built, so that the proof covers the new revision. The third
  // publish has the second revision as its parent, carries transaction t3 and proves three
  // revisions.
  chain_.push_back(uploaded.revision);
  std::optional<Digest> proof_digest;
  if (proof) proof_digest = upload_proof(std::nullopt, chain_);
  // The head still holds its earlier value here, so a callback can damage or remove new objects
  // before a reader is led to them.
  if (before_head) before_head(uploaded.revision);
  set_head(uploaded.revision, proof_digest);
  return uploaded.revision;
}

// The new bytes are not compared with the digest in the key, which lets a test store content that
// does not match its name.
void RemoteBucketWriter::replace(const BucketKey& key, std::span<const std::uint8_t> bytes) {
  remove(key);
  must_put(*storage_, key, bytes);
}

void RemoteBucketWriter::remove(const BucketKey& key) {
  if (auto removed = storage_->remove(key); !removed) {
    ADD_FAILURE() << "remove " << key.text() << " failed: " << removed.error().message();
    std::abort();
  }
}

// The bucket's counters are cumulative, so a result is a difference: 10 object reads at the last
// take and 13 now give 3. The same snapshot serves as the next baseline, so reads made in between
// are not lost.
BucketCosts::Reads BucketCosts::take() {
  const BucketCounterSnapshot now = bucket_.counters();
  Reads reads{now.values[FilesystemBucketStorage::kObjectReads] -
                  last_.values[FilesystemBucketStorage::kObjectReads],
              now.values[FilesystemBucketStorage::kCellReads] -
                  last_.values[FilesystemBucketStorage::kCellReads]};
  last_ = now;
  return reads;
}

RecordingBatchReader::RecordingBatchReader(std::size_t concurrency)
    : inner_(PlatformImmutableBatchReader::create(concurrency).value()) {}

Result<std::vector<Bytes>> RecordingBatchReader::read(BucketStorage& storage,
                                                      std::span<const BucketKey> keys) {
  {
    // The lock covers only the log and is released before the inner read, so parallel reads do not
    // wait for each other. The reference to the new entry is valid only under the lock, since
    // another call may reallocate the list. Keys are logged even if the read then fails.
    std::lock_guard guard(mutex_);
    std::vector<std::string>& call = calls_.emplace_back();
    for (const BucketKey& key : keys) call.push_back(key.text());
  }
  return inner_->read(storage, keys);
}

// Returns a copy made under the lock, so the caller can inspect it while other reads are still
// being logged.
std::vector<std::vector<std::string>> RecordingBatchReader::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

}  // namespace quillmere::testing
