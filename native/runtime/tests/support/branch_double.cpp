/*
 * Keeps a database image in memory as a list of page digests (`pages_`) over a digest-to-bytes
 * store (`pieces_`), and runs calls on it as jobs. The recorded operations take the mutex, pass
 * through `enter`, which logs the call and may inject a failure, and then mostly refuse a closed
 * branch. A commit is built and checked first and applied afterwards, so a refused one leaves the
 * image alone. On top sit the accesses: `call` wraps each operation in a job, and the access's
 * `run` executes it on the caller's thread or on an owner thread. The mutex is not recursive, so
 * the private helpers expect it to be held already.
 */
#include "branch_double.hpp"

#include "database_owner_jobs.hpp"
#include "sparse_remote.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace quillmere::testing {

namespace {

QuillmereRuntimeError closed_error() {
  return QuillmereRuntimeError(ErrorKind::StorageUnavailable, "local branch is closed");
}

// The slash is part of the prefix, so "vfs/a" passes while "vfs" and "vfsx/a" do not.
bool in_vfs_namespace(const LocalName& name) { return name.text().starts_with("vfs/"); }

}  // namespace

TestLocalBranch::TestLocalBranch(SqliteEngineProfile profile) : profile_(profile) {}

// Logs the call before anything can refuse it, so `calls()` also shows calls that failed or
// reached a closed branch. An injected failure is returned ahead of the closed check and ahead of
// any change to the branch. The caller must hold the mutex.
Status TestLocalBranch::enter(BranchOperation operation) {
  calls_.push_back(operation);
  std::optional<QuillmereRuntimeError> failure;
  // Takes at most one queued failure per call, oldest first, so two failures queued for one
  // operation hit two successive calls.
  if (auto queued = next_failures_.find(operation);
      queued != next_failures_.end() && !queued->second.empty()) {
    failure = std::move(queued->second.front());
    queued->second.pop_front();
  }
  // Failures this call arms wait for the calls after it.
  for (auto armed = armed_failures_.begin(); armed != armed_failures_.end();) {
    // Arming comes after this call's own failure was taken. With trigger and operation both
    // `PageCount`, the first `page_count` passes and queues the error, and the second one fails.
    // The arming also happens when the trigger call itself fails.
    if (armed->trigger != operation) {
      ++armed;
      continue;
    }
    next_failures_[armed->operation].push_back(std::move(armed->error));
    // `erase` returns the next element, so the loop must not advance the iterator again here.
    armed = armed_failures_.erase(armed);
  }
  if (failure) return fail(std::move(*failure));
  return {};
}

Status TestLocalBranch::refuse_closed() const {
  if (closed_) return fail(closed_error());
  return {};
}

Result<SqliteEngineProfile> TestLocalBranch::engine_profile() {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::EngineProfile));
  QM_TRY_STATUS(refuse_closed());
  return profile_;
}

Result<std::uint64_t> TestLocalBranch::page_count() {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::PageCount));
  QM_TRY_STATUS(refuse_closed());
  return pages_.size();
}

Result<PageBytes> TestLocalBranch::read_piece(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::ReadPiece));
  QM_TRY_STATUS(refuse_closed());
  // The checks run in a fixed order: an index past the end is `Missing`, then a failure set for
  // the page, and only then the remote mark. With 3 pages, index 3 is the first one refused as
  // `Missing`.
  if (index >= pages_.size()) return fail(ErrorKind::Missing, "piece index {}", index);
  if (auto failure = read_failures_.find(index); failure != read_failures_.end()) {
    // The stored error is left in the map, so it answers again on each read until it is cleared or
    // replaced.
    return fail(failure->second);
  }
  const Digest& digest = pages_[index];
  if (remote_pages_.contains(index)) {
    return fail(QuillmereRuntimeError(
        ErrorKind::RemoteReadRequired,
        fmt::format("remote piece required at index {}: {}", index, digest.text()),
        RemoteReadDetail{index, digest.to_string()}));
  }
  // Every digest in `pages_` has its bytes in `pieces_`: `apply` and `load_image` store both, and
  // nothing here erases a piece. `at` would throw if a change broke that rule.
  return pieces_.at(digest);
}

// Changes nothing, so it serves both to check a commit early and to make the real one. The log
// number is the current log length plus one: with two commits held, the next is built as 3. The
// size before the commit is taken from `pages_`, so the result only fits the image as it is at
// this moment.
Result<LocalCommit> TestLocalBranch::build_commit(const TransactionId& transaction_id,
                                                  SqliteEngineProfile profile, const Recipe& recipe,
                                                  const PageImages& after_images,
                                                  std::uint64_t page_count) const {
  std::vector<AfterImage> images;
  for (const auto& [index, bytes] : after_images) {
    // Each after image must be one whole page, since `image()` joins the pieces end to end and a
    // short one would shift every page behind it.
    if (bytes.size() != kDatabasePageBytes) {
      return fail(ErrorKind::ContractViolation, "after image {} is {} bytes", index, bytes.size());
    }
    images.push_back(AfterImage{index, Digest::of(bytes)});
  }
  auto commit = LocalCommit::create(commits_.size() + 1, transaction_id.text(), profile,
                                    pages_.size(), page_count, recipe, std::move(images));
  if (!commit) return fail(to_runtime_error(commit.error(), ErrorKind::ContractViolation));
  return std::move(*commit);
}

// Makes a built commit the current state, in an order that matters: the pieces are stored, the
// page list is resized, the changed pages get their new digests, and the commit is moved into the
// log last because it is read until then. Image indexes are not checked here and must lie below
// the commit's piece count.
void TestLocalBranch::apply(LocalCommit commit, const PageImages& after_images) {
  for (const auto& [index, bytes] : after_images)
    pieces_.insert_or_assign(Digest::of(bytes), bytes);
  const Digest zero = Digest::of(PageBytes(kDatabasePageBytes, 0));
  // Growth fills new pages with the zero page's digest, and shrinking drops the tail. Going from 2
  // pages to 5 with an after image only for page 4 leaves pages 2 and 3 as zero pages.
  pages_.resize(commit.piece_count(), zero);
  // The zero page's bytes must be in the store too, or reading a page that only growth created
  // would find no piece.
  if (!pieces_.contains(zero) && commit.piece_count() > 0) {
    pieces_.emplace(zero, PageBytes(kDatabasePageBytes, 0));
  }
  for (const AfterImage& image : commit.after_images()) pages_[image.index] = image.digest;
  commits_.push_back(std::move(commit));
}

// Searches the whole log and answers null when the id is not there. The pointer leads into
// `commits_`, so it is good only until the next commit is appended, and only under the mutex.
const LocalCommit* TestLocalBranch::committed(const TransactionId& transaction_id) const {
  for (const LocalCommit& commit : commits_) {
    if (commit.transaction_id() == transaction_id.text()) return &commit;
  }
  return nullptr;
}

Result<bool> TestLocalBranch::append_commit(const TransactionId& transaction_id,
                                            SqliteEngineProfile profile, Recipe recipe,
                                            PageImages after_images, std::uint64_t page_count) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::AppendCommit));
  QM_TRY_STATUS(refuse_closed());
  // Checked before the id lookup, so even an exact repeat of an earlier commit is refused while a
  // prepared one is waiting.
  if (prepared_) {
    return fail(ErrorKind::ContractViolation, "a prepared transaction must be resolved first");
  }
  // A repeated id is a retry if recipe, image digests, page count and profile all match: the
  // answer is false and nothing is applied twice. The same id with any of these different is an
  // identity collision.
  if (const LocalCommit* existing = committed(transaction_id)) {
    std::vector<AfterImage> images;
    for (const auto& [index, bytes] : after_images) images.push_back({index, Digest::of(bytes)});
    if (existing->recipe() == recipe && existing->after_images() == images &&
        existing->piece_count() == page_count && existing->profile() == profile) {
      return false;
    }
    return fail(QuillmereRuntimeError::identity_collision(transaction_id.text()));
  }
  auto commit = build_commit(transaction_id, profile, recipe, after_images, page_count);
  if (!commit) return std::unexpected(std::move(commit).error());
  apply(std::move(*commit), after_images);
  return true;
}

Result<bool> TestLocalBranch::prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                                             PageImages after_images, std::uint64_t page_count) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::PrepareCommit));
  QM_TRY_STATUS(refuse_closed());
  // Only one transaction can be prepared at a time. The same id may come again: equal content
  // answers false, other content goes through the checks below and replaces the record.
  if (prepared_ && prepared_->transaction_id != transaction_id) {
    return fail(ErrorKind::ContractViolation, "another transaction is already prepared");
  }
  if (prepared_ && prepared_->recipe == recipe && prepared_->after_images == after_images &&
      prepared_->page_count == page_count) {
    return false;
  }
  // An id already in the log can't be prepared again, even with the same content. `append_commit`
  // differs here, as it accepts an exact repeat.
  if (committed(transaction_id) != nullptr) {
    return fail(QuillmereRuntimeError::identity_collision(transaction_id.text()));
  }
  // Refuse now what could never be promoted.
  auto commit = build_commit(transaction_id, profile_, recipe, after_images, page_count);
  if (!commit) return std::unexpected(std::move(commit).error());
  // A prepared commit's pieces are stored with it, whether or not it is promoted later.
  for (const auto& [index, bytes] : after_images) {
    // This has to come before `after_images` is moved into the record below. The pages themselves
    // stay as they are until promotion.
    pieces_.insert_or_assign(Digest::of(bytes), bytes);
  }
  // The same transaction prepared again with other content replaces its record.
  prepared_ = Prepared{transaction_id, std::move(recipe), std::move(after_images), page_count};
  return true;
}

Result<LocalCommit> TestLocalBranch::promote_prepared(const TransactionId& transaction_id) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::PromotePrepared));
  QM_TRY_STATUS(refuse_closed());
  if (!prepared_ || prepared_->transaction_id != transaction_id) {
    return fail(ErrorKind::ContractViolation, "no matching prepared transaction exists");
  }
  // Built anew instead of kept from `prepare_commit`, because the log number and the earlier page
  // count come from the state at promotion.
  auto commit = build_commit(transaction_id, profile_, prepared_->recipe, prepared_->after_images,
                             prepared_->page_count);
  if (!commit) return std::unexpected(std::move(commit).error());
  // `apply` consumes the commit, so the copy for the caller is taken first. The record is reset
  // only after `apply`, which still reads its after images by reference. If the build fails, the
  // transaction stays prepared.
  LocalCommit promoted = *commit;
  apply(std::move(*commit), prepared_->after_images);
  prepared_.reset();
  return promoted;
}

Result<bool> TestLocalBranch::abort_prepared(const TransactionId& transaction_id) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::AbortPrepared));
  QM_TRY_STATUS(refuse_closed());
  // Nothing to abort is an answer, not an error: a second abort of the same id, or an abort of an
  // unknown one, gives false and leaves another transaction's record alone.
  if (!prepared_ || prepared_->transaction_id != transaction_id) return false;
  prepared_.reset();
  return true;
}

Result<bool> TestLocalBranch::auxiliary_exists(const LocalName& name) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::AuxiliaryExists));
  QM_TRY_STATUS(refuse_closed());
  if (!in_vfs_namespace(name)) {
    return fail(ErrorKind::ContractViolation,
                "auxiliary access is restricted to the vfs namespace");
  }
  return auxiliary_.contains(name.text());
}

Status TestLocalBranch::delete_auxiliary(std::vector<LocalName> names) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::DeleteAuxiliary));
  QM_TRY_STATUS(refuse_closed());
  // All names are checked before the first one is erased, so a list of "vfs/a" and "other" deletes
  // nothing.
  for (const LocalName& name : names) {
    if (!in_vfs_namespace(name)) {
      return fail(ErrorKind::ContractViolation,
                  "auxiliary access is restricted to the vfs namespace");
    }
  }
  // Erasing a name that is not held does nothing, so the call succeeds for absent names as well.
  for (const LocalName& name : names) auxiliary_.erase(name.text());
  return {};
}

// Has no closed check, so closing twice succeeds. An injected failure returns before the flag is
// set and leaves the branch open.
Status TestLocalBranch::close() {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::Close));
  closed_ = true;
  return {};
}

Result<PageManifest> TestLocalBranch::freeze_manifest() {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::FreezeManifest));
  QM_TRY_STATUS(refuse_closed());
  // Hands out a copy, so a manifest keeps its digests while later commits change `pages_`.
  return std::make_shared<const std::vector<Digest>>(pages_);
}

Result<PageBytes> TestLocalBranch::read_manifest_piece(std::uint64_t index, const Digest& digest) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::ReadManifestPiece));
  QM_TRY_STATUS(refuse_closed());
  // The digest alone finds the piece, and the index only goes into the error. This is how a frozen
  // manifest can still read a page that has been overwritten since.
  auto piece = pieces_.find(digest);
  if (piece == pieces_.end()) {
    return fail(QuillmereRuntimeError(
        ErrorKind::RemoteReadRequired,
        fmt::format("remote piece required at index {}: {}", index, digest.text()),
        RemoteReadDetail{index, digest.to_string()}));
  }
  return piece->second;
}

// Reads piece by piece as the owner's job does; a failure of the page carries no base here.
BranchPageRunRead TestLocalBranch::read_manifest_piece_run(std::uint64_t index,
                                                           const Digest& digest,
                                                           const std::vector<PieceAddress>& ahead) {
  {
    // The lock ends with this block because `read_manifest_piece` takes the same mutex, and
    // holding it across those calls would deadlock.
    std::lock_guard lock(mutex_);
    calls_.push_back(BranchOperation::ReadManifestPieceRun);
  }
  BranchPageRunRead run{.page = {.page = read_manifest_piece(index, digest), .base = {}},
                        .ahead = {}};
  // Without the wanted page no further piece is read. A failure among the later pieces only ends
  // the run early: if the second of three fails, the page and one piece are returned.
  if (!run.page.page) return run;
  for (const PieceAddress& next : ahead) {
    auto bytes = read_manifest_piece(next.index, next.digest);
    if (!bytes) break;
    run.ahead.emplace_back(next.digest, std::move(*bytes));
  }
  return run;
}

Status TestLocalBranch::set_wal_view(std::optional<WalView> view) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(BranchOperation::SetWalView));
  QM_TRY_STATUS(refuse_closed());
  wal_view_ = std::move(view);
  // Counts clearing the view as an update too, but not a refused call.
  ++wal_view_updates_;
  return {};
}

namespace {

// Hashes a fixed text, so every branch double reports the same base revision whatever its pages
// hold.
const Digest& double_sparse_base() {
  static const Digest base = Digest::of(std::string_view("branch double sparse base"));
  return base;
}

}  // namespace

// The sparse operations skip `enter`: they have no `BranchOperation` value, don't show up in
// `calls()` and can't be made to fail by a queued error. They still refuse a closed branch.
Result<SparseBase> TestLocalBranch::sparse_base() {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(refuse_closed());
  return SparseBase{double_sparse_base(), pages_};
}

Result<ResidentBase> TestLocalBranch::resident_base() {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(refuse_closed());
  PieceSet resident;
  for (std::uint64_t index = 0; index < pages_.size(); ++index) {
    // Residency is told by digest, not by page. If pages 0 and 1 have equal bytes and only page 1
    // is marked remote, their digest is still listed as resident.
    if (!remote_pages_.contains(index)) resident.insert(pages_[index]);
  }
  return ResidentBase{.revision = double_sparse_base(),
                      .generation = ++residency_answers_,
                      .resident_pieces = std::move(resident)};
}

Result<bool> TestLocalBranch::cache_base_piece(std::uint64_t index, const PageBytes& bytes) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(refuse_closed());
  if (index >= pages_.size()) {
    return fail(ErrorKind::ContractViolation, "base piece index is outside the pinned revision");
  }
  // The bytes must hash to the digest the page already has, so caching can make a page local but
  // can't change its content.
  if (Digest::of(bytes) != pages_[index]) {
    return fail(ErrorKind::Integrity, "faulted piece digest disagrees with the base manifest");
  }
  pieces_.insert_or_assign(pages_[index], bytes);
  // Dropping the mark is what lets `read_piece` serve the page again. A page that was never marked
  // is accepted in the same way and also answers true.
  remote_pages_.erase(index);
  return true;
}

Result<SparseBranchState> TestLocalBranch::sparse_branch_state() {
  // Called before the lock is taken because `resident_base` locks the mutex itself. It also brings
  // the closed check, and it uses up one generation.
  auto resident = resident_base();
  if (!resident) return std::unexpected(std::move(resident).error());
  std::lock_guard lock(mutex_);
  return SparseBranchState{.base_pieces = pages_,
                           .base_revision = double_sparse_base(),
                           .resident = std::move(*resident->resident_pieces),
                           .local_budget_bytes = 1u << 30};
}

void TestLocalBranch::fail_after(BranchOperation trigger, BranchOperation operation,
                                 QuillmereRuntimeError error) {
  std::lock_guard lock(mutex_);
  armed_failures_.push_back(ArmedFailure{trigger, operation, std::move(error)});
}

void TestLocalBranch::fail_next(BranchOperation operation, QuillmereRuntimeError error) {
  std::lock_guard lock(mutex_);
  next_failures_[operation].push_back(std::move(error));
}

void TestLocalBranch::fail_reads_of(std::uint64_t index, QuillmereRuntimeError error) {
  std::lock_guard lock(mutex_);
  read_failures_.insert_or_assign(index, std::move(error));
}

void TestLocalBranch::clear_read_failures() {
  std::lock_guard lock(mutex_);
  read_failures_.clear();
}

void TestLocalBranch::mark_remote(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  // The index is not checked against the page count, and the bytes stay in `pieces_`. The mark
  // alone makes `read_piece` ask for a remote read.
  remote_pages_.insert(index);
}

void TestLocalBranch::put_auxiliary(const LocalName& name) {
  std::lock_guard lock(mutex_);
  auxiliary_.insert(name.text());
}

void TestLocalBranch::load_image(const std::vector<std::uint8_t>& file) {
  std::lock_guard lock(mutex_);
  // Only the page list is replaced. The log, a prepared commit and the stored pieces stay, so
  // digests from before the load can still be read.
  pages_.clear();
  for (std::size_t at = 0; at + kDatabasePageBytes <= file.size(); at += kDatabasePageBytes) {
    PageBytes page(file.begin() + static_cast<std::ptrdiff_t>(at),
                   file.begin() + static_cast<std::ptrdiff_t>(at + kDatabasePageBytes));
    // The digest is taken before the page is moved into the store, since the moved-from buffer no
    // longer holds the bytes.
    Digest digest = Digest::of(page);
    pieces_.insert_or_assign(digest, std::move(page));
    pages_.push_back(digest);
  }
}

// The inspection calls from here on take the mutex but skip `enter` and the closed check, so they
// work on a closed branch and leave no trace in `calls()`. They return copies, which later
// operations don't change.
std::vector<LocalCommit> TestLocalBranch::commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

std::optional<TransactionId> TestLocalBranch::prepared_transaction() const {
  std::lock_guard lock(mutex_);
  if (!prepared_) return std::nullopt;
  return prepared_->transaction_id;
}

std::vector<BranchOperation> TestLocalBranch::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void TestLocalBranch::forget_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool TestLocalBranch::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool TestLocalBranch::holds_auxiliary(const LocalName& name) const {
  std::lock_guard lock(mutex_);
  return auxiliary_.contains(name.text());
}

std::optional<WalView> TestLocalBranch::wal_view() const {
  std::lock_guard lock(mutex_);
  return wal_view_;
}

std::uint64_t TestLocalBranch::wal_view_updates() const {
  std::lock_guard lock(mutex_);
  return wal_view_updates_;
}

std::vector<std::uint8_t> TestLocalBranch::image() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> file;
  file.reserve(pages_.size() * kDatabasePageBytes);
  for (const Digest& digest : pages_) {
    // Remote marks are not looked at, so the image holds marked pages as well.
    const PageBytes& page = pieces_.at(digest);
    file.insert(file.end(), page.begin(), page.end());
  }
  return file;
}

// ---- Accesses ----------------------------------------------------------------------------------

template <typename Job>
auto TestBranchAccess::call(Job job) -> decltype(job(std::declval<TestLocalBranch&>())) {
  using Reply = decltype(job(std::declval<TestLocalBranch&>()));
  // An optional lets the reply start empty, without asking `Reply` for a default constructor.
  // `Reply` must also be able to hold an unexpected error, because a refusal by `run` is returned
  // through the same type as the job's own failure.
  std::optional<Reply> reply;
  // The job captures locals by reference, which holds only because `run` returns after the job is
  // done. An override that returned success without running the job would leave `reply` empty for
  // the dereference below.
  Status ran = run([&](TestLocalBranch& branch) { reply.emplace(job(branch)); });
  if (!ran) return std::unexpected(std::move(ran).error());
  return std::move(*reply);
}

Result<SqliteEngineProfile> TestBranchAccess::engine_profile() {
  return call([](TestLocalBranch& branch) { return branch.engine_profile(); });
}

Result<std::uint64_t> TestBranchAccess::page_count() {
  return call([](TestLocalBranch& branch) { return branch.page_count(); });
}

Result<PageBytes> TestBranchAccess::read_piece(std::uint64_t index) {
  return call([&](TestLocalBranch& branch) { return branch.read_piece(index); });
}

Result<bool> TestBranchAccess::append_commit(const TransactionId& transaction_id,
                                             SqliteEngineProfile profile,
                                             std::shared_ptr<const Recipe> recipe,
                                             PageImages after_images, std::uint64_t page_count) {
  return call([&](TestLocalBranch& branch) {
    // The shared recipe is const and is copied for the branch, which takes its own by value. The
    // after images belong to this call and are moved.
    return branch.append_commit(transaction_id, profile, *recipe, std::move(after_images),
                                page_count);
  });
}

Result<bool> TestBranchAccess::prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                                              PageImages after_images, std::uint64_t page_count) {
  return call([&](TestLocalBranch& branch) {
    return branch.prepare_commit(transaction_id, std::move(recipe), std::move(after_images),
                                 page_count);
  });
}

Result<LocalCommit> TestBranchAccess::promote_prepared(const TransactionId& transaction_id) {
  return call([&](TestLocalBranch& branch) { return branch.promote_prepared(transaction_id); });
}

Result<bool> TestBranchAccess::abort_prepared(const TransactionId& transaction_id) {
  return call([&](TestLocalBranch& branch) { return branch.abort_prepared(transaction_id); });
}

Result<bool> TestBranchAccess::auxiliary_exists(const LocalName& name) {
  return call([&](TestLocalBranch& branch) { return branch.auxiliary_exists(name); });
}

Status TestBranchAccess::delete_auxiliary(std::vector<LocalName> names) {
  return call([&](TestLocalBranch& branch) { return branch.delete_auxiliary(std::move(names)); });
}

Result<PageManifest> TestBranchAccess::freeze_manifest() {
  return call([](TestLocalBranch& branch) { return branch.freeze_manifest(); });
}

Result<PageBytes> TestBranchAccess::read_manifest_piece(std::uint64_t index, const Digest& digest) {
  return call([&](TestLocalBranch& branch) { return branch.read_manifest_piece(index, digest); });
}

BranchPageRunRead TestBranchAccess::read_manifest_piece_run(std::uint64_t index,
                                                            const Digest& digest,
                                                            std::vector<PieceAddress> ahead) {
  // `BranchPageRunRead` is wrapped in a `Result` only so that `call` has a place for the error
  // when the job could not run. That error is then reported as the page's own, with nothing read
  // ahead.
  auto run = call([&](TestLocalBranch& branch) -> Result<BranchPageRunRead> {
    return branch.read_manifest_piece_run(index, digest, ahead);
  });
  if (!run) {
    return {.page = {.page = std::unexpected(std::move(run).error()), .base = {}}, .ahead = {}};
  }
  return std::move(*run);
}

Status TestBranchAccess::set_wal_view(std::optional<WalView> view) {
  return call([&](TestLocalBranch& branch) { return branch.set_wal_view(std::move(view)); });
}

Result<SparseBase> TestBranchAccess::sparse_base() {
  return call([](TestLocalBranch& branch) { return branch.sparse_base(); });
}

// The caller's argument is ignored, and each call gets the full resident set.
Result<ResidentBase> TestBranchAccess::resident_base(std::optional<std::uint64_t>) {
  return call([](TestLocalBranch& branch) { return branch.resident_base(); });
}

Result<std::vector<std::uint64_t>> TestBranchAccess::cache_base_pieces(
    std::map<std::uint64_t, PageBytes> pages) {
  return call([&](TestLocalBranch& branch) -> Result<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> resident;
    // All pages go in one job. The first bad page ends it with an error, but pages cached before
    // it stay cached.
    for (const auto& [index, bytes] : pages) {
      auto cached = branch.cache_base_piece(index, bytes);
      if (!cached) return std::unexpected(std::move(cached).error());
      if (*cached) resident.push_back(index);
    }
    return resident;
  });
}

Result<SparseBranchState> TestBranchAccess::sparse_branch_state() {
  return call([](TestLocalBranch& branch) { return branch.sparse_branch_state(); });
}

Status DirectBranchAccess::run(const std::function<void(TestLocalBranch&)>& job) {
  if (branch_ == nullptr) {
    return fail(ErrorKind::InternalFailure, "capture has released its local branch");
  }
  job(*branch_);
  return {};
}

Status DirectBranchAccess::close_held_branch() {
  // A released or already closed branch counts as success, and no second `Close` is logged. After
  // a failed close the branch is still open, so a later call tries again.
  if (branch_ == nullptr || branch_->closed()) return {};
  return branch_->close();
}

// ---- Through an owner thread ------------------------------------------------------------------

TestOwnerThread::TestOwnerThread() : thread_([this] { run(); }) {}

// The flag is set under the mutex so the owner can't miss it between testing its condition and
// going to sleep. `join` then waits until the jobs already queued have run. This must not happen
// on the owner thread, which can't join itself.
TestOwnerThread::~TestOwnerThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TestOwnerThread::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

// Starts while the constructor is still running, so `thread_` has to stay the last member: the
// mutex, the queue and the flag must exist before it.
void TestOwnerThread::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty queue after the wait means the thread is stopping. With jobs left it goes on, so
      // three jobs queued before the stop all run, and no caller is left waiting for its reply.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock, so other threads can submit meanwhile, and so can the job itself.
    job();
  }
}

OwnerThreadBranchAccess::OwnerThreadBranchAccess(std::shared_ptr<TestLocalBranch> branch)
    : OwnerThreadBranchAccess(std::move(branch), std::make_shared<TestOwnerThread>()) {}

Status OwnerThreadBranchAccess::run(const std::function<void(TestLocalBranch&)>& job) {
  // A job that called back in here would wait for a reply that only its own thread can produce, so
  // the call is refused instead of hanging.
  if (std::this_thread::get_id() == owner_->id()) {
    return fail(ErrorKind::ContractViolation, "recursive local-owner entry is refused");
  }
  // Shared with the owner's job, which may still hold it after the reply is ready. The caller
  // blocks until then, so `job` may be taken by reference.
  auto task = std::make_shared<std::packaged_task<void()>>(
      [branch = branch_, &job] { job(*branch); });
  std::future<void> done = task->get_future();
  // The job goes in as a `std::function`, which must be copyable. A packaged task is not, so the
  // lambda holds the shared pointer.
  owner_->submit([task] { (*task)(); });
  // Waits for the job and rethrows in the caller anything it threw, so an exception does not end
  // the owner thread.
  done.get();
  return {};
}

}  // namespace quillmere::testing
