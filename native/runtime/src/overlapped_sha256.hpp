// SHA-256 of a record, each part hashed on a helper thread while the caller's thread does
// something else with it (skims the same part, or waits for the record's data sync), so the
// record costs the slower of the two instead of their sum. The digest is the one
// `wire::Sha256Stream` gives for the same bytes in the same order.
//
// A part is a span of bytes or a run of pieces taken as their concatenation. A part smaller than
// the object's threshold is hashed on the calling thread: there the hand-over would cost more than
// it saves beside short work. When the caller's work ends before the helper has begun the part (a
// helper slow to be scheduled on a loaded machine), the caller takes the part back and hashes it
// itself, so a part never costs more than hashing it inline plus one hand-over. The helper thread
// starts with the first part handed over and ends with the object; when none can be started,
// every part is hashed on the calling thread.
//
// One object serves one caller thread at a time, record after record. Nothing of a part is kept
// once `update_beside` returned, also when it threw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "wire.hpp"

namespace quillmere {

class OverlappedSha256 {
 public:
  using Pieces = std::span<const std::span<const std::uint8_t>>;

  // Beside a skimmer, which keeps pace with the hash, a smaller part is not worth a hand-over.
  static constexpr std::size_t kOverlappedPartBytes = std::size_t{64} << 10;

  // Parts of at least `overlapped_from_bytes` go to the helper thread.
  explicit OverlappedSha256(std::size_t overlapped_from_bytes = kOverlappedPartBytes)
      : overlapped_from_bytes_(overlapped_from_bytes) {}
  ~OverlappedSha256();
  OverlappedSha256(const OverlappedSha256&) = delete;
  OverlappedSha256& operator=(const OverlappedSha256&) = delete;

  // Adds `part` to the record while `beside()` runs on the calling thread; returns once both are
  // done, so the caller may reuse the part's buffer at once. When `beside` throws, or hashing
  // threw, the exception passes and the record is dropped: the next part starts a new one.
  template <typename Beside>
  void update_beside(std::span<const std::uint8_t> part, Beside&& beside) {
    update_beside(Pieces(&part, 1), std::forward<Beside>(beside));
  }
  template <typename Beside>
  void update_beside(Pieces pieces, Beside&& beside) {
    struct DropOnThrow {
      OverlappedSha256* self;
      ~DropOnThrow() {
        if (self != nullptr) self->drop_record();
      }
    } drop_on_throw{this};
    const bool handed_over = hand_over(pieces);
    std::forward<Beside>(beside)();
    if (handed_over) {
      settle(pieces);
    } else {
      hash_here(pieces);
    }
    drop_on_throw.self = nullptr;
  }

  // The digest of the record's parts; the object is then ready for the next record.
  wire::Sha256 finish();

 private:
  enum class Job { kNone, kPosted, kRunning };

  // The stream of the record under way, begun by its first part.
  wire::Sha256Stream& record_stream();
  void hash_here(Pieces pieces);
  // Gives the part to the helper (starting it if need be); false when it is hashed here.
  bool hand_over(Pieces pieces);
  // Takes the part back when the helper has not begun it, else waits until the helper is done;
  // throws what hashing it threw.
  void settle(Pieces pieces);
  // Withdraws the part handed over or waits until the helper is done with it, then forgets the
  // record.
  void drop_record() noexcept;
  void run_helper();

  const std::size_t overlapped_from_bytes_;
  bool overlapping_ = true;
  // Touched by the helper only while it runs a part, by the caller otherwise.
  std::optional<wire::Sha256Stream> record_;
  std::thread helper_;
  // Guarded by `mutex_`: the part handed over and its state, what hashing it threw, and the stop
  // request.
  std::mutex mutex_;
  std::condition_variable changed_;
  Job job_ = Job::kNone;
  Pieces pending_;
  std::exception_ptr failure_;
  bool stopping_ = false;
};

}  // namespace quillmere
