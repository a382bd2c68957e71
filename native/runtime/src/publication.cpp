/*
 * Publishes a prepared sync by uploading its objects and then swapping the remote head, and
 * afterwards acknowledges the outcome on the local branch. `exchange_with_writer` observes the
 * remote cells and repeats `attempt`, which ends in a publication, a conflict, an error or a
 * retry. The observation and the complete-upload flag are passed by reference, so each retry
 * starts from what the previous attempt learned. `apply` is the later, local half: it checks that
 * the outcome belongs to the branch's frozen prefix before the branch moves its base.
 */
#include "publication.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "cleaning_tenure_texts.hpp"
#include "publication_objects.hpp"
#include "wire_records_ancestry.hpp"
#include "wire_records_image.hpp"

namespace quillmere {

// `plan` is left out on purpose of equality: an outcome that carries its plan equals one with the
// same values and no plan.
bool PublishedSync::operator==(const PublishedSync& other) const {
  return transaction_ids == other.transaction_ids && sync_identifier == other.sync_identifier &&
         revision == other.revision && base == other.base && epoch == other.epoch;
}

namespace publication {
namespace {

using remote::CellObservation;

std::optional<RemoteHeadPosition> head_position(const CellObservation& observed) {
  if (!observed.head) return std::nullopt;
  return RemoteHeadPosition{observed.head->revision, observed.head->epoch};
}

std::vector<std::string> transaction_ids_of(const PrefixSnapshot& snapshot) {
  std::vector<std::string> ids;
  ids.reserve(snapshot.commits.size());
  for (const LocalCommit& commit : snapshot.commits) ids.push_back(commit.transaction_id());
  return ids;
}

// IdentityCollision for the smallest of the prefix's transaction identifiers that the retained
// history already holds.
Status refuse_published_transactions(const PrefixSnapshot& snapshot,
                                     const SharedRemoteHistory& history) {
  // A null history holds no identifiers, so nothing can collide.
  if (!history) return {};
  // An ordered set makes the reported identifier independent of commit order: if the prefix holds
  // "b" then "a" and both are in the history, the error names "a".
  std::set<std::string> colliding;
  for (const LocalCommit& commit : snapshot.commits) {
    if (history->transaction_ids().contains(commit.transaction_id())) {
      colliding.insert(commit.transaction_id());
    }
  }
  if (colliding.empty()) return {};
  return fail(QuillmereRuntimeError::identity_collision(*colliding.begin()));
}

// The encoded ancestry proof of the new revision: the retained history oldest first, then the new
// revision; a bucket without history gets a proof of the new revision alone.
Result<NamedRecord> proof_object(const PublicationPlan& plan, const SharedRemoteHistory& history) {
  // With a history of C, B, A (newest first) and a new revision D, the list becomes A, B, C, D and
  // the predecessor is A's parent, which is none when A is the first revision.
  std::vector<Digest> revisions;
  std::optional<Digest> predecessor;
  if (history) {
    const std::vector<SharedRemoteRevision>& newest_first = history->revisions();
    // A plan without a parent fails here too, since none differs from any digest. `front` and
    // `back` are read unchecked, so a non-null history must hold at least one revision.
    if (plan.revision.parent() != newest_first.front()->digest) {
      return fail(remote::integrity("publication proof does not extend retained head"));
    }
    for (auto revision = newest_first.rbegin(); revision != newest_first.rend(); ++revision) {
      revisions.push_back((*revision)->digest);
    }
    predecessor = newest_first.back()->revision.parent();
  } else if (plan.revision.parent()) {
    return fail(remote::integrity("genesis proof has a non-genesis revision"));
  }
  revisions.push_back(plan.revision_digest);
  auto proof = AncestryProof::build(std::move(predecessor), std::move(revisions));
  if (!proof) return fail(remote::remote_wire(std::move(proof).error()));
  wire::Bytes bytes = wire_records::encode_ancestry_proof(*proof);
  // The digest is taken over the encoded bytes, and the new head names the proof by it.
  Digest digest = Digest::of(std::span<const std::uint8_t>(bytes));
  return NamedRecord{std::move(digest), std::move(bytes)};
}

// A lost swap against a head that still names the same revision, in another epoch or state, is
// the mark of a collection: it may have deleted objects the base revision does not name.
bool collected_between(const CellObservation& before, const CellObservation& after) {
  // A head that appeared or vanished does not count as a collection.
  if (!before.head || !after.head) return false;
  return before.head->revision == after.head->revision &&
         (before.head->epoch != after.head->epoch || before.head->state != after.head->state);
}

}  // namespace

Result<PublicationOutcome> ExchangeContext::exchange_with_writer(
    const PreparedSync& prepared, std::shared_ptr<ImmutableBatchWriter> writer) {
  // Checked before anything remote is read, so a sync prepared under another profile or key never
  // reaches this storage.
  if (prepared.engine_profile() != reader_.engine_profile() ||
      prepared.encryption_key() != reader_.encryption_key()) {
    return fail(ErrorKind::ContractViolation, "exchange context belongs to another remote identity");
  }
  // A sync with an interrupted resolution ends as a conflict at once, without reading the remote.
  if (auto interrupted = interrupted_resolution(prepared)) return std::move(*interrupted);

  auto observed = remote::observe_cells(*reader_.storage());
  if (!observed) return fail(std::move(observed).error());
  // Once an attempt sets this it stays set for the remaining ones, because nothing lowers it
  // again.
  bool complete_upload = false;
  for (int attempts = 1;; ++attempts) {
    auto end = attempt(prepared, *observed, complete_upload, *writer);
    if (!end) return fail(std::move(end).error());
    if (auto* outcome = std::get_if<PublicationOutcome>(&*end)) return std::move(*outcome);
    // The limit is tested after the attempt, so exactly `kMaxAttempts` attempts may run. The
    // conflict then names the head that the last attempt left in `observed`, not the one it
    // started from.
    if (attempts == kMaxAttempts) {
      return conflict(prepared, head_position(*observed), kRetryLimitExhausted);
    }
  }
}

Result<ExchangeContext::AttemptEnd> ExchangeContext::attempt(const PreparedSync& prepared,
                                                            CellObservation& observed,
                                                            bool& complete_upload,
                                                            ImmutableBatchWriter& writer) {
  const std::shared_ptr<const PublicationPlan>& plan = prepared.plan();
  const std::optional<Digest>& base = prepared.snapshot().base_revision;
  // The swap expects exactly the bytes this attempt starts from.
  const std::optional<wire::Bytes> expected = observed.head_bytes;
  const std::optional<Head> head = observed.head;
  // No head and no base is a first publication and goes on. No head with a base means the revision
  // this sync was built on is no longer the head.
  if (!head) {
    if (base) return conflict(prepared, std::nullopt, kHeadIsNotBase);
  } else {
    // Tested before the revision, so even a head that already names this plan's revision is
    // deferred while it is in the Cleaning state.
    if (head->state == HeadState::Cleaning) {
      return fail(ErrorKind::SyncDeferred, "{}", cleaning_tenure::kHeadRefused);
    }
    // Must come before the base comparison. Suppose the base is A, the plan's revision is B and an
    // earlier swap to B took effect without its answer arriving: the head is now B, which differs
    // from A, and the next test would report a conflict for a sync that is already published.
    if (head->revision == plan->revision_digest) return already_published(prepared, observed);
    if (!base || head->revision != *base) {
      return conflict(prepared, head_position(observed), kHeadIsNotBase);
    }
  }

  auto stable = reader_.stabilize_retained_history(observed);
  if (!stable) return fail(std::move(stable).error());
  // The history must describe the very cells the swap expects. If they moved while it was read,
  // the attempt starts again from the newer observation instead of building a proof on mixed
  // state.
  if (!remote::same_cells(stable->observation, observed)) {
    observed = std::move(stable->observation);
    return Retry{};
  }
  // Runs before the upload, so a colliding prefix fails without writing any objects.
  QM_TRY_STATUS(refuse_published_transactions(prepared.snapshot(), stable->history));
  auto proof = proof_object(*plan, stable->history);
  if (!proof) return fail(std::move(proof).error());
  // Publishing keeps the epoch: a head at epoch 5 is replaced by one at epoch 5, and a first head
  // gets 0. The proof's digest is copied here, before the proof itself is moved into the object
  // source below.
  const Head replacement{plan->revision_digest, head ? head->epoch : 0, HeadState::Open,
                         proof->first};
  auto swapped_in = observed.with_head(replacement);
  if (!swapped_in) return fail(std::move(swapped_in).error());
  // Prepared ahead of the swap, so a failure here ends the attempt while the head is still
  // untouched. `commit_publication` uses the result once the swap has succeeded.
  auto promotion = reader_.prepare_publication_cache(observed, *swapped_in, plan->revision_digest,
                                                     plan->revision);
  if (!promotion) return fail(std::move(promotion).error());

  {
    // The objects are written before the swap so that the head does not come to name a revision
    // whose upload failed; an error from the writer returns before the head is touched.
    PublicationObjectSource source(prepared, plan, reader_, std::move(*proof),
                                   complete_upload ? PublicationObjectSource::Upload::Complete
                                                   : PublicationObjectSource::Upload::Normal);
    QM_TRY_STATUS(writer.write(*reader_.storage(), source));
  }

  if (!swapped_in->head_bytes) {
    return fail(ErrorKind::InternalFailure, "publication replacement lost its head bytes");
  }
  // Stays empty when no head was observed, which keeps an absent head distinct from one with
  // particular bytes.
  std::optional<std::span<const std::uint8_t>> expected_view;
  if (expected) expected_view.emplace(*expected);
  auto swapped = reader_.storage()->head_swap(expected_view, *swapped_in->head_bytes);
  if (!swapped) return fail(std::move(swapped).error());
  if (*swapped) {
    // The swap is final: whatever the cache answers, the publication stands.
    (void)reader_.retained_history().commit_publication(*promotion);
    return PublicationOutcome(published(prepared, plan, replacement.epoch));
  }

  // The swap was lost, so the cells are read again and the next attempt decides what that means:
  // this plan's revision is already published, another revision is a conflict, and the unchanged
  // base is tried again.
  auto again = remote::observe_cells(*reader_.storage());
  if (!again) return fail(std::move(again).error());
  // Compared before `observed` is overwritten, since both observations are needed. If the head
  // still names the base but its epoch went from 4 to 5, the next attempt uploads in Complete mode
  // and expects the new bytes.
  if (collected_between(observed, *again)) complete_upload = true;
  observed = std::move(*again);
  return Retry{};
}

// The caller must have seen a head, as it is dereferenced without a check. A retry sends the whole
// decision through `attempt` again, because the head may have moved off this revision in the
// meantime.
Result<ExchangeContext::AttemptEnd> ExchangeContext::already_published(
    const PreparedSync& prepared, CellObservation& observed) {
  const std::uint64_t epoch = observed.head->epoch;
  if (retention_enabled_) {
    // An exchange that collects after publishing needs the history of these very cells.
    auto stable = reader_.stabilize_retained_history(observed);
    if (!stable) return fail(std::move(stable).error());
    if (!remote::same_cells(stable->observation, observed)) {
      observed = std::move(stable->observation);
      return Retry{};
    }
  }
  return PublicationOutcome(published(prepared, prepared.plan(), epoch));
}

std::optional<PublicationOutcome> interrupted_resolution(const PreparedSync& prepared) {
  const auto& interrupted = prepared.interrupted_resolution();
  if (!interrupted) return std::nullopt;
  return PublicationOutcome(conflict(
      prepared, RemoteHeadPosition{interrupted->first, interrupted->second}, kResolutionInterrupted));
}

SyncConflict conflict(const PreparedSync& prepared, std::optional<RemoteHeadPosition> remote_head,
                      std::string_view reason) {
  return SyncConflict{std::move(remote_head), std::string(reason), prepared.identifier(),
                      prepared.snapshot().base_revision};
}

PublishedSync published(const PreparedSync& prepared, std::shared_ptr<const PublicationPlan> plan,
                        std::uint64_t epoch) {
  // Copied out first because `plan` is moved into the result below.
  Digest revision = plan->revision_digest;
  return PublishedSync{transaction_ids_of(prepared.snapshot()), prepared.identifier(),
                       std::move(revision), prepared.snapshot().base_revision, epoch,
                       std::move(plan)};
}

// ---- Acknowledgement ---------------------------------------------------------------------------

namespace {

// A plan handed over with the publication serves when it was made for this very prefix and this
// branch's identity; otherwise the branch's own is rebuilt.
bool plan_fits(const PublicationPlan& plan, const FrozenPrefix& frozen, const std::string& client,
               SqliteEngineProfile profile, const std::optional<EncryptionKey>& key) {
  // The plan's revision digest is not compared here; `apply` holds it against the published
  // revision afterwards.
  return plan.sync_identifier == frozen.identifier &&
         plan.prefix->base_revision == frozen.snapshot.base_revision &&
         plan.prefix->commits == frozen.snapshot.commits &&
         plan.prefix->piece_digests == frozen.snapshot.piece_digests &&
         plan.revision.client_id() == client && plan.revision.engine_profile() == profile &&
         plan.matches_encryption_key(key);
}

}  // namespace

// Answers false when there was nothing left to do, and otherwise what the branch's acknowledgement
// answers. The branch is not asked to acknowledge until each check has passed.
Result<bool> apply(LocalBranch& branch, const PublishedSync& published) {
  if (branch.closed()) return fail(ErrorKind::StorageUnavailable, "local branch is closed");
  const std::shared_ptr<const FrozenPrefix>& frozen = branch.frozen_prefix();
  if (!frozen) {
    // Makes a repeated acknowledgement harmless: with no frozen prefix left and the base already
    // at the published revision, the work is done. Another base means the outcome has no prefix to
    // settle.
    if (branch.base_revision() == published.revision) return false;
    return fail(ErrorKind::ContractViolation, "no immutable sync prefix awaits publication");
  }
  const std::string& client = branch.client_id().text();
  auto profile = branch.engine_profile();
  if (!profile) return fail(std::move(profile).error());
  const std::optional<EncryptionKey>& key = branch.encryption_key();

  std::shared_ptr<const PublicationPlan> plan = published.plan;
  // A missing plan is tested first, so `plan_fits` can dereference it. Rebuilding from the frozen
  // prefix gives the revision digest the branch itself expects, whatever came with the outcome.
  if (!plan || !plan_fits(*plan, *frozen, client, *profile, key)) {
    auto rebuilt = make_publication_plan(frozen->identifier, snapshot_of(frozen), frozen->manifest,
                                         client, *profile, key, branch.recipe_bytes_reader());
    if (!rebuilt) return fail(std::move(rebuilt).error());
    plan = std::make_shared<const PublicationPlan>(std::move(*rebuilt));
  }
  // The identifiers are compared as ordered lists, so the same transactions in another order do
  // not match. The epoch is not part of the check.
  const bool for_frozen = published.sync_identifier == frozen->identifier &&
                          published.base == frozen->snapshot.base_revision &&
                          published.revision == plan->revision_digest &&
                          published.transaction_ids == transaction_ids_of(frozen->snapshot);
  if (!for_frozen) {
    return fail(ErrorKind::ContractViolation, "publication outcome is not for the frozen sync job");
  }
  return branch.acknowledge_frozen_prefix(*frozen, published.revision);
}

}  // namespace publication
}  // namespace quillmere
