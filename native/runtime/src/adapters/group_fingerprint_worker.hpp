// A thread of the directory local storage's own that computes a group's fingerprint while the
// committing thread writes and syncs the group's record: the SHA-256 of a large group costs about
// as long as the disk takes to store it, and is needed only once the commit has been synced.
//
// Threads: `start` and `finish` are called by the storage's one committing thread, in pairs. The
// committing thread takes a job back and computes it itself when the worker has not begun it, so
// a commit never waits for the worker to be scheduled, only, at most, for a hash already under
// way. Dropping the worker stops and joins its thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "domain.hpp"

namespace quillmere {

class GroupFingerprintWorker {
 public:
  GroupFingerprintWorker();
  ~GroupFingerprintWorker();
  GroupFingerprintWorker(const GroupFingerprintWorker&) = delete;
  GroupFingerprintWorker& operator=(const GroupFingerprintWorker&) = delete;

  // Hands the worker the payload `pieces`, which, with the bytes they view, must stay alive and
  // unchanged until `finish` returns. Nothing may be started while a job is outstanding.
  void start(const std::vector<std::span<const std::uint8_t>>& pieces);
  // The fingerprint of the pieces last started, as `group_fingerprint` computes it.
  Digest finish();

 private:
  enum class Job : std::uint8_t { None, Posted, Running, Done };

  void run();

  std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable done_;
  Job job_ = Job::None;
  bool stopping_ = false;
  const std::vector<std::span<const std::uint8_t>>* pieces_ = nullptr;
  std::optional<Digest> result_;
  std::thread thread_;  // last: it starts once the state above exists
};

}  // namespace quillmere
