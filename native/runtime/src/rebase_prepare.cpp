#include "rebase_prepare.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "canonical_json_skimmer.hpp"
#include "capture_bracket.hpp"
#include "cleaning_tenure_texts.hpp"
#include "overlapped_sha256.hpp"
#include "remote.hpp"
#include "wire_records_recipe_batches.hpp"

namespace quillmere {

namespace {

QuillmereRuntimeError another_winner_staged() {
  return QuillmereRuntimeError(ErrorKind::ContractViolation,
                               "another remote winner is already staged");
}

QuillmereRuntimeError cleaning_head() {
  return QuillmereRuntimeError(ErrorKind::SyncDeferred,
                               std::string(cleaning_tenure::kHeadRefused));
}

// The digests of every revision of the retained history.
std::set<Digest> retained_digests(const RemoteHistory& history) {
  std::set<Digest> digests;
  for (const SharedRemoteRevision& revision : history.revisions()) digests.insert(revision->digest);
  return digests;
}

Result<TransactionId> attempt_nonce() { return SqliteRandomTransactionIds().next_transaction_id(); }

// One claim that returned digests: its chunk's ordinal and what the branch lacks of it.
struct ClaimedBatch {
  std::uint64_t ordinal = 0;
  std::vector<Digest> digests;
};

}  // namespace

// ---- Prepared rebase ---------------------------------------------------------------------------

Result<PreparedRebase> PreparedRebase::recovered(RebaseState state) {
  if (auto valid = rebase::validate_rebase_state(state); !valid) {
    return fail(rebase_prepare::rebase_wire(std::move(valid).error()));
  }
  if (state.phase != RebasePhase::Staged) {
    return fail(ErrorKind::ContractViolation, "only a staged rebase can be recovered");
  }
  return PreparedRebase(std::move(state), std::nullopt, false);
}

// ---- Preparer ----------------------------------------------------------------------------------

Result<RebasePreparer> RebasePreparer::with_platform_transfers(
    std::shared_ptr<BucketStorage> storage, std::size_t read_concurrency) {
  auto batch_reader = PlatformImmutableBatchReader::create(read_concurrency);
  if (!batch_reader) return std::unexpected(std::move(batch_reader).error());
  return RebasePreparer(std::move(storage), std::move(*batch_reader),
                        std::make_shared<PlatformImmutableReadServiceRunner>(read_concurrency));
}

RemoteReader RebasePreparer::reader(SqliteEngineProfile engine_profile,
                                    const std::optional<EncryptionKey>& encryption_key) const {
  // A cache of its own: every preparation verifies the remote history afresh.
  return RemoteReader::create(storage_, engine_profile, encryption_key, batch_reader_);
}

Result<PreparedRebase> RebasePreparer::prepare_rebase(RebaseLocalPort& port,
                                                      const PreparedSync& prepared,
                                                      const SyncConflict& conflict) const {
  const std::optional<Digest>& base = prepared.snapshot().base_revision;
  if (conflict.sync_identifier != prepared.identifier() || conflict.base != base) {
    return fail(ErrorKind::ContractViolation, "conflict is not for the prepared sync job");
  }
  auto staged = port.inspect_conflict(prepared.identifier(), base);
  if (!staged) return std::unexpected(std::move(staged).error());
  RemoteReader remote = reader(prepared.engine_profile(), prepared.encryption_key());

  if (*staged) {
    RebaseState& state = **staged;
    if (auto valid = rebase::validate_rebase_state(state); !valid) {
      return fail(rebase_prepare::rebase_wire(std::move(valid).error()));
    }
    if (state.kind != RebaseKind::Conflict || state.phase != RebasePhase::Staged ||
        state.sync_identifier != prepared.identifier() || state.previous_base != base) {
      return fail(another_winner_staged());
    }
    // The earlier preparation's staging stands: nothing is fetched again.
    return PreparedRebase(std::move(state), std::move(remote), false);
  }

  auto stabilized = remote.stabilize_retained_history();
  if (!stabilized) return std::unexpected(std::move(stabilized).error());
  const SharedRemoteHistory history = std::move(stabilized->history);
  if (!history) {
    return fail(ErrorKind::ContractViolation, "conflict resolution requires a remote head");
  }
  const Head& head = history->head();
  if (head.state == HeadState::Cleaning) return fail(cleaning_head());

  auto path = history->path(base, head.revision);
  if (!path) return std::unexpected(std::move(path).error());
  auto snapshot = remote.resolve_revision(head.revision);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  auto recipes = rebase_prepare::remote_recipe_digests(remote, *path);
  if (!recipes) return std::unexpected(std::move(recipes).error());
  auto retired = port.retire_quarantine_tombstones(retained_digests(*history));
  if (!retired) return std::unexpected(std::move(retired).error());
  auto nonce = attempt_nonce();
  if (!nonce) return std::unexpected(std::move(nonce).error());

  auto state = rebase::make_rebase_state(
      RebaseKind::Conflict, prepared.identifier(), base, (*snapshot)->revision->digest,
      head.epoch, *(*snapshot)->piece_digests, std::move(*recipes), std::move(*nonce));
  if (!state) return fail(rebase_prepare::rebase_wire(std::move(state).error()));
  return stage_remote_state(port, std::move(*state), std::move(remote));
}

Result<PreparedRebase> RebasePreparer::prepare_resync(RebaseLocalPort& port) const {
  auto inspection = port.inspect_resync();
  if (!inspection) return std::unexpected(std::move(inspection).error());
  RemoteReader remote = reader(inspection->engine_profile, inspection->encryption_key);

  if (inspection->staged) {
    RebaseState& state = *inspection->staged;
    if (auto valid = rebase::validate_rebase_state(state); !valid) {
      return fail(rebase_prepare::rebase_wire(std::move(valid).error()));
    }
    if (state.kind != RebaseKind::Resync || state.phase != RebasePhase::Staged ||
        state.previous_base != inspection->base_revision) {
      return fail(another_winner_staged());
    }
    return PreparedRebase(std::move(state), std::move(remote), false);
  }

  auto stabilized = remote.stabilize_retained_history();
  if (!stabilized) return std::unexpected(std::move(stabilized).error());
  const SharedRemoteHistory history = std::move(stabilized->history);
  if (!history) {
    return fail(ErrorKind::HistoryRetired, "remote history has no retained head for resync");
  }
  const Head& head = history->head();
  if (head.state == HeadState::Cleaning) return fail(cleaning_head());

  if (!inspection->frozen_pending && inspection->base_revision &&
      *inspection->base_revision == head.revision) {
    auto nonce = attempt_nonce();
    if (!nonce) return std::unexpected(std::move(nonce).error());
    auto state = rebase::make_rebase_state(RebaseKind::Resync, std::nullopt,
                                           inspection->base_revision, head.revision, head.epoch,
                                           {}, {}, std::move(*nonce));
    if (!state) return fail(rebase_prepare::rebase_wire(std::move(state).error()));
    return PreparedRebase(std::move(*state), std::move(remote), true);
  }

  auto snapshot = remote.resolve_revision_lazily(head.revision);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  // Oldest first, up to the head.
  std::vector<SharedRemoteRevision> oldest_first(history->revisions().rbegin(),
                                                 history->revisions().rend());
  auto recipes = rebase_prepare::remote_recipe_digests(remote, oldest_first);
  if (!recipes) return std::unexpected(std::move(recipes).error());
  auto retired = port.retire_quarantine_tombstones(retained_digests(*history));
  if (!retired) return std::unexpected(std::move(retired).error());
  auto nonce = attempt_nonce();
  if (!nonce) return std::unexpected(std::move(nonce).error());

  auto state = rebase::make_rebase_state(
      RebaseKind::Resync, std::nullopt, inspection->base_revision, (*snapshot)->revision->digest,
      head.epoch, *(*snapshot)->piece_digests, std::move(*recipes), std::move(*nonce));
  if (!state) return fail(rebase_prepare::rebase_wire(std::move(state).error()));
  return stage_remote_state(port, std::move(*state), std::move(remote));
}

Result<PreparedRebase> RebasePreparer::stage_remote_state(RebaseLocalPort& port, RebaseState state,
                                                          RemoteReader reader) const {
  auto staged = stage_and_finish(port, state, reader);
  if (staged) return staged;
  QuillmereRuntimeError failure = std::move(staged).error();
  auto abandoned = port.abandon_rebase_stage(state.identifier);
  if (abandoned) return fail(std::move(failure));
  return fail(failure.kind(), "{}; rebase-stage cleanup also failed: {}", failure.message(),
              abandoned.error().message());
}

Result<PreparedRebase> RebasePreparer::stage_and_finish(RebaseLocalPort& port,
                                                        const RebaseState& state,
                                                        RemoteReader& reader) const {
  // Pages are named by content: each distinct digest is claimed and fetched once, at the first
  // index that holds it.
  std::map<Digest, std::uint64_t> first_index;
  for (std::uint64_t index = 0; index < state.remote_piece_digests.size(); ++index) {
    first_index.try_emplace(state.remote_piece_digests[index], index);
  }
  std::vector<Digest> distinct;
  distinct.reserve(first_index.size());
  for (const auto& [digest, index] : first_index) distinct.push_back(digest);

  auto pinned = reader.pin_revision_read(state.remote_revision);
  if (!pinned) return std::unexpected(std::move(pinned).error());

  // Every claim goes before any fetch, so pages the branch holds are never read.
  std::vector<ClaimedBatch> claimed;
  std::size_t bound = 0;
  if (distinct.empty()) {
    auto nothing = port.claim_rebase_piece_batch(state.identifier, {});
    if (!nothing) return std::unexpected(std::move(nothing).error());
  }
  for (std::size_t start = 0, ordinal = 0; start < distinct.size();
       start += kRebaseClaimBatch, ++ordinal) {
    const std::size_t end = std::min(distinct.size(), start + kRebaseClaimBatch);
    std::vector<Digest> chunk(distinct.begin() + static_cast<std::ptrdiff_t>(start),
                              distinct.begin() + static_cast<std::ptrdiff_t>(end));
    auto lacking = port.claim_rebase_piece_batch(state.identifier, std::move(chunk));
    if (!lacking) return std::unexpected(std::move(lacking).error());
    if (lacking->empty()) continue;
    bound = std::max(bound, lacking->size());
    claimed.push_back(ClaimedBatch{ordinal, std::move(*lacking)});
  }

  if (!claimed.empty()) {
    QM_TRY_STATUS(read_services_->run(
        *storage_, bound, [&](ImmutableReadService& service) -> Status {
          for (ClaimedBatch& batch : claimed) {
            std::vector<PreparedPieceRead> reads;
            reads.reserve(batch.digests.size());
            for (const Digest& digest : batch.digests) {
              auto found = first_index.find(digest);
              if (found == first_index.end()) {
                return fail(ErrorKind::InternalFailure,
                            "claimed rebase piece has no snapshot index");
              }
              auto read = pinned->prepare_piece_read(found->second, digest);
              if (!read) return std::unexpected(std::move(read).error());
              reads.push_back(std::move(*read));
            }
            auto pages = reader.fetch_prepared_pieces_with_service(reads, service);
            if (!pages) return std::unexpected(std::move(pages).error());
            rebase::PageBatch batch_pages;
            for (std::size_t i = 0; i < batch.digests.size(); ++i) {
              batch_pages.emplace(batch.digests[i], std::move((*pages)[i]));
            }
            auto stored = port.stage_rebase_piece_batch(state.identifier, batch.ordinal,
                                                        std::move(batch_pages));
            if (!stored) return std::unexpected(std::move(stored).error());
          }
          return {};
        }));
  }

  auto finished = port.finish_rebase_stage(state);
  if (!finished) return std::unexpected(std::move(finished).error());
  return PreparedRebase(state, std::move(reader), false);
}

// ---- Helpers -----------------------------------------------------------------------------------

namespace rebase_prepare {
namespace {

// How many recipes matching decodes at a time, and about how many bytes of the record they may
// take: its memory is bounded by a batch, not by a revision.
constexpr std::size_t kMatchingBatch = 1024;
constexpr std::size_t kMatchingBatchBytes = std::size_t{4} << 20;

using RecipeBatchStep = std::function<Status(std::span<const Recipe> recipes)>;

// Runs the record's codec with `take` as its taker: a refusal of `take` passes through the codec
// as a stand-in, kept in `refused` to be reported as it was.
wire_records::RecipeBatchTaker codec_taker(const RecipeBatchStep& take,
                                           std::optional<QuillmereRuntimeError>& refused) {
  return [&take, &refused](std::span<const Recipe> recipes) -> WireResult<void> {
    auto taken = take(recipes);
    if (taken) return {};
    refused = std::move(taken).error();
    return std::unexpected(WireError::invalid_record("recipe batch refused"));
  };
}

// The revision's recipes read from the record taken whole.
Status read_whole_recipe_batches(const RetainedHistoryCache& cache, const RemoteRevision& revision,
                                 std::optional<wire::KeyView> key, const RecipeBatchStep& take) {
  auto bytes = cache.storage()->get(remote::revision_key(revision.digest));
  if (!bytes) return fail(std::move(bytes).error());
  QM_TRY_STATUS(remote::verify_named(revision.digest, *bytes));
  std::optional<QuillmereRuntimeError> refused;
  auto read = wire_records::read_revision_recipes_in_batches(
      *bytes, revision.revision, key, kMatchingBatch, codec_taker(take, refused));
  if (refused) return fail(std::move(*refused));
  if (!read) return fail(rebase_wire(std::move(read).error()));
  return {};
}

// What streaming a record's recipes came to.
enum class Streamed : std::uint8_t { Taken, ReadWhole };

// The recipes read from the record in parts: each part is hashed and skimmed and its recipes
// decoded as it passes (sealed ones decrypted too), so neither the record nor its list is ever
// held whole. The whole record is read and hashed even after a refusal, so that its digest is
// checked before any other refusal is reported; `take` may have had batches of a record found
// wrong, which stand only when this returns Taken. ReadWhole: a refusal only the whole-record
// reader names exactly: a record the skimmer refuses, and any refusal of sealed recipes (they are
// authenticated, and checked, only at their end, and their record is checked whole first).
template <typename Stream>
Result<Streamed> stream_recipe_batches(const RetainedHistoryCache& cache,
                                       const RemoteRevision& revision,
                                       std::optional<wire::KeyView> key,
                                       const RecipeBatchStep& take) {
  constexpr bool kSealed = std::is_same_v<Stream, wire_records::SealedRecipeStream>;
  std::optional<QuillmereRuntimeError> refused;
  auto stream = Stream::open(revision.revision, key, kMatchingBatch, kMatchingBatchBytes,
                             codec_taker(take, refused));
  // A key that disagrees with the header is refused once the record was read and checked, as
  // when it is read whole (which names a sealed record's other faults first).
  OverlappedSha256 hash;
  std::optional<CanonicalJsonSkimmer> skimmer;
  if (stream) skimmer.emplace(wire_records::revision_recipe_keys(), &*stream);
  QM_TRY_STATUS(cache.storage()->read_parts(
      remote::revision_key(revision.digest), RemoteReader::kRevisionReadPart,
      [&](std::span<const std::uint8_t> part) -> Status {
        hash.update_beside(part, [&] {
          if (skimmer) skimmer->feed(part);
        });
        return {};
      }));
  QM_TRY_STATUS(remote::verify_named(revision.digest, Digest::from_bytes(hash.finish())));
  if (!stream) {
    if (kSealed) return Streamed::ReadWhole;
    return fail(rebase_wire(std::move(stream).error()));
  }
  if (!skimmer->finish()) return Streamed::ReadWhole;
  auto read = stream->finish();
  if (kSealed && (refused || !read)) return Streamed::ReadWhole;
  if (refused) return fail(std::move(*refused));
  if (!read) return fail(rebase_wire(std::move(read).error()));
  return Streamed::Taken;
}

// The recipe digests of one revision, in its order: from the recipes the record holds, else
// streamed from the bucket. Failures of the read as they come, Integrity when the bytes disagree
// with the digest, codec failures through `rebase_wire`, and "remote recipe transaction ID is
// invalid: {}", each as when the record is read whole.
Result<std::vector<RemoteRecipeDigest>> revision_recipe_digests(const RetainedHistoryCache& cache,
                                                                const RemoteRevision& revision) {
  std::vector<RemoteRecipeDigest> digests;
  const RecipeBatchStep add_digests = [&](std::span<const Recipe> recipes) -> Status {
    for (const Recipe& recipe : recipes) {
      auto id = TransactionId::parse(recipe.transaction_id());
      if (!id) {
        return fail(ErrorKind::Integrity, "remote recipe transaction ID is invalid: {}",
                    id.error().display());
      }
      auto digest = rebase::recipe_digest(recipe);
      if (!digest) return fail(rebase_wire(std::move(digest).error()));
      digests.push_back(RemoteRecipeDigest{std::move(*id), std::move(*digest)});
    }
    return {};
  };
  std::optional<wire::KeyView> key;
  if (cache.encryption_key()) key = wire::KeyView(*cache.encryption_key());
  if (!revision.revision.recipes().is_unread()) {
    auto opened = wire_records::open_revision_recipes(revision.revision, key);
    if (!opened) return fail(rebase_wire(std::move(opened).error()));
    QM_TRY_STATUS(add_digests(*opened));
    return digests;
  }
  auto streamed =
      revision.revision.recipes().is_sealed()
          ? stream_recipe_batches<wire_records::SealedRecipeStream>(cache, revision, key,
                                                                    add_digests)
          : stream_recipe_batches<wire_records::PlainRecipeStream>(cache, revision, key,
                                                                   add_digests);
  if (!streamed) return fail(std::move(streamed).error());
  if (*streamed == Streamed::Taken) return digests;
  digests.clear();
  QM_TRY_STATUS(read_whole_recipe_batches(cache, revision, key, add_digests));
  return digests;
}

}  // namespace

Result<std::vector<RemoteRecipeDigest>> remote_recipe_digests(
    const RemoteReader& reader, const std::vector<SharedRemoteRevision>& revisions) {
  std::vector<RemoteRecipeDigest> digests;
  for (const SharedRemoteRevision& revision : revisions) {
    auto read = revision_recipe_digests(reader.retained_history(), *revision);
    if (!read) return std::unexpected(std::move(read).error());
    if (digests.empty()) {
      digests = std::move(*read);
    } else {
      digests.insert(digests.end(), std::make_move_iterator(read->begin()),
                     std::make_move_iterator(read->end()));
    }
  }
  return digests;
}

QuillmereRuntimeError rebase_wire(WireError error) {
  // The same table as the bucket side's.
  return remote::remote_wire(std::move(error));
}

}  // namespace rebase_prepare
}  // namespace quillmere
