// What publication tests share: piece sources over a branch (held by the test, or on its
// database owner), and a scene of one branch in memory storage that publishes to a directory
// bucket through a scripted wrapper, with a second writer that can put revisions and move the
// head behind the branch's back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "branch.hpp"
#include "database_owner.hpp"
#include "memory_local_storage.hpp"
#include "publication.hpp"
#include "remote_bucket_writer.hpp"
#include "scripted_bucket_storage.hpp"
#include "sqlite_test_db.hpp"
#include "uploads.hpp"

namespace quillmere::testing {

// Reads the pieces of a branch the test holds; one read at a time, since a branch takes no
// locks. The test must not use the branch while a publication reads it.
class HeldBranchPieceSource final : public PreparedPieceSource {
 public:
  explicit HeldBranchPieceSource(LocalBranch& branch) : branch_(branch) {}
  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override;

 private:
  std::mutex mutex_;
  LocalBranch& branch_;
};

// Reads each piece through one job on the database owner, as a session does.
class OwnerPieceSource final : public PreparedPieceSource {
 public:
  explicit OwnerPieceSource(DatabaseOwnerClient client) : client_(std::move(client)) {}
  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override;

 private:
  DatabaseOwnerClient client_;
};

// A recipe of one INSERT under `id`.
Recipe insert_recipe(const std::string& id);

class PublicationScene {
 public:
  explicit PublicationScene(std::optional<EncryptionKey> key = std::nullopt,
                            const std::string& client = "client-a");

  LocalBranch& branch() { return *branch_; }
  // A WAL commit writing random_page(seed) at each index; the database then has `page_count` pages.
  void commit(const std::string& id, const std::map<std::uint64_t, std::uint32_t>& seeds,
              std::uint64_t page_count);
  // Freezes everything pending and prepares its sync over the held branch.
  PreparedSync prepare();
  // A revision of `seeds` with transactions `ids`, put by another writer and named by the head
  // with a proof over it alone; a pristine branch takes it as its base.
  RemoteBucketWriter::Uploaded remote_base(const std::vector<std::uint32_t>& seeds,
                                           const std::vector<std::string>& ids,
                                           std::uint64_t epoch = 1);
  publication::ExchangeContext exchange(bool retention = false);
  Result<PublicationOutcome> publish(const PreparedSync& prepared);
  // The head as it stands, decoded.
  Head head();

  std::optional<EncryptionKey> key;
  TempDirectory directory;
  std::shared_ptr<FilesystemBucketStorage> bucket;
  std::shared_ptr<ScriptedBucketStorage> scripted;
  RemoteBucketWriter remote;
  std::shared_ptr<MemoryStorageState> state = std::make_shared<MemoryStorageState>();
  std::shared_ptr<ImmutableBatchWriter> writer;

 private:
  std::optional<LocalBranch> branch_;
  std::shared_ptr<HeldBranchPieceSource> source_;
  std::optional<publication::ExchangeContext> exchange_;
};

}  // namespace quillmere::testing
