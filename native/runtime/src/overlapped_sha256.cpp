#include "overlapped_sha256.hpp"

#include <system_error>

#include "platform_thread.hpp"

namespace quillmere {

namespace {

std::size_t overlapped_part_bytes(OverlappedSha256::Pieces pieces) {
  std::size_t bytes = 0;
  for (const auto& piece : pieces) bytes += piece.size();
  return bytes;
}

}  // namespace

OverlappedSha256::~OverlappedSha256() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

wire::Sha256Stream& OverlappedSha256::record_stream() {
  if (!record_) record_.emplace();
  return *record_;
}

void OverlappedSha256::hash_here(Pieces pieces) {
  wire::Sha256Stream& stream = record_stream();
  for (const auto& piece : pieces) stream.update(piece);
}

bool OverlappedSha256::hand_over(Pieces pieces) {
  if (!overlapping_ || overlapped_part_bytes(pieces) < overlapped_from_bytes_) return false;
  if (!helper_.joinable()) {
    try {
      // Not named like the owners: the system keeps 15 bytes of a name, and a helper that lives
      // as long as a storage would otherwise look like one more owner thread.
      helper_ = start_named_thread("quillmere_hash", [this] {
        // The caller hands a part over just before it blocks or works beside it: taking its core
        // from it would delay that work by the hash instead of overlapping the two.
        stop_preempting_wakers();
        run_helper();
      });
    } catch (const std::system_error&) {
      overlapping_ = false;
      return false;
    }
  }
  // Begun here so that the helper only ever updates the stream.
  record_stream();
  {
    std::lock_guard lock(mutex_);
    job_ = Job::kPosted;
    pending_ = pieces;
  }
  changed_.notify_all();
  return true;
}

void OverlappedSha256::settle(Pieces pieces) {
  std::unique_lock lock(mutex_);
  if (job_ == Job::kPosted) {
    job_ = Job::kNone;
    pending_ = {};
    lock.unlock();
    hash_here(pieces);
    return;
  }
  changed_.wait(lock, [this] { return job_ == Job::kNone; });
  if (std::exception_ptr failed = std::exchange(failure_, nullptr)) std::rethrow_exception(failed);
}

void OverlappedSha256::drop_record() noexcept {
  {
    std::unique_lock lock(mutex_);
    if (job_ == Job::kPosted) {
      job_ = Job::kNone;
      pending_ = {};
    }
    changed_.wait(lock, [this] { return job_ == Job::kNone; });
    failure_ = nullptr;
  }
  record_.reset();
}

void OverlappedSha256::run_helper() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return job_ == Job::kPosted || stopping_; });
    if (job_ != Job::kPosted) return;
    job_ = Job::kRunning;
    const Pieces pieces = pending_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      for (const auto& piece : pieces) record_->update(piece);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    failure_ = failed;
    pending_ = {};
    job_ = Job::kNone;
    changed_.notify_all();
  }
}

wire::Sha256 OverlappedSha256::finish() {
  std::optional<wire::Sha256Stream> record = std::exchange(record_, std::nullopt);
  if (!record) record.emplace();
  return record->finish();
}

}  // namespace quillmere
