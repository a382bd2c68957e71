/*
 * Holds SQLite's WAL in memory for the connections attached to one database, and turns a synced
 * write transaction into a commit on the branch. A bracket runs begin, then writes and cuts, then
 * wal_sync, then end: changes first save the bytes they replace, the sync scans the new frames and
 * appends their pages, and end keeps or undoes the bytes. A checkpoint stores no page bytes; it
 * points main-file pages at digests that earlier syncs recorded. The connections share one
 * WalDatabaseState behind its lock, and mutation ownership lets one connection at a time change
 * the WAL.
 */
#include "wal_capture.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "huge_pages.hpp"
#include "saturating.hpp"

namespace quillmere {

namespace {

using wal_format::kFrameBytes;
using wal_format::kHeaderBytes;

constexpr std::uint64_t kPage = kDatabasePageBytes;

// Wraps the refusal so that a function returning Status or a Result can return it as it is. Inside
// namespace wal_capture the same name means the bare error, which is why frame_offset and
// parse_frame pass it through `fail`.
std::unexpected<QuillmereRuntimeError> contract(std::string_view message) {
  return std::unexpected(wal_capture::contract(message));
}

std::unexpected<QuillmereRuntimeError> no_main_manifest() {
  return fail(ErrorKind::InternalFailure, "attached WAL state has no main manifest");
}

// Advances `n` in place. At the largest value it refuses and leaves `n` alone, since wrapping to 0
// would send a walk back to the first frame.
Status next_frame(std::uint64_t& n) {
  if (n == kMaxU64) return contract("WAL frame count overflowed");
  ++n;
  return {};
}

// A null flag counts as not raised.
bool raised(const ObserverFlag& flag) { return flag != nullptr && flag->load(); }

// The WAL buffer's first growth reserves this much address space at once, so a WAL growing to
// its checkpoint is never copied into a larger buffer; the system backs only the pages written.
// Twice the default checkpoint size, since the transaction that reaches that size takes the WAL
// past it before the checkpoint empties it. It is also the most buffer an emptied WAL keeps for
// the transactions after it, so they neither grow it again nor fault its pages in anew (as much
// of it is backed as the WAL grew to); a larger buffer is freed.
constexpr std::size_t kReservedWalCapacity = 128 * 1024 * 1024;

// Writes `bytes` at `offset` of `file`, which grows as a file does (a gap before them reads as
// zeros); bytes past the end are appended, never zero-filled first.
void write_into(std::vector<std::uint8_t>& file, std::uint64_t offset,
                std::span<const std::uint8_t> bytes) {
  // The sum cannot wrap: wal_write, the one caller, has already checked it.
  const std::uint64_t end = offset + bytes.size();
  // A write that ends past the reserve skips this branch and leaves growth to the vector's own
  // policy.
  if (end > file.capacity() && end <= kReservedWalCapacity) {
    file.reserve(kReservedWalCapacity);
    prefer_huge_pages({file.data(), file.capacity()});
  }
  // With 100 bytes in the file, 50 bytes written at 80 overwrite the last 20 and append 30.
  // Written at 120, they first make the file 120 bytes long with zeros; the overlap is then 0 and
  // all 50 are appended.
  if (file.size() < offset) file.resize(offset, 0);
  const std::size_t overlap = std::min<std::uint64_t>(bytes.size(), file.size() - offset);
  std::copy_n(bytes.begin(), overlap, file.begin() + static_cast<std::ptrdiff_t>(offset));
  file.insert(file.end(), bytes.begin() + static_cast<std::ptrdiff_t>(overlap), bytes.end());
}

// An empty WAL keeps the larger of its own buffer and `spare` (up to kReservedWalCapacity), so the
// transactions after a checkpoint do not grow it again from nothing.
void keep_capacity(std::vector<std::uint8_t>& wal, std::vector<std::uint8_t> spare) {
  // A WAL that still has content keeps its own buffer, and `spare` is freed on return.
  if (!wal.empty()) return;
  if (spare.capacity() > wal.capacity()) {
    spare.clear();
    wal.swap(spare);
  }
  // Swapping with a temporary gives the memory back; `clear` would keep the capacity.
  if (wal.capacity() > kReservedWalCapacity) std::vector<std::uint8_t>().swap(wal);
}

// The main file with nothing checkpointed into it yet: there are no overrides, so its pages are
// found through the base manifest.
std::shared_ptr<const WalMainFile> fresh_main_file(PageManifest base, std::uint64_t base_pages) {
  auto main = std::make_shared<WalMainFile>();
  main->base = std::move(base);
  main->base_pages = base_pages;
  main->page_count = base_pages;
  return main;
}

// A null manifest counts as having no pages. Comparing an index with this length therefore also
// guards the dereference that follows such a check.
std::uint64_t manifest_length(const PageManifest& manifest) {
  return manifest == nullptr ? 0 : manifest->size();
}

// A cut of the WAL to `size` moves the extraction cursor back or invalidates it.
Status note_truncate_invalidation(WalDatabaseState& state, std::uint64_t size) {
  // Example with two extracted frames and one padding frame: in SQLite's layout (32-byte header,
  // 65,560-byte frames) the extracted end is 131,152 and the bookmark 196,712. A cut to 131,152
  // keeps both frames and pulls the bookmark back to 131,152. A cut to anything smaller loses an
  // extracted frame, so the cursor goes and the next scan starts at frame 0.
  if (state.validated_header) {
    auto extracted_end = wal_capture::frame_offset(state.committed_frames);
    if (!extracted_end) return std::unexpected(std::move(extracted_end).error());
    if (size < *extracted_end) {
      state.validated_header.reset();
      state.trailing_padding.reset();
      state.bookmark = 0;
    } else if (size < state.bookmark) {
      state.bookmark = *extracted_end;
      state.trailing_padding.reset();
    }
    return {};
  }
  // Without a validated header there is no extracted end to respect; the bookmark just has to stay
  // within the file.
  if (size <= state.bookmark) state.trailing_padding.reset();
  state.bookmark = std::min(state.bookmark, size);
  return {};
}

}  // namespace

// ---- Frames ----------------------------------------------------------------------------------------

namespace wal_capture {

QuillmereRuntimeError contract(std::string_view message) {
  return QuillmereRuntimeError(ErrorKind::ContractViolation, std::string(message));
}

// The start of frame `n` is also the end of the first `n` frames, so callers pass a frame count to
// learn where the extracted part stops. For 0 this is 32, the end of the header; for 2 it is 32 +
// 2 * 65,560 = 131,152.
Result<std::uint64_t> frame_offset(std::uint64_t n) {
  std::uint64_t offset = 0;
  if (__builtin_mul_overflow(n, kFrameBytes, &offset) ||
      __builtin_add_overflow(offset, kHeaderBytes, &offset)) {
    return fail(contract("WAL frame offset overflowed"));
  }
  return offset;
}

// `frame` must hold one complete frame, as its length is not checked here. `running` is the
// checksum reached by the frame before, or the header's for frame 0, so a frame verifies only in
// its place in the sequence. The returned `page` is a view into `frame` and must not outlive it.
Result<WalFrame> parse_frame(std::span<const std::uint8_t> frame,
                             std::span<const std::uint8_t> header_salts, bool big_endian_words,
                             std::uint64_t running, bool verify) {
  using namespace wal_format;
  const std::uint8_t* bytes = frame.data();
  WalFrame parsed;
  parsed.page_number = read_u32(bytes + kPageNumberOffset);
  if (parsed.page_number == 0) return fail(contract("WAL frame page number must be positive"));
  // SQLite changes the salts when it starts the WAL over, so a frame left from before the restart
  // is refused here even though its own bytes are intact. This check runs whether or not `verify`
  // is set.
  if (!std::equal(header_salts.begin(), header_salts.end(), bytes + kFrameSaltOffset)) {
    return fail(contract("WAL frame salts do not match its header"));
  }
  parsed.commit = read_u32(bytes + kCommitOffset);
  parsed.page = frame.subspan(kFrameHeaderBytes, kPageBytes);
  parsed.checksum = read_checksum(bytes + kFrameChecksumOffset);
  if (verify) {
    // The chain takes the start of the frame header and then the page, in that order. Without
    // `verify` the stored checksum is handed back unchecked and becomes the next frame's
    // `running`.
    std::uint64_t computed =
        checksum(frame.first(kFrameChecksummedHeaderBytes), running, big_endian_words);
    computed = checksum(parsed.page, computed, big_endian_words);
    if (computed != parsed.checksum) return fail(contract("WAL frame checksum is invalid"));
  }
  return parsed;
}

}  // namespace wal_capture

// ---- Shared database -----------------------------------------------------------------------------

std::optional<Digest> WalMainFile::digest(std::uint64_t page) const {
  // An override, set by a checkpoint write, wins over the base. `page_count` is not consulted:
  // after a truncation a base page past the new end still has a digest here, so callers bound the
  // page themselves, as wal_view_of does.
  if (auto changed = overrides.find(page); changed != overrides.end()) return changed->second;
  if (page < base_pages && page < manifest_length(base)) return (*base)[page];
  return std::nullopt;
}

// Entry i of the view belongs to page i, counted from 0; a page without a digest keeps its place
// as an empty entry. No main file means no view at all, which differs from the empty view of a
// main file with no pages.
std::optional<WalView> wal_view_of(const WalDatabaseState& state) {
  if (state.main == nullptr) return std::nullopt;
  WalView view;
  view.reserve(state.main->page_count);
  for (std::uint64_t page = 0; page < state.main->page_count; ++page) {
    view.push_back(state.main->digest(page));
  }
  return view;
}

// The first connection to attach freezes the manifest that becomes the base; later ones join the
// main file already there and their `freeze_manifest` is not called. It runs inside `write`, so it
// must not call back into this database.
Result<std::uint64_t> WalDatabase::attach(
    const std::function<Result<PageManifest>()>& freeze_manifest) {
  return write([&](WalDatabaseState& state) -> Result<std::uint64_t> {
    // Both counters are checked, and the manifest frozen, before anything is changed, so a refused
    // attach leaves no trace.
    if (state.attached_connections == kMaxU64) {
      return fail(ErrorKind::InternalFailure, "WAL connection count overflowed");
    }
    if (state.next_connection_identity == kMaxU64) {
      return fail(ErrorKind::InternalFailure, "WAL connection identity overflowed");
    }
    if (state.attached_connections > 0) {
      if (state.main == nullptr) return no_main_manifest();
    } else {
      // The last connection to close resets `main`, so finding one here means the count and the
      // state disagree.
      if (state.main != nullptr) {
        return fail(ErrorKind::InternalFailure, "detached WAL state retained a main manifest");
      }
      auto manifest = freeze_manifest();
      if (!manifest) return std::unexpected(std::move(manifest).error());
      const std::uint64_t pages = manifest_length(*manifest);
      state.main = fresh_main_file(std::move(*manifest), pages);
    }
    ++state.attached_connections;
    // The identity is not given back on close, so a later connection cannot be mistaken for the
    // mutation owner an earlier one was.
    return state.next_connection_identity++;
  });
}

// Replaces the base under all attached connections and drops the WAL with it. The new view is
// returned for the caller to push; it is empty when nobody is attached.
Result<std::optional<WalView>> WalDatabase::reset_after_database_rebase(PageManifest base,
                                                                       std::uint64_t base_pages) {
  // Held to the end, so no connection can become mutation owner while the WAL is being replaced.
  // The state lock is taken inside this one.
  std::lock_guard mutation(mutation_mutex_);
  if (mutation_owner_) {
    return fail(ErrorKind::InternalFailure, "database rebase retained WAL mutation ownership");
  }
  return write([&](WalDatabaseState& state) -> Result<std::optional<WalView>> {
    std::vector<std::uint8_t>().swap(state.wal);
    // Once the validated header is gone, `committed_frames` and `frame_checksum` mean nothing and
    // are left as they are. Code that uses them must look at `validated_header` first.
    state.validated_header.reset();
    state.trailing_padding.reset();
    state.bookmark = 0;
    state.main = state.attached_connections > 0 ? fresh_main_file(std::move(base), base_pages)
                                                : nullptr;
    state.committed_versions.clear();
    state.committed_sizes.clear();
    return wal_view_of(state);
  });
}

// Blocks without a time limit until nobody owns the mutation. A caller that already owns it passes
// straight through, and one release then ends its ownership however often it acquired.
void WalDatabase::acquire_mutation(std::uint64_t identity) {
  std::unique_lock lock(mutation_mutex_);
  mutation_released_.wait(lock, [&] { return !mutation_owner_ || *mutation_owner_ == identity; });
  mutation_owner_ = identity;
}

Status WalDatabase::release_mutation(std::uint64_t identity) {
  {
    std::lock_guard lock(mutation_mutex_);
    // An empty owner also differs from `identity`, so releasing twice fails just like releasing
    // another connection's ownership.
    if (mutation_owner_ != identity) {
      return fail(ErrorKind::InternalFailure, "WAL mutation ownership changed unexpectedly");
    }
    mutation_owner_.reset();
  }
  // Notified after the inner block has unlocked the mutex, so a woken waiter does not run straight
  // into it.
  mutation_released_.notify_all();
  return {};
}

// A snapshot: the owner may have changed by the time the caller looks at it.
std::optional<std::uint64_t> WalDatabase::mutation_owner() const {
  std::lock_guard lock(mutation_mutex_);
  return mutation_owner_;
}

void WalDatabase::set_attach_hook(std::function<void()> hook) {
  std::unique_lock lock(state_lock_);
  attach_hook_ = std::move(hook);
}

// Returns a copy, so the caller runs the hook with no lock held and the hook may itself use the
// database.
std::function<void()> WalDatabase::attach_hook() const {
  std::shared_lock lock(state_lock_);
  return attach_hook_;
}

// ---- Construction and close ----------------------------------------------------------------------

WalCapture::WalCapture(std::unique_ptr<BranchAccess> branch, bool validate_checksums,
                       std::shared_ptr<WalDatabase> database, std::uint64_t connection_identity)
    : CaptureBracket("WAL capture is closed"),
      branch_(std::move(branch)),
      database_(std::move(database)),
      connection_identity_(connection_identity),
      validate_checksums_(validate_checksums) {}

// The engine profile is checked before anything is deleted or attached, so a branch with another
// profile is refused untouched.
Result<std::unique_ptr<WalCapture>> WalCapture::with_shared_branch(
    std::unique_ptr<BranchAccess> branch, bool validate_checksums,
    std::shared_ptr<WalDatabase> database) {
  auto profile = branch->engine_profile();
  if (!profile) return std::unexpected(std::move(profile).error());
  if (*profile != SqliteEngineProfile::WalExclusiveV1) {
    return contract("WAL capture requires the wal-exclusive-v1 engine profile");
  }
  // Older builds kept the WAL and its cursor in local storage; the WAL now never outlives the
  // session, so left-over copies are only clutter.
  std::vector<LocalName> legacy;
  for (const char* name : {"vfs/wal", "vfs/wal-cursor"}) {
    auto parsed = LocalName::parse(name);
    if (!parsed) {
      return fail(ErrorKind::InternalFailure, "legacy WAL name is invalid: {}",
                  parsed.error().display());
    }
    legacy.push_back(std::move(*parsed));
  }
  QM_TRY_STATUS(branch->delete_auxiliary(std::move(legacy)));
  // Runs before this connection is counted in, and so before the first attacher's manifest is
  // frozen.
  if (auto hook = database->attach_hook()) hook();
  // The lambda borrows `branch`, which is moved into the capture only after `attach` has returned.
  auto identity = database->attach([&] { return branch->freeze_manifest(); });
  if (!identity) return std::unexpected(std::move(identity).error());
  std::unique_ptr<WalCapture> capture(
      new WalCapture(std::move(branch), validate_checksums, std::move(database), *identity));
  // On failure the capture's destructor counts it out again.
  QM_TRY_STATUS(capture->push_wal_view());
  return capture;
}

// A destructor cannot report a failure, so the status is dropped; a caller that needs it calls
// `close` first, after which this does nothing.
WalCapture::~WalCapture() { (void)close(); }

// Undoes an open bracket, gives up ownership, counts the connection out and closes the branch, in
// that order. If clearing the view fails, `closed_` is still false and close can be called again;
// the bracket is already gone by then, so the retry goes straight to the view.
Status WalCapture::close() {
  if (closed_) return {};
  Status restored;
  // A signaled transaction is already on the branch, so its frames stay in the WAL. Any other open
  // bracket is undone before ownership is released, while no other connection can be changing the
  // WAL.
  if (active_ && !signaled_) restored = restore_undo();
  Status released = release_mutation();
  clear_bracket();
  armed_transaction_id_.reset();

  if (attached_) {
    // A retry after a failed clearing of the view must not count this capture out twice: another
    // capture may have attached meanwhile, and its WAL is not this one's to empty. The view is
    // cleared under the same lock: a first attacher pushing its own view in between would
    // otherwise lose it, and with it the eviction protection of its main file's pages.
    QM_TRY_STATUS(database_->write([&](WalDatabaseState& state) -> Status {
      if (counted_out_) {
        return state.attached_connections == 0 ? branch_->set_wal_view(std::nullopt) : Status{};
      }
      const std::uint64_t attached = state.attached_connections;
      state.attached_connections = attached == 0 ? 0 : attached - 1;
      counted_out_ = true;
      // Others are still attached and need the WAL and main file; the last one out empties both.
      if (attached > 1) return {};
      std::vector<std::uint8_t>().swap(state.wal);
      state.validated_header.reset();
      state.trailing_padding.reset();
      state.main.reset();
      state.bookmark = 0;
      state.committed_versions.clear();
      state.committed_sizes.clear();
      return branch_->set_wal_view(std::nullopt);
    }));
    attached_ = false;
  }

  Status branch_closed = branch_->close_held_branch();
  // Set even when closing the branch failed, so that step is not tried again. The first failure,
  // in the order undo, release, branch, is the one reported.
  closed_ = true;
  if (!restored) return restored;
  if (!released) return released;
  return branch_closed;
}

// `committed_frames` is filled in only while a validated header gives it meaning. `undo_bytes`
// counts the saved original bytes, not the length of the WAL they came from.
WalCaptureStatus WalCapture::status() const {
  return database_->read([&](const WalDatabaseState& state) {
    WalCaptureStatus status;
    if (state.validated_header) status.committed_frames = state.committed_frames;
    if (transaction_id_) status.transaction_id = transaction_id_->text();
    status.recorded_statements = statements_.size();
    status.wal_bytes = state.wal.size();
    status.bookmark = state.bookmark;
    status.trailing_padding = state.trailing_padding;
    if (undo_) {
      for (const auto& [offset, bytes] : undo_->saved_spans) status.undo_bytes += bytes.size();
    }
    status.active = active_;
    status.checkpoint = kind_ == WalBracketKind::Checkpoint;
    status.signaled = signaled_;
    status.rollback_only = rollback_only_;
    return status;
  });
}

std::uint64_t WalCapture::wal_bytes() const {
  return database_->read([](const WalDatabaseState& state) -> std::uint64_t {
    return state.wal.size();
  });
}

Status WalCapture::count_checkpoint_sync() {
  return bump_counter(checkpoint_syncs_, "checkpoint sync counter");
}

// ---- Refusals --------------------------------------------------------------------------------------

Status WalCapture::require_transaction() const {
  // Guards appends alone. Cutting or deleting the WAL is open to checkpoints too, so wal_truncate
  // and wal_delete ask only for an active bracket.
  QM_TRY_STATUS(refuse_outside());
  if (kind_ == WalBracketKind::Checkpoint) return contract("checkpoint bracket cannot append WAL frames");
  return {};
}

Status WalCapture::require_checkpoint() const {
  QM_TRY_STATUS(refuse_outside());
  if (kind_ == WalBracketKind::WriteTransaction) {
    return contract("main-file checkpoint traffic requires a checkpoint bracket");
  }
  return {};
}

// ---- Main file -----------------------------------------------------------------------------------

Result<std::shared_ptr<const WalMainFile>> WalCapture::main_file() const {
  // The copied pointer keeps this main file alive after the read, even if a checkpoint write puts
  // a new one in its place meanwhile.
  auto main = database_->read([](const WalDatabaseState& state) { return state.main; });
  if (main == nullptr) return no_main_manifest();
  return main;
}

Result<std::uint64_t> WalCapture::main_file_size() {
  QM_TRY_STATUS(refuse_closed());
  auto main = main_file();
  if (!main) return std::unexpected(std::move(main).error());
  return main_file_bytes((*main)->page_count);
}

// Finds the page's digest, then its bytes by that digest. A page with no digest, such as one in a
// gap the file grew over, is zeros and does not reach the branch.
Result<SharedPage> WalCapture::read_page(const WalMainFile& main, std::uint64_t page) {
  const std::optional<Digest> digest = main.digest(page);
  if (!digest) return SharedPage(PageBytes(kPage, 0));
  // Under a sparse remote every read reaches the branch, whose use stamps choose the pieces its
  // budget evicts. A sparse base page not held locally comes from the remote; without one it is
  // the failure.
  if (sparse_remote() != nullptr) {
    return whole_branch_page(
        resolve_branch_page(page, branch_->read_manifest_piece_with_base(page, *digest)), page);
  }
  PieceReadCache& cache = database_->read_pieces_;
  // The cache is keyed by digest, so a page rewritten by a checkpoint misses its old bytes without
  // any eviction. A hit returns before pages_to_read_ahead runs, so only misses steer the
  // read-ahead.
  if (std::optional<SharedPage> held = cache.find(*digest)) return std::move(*held);
  BranchPageRunRead run =
      branch_->read_manifest_piece_run(page, *digest, pages_to_read_ahead(main, page));
  // Read-ahead pieces of the wrong size are dropped without an error: nobody has asked for them
  // yet, and a real read of such a page will report the problem. The good ones are kept even if
  // the requested page itself fails below.
  for (auto& [ahead_digest, bytes] : run.ahead) {
    if (bytes.size() == kPage) cache.remember(ahead_digest, SharedPage(std::move(bytes)));
  }
  auto bytes = whole_branch_page(resolve_branch_page(page, std::move(run.page)), page);
  if (bytes) cache.remember(*digest, *bytes);
  return bytes;
}

std::vector<PieceAddress> WalCapture::pages_to_read_ahead(const WalMainFile& main,
                                                          std::uint64_t page) {
  // Pages without a digest or already cached are passed over, so the list may be shorter than
  // `count` and have gaps. A miss on page 10 with a count of 4 in a 13-page file considers pages
  // 11 and 12.
  const std::uint64_t count = read_ahead_.after_miss(page);
  std::vector<PieceAddress> ahead;
  for (std::uint64_t next = page + 1; next <= page + count && next < main.page_count; ++next) {
    std::optional<Digest> digest = main.digest(next);
    if (digest && !database_->read_pieces_.contains(*digest)) {
      ahead.push_back({.index = next, .digest = std::move(*digest)});
    }
  }
  return ahead;
}

Result<PageBytes> WalCapture::main_read(std::uint64_t offset, std::uint64_t length) {
  PageBytes bytes(length);
  QM_TRY_STATUS(main_read_into(offset, bytes));
  return bytes;
}

Status WalCapture::main_read_into(std::uint64_t offset, std::span<std::uint8_t> into) {
  QM_TRY_STATUS(refuse_closed());
  // Pieces are read without the state lock, from a main file that no later change can alter.
  auto main = main_file();
  if (!main) return std::unexpected(std::move(main).error());
  const WalMainFile& file = **main;
  return read_main_file(file.page_count, offset, into,
                        [&](std::uint64_t page) { return read_page(file, page); });
}

// Stores no bytes: the sync that committed this page version gave them to the branch, so the
// checkpoint only has to point the page at their digest.
Status WalCapture::main_write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  QM_TRY_STATUS(refuse_exact_revision());
  QM_TRY_STATUS(require_checkpoint());
  if (offset % kPage != 0) return contract("main xWrite offset is not page aligned");
  if (bytes.size() != kPage) return contract("main xWrite must replace exactly one complete page");
  const std::uint64_t page = offset / kPage;
  const Digest digest = Digest::of(bytes);
  QM_TRY_STATUS(database_->read([&](const WalDatabaseState& state) -> Status {
    // Both conditions mean that nothing has been extracted from the present WAL, so there is
    // nothing a checkpoint could be copying.
    if (!state.validated_header || state.bookmark == 0) {
      return contract("checkpoint main write has no committed WAL frame");
    }
    // Any version committed in this WAL is accepted, not just the newest one. The page index is
    // part of the key, so the right bytes at the wrong page are refused.
    if (!state.committed_versions.contains({page, digest})) {
      return contract("checkpoint bytes are not a committed WAL page version");
    }
    return {};
  }));
  auto manifest = branch_->freeze_manifest();
  if (!manifest) return std::unexpected(std::move(manifest).error());
  // Compared with the branch's manifest as it is now, not with the main file's base. When the
  // branch already names this digest for the page, the view is not pushed here; end pushes it in
  // either case.
  const bool changed = !(page < manifest_length(*manifest) && (**manifest)[page] == digest);
  QM_TRY_STATUS(update_main_file(page, digest));
  if (changed) QM_TRY_STATUS(push_wal_view());
  return bump_counter(checkpoint_writes_, "checkpoint write counter");
}

Status WalCapture::update_main_file(std::uint64_t page, const Digest& digest) {
  return database_->write([&](WalDatabaseState& state) -> Status {
    if (state.main == nullptr) return no_main_manifest();
    // Readers may hold the current main file without the lock; they keep seeing it unchanged.
    auto changed = std::make_shared<WalMainFile>(*state.main);
    // A page back at its base version needs no override, so the map holds just the pages that
    // differ from the base.
    if (page < changed->base_pages && page < manifest_length(changed->base) &&
        (*changed->base)[page] == digest) {
      changed->overrides.erase(page);
    } else {
      changed->overrides.insert_or_assign(page, digest);
    }
    // Grows and never shrinks the file: writing page 6 of a 4-page file makes it 7 pages long,
    // while rewriting page 2 leaves it at 4.
    changed->page_count = std::max(changed->page_count, page + 1);
    state.main = std::move(changed);
    return {};
  });
}

// Sets the length to one that a commit in this WAL recorded: a size of 196,608 is 3 pages and
// passes only if some commit left the database at 3 pages. The view is not pushed here; that waits
// for end.
Status WalCapture::main_truncate(std::uint64_t size) {
  QM_TRY_STATUS(refuse_exact_revision());
  QM_TRY_STATUS(require_checkpoint());
  if (size % kPage != 0) return contract("main xTruncate size is not page aligned");
  const std::uint64_t pages = size / kPage;
  QM_TRY_STATUS(database_->read([&](const WalDatabaseState& state) -> Status {
    if (!state.committed_sizes.contains(pages)) {
      return contract("checkpoint cannot change the committed main-file size");
    }
    return {};
  }));
  return database_->write([&](WalDatabaseState& state) -> Status {
    if (state.main == nullptr) return no_main_manifest();
    auto changed = std::make_shared<WalMainFile>(*state.main);
    changed->page_count = pages;
    // Overrides past the new end go too, or growing the file again would bring their old digests
    // back.
    changed->overrides.erase(changed->overrides.lower_bound(pages), changed->overrides.end());
    state.main = std::move(changed);
    return {};
  });
}

// With the WAL empty, no reader needs the older main file beneath it any more, so the branch's
// current manifest becomes the base and the overrides disappear. While frames remain, the main
// file must stay as the checkpoint left it. If the freeze fails, nothing has changed.
Status WalCapture::reset_main_file_if_wal_empty() {
  return database_->write([&](WalDatabaseState& state) -> Status {
    if (!state.wal.empty()) return {};
    auto manifest = branch_->freeze_manifest();
    if (!manifest) return std::unexpected(std::move(manifest).error());
    const std::uint64_t pages = manifest_length(*manifest);
    state.main = fresh_main_file(std::move(*manifest), pages);
    state.committed_versions.clear();
    state.committed_sizes.clear();
    return {};
  });
}

// The view is built inside `read` and pushed after it, so the branch is called without the state
// lock. A failure is remembered in `view_push_pending_`, and begin_kind tries again before it
// opens a bracket.
Status WalCapture::push_wal_view() {
  std::optional<WalView> view =
      database_->read([](const WalDatabaseState& state) { return wal_view_of(state); });
  Status pushed = branch_->set_wal_view(std::move(view));
  view_push_pending_ = !pushed.has_value();
  return pushed;
}

// ---- WAL file ------------------------------------------------------------------------------------

Result<std::uint64_t> WalCapture::wal_file_size() {
  QM_TRY_STATUS(refuse_closed());
  return database_->read([](const WalDatabaseState& state) -> std::uint64_t { return state.wal.size(); });
}

Result<std::vector<std::uint8_t>> WalCapture::wal_read(std::uint64_t offset, std::uint64_t length) {
  QM_TRY_STATUS(refuse_closed());
  std::vector<std::uint8_t> result;
  result.reserve(length);
  database_->read([&](const WalDatabaseState& state) {
    // Leaves only the lambda; the resize below still fills the whole result with zeros.
    if (offset >= state.wal.size()) return;
    const std::uint64_t count = std::min<std::uint64_t>(length, state.wal.size() - offset);
    const auto first = state.wal.begin() + static_cast<std::ptrdiff_t>(offset);
    result.assign(first, first + static_cast<std::ptrdiff_t>(count));
  });
  // Past the end the file reads as zeros.
  result.resize(length, 0);
  return result;
}

// The steps are ordered so that a failure leaves the WAL bytes as they were: ownership, then the
// identity, then the saved originals and the cursor, and the write last.
Status WalCapture::wal_write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  QM_TRY_STATUS(refuse_exact_revision());
  QM_TRY_STATUS(require_transaction());
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, bytes.size(), &end)) return contract("WAL write is too large");
  // An empty write returns before ownership is taken, so it blocks nobody and does not make the
  // bracket dirty.
  if (bytes.empty()) return {};
  // Ownership lasts until the bracket ends, even if a later step here fails.
  acquire_mutation();
  QM_TRY_STATUS(allocate_transaction_id());
  QM_TRY_STATUS(database_->write([&](WalDatabaseState& state) -> Status {
    // Taken at the first change rather than at begin. Another connection may have changed the WAL
    // in between, and only now, as owner, does this one see the contents it must be able to
    // restore.
    if (!undo_) take_undo(state);
    // Must come before write_into, which destroys the bytes being saved.
    capture_original(state, offset, end);
    if (state.validated_header) {
      // With the extracted end at 131,152 and the bookmark at 196,712, a write at 0 drops the
      // cursor and the next scan starts at frame 0. A write at 131,152 replaces padding and just
      // moves the bookmark back to 131,152. A write at 196,712 follows the padding and changes
      // neither.
      auto extracted_end = wal_capture::frame_offset(state.committed_frames);
      if (!extracted_end) return std::unexpected(std::move(extracted_end).error());
      if (offset < *extracted_end) {
        // The write reaches into frames already extracted.
        state.validated_header.reset();
        state.trailing_padding.reset();
        state.bookmark = 0;
      } else if (*extracted_end < end && offset < state.bookmark) {
        // The write lands in the padding after the last extracted commit.
        state.bookmark = *extracted_end;
        state.trailing_padding.reset();
      }
    }
    write_into(state.wal, offset, bytes);
    return {};
  }));
  note_written(offset, end);
  dirty_ = true;
  return {};
}

void WalCapture::note_written(std::uint64_t start, std::uint64_t end) {
  // A new header starts a new WAL: what was written before it no longer counts.
  if (start < kHeaderBytes) written_ranges_.clear();
  // Keeps the ranges sorted and disjoint, with touching ones joined. A frame header written at 32
  // to 56 and its page at 56 to 65,592 become the single range 32 to 65,592. The scan uses these
  // ranges to tell this bracket's frames from older ones.
  written_ranges_.emplace_back(start, end);
  std::sort(written_ranges_.begin(), written_ranges_.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& range : written_ranges_) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  written_ranges_ = std::move(merged);
}

// Sets the WAL's length for both truncation and deletion; a larger size extends it with zeros.
// When the length already fits, nothing is saved and the bracket does not become dirty.
Status WalCapture::cut_wal(std::uint64_t size) {
  const bool unchanged =
      database_->read([&](const WalDatabaseState& state) { return state.wal.size() == size; });
  if (unchanged) return {};
  // A checkpoint's cut publishes nothing, so it needs no transaction identity.
  if (kind_ == WalBracketKind::WriteTransaction) QM_TRY_STATUS(allocate_transaction_id());
  QM_TRY_STATUS(database_->write([&](WalDatabaseState& state) -> Status {
    if (!undo_) take_undo(state);
    // A WAL cut whole before the bracket changed any of it is all original: the undo record keeps
    // the buffer itself rather than a copy (a checkpoint cuts a WAL of many MiB this way).
    const bool whole_original = size == 0 && undo_->saved_spans.empty() &&
                                state.wal.size() == undo_->saved_wal_length;
    if (size < state.wal.size() && !whole_original) capture_original(state, size, state.wal.size());
    // Done before the buffer is touched, so a failure here leaves the WAL's bytes in place.
    QM_TRY_STATUS(note_truncate_invalidation(state, size));
    if (whole_original) {
      // The exchange leaves the WAL empty. restore_undo copies this span back like any other, and
      // finish_bracket finds it at offset 0 and offers its buffer for reuse.
      undo_->saved_spans.emplace(0, std::exchange(state.wal, {}));
      return {};
    }
    // The buffer itself is kept until the bracket ends.
    state.wal.resize(size, 0);
    return {};
  }));
  dirty_ = true;
  return {};
}

Status WalCapture::wal_truncate(std::uint64_t size) {
  QM_TRY_STATUS(refuse_exact_revision());
  QM_TRY_STATUS(refuse_outside());
  acquire_mutation();
  return cut_wal(size);
}

// Deleting is a cut to nothing: the file in memory is its bytes alone, and wal_file_size then
// gives 0.
Status WalCapture::wal_delete() {
  QM_TRY_STATUS(refuse_exact_revision());
  QM_TRY_STATUS(refuse_outside());
  acquire_mutation();
  return cut_wal(0);
}

// ---- Commit extraction ---------------------------------------------------------------------------

Result<std::optional<ScannedTransaction>> WalCapture::scan_committed_transaction(
    const WalDatabaseState& state) const {
  using namespace wal_format;
  // Works in three stages: check the header, walk to the first commit frame this bracket wrote,
  // then examine what follows it. It gives nothing when there is no such commit, an error when the
  // contents break a rule, and otherwise copies of the pages plus the next cursor. It changes no
  // state; wal_sync stores the cursor once the branch has taken the commit.
  const std::vector<std::uint8_t>& wal = state.wal;
  const std::uint64_t length = wal.size();
  if (length < kHeaderBytes) return contract("WAL header is incomplete");
  const std::uint32_t magic = read_u32(wal.data() + kMagicOffset);
  if (magic != kMagicLittleEndian && magic != kMagicBigEndian) {
    return contract("WAL header has an unrecognized magic number");
  }
  // The magic number decides the byte order in which checksums read their words; the header's
  // fields are read the same way in both cases.
  const bool big_endian_words = magic == kMagicBigEndian;
  if (read_u32(wal.data() + kVersionOffset) != kFormatVersion) {
    return contract("WAL header has an unsupported format version");
  }
  if (read_u32(wal.data() + kPageSizeOffset) != kPageBytes) {
    return contract("WAL header does not use 65,536-byte pages");
  }
  const std::uint64_t header_checksum = read_checksum(wal.data() + kHeaderChecksumOffset);
  if (validate_checksums_ &&
      checksum(std::span(wal.data(), kHeaderChecksummedBytes), 0, big_endian_words) !=
          header_checksum) {
    return contract("WAL header checksum is invalid");
  }
  // The whole header is kept for comparison. A restarted WAL has new salts, so its header differs
  // from the validated one and the old cursor is not used.
  HeaderBytes header{};
  std::copy_n(wal.begin(), kHeaderBytes, header.begin());
  const std::span<const std::uint8_t> salts(wal.data() + kHeaderSaltOffset, 8);
  const auto frame_at = [&](std::uint64_t offset) {
    return std::span<const std::uint8_t>(wal.data() + offset, kFrameBytes);
  };
  const auto written_after = [&](std::uint64_t offset) {
    return std::any_of(written_ranges_.begin(), written_ranges_.end(),
                       [offset](const std::pair<std::uint64_t, std::uint64_t>& range) {
                         return range.second > offset;
                       });
  };

  // Where to start: after the last extraction when the cursor still describes this WAL.
  std::uint64_t running = header_checksum;
  std::uint64_t n = 0;
  std::optional<std::uint64_t> previous_commit;  // frame index
  if (state.validated_header && *state.validated_header == header) {
    auto extracted_end = wal_capture::frame_offset(state.committed_frames);
    if (!extracted_end) return std::unexpected(std::move(extracted_end).error());
    if (*extracted_end <= length) {
      // The chain resumes from the commit frame's checksum even when the walk starts beyond its
      // padding, because padding frames repeat that frame and do not advance the chain.
      running = state.frame_checksum;
      if (state.committed_frames > 0) previous_commit = state.committed_frames - 1;
      n = state.committed_frames;
      // The bookmark is used only if it lies on a frame boundary between the extracted end and the
      // end of the file. At 196,712 it gives (196,712 - 32) / 65,560 = 3, so with two committed
      // frames the padding at index 2 is not read again.
      if (state.bookmark >= *extracted_end && state.bookmark <= length &&
          (state.bookmark - kHeaderBytes) % kFrameBytes == 0) {
        n = (state.bookmark - kHeaderBytes) / kFrameBytes;
      }
    }
  }

  // Page index to the offset of its latest version in the walk; copied only once found.
  std::map<std::uint64_t, std::uint64_t> page_offsets;
  // These describe the last frame of a transaction still without its commit. Both are false
  // between transactions, where a new or an old frame may follow.
  bool previous_new = false;
  bool previous_stale = false;
  std::uint64_t commit_offset = 0;
  std::uint64_t database_size = 0;
  for (;;) {
    auto start = wal_capture::frame_offset(n);
    if (!start) return std::unexpected(std::move(start).error());
    std::uint64_t end = 0;
    if (__builtin_add_overflow(*start, kFrameBytes, &end)) return contract("WAL frame end overflowed");
    // The frames have run out. Bytes written by this bracket past this point form a partial frame,
    // which is an error. Whole new frames without a commit also end in the empty result, and
    // wal_sync decides whether that is acceptable.
    if (end > length) {
      if (written_after(*start)) return contract("WAL sync ends with a newly written partial frame");
      return std::nullopt;
    }
    const std::span<const std::uint8_t> frame = frame_at(*start);
    // SQLite may repeat a commit frame to fill out a sector. Such copies are skipped here, before
    // parsing, as they would not fit the checksum chain. This applies only directly after a
    // commit, while no page of the next transaction has been collected.
    if (previous_commit && page_offsets.empty()) {
      auto commit_start = wal_capture::frame_offset(*previous_commit);
      if (!commit_start) return std::unexpected(std::move(commit_start).error());
      const std::span<const std::uint8_t> commit = frame_at(*commit_start);
      if (std::equal(frame.begin(), frame.end(), commit.begin())) {
        QM_TRY_STATUS(next_frame(n));
        continue;
      }
    }
    const std::uint64_t frame_start = *start;
    // A frame counts as new if this bracket wrote even one byte of it.
    const bool is_new = std::any_of(
        written_ranges_.begin(), written_ranges_.end(),
        [&](const std::pair<std::uint64_t, std::uint64_t>& range) {
          return range.first < end && range.second > frame_start;
        });
    auto parsed = wal_capture::parse_frame(frame, salts, big_endian_words, running,
                                           validate_checksums_);
    if (!parsed) {
      // What follows an old frame that does not parse is left over from earlier WAL contents.
      if (!is_new) return std::nullopt;
      return std::unexpected(std::move(parsed).error());
    }
    running = parsed->checksum;
    // Together these two checks demand that the frames of the transaction being published were all
    // touched by this bracket: neither left-over frames before the new ones nor an unwritten frame
    // among them may slip into the commit.
    if (is_new && previous_stale) return contract("new WAL transaction follows an uncommitted stale frame");
    if (!is_new && previous_new) return contract("new WAL transaction contains an unwritten frame");
    // Frame page numbers start at 1 and page indexes at 0, so page number 1 is stored under 0. A
    // page written twice in the transaction keeps its later version.
    page_offsets.insert_or_assign(std::uint64_t{parsed->page_number} - 1, *start + kFrameHeaderBytes);
    QM_TRY_STATUS(next_frame(n));
    if (parsed->commit == 0) {
      previous_new = is_new;
      previous_stale = !is_new;
      continue;
    }
    if (!is_new) {
      // The end of a transaction extracted before (or not written by this bracket).
      page_offsets.clear();
      // next_frame has already moved on, so the commit frame just read is `n - 1`.
      previous_commit = n - 1;
      previous_new = false;
      previous_stale = false;
      continue;
    }
    commit_offset = *start;
    database_size = parsed->commit;
    break;
  }

  // The tail after the candidate's commit frame: padding copies of it, or left-over frames.
  const std::uint64_t committed_checksum = running;
  // `frames` counts up to the last padding copy and `padding` the copies alone. A commit at index
  // 4 with two copies after it starts from 5 and ends with 7 frames and 2 padding, which gives 5
  // committed frames and an end offset of 32 + 7 * 65,560 = 458,952.
  std::uint64_t frames = n;
  std::uint64_t padding = 0;
  std::uint64_t tail_running = running;
  const std::span<const std::uint8_t> commit = frame_at(commit_offset);
  for (std::uint64_t m = n;; ) {
    auto start = wal_capture::frame_offset(m);
    if (!start) return std::unexpected(std::move(start).error());
    std::uint64_t end = 0;
    if (__builtin_add_overflow(*start, kFrameBytes, &end)) return contract("WAL frame end overflowed");
    if (end > length) {
      if (written_after(*start)) return contract("WAL sync ends with bytes after its commit frame");
      break;
    }
    const std::span<const std::uint8_t> frame = frame_at(*start);
    // Compared before parsing: a copy does not continue the checksum chain, and with checksums off
    // it would pass for a second commit and be refused below.
    if (std::equal(frame.begin(), frame.end(), commit.begin())) {
      if (padding == kMaxU64) return fail(ErrorKind::InternalFailure, "WAL padding count overflowed");
      ++padding;
      QM_TRY_STATUS(next_frame(frames));
    } else {
      auto parsed = wal_capture::parse_frame(frame, salts, big_endian_words, tail_running,
                                             validate_checksums_);
      // A frame that does not continue the chain is left over from earlier contents and ends the
      // transaction's tail.
      if (!parsed) break;
      // One sync becomes one commit on the branch, so a second commit frame cannot be folded into
      // it.
      if (parsed->commit != 0) return contract("one WAL sync contains more than one candidate transaction");
      tail_running = parsed->checksum;
    }
    QM_TRY_STATUS(next_frame(m));
  }

  ScannedTransaction scanned;
  scanned.header = header;
  scanned.committed_frames = frames - padding;
  // The checksum where the next extraction resumes: after the commit frame (its padding repeats
  // its stored pair).
  scanned.frame_checksum = committed_checksum;
  for (const auto& [page, offset] : page_offsets) {
    // The transaction may have written a page and then shrunk the database below it. With a
    // committed size of 3, page index 3 is already outside and is left out.
    if (page >= database_size) continue;
    scanned.pages.emplace(page, PageBytes(wal.begin() + static_cast<std::ptrdiff_t>(offset),
                                          wal.begin() + static_cast<std::ptrdiff_t>(offset + kPageBytes)));
  }
  scanned.database_size = database_size;
  scanned.end_offset = kHeaderBytes + frames * kFrameBytes;
  scanned.padding_frames = padding;
  return scanned;
}

// Needs `transaction_id_` to be set, and takes the bracket's statements and outcomes. If the
// append fails afterwards, wal_sync puts both back.
Result<std::shared_ptr<const Recipe>> WalCapture::recipe_taking_statements() {
  // Moved rather than copied: a bulk transaction's statements and their outcomes are most of what
  // it allocates.
  auto recipe = outcomes_.take_recipe(transaction_id_->text(), std::exchange(statements_, {}));
  if (!recipe) {
    // The statements and outcomes went with the refused recipe; without them the bracket must
    // never commit.
    rollback_only_ = true;
    return std::unexpected(std::move(recipe).error());
  }
  return std::make_shared<const Recipe>(std::move(*recipe));
}

// The point at which a write transaction becomes a commit on the branch. The scan, the recipe and
// the append come first, and the shared cursor moves only after the append succeeded, so a failed
// append can be tried again from the same place.
Status WalCapture::wal_sync() {
  QM_TRY_STATUS(refuse_exact_revision());
  QM_TRY_STATUS(refuse_outside());
  // These cases succeed without publishing. For a rollback-only bracket that is enough, because
  // end refuses its commit and restores the WAL; a second sync after a successful one must not
  // append again.
  if (kind_ == WalBracketKind::Checkpoint || signaled_ || rollback_only_ ||
      raised(outcomes_.rollback_observer()) || !dirty_) {
    return {};
  }
  if (!transaction_id_) return contract("WAL mutation has no transaction identity");
  if (statements_.empty()) return contract("write transaction has no recorded statement");

  // A dirty bracket owns the mutation, so no other connection changes the WAL between this scan
  // and the cursor update below, although the lock is released in between.
  auto scanned = database_->read(
      [&](const WalDatabaseState& state) { return scan_committed_transaction(state); });
  if (!scanned) return std::unexpected(std::move(scanned).error());
  if (!*scanned) {
    // A sync after the header alone is SQLite making the new WAL's header durable.
    for (const auto& [start, end] : written_ranges_) {
      if (end > kHeaderBytes) return contract("WAL sync has no newly committed transaction");
    }
    return {};
  }
  ScannedTransaction& transaction = **scanned;
  // This refusal and the next come before the recipe is taken, so they leave the bracket's
  // statements and outcomes in place.
  if (outcomes_.replay_guard()) return contract("replay prefix cannot publish");
  if (committed_transactions_ == kMaxU64) {
    return fail(ErrorKind::InternalFailure, "committed transaction counter overflowed");
  }
  auto recipe = recipe_taking_statements();
  if (!recipe) return std::unexpected(std::move(recipe).error());
  PageDigests versions;
  versions.reserve(transaction.pages.size());
  // The digests have to be taken here, because the append below moves the pages away.
  for (const auto& [page, bytes] : transaction.pages) versions.emplace_back(page, Digest::of(bytes));

  // The branch names the pieces by these same digests instead of hashing every page again.
  auto appended = branch_->append_hashed_commit(
      *transaction_id_, SqliteEngineProfile::WalExclusiveV1, *recipe, std::move(transaction.pages),
      versions, transaction.database_size);
  if (!appended) {
    // The sync may be repeated: the bracket gets its statements and outcomes back, copied from
    // the recipe.
    statements_ = (*recipe)->statements();
    outcomes_.restore_taken(**recipe);
    return std::unexpected(std::move(appended).error());
  }
  // The counter moves only when the branch answers true; the cursor and `signaled_` advance
  // whichever way it answers.
  if (*appended) ++committed_transactions_;

  database_->write([&](WalDatabaseState& state) {
    if (!state.validated_header || *state.validated_header != transaction.header) {
      // The WAL was started anew: earlier versions can no longer be checkpointed from it.
      state.committed_versions.clear();
      state.committed_sizes.clear();
    }
    // Versions and sizes pile up over the transactions of one WAL, since a later checkpoint may
    // write any of them back.
    state.committed_versions.insert(versions.begin(), versions.end());
    state.committed_sizes.insert(transaction.database_size);
    state.validated_header = transaction.header;
    state.committed_frames = transaction.committed_frames;
    state.frame_checksum = transaction.frame_checksum;
    state.trailing_padding = transaction.padding_frames > 0
                                 ? std::optional<std::uint64_t>(transaction.padding_frames)
                                 : std::nullopt;
    state.bookmark = transaction.end_offset;
  });
  // From here on the bracket can no longer be undone: end and close keep its frames, and further
  // syncs return at once.
  signaled_ = true;
  return {};
}

// ---- Mutation ownership and undo -----------------------------------------------------------------

void WalCapture::acquire_mutation() {
  // The local flag spares repeated writes in one bracket the shared mutex.
  if (owns_mutation_) return;
  database_->acquire_mutation(connection_identity_);
  owns_mutation_ = true;
}

Status WalCapture::release_mutation() {
  if (!owns_mutation_) return {};
  QM_TRY_STATUS(database_->release_mutation(connection_identity_));
  owns_mutation_ = false;
  return {};
}

Status WalCapture::allocate_transaction_id() {
  // One identity serves the whole bracket. An armed one is used ahead of a fresh one and stays
  // armed until finish_bracket or close, so a bracket that is still open cannot lose it.
  if (transaction_id_) return {};
  if (armed_transaction_id_) {
    transaction_id_ = armed_transaction_id_;
    return {};
  }
  auto fresh = transaction_ids_->next_transaction_id();
  if (!fresh) return std::unexpected(std::move(fresh).error());
  transaction_id_ = std::move(*fresh);
  return {};
}

// Records the cursor and the length but none of the bytes; capture_original adds those piece by
// piece, just before each is changed.
void WalCapture::take_undo(const WalDatabaseState& state) {
  WalUndoRecord record;
  if (state.validated_header) {
    record.cursor = WalUndoRecord::Cursor{*state.validated_header, state.committed_frames,
                                          state.frame_checksum};
  }
  record.trailing_padding = state.trailing_padding;
  record.saved_wal_length = state.wal.size();
  record.bookmark = state.bookmark;
  undo_ = std::move(record);
}

void WalCapture::capture_original(const WalDatabaseState& state, std::uint64_t start,
                                  std::uint64_t end) {
  auto& spans = undo_->saved_spans;
  // Bytes past the original length need no saving, as restoring cuts them off. Bytes past the
  // current length can no longer be read; an earlier cut in this bracket saved those that were
  // original.
  const std::uint64_t limit =
      std::min({end, undo_->saved_wal_length, static_cast<std::uint64_t>(state.wal.size())});
  std::uint64_t at = start;
  // The spans stay disjoint, and the first save of a byte wins, as later ones would record this
  // bracket's own writes. With 20 to 40 saved, capturing 10 to 60 adds 10 to 20, jumps to 40 and
  // adds 40 to 60.
  while (at < limit) {
    auto next = spans.upper_bound(at);
    if (next != spans.begin()) {
      const auto saved = std::prev(next);
      const std::uint64_t saved_end = saved->first + saved->second.size();
      if (saved_end > at) {
        at = saved_end;
        continue;
      }
    }
    std::uint64_t gap_end = limit;
    if (next != spans.end()) gap_end = std::min(gap_end, next->first);
    spans.emplace(at, std::vector<std::uint8_t>(state.wal.begin() + static_cast<std::ptrdiff_t>(at),
                                                state.wal.begin() + static_cast<std::ptrdiff_t>(gap_end)));
    at = gap_end;
  }
}

Status WalCapture::restore_undo() {
  if (!undo_) return {};
  // The record is moved out first, so a second call finds nothing to undo.
  WalUndoRecord record = std::move(*undo_);
  undo_.reset();
  return database_->write([&](WalDatabaseState& state) -> Status {
    // The length is restored first, so that every span has room. Zeros that stand in for a cut
    // tail are then overwritten by the bytes saved when it was cut. The committed versions and
    // sizes need no undoing: only a successful sync adds to them, and a signaled bracket is not
    // restored.
    state.wal.resize(record.saved_wal_length, 0);
    for (const auto& [offset, bytes] : record.saved_spans) {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(offset, bytes.size(), &end)) {
        return fail(ErrorKind::InternalFailure, "WAL undo span overflowed");
      }
      if (end > state.wal.size()) {
        return fail(ErrorKind::InternalFailure, "WAL undo span exceeds the original file");
      }
      std::copy(bytes.begin(), bytes.end(), state.wal.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    if (record.cursor) {
      state.validated_header = record.cursor->header;
      state.committed_frames = record.cursor->committed_frames;
      state.frame_checksum = record.cursor->frame_checksum;
    } else {
      state.validated_header.reset();
    }
    state.trailing_padding = record.trailing_padding;
    state.bookmark = record.bookmark;
    return {};
  });
}

// ---- Brackets ------------------------------------------------------------------------------------

void WalCapture::clear_bracket() {
  // Resets what belongs to one bracket, including the undo record, so any restoring has to happen
  // first. Mutation ownership, the armed identity and a pending view push are left alone; an
  // identity armed before begin therefore survives it.
  active_ = false;
  kind_ = WalBracketKind::None;
  transaction_id_.reset();
  statements_.clear();
  outcomes_ = CaptureOutcomes();
  rollback_only_ = false;
  signaled_ = false;
  undo_.reset();
  written_ranges_.clear();
  dirty_ = false;
}

Status WalCapture::finish_bracket() {
  // A WAL cut whole left its buffer in the undo record; the bracket stands, so it is spare.
  std::vector<std::uint8_t> spare;
  if (undo_) {
    // The span at 0 may also be no more than a saved header. keep_capacity then uses it only if
    // the WAL is empty and has an even smaller buffer. After restore_undo there is no record and
    // so no spare.
    auto whole = undo_->saved_spans.find(0);
    if (whole != undo_->saved_spans.end()) spare = std::move(whole->second);
  }
  clear_bracket();
  armed_transaction_id_.reset();
  database_->write(
      [&](WalDatabaseState& state) { keep_capacity(state.wal, std::move(spare)); });
  // Last, so that no other connection changes the WAL before this bracket's state is gone.
  return release_mutation();
}

// Opens the bracket without taking mutation ownership; the first write or cut does that, so
// brackets that only read do not hold each other up.
Status WalCapture::begin_kind(WalBracketKind kind) {
  QM_TRY_STATUS(refuse_closed());
  if (active_) return contract("a transaction bracket is already active");
  if (owns_mutation_) {
    return fail(ErrorKind::InternalFailure, "idle WAL capture retained mutation ownership");
  }
  if (kind == WalBracketKind::None) return contract("a WAL capture bracket needs a kind");
  // If the view still cannot be pushed, the bracket is refused before any of its state is set.
  if (view_push_pending_) QM_TRY_STATUS(push_wal_view());
  clear_bracket();
  active_ = true;
  kind_ = kind;
  return {};
}

Status WalCapture::begin() { return begin_kind(WalBracketKind::WriteTransaction); }

// The bracket kind, `committed`, `signaled_`, a doomed state and `dirty_` together decide whether
// the WAL bytes stay or are restored. Once past the first check, each path ends the bracket,
// including those that return an error.
Status WalCapture::end(bool committed) {
  QM_TRY_STATUS(refuse_outside());
  // Read now, because finish_bracket replaces `outcomes_` and clears `rollback_only_`.
  const bool doomed = rollback_only_ || raised(outcomes_.rollback_observer());
  const auto restore_and_finish = [this]() -> Status {
    Status restored = restore_undo();
    // Runs even when restoring failed, or mutation ownership would stay behind and block the other
    // connections.
    Status finished = finish_bracket();
    if (!restored) return restored;
    return finished;
  };

  if (kind_ == WalBracketKind::Checkpoint) {
    if (committed && !doomed) {
      // The checkpoint is done whatever the branch says: the bracket ends and lets the other
      // connections at the WAL again. A view the branch refused is pushed at the next bracket.
      Status rebuilt = reset_main_file_if_wal_empty();
      Status pushed = rebuilt ? push_wal_view() : Status{};
      Status finished = finish_bracket();
      if (!rebuilt) return rebuilt;
      if (!pushed) return pushed;
      return finished;
    }
    // restore_undo covers the WAL alone. Page digests this checkpoint has written stay in the main
    // file; they name committed versions, and the push below tells the branch about them.
    QM_TRY_STATUS(restore_and_finish());
    if (committed) return contract("rollback-only checkpoint cannot commit");
    QM_TRY_STATUS(reset_main_file_if_wal_empty());
    return push_wal_view();
  }

  if (!committed) {
    // The commit is already on the branch, so the frames are kept and the disagreement is reported
    // instead of undone.
    if (signaled_) {
      QM_TRY_STATUS(finish_bracket());
      return contract("engine reported rollback after durable WAL commit");
    }
    return restore_and_finish();
  }
  // A transaction appended to the branch stays in the WAL whatever happened after the sync:
  // other connections already see it there.
  if (signaled_) return finish_bracket();
  if (doomed) {
    QM_TRY_STATUS(restore_and_finish());
    return contract("rollback-only transaction cannot commit");
  }
  // The WAL was changed but no sync published it. Leaving the frames would show other connections
  // a transaction that the branch does not have.
  if (dirty_) {
    QM_TRY_STATUS(restore_and_finish());
    return contract("engine reported commit without a valid WAL sync");
  }
  // Nothing was written, so there is nothing to publish or undo.
  return finish_bracket();
}

}  // namespace quillmere
