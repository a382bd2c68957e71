// SHA-256 of a record read in parts, each part hashed on a helper thread while the caller reads
// the same part for something else (the skimmer), so a large record costs the slower of the two
// instead of their sum. The digest is the one `wire::Sha256Stream` gives for the same parts.
//
// A part smaller than `kOverlappedPartBytes` is hashed on the calling thread: there the handover
// would cost more than it saves. The helper thread is started by the first part it takes and ends
// with the object; when none can be started the parts are hashed on the calling thread.
//
// One object serves one caller thread; nothing of a part is kept once `update_beside` returned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "wire.hpp"

namespace quillmere {

class OverlappedSha256 {
 public:
  static constexpr std::size_t kOverlappedPartBytes = std::size_t{64} << 10;

  OverlappedSha256() = default;
  ~OverlappedSha256();
  OverlappedSha256(const OverlappedSha256&) = delete;
  OverlappedSha256& operator=(const OverlappedSha256&) = delete;

  // Hashes `part` while `beside()` runs on the calling thread; returns (or lets what `beside`
  // throws pass) once both are done, so the caller may reuse the part's buffer at once.
  template <typename Beside>
  void update_beside(std::span<const std::uint8_t> part, Beside&& beside) {
    if (!hand_over(part)) {
      hash_.update(part);
      std::forward<Beside>(beside)();
      return;
    }
    struct WaitOnExit {
      OverlappedSha256* self;
      ~WaitOnExit() { self->wait_for_helper(); }
    } wait_on_exit{this};
    std::forward<Beside>(beside)();
  }

  // The digest of every part; the object is spent afterwards. Throws what hashing a part threw.
  wire::Sha256 finish();

 private:
  // Gives the part to the helper thread (starting it if need be); false when it hashes inline.
  bool hand_over(std::span<const std::uint8_t> part);
  // Waits until the helper is done with the part handed over.
  void wait_for_helper() noexcept;
  void run_helper();

  wire::Sha256Stream hash_;
  bool overlapping_ = true;
  std::thread helper_;
  // Guarded by `mutex_`: the part handed over while `owed_`, the stop request, and what hashing
  // a part threw (the parts after it are not hashed).
  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const std::uint8_t> pending_;
  bool owed_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

}  // namespace quillmere
