/*
 * Turns a page the branch reports as absent into its bytes and arranges its install. A read enters
 * at `resolve_sparse_piece_access`, which checks the page against the base, tries the held pages
 * and then calls `fetch`; that pins the base and goes through the prefetch runtime when `bound_`
 * is set, or else straight to the bucket. Pages read directly gather in `held_`, while pages from
 * the runtime wait in the demand buffer for a queued job. To batch its direct reads, a statement
 * calls `hold_direct_reads` before them and `install_held_pages` after them.
 */
#include "sparse_remote.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "branch.hpp"
#include "database_owner_jobs.hpp"

namespace quillmere {
namespace {

QuillmereRuntimeError manifest_disagrees() {
  return QuillmereRuntimeError(
      ErrorKind::Integrity, "local base manifest disagrees with its authenticated remote revision");
}

// A pinned read without piece digests agrees only with an empty list. Otherwise length and order
// must match, because the position is the page index: {A, B} does not agree with {B, A}.
bool holds_pieces(const PinnedRevisionRead& pinned, const std::vector<Digest>& pieces) {
  const auto& pinned_pieces = pinned.piece_digests();
  if (!pinned_pieces) return pieces.empty();
  return *pinned_pieces == pieces;
}

// What the prefetch runtime learns of the branch's residency: nothing when the branch left the
// pieces out because the runtime holds them as they are.
std::optional<ResidencyUpdate> residency_update(ResidentBase resident) {
  if (!resident.resident_pieces) return std::nullopt;
  return ResidencyUpdate{.base = std::move(resident.revision),
                         .resident = std::move(*resident.resident_pieces),
                         .generation = resident.generation};
}

}  // namespace

// ---- Branch state ------------------------------------------------------------------------------

Result<SparseBranchState> SparseBranchState::read(const LocalBranch& branch) {
  if (branch.closed()) return fail(ErrorKind::StorageUnavailable, "local branch is closed");
  auto resident = branch.resident_piece_digests();
  if (!resident) return fail(std::move(resident).error());
  auto status = branch.status();
  if (!status) return fail(std::move(status).error());
  return SparseBranchState{.base_pieces = branch.base_piece_digests(),
                           .base_revision = branch.base_revision(),
                           .resident = std::move(*resident),
                           .local_budget_bytes = status->local_budget_bytes};
}

// ---- Construction and binding ------------------------------------------------------------------

SparseRemote::SparseRemote(RemoteReader reader, PrefetchDemandBuffer buffer,
                           NativePrefetchRuntime runtime,
                           std::shared_ptr<PrefetchDemandInstallSubmitter> demand_submitter)
    : reader_(std::move(reader)),
      demand_buffer_(std::move(buffer)),
      prefetch_(std::move(runtime)),
      demand_submitter_(std::move(demand_submitter)) {}

Result<SparseRemote> SparseRemote::with_prefetch_state(
    RemoteReader reader, SparseBranchState state, PrefetchOptions options,
    std::uint64_t runtime_identity, std::shared_ptr<PrefetchInstallSubmitter> installer,
    std::shared_ptr<PrefetchDemandInstallSubmitter> demand_submitter, bool enter_foreground,
    PrefetchThreadStarter starter) {
  // Worked out before `options` is moved into the runtime. With 65,536-byte pages, a budget of
  // 1,048,576 bytes allows 16 pages, and a pending maximum of 10 lowers that to 10. A budget below
  // one page gives 0, which the buffer's creation refuses.
  const std::uint64_t capacity =
      std::min(options.pending_page_maximum(), options.memory_budget_bytes() / kPrefetchPageBytes);
  auto runtime = NativePrefetchRuntime::with_installer(reader, std::move(options), runtime_identity,
                                                       std::move(installer), std::move(starter));
  if (!runtime) return fail(std::move(runtime).error());
  // From here on, a failure drops the runtime, which shuts it down.
  if (enter_foreground) QM_TRY_STATUS(runtime->enter_foreground());
  auto buffer = PrefetchDemandBuffer::create(capacity);
  if (!buffer) return fail(std::move(buffer).error());
  SparseRemote remote(std::move(reader), std::move(*buffer), std::move(*runtime),
                      std::move(demand_submitter));
  // A base that cannot be reached for now does not by itself fail construction: the remote is then
  // returned unbound and its fetches read directly.
  QM_TRY_STATUS(remote.bind_prefetch(std::move(state)));
  return remote;
}

Status SparseRemote::bind_prefetch(SparseBranchState state) {
  if (!prefetch_ || !state.base_revision) return {};
  auto pinned = reader_.pin_revision_read(*state.base_revision);
  if (!pinned) {
    const ErrorKind kind = pinned.error().kind();
    // The bucket or the history is out of reach for now: demand reads go direct and re-pin.
    if (kind == ErrorKind::Unavailable || kind == ErrorKind::HistoryRetired) {
      return prefetch_->fail_resolution();
    }
    return fail(std::move(pinned).error());
  }
  // Compared before the runtime hears of the base, so a generation is never bound to pieces the
  // branch does not stand on.
  if (!holds_pieces(*pinned, state.base_pieces)) return fail(manifest_disagrees());
  QM_TRY_STATUS(
      prefetch_->bind_generation(*pinned, std::move(state.resident), state.local_budget_bytes));
  // Both members are set only after the runtime has accepted the generation. On a failure above,
  // `bound_` keeps its value, which is false after construction or once `rebind_access` has
  // cleared it, so fetches go direct.
  pinned_read_ = std::move(*pinned);
  bound_ = true;
  return {};
}

// `bound_`, the held pages and the demand buffer stay as they are until the rebind that follows. A
// fetch made before it would pin again through the new reader.
void SparseRemote::replace_reader(RemoteReader reader) {
  reader_ = std::move(reader);
  pinned_read_.reset();
}

Status SparseRemote::rebind_access(BranchAccess& access) {
  ++rebinds_;
  auto state = access.sparse_branch_state();
  if (!state) return fail(std::move(state).error());
  // From here the old binding is gone even if binding again fails; later fetches then pin for
  // themselves and read directly.
  pinned_read_.reset();
  bound_ = false;
  held_.clear();
  if (demand_buffer_) demand_buffer_->reset();
  return bind_prefetch(std::move(*state));
}

// ---- Fetching ----------------------------------------------------------------------------------

Status SparseRemote::require_pinned(const Digest& base, const std::vector<Digest>& base_pieces) {
  if (!pinned_read_ || pinned_read_->revision() != base) {
    auto pinned = reader_.pin_revision_read(base);
    if (!pinned) return fail(std::move(pinned).error());
    pinned_read_ = std::move(*pinned);
  }
  // Runs on every fetch, not just after a new pin, because the caller passes in the piece list
  // each time and a reused pin says nothing about that list.
  if (!holds_pieces(*pinned_read_, base_pieces)) return fail(manifest_disagrees());
  return {};
}

Result<SparseFetch> SparseRemote::fetch(const Digest& base, const std::vector<Digest>& base_pieces,
                                        std::uint64_t index, const Digest& digest) {
  QM_TRY_STATUS(require_pinned(base, base_pieces));
  if (bound_ && prefetch_) return fetch_through_prefetch(index, digest);
  return fetch_directly(index, digest);
}

Result<SparseFetch> SparseRemote::fetch_through_prefetch(std::uint64_t index,
                                                         const Digest& digest) {
  auto generation = prefetch_->install_generation();
  if (!generation) return fail(std::move(generation).error());
  if (!*generation) {
    return fail(ErrorKind::InternalFailure, "bound prefetch demand has no cache generation");
  }
  auto holds = prefetch_->pinned_holds(index, digest);
  if (!holds) return fail(std::move(holds).error());
  // The runtime can be bound to a base that lacks this piece, for instance when the branch has
  // moved and was not yet rebound. The direct read uses the revision `fetch` has just pinned.
  if (!*holds) return fetch_directly(index, digest);

  if (demand_buffer_) {
    if (std::optional<SharedPage> buffered = demand_buffer_->get(**generation, index, digest)) {
      return SparseFetch{.bytes = std::move(*buffered), .install_deferred = true};
    }
  }
  auto demanded = prefetch_->demand(index, digest, reader_);
  if (!demanded) return fail(std::move(demanded).error());
  SharedPage bytes = std::move(*demanded);
  if (demand_buffer_) {
    auto accepted = demand_buffer_->accept(**generation, index, digest, bytes);
    if (!accepted) return fail(std::move(accepted).error());
    // One install job per statement: only the first buffered page asks for it.
    if (*accepted && demand_submitter_ && !demand_buffer_->install_pending()) {
      // A refused submission is not an error for the read. The page is returned all the same and,
      // with no install marked as pending, the next accepted page asks again.
      if (demand_submitter_->submit()) demand_buffer_->mark_install_pending();
    }
  }
  return SparseFetch{.bytes = std::move(bytes), .install_deferred = true};
}

Result<SparseFetch> SparseRemote::fetch_directly(std::uint64_t index, const Digest& digest) {
  // Relies on `pinned_read_` being set: `fetch` gets here only after `require_pinned` has
  // succeeded.
  auto read = pinned_read_->prepare_piece_read(index, digest);
  if (!read) return fail(std::move(read).error());
  // The piece is opened against `digest`: a replaced or damaged object never comes back as a page.
  auto bytes = fetch_prepared_piece(*reader_.storage(), reader_.encryption_key(), *read);
  if (!bytes) {
    QuillmereRuntimeError error = std::move(bytes).error();
    if (error.kind() == ErrorKind::Missing) {
      return fail(reader_.raise_missing_piece(*read, std::move(error)));
    }
    return fail(std::move(error));
  }
  return SparseFetch{.bytes = SharedPage(std::move(*bytes)), .install_deferred = false};
}

// ---- Statements and installs -------------------------------------------------------------------

std::optional<SharedPage> SparseRemote::held_page(std::uint64_t index, const Digest& digest) const {
  const auto held = held_.find(index);
  // The index alone is not enough, since it can name another piece once the base changes. Such an
  // entry counts as a miss, and `hold_for_install` later overwrites it.
  if (held == held_.end() || held->second.digest != digest) return std::nullopt;
  return held->second.bytes;
}

void SparseRemote::hold_direct_reads() { holding_ = true; }

Status SparseRemote::hold_for_install(BranchAccess& access, std::uint64_t index, Digest digest,
                                      SharedPage bytes) {
  held_.insert_or_assign(index, HeldPage{std::move(digest), std::move(bytes)});
  // The size is tested after the insert: during a statement the 127th page still waits, and the
  // 128th installs the whole batch. Replacing a page under the same index does not raise the
  // count.
  if (holding_ && held_.size() < kDirectInstallBatchPages) return {};
  return install_held_batch(access);
}

Status SparseRemote::install_held_pages(BranchAccess& access) {
  // Cleared before the install, so that a failure cannot leave later reads waiting for the end of
  // a statement that is already over.
  holding_ = false;
  return install_held_batch(access);
}

Status SparseRemote::install_held_batch(BranchAccess& access) {
  if (held_.empty()) return {};
  std::map<std::uint64_t, PageBytes> pages;
  // The exchange empties `held_` before the install is tried, so a failed batch is not offered
  // again.
  for (auto& [index, held] : std::exchange(held_, {})) {
    // Moves the bytes out unless someone else still shares them. When a read fills the batch,
    // `resolve_sparse_piece_access` still holds that last page, so it is copied while pages nobody
    // else holds are moved.
    pages.emplace(index, std::move(held.bytes).release());
  }
  auto installed = access.cache_base_pieces(std::move(pages));
  if (!installed) return fail(std::move(installed).error());
  return {};
}

// An empty optional is a success meaning "no change": if the runtime holds generation 7 and the
// branch is still at 7, the branch leaves the pieces out and there is nothing to hand over.
Result<std::optional<ResidencyUpdate>> SparseRemote::read_residency(BranchAccess& access) {
  auto held = prefetch_->resident_generation();
  if (!held) return fail(std::move(held).error());
  auto resident = access.resident_base(*held);
  if (!resident) return fail(std::move(resident).error());
  return residency_update(std::move(*resident));
}

Status SparseRemote::end_statement_access(BranchAccess& access, bool report_residency) {
  std::optional<ResidencyUpdate> residency;
  if (report_residency && bound_ && prefetch_) {
    // Unlike the refresh in `begin_statement_access`, a failed read is returned here, before the
    // runtime is told that the statement ended.
    auto read = read_residency(access);
    if (!read) return fail(std::move(read).error());
    residency = std::move(*read);
  }
  if (!prefetch_) return {};
  return prefetch_->end_statement(std::move(residency));
}

Status SparseRemote::begin_statement(StatementHint hint) {
  if (!prefetch_) return {};
  return prefetch_->begin_statement(std::move(hint));
}

// The refresh only spares fetches: a residency that cannot be read leaves the runtime's as it was
// and the statement runs as it would have.
Status SparseRemote::begin_statement_access(BranchAccess& access, StatementHint hint) {
  if (prefetch_ && bound_) {
    if (auto residency = read_residency(access); residency && *residency) {
      // Only a failed read is passed over. If the runtime itself fails to take the new residency,
      // that failure is returned and the statement does not begin.
      QM_TRY_STATUS(prefetch_->refresh_residency(std::move(**residency)));
    }
  }
  return begin_statement(std::move(hint));
}

Result<std::optional<PrefetchInstallGeneration>> SparseRemote::install_generation() {
  if (!prefetch_) return std::optional<PrefetchInstallGeneration>();
  return prefetch_->install_generation();
}

Status SparseRemote::apply_demand_install(PrefetchInstallReport report) {
  bool leave_deferred = false;
  if (demand_buffer_) {
    // Taken and cleared before the runtime is called, so a leave put off by `leave_foreground` is
    // passed on once, and a failure below does not carry it over to the next report.
    leave_deferred = demand_buffer_->leave_deferred();
    demand_buffer_->clear_leave_deferred();
  }
  if (!prefetch_) return {};
  return prefetch_->apply_demand_install(std::move(report), leave_deferred);
}

// ---- Foreground and close ----------------------------------------------------------------------

Status SparseRemote::enter_foreground() {
  if (!prefetch_) return {};
  return prefetch_->enter_foreground();
}

Status SparseRemote::leave_foreground() {
  // Background work must not resume before the buffered pages are resident, or it would fetch
  // them again.
  if (demand_buffer_ && demand_buffer_->install_pending() && demand_buffer_->size() > 0) {
    // Both conditions matter: without a pending job no report would arrive to complete the leave,
    // and with no pages buffered there is nothing to wait for. Success here means the leave was
    // noted, not carried out.
    demand_buffer_->defer_leave();
    return {};
  }
  if (!prefetch_) return {};
  return prefetch_->leave_foreground();
}

Status SparseRemote::close() {
  // Held pages are dropped without being installed. A caller that wants them resident must run
  // `install_held_pages` first.
  held_.clear();
  holding_ = false;
  if (demand_buffer_) demand_buffer_->reset();
  if (!prefetch_) return {};
  return prefetch_->close();
}

Status SparseRemote::fail_demand_install() {
  if (demand_buffer_) demand_buffer_->reset();
  if (!prefetch_) return {};
  return prefetch_->fail_demand_install();
}

// ---- Page reads --------------------------------------------------------------------------------

Result<SharedPage> resolve_sparse_piece_access(BranchAccess& access, SparseRemote* remote,
                                               std::uint64_t index, Result<PageBytes> read) {
  // The absent base makes the other overload ask `access` for it, and only if the page turns out
  // to need a remote read.
  return resolve_sparse_piece_access(access, remote, index,
                                     BranchPageRead{.page = std::move(read), .base = std::nullopt});
}

Result<SharedPage> resolve_sparse_piece_access(BranchAccess& access, SparseRemote* remote,
                                               std::uint64_t index, BranchPageRead page_read) {
  Result<PageBytes>& read = page_read.page;
  if (read) return SharedPage(std::move(*read));
  if (read.error().kind() != ErrorKind::RemoteReadRequired) return fail(std::move(read).error());
  // Points into the error stored in `read`, so `read` must not be moved from until `detail` has
  // been used for the last time.
  const auto* detail = std::get_if<RemoteReadDetail>(&read.error().detail());
  if (detail == nullptr) {
    return fail(ErrorKind::InternalFailure, "remote-read-required error omitted its page identity");
  }
  auto digest = Digest::parse(detail->digest);
  if (!digest) {
    return fail(ErrorKind::InternalFailure,
                "remote-read-required error contains an invalid digest");
  }
  if (detail->index != index) {
    return fail(ErrorKind::InternalFailure, "remote-read-required page index changed");
  }
  // A base that came with the page belongs to the same branch step, so it cannot have moved in
  // between, and it saves a second branch call.
  Result<SparseBase> base =
      page_read.base ? std::move(*page_read.base) : access.sparse_base();
  if (!base) return fail(std::move(base).error());
  const std::vector<Digest>& base_pieces = *base->pieces;
  // The size test guards the indexing: with 10 base pieces, index 10 fails without being looked
  // up. A differing digest means the branch expects content that its base does not have, so
  // fetching from the base could not supply it.
  if (index >= base_pieces.size() || base_pieces[index] != *digest) {
    return fail(ErrorKind::Integrity,
                "missing local after-image is not recoverable from the pinned remote base");
  }
  // Tested after the base check, so a page that no remote could supply is reported as an integrity
  // failure even when there is no remote.
  if (remote == nullptr) return fail(std::move(read).error());
  // Until the batch is installed the branch keeps reporting the page as absent, so a repeated read
  // within one statement is answered here.
  if (std::optional<SharedPage> held = remote->held_page(index, *digest)) return std::move(*held);
  auto fetched = remote->fetch(base->revision, base_pieces, index, *digest);
  if (!fetched) return fail(std::move(fetched).error());
  if (!fetched->install_deferred) {
    // If this page fills the batch, or no statement is holding reads, the install runs now and its
    // failure becomes the failure of this read.
    QM_TRY_STATUS(remote->hold_for_install(access, index, *digest, fetched->bytes));
  }
  return std::move(fetched->bytes);
}

Status enter_prefetch_foreground(SparseRemote* remote) {
  return remote == nullptr ? Status{} : remote->enter_foreground();
}

Status leave_prefetch_foreground(SparseRemote* remote) {
  return remote == nullptr ? Status{} : remote->leave_foreground();
}

Status close_sparse_remote(SparseRemote* remote) {
  return remote == nullptr ? Status{} : remote->close();
}

Status fail_sparse_demand_install(SparseRemote* remote) {
  return remote == nullptr ? Status{} : remote->fail_demand_install();
}

}  // namespace quillmere
