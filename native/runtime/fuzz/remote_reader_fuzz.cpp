// A whole bucket from the input, read back by a remote reader: the history is stabilised, the
// head resolved, pieces of the head fetched singly and in a batch, and revisions looked up. None
// of it may crash, and every failure must be of a kind the reader states for what a bucket can
// hold. The bucket never changes while it is read, so nothing may be deferred for moving cells,
// and a second stabilisation must come from the cache without reading an object.
//
// Input: one flags byte (bit 0: the reader holds the fuzz key; bit 1: the reader expects the
// rollback profile), then entries of one tag byte, a two-byte big-endian length and that many
// bytes:
//   'h' head cell            'f' floor cell
//   'r' revision, 'm' manifest, 'c' chunk, 'p' proof: stored under the digest of the bytes
//   'P' piece: 32 raw digest bytes naming the page, then the stored envelope
//   'k' any key: the key text, one zero byte, then the stored bytes
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_key.hpp"
#include "remote_reader.hpp"

namespace {

using quillmere::BucketCellPair;
using quillmere::BucketCounterSnapshot;
using quillmere::BucketKey;
using quillmere::BucketPrefix;
using quillmere::Digest;
using quillmere::ErrorKind;
using quillmere::QuillmereRuntimeError;
using quillmere::Result;
using quillmere::Status;
using Bytes = std::vector<std::uint8_t>;

// Objects and cells in memory; counts object reads. Writes are refused: readers never write.
class MemoryBucket final : public quillmere::BucketStorage {
 public:
  void store(std::string key, Bytes bytes) { objects_[std::move(key)] = std::move(bytes); }
  std::optional<Bytes> head;
  std::optional<Bytes> floor;

  std::size_t object_reads() {
    std::lock_guard guard(mutex_);
    return object_reads_;
  }

  Result<Bytes> get(const BucketKey& key) override {
    std::lock_guard guard(mutex_);
    ++object_reads_;
    auto found = objects_.find(key.text());
    if (found == objects_.end()) return quillmere::fail(ErrorKind::Missing, "{}", key.text());
    return found->second;
  }
  Status put(const BucketKey&, std::span<const std::uint8_t>) override { return refuse(); }
  Result<bool> exists(const BucketKey& key) override {
    std::lock_guard guard(mutex_);
    return objects_.contains(key.text());
  }
  Result<std::vector<BucketKey>> list(const BucketPrefix&) override { return refuse(); }
  Status remove(const BucketKey&) override { return refuse(); }
  Result<Bytes> head_get() override { return cell(head); }
  Result<bool> head_swap(std::optional<std::span<const std::uint8_t>>,
                         std::span<const std::uint8_t>) override {
    return refuse();
  }
  Result<Bytes> floor_get() override { return cell(floor); }
  Result<bool> floor_swap(std::optional<std::span<const std::uint8_t>>,
                          std::span<const std::uint8_t>) override {
    return refuse();
  }
  void close() override {}
  BucketCounterSnapshot counters() override { return {}; }

 private:
  static std::unexpected<QuillmereRuntimeError> refuse() {
    return quillmere::fail(ErrorKind::StorageUnsupported, "read-only bucket");
  }
  static Result<Bytes> cell(const std::optional<Bytes>& value) {
    if (!value) return quillmere::fail(ErrorKind::Missing, "cell");
    return *value;
  }

  std::mutex mutex_;
  std::map<std::string, Bytes, std::less<>> objects_;
  std::size_t object_reads_ = 0;
};

std::string hex(std::span<const std::uint8_t> raw) {
  Digest::Raw bytes{};
  std::copy(raw.begin(), raw.end(), bytes.begin());
  return Digest::from_bytes(bytes).to_string();
}

void load(MemoryBucket& bucket, std::span<const std::uint8_t> input) {
  while (input.size() >= 3) {
    const std::uint8_t tag = input[0];
    const std::size_t length = std::min<std::size_t>((input[1] << 8) | input[2], input.size() - 3);
    const Bytes payload(input.begin() + 3, input.begin() + 3 + length);
    input = input.subspan(3 + length);
    const auto named = [&](std::string_view prefix) {
      bucket.store(std::string(prefix) + "/" + Digest::of(payload).to_string(), payload);
    };
    switch (tag) {
      case 'h': bucket.head = payload; break;
      case 'f': bucket.floor = payload; break;
      case 'r': named("revisions"); break;
      case 'm': named("manifests"); break;
      case 'c': named("chunks"); break;
      case 'p': named("proofs"); break;
      case 'P':
        if (payload.size() >= 32) {
          bucket.store("pieces/" + hex(std::span(payload).first(32)),
                       Bytes(payload.begin() + 32, payload.end()));
        }
        break;
      case 'k': {
        auto zero = std::find(payload.begin(), payload.end(), 0);
        if (zero != payload.end()) bucket.store(std::string(payload.begin(), zero), Bytes(zero + 1, payload.end()));
        break;
      }
      default: break;
    }
  }
}

// What a static bucket may make the reader say: everything it can hold, nothing about movement.
// A missing object is always classified, so Missing itself never reaches the caller.
void require_stated(const QuillmereRuntimeError& error) {
  switch (error.kind()) {
    case ErrorKind::Integrity:
    case ErrorKind::ContractViolation:
    case ErrorKind::FormatVersionUnsupported:
    case ErrorKind::KeyRequired:
    case ErrorKind::WrongKeyOrCorrupt:
    case ErrorKind::HistoryRetired:
      return;
    case ErrorKind::SyncDeferred:
      if (error.message() == "remote head is in a cleaning tenure") return;
      std::abort();
    default:
      std::abort();
  }
}

void check_history(const quillmere::StabilizedHistory& stabilized) {
  const auto& cells = stabilized.observation;
  if (static_cast<bool>(stabilized.history) != cells.head.has_value()) std::abort();
  if (!stabilized.history) return;
  const auto& revisions = stabilized.history->revisions();
  if (revisions.empty() || revisions.front()->digest != cells.head->revision) std::abort();
  for (std::size_t i = 0; i + 1 < revisions.size(); ++i) {
    if (revisions[i]->revision.parent() != revisions[i + 1]->digest) std::abort();
  }
  if (cells.floor ? revisions.back()->digest != *cells.floor
                  : revisions.back()->revision.parent().has_value()) {
    std::abort();
  }
}

void fetch_head_pieces(quillmere::RemoteReader& reader, const quillmere::RemoteHeadSnapshot& head) {
  const std::vector<Digest>& pages = *head.snapshot->piece_digests;
  const std::size_t count = std::min<std::size_t>(pages.size(), 3);
  std::vector<quillmere::PieceRequest> requests;
  for (std::size_t i = 0; i < count; ++i) {
    auto page = reader.fetch_piece(head.head.revision, i, pages[i]);
    if (page) {
      if (page->size() != 65536 || Digest::of(*page) != pages[i]) std::abort();
    } else {
      require_stated(page.error());
    }
    requests.push_back({i, pages[i]});
  }
  auto pinned = reader.pin_revision_read(head.head.revision);
  if (!pinned) return require_stated(pinned.error());
  auto reads = pinned->prepare_piece_reads(requests);
  if (!reads) std::abort();
  auto batch = reader.fetch_prepared_pieces(*reads);
  if (batch) {
    if (batch->size() != reads->size()) std::abort();
  } else {
    require_stated(batch.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  auto bucket = std::make_shared<MemoryBucket>();
  load(*bucket, std::span(data + 1, size - 1));

  std::optional<quillmere::EncryptionKey> key;
  if (flags & 1) key.emplace(quillmere::fuzzing::kFuzzKey);
  const quillmere::SqliteEngineProfile profile = (flags & 2)
                                                     ? quillmere::SqliteEngineProfile::RollbackV1
                                                     : quillmere::SqliteEngineProfile::WalExclusiveV1;
  auto reader = quillmere::RemoteReader::with_platform_reader(bucket, profile, key, 2);
  if (!reader) std::abort();

  auto stabilized = reader->stabilize_retained_history();
  if (stabilized) {
    check_history(*stabilized);
    const std::size_t reads = bucket->object_reads();
    auto again = reader->stabilize_retained_history();
    if (!again || again->history != stabilized->history || bucket->object_reads() != reads) {
      std::abort();
    }
    if (stabilized->observation.floor) {
      auto floor = reader->retained_revision(*stabilized->observation.floor);
      if (!floor) std::abort();
    }
  } else {
    require_stated(stabilized.error());
  }

  auto head = reader->resolve_head();
  if (!head) {
    require_stated(head.error());
  } else if (*head) {
    fetch_head_pieces(*reader, **head);
    if (const auto& parent = (*head)->snapshot->revision->revision.parent()) {
      auto resolved = reader->resolve_revision_lazily(*parent);
      if (!resolved) require_stated(resolved.error());
    }
  }
  return 0;
}
