// The piece store of a branch: reads by page index and by digest, the pieces that must stay, and
// caching of pages fetched from the remote base within the budget.
#include <fmt/format.h>

#include <utility>

#include "branch.hpp"

namespace quillmere {
namespace {

// The index and digest travel as structured detail besides the message text, so a caller can tell
// which page to fetch without parsing the message.
QuillmereRuntimeError remote_read_required(std::uint64_t index, const Digest& digest) {
  return QuillmereRuntimeError(ErrorKind::RemoteReadRequired,
                               fmt::format("remote piece required at index {}: {}", index, digest),
                               RemoteReadDetail{index, digest.to_string()});
}

QuillmereRuntimeError unpublished_missing(const Digest& digest) {
  return QuillmereRuntimeError(ErrorKind::Integrity,
                               fmt::format("unpublished piece is missing: {}", digest));
}

QuillmereRuntimeError immutable_missing(const Digest& digest) {
  return QuillmereRuntimeError(ErrorKind::Integrity,
                               fmt::format("immutable local piece is missing: {}", digest));
}

QuillmereRuntimeError bytes_disagree(const Digest& digest) {
  return QuillmereRuntimeError(ErrorKind::Integrity,
                               fmt::format("local piece bytes disagree with name: {}", digest));
}

QuillmereRuntimeError faulted_piece_disagrees() {
  return QuillmereRuntimeError(ErrorKind::Integrity,
                               "faulted piece digest disagrees with the base manifest");
}

}  // namespace

// ---- Reads ---------------------------------------------------------------------------------------

Result<PageBytes> LocalBranch::read_piece(std::uint64_t index) {
  QM_TRY_STATUS(refuse_closed());
  // An index equal to the page count is already out of range. It ends as Missing, not as a request
  // for a remote read, because the manifest names no digest to ask for.
  if (index >= manifest_.page_count()) return fail(ErrorKind::Missing, "piece index {}", index);
  const Digest digest = manifest_.pages()[index];
  return read_manifest_piece(index, digest);
}

// A resident piece is read from storage and checked. A piece that is not resident asks for the
// remote at once when the base names the same digest at this index; otherwise absent_piece decides
// between Integrity and Missing. Missing from either path is turned into RemoteReadRequired below,
// so callers see a fetch request, while Integrity and other storage errors pass through unchanged.
Result<PageBytes> LocalBranch::read_manifest_piece(std::uint64_t index, const Digest& digest) {
  QM_TRY_STATUS(refuse_closed());
  const bool resident = pieces_.is_resident(digest);
  // A base page that was never fetched needs the remote; no storage read can find it.
  if (!resident && index < base_piece_digests().size() && base_piece_digests()[index] == digest) {
    return fail(remote_read_required(index, digest));
  }
  auto bytes = resident ? read_resident_piece(digest) : absent_piece(digest);
  // Also reached when a resident record turned out to be gone: read_resident_piece has forgotten
  // it by then, so after a new fetch the piece counts as not held and can be written again.
  if (!bytes && bytes.error().kind() == ErrorKind::Missing) {
    return fail(remote_read_required(index, digest));
  }
  return bytes;
}

// Without an index there is no remote page to ask for, so a digest that is not resident ends as
// Missing, or as Integrity when it is protected.
Result<PageBytes> LocalBranch::read_digest(const Digest& digest) {
  QM_TRY_STATUS(refuse_closed());
  if (!pieces_.is_resident(digest)) return absent_piece(digest);
  return read_resident_piece(digest);
}

// Expects a digest already found not to be resident. A protected piece must be held locally, so
// its absence is an Integrity error; for other digests absence is an ordinary Missing that callers
// may handle.
Result<PageBytes> LocalBranch::absent_piece(const Digest& digest) const {
  if (protected_pieces_.contains(digest)) return fail(unpublished_missing(digest));
  return fail(ErrorKind::Missing, "{}", digest);
}

// Callers check residency first. The bytes are hashed only until the piece is marked verified;
// later reads check just the size, until a failed check or a loss of the record changes its state.
Result<PageBytes> LocalBranch::read_resident_piece(const Digest& digest) {
  auto bytes = storage_->read(branch_state::piece_name(digest));
  if (!bytes) {
    // Only Missing proves that the record is gone. After another storage error the piece stays
    // listed as resident, so a later read tries storage again.
    if (bytes.error().kind() != ErrorKind::Missing) return bytes;
    // The record went away behind the branch's back.
    pieces_.forget(digest);
    if (protected_pieces_.contains(digest)) return fail(unpublished_missing(digest));
    return bytes;
  }
  const bool verified = pieces_.is_verified(digest);
  if (bytes->size() != kDatabasePageBytes || (!verified && Digest::of(*bytes) != digest)) {
    // The piece stays resident but loses its verified mark, so the next read hashes the bytes
    // again instead of relying on an earlier check.
    pieces_.mark_unverified(digest);
    return fail(bytes_disagree(digest));
  }
  if (!verified) pieces_.mark_verified(digest);
  // Reached only after the size and digest checks pass, so a failed read does not count as a use
  // of the piece.
  pieces_.touch(digest);
  return bytes;
}

// Stricter than read_digest: the caller relies on the piece being held, so absence is an Integrity
// error whether or not the digest is protected. It also leaves out the touch, so these reads are
// not recorded as use.
Result<PageBytes> LocalBranch::read_immutable_digest(const Digest& digest) {
  QM_TRY_STATUS(refuse_closed());
  if (!pieces_.is_resident(digest)) return fail(immutable_missing(digest));
  auto bytes = storage_->read(branch_state::piece_name(digest));
  if (!bytes) {
    if (bytes.error().kind() != ErrorKind::Missing) return bytes;
    pieces_.forget(digest);
    return fail(immutable_missing(digest));
  }
  if (bytes->size() != kDatabasePageBytes ||
      (!pieces_.is_verified(digest) && Digest::of(*bytes) != digest)) {
    pieces_.mark_unverified(digest);
    return fail(bytes_disagree(digest));
  }
  pieces_.mark_verified(digest);
  return bytes;
}

// An empty optional means the piece was not listed as resident when the call began. If it is
// listed but its record proves to be gone during the read, the result is an Integrity error, not
// an empty optional.
Result<std::optional<PageBytes>> LocalBranch::read_resident_digest(const Digest& digest) {
  QM_TRY_STATUS(refuse_closed());
  if (!pieces_.is_resident(digest)) return std::optional<PageBytes>();
  auto bytes = read_immutable_digest(digest);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::optional<PageBytes>(std::move(*bytes));
}

Result<PieceSet> LocalBranch::resident_piece_digests() const {
  QM_TRY_STATUS(refuse_closed());
  return pieces_.resident();
}

Result<PieceSet> LocalBranch::resident_base_pieces() {
  QM_TRY_STATUS(refuse_closed());
  return pieces_.resident_of(base_piece_digests_);
}

Result<std::uint64_t> LocalBranch::resident_base_generation() {
  QM_TRY_STATUS(refuse_closed());
  return pieces_.residency_generation_of(base_piece_digests_);
}

// ---- Protection ----------------------------------------------------------------------------------

PieceSet LocalBranch::recorded_protection(const PieceSet& staging, bool with_prepared) const {
  // The union of the after-images of outbox commits, those of the prepared commit if asked for,
  // the remote pieces of a running rebase, and the staging set. A digest named by several of them
  // is held once, and stays protected until the last of them lets go.
  PieceSet protected_set;
  for (const LocalCommit& commit : outbox_) {
    for (const AfterImage& image : commit.after_images()) protected_set.insert(image.digest);
  }
  if (with_prepared && prepared_) {
    for (const AfterImage& image : prepared_->after_images()) protected_set.insert(image.digest);
  }
  if (rebase_) {
    protected_set.insert(rebase_->remote_piece_digests.begin(), rebase_->remote_piece_digests.end());
  }
  protected_set.insert(staging.begin(), staging.end());
  return protected_set;
}

void LocalBranch::add_wal_view_protection(
    PieceSet& into, const std::function<const Digest*(std::uint64_t)>& page_at) const {
  // Adds only the pages where the view differs from the live ones. If the view has digests A and B
  // at indexes 0 and 1 and the live pages are A and C, only B is added. A null from page_at means
  // there is no live page at that index, so the viewed digest is added too.
  if (!wal_view_) return;
  for (std::uint64_t index = 0; index < wal_view_->size(); ++index) {
    const std::optional<Digest>& viewed = (*wal_view_)[index];
    if (!viewed) continue;
    const Digest* live = page_at(index);
    if (live == nullptr || *live != *viewed) into.insert(*viewed);
  }
}

// protected_pieces_ is derived state. It has to be rebuilt after a change to the outbox, the
// prepared commit, the rebase, its staging, the manifest or the WAL view, or the eviction plans
// and absence errors here work from an old set.
void LocalBranch::refresh_protected() { protected_pieces_ = candidate_protection(rebase_staging_); }

// Leaves out the WAL view, unlike candidate_protection, which compares the view with the current
// manifest pages.
PieceSet LocalBranch::protected_with_staging(const PieceSet& staging) const {
  return recorded_protection(staging, true);
}

PieceSet LocalBranch::candidate_protection(const PieceSet& staging) const {
  PieceSet protected_set = recorded_protection(staging, true);
  const std::vector<Digest>& pages = manifest_.pages();
  add_wal_view_protection(protected_set, [&](std::uint64_t index) -> const Digest* {
    return index < pages.size() ? &pages[index] : nullptr;
  });
  return protected_set;
}

void LocalBranch::set_wal_view(std::optional<WalView> view) {
  // The view is replaced before the refresh because the refresh reads it. An empty view drops the
  // protection the former one gave.
  wal_view_ = std::move(view);
  refresh_protected();
}

// ---- Caching fetched base pages ------------------------------------------------------------------

Status LocalBranch::check_fetched_place(std::uint64_t index, std::size_t size) const {
  // Must pass before anyone uses the index on base_piece_digests(). A bad index is the caller's
  // breach of contract, while a wrong size speaks against the data and is an Integrity error.
  if (index >= base_piece_digests().size()) {
    return fail(ErrorKind::ContractViolation, "base piece index is outside the pinned revision");
  }
  if (size != kDatabasePageBytes) return fail(ErrorKind::Integrity, "faulted piece has the wrong size");
  return {};
}

Status LocalBranch::check_fetched_pages(const std::map<std::uint64_t, VerifiedPage>& pages) const {
  for (const auto& [index, page] : pages) {
    // A verified page matches some digest, not necessarily the one the base names at this index,
    // so the two are still compared. The place check comes first because the comparison indexes
    // the base digests.
    QM_TRY_STATUS(check_fetched_place(index, page.bytes().size()));
    // The page's digest was taken of these very bytes.
    if (page.digest() != base_piece_digests()[index]) return fail(faulted_piece_disagrees());
  }
  return {};
}

Result<bool> LocalBranch::fits_with(const PieceSet& accepted, bool may_evict) const {
  // With eviction allowed, the question is whether a plan exists that makes room without removing
  // protected pieces; an empty plan result means no. The plan itself is thrown away here and made
  // again for the final batch.
  if (may_evict) {
    auto plan = plan_evictions(accepted, protected_pieces_);
    if (!plan) return std::unexpected(std::move(plan).error());
    return plan->has_value();
  }
  // Prefetched pages take only the free budget.
  auto count = add_piece_counts(pieces_.resident().size(), accepted.size());
  if (!count) return std::unexpected(std::move(count).error());
  auto bytes = piece_bytes(*count);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // Reaching the budget exactly still fits. With 8 pieces resident and room for 10, an accepted
  // set of 2 passes and one of 3 does not.
  return *bytes <= local_budget_bytes_;
}

// The indexes name each page held once the batch is written; the pieces are only those that still
// need writing. If indexes 3 and 4 share digest A and index 5 names B, which is resident and
// readable, all three indexes are reported but only A is written. The pieces point into the pages
// map, so that map must outlive the selection.
Result<LocalBranch::CacheSelection> LocalBranch::select_cacheable(
    std::map<std::uint64_t, VerifiedPage>& pages, bool may_evict) {
  CacheSelection selection;
  for (auto& [index, page] : pages) {
    const Digest& digest = base_piece_digests()[index];
    // Several indexes may share one piece; the first page's bytes are kept.
    if (selection.pieces.contains(digest)) {
      selection.indexes.push_back(index);
      continue;
    }
    if (pieces_.is_resident(digest)) {
      // Being listed as resident is not enough to report the page as held: the record is read and
      // checked. A Missing result falls through to be selected like a new piece.
      auto held = read_digest(digest);
      if (held) {
        selection.indexes.push_back(index);
        continue;
      }
      // A record gone behind the branch's back counts as not held.
      if (held.error().kind() != ErrorKind::Missing) return std::unexpected(std::move(held).error());
    }
    // The fit is tried on a copy, so a digest that is turned down leaves the selection as it was.
    PieceSet trial = selection.digests;
    trial.insert(digest);
    auto fits = fits_with(trial, may_evict);
    if (!fits) return std::unexpected(std::move(fits).error());
    // A page without room is skipped, not an error. The loop goes on because later pages may
    // already be resident or share a piece chosen earlier.
    if (!*fits) continue;
    selection.pieces.emplace(digest, &page);
    selection.digests = std::move(trial);
    selection.indexes.push_back(index);
  }
  return selection;
}

Result<std::vector<std::uint64_t>> LocalBranch::cache_base_pieces(
    const std::map<std::uint64_t, PageBytes>& pages, bool may_evict) {
  QM_TRY_STATUS(refuse_closed());
  // Checked in index order, each page's place before its bytes are hashed. The store gets copies
  // taken just before they are hashed and written: a few pages read back from the cache are
  // written faster than the caller's own bytes, which were fetched a while ago.
  std::map<std::uint64_t, VerifiedPage> verified;
  for (const auto& [index, bytes] : pages) {
    QM_TRY_STATUS(check_fetched_place(index, bytes.size()));
    std::optional<VerifiedPage> page =
        VerifiedPage::verify(SharedPage(PageBytes(bytes)), base_piece_digests()[index]);
    // One page that disagrees with the base fails the whole batch before anything is written.
    if (!page) return fail(faulted_piece_disagrees());
    verified.emplace(index, std::move(*page));
  }
  return cache_checked_base_pieces(std::move(verified), may_evict);
}

Result<std::vector<std::uint64_t>> LocalBranch::cache_verified_base_pieces(
    std::map<std::uint64_t, VerifiedPage> pages, bool may_evict) {
  QM_TRY_STATUS(refuse_closed());
  QM_TRY_STATUS(check_fetched_pages(pages));
  return cache_checked_base_pieces(std::move(pages), may_evict);
}

// Expects pages already checked against the base. Evictions, new pieces and the clock are
// committed as one group, and the in-memory state follows only after that succeeds. The returned
// indexes tell the caller which pages are now held.
Result<std::vector<std::uint64_t>> LocalBranch::cache_checked_base_pieces(
    std::map<std::uint64_t, VerifiedPage> pages, bool may_evict) {
  auto selection = select_cacheable(pages, may_evict);
  if (!selection) return std::unexpected(std::move(selection).error());
  // With nothing to write, no group is committed and the clock stays put. The indexes may still be
  // filled, by pages that were resident already.
  if (selection->pieces.empty()) return std::move(selection->indexes);

  std::vector<Digest> evictions;
  if (may_evict) {
    // Planned once more for the final set, since selection kept only yes or no for each trial. The
    // batch passed the same test there, so having no plan now is an internal failure.
    auto plan = plan_evictions(selection->digests, protected_pieces_);
    if (!plan) return std::unexpected(std::move(plan).error());
    if (!*plan) return fail(ErrorKind::InternalFailure, "selected cache batch no longer fits");
    evictions = std::move(**plan);
  }
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations;
  for (const Digest& digest : evictions) {
    operations.push_back(LocalOperation{LocalOperation::Delete{branch_state::piece_name(digest)}});
  }
  for (const auto& [digest, page] : selection->pieces) {
    // This takes the bytes out of the page. Afterwards only the digest keys of the selection are
    // used.
    operations.push_back(LocalOperation{
        LocalOperation::Put{branch_state::piece_name(digest), std::move(*page).release()}});
  }
  operations.push_back(std::move(*clock));
  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(ErrorKind::Integrity, "piece-cache receipt has no visible state");

  next_operation_ = step->clock.next_operation;
  // The residency records change only after the commit, so an earlier failure leaves them matching
  // what storage held.
  apply_evictions(evictions);
  // The bytes were matched to their digests before the write, so the pieces enter as verified and
  // a later read need not hash them.
  for (const auto& [digest, page] : selection->pieces) pieces_.add_verified(digest);
  return std::move(selection->indexes);
}

// False means the page was valid but found no room. True also covers a piece that was already
// held, so it does not prove that something was written.
Result<bool> LocalBranch::cache_base_piece(std::uint64_t index, const PageBytes& bytes) {
  std::map<std::uint64_t, PageBytes> pages;
  pages.emplace(index, bytes);
  auto reported = cache_base_pieces(pages, true);
  if (!reported) return std::unexpected(std::move(reported).error());
  return !reported->empty();
}

}  // namespace quillmere
