/*
 * Builds published histories for collection tests and checks what a bucket holds afterwards.
 * CollectionScene drives one branch through commit, prepare, exchange and apply, and can list the
 * bucket's keys or derive the expected ones from its records. ChainPublisher does the same for
 * publishers that race, rebuilding its branch from the head when it loses. The closing checks read
 * the retained history back and account for each recorded publication. Helpers that return values
 * abort on unexpected errors, while the closing checks record test failures.
 */
#include "collection_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "bucket_fixtures.hpp"
#include "memory_local_storage.hpp"
#include "remote.hpp"
#include "remote_bucket_writer.hpp"
#include "wire_records_image.hpp"
#include "wire_records_revision.hpp"

namespace quillmere {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CollectionReport rather than the testing one. Digests are cut to 12 characters to keep a report
// on one line.
void PrintTo(const CollectionReport& report, std::ostream* out) {
  const auto floor = [](const std::optional<Digest>& digest) {
    return digest ? digest->to_string().substr(0, 12) : std::string("none");
  };
  *out << "{floor_before " << floor(report.floor_before) << ", floor_after "
       << floor(report.floor_after) << ", epoch " << report.epoch << ", retained "
       << report.retained_objects << ", deleted " << report.deleted_objects
       << (report.deferred ? ", deferred}" : "}");
}

}  // namespace quillmere

namespace quillmere::testing {
namespace {

// Unwraps a result inside functions that return values, where GoogleTest's ASSERT macros cannot be
// used because they return void. The failure is recorded before the abort so that its message
// names the step.
template <typename T>
T ok(Result<T> result, std::string_view what) {
  if (!result) {
    ADD_FAILURE() << what << ": " << result.error().debug_string();
    std::abort();
  }
  return std::move(*result);
}

std::vector<std::uint8_t> object(BucketStorage& storage, const BucketKey& key) {
  return ok(storage.get(key), key.text());
}

}  // namespace

CollectionScene::CollectionScene(std::unique_ptr<RetentionPolicy> retention,
                                 std::optional<EncryptionKey> key)
    : scene(std::move(key)) {
  exchange.emplace(
      ok(ExchangeContext::with_platform_transfers(scene.scripted, std::move(retention), 4, 4),
         "exchange"));
}

// Commit 0 writes pages 0 to 3 with seeds 100 to 103. Commit n after it rewrites page n % 4 with
// seed 1000 + n: commit 1 writes page 1 with 1001, commit 4 page 0 with 1004. The seeds do not
// repeat, so each rewrite asks for new content. The count advances here, whether or not the
// prepared sync is ever published.
PreparedSync CollectionScene::prepare_next() {
  const std::size_t n = commits_++;
  std::map<std::uint64_t, std::uint32_t> seeds;
  if (n == 0) {
    for (std::uint64_t index = 0; index < kPages; ++index) {
      seeds.emplace(index, static_cast<std::uint32_t>(100 + index));
    }
  } else {
    seeds.emplace(n % kPages, static_cast<std::uint32_t>(1000 + n));
  }
  scene.commit("t" + std::to_string(n), seeds, kPages);
  return scene.prepare();
}

Result<PublicationOutcome> CollectionScene::publish(const PreparedSync& prepared) {
  auto outcome = exchange->exchange(prepared);
  if (!outcome) return outcome;
  // A conflict is a successful result that holds no PublishedSync, so it passes through with
  // neither the branch nor the list changed. A revision is listed only after the branch has
  // applied it, which keeps `revisions_` in publication order.
  if (const auto* published = std::get_if<PublishedSync>(&*outcome)) {
    ok(publication::apply(scene.branch(), *published), "apply");
    revisions_.push_back(published->revision);
  }
  return outcome;
}

void CollectionScene::publish(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto outcome = ok(publish(prepare_next()), "publish");
    // `ok` stops only on errors; a conflict arrives as a value and needs its own check.
    if (!std::holds_alternative<PublishedSync>(outcome)) {
      ADD_FAILURE() << "publication conflicted: " << std::get<SyncConflict>(outcome).reason;
      std::abort();
    }
  }
}

Collector CollectionScene::collector() {
  return Collector(scene.scripted, ok(PlatformImmutableBatchReader::create(4), "reader"));
}

// This and the readers below use the bucket directly, not the scripted wrapper that the exchange
// and the collector go through.
std::optional<std::vector<std::uint8_t>> CollectionScene::head_bytes() {
  return ok(remote::optional_cell(scene.bucket->head_get()), "head");
}

std::optional<Head> CollectionScene::head() {
  auto bytes = head_bytes();
  if (!bytes) return std::nullopt;
  return wire_records::decode_head(*bytes).value();
}

std::optional<Digest> CollectionScene::floor() {
  auto bytes = ok(remote::optional_cell(scene.bucket->floor_get()), "floor");
  if (!bytes) return std::nullopt;
  return wire_records::decode_floor(*bytes).value();
}

std::set<std::string> CollectionScene::object_keys() {
  std::set<std::string> keys;
  // Only keys under these prefixes are seen. An object kind stored under another prefix would have
  // to be added here, or its leftovers would go unnoticed.
  for (const char* prefix : {"chunks/", "manifests/", "pieces/", "proofs/", "revisions/"}) {
    for (const BucketKey& key :
         ok(scene.bucket->list(BucketPrefix::parse(prefix).value()), "list")) {
      keys.insert(key.text());
    }
  }
  return keys;
}

// Follows each revision to its manifest, chunks and pieces, reading every record but the pieces,
// which are only named. A missing record aborts the test. The set merges shared objects: the first
// two revisions of a scene differ in one page of four, so they give five piece keys, not eight.
std::set<std::string> CollectionScene::derived_keys(const std::vector<Digest>& revisions) {
  BucketStorage& bucket = *scene.bucket;
  std::set<std::string> keys;
  for (const Digest& digest : revisions) {
    const BucketKey revision_key = remote::revision_key(digest);
    keys.insert(revision_key.text());
    const Revision revision = wire_records::decode_revision(object(bucket, revision_key)).value();
    const BucketKey manifest_key = remote::manifest_key(revision.manifest_digest());
    keys.insert(manifest_key.text());
    const std::vector<Digest> chunks =
        wire_records::decode_manifest(object(bucket, manifest_key)).value();
    for (const Digest& chunk : chunks) {
      const BucketKey chunk_key = remote::chunk_key(chunk);
      keys.insert(chunk_key.text());
      const Chunk record = wire_records::decode_chunk(object(bucket, chunk_key)).value();
      for (const Digest& piece : record.piece_digests())
        keys.insert(remote::piece_key(piece).text());
    }
  }
  // The proof belongs to the head as it is now, whatever `revisions` contains, so call this with
  // the head in the state being compared.
  if (auto current = head(); current && current->ancestry_proof) {
    keys.insert(remote::proof_key(*current->ancestry_proof).text());
  }
  return keys;
}

// ---- Racing publishers ---------------------------------------------------------------------

ChainPublisher::ChainPublisher(std::shared_ptr<BucketStorage> bucket, std::string name,
                               std::unique_ptr<RetentionPolicy> retention)
    : bucket_(bucket),
      name_(std::move(name)),
      reader_(ok(RemoteReader::with_platform_reader(bucket, SqliteEngineProfile::WalExclusiveV1,
                                                    std::nullopt, 2),
                 "reader")) {
  exchange_.emplace(ok(
      ExchangeContext::with_platform_transfers(bucket_, std::move(retention), 2, 2), "exchange"));
}

Status ChainPublisher::prepare() {
  auto head = reader_.resolve_head();
  if (!head) return fail(std::move(head).error());
  std::optional<Digest> base;
  if (*head) base = (*head)->head.revision;
  // The branch is kept while its base is still the head's revision, as after this publisher's own
  // last success. If another publisher has moved the head, a new empty branch is opened and given
  // the head's revision and piece digests as its base. On an empty bucket there is no base to
  // install.
  if (!branch_ || branch_->base_revision() != base) {
    branch_.reset();
    LocalBranchOptions options{.client_id = ClientId::parse(name_).value(),
                               .local_budget_bytes = 1024 * kDatabasePageBytes,
                               .minimum_local_budget_bytes = 0};
    auto opened = LocalBranch::open(
        std::make_unique<MemoryLocalStorage>(std::make_shared<MemoryStorageState>()), options);
    if (!opened) return fail(std::move(opened).error());
    branch_.emplace(std::move(*opened));
    if (base) QM_TRY_STATUS(branch_->install_base(*base, *(*head)->snapshot->piece_digests));
  }
  // Advances on every preparation, so a sync made again after a lost race carries a new
  // transaction identifier and new page content.
  const std::uint32_t n = counter_++;
  const std::string id = name_ + "-" + std::to_string(n);
  // Seeds differ between publishers, so their pages do too.
  const auto seed = static_cast<std::uint32_t>(std::hash<std::string>{}(name_) << 12) + n;
  // With a base, only page n % 4 changes: n = 5 writes page 1. Without one, all four pages are
  // written, with seeds 10000, 20000, 30000 and 40000 above `seed`.
  PageImages images;
  if (base) {
    images.emplace(n % kPages, random_page(seed));
  } else {
    for (std::uint64_t index = 0; index < kPages; ++index) {
      images.emplace(index, random_page(seed + static_cast<std::uint32_t>(10000 * (index + 1))));
    }
  }
  QM_TRY_STATUS(branch_->append_commit(TransactionId::parse(id).value(),
                                       SqliteEngineProfile::WalExclusiveV1, insert_recipe(id),
                                       std::move(images), kPages));
  auto made = branch_->prepare_sync_with_piece_source(
      std::nullopt, std::make_shared<HeldBranchPieceSource>(*branch_));
  if (!made) return fail(std::move(made).error());
  // A commit was appended just above, so an empty preparation is an error here and not a reason to
  // try again.
  if (!*made) return fail(ErrorKind::InternalFailure, "nothing to publish");
  prepared_.emplace(std::move(**made));
  return {};
}

Result<std::optional<ChainPublisher::Published>> ChainPublisher::step() {
  // A sync left from an earlier deferred attempt is sent again as it is; a new one is prepared
  // only when none is held.
  if (!prepared_) {
    auto made = prepare();
    if (!made) {
      if (made.error().kind() == ErrorKind::SyncDeferred) return std::nullopt;
      return fail(std::move(made).error());
    }
  }
  auto result = exchange_->exchange(*prepared_);
  if (!result) {
    // A tenure holds the head, retention maintenance was deferred, or collections kept moving the
    // cells while the history was read: the same sync goes again.
    if (result.error().kind() == ErrorKind::SyncDeferred ||
        result.error() == QuillmereRuntimeError(ErrorKind::Unavailable,
                                                "remote retention cells did not stabilize")) {
      return std::nullopt;
    }
    if (result.error().kind() != ErrorKind::HistoryRetired) return fail(std::move(result).error());
    // The base was retired while this sync uploaded its image again.
    prepared_.reset();
    branch_.reset();
    return std::nullopt;
  }
  prepared_.reset();
  const auto* done = std::get_if<PublishedSync>(&*result);
  if (!done) {
    // The branch still holds the commit that lost the race, so it is dropped with the sync; the
    // next step prepares a new commit on the head it then reads.
    branch_.reset();
    return std::nullopt;
  }
  auto applied = publication::apply(*branch_, *done);
  if (!applied) return fail(std::move(applied).error());
  return Published{done->revision, done->base};
}

RetainedChain expect_retained_complete(const std::shared_ptr<BucketStorage>& bucket) {
  RemoteReader reader = ok(RemoteReader::with_platform_reader(
                               bucket, SqliteEngineProfile::WalExclusiveV1, std::nullopt, 4),
                           "reader");
  Result<StabilizedHistory> history = reader.stabilize_retained_history();
  // Up to 200 further reads, without a pause between them. Only the two kinds that racing writers
  // can cause are tried again; any other error ends the loop and fails the check below.
  for (int attempt = 0; attempt < 200 && !history; ++attempt) {
    const ErrorKind kind = history.error().kind();
    if (kind != ErrorKind::SyncDeferred && kind != ErrorKind::Unavailable) break;
    history = reader.stabilize_retained_history();
  }
  RetainedChain chain;
  EXPECT_EQ(outcome(history), "ok");
  // A bucket with no history gives an empty chain without a failure here;
  // expect_published_kept_or_retired is what rejects an empty chain.
  if (!history || !history->history) return chain;
  chain.revisions = history->history->revisions();
  chain.floor = history->history->floor();
  for (const SharedRemoteRevision& revision : chain.revisions) {
    auto snapshot = reader.resolve_revision(revision->digest);
    EXPECT_EQ(outcome(snapshot), "ok") << revision->digest.text();
    // One unresolved revision does not end the check, so a single run reports every broken
    // revision and piece.
    if (!snapshot) continue;
    const std::vector<Digest>& pieces = *(*snapshot)->piece_digests;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      EXPECT_EQ(outcome(reader.fetch_piece(revision->digest, index, pieces[index])), "ok")
          << revision->digest.text() << " piece " << index;
    }
  }
  return chain;
}

void expect_published_kept_or_retired(const RetainedChain& chain,
                                      const std::map<Digest, std::optional<Digest>>& published) {
  ASSERT_FALSE(chain.revisions.empty());
  std::set<Digest> kept;
  for (const SharedRemoteRevision& revision : chain.revisions) kept.insert(revision->digest);
  std::set<Digest> retired;
  // Starts at the parent of the oldest kept revision and follows the recorded bases down. If A, B,
  // C and D were published in turn and the chain holds D and C, the walk collects B, then A, and
  // stops because A has no base. The insert check ends a walk that would otherwise circle forever.
  for (std::optional<Digest> next = chain.revisions.back()->revision.parent(); next;) {
    ASSERT_TRUE(retired.insert(*next).second) << "the recorded bases loop";
    const auto found = published.find(*next);
    ASSERT_NE(found, published.end()) << "no publication recorded for " << next->text();
    next = found->second;
  }
  for (const auto& [revision, base] : published) {
    // A revision in neither set was reported as published but is not an ancestor of the head,
    // which means its publication was lost.
    EXPECT_TRUE(kept.contains(revision) || retired.contains(revision)) << revision.text();
  }
}

}  // namespace quillmere::testing
