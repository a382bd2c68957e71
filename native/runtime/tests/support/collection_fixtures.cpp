#include "collection_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "remote.hpp"
#include "wire_records_image.hpp"
#include "wire_records_revision.hpp"

namespace quillmere {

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
  if (const auto* published = std::get_if<PublishedSync>(&*outcome)) {
    ok(publication::apply(scene.branch(), *published), "apply");
    revisions_.push_back(published->revision);
  }
  return outcome;
}

void CollectionScene::publish(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto outcome = ok(publish(prepare_next()), "publish");
    if (!std::holds_alternative<PublishedSync>(outcome)) {
      ADD_FAILURE() << "publication conflicted: " << std::get<SyncConflict>(outcome).reason;
      std::abort();
    }
  }
}

Collector CollectionScene::collector() {
  return Collector(scene.scripted, ok(PlatformImmutableBatchReader::create(4), "reader"));
}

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
  for (const char* prefix : {"chunks/", "manifests/", "pieces/", "proofs/", "revisions/"}) {
    for (const BucketKey& key :
         ok(scene.bucket->list(BucketPrefix::parse(prefix).value()), "list")) {
      keys.insert(key.text());
    }
  }
  return keys;
}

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
  if (auto current = head(); current && current->ancestry_proof) {
    keys.insert(remote::proof_key(*current->ancestry_proof).text());
  }
  return keys;
}

}  // namespace quillmere::testing
