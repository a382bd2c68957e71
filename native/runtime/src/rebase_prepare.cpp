#include "rebase_prepare.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "capture_bracket.hpp"
#include "cleaning_tenure_texts.hpp"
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

// How many recipes matching decodes at a time: its memory is bounded by a batch, not a revision.
constexpr std::size_t kMatchingBatch = 1024;

using RecipeBatchStep = std::function<Status(std::span<const Recipe> recipes)>;

// The revision's recipes handed to `take`: at once when the record holds them, otherwise read
// again from the bucket and decoded a batch at a time, none kept. Failures of the read as they
// come, Integrity when the bytes disagree with the digest, codec failures through `rebase_wire`;
// a failure `take` answers ends the reading with that failure.
Status for_each_recipe_batch(const RetainedHistoryCache& cache, const RemoteRevision& revision,
                             const RecipeBatchStep& take) {
  std::optional<wire::KeyView> key;
  if (cache.encryption_key()) key = wire::KeyView(*cache.encryption_key());
  if (!revision.revision.recipes().is_unread()) {
    auto opened = wire_records::open_revision_recipes(revision.revision, key);
    if (!opened) return fail(rebase_wire(std::move(opened).error()));
    return take(*opened);
  }
  auto bytes = cache.storage()->get(remote::revision_key(revision.digest));
  if (!bytes) return fail(std::move(bytes).error());
  QM_TRY_STATUS(remote::verify_named(revision.digest, *bytes));
  // The step's own failure passes through the codec as a stand-in and is reported as it was.
  std::optional<QuillmereRuntimeError> refused;
  auto read = wire_records::read_revision_recipes_in_batches(
      *bytes, revision.revision, key, kMatchingBatch,
      [&](std::span<const Recipe> recipes) -> WireResult<void> {
        auto taken = take(recipes);
        if (taken) return {};
        refused = std::move(taken).error();
        return std::unexpected(WireError::invalid_record("recipe batch refused"));
      });
  if (refused) return fail(std::move(*refused));
  if (!read) return fail(rebase_wire(std::move(read).error()));
  return {};
}

}  // namespace

Result<std::vector<RemoteRecipeDigest>> remote_recipe_digests(
    const RemoteReader& reader, const std::vector<SharedRemoteRevision>& revisions) {
  std::vector<RemoteRecipeDigest> digests;
  const auto add_digests = [&](std::span<const Recipe> recipes) -> Status {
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
  for (const SharedRemoteRevision& revision : revisions) {
    QM_TRY_STATUS(for_each_recipe_batch(reader.retained_history(), *revision, add_digests));
  }
  return digests;
}

QuillmereRuntimeError rebase_wire(WireError error) {
  // The same table as the bucket side's.
  return remote::remote_wire(std::move(error));
}

}  // namespace rebase_prepare
}  // namespace quillmere
