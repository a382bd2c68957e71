/*
 * Computes group fingerprints on one long-lived thread, passing one job at a time through `job_`,
 * `pieces_` and `result_`, which are touched only under `mutex_`; the hashing itself runs
 * unlocked.
 */
#include "adapters/group_fingerprint_worker.hpp"

#include <utility>

#include "local_container.hpp"

namespace quillmere {

GroupFingerprintWorker::GroupFingerprintWorker() : thread_([this] { run(); }) {}

GroupFingerprintWorker::~GroupFingerprintWorker() {
  {
    std::lock_guard lock(mutex_);
    // `run` tests this flag before taking a job, so a posted job not yet begun is dropped.
    stopping_ = true;
  }
  posted_.notify_one();
  thread_.join();
}

void GroupFingerprintWorker::start(const std::vector<std::span<const std::uint8_t>>& pieces) {
  {
    std::lock_guard lock(mutex_);
    pieces_ = &pieces;
    job_ = Job::Posted;
  }
  posted_.notify_one();
}

Digest GroupFingerprintWorker::finish() {
  std::unique_lock lock(mutex_);
  if (job_ == Job::Posted) {
    // Not begun: hashing here costs no more than it would have without the worker.
    job_ = Job::None;
    const auto* pieces = std::exchange(pieces_, nullptr);
    lock.unlock();
    return group_fingerprint(*pieces);
  }
  done_.wait(lock, [this] { return job_ == Job::Done; });
  job_ = Job::None;
  pieces_ = nullptr;
  return *std::exchange(result_, std::nullopt);
}

void GroupFingerprintWorker::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    posted_.wait(lock, [this] { return stopping_ || job_ == Job::Posted; });
    if (stopping_) return;
    // From here `finish` can no longer take the job back and waits for Done.
    job_ = Job::Running;
    const auto* pieces = pieces_;
    lock.unlock();
    Digest digest = group_fingerprint(*pieces);
    lock.lock();
    result_ = std::move(digest);
    job_ = Job::Done;
    done_.notify_one();
  }
}

}  // namespace quillmere
