// Sparse reads: the pages of a sparse database that the local branch does not hold, fetched from
// the pinned remote base revision when SQLite reads them.
//
// A sparse branch knows its base revision as one piece digest per page index but holds only the
// pieces already fetched or written. When a capture file system reads a main-file page whose piece
// is not resident, the branch read fails with RemoteReadRequired and the page's identity;
// `resolve_sparse_piece_access` turns that failure into the page: it checks the request against
// the branch's base, fetches the piece (directly, or through the connection's prefetch runtime),
// has it installed and returns the bytes.
//
// One `SparseRemote` belongs to each connection of a sparse session and lives in that
// connection's capture file-system context. It is used only on the connection-owner thread and
// takes no lock of its own; the prefetch runtime it may carry locks its own state. Branch reads
// and installs go through the connection's `BranchAccess`: foreground calls on the database owner
// that block without a time-out, or direct calls when the capture holds the branch.
//
// Failures of the parts it calls (pinning, piece reads, demands, the demand buffer, branch access,
// installs) are returned unchanged; a failure leaves the page uninstalled and the `SparseRemote`
// as it was, except that a newly pinned read stays. Pieces are opened against their expected
// digest when fetched, and the branch checks every page again against its base when it installs
// it, so nothing unverified reaches SQLite or the branch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "branch_access.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "prefetch.hpp"
#include "prefetch_demand.hpp"
#include "prefetch_install.hpp"
#include "prefetch_native.hpp"
#include "remote_pieces.hpp"
#include "remote_reader.hpp"
#include "shared_page.hpp"
#include "statement_hint.hpp"

namespace quillmere {

class LocalBranch;

// What sparse reads need of the branch, read on the database owner and handed back by value.
struct SparseBranchState {
  // The base revision's piece digests by page index.
  std::vector<Digest> base_pieces;
  // Absent on a branch without a remote base.
  std::optional<Digest> base_revision;
  // Digests of the pieces held locally.
  std::set<Digest> resident;
  // The branch's local byte budget, as its status reports it.
  std::uint64_t local_budget_bytes = 0;

  // StorageUnavailable "local branch is closed"; the branch's own status and residency failures.
  // Runs on the database owner.
  static Result<SparseBranchState> read(const LocalBranch& branch);

  bool operator==(const SparseBranchState&) const = default;
};

// Queues the installation of the demand buffer's pages. The session's implementation must be
// called on the connection-owner thread; it queues a job on that owner's own maintenance lane,
// which runs after the current foreground job, takes the buffer's batch, installs it and applies
// the report.
class PrefetchDemandInstallSubmitter {
 public:
  virtual ~PrefetchDemandInstallSubmitter() = default;
  virtual Status submit() = 0;
};

// A fetched page, shared with whatever keeps it for its install. `install_deferred`: it came
// through the prefetch demand path and the demand buffer's batch install takes care of it;
// otherwise the caller installs it.
struct SparseFetch {
  SharedPage bytes;
  bool install_deferred = false;
};

// Pages read directly are installed together, one durable group per this many pages (or fewer at
// a statement's end), not one group per page.
inline constexpr std::size_t kDirectInstallBatchPages = 128;

class SparseRemote {
 public:
  // Without prefetch: demand reads always take the direct path.
  explicit SparseRemote(RemoteReader reader) : reader_(std::move(reader)) {}

  // With a prefetch runtime built from `options` (its construction failure is returned), entering
  // the foreground first when `enter_foreground` is set, a demand buffer of min(pending-page
  // maximum, memory budget / 65,536) pages (ContractViolation "prefetch demand buffer must hold at
  // least one page" for none) and `state` bound. Any failure shuts the new runtime down.
  static Result<SparseRemote> with_prefetch_state(
      RemoteReader reader, SparseBranchState state, PrefetchOptions options,
      std::uint64_t runtime_identity, std::shared_ptr<PrefetchInstallSubmitter> installer,
      std::shared_ptr<PrefetchDemandInstallSubmitter> demand_submitter, bool enter_foreground,
      PrefetchThreadStarter starter = {});

  SparseRemote(SparseRemote&&) noexcept = default;
  SparseRemote& operator=(SparseRemote&&) = delete;
  SparseRemote(const SparseRemote&) = delete;

  // Pins the state's base revision and binds it in the prefetch runtime as a new cache generation.
  // Nothing without a runtime or a base. A pin that fails with Unavailable or HistoryRetired is
  // reported to the runtime as a failed resolution (demand reads then take the direct path);
  // other failures are returned. Integrity "local base manifest disagrees with its authenticated
  // remote revision" when the pinned pieces are not the state's.
  Status bind_prefetch(SparseBranchState state);
  // After the branch moved (a remote reader attached, a rebase): reads a fresh state through
  // `access`, forgets the pinned read, the binding and the demand buffer's pages, and binds again.
  // A failed read leaves everything as it was.
  Status rebind_access(BranchAccess& access);
  // Reads from now on go through `reader`; the pinned read is forgotten. The prefetch runtime's
  // workers keep the bucket they were started on. Callers rebind afterwards.
  void replace_reader(RemoteReader reader);
  // The page `index` of `base` whose piece is `digest`, read from the bucket. Re-pins when the
  // base changed (a failed pin keeps the old read); Integrity "local base manifest disagrees with
  // its authenticated remote revision" when the pinned pieces are not `base_pieces`. Bound to a
  // runtime, a page its pinned base holds is served from the demand buffer or demanded from the
  // runtime (InternalFailure "bound prefetch demand has no cache generation" without one), and
  // buffered for one batch install; otherwise it is read directly, a missing piece classified
  // against the retained history.
  Result<SparseFetch> fetch(const Digest& base, const std::vector<Digest>& base_pieces,
                            std::uint64_t index, const Digest& digest);
  // A page read directly that waits to be installed, when `index` is held with `digest`.
  std::optional<SharedPage> held_page(std::uint64_t index, const Digest& digest) const;
  // A statement begins: the pages it reads directly are held for one install at its end.
  void hold_direct_reads();
  // Holds a page read directly for the statement's install; a full batch, or a page read outside
  // a statement (nothing would install it later), is installed through `access` at once.
  Status hold_for_install(BranchAccess& access, std::uint64_t index, Digest digest,
                          SharedPage bytes);
  // The statement ended: installs the held pages through `access` in one durable group (nothing
  // when none are held) and stops holding. The pages are let go even when the install fails:
  // they are only a cache, read again on the next miss.
  Status install_held_pages(BranchAccess& access);
  // A statement ended: with `report_residency` and a binding, the branch's residency is read
  // through `access` and handed to the runtime's end of statement (none otherwise, or when the
  // runtime holds it as it is).
  Status end_statement_access(BranchAccess& access, bool report_residency);

  // ---- Hooks of the capture file systems ------------------------------------------------------

  // With a runtime, its begin of statement; otherwise nothing.
  Status begin_statement(StatementHint hint);
  // The same, after handing a binding's runtime the branch's residency read through `access`:
  // other connections of the session may have installed pieces since the runtime last learnt it,
  // and a piece the branch holds must not be fetched again. A residency that cannot be read is
  // not refreshed. The branch names each answer with a generation and the runtime keeps the one
  // it holds, so an unchanged answer is neither copied nor handed over again.
  Status begin_statement_access(BranchAccess& access, StatementHint hint);
  // The runtime's install generation; none without a runtime.
  Result<std::optional<PrefetchInstallGeneration>> install_generation();
  // Takes and clears the buffer's deferred leave, then applies the demand install report to the
  // runtime with it; without a runtime the report is dropped.
  Status apply_demand_install(PrefetchInstallReport report);

  // ---- The four operations on an optional sparse remote (see the free functions below) -------

  Status enter_foreground();
  // Deferred while a demand install is pending with pages buffered: that install's application
  // completes the leave.
  Status leave_foreground();
  // Empties the demand buffer, lets the held pages go and closes the runtime.
  Status close();
  // After a demand install failed: empties the demand buffer and stops background prefetch.
  Status fail_demand_install();

  // ---- Observation ----------------------------------------------------------------------------

  const RemoteReader& reader() const { return reader_; }
  PrefetchDemandBuffer* demand_buffer() { return demand_buffer_ ? &*demand_buffer_ : nullptr; }
  const std::optional<PinnedRevisionRead>& pinned_read() const { return pinned_read_; }
  // Null without prefetch.
  NativePrefetchRuntime* prefetch() { return prefetch_ ? &*prefetch_ : nullptr; }
  bool bound() const { return bound_; }
  // How often `rebind_access` has run.
  std::uint64_t rebinds() const { return rebinds_; }

 private:
  SparseRemote(RemoteReader reader, PrefetchDemandBuffer buffer, NativePrefetchRuntime runtime,
               std::shared_ptr<PrefetchDemandInstallSubmitter> demand_submitter);

  Status require_pinned(const Digest& base, const std::vector<Digest>& base_pieces);
  // The branch's residency through `access`, with the runtime's generation as the one held: none
  // when that is still current. Needs a runtime.
  Result<std::optional<ResidencyUpdate>> read_residency(BranchAccess& access);
  Result<SparseFetch> fetch_through_prefetch(std::uint64_t index, const Digest& digest);
  Result<SparseFetch> fetch_directly(std::uint64_t index, const Digest& digest);
  // Installs the held pages through `access` in one durable group and lets them go.
  Status install_held_batch(BranchAccess& access);

  RemoteReader reader_;
  std::optional<PrefetchDemandBuffer> demand_buffer_;
  std::optional<PinnedRevisionRead> pinned_read_;
  std::optional<NativePrefetchRuntime> prefetch_;
  std::shared_ptr<PrefetchDemandInstallSubmitter> demand_submitter_;
  struct HeldPage {
    Digest digest;
    SharedPage bytes;
  };
  // Pages read directly and not yet installed, by index. Each is the piece its digest names, so
  // no event makes one stale; a rebind or close lets them go with the old binding.
  std::map<std::uint64_t, HeldPage> held_;
  // A statement is running whose end installs `held_`.
  bool holding_ = false;
  bool bound_ = false;
  std::uint64_t rebinds_ = 0;
};

// The bytes a capture file system hands SQLite for main-file page `index`, given the branch's
// answer `read`: a success unchanged, without a branch call; a failure of any kind but
// RemoteReadRequired unchanged; a RemoteReadRequired failure, once its page identity is checked
// (InternalFailure "remote-read-required error omitted its page identity", "... contains an invalid
// digest", "... page index changed") against the branch's base, fetched through `remote` and, on
// the direct path, held for a batch install through `access` (a held page is served again without
// a fetch). Without a remote the failure comes back unchanged;
// a page outside the base or with another digest there is Integrity "missing local after-image is
// not recoverable from the pinned remote base". A fetched page is shared with what keeps it for
// its install, not copied. The base comes with `read` when the branch read it in the same step;
// otherwise it is read through `access`.
Result<SharedPage> resolve_sparse_piece_access(BranchAccess& access, SparseRemote* remote,
                                               std::uint64_t index, BranchPageRead read);
Result<SharedPage> resolve_sparse_piece_access(BranchAccess& access, SparseRemote* remote,
                                               std::uint64_t index, Result<PageBytes> read);

// The four operations on an optional sparse remote; without one each succeeds doing nothing.
Status enter_prefetch_foreground(SparseRemote* remote);
Status leave_prefetch_foreground(SparseRemote* remote);
Status close_sparse_remote(SparseRemote* remote);
Status fail_sparse_demand_install(SparseRemote* remote);

}  // namespace quillmere
