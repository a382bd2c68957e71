// SHA-256 of a run of pieces, computed on a helper thread while the caller's thread waits for
// something else (a data sync), so the caller pays the longer of the two instead of their sum.
//
// When the caller's own work is done before the helper has begun the job (a helper slow to be
// scheduled on a loaded machine), the caller takes the job back and hashes it itself: a job never
// costs more than hashing inline plus one hand-over. The helper thread starts with the first job
// and ends with the object; when none can be started, every job is hashed on the calling thread.
//
// One object serves one caller thread at a time. The pieces must stay alive and unchanged until
// `hash_beside` returns, which it does only once the helper is done with them, also when the
// caller's work threw.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "wire.hpp"

namespace quillmere {

class Sha256Beside {
 public:
  using Pieces = std::vector<std::span<const std::uint8_t>>;

  Sha256Beside() = default;
  ~Sha256Beside();
  Sha256Beside(const Sha256Beside&) = delete;
  Sha256Beside& operator=(const Sha256Beside&) = delete;

  // The digest of the pieces in order, hashed while `beside()` runs on the calling thread.
  // Throws what hashing threw (std::bad_alloc), or lets what `beside` throws pass.
  template <typename Beside>
  wire::Sha256 hash_beside(const Pieces& pieces, Beside&& beside) {
    if (!hand_over(pieces)) {
      std::forward<Beside>(beside)();
      return hash_inline(pieces);
    }
    struct SettleOnExit {
      Sha256Beside* self;
      ~SettleOnExit() {
        if (self != nullptr) self->abandon();
      }
    } settle_on_exit{this};
    std::forward<Beside>(beside)();
    settle_on_exit.self = nullptr;
    return take(pieces);
  }

 private:
  enum class Job { kNone, kPosted, kRunning, kDone };

  static wire::Sha256 hash_inline(const Pieces& pieces);
  // Gives the pieces to the helper (starting it if need be); false when they are hashed inline.
  bool hand_over(const Pieces& pieces);
  // The helper's digest, or the caller's own when the helper never began.
  wire::Sha256 take(const Pieces& pieces);
  // Withdraws the job, or waits until the helper is done with it; its outcome is dropped.
  void abandon() noexcept;
  void run_helper();

  bool helper_usable_ = true;
  std::thread helper_;
  // Guarded by `mutex_`: the job's state, its pieces while posted or running, its outcome once
  // done, and the stop request.
  std::mutex mutex_;
  std::condition_variable changed_;
  Job job_ = Job::kNone;
  const Pieces* pieces_ = nullptr;
  wire::Sha256 digest_{};
  std::exception_ptr failure_;
  bool stopping_ = false;
};

}  // namespace quillmere
