/*
 * Keeps a page manifest and a store of pieces by digest beside a TestLocalBranch, and offers two
 * ways to call the pair. A commit goes to the base branch first, and its result decides whether
 * the manifest and the pieces follow, all under one mutex so that a frozen manifest matches a
 * whole commit. Calls that leave the manifest alone go straight to base(). Direct access runs a
 * call on the spot through held(), while owner access packs it into a job for TestOwnerThread and
 * blocks on a future for the reply.
 */
#include "wal_branch_double.hpp"

#include <future>
#include <utility>

#include <fmt/format.h>

namespace quillmere::testing {

WalTestBranch::WalTestBranch(SqliteEngineProfile profile)
    : base_(std::make_shared<TestLocalBranch>(profile)) {}

// Uses up one queued failure per call, oldest first: after two fail_next() calls for
// FreezeManifest, the next two freezes fail and the third goes ahead. The caller must already hold
// mutex_, as the queues have no lock of their own.
Status WalTestBranch::enter(WalBranchOperation operation) {
  auto queued = next_failures_.find(operation);
  // A drained queue stays in the map as an empty deque, so finding the key does not mean that a
  // failure is waiting.
  if (queued != next_failures_.end() && !queued->second.empty()) {
    QuillmereRuntimeError error = std::move(queued->second.front());
    queued->second.pop_front();
    return fail(std::move(error));
  }
  return {};
}

// Callers run this after enter(), so a queued failure is reported, and used up, even when the
// branch is closed.
Status WalTestBranch::refuse_closed() const {
  if (base_->closed()) return fail(ErrorKind::StorageUnavailable, "local branch is closed");
  return {};
}

// Pages with equal bytes share one entry, since the key is the digest of the content and the page
// index plays no part. Entries are added or overwritten here, not erased, which keeps older
// manifests readable.
void WalTestBranch::keep_pieces(const PageImages& images) {
  for (const auto& [index, bytes] : images) pieces_.insert_or_assign(Digest::of(bytes), bytes);
}

// Brings the manifest to the size and content after a commit. With 2 entries, a page_count of 4
// and one image at index 3, entries 0 and 1 stay, entry 2 gets the zero page's digest and entry 3
// the image's digest. A smaller page_count cuts entries off the end.
void WalTestBranch::apply(const std::vector<AfterImage>& images, std::uint64_t page_count) {
  const PageBytes zero(kDatabasePageBytes, 0);
  const Digest zero_digest = Digest::of(zero);
  // Growth may leave entries that no image fills, so the zero page has to be in the store before
  // they name it; otherwise read_manifest_piece() would report them as remote.
  if (page_count > manifest_.size()) pieces_.try_emplace(zero_digest, zero);
  manifest_.resize(page_count, zero_digest);
  for (const AfterImage& image : images) {
    // An image past the new end is skipped, as writing it would run outside the vector: with
    // page_count 2, an image at index 5 leaves the manifest alone.
    if (image.index < manifest_.size()) manifest_[image.index] = image.digest;
  }
}

Result<bool> WalTestBranch::append_commit(const TransactionId& transaction_id,
                                          SqliteEngineProfile profile, Recipe recipe,
                                          PageImages after_images, std::uint64_t page_count) {
  std::lock_guard lock(mutex_);
  // The digests are taken now because after_images is moved into the base branch below; `kept`
  // holds a copy of the bytes for the same reason.
  std::vector<AfterImage> images;
  for (const auto& [index, bytes] : after_images) images.push_back({index, Digest::of(bytes)});
  PageImages kept = after_images;
  auto stored = base_->append_commit(transaction_id, profile, std::move(recipe),
                                     std::move(after_images), page_count);
  // Two checks: the call must have succeeded and its value must be true. An error or a plain false
  // leaves both manifest and pieces as they were.
  if (stored && *stored) {
    keep_pieces(kept);
    apply(images, page_count);
  }
  return stored;
}

// The manifest does not move here. Only the pieces are kept, so a later promotion can point
// entries at digests that are already readable.
Result<bool> WalTestBranch::prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                                           PageImages after_images, std::uint64_t page_count) {
  std::lock_guard lock(mutex_);
  PageImages kept = after_images;
  auto prepared =
      base_->prepare_commit(transaction_id, std::move(recipe), std::move(after_images), page_count);
  // A prepared commit's pieces are stored with it, whether or not it is promoted later.
  if (prepared) keep_pieces(kept);
  return prepared;
}

Result<LocalCommit> WalTestBranch::promote_prepared(const TransactionId& transaction_id) {
  std::lock_guard lock(mutex_);
  auto promoted = base_->promote_prepared(transaction_id);
  // The images and the page count come from the commit the base branch returns, so nothing about
  // the prepared transaction has to be remembered here between the two calls.
  if (promoted) apply(promoted->after_images(), promoted->piece_count());
  return promoted;
}

// Replaces the manifest with one entry per page of `file` but leaves earlier pieces in the store,
// so a manifest frozen before the load can still be read.
void WalTestBranch::load_image(const std::vector<std::uint8_t>& file) {
  std::lock_guard lock(mutex_);
  base_->load_image(file);
  manifest_.clear();
  // Only whole pages count: a file of two and a half pages gives two entries, and an empty file
  // gives an empty manifest.
  for (std::size_t at = 0; at + kDatabasePageBytes <= file.size(); at += kDatabasePageBytes) {
    PageBytes page(file.begin() + static_cast<std::ptrdiff_t>(at),
                   file.begin() + static_cast<std::ptrdiff_t>(at + kDatabasePageBytes));
    Digest digest = Digest::of(page);
    // The digest is copied in as the key and moved into the manifest only afterwards; the other
    // order would store the page under a moved-from key.
    pieces_.insert_or_assign(digest, std::move(page));
    manifest_.push_back(std::move(digest));
  }
}

Result<PageManifest> WalTestBranch::freeze_manifest() {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(WalBranchOperation::FreezeManifest));
  QM_TRY_STATUS(refuse_closed());
  // Hands out a copy that later commits cannot change, so a reader may go on using it without the
  // mutex.
  return std::make_shared<const std::vector<Digest>>(manifest_);
}

Result<PageBytes> WalTestBranch::read_manifest_piece(std::uint64_t index, const Digest& digest) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(WalBranchOperation::ReadManifestPiece));
  QM_TRY_STATUS(refuse_closed());
  // The lookup goes by digest alone. The index serves only to describe a missing piece in the
  // error, so a wrong index with a known digest still returns the page.
  auto piece = pieces_.find(digest);
  if (piece == pieces_.end()) {
    return fail(QuillmereRuntimeError(
        ErrorKind::RemoteReadRequired,
        fmt::format("remote piece required at index {}: {}", index, digest.text()),
        RemoteReadDetail{index, digest.to_string()}));
  }
  return piece->second;
}

Status WalTestBranch::set_wal_view(std::optional<WalView> view) {
  std::lock_guard lock(mutex_);
  QM_TRY_STATUS(enter(WalBranchOperation::SetWalView));
  QM_TRY_STATUS(refuse_closed());
  wal_view_ = std::move(view);
  // Counts accepted updates only, as an injected failure or a closed branch returns earlier.
  // Clearing the view with an empty optional counts too.
  ++wal_view_updates_;
  return {};
}

// Failures are queued per operation, so one meant for SetWalView does not disturb a freeze or a
// piece read that comes first.
void WalTestBranch::fail_next(WalBranchOperation operation, QuillmereRuntimeError error) {
  std::lock_guard lock(mutex_);
  next_failures_[operation].push_back(std::move(error));
}

std::optional<WalView> WalTestBranch::wal_view() const {
  std::lock_guard lock(mutex_);
  return wal_view_;
}

std::uint64_t WalTestBranch::wal_view_updates() const {
  std::lock_guard lock(mutex_);
  return wal_view_updates_;
}

// ---- Owner thread ------------------------------------------------------------------------------

TestOwnerThread::TestOwnerThread() : thread_([this] { run(); }) {}

// Jobs already queued still run before the join returns. This must not happen on the owner thread
// itself, since a thread cannot join itself.
TestOwnerThread::~TestOwnerThread() {
  {
    // The flag changes under the mutex so that the worker cannot test its wait condition, miss the
    // change and then sleep through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Returns without waiting for the job; a caller that needs the outcome brings its own future or
// promise.
void TestOwnerThread::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void TestOwnerThread::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty queue after the wait means that stopping_ is set, so the thread ends only once
      // the remaining jobs are done.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the mutex released, so other threads, or the job itself, can submit more work
    // meanwhile.
    job();
  }
}

// ---- Held directly -----------------------------------------------------------------------------

template <typename Call>
auto DirectWalBranchAccess::held(Call call) -> decltype(call(std::declval<WalTestBranch&>())) {
  // After release_branch() the pointer is null, and this check turns each forwarded call into an
  // error before it is dereferenced.
  if (branch_ == nullptr) {
    return fail(ErrorKind::InternalFailure, "capture has released its local branch");
  }
  return call(*branch_);
}

Result<SqliteEngineProfile> DirectWalBranchAccess::engine_profile() {
  return held([](WalTestBranch& branch) { return branch.base().engine_profile(); });
}

Result<std::uint64_t> DirectWalBranchAccess::page_count() {
  return held([](WalTestBranch& branch) { return branch.base().page_count(); });
}

Result<PageBytes> DirectWalBranchAccess::read_piece(std::uint64_t index) {
  return held([&](WalTestBranch& branch) { return branch.base().read_piece(index); });
}

Result<bool> DirectWalBranchAccess::append_commit(const TransactionId& transaction_id,
                                                  SqliteEngineProfile profile, Recipe recipe,
                                                  PageImages after_images,
                                                  std::uint64_t page_count) {
  // Capturing by reference is enough here, because held() finishes the call before it returns and
  // the parameters are still alive.
  return held([&](WalTestBranch& branch) {
    return branch.append_commit(transaction_id, profile, std::move(recipe), std::move(after_images),
                                page_count);
  });
}

Result<bool> DirectWalBranchAccess::prepare_commit(const TransactionId& transaction_id,
                                                   Recipe recipe, PageImages after_images,
                                                   std::uint64_t page_count) {
  return held([&](WalTestBranch& branch) {
    return branch.prepare_commit(transaction_id, std::move(recipe), std::move(after_images),
                                 page_count);
  });
}

Result<LocalCommit> DirectWalBranchAccess::promote_prepared(const TransactionId& transaction_id) {
  return held([&](WalTestBranch& branch) { return branch.promote_prepared(transaction_id); });
}

Result<bool> DirectWalBranchAccess::abort_prepared(const TransactionId& transaction_id) {
  // Goes to the base branch directly: preparing left the manifest untouched, so an abort has
  // nothing to undo there.
  return held([&](WalTestBranch& branch) { return branch.base().abort_prepared(transaction_id); });
}

Result<bool> DirectWalBranchAccess::auxiliary_exists(const LocalName& name) {
  return held([&](WalTestBranch& branch) { return branch.base().auxiliary_exists(name); });
}

Status DirectWalBranchAccess::delete_auxiliary(std::vector<LocalName> names) {
  return held(
      [&](WalTestBranch& branch) { return branch.base().delete_auxiliary(std::move(names)); });
}

// Does not use held(), so a released or already closed branch counts as success and closing twice
// is harmless.
Status DirectWalBranchAccess::close_held_branch() {
  if (branch_ == nullptr || branch_->base().closed()) return {};
  return branch_->base().close();
}

Result<PageManifest> DirectWalBranchAccess::freeze_manifest() {
  return held([](WalTestBranch& branch) { return branch.freeze_manifest(); });
}

Result<PageBytes> DirectWalBranchAccess::read_manifest_piece(std::uint64_t index,
                                                             const Digest& digest) {
  return held([&](WalTestBranch& branch) { return branch.read_manifest_piece(index, digest); });
}

Status DirectWalBranchAccess::set_wal_view(std::optional<WalView> view) {
  return held([&](WalTestBranch& branch) { return branch.set_wal_view(std::move(view)); });
}

// ---- Through the owner thread ------------------------------------------------------------------

template <typename Job>
auto OwnerWalBranchAccess::call(Job job) -> decltype(job(std::declval<WalTestBranch&>())) {
  using Reply = decltype(job(std::declval<WalTestBranch&>()));
  // Without this check the owner thread would wait for a job that only it could run, and block
  // forever.
  if (std::this_thread::get_id() == owner_->id()) {
    return fail(ErrorKind::ContractViolation, "recursive local-owner entry is refused");
  }
  // std::function needs a copyable callable and std::packaged_task can only be moved, so the task
  // sits behind a shared_ptr. The job also holds its own reference to the branch.
  auto task = std::make_shared<std::packaged_task<Reply()>>(
      [branch = branch_, job = std::move(job)]() mutable { return job(*branch); });
  std::future<Reply> reply = task->get_future();
  owner_->submit([task] { (*task)(); });
  // Blocks until the job has run. An exception thrown inside it is stored in the future and comes
  // out here, on the caller's thread.
  return reply.get();
}

Result<SqliteEngineProfile> OwnerWalBranchAccess::engine_profile() {
  return call([](WalTestBranch& branch) { return branch.base().engine_profile(); });
}

Result<std::uint64_t> OwnerWalBranchAccess::page_count() {
  return call([](WalTestBranch& branch) { return branch.base().page_count(); });
}

Result<PageBytes> OwnerWalBranchAccess::read_piece(std::uint64_t index) {
  return call([index](WalTestBranch& branch) { return branch.base().read_piece(index); });
}

Result<bool> OwnerWalBranchAccess::append_commit(const TransactionId& transaction_id,
                                                 SqliteEngineProfile profile, Recipe recipe,
                                                 PageImages after_images,
                                                 std::uint64_t page_count) {
  // The arguments are moved into the job and moved on again when it runs, which is why the lambda
  // is mutable; without that the captures would be const and would be copied instead.
  return call([transaction_id, profile, recipe = std::move(recipe),
               after_images = std::move(after_images), page_count](WalTestBranch& branch) mutable {
    return branch.append_commit(transaction_id, profile, std::move(recipe), std::move(after_images),
                                page_count);
  });
}

Result<bool> OwnerWalBranchAccess::prepare_commit(const TransactionId& transaction_id,
                                                  Recipe recipe, PageImages after_images,
                                                  std::uint64_t page_count) {
  return call([transaction_id, recipe = std::move(recipe), after_images = std::move(after_images),
               page_count](WalTestBranch& branch) mutable {
    return branch.prepare_commit(transaction_id, std::move(recipe), std::move(after_images),
                                 page_count);
  });
}

Result<LocalCommit> OwnerWalBranchAccess::promote_prepared(const TransactionId& transaction_id) {
  return call(
      [transaction_id](WalTestBranch& branch) { return branch.promote_prepared(transaction_id); });
}

Result<bool> OwnerWalBranchAccess::abort_prepared(const TransactionId& transaction_id) {
  return call([transaction_id](WalTestBranch& branch) {
    return branch.base().abort_prepared(transaction_id);
  });
}

Result<bool> OwnerWalBranchAccess::auxiliary_exists(const LocalName& name) {
  return call([name](WalTestBranch& branch) { return branch.base().auxiliary_exists(name); });
}

Status OwnerWalBranchAccess::delete_auxiliary(std::vector<LocalName> names) {
  return call([names = std::move(names)](WalTestBranch& branch) mutable {
    return branch.base().delete_auxiliary(std::move(names));
  });
}

Result<PageManifest> OwnerWalBranchAccess::freeze_manifest() {
  // The result is shared and const, so the caller can read it on its own thread after the job has
  // finished.
  return call([](WalTestBranch& branch) { return branch.freeze_manifest(); });
}

Result<PageBytes> OwnerWalBranchAccess::read_manifest_piece(std::uint64_t index,
                                                            const Digest& digest) {
  return call(
      [index, digest](WalTestBranch& branch) { return branch.read_manifest_piece(index, digest); });
}

Status OwnerWalBranchAccess::set_wal_view(std::optional<WalView> view) {
  return call([view = std::move(view)](WalTestBranch& branch) mutable {
    return branch.set_wal_view(std::move(view));
  });
}

}  // namespace quillmere::testing
