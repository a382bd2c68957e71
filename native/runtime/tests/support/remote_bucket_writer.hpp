// Fills a real bucket through the record codecs, the way a publisher would: pieces, chunks, a
// manifest and a revision per image, ancestry proofs, and the head and floor cells. Tests then
// read it back with a remote reader and damage it where they need to (delete or replace one
// object, move a cell). Also: the directory bucket's costs as a difference of its counters, and a
// batch reader that records the keys it is asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "domain.hpp"
#include "immutable_batch_reader.hpp"
#include "seams.hpp"
#include "wire.hpp"
#include "wire_records_image.hpp"
#include "wire_records_revision.hpp"

namespace quillmere::testing {

// A 65,536-byte page whose bytes all derive from `seed`.
std::vector<std::uint8_t> random_page(std::uint32_t seed);

class RemoteBucketWriter {
 public:
  explicit RemoteBucketWriter(std::shared_ptr<BucketStorage> storage,
                              SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1,
                              std::optional<EncryptionKey> key = std::nullopt);

  struct Uploaded {
    Digest revision;
    Revision record;
    std::vector<Digest> piece_digests;
  };

  // Pieces of the pages (sealed when the writer has a key), their chunks and manifest, and a
  // revision with one plain recipe per transaction ID. Cells untouched.
  Uploaded upload_revision(std::optional<Digest> parent,
                           const std::vector<std::vector<std::uint8_t>>& pages,
                           std::vector<std::string> transaction_ids);
  // A revision over chunks given whole (nothing but the chunk and manifest objects are written),
  // for images whose pages need not exist.
  Uploaded upload_revision_of_chunks(std::optional<Digest> parent, const std::vector<Chunk>& chunks,
                                     std::vector<std::string> transaction_ids,
                                     std::optional<SqliteEngineProfile> profile = std::nullopt);
  // An ancestry proof over `revisions` (oldest first); its digest.
  Digest upload_proof(std::optional<Digest> predecessor, std::vector<Digest> revisions);

  // Swaps the head from whatever it holds; the bytes written.
  std::vector<std::uint8_t> set_head(const Digest& revision, std::optional<Digest> proof,
                                     std::uint64_t epoch = 1, HeadState state = HeadState::Open);
  std::vector<std::uint8_t> set_floor(const Digest& revision);

  // A child of the last published revision (or the first revision) holding `pages`, with one
  // transaction "t{n}"; with `proof`, the head names a proof over the whole chain from the first
  // revision. The head's epoch stays 1. `before_head` sees the new revision once every object is
  // uploaded, before the head names it. Gives the new revision.
  Digest publish(const std::vector<std::vector<std::uint8_t>>& pages, bool proof = true,
                 const std::function<void(const Digest&)>& before_head = {});
  // Revisions published through `publish`, oldest first.
  const std::vector<Digest>& chain() const { return chain_; }

  // Replaces an object's bytes (the bucket refuses other bytes under a key, so it is removed
  // first), or deletes it.
  void replace(const BucketKey& key, std::span<const std::uint8_t> bytes);
  void remove(const BucketKey& key);

  BucketStorage& storage() { return *storage_; }

 private:
  std::shared_ptr<BucketStorage> storage_;
  SqliteEngineProfile profile_;
  std::optional<EncryptionKey> key_;
  std::vector<Digest> chain_;
  std::uint64_t next_transaction_ = 1;
};

// Object and cell reads of a directory bucket since the costs were last taken. The bucket counts
// reads that found something: an absent cell or object costs a call but no count.
class BucketCosts {
 public:
  explicit BucketCosts(FilesystemBucketStorage& bucket) : bucket_(bucket) { take(); }

  struct Reads {
    std::uint64_t objects = 0;
    std::uint64_t cells = 0;
    bool operator==(const Reads&) const = default;
  };
  // The reads since the last call (or construction), and starts counting afresh.
  Reads take();

 private:
  FilesystemBucketStorage& bucket_;
  BucketCounterSnapshot last_;
};

// Reads through a platform batch reader and records every call's keys.
class RecordingBatchReader final : public ImmutableBatchReader {
 public:
  explicit RecordingBatchReader(std::size_t concurrency = 4);
  Result<std::vector<std::vector<std::uint8_t>>> read(BucketStorage& storage,
                                                      std::span<const BucketKey> keys) override;
  std::vector<std::vector<std::string>> calls() const;

 private:
  std::shared_ptr<PlatformImmutableBatchReader> inner_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace quillmere::testing
