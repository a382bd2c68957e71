/*
 * Runs a local branch through publication against a bucket in a temporary directory. Commits
 * gather in the branch, prepare turns them into a sync whose pieces are read back from that same
 * branch, and publish sends it through the exchange. The exchange's reader goes through the
 * scripted wrapper, while the second writer and the head check use the bucket underneath, so
 * scripted behaviour does not touch them. Setup failures abort the process; only the result of
 * publish is handed back for the test to judge.
 */
#include "publication_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bucket_fixtures.hpp"
#include "database_owner_jobs.hpp"
#include "wire_records_image.hpp"

namespace quillmere::testing {

Result<std::optional<std::vector<std::uint8_t>>> HeldBranchPieceSource::read_piece(
    const Digest& digest) {
  // Held until the read returns, so concurrent callers take turns on the branch.
  std::lock_guard lock(mutex_);
  return branch_.read_resident_digest(digest);
}

Result<std::optional<std::vector<std::uint8_t>>> OwnerPieceSource::read_piece(
    const Digest& digest) {
  // Needs no lock of its own: the read is handed to the database owner as a job.
  return client_.call(database_owner_jobs::read_resident_digest(digest));
}

// The statement is the same for every id, so recipes differ only in their transaction id.
Recipe insert_recipe(const std::string& id) {
  return Recipe::create(id, {Statement{"INSERT INTO t VALUES (1)", {}}}).value();
}

namespace {

template <typename T>
T ok(Result<T> result, const char* what) {
  // Records the failure, then ends the whole test process, because callers such as the constructor
  // need a value and cannot carry on without one.
  if (!result) {
    ADD_FAILURE() << what << ": " << result.error().debug_string();
    std::abort();
  }
  return std::move(*result);
}

}  // namespace

// `directory` is declared before `bucket`, so its path exists when the bucket is opened; keep that
// order in the class.
PublicationScene::PublicationScene(std::optional<EncryptionKey> scene_key,
                                   const std::string& client)
    : key(scene_key),
      bucket(open_bucket(directory.path() / "bucket")),
      scripted(std::make_shared<ScriptedBucketStorage>(bucket)),
      remote(bucket, SqliteEngineProfile::WalExclusiveV1, scene_key),
      writer(ok(PlatformImmutableBatchWriter::create(4), "writer")) {
  LocalBranchOptions options{.client_id = ClientId::parse(client).value(),
                             .local_budget_bytes = 4096 * kDatabasePageBytes,
                             .minimum_local_budget_bytes = 0,
                             .quarantine_diagnostic_limit = 100,
                             .encryption_key = key,
                             .engine_profile = SqliteEngineProfile::WalExclusiveV1};
  branch_.emplace(ok(LocalBranch::open(std::make_unique<MemoryLocalStorage>(state), options),
                     "branch open"));
  // The source refers to the branch inside `branch_`, so that branch must stay in place while the
  // source is in use.
  source_ = std::make_shared<HeldBranchPieceSource>(*branch_);
}

void PublicationScene::commit(const std::string& id,
                              const std::map<std::uint64_t, std::uint32_t>& seeds,
                              std::uint64_t page_count) {
  PageImages images;
  for (const auto& [index, seed] : seeds) images.emplace(index, random_page(seed));
  ok(branch_->append_commit(TransactionId::parse(id).value(), SqliteEngineProfile::WalExclusiveV1,
                            insert_recipe(id), std::move(images), page_count),
     "commit");
}

PreparedSync PublicationScene::prepare() {
  // Having nothing to prepare is a valid answer from the branch but a mistake in the test, so it
  // aborts too.
  auto prepared = ok(branch_->prepare_sync_with_piece_source(std::nullopt, source_), "prepare");
  if (!prepared) {
    ADD_FAILURE() << "nothing to prepare";
    std::abort();
  }
  return std::move(*prepared);
}

RemoteBucketWriter::Uploaded PublicationScene::remote_base(const std::vector<std::uint32_t>& seeds,
                                                           const std::vector<std::string>& ids,
                                                           std::uint64_t epoch) {
  std::vector<std::vector<std::uint8_t>> pages;
  for (std::uint32_t seed : seeds) pages.push_back(random_page(seed));
  auto uploaded = remote.upload_revision(std::nullopt, pages, ids);
  // The head is set last, once the revision and proof it names are uploaded. A branch that is not
  // pristine keeps its base, which leaves the head moved without its knowledge.
  remote.set_head(uploaded.revision, remote.upload_proof(std::nullopt, {uploaded.revision}), epoch);
  if (branch_->is_pristine()) {
    ok(branch_->install_base(uploaded.revision, uploaded.piece_digests), "install base");
  }
  return uploaded;
}

publication::ExchangeContext PublicationScene::exchange(bool retention) {
  return publication::ExchangeContext(
      ok(RemoteReader::with_platform_reader(scripted, SqliteEngineProfile::WalExclusiveV1, key, 4),
         "reader"),
      writer, retention);
}

Result<PublicationOutcome> PublicationScene::publish(const PreparedSync& prepared) {
  // Built at the first publish, with retention off, and reused by later ones. Call exchange() for
  // a fresh context.
  if (!exchange_) exchange_.emplace(exchange());
  return exchange_->exchange_with_writer(prepared, writer);
}

Head PublicationScene::head() {
  return wire_records::decode_head(ok(bucket->head_get(), "head")).value();
}

}  // namespace quillmere::testing
